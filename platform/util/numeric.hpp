#pragma once

// Numeric helpers: float-to-integer casts without undefined behaviour.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kelvane::util {

// Float to integer without undefined behaviour: NaN gives 0, values beyond the
// target's range give its minimum or maximum, everything else truncates toward zero.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr auto lo = std::numeric_limits<To>::min();
    constexpr auto hi = std::numeric_limits<To>::max();
    if (value <= static_cast<From>(lo)) {
        return lo;
    }
    // hi may round up when converted (e.g. 2^63-1 to double), so compare with >=.
    if (value >= static_cast<From>(hi)) {
        return hi;
    }
    return static_cast<To>(value);
}

// Plain decimal digits with an optional leading "+": no minus sign, spaces,
// hexadecimal or octal; none on overflow.
constexpr std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace kelvane::util
