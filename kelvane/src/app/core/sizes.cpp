/*
 * Font sizes are checked in order: invalid values take the fallback, tiny ones the minimum, and
 * sizes whose estimated window exceeds the side limit take the largest whole size that fits. The
 * window estimate and the cell count both truncate, saturating instead of overflowing.
 */
#include "app/core/sizes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <limits>

#include "platform/util/numeric.hpp"

namespace kelvane::app {

namespace {

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t product = static_cast<std::uint64_t>(a) * b;
    // The 64-bit product of two 32-bit values cannot overflow, so the clamp catches any result
    // above 32 bits.
    return product > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(product);
}

}  // namespace

WindowEstimate estimate_window_size(float font_size, std::uint32_t columns, std::uint32_t rows) {
    const auto cell_width = util::saturating_cast<std::uint32_t>(std::trunc(font_size * 0.6f));
    const auto cell_height = util::saturating_cast<std::uint32_t>(std::trunc(font_size * 1.2f));
    // Font size 14 gives 8 by 16 pixel cells, so 80 by 24 cells estimate 640 by 384.
    return {saturating_mul(cell_width, columns), saturating_mul(cell_height, rows)};
}

CheckedFontSize check_font_size(float size, float fallback, std::uint32_t columns, std::uint32_t rows) {
    if (!std::isfinite(size) || size <= 0.0f) {
        return {fallback, fmt::format("Font size {} is not a positive number, using {}", size, fallback)};
    }
    if (size < min_usable_font_size) {
        return {min_usable_font_size,
                fmt::format("Font size {} gives cells under one pixel, using {}", size, min_usable_font_size)};
    }
    const auto window = estimate_window_size(size, columns, rows);
    if (window.width > max_window_side || window.height > max_window_side) {
        // trunc(size x 0.6) x columns stays within the side while size x 0.6 is under
        // side / columns + 1 (whole cells), and likewise for the rows.
        double bound = std::numeric_limits<double>::max();
        // With zero columns the width is always 0, so that axis sets no bound.
        if (columns > 0) bound = std::min(bound, static_cast<double>(max_window_side / columns + 1) / 0.6);
        if (rows > 0) bound = std::min(bound, static_cast<double>(max_window_side / rows + 1) / 1.2);
        // For 80 columns and 24 rows: 8192/80 + 1 = 103, over 0.6 is 171.7; 8192/24 + 1 = 342,
        // over 1.2 is 285; so 171, whose 102-pixel cells give 8160.
        float clamped = std::max(min_usable_font_size, static_cast<float>(std::ceil(bound) - 1.0));
        auto fits = [&](float candidate) {
            const auto w = estimate_window_size(candidate, columns, rows);
            return w.width <= max_window_side && w.height <= max_window_side;
        };
        while (clamped > min_usable_font_size && !fits(clamped)) clamped -= 1.0f;  // float rounding
        return {clamped, fmt::format("Font size {} gives a window larger than {} pixels, using {}", size,
                                     max_window_side, clamped)};
    }
    return {size, {}};
}

TerminalSize terminal_size(std::uint32_t width, std::uint32_t height, float cell_width, float cell_height) {
    // An 800-pixel width with 8.4-pixel cells gives 95 columns.
    return {util::saturating_cast<std::uint64_t>(static_cast<float>(width) / cell_width),
            util::saturating_cast<std::uint64_t>(static_cast<float>(height) / cell_height)};
}

}  // namespace kelvane::app
