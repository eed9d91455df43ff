/*
 * Turns a server's pixel format into a layout (bytes per pixel, row padding, and a shift and width
 * for each of blue, green and red), and converts 8-bit BGRX frames into that layout. The
 * conversion uses three 256-entry tables built once per converter, so each pixel costs three
 * lookups and two ORs.
 */
#include "platform/gpu/x11_pixels.hpp"

#include <algorithm>
#include <cstring>

namespace kelvane::gpu::detail {

bool PixelLayout::bgrx() const {
    return bytes_per_pixel == 4 && channels[0].shift == 0 && channels[0].bits == 8 && channels[1].shift == 8 &&
           channels[1].bits == 8 && channels[2].shift == 16 && channels[2].bits == 8;
}

std::size_t PixelLayout::stride(std::uint32_t width) const {
    const std::size_t row = std::size_t{width} * bytes_per_pixel;
    // Rounds up to a multiple of row_pad: 3 pixels of 2 bytes with row_pad 4 give a row of 6
    // bytes, so (6 + 3) / 4 * 4 = 8.
    return (row + row_pad - 1) / row_pad * row_pad;
}

std::optional<PixelLayout> pixel_layout(const PixelFormat& f) {
    if (!f.true_colour || !f.lsb_first || (f.bits_per_pixel != 16 && f.bits_per_pixel != 32) ||
        (f.scanline_pad != 8 && f.scanline_pad != 16 && f.scanline_pad != 32)) {
        return std::nullopt;
    }
    PixelLayout layout;
    layout.bytes_per_pixel = f.bits_per_pixel / 8u;
    // A pad narrower than a pixel is raised to it: a scanline_pad of 8 bits with 32-bit pixels
    // gives 1 byte, which becomes 4.
    layout.row_pad = std::max<std::uint32_t>(f.scanline_pad / 8u, layout.bytes_per_pixel);
    const std::uint32_t masks[] = {f.blue_mask, f.green_mask, f.red_mask};
    // Built in 64 bits because shifting 1 left by 32 would overflow a 32-bit value.
    const std::uint64_t pixel_bits = (std::uint64_t{1} << f.bits_per_pixel) - 1;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t mask = masks[i];
        if (mask == 0 || (mask & ~pixel_bits) != 0) return std::nullopt;
        const int shift = __builtin_ctz(mask);
        const std::uint32_t top = mask >> shift;
        // After the shift, a contiguous mask is all ones, so top + 1 shares no bit with it: 0xF800
        // gives shift 11 and top 0x1F, and 0x1F & 0x20 is 0, while 0x5 gives top 5, and 5 & 6 is
        // 4.
        if ((top & (top + 1)) != 0) return std::nullopt;  // not contiguous
        layout.channels[i] = {static_cast<std::uint8_t>(shift), static_cast<std::uint8_t>(__builtin_popcount(top))};
    }
    return layout;
}

PixelConverter::PixelConverter(const PixelLayout& layout) : layout_(layout) {
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const auto [shift, bits] = layout.channels[channel];
        const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
        for (std::uint32_t value = 0; value < 256; ++value) {
            // Scales 0..255 to 0..top, rounding to nearest: with 5 bits (top 31), 255 maps to
            // (7905 + 127) / 255 = 31 and 128 maps to (3968 + 127) / 255 = 16.
            tables_[channel][value] = ((value * top + 127) / 255) << shift;
        }
    }
}

void PixelConverter::convert(std::byte* out, const std::byte* in, std::uint32_t width, std::size_t pixels) const {
    const auto& t = tables_;
    const auto* src = reinterpret_cast<const std::uint8_t*>(in);
    const std::size_t row = layout_.stride(width);
    const bool narrow = layout_.bytes_per_pixel == 2;
    std::byte* line = out;
    // Reads 4 bytes per pixel and ignores the fourth; when a row completes, output jumps a whole
    // stride, so any padding bytes are left unwritten.
    for (std::size_t i = 0, x = 0; i < pixels; ++i, src += 4) {
        const std::uint32_t v = t[0][src[0]] | t[1][src[1]] | t[2][src[2]];
        if (narrow) {
            const auto v16 = static_cast<std::uint16_t>(v);
            std::memcpy(line + x * 2, &v16, 2);
        } else {
            std::memcpy(line + x * 4, &v, 4);
        }
        if (++x == width) {
            x = 0;
            line += row;
        }
    }
}

}  // namespace kelvane::gpu::detail
