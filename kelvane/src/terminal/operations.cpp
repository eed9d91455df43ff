// The screen operations that the escape-sequence handlers call: cursor motion, tabs,
// erasing, inserting and deleting, scrolling, the alternate screen, saved cursor,
// modes and device replies. Printing and the line feed are in terminal.cpp.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";

// Gives the index of the last of n items, or 0 when n is 0, so that clamps against an empty grid
// do not wrap around.
std::size_t last(std::size_t n) { return n == 0 ? 0 : n - 1; }

// Parameters 3 and 4 give an underline and 5 and 6 a bar; any other value, including 0, gives a
// block.
CursorStyle cursor_style_of(std::uint16_t p) {
    switch (p) {
        case 3:
        case 4: return CursorStyle::Underline;
        case 5:
        case 6: return CursorStyle::Bar;
        default: return CursorStyle::Block;
    }
}
}  // namespace

// The column is reset before line_feed, so any scrolling it does leaves the cursor in column 0.
void Terminal::next_line() {
    cursor_col = 0;
    line_feed();
}

// A cursor at or above scroll_top stays where it is, and the region scrolls down by one instead; a
// cursor above the region still scrolls that region.
void Terminal::reverse_index() {
    if (cursor_row > scroll_top) {
        --cursor_row;
    } else {
        grid.scroll_down(1, scroll_top, scroll_bottom);
    }
    dirty = true;
}

// A column at or past cols goes to the last column rather than one to the left of it. For example,
// with 80 columns and cursor_col at 80, the result is 79.
void Terminal::backspace() {
    if (cursor_col >= cols) {
        cursor_col = last(cols);
    } else if (cursor_col > 0) {
        --cursor_col;
    }
}

// Looks for the first set stop after the cursor and clamps it to the last column; with no stop
// found, or with the cursor at or past cols, the cursor goes to the last column. tab_stops may be
// longer than cols.
void Terminal::tab_forward() {
    std::size_t col = last(cols);
    if (cursor_col < cols) {
        for (std::size_t c = cursor_col + 1; c < tab_stops.size(); ++c) {
            if (tab_stops[c]) {
                col = std::min(c, last(cols));
                break;
            }
        }
    }
    cursor_col = col;
}

void Terminal::set_tab_stop() {
    if (cursor_col < cols) tab_stops[cursor_col] = true;
}

// Mode 0 clears the stop under the cursor and mode 3 clears every stop; any other mode changes
// nothing.
void Terminal::clear_tab_stops(std::uint16_t mode) {
    if (mode == 0 && cursor_col < cols) tab_stops[cursor_col] = false;
    if (mode == 3) std::fill(tab_stops.begin(), tab_stops.end(), false);
}

// The upward move stops at row 0, not at the scroll region's top.
void Terminal::cursor_up(std::size_t n) {
    const std::size_t old = cursor_row;
    cursor_row = old > n ? old - n : 0;
    if (log_debug_) KLOG_DEBUG("CUU: move up {} from row {} to {}", n, old, cursor_row);
}

void Terminal::cursor_down(std::size_t n) {
    const std::size_t old = cursor_row;
    cursor_row = std::min(last(rows), old + n);
    if (log_debug_) KLOG_DEBUG("CUD: move down {} from row {} to {}", n, old, cursor_row);
}

void Terminal::cursor_forward(std::size_t n) {
    const std::size_t old = cursor_col;
    cursor_col = std::min(last(cols), old + n);
    if (log_debug_) KLOG_DEBUG("CUF: move right {} from col {} to {}", n, old, cursor_col);
}

void Terminal::cursor_backward(std::size_t n) {
    const std::size_t old = cursor_col;
    cursor_col = old > n ? old - n : 0;
    if (log_debug_) KLOG_DEBUG("CUB: move left {} from col {} to {}", n, old, cursor_col);
}

