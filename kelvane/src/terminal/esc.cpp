/*
 * Turns each parsed ESC sequence into one Terminal call, in the same way as the CSI path.
 * `esc_dispatch` logs the sequence, drops it if it is ignored and builds a `dispatch_key` from the
 * final byte and intermediates. The local `dispatch` switch then calls the Terminal, and unknown
 * sequences go to the trace log. `check_invariants("ESC")` follows every sequence that is not
 * ignored.
 */
#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/dispatch_key.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";

// Returns false for a sequence the terminal does not handle.
bool dispatch(Terminal& t, std::uint32_t key) {
    switch (key) {
        case dispatch_key('7'): t.save_cursor("DECSC"); break;     // DECSC
        case dispatch_key('8'): t.restore_cursor("DECRC"); break;  // DECRC
        // The '#' intermediate is what separates DECALN (ESC # 8) from DECRC (ESC 8).
        case dispatch_key('8', '#'): t.screen_alignment(); break;  // DECALN
        case dispatch_key('D'): t.line_feed(); break;              // IND
        case dispatch_key('E'): t.next_line(); break;              // NEL
        case dispatch_key('H'): t.set_tab_stop(); break;           // HTS
        case dispatch_key('M'): t.reverse_index(); break;          // RI
        // t.cols and t.rows are read before the assignment, so the new terminal keeps the current
        // size.
        case dispatch_key('c'): t = Terminal(t.cols, t.rows); break;  // RIS: everything but the parser starts afresh.
        default: return false;
    }
    return true;
}

}  // namespace

void Performer::esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t byte) {
    Terminal& t = term;
    if (t.debug_enabled()) {
        KLOG_DEBUG("ESC dispatch: byte=0x{:02x} ({}) intermediates={} ignore={}", byte, debug::quote_char(byte),
                   debug::bytes(intermediates), ignore);
    }
    // Ignored sequences return before dispatch, so they get no invariant check.
    if (ignore) return;
    if (!dispatch(t, dispatch_key(byte, intermediates)) && t.trace_enabled()) {
        KLOG_TRACE("unhandled ESC: {} 0x{:02x}", debug::bytes(intermediates), byte);
    }
    // Runs even when the sequence was unhandled.
    t.check_invariants("ESC");
}

}  // namespace kelvane::terminal
