#pragma once

// Helpers for the terminal tests and the layers above that test against a terminal: a
// line, the screen and the scrollback as text, tables of byte streams with the screen
// they should leave, and a terminal with scrollback.

#include <string>
#include <string_view>
#include <vector>

#include "platform/util/utf8.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::terminal::testing {

inline std::string text(const Line& line) {
    std::string out;
    for (const Cell& c : line.cells) util::append_utf8(out, c.c == 0 ? U' ' : c.c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The screen rows, trailing spaces trimmed, joined by "|".
inline std::string screen(const Terminal& t) {
    std::string out;
    for (std::size_t r = 0; r < t.grid.rows(); ++r) {
        if (r) out += '|';
        out += text(t.grid.line(r));
    }
    return out;
}

inline std::string scrollback(const Grid& g) {
    std::string out;
    for (std::size_t i = 0; i < g.scrollback_size(); ++i) {
        if (i) out += '|';
        out += text(g.scrollback_line(i));
    }
    return out;
}

// 10 x 5 with 20 scrollback lines: screen rows are absolute lines 20..24.
inline Terminal scrolled_terminal() {
    Terminal t(10, 5);
    t.input(std::string(24, '\n'));
    return t;
}

// A screen run of byte-stream cases: input, then the expected screen and cursor.
struct ScreenCase {
    const char* name;
    std::size_t cols;
    std::size_t rows;
    std::string input;
    std::string screen;
    std::size_t row;
    std::size_t col;
};

}  // namespace kelvane::terminal::testing
