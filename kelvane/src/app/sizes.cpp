/*
 * Turns a font size and a cell count into pixels and pixels back into cells. The 64-bit product
 * clamps to UINT32_MAX, never wrapping: 70000 × 70000 gives UINT32_MAX. For example, font size 12
 * gives cells of trunc(7.2) = 7 by trunc(14.4) = 14, so 80 × 24 cells become 560 × 336 pixels.
 */
#include "app/sizes.hpp"

#include <cmath>

#include "platform/util/numeric.hpp"

namespace kelvane::app {

namespace {

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t product = static_cast<std::uint64_t>(a) * b;
    return product > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(product);
}

}  // namespace

WindowEstimate estimate_window_size(float font_size, std::uint32_t columns, std::uint32_t rows) {
    const auto cell_width = util::saturating_cast<std::uint32_t>(std::trunc(font_size * 0.6f));
    const auto cell_height = util::saturating_cast<std::uint32_t>(std::trunc(font_size * 1.2f));
    return {saturating_mul(cell_width, columns), saturating_mul(cell_height, rows)};
}

// Division happens in float before conversion, so 800 pixels over 9.5-pixel cells gives 84.2 and
// then 84 columns.
TerminalSize terminal_size(std::uint32_t width, std::uint32_t height, float cell_width, float cell_height) {
    return {util::saturating_cast<std::uint64_t>(static_cast<float>(width) / cell_width),
            util::saturating_cast<std::uint64_t>(static_cast<float>(height) / cell_height)};
}

}  // namespace kelvane::app
