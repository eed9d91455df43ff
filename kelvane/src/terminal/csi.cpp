#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";

// A count parameter: omitted and 0 both mean 1.
std::size_t count(const vtparse::Params& params, std::size_t i) { return std::max<std::uint16_t>(params.value(i), 1); }

std::size_t last(std::size_t n) { return n == 0 ? 0 : n - 1; }

// DECSET / DECRST: the alternate-screen side effects, then the flag.
void set_private_modes(Terminal& t, const vtparse::Params& params, bool on) {
    for (auto p : params) {
        const std::uint16_t mode = p[0];
        switch (mode) {
            case 47:
            case 1047:
                if (on && !t.modes.alt_screen) t.switch_to_alt_screen();
                if (!on && t.modes.alt_screen) t.switch_to_primary_screen();
                break;
            case 1048:
                if (on) {
                    t.save_cursor();
                } else {
                    t.restore_cursor();
                }
                break;
            case 1049:
                if (on && !t.modes.alt_screen) {
                    t.save_cursor();
                    t.switch_to_alt_screen();
                }
                if (!on && t.modes.alt_screen) {
                    t.switch_to_primary_screen();
                    t.restore_cursor();
                }
                break;
            default: break;
        }
        t.modes.set_dec_mode(mode, on);
    }
}

void set_ansi_modes(Terminal& t, const vtparse::Params& params, bool on) {
    for (auto p : params) {
        if (p[0] == 4) t.modes.insert = on;
        if (p[0] == 20) t.modes.newline = on;
    }
}

void device_status(Terminal& t, std::uint16_t what) {
    if (what == 5) {
        if (t.debug_enabled()) KLOG_DEBUG("DSR 5: responding OK");
        t.responses.emplace_back("\x1b[0n");
    } else if (what == 6) {
        std::string reply = fmt::format("\x1b[{};{}R", t.cursor_row + 1, t.cursor_col + 1);
        if (t.debug_enabled()) {
            KLOG_DEBUG("DSR 6: responding with cursor pos ({}, {}) -> {}", t.cursor_row + 1, t.cursor_col + 1,
                       debug::quote_str(reply));
        }
        t.responses.push_back(std::move(reply));
    }
}

CursorStyle cursor_style(std::uint16_t p) {
    switch (p) {
        case 3:
        case 4: return CursorStyle::Underline;
        case 5:
        case 6: return CursorStyle::Bar;
        default: return CursorStyle::Block;
    }
}

