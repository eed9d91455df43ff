#pragma once

#include <cmath>
#include <concepts>
#include <limits>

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

}  // namespace kelvane::util
