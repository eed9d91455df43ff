/*
 * Turns each parsed CSI sequence into one call on the Terminal. `csi_dispatch_any` logs the
 * sequence, drops it if the parser flagged it as ignored, and folds the final byte and
 * intermediates into a `dispatch_key`. The local `dispatch` switch calls the matching Terminal
 * method, and sequences it does not know are logged at trace level. After every sequence that is
 * not ignored, `check_invariants("CSI")` runs. Count parameters go through `count`, while erase,
 * mode and report selectors reach the Terminal as raw values.
 */
#include <algorithm>

#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/dispatch_key.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";

// A count parameter: omitted and 0 both mean 1.
std::size_t count(const vtparse::Params& params, std::size_t i) { return std::max<std::uint16_t>(params.value(i), 1); }

// DECSTBM: a missing bottom is the last row.
std::size_t region_bottom(const Terminal& t, const vtparse::Params& params) {
    // Only when fewer than two parameters arrived does this fall back to `t.rows`; a bottom that
    // was given is passed on as it is, so set_scroll_region handles any 0 or out-of-range value.
    return params.size() > 1 ? params.value(1) : t.rows;
}

// Returns false for a sequence the terminal does not handle.
bool dispatch(Terminal& t, const vtparse::Params& params, std::uint32_t key) {
    // The raw first parameter, for the sequences where 0 is a selector and not a count: "CSI J"
    // gives p1 = 0, which erase_in_display gets unchanged, unlike the count helpers, which would
    // turn it into 1.
    const std::uint16_t p1 = params.value(0);
    // Because the key holds the private marker and intermediates, "CSI h" (SM), "CSI ? h" (DECSET)
    // and "CSI > c" (DA2) are separate cases even though they share a final byte.
    switch (key) {
        case dispatch_key('@'): t.insert_blank(count(params, 0)); break;                 // ICH
        case dispatch_key('A'): t.cursor_up(count(params, 0)); break;                    // CUU
        case dispatch_key('B'): t.cursor_down(count(params, 0)); break;                  // CUD
        case dispatch_key('C'): t.cursor_forward(count(params, 0)); break;               // CUF
        case dispatch_key('D'): t.cursor_backward(count(params, 0)); break;              // CUB
        case dispatch_key('E'): t.cursor_next_line(count(params, 0)); break;             // CNL
        case dispatch_key('F'): t.cursor_prev_line(count(params, 0)); break;             // CPL
        case dispatch_key('G'): t.set_cursor_col(count(params, 0)); break;               // CHA
        case dispatch_key('H'):                                                          // CUP
        // Row comes first, then column, and each defaults to 1 on its own: "CSI ; 5 H" has an
        // omitted first parameter, so it moves to row 1, column 5.
        case dispatch_key('f'): t.set_cursor_pos(count(params, 0), count(params, 1)); break;  // HVP
        case dispatch_key('J'): t.erase_in_display(p1); break;                           // ED
        case dispatch_key('K'): t.erase_in_line(p1); break;                              // EL
        case dispatch_key('L'): t.insert_lines(count(params, 0)); break;                 // IL
        case dispatch_key('M'): t.delete_lines(count(params, 0)); break;                 // DL
        case dispatch_key('P'): t.delete_chars(count(params, 0)); break;                 // DCH
        case dispatch_key('S'): t.scroll_region_up(count(params, 0)); break;             // SU
        case dispatch_key('T'): t.scroll_region_down(count(params, 0)); break;           // SD
        case dispatch_key('X'): t.erase_chars(count(params, 0)); break;                  // ECH
        case dispatch_key('c'): t.report_device_attributes(); break;                     // DA1
        case dispatch_key('c', '>'): t.report_secondary_device_attributes(); break;      // DA2
        case dispatch_key('d'): t.set_cursor_row(count(params, 0)); break;               // VPA
        case dispatch_key('g'): t.clear_tab_stops(p1); break;                            // TBC
        // The whole parameter list is passed on, so one SM or RM can set or reset several modes at
        // once, for example "CSI 4 ; 20 h".
        case dispatch_key('h'): t.set_ansi_modes(params, true); break;                   // SM
        case dispatch_key('l'): t.set_ansi_modes(params, false); break;                  // RM
        case dispatch_key('h', '?'): t.set_private_modes(params, true); break;           // DECSET
        case dispatch_key('l', '?'): t.set_private_modes(params, false); break;          // DECRST
        case dispatch_key('m'): t.apply_sgr(params); break;                              // SGR
        case dispatch_key('n'): t.report_device_status(p1); break;                       // DSR
        case dispatch_key('q', ' '): t.set_cursor_style(p1); break;                      // DECSCUSR
        case dispatch_key('r'): t.set_scroll_region(p1, region_bottom(t, params)); break;  // DECSTBM
        // SCOSC and ESC 7 (DECSC) both reach save_cursor and differ only in the name passed; the
        // same holds for SCORC and DECRC with restore_cursor.
        case dispatch_key('s'): t.save_cursor("SCOSC"); break;                           // SCOSC
        case dispatch_key('u'): t.restore_cursor("SCORC"); break;                        // SCORC
        // An unknown key returns false with no change to the terminal, so the caller can report
        // it.
        default: return false;
    }
    return true;
}

}  // namespace

void Performer::csi_dispatch_any(const vtparse::Params& params, std::span<const std::uint8_t> intermediates,
                                 bool ignore, std::uint8_t action) {
    Terminal& t = term;
    // The format arguments are built only when debug logging is on, so the formatting costs
    // nothing otherwise.
    if (t.debug_enabled()) {
        KLOG_DEBUG("CSI dispatch: action={} params={} intermediates={} ignore={}", debug::quote_char(action),
                   debug::params(params), debug::bytes(intermediates), ignore);
    }
    // A sequence the parser marked as ignored is neither dispatched nor followed by an invariant
    // check.
    if (ignore) return;
    // The trace message covers only sequences that the switch does not handle; handled ones were
    // already shown by the debug line above.
    if (!dispatch(t, params, dispatch_key(action, intermediates)) && t.trace_enabled()) {
        KLOG_TRACE("unhandled CSI: {} {} {}", debug::quote_char(action), debug::bytes(intermediates),
                   debug::params(params));
    }
    // Runs after handled and unhandled sequences alike, with "CSI" naming the source of any broken
    // invariant.
    t.check_invariants("CSI");
}

}  // namespace kelvane::terminal