void Terminal::cursor_next_line(std::size_t n) {
    cursor_row = std::min(last(rows), cursor_row + n);
    cursor_col = 0;
}

void Terminal::cursor_prev_line(std::size_t n) {
    cursor_row = cursor_row > n ? cursor_row - n : 0;
    cursor_col = 0;
}

// The parameter is 1-based; for example, col 200 on an 80-column screen gives index 79.
void Terminal::set_cursor_col(std::size_t col) { cursor_col = std::min(last(cols), col - 1); }

void Terminal::set_cursor_row(std::size_t row) { cursor_row = std::min(last(rows), row - 1); }

// With origin mode on, the row counts from scroll_top and stops at scroll_bottom: top 5, bottom 20
// and row 3 give row 7. The column ignores origin mode.
void Terminal::set_cursor_pos_logged(std::size_t row, std::size_t col) {
    const std::size_t old_row = cursor_row;
    const std::size_t old_col = cursor_col;
    if (modes.origin) {
        cursor_row = std::min(scroll_bottom, scroll_top + row - 1);
    } else {
        cursor_row = std::min(last(rows), row - 1);
    }
    cursor_col = std::min(last(cols), col - 1);
    KLOG_DEBUG("CUP: set pos ({},{}) -> ({},{}) [origin={}, scroll_region=({}, {})]", old_row, old_col,
               cursor_row, cursor_col, modes.origin, scroll_top, scroll_bottom);
}

void Terminal::erase_in_display(std::uint16_t mode) {
    if (log_debug_) KLOG_DEBUG("ED: erase in display mode {} at ({}, {})", mode, cursor_row, cursor_col);
    dirty = true;
    switch (mode) {
        case 0:
            // Each row access is guarded, so a cursor row at or past rows touches no line.
            if (cursor_row < rows) grid.line(cursor_row).erase(cursor_col, cols);
            // reset also clears each row's wrapped flag, which erase on the cursor row leaves
            // alone.
            for (std::size_t r = cursor_row + 1; r < rows; ++r) grid.line(r).reset(cols);
            break;
        case 1:
            for (std::size_t r = 0; r < std::min(cursor_row, rows); ++r) grid.line(r).reset(cols);
            // The +1 makes the cursor's own cell part of the erased range.
            if (cursor_row < rows) grid.line(cursor_row).erase(0, cursor_col + 1);
            break;
        // Mode 2 keeps the scrollback; mode 3 blanks the screen and then drops the scrollback as
        // well.
        case 2: grid.clear_saving_scrollback(); break;
        case 3:
            grid.clear_screen();
            grid.clear_scrollback();
            break;
        default: break;
    }
}

void Terminal::erase_in_line(std::uint16_t mode) {
    if (log_debug_) KLOG_DEBUG("EL: erase in line mode {} at ({}, {})", mode, cursor_row, cursor_col);
    dirty = true;
    if (cursor_row >= rows) return;
    Line& line = grid.line(cursor_row);
    switch (mode) {
        case 0: line.erase(cursor_col, cols); break;
        case 1: line.erase(0, cursor_col + 1); break;
        case 2:
            // Only mode 2 clears wrapped, since it is the only mode that empties the whole row.
            line.erase(0, cols);
            line.wrapped = false;
            break;
        default: break;
    }
}

void Terminal::erase_chars(std::size_t n) {
    // The end of the range is clamped to cols, so a large n stops at the row's end.
    if (cursor_row < rows) grid.line(cursor_row).erase(cursor_col, std::min(cols, cursor_col + n));
    dirty = true;
}

void Terminal::insert_blank(std::size_t n) {
    dirty = true;
    if (cursor_row < rows) grid.line(cursor_row).insert_blank(cursor_col, n);
}

void Terminal::delete_chars(std::size_t n) {
    dirty = true;
    if (cursor_row < rows) grid.line(cursor_row).delete_cells(cursor_col, n);
}

