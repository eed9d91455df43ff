#include "platform/log/log.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
}

// C0 controls; every other one (SO and SI included: there are no character sets) is ignored.
void Performer::execute_control(std::uint8_t byte) {
    Terminal& t = term;
    if (t.trace_enabled()) KLOG_TRACE("execute: 0x{:02x}", byte);
    switch (byte) {
        case 0x07: t.ring_bell(); break;        // BEL
        case 0x08: t.backspace(); break;        // BS
        case 0x09: t.tab_forward(); break;      // HT
        case 0x0a:                              // LF
        case 0x0b:                              // VT
        case 0x0c: t.line_feed(); break;        // FF
        case 0x0d: t.carriage_return(); break;  // CR
        default: break;
    }
    t.check_invariants("C0");
}

}  // namespace kelvane::terminal
