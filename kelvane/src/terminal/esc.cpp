#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
}

void Performer::esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t byte) {
    Terminal& t = term;
    if (t.debug_enabled()) {
        KLOG_DEBUG("ESC dispatch: byte=0x{:02x} ({}) intermediates={} ignore={}", byte, debug::quote_char(byte),
                   debug::bytes(intermediates), ignore);
    }
    if (ignore) return;
    if (intermediates.empty()) {
        switch (byte) {
            case '7':  // DECSC
                t.save_cursor();
                if (t.debug_enabled()) KLOG_DEBUG("DECSC: save cursor at ({}, {})", t.cursor_row, t.cursor_col);
                return;
            case '8': {  // DECRC
                const std::size_t row = t.cursor_row;
                const std::size_t col = t.cursor_col;
                if (t.restore_cursor()) {
                    if (t.debug_enabled()) {
                        KLOG_DEBUG("DECRC: restore cursor from ({}, {}) to ({}, {})", row, col, t.cursor_row,
                                   t.cursor_col);
                    }
                } else if (t.debug_enabled()) {
                    KLOG_DEBUG("DECRC: no saved state, cursor stays at ({}, {})", row, col);
                }
                return;
            }
            case 'D': t.line_feed(); return;  // IND
            case 'E':                         // NEL
                t.cursor_col = 0;
                t.line_feed();
                return;
            case 'H':  // HTS
                if (t.cursor_col < t.cols) t.tab_stops[t.cursor_col] = true;
                return;
            case 'M':  // RI
                if (t.cursor_row > t.scroll_top) {
                    --t.cursor_row;
                } else {
                    t.grid.scroll_down(1, t.scroll_top, t.scroll_bottom);
                }
                t.dirty = true;
                return;
            case 'c':  // RIS: everything but the parser starts afresh.
                t = Terminal(t.cols, t.rows);
                return;
            default: break;
        }
    } else if (intermediates.size() == 1 && intermediates[0] == '#' && byte == '8') {  // DECALN
        for (std::size_t r = 0; r < t.rows; ++r) {
            Line& line = t.grid.line(r);
            for (Cell& cell : line.cells) cell.c = U'E';
            line.note_written(0, line.cells.size());
            line.drop_extra(0, line.cells.size());
        }
        t.dirty = true;
        return;
    }
    if (t.trace_enabled()) KLOG_TRACE("unhandled ESC: {} 0x{:02x}", debug::bytes(intermediates), byte);
}

}  // namespace kelvane::terminal
