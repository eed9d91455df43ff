/*
 * The DCS callbacks, in the order the parser makes them: `hook` for the header, `put` for each
 * data byte and `unhook` at the end. Each only writes a trace line when tracing is on, so terminal
 * state is never touched.
 */
#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
}

// DCS strings are parsed and logged, and have no other effect.
void Performer::hook(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
                     std::uint8_t action) {
    if (term.trace_enabled()) {
        KLOG_TRACE("hook: {} {} {} {}", debug::params(params), debug::bytes(intermediates), ignore,
                   debug::quote_char(action));
    }
}

// Called once for each data byte of the string, so tracing a long DCS string writes one log line
// per byte.
void Performer::put(std::uint8_t byte) {
    if (term.trace_enabled()) KLOG_TRACE("put: 0x{:02x}", byte);
}

void Performer::unhook() {
    if (term.trace_enabled()) KLOG_TRACE("unhook");
}

}  // namespace kelvane::terminal
