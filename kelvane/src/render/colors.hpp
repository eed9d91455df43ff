#pragma once

// Colours of a frame: the fixed colours and the resolution of cell colours.

#include <cstdint>

#include "config/colors.hpp"
#include "render/records.hpp"
#include "terminal/cell.hpp"

namespace kelvane::render {

using config::colors::ColorPalette;
using config::colors::RenderPalette;

// Fixed colours of a frame.
namespace fixed_colors {
inline constexpr Rgba accent{0.4f, 0.6f, 1.0f, 1.0f};  // active tab, focused border, search bar line
inline constexpr Rgba selection{0.3f, 0.5f, 0.8f, 0.5f};
inline constexpr Rgba selected_text{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Rgba unfocused_border{0.3f, 0.3f, 0.3f, 1.0f};
inline constexpr Rgba dimming{0.0f, 0.0f, 0.0f, 0.35f};
inline constexpr Rgba search_background{0.15f, 0.15f, 0.15f, 0.95f};
inline constexpr Rgba search_prompt{0.7f, 0.7f, 0.7f, 1.0f};
inline constexpr Rgba search_query{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Rgba search_cursor{0.8f, 0.8f, 0.8f, 0.8f};
inline constexpr Rgba search_match_count{0.6f, 0.8f, 0.6f, 1.0f};
}  // namespace fixed_colors

// Palette index 0-15 from the render palette, 16-231 the 6x6x6 cube, 232-255 the grey ramp.
Rgba indexed_color(std::uint8_t index, const RenderPalette& palette);
// A configured colour as floats, alpha 1.
Rgba palette_color(const config::colors::Color& color);
// A cell colour; `Default` gives `default_color`.
Rgba resolve_color(terminal::CellColor color, const RenderPalette& palette, Rgba default_color);
// One sRGB-encoded component in 0..1 to linear light.
double srgb_to_linear(double c);

}  // namespace kelvane::render
