#pragma once

// The parser's callbacks, applied to one Terminal. Printing is inline (it runs per
// run of text); the handlers live in one file per group and only translate a
// sequence and its parameters into one Terminal operation.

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
    void execute(std::uint8_t byte);  // execute.cpp
    void csi_dispatch(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
                      std::uint8_t action);  // csi.cpp
    void esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t byte);  // esc.cpp
    void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);  // osc.cpp
    void hook(const vtparse::Params& params, std::span<const std::uint8_t> intermediates, bool ignore,
              std::uint8_t action);  // dcs.cpp
    void put(std::uint8_t byte);
    void unhook();
};

}  // namespace kelvane::terminal
