#pragma once

// The pure parts of mouse input: cells from window coordinates, click counting,
// which pointer events become reports for the program, wheel scrolling and the
// drag that extends the selection and scrolls at the pane's edges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "input/selection.hpp"
#include "terminal/grid.hpp"
#include "terminal/modes.hpp"

namespace kelvane::app {

// Bits of an X11 pointer event's state mask.
inline constexpr std::uint16_t state_shift = 1;
inline constexpr std::uint16_t state_control = 4;
inline constexpr std::uint16_t state_mod1 = 8;
inline constexpr std::uint16_t state_button1 = 256;
inline constexpr std::uint16_t state_button2 = 512;
inline constexpr std::uint16_t state_button3 = 1024;

// Two left presses closer than this count as one double (or triple) click.
inline constexpr std::chrono::milliseconds multi_click_interval{400};

// Where a pointer event lies, counted from the window's top-left corner below a top
// tab bar, whichever pane it is in.
struct MouseCell {
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    // The event's y minus the tab-bar offset, wrapped to 16 bits; negative above the panes.
    std::int16_t y = 0;

    bool operator==(const MouseCell&) const = default;
};

// The cell under (x, y) with the renderer's cell size; a coordinate left of or above
// the pane area gives column or row 0.
MouseCell mouse_cell(std::int16_t x, std::int16_t y, std::uint32_t tab_bar_offset, float cell_width,
                     float cell_height);

// The absolute line shown on view row `row` of `grid`.
std::size_t view_line(std::size_t row, const terminal::Grid& grid);

// The click count after a left press at `now`: one more than `count` when the previous
// press was less than 400 ms ago, else 1. Positions are not compared.
std::uint32_t next_click_count(std::uint32_t count, std::chrono::steady_clock::time_point last,
                               std::chrono::steady_clock::time_point now);

enum class PointerEvent : std::uint8_t { Press, Release, Motion };

// The report that a pointer event sends to a program in mouse mode, or none when the
// program asked for none, the mode does not report the event or the encoding cannot
// express it (the terminal then handles the event itself). `detail` is the X11 button
// (1 to 5; ignored for motion), `state` the event's key and button mask.
std::optional<std::string> mouse_report(PointerEvent event, std::uint8_t detail, std::uint16_t state,
                                        const MouseCell& cell, const terminal::TerminalModes& modes);

// Lines scrolled by one wheel step.
inline constexpr std::int64_t wheel_lines = 3;

// A left-button drag to `cell`: above the pane area the view scrolls back by one line
// per cell height beyond the edge (1 to 5) and the end point goes to the view's top
// line; below the `rows` of the focused pane it scrolls forward and the end goes to the
// last row; otherwise the end point follows the cell.
void extend_selection(input::selection::Selection& selection, terminal::Grid& grid, std::size_t rows,
                      const MouseCell& cell, float cell_height);

}  // namespace kelvane::app
