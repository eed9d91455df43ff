/*
 * Holds the Terminal's general screen paths: building and resizing the grids, tab stops and
 * scrolling region, the input entry point that runs the parser over a Performer, and printing
 * text. print_text is the fast loop for ASCII, CR and LF. It keeps the cursor in locals and falls
 * back to print_chars, which holds the wrap and no-autowrap rules. wrap marks the row it leaves,
 * and check_invariants aborts debug builds when the sizes, cursor or region disagree.
 */
#include "terminal/terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
constexpr std::size_t max_scrollback_lines = 10000;

// Gives the index of the last of n rows or columns, or 0 when n is 0, so an empty screen keeps the
// cursor and the region at 0.
std::size_t last(std::size_t n) { return n == 0 ? 0 : n - 1; }

void default_tab_stops(std::vector<bool>& stops) {
    // Sets stops at 8, 16, 24 and so on; column 0 never gets one.
    for (std::size_t c = 8; c < stops.size(); c += 8) stops[c] = true;
}
}  // namespace

Terminal::Terminal(std::size_t cols_, std::size_t rows_)
    : grid(cols_, rows_, max_scrollback_lines),
      tab_stops(cols_, false),
      scroll_bottom(last(rows_)),
      cols(cols_),
      rows(rows_) {
    default_tab_stops(tab_stops);
    refresh_log_levels();
}

void Terminal::refresh_log_levels() {
    log_trace_ = log::enabled(log_target, log::Level::Trace);
    log_debug_ = log_trace_ || log::enabled(log_target, log::Level::Debug);
}

void Terminal::resize(std::size_t new_cols, std::size_t new_rows) {
    grid.resize(new_cols, new_rows);
    if (alt_grid) alt_grid->resize(new_cols, new_rows);
    // New columns start without stops. Then the stops at multiples of 8 are set again across the
    // width, including any that were cleared earlier, while other stops that were set stay as they
    // are.
    tab_stops.resize(new_cols, false);
    default_tab_stops(tab_stops);
    // The cursor is clamped into the new size and the region reset to the full screen. For
    // example, cursor row 30 becomes row 23 after shrinking to 24 rows.
    cursor_row = std::min(cursor_row, last(new_rows));
    cursor_col = std::min(cursor_col, last(new_cols));
    scroll_top = 0;
    scroll_bottom = last(new_rows);
    cols = new_cols;
    rows = new_rows;
    dirty = true;
}

void Terminal::input(std::span<const std::uint8_t> bytes) {
    grid.display_offset = 0;
    refresh_log_levels();
    // The parser is taken out so that a reset (ESC c) can replace everything else.
    vtparse::Parser p = std::move(parser);
    Performer performer{*this};
    p.advance(performer, bytes);
    // The parser is put back with any state it holds mid-sequence, so a sequence split across two
    // calls carries on.
    parser = std::move(p);
}

template <typename Ch>
void Terminal::print_chars(const Ch* s, std::size_t n) {
    if (log_trace_) [[unlikely]] {
        for (std::size_t i = 0; i < n; ++i) {
            KLOG_TRACE("print: {}", debug::quote_char(static_cast<char32_t>(static_cast<std::make_unsigned_t<Ch>>(s[i]))));
        }
    }
    dirty = true;
    // dirty is set even when there are no cells to write to.
    if (cols == 0) return;
    const Cell pen = pen_cell();
    while (n > 0) {
        if (cursor_col >= cols) {
            if (modes.autowrap) {
                wrap();
            } else {
                // Every further character overwrites the last cell; only the last one stays.
                cursor_col = cols - 1;
                // Example: 80 columns, the cursor at 80 (pending wrap) and five characters. The
                // cursor goes to 79, only the fifth character is written, and the cursor ends at
                // 80 again.
                s += n - 1;
                n = 1;
            }
        }
        // k is the part that fits on this row; the loop wraps to handle the rest.
        const std::size_t k = std::min(n, cols - cursor_col);
        if (cursor_row < rows) {
            Line& line = grid.line(cursor_row);
            if constexpr (sizeof(Ch) == 1) {
                line.write_ascii(cursor_col, pen, s, k);
            } else {
                for (std::size_t i = 0; i < k; ++i) line.write(cursor_col + i, pen_cell(s[i]));
            }
        }
        cursor_col += k;
        s += k;
        n -= k;
    }
}

