// libFuzzer target: bytes into a Terminal, with resizes between them. The bytes to feed
// are taken from the front of the input, the sizes and chunk lengths from its back, so a
// plain byte stream is a useful seed. Traps when the screen state breaks an invariant.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal/terminal.hpp"

namespace {

using kelvane::terminal::Cell;
using kelvane::terminal::Grid;
using kelvane::terminal::Line;
using kelvane::terminal::Terminal;

constexpr std::size_t max_cols = 160;
constexpr std::size_t max_rows = 60;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void check_line(const Line& line, std::size_t width) {
    require(line.cells.size() == width);
    // Outside the written range every cell is blank.
    std::size_t begin = width, end = width;
    if (line.written_begin() < line.written_end()) {
        require(line.written_end() <= width);
        begin = line.written_begin();
        end = line.written_end();
    }
    const Cell blank;
    for (std::size_t c = 0; c < begin; ++c) require(line.cells[c] == blank);
    for (std::size_t c = end; c < width; ++c) require(line.cells[c] == blank);
}

void check_grid(const Grid& grid, const Terminal& t) {
    require(grid.cols() == t.cols && grid.rows() == t.rows);
    require(grid.line_count() == grid.scrollback_size() + grid.rows());
    require(grid.scrollback_size() <= grid.max_scrollback());
    require(grid.display_offset <= grid.scrollback_size());
    for (std::size_t r = 0; r < grid.rows(); ++r) check_line(grid.line(r), t.cols);
}

void check(const Terminal& t) {
    require(t.cursor_row < t.rows);
    require(t.cursor_col <= t.cols);  // cols: a wrap is pending
    require(t.scroll_top <= t.scroll_bottom && t.scroll_bottom < t.rows);
    require(t.tab_stops.size() == t.cols);
    check_grid(t.grid, t);
    if (t.alt_grid) check_grid(*t.alt_grid, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Terminal t(in.ConsumeIntegralInRange<std::size_t>(1, max_cols), in.ConsumeIntegralInRange<std::size_t>(1, max_rows));
    check(t);
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeIntegral<std::uint8_t>() < 24) {
            const auto cols = in.ConsumeIntegralInRange<std::size_t>(1, max_cols);
            t.resize(cols, in.ConsumeIntegralInRange<std::size_t>(1, max_rows));
        } else {
            const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 2048));
            t.input(bytes);
        }
        check(t);
        // What the main loop does with them after every read.
        t.responses.clear();
        t.clipboard_events.clear();
    }
    // Scrollback lines keep the width they had; their written range must still fit.
    for (std::size_t i = 0; i < t.grid.scrollback_size(); ++i) {
        const Line& line = t.grid.scrollback_line(i);
        require(line.written_begin() >= line.written_end() || line.written_end() <= line.cells.size());
    }
    return 0;
}