// Insert and delete act only when the cursor is inside the scroll region, and they use
// scroll_bottom as the lowest row that moves.
void Terminal::insert_lines(std::size_t n) {
    if (cursor_row < scroll_top || cursor_row > scroll_bottom) return;
    grid.insert_lines(cursor_row, n, scroll_bottom);
    dirty = true;
}

void Terminal::delete_lines(std::size_t n) {
    if (cursor_row < scroll_top || cursor_row > scroll_bottom) return;
    grid.delete_lines(cursor_row, n, scroll_bottom);
    dirty = true;
}

// These scroll the whole region whatever the cursor row is, and they leave the cursor where it is.
void Terminal::scroll_region_up(std::size_t n) {
    grid.scroll_up(n, scroll_top, scroll_bottom);
    dirty = true;
}

void Terminal::scroll_region_down(std::size_t n) {
    grid.scroll_down(n, scroll_top, scroll_bottom);
    dirty = true;
}

// Both parameters are 1-based. A top of 0 counts as row 1, but a bottom of 0 becomes index 0 and
// the call is ignored. The region must span at least two rows, so (5,5) is ignored, while (1,24)
// on 24 rows gives 0 and 23. A region that is accepted then homes the cursor.
void Terminal::set_scroll_region(std::size_t top, std::size_t bottom) {
    const std::size_t t = top == 0 ? 0 : top - 1;
    const std::size_t b = std::min(last(rows), bottom == 0 ? 0 : bottom - 1);
    if (t >= b) return;
    scroll_top = std::min(last(rows), t);
    scroll_bottom = b;
    set_cursor_pos(1, 1);
}

void Terminal::screen_alignment() {
    for (std::size_t r = 0; r < rows; ++r) {
        Line& line = grid.line(r);
        // Only the character changes; the cell's other fields stay as they were.
        for (Cell& cell : line.cells) cell.c = U'E';
        // The cells are written directly, so the Line bookkeeping is updated by hand: the whole
        // row counts as written and loses its extras.
        line.note_written(0, line.cells.size());
        line.drop_extra(0, line.cells.size());
    }
    dirty = true;
}

void Terminal::switch_to_alt_screen() {
    // The alternate grid is created on first use with no scrollback and is then kept. Swapping
    // exchanges the two grids, so the primary grid's lines survive untouched, and each entry
    // blanks the alternate screen.
    if (!alt_grid) alt_grid.emplace(cols, rows, 0);
    std::swap(grid, *alt_grid);
    grid.display_offset = 0;
    grid.clear_screen();
    dirty = true;
}

void Terminal::switch_to_primary_screen() {
    // If the alternate screen was never entered, there is nothing to swap back.
    if (!alt_grid) return;
    // Each grid keeps its own offset: the one leaving keeps what it showed.
    std::swap(grid, *alt_grid);
    grid.display_offset = 0;
    dirty = true;
}

// Only parameters 4 and 20 are handled, and only the first subparameter of each is read.
void Terminal::set_ansi_modes(const vtparse::Params& params, bool on) {
    for (auto p : params) {
        if (p[0] == 4) modes.insert = on;
        if (p[0] == 20) modes.newline = on;
    }
}

// The alternate-screen side effects, then the flag.
void Terminal::set_private_modes(const vtparse::Params& params, bool on) {
    for (auto p : params) {
        const std::uint16_t mode = p[0];
        switch (mode) {
            case 47:
            case 1047:
                // The current alt_screen flag is checked before set_dec_mode updates it, so a
                // repeated set or reset does not switch screens twice.
                if (on && !modes.alt_screen) switch_to_alt_screen();
                if (!on && modes.alt_screen) switch_to_primary_screen();
                break;
            case 1048:
                if (on) {
                    save_cursor();
                } else {
                    restore_cursor();
                }
                break;
            // The cursor is saved before entering the alternate screen and restored only after the
            // swap back, so the restored state applies to the primary screen.
            case 1049:
                if (on && !modes.alt_screen) {
                    save_cursor();
                    switch_to_alt_screen();
                }
                if (!on && modes.alt_screen) {
                    switch_to_primary_screen();
                    restore_cursor();
                }
                break;
            default: break;
        }
        // This runs after the side effects, so the checks above still see the old flag.
        modes.set_dec_mode(mode, on);
    }
}

