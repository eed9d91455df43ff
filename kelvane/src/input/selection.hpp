#pragma once

// The mouse selection: two points in absolute lines over scrollback and screen.

#include <cstddef>
#include <optional>
#include <string>

#include "terminal/grid.hpp"

namespace kelvane::input::selection {

struct Point {
    std::size_t line = 0;  // absolute: scrollback lines first (oldest 0), then the screen rows
    std::size_t col = 0;

    bool operator==(const Point&) const = default;
};

// Reading order between two points, whole lines, or a rectangle.
enum class SelectionKind : std::uint8_t { Normal = 0, Line = 1, Block = 2 };

struct Selection {
    std::optional<Point> start;  // the anchor
    std::optional<Point> end;
    bool selecting = false;  // the left button is dragging it
    SelectionKind kind = SelectionKind::Normal;

    bool empty() const { return !start || !end; }
    void clear() {
        start.reset();
        end.reset();
    }

    // The selected text: lines joined by "\n" (none after a wrapped row in a Normal
    // selection), trailing white space removed from every line, no final newline.
    std::string get_text(const terminal::Grid& grid, std::size_t cols) const;

    // Selects the word around the cell ("_" and Unicode letters and digits); the
    // clicked cell is always part of it. Nothing changes when the line does not exist.
    void select_word(std::size_t line, std::size_t col, const terminal::Grid& grid, std::size_t cols);

    // Selects the whole logical line that wrapping spread over several rows.
    void select_line(std::size_t line, const terminal::Grid& grid, std::size_t cols);
};

}  // namespace kelvane::input::selection
