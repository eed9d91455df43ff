#pragma once

// The layout of an X11 window's pixels, as the server's setup describes them, and
// frames of 8-bit BGRX pixels converted to it. Pure: no connection to a server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvane::gpu::detail {

// What the server tells of a window's pixels: its visual and the pixmap format of its
// depth.
struct PixelFormat {
    std::uint8_t depth = 0;
    std::uint8_t bits_per_pixel = 0;
    std::uint8_t scanline_pad = 0;  // bits
    bool true_colour = false;
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
    bool lsb_first = true;  // the server's image byte order
};

struct PixelLayout {
    struct Channel {
        std::uint8_t shift = 0;
        std::uint8_t bits = 0;
    };
    std::uint32_t bytes_per_pixel = 4;
    std::uint32_t row_pad = 4;  // bytes a row is padded to
    std::array<Channel, 3> channels;  // blue, green, red

    // 8-bit channels where BGRX bytes have them: frames need no conversion.
    bool bgrx() const;
    // The bytes of a row of `width` pixels.
    std::size_t stride(std::uint32_t width) const;
};

// Frames can be converted for true-colour pixels of 16 or 32 bits, least significant
// byte first, with contiguous channel masks; none otherwise.
std::optional<PixelLayout> pixel_layout(const PixelFormat& format);

// Converts 8-bit BGRX pixels into a layout's pixels through one table per channel.
class PixelConverter {
public:
    explicit PixelConverter(const PixelLayout& layout);
    // Writes `pixels` BGRX pixels from `in`, rows of `width` tightly packed, into `out`
    // in the layout's rows. `out` may be `in`: no pixel is written beyond the bytes
    // read so far.
    void convert(std::byte* out, const std::byte* in, std::uint32_t width, std::size_t pixels) const;

private:
    PixelLayout layout_;
    std::array<std::array<std::uint32_t, 256>, 3> tables_;  // blue, green, red
};

}  // namespace kelvane::gpu::detail