void Terminal::set_cursor_style(std::uint16_t style) { cursor_style = cursor_style_of(style); }

void Terminal::report_device_attributes() {
    // The reply is queued in responses for whoever drains that queue, and the query is recorded in
    // da1_seen.
    responses.emplace_back("\x1b[?64;1;2;6;9;15;18;21;22c");
    da1_seen = true;
    if (log_debug_) KLOG_DEBUG("DA1: responded with VT420 capabilities");
}

void Terminal::report_secondary_device_attributes() { responses.emplace_back("\x1b[>65;100;0c"); }

// Report 5 answers status, and report 6 gives the cursor as 1-based screen row and column
// regardless of origin mode; any other value is ignored.
void Terminal::report_device_status(std::uint16_t what) {
    if (what == 5) {
        if (log_debug_) KLOG_DEBUG("DSR 5: responding OK");
        responses.emplace_back("\x1b[0n");
    } else if (what == 6) {
        std::string reply = fmt::format("\x1b[{};{}R", cursor_row + 1, cursor_col + 1);
        if (log_debug_) {
            KLOG_DEBUG("DSR 6: responding with cursor pos ({}, {}) -> {}", cursor_row + 1, cursor_col + 1,
                       debug::quote_str(reply));
        }
        responses.push_back(std::move(reply));
    }
}

void Terminal::save_cursor() {
    // There is a single slot, so each save replaces the previous one.
    saved_cursor = SavedCursor{cursor_row, cursor_col, pen_fg, pen_bg, pen_attrs, modes.origin, modes.autowrap};
}

void Terminal::save_cursor(std::string_view mnemonic) {
    save_cursor();
    if (log_debug_) KLOG_DEBUG("{}: save cursor at ({}, {})", mnemonic, cursor_row, cursor_col);
}

bool Terminal::restore_cursor() {
    // When nothing is saved, it changes nothing and returns false. The saved state is kept after a
    // restore, so it can be restored again.
    if (!saved_cursor) return false;
    const SavedCursor& s = *saved_cursor;
    // Clamped, so that a save from before a shrink does not put the cursor off screen.
    cursor_row = std::min(s.row, last(rows));
    // A saved column up to cols is kept as it is; any larger column becomes the last column.
    cursor_col = s.col <= cols ? s.col : last(cols);
    pen_fg = s.fg;
    pen_bg = s.bg;
    pen_attrs = s.attrs;
    modes.origin = s.origin;
    modes.autowrap = s.autowrap;
    return true;
}

void Terminal::restore_cursor(std::string_view mnemonic) {
    const std::size_t row = cursor_row;
    const std::size_t col = cursor_col;
    const bool restored = restore_cursor();
    if (!log_debug_) return;
    if (restored) {
        KLOG_DEBUG("{}: restore cursor from ({}, {}) to ({}, {})", mnemonic, row, col, cursor_row, cursor_col);
    } else {
        KLOG_DEBUG("{}: no saved state, cursor stays at ({}, {})", mnemonic, row, col);
    }
}

std::uint16_t Terminal::register_hyperlink(std::string uri) {
    const std::uint16_t id = next_hyperlink_id;
    // Each call hands out the current id and advances the counter, wrapping from 65535 to 1 so
    // that 0 is skipped once it wraps. When an id comes round again, the new URI replaces the old
    // one.
    next_hyperlink_id = next_hyperlink_id == 65535 ? 1 : static_cast<std::uint16_t>(next_hyperlink_id + 1);
    hyperlinks[id] = std::move(uri);
    return id;
}

}  // namespace kelvane::terminal