// One loop for the text of most output: the pen, the size, the region and the cursor
// stay in locals, and the cursor's line is looked up once per row instead of once per
// character.
const std::uint8_t* Terminal::print_text(const std::uint8_t* s, const std::uint8_t* e) {
    if (log_trace_ || cols == 0 || rows == 0) [[unlikely]] return s;
    const Cell pen = pen_cell();
    const std::size_t width = cols;
    const bool newline = modes.newline;
    std::size_t row = cursor_row;
    std::size_t col = cursor_col;
    Line* line = nullptr;  // the cursor's row, once written to
    const std::uint8_t* p = s;
    while (p < e) {
        const std::uint8_t b = *p;
        // Unsigned wraparound makes this a single test for bytes 0x20 to 0x7E, because smaller
        // bytes become huge and fail it.
        if (b - 0x20u < 0x5fu) {
            const std::uint8_t* end = vtparse::detail::ascii_run_end(p + 1, e);
            const auto n = static_cast<std::size_t>(end - p);
            // A run that fits is written in place. For example, at column 75 of 80 a 5-byte run
            // fits and leaves col at 80, the pending-wrap column.
            if (col + n <= width) [[likely]] {
                if (line == nullptr) line = &grid.line(row);
                if (n == 1) {
                    Cell cell = pen;
                    cell.c = b;
                    line->write(col, cell);
                } else {
                    line->write_ascii(col, pen, reinterpret_cast<const char*>(p), n);
                }
                col += n;
            } else {
                // Wrapping, or the last column without autowrap.
                cursor_row = row;
                cursor_col = col;
                print_chars(reinterpret_cast<const char*>(p), n);
                row = cursor_row;
                col = cursor_col;
                // print_chars may have moved the cursor to another row, so the cached line is
                // dropped and looked up again on the next write.
                line = nullptr;
            }
            p = end;
        } else if (b == '\r') {
            // A carriage return keeps the cached line, since the row does not change.
            col = 0;
            ++p;
        } else if (b == '\n') {
            line = feed_row(row);  // the cursor's row when the screen moved
            if (newline) col = 0;
            ++p;
        } else {
            // Any other byte (a control, an escape or UTF-8) ends the loop, and the returned
            // pointer tells the caller where to continue.
            break;
        }
    }
    cursor_row = row;
    cursor_col = col;
    if (p != s) dirty = true;
    check_invariants("text");
    return p;
}

template void Terminal::print_chars<char>(const char*, std::size_t);
template void Terminal::print_chars<char32_t>(const char32_t*, std::size_t);

void Terminal::scroll_at_bottom() { grid.scroll_up(1, scroll_top, scroll_bottom); }

void Terminal::wrap() {
    cursor_col = 0;
    line_feed();
    // After the feed, the row just filled sits one above the cursor, whether the cursor moved down
    // or the region scrolled.
    const std::size_t above = cursor_row == 0 ? 0 : cursor_row - 1;
    if (above < rows) grid.line(above).wrapped = true;
}

#ifndef NDEBUG
void Terminal::check_invariants(std::string_view after) const {
    const bool screen = grid.cols() == cols && grid.rows() == rows && tab_stops.size() == cols;
    // cursor_col may equal cols, which is the pending-wrap position.
    const bool cursor = cursor_col <= cols && (rows == 0 ? cursor_row == 0 : cursor_row < rows);
    const bool region = scroll_top <= scroll_bottom && (rows == 0 ? scroll_bottom == 0 : scroll_bottom < rows);
    if (screen && cursor && region) return;
    std::fprintf(stderr,
                 "%s:%d: terminal invariant broken after %.*s: %zux%zu (grid %zux%zu), cursor (%zu, %zu), "
                 "region %zu..%zu\n",
                 __FILE__, __LINE__, static_cast<int>(after.size()), after.data(), cols, rows, grid.cols(), grid.rows(),
                 cursor_row, cursor_col, scroll_top, scroll_bottom);
    std::abort();
}
#endif

}  // namespace kelvane::terminal
