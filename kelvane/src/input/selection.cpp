/*
 * Reads the selected text from the grid and sets the selection for double and triple clicks.
 * get_text walks the absolute lines between the two points and gathers code points for each kind.
 * tidy then trims and converts them to UTF-8. select_word and select_line set both points and the
 * kind at once, and leave the selection finished rather than dragging.
 */
#include "input/selection.hpp"

#include <algorithm>
#include <utility>

#include "platform/util/unicode.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::input::selection {
namespace {

using terminal::Grid;
using terminal::Line;

// Lines past the grid's count give nullptr, which callers treat as the end of the text.
const Line* line_at(const Grid& grid, std::size_t line) {
    return line < grid.line_count() ? &grid.absolute_line(line) : nullptr;
}

// The character of an existing cell, none beyond the end of a narrower line.
std::optional<char32_t> cell_char(const Line& line, std::size_t col) {
    if (col >= line.cells.size()) {
        return std::nullopt;
    }
    return line.cells[col].c;
}

// A cell past the line's end counts as no word character, so a word stops there.
bool is_word_char(std::optional<char32_t> c) { return c && (*c == U'_' || util::is_alphanumeric(*c)); }

void append_cells(std::u32string& out, const Line& line, std::size_t from, std::size_t to) {
    // `to` is inclusive and clamped to the line's cells: from 2 to 9 on a 5-cell line copies
    // columns 2 to 4. Cells holding U'\0' add nothing.
    const std::size_t end = std::min(to + 1, line.cells.size());
    for (std::size_t col = from; col < end; ++col) {
        char32_t c = line.cells[col].c;
        if (c != U'\0') {
            out.push_back(c);
        }
    }
}

// Splits at "\n" (no line after a final one), trims trailing white space of each
// line and joins them with "\n".
std::string tidy(const std::u32string& raw) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < raw.size()) {
        std::size_t nl = raw.find(U'\n', pos);
        std::size_t stop = nl == std::u32string::npos ? raw.size() : nl;
        std::size_t end = stop;
        // Trims only the end of each line: "ab  \ncd" becomes "ab\ncd".
        while (end > pos && util::is_whitespace(raw[end - 1])) {
            --end;
        }
        if (!first) {
            out.push_back('\n');
        }
        first = false;
        for (std::size_t i = pos; i < end; ++i) {
            util::append_utf8(out, raw[i]);
        }
        // A final "\n" ends the loop without starting an empty line, so "ab\n" gives "ab".
        pos = nl == std::u32string::npos ? raw.size() : nl + 1;
    }
    return out;
}

}  // namespace

std::string Selection::get_text(const Grid& grid, std::size_t cols) const {
    if (empty() || cols == 0) {
        return {};
    }
    // The anchor may lie after the end when dragged backwards; swapping puts a first in reading
    // order.
    Point a = *start, b = *end;
    if (b.line < a.line || (b.line == a.line && b.col < a.col)) {
        std::swap(a, b);
    }
    const std::size_t right = cols - 1;
    std::u32string raw;
    for (std::size_t l = a.line; l <= b.line; ++l) {
        const Line* line = line_at(grid, l);
        if (line == nullptr) {
            break;  // later lines do not exist either
        }
        const bool last = l == b.line;
        switch (kind) {
            case SelectionKind::Normal:
                append_cells(raw, *line, l == a.line ? a.col : 0, last ? std::min(b.col, right) : right);
                // A wrapped row continues on the next one, so the two join without a newline.
                if (!last && !line->wrapped) raw.push_back(U'\n');
                break;
            case SelectionKind::Line: {
                std::size_t end = 0;
                // Finds the last column that is neither space nor U'\0'. With none, end stays 0
                // and column 0 is still copied; tidy trims it if blank.
                for (std::size_t col = 0; col < std::min(cols, line->cells.size()); ++col) {
                    char32_t c = line->cells[col].c;
                    if (c != U' ' && c != U'\0') end = col;
                }
                append_cells(raw, *line, 0, end);
                if (!last) raw.push_back(U'\n');
                break;
            }
            case SelectionKind::Block: {
                // Every line uses the same column range. When both columns lie past the last
                // column, left exceeds rightmost and the line adds only its newline.
                const std::size_t left = std::min(a.col, b.col);
                const std::size_t rightmost = std::min(std::max(a.col, b.col), right);
                if (left <= rightmost) append_cells(raw, *line, left, rightmost);
                if (!last) raw.push_back(U'\n');
                break;
            }
        }
    }
    return tidy(raw);
}

void Selection::select_word(std::size_t line, std::size_t col, const Grid& grid, std::size_t cols) {
    const Line* row = line_at(grid, line);
    if (row == nullptr) {
        return;
    }
    std::size_t s = col;
    // The clicked cell itself is never tested, so it is always in the word, even when it is a
    // space.
    while (s > 0 && is_word_char(cell_char(*row, s - 1))) {
        --s;
    }
    std::size_t e = col;
    while (e + 1 < cols && is_word_char(cell_char(*row, e + 1))) {
        ++e;
    }
    start = Point{line, s};
    end = Point{line, e};
    kind = SelectionKind::Normal;
    selecting = false;
}

void Selection::select_line(std::size_t line, const Grid& grid, std::size_t cols) {
    std::size_t first = line;
    // Example: rows 5 and 6 wrapped and row 7 not, a click on 6 selects rows 5 to 7; a missing row
    // stops both walks.
    while (first > 0 && line_at(grid, first - 1) != nullptr && line_at(grid, first - 1)->wrapped) {
        --first;
    }
    std::size_t last = line;
    while (line_at(grid, last) != nullptr && line_at(grid, last)->wrapped) {
        ++last;
    }
    start = Point{first, 0};
    // A grid of zero columns gives column 0 instead of wrapping cols - 1.
    end = Point{last, cols == 0 ? 0 : cols - 1};
    kind = SelectionKind::Line;
    selecting = false;
}

}  // namespace kelvane::input::selection
