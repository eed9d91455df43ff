#pragma once

// `dispatch_key`: a CSI or ESC sequence's final byte and intermediates as one number, for
// the handlers' switches.

#include <cstdint>
#include <span>

#include "platform/vtparse/vtparse.hpp"

namespace kelvane::terminal {

// A CSI or ESC sequence as one number for a switch: the final byte, then the first
// and second intermediate (private markers such as "?" and ">" included) a byte
// higher each. The parser keeps at most two intermediates, so nothing is lost.
constexpr std::uint32_t dispatch_key(std::uint8_t final, std::uint8_t first = 0, std::uint8_t second = 0) {
    return std::uint32_t{final} | std::uint32_t{first} << 8 | std::uint32_t{second} << 16;
}

inline std::uint32_t dispatch_key(std::uint8_t final, std::span<const std::uint8_t> intermediates) {
    static_assert(vtparse::max_intermediates == 2);
    return dispatch_key(final, intermediates.size() > 0 ? intermediates[0] : 0,
                        intermediates.size() > 1 ? intermediates[1] : 0);
}

}  // namespace kelvane::terminal
