#pragma once

// Start-up sizes: the estimated first window size and the terminal size in cells.

#include <cstdint>
#include <string>

namespace kelvane::app {

// The first window size, before the font is loaded: trunc(size x 0.6) by
// trunc(size x 1.2) per cell, times the configured columns and rows.
struct WindowEstimate {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowEstimate&) const = default;
};
WindowEstimate estimate_window_size(float font_size, std::uint32_t columns, std::uint32_t rows);

// The longest side of a window we create: the 2D texture size that the GPU layer's
// default limits guarantee (X itself takes up to 32767).
inline constexpr std::uint32_t max_window_side = 8192;
// The smallest font size whose estimated cells are a pixel wide and high at least.
inline constexpr float min_usable_font_size = 2.0f;

// A font size that works for a window of `columns` by `rows`: a size that is not finite
// or not positive becomes `fallback`; one whose estimated cells are under a pixel, or
// whose estimated window is longer than `max_window_side` on a side, is clamped to the
// nearest whole size that is not (never below `min_usable_font_size`). `warning` says
// what was changed; it is empty when the size is kept.
struct CheckedFontSize {
    float size = 0;
    std::string warning;
};
CheckedFontSize check_font_size(float size, float fallback, std::uint32_t columns, std::uint32_t rows);

// The configured size and the cell size as columns and rows (truncated, 0 at least).
struct TerminalSize {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
};
TerminalSize terminal_size(std::uint32_t width, std::uint32_t height, float cell_width, float cell_height);

}  // namespace kelvane::app
