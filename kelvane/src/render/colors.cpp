/*
 * Turns palette indices, configured colours and cell colours into float RGBA, and converts sRGB
 * components to linear light.
 */
#include "render/colors.hpp"

#include <cmath>

namespace kelvane::render {
namespace {

// The level of one cube axis: 0, else 95, 135, 175, 215, 255.
float cube_level(int level) { return level == 0 ? 0.0f : static_cast<float>(level * 40 + 55) / 255.0f; }

}  // namespace

Rgba indexed_color(std::uint8_t index, const RenderPalette& palette) {
    if (index < 16) {
        return palette[index];
    }
    if (index < 232) {
        int n = index - 16;
        // Example: index 196 gives n = 180, so the levels are 5, 0, 0, which is red 255, green 0,
        // blue 0.
        return {cube_level(n / 36), cube_level((n / 6) % 6), cube_level(n % 6), 1.0f};
    }
    // Index 232 gives 8/255 and index 255 gives 238/255, in steps of 10.
    float grey = static_cast<float>(8 + 10 * (index - 232)) / 255.0f;
    return {grey, grey, grey, 1.0f};
}

Rgba palette_color(const config::colors::Color& color) {
    auto [r, g, b] = color.to_rgb();
    return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
}

Rgba resolve_color(terminal::CellColor color, const RenderPalette& palette, Rgba default_color) {
    switch (color.kind) {
    case terminal::CellColor::Kind::Indexed:
        return indexed_color(color.index(), palette);
    case terminal::CellColor::Kind::Rgb:
        return {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, 1.0f};
    case terminal::CellColor::Kind::Default:
        break;
    }
    return default_color;
}

// Up to 0.04045 the curve is the linear segment c/12.92; above it, the power curve with exponent
// 2.4 applies.
double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace kelvane::render
