#pragma once

// Start-up sizes: the estimated first window size and the terminal size in cells.

#include <cstdint>

namespace kelvane::app {

// The first window size, before the font is loaded: trunc(size x 0.6) by
// trunc(size x 1.2) per cell, times the configured columns and rows.
struct WindowEstimate {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowEstimate&) const = default;
};
WindowEstimate estimate_window_size(float font_size, std::uint32_t columns, std::uint32_t rows);

// The configured size and the cell size as columns and rows (truncated, 0 at least).
struct TerminalSize {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
};
TerminalSize terminal_size(std::uint32_t width, std::uint32_t height, float cell_width, float cell_height);

}  // namespace kelvane::app