// The sequences without intermediates; false when the final byte is not one of them.
bool dispatch_plain(Terminal& t, const vtparse::Params& params, std::uint8_t action) {
    const std::uint16_t p1 = params.value(0);
    switch (action) {
        case '@': t.insert_blank(count(params, 0)); return true;  // ICH
        case 'A': {                                               // CUU
            const std::size_t n = count(params, 0);
            const std::size_t old = t.cursor_row;
            t.cursor_row = old > n ? old - n : 0;
            if (t.debug_enabled()) KLOG_DEBUG("CUU: move up {} from row {} to {}", n, old, t.cursor_row);
            return true;
        }
        case 'B': {  // CUD
            const std::size_t n = count(params, 0);
            const std::size_t old = t.cursor_row;
            t.cursor_row = std::min(last(t.rows), old + n);
            if (t.debug_enabled()) KLOG_DEBUG("CUD: move down {} from row {} to {}", n, old, t.cursor_row);
            return true;
        }
        case 'C': {  // CUF
            const std::size_t n = count(params, 0);
            const std::size_t old = t.cursor_col;
            t.cursor_col = std::min(last(t.cols), old + n);
            if (t.debug_enabled()) KLOG_DEBUG("CUF: move right {} from col {} to {}", n, old, t.cursor_col);
            return true;
        }
        case 'D': {  // CUB
            const std::size_t n = count(params, 0);
            const std::size_t old = t.cursor_col;
            t.cursor_col = old > n ? old - n : 0;
            if (t.debug_enabled()) KLOG_DEBUG("CUB: move left {} from col {} to {}", n, old, t.cursor_col);
            return true;
        }
        case 'E':  // CNL
            t.cursor_row = std::min(last(t.rows), t.cursor_row + count(params, 0));
            t.cursor_col = 0;
            return true;
        case 'F': {  // CPL
            const std::size_t n = count(params, 0);
            t.cursor_row = t.cursor_row > n ? t.cursor_row - n : 0;
            t.cursor_col = 0;
            return true;
        }
        case 'G': t.cursor_col = std::min(last(t.cols), count(params, 0) - 1); return true;  // CHA
        case 'H':                                                                            // CUP
        case 'f':                                                                            // HVP
            t.set_cursor_pos(count(params, 0), count(params, 1));
            return true;
        case 'J':  // ED
            if (t.debug_enabled()) {
                KLOG_DEBUG("ED: erase in display mode {} at ({}, {})", p1, t.cursor_row, t.cursor_col);
            }
            t.erase_in_display(p1);
            return true;
        case 'K':  // EL
            if (t.debug_enabled()) {
                KLOG_DEBUG("EL: erase in line mode {} at ({}, {})", p1, t.cursor_row, t.cursor_col);
            }
            t.erase_in_line(p1);
            return true;
        case 'L': t.insert_lines(count(params, 0)); return true;  // IL
        case 'M': t.delete_lines(count(params, 0)); return true;  // DL
        case 'P': t.delete_chars(count(params, 0)); return true;  // DCH
        case 'S':                                                 // SU
            t.grid.scroll_up(count(params, 0), t.scroll_top, t.scroll_bottom);
            t.dirty = true;
            return true;
        case 'T':  // SD
            t.grid.scroll_down(count(params, 0), t.scroll_top, t.scroll_bottom);
            t.dirty = true;
            return true;
        case 'X':  // ECH
            if (t.cursor_row < t.rows) {
                t.grid.line(t.cursor_row).erase(t.cursor_col, std::min(t.cols, t.cursor_col + count(params, 0)));
            }
            t.dirty = true;
            return true;
        case 'c':  // DA1
            t.responses.emplace_back("\x1b[?64;1;2;6;9;15;18;21;22c");
            t.da1_seen = true;
            if (t.debug_enabled()) KLOG_DEBUG("DA1: responded with VT420 capabilities");
            return true;
        case 'd': t.cursor_row = std::min(last(t.rows), count(params, 0) - 1); return true;  // VPA
        case 'g':                                                                            // TBC
            if (p1 == 0 && t.cursor_col < t.cols) t.tab_stops[t.cursor_col] = false;
            if (p1 == 3) std::fill(t.tab_stops.begin(), t.tab_stops.end(), false);
            return true;
        case 'h': set_ansi_modes(t, params, true); return true;   // SM
        case 'l': set_ansi_modes(t, params, false); return true;  // RM
        case 'm': t.apply_sgr(params); return true;               // SGR
        case 'n': device_status(t, p1); return true;              // DSR
        case 'r': {                                               // DECSTBM
            const std::size_t bottom = params.size() > 1 ? params.value(1) : t.rows;
            t.set_scroll_region(p1, bottom);
            return true;
        }
        case 's':  // SCOSC
            t.save_cursor();
            if (t.debug_enabled()) KLOG_DEBUG("SCOSC: save cursor at ({}, {})", t.cursor_row, t.cursor_col);
            return true;
        case 'u': {  // SCORC
            const std::size_t row = t.cursor_row;
            const std::size_t col = t.cursor_col;
            if (t.restore_cursor()) {
                if (t.debug_enabled()) {
                    KLOG_DEBUG("SCORC: restore cursor from ({}, {}) to ({}, {})", row, col, t.cursor_row,
                               t.cursor_col);
                }
            } else if (t.debug_enabled()) {
                KLOG_DEBUG("SCORC: no saved state, cursor stays at ({}, {})", row, col);
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

void Performer::csi_dispatch(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
                             std::uint8_t action) {
    Terminal& t = term;
    if (t.debug_enabled()) {
        KLOG_DEBUG("CSI dispatch: action={} params={} intermediates={} ignore={}", debug::quote_char(action),
                   debug::params(params), debug::bytes(intermediates), ignore);
    }
    if (ignore) return;
    bool handled = false;
    if (intermediates.empty()) {
        handled = dispatch_plain(t, params, action);
    } else if (intermediates.size() == 1) {
        const std::uint8_t i = intermediates[0];
        if (i == '?' && (action == 'h' || action == 'l')) {
            set_private_modes(t, params, action == 'h');
            handled = true;
        } else if (i == '>' && action == 'c') {  // DA2
            t.responses.emplace_back("\x1b[>65;100;0c");
            handled = true;
        } else if (i == ' ' && action == 'q') {  // DECSCUSR
            t.cursor_style = cursor_style(params.value(0));
            handled = true;
        }
    }
    if (!handled && t.trace_enabled()) {
        KLOG_TRACE("unhandled CSI: {} {} {}", debug::quote_char(action), debug::bytes(intermediates),
                   debug::params(params));
    }
}

}  // namespace kelvane::terminal
