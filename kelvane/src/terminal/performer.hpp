#pragma once

// The parser's callbacks, applied to one Terminal. Printing is inline (it runs per
// run of text); the handlers live in one file per group and only translate a
// sequence and its parameters into one Terminal operation.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/vtparse/vtparse.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::terminal {

struct Performer {
    Terminal& term;

    void print(char32_t c) { term.print(c); }
    void print_ascii(std::string_view run) { term.print_ascii(run); }
    const std::uint8_t* print_text(const std::uint8_t* s, const std::uint8_t* e) { return term.print_text(s, e); }
    // CR and LF here, the rest in execute.cpp.
    void execute(std::uint8_t byte) {
        if (!term.trace_enabled()) [[likely]] {
            if (byte == 0x0d) {
                term.carriage_return();
                term.check_invariants("C0");
                return;
            }
            if (byte == 0x0a) {
                term.line_feed();
                term.check_invariants("C0");
                return;
            }
        }
        execute_control(byte);
    }
    // SGR and CUP here, every other sequence in csi.cpp.
    void csi_dispatch(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
                      std::uint8_t action) {
        if (intermediates.empty() && !ignore && !term.debug_enabled()) [[likely]] {
            if (action == 'm') {
                term.apply_sgr(params);
                term.check_invariants("CSI");
                return;
            }
            if (action == 'H') {
                term.set_cursor_pos(std::max<std::uint16_t>(params.value(0), 1),
                                    std::max<std::uint16_t>(params.value(1), 1));
                term.check_invariants("CSI");
                return;
            }
        }
        csi_dispatch_any(params, intermediates, ignore, action);
    }
    void execute_control(std::uint8_t byte);  // execute.cpp
    void csi_dispatch_any(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
                          std::uint8_t action);  // csi.cpp
    void esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t byte);  // esc.cpp
    void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);  // osc.cpp
    void hook(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
              std::uint8_t action);  // dcs.cpp
    void put(std::uint8_t byte);
    void unhook();
};

}  // namespace kelvane::terminal
