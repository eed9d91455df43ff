// The layout of a window's pixels from what the X server's setup says of them, and
// frames converted to it, without a server.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/x11_pixels.hpp"

namespace kelvane::gpu::detail {
namespace {

// Fields in order: depth, bits per pixel, scanline pad in bits, true colour, red, green and blue
// masks, least significant byte first. This one is 24-bit colour in 32-bit pixels with rows padded
// to 32 bits.
constexpr PixelFormat rgb24{24, 32, 32, true, 0xff0000, 0xff00, 0xff, true};
// A 5-6-5 format: red in the top five bits of a 16-bit pixel, green in the middle six, blue in the
// low five.
constexpr PixelFormat rgb16{16, 16, 32, true, 0xf800, 0x7e0, 0x1f, true};
// A 10-10-10 format in 32-bit pixels, with red in bits 20..29.
constexpr PixelFormat rgb30{30, 32, 32, true, 0x3ff00000, 0xffc00, 0x3ff, true};

TEST(PixelLayout, FromTheServersDescription) {
    struct Case {
        const char* what;
        PixelFormat format;
        std::uint32_t bytes_per_pixel, row_pad;
        // Channels are given in the layout's order, blue then green then red, each as a shift and
        // a bit count.
        PixelLayout::Channel blue, green, red;
        // This is true only for 8-bit blue, green and red at shifts 0, 8 and 16 of a 4-byte pixel.
        bool bgrx;
    };
    // row_pad is the scanline pad in bytes: 32 bits gives 4, 16 bits gives 2. A 32-bit depth with
    // the same masks lays out like 24-bit.
    const Case cases[] = {
        {"24-bit", rgb24, 4, 4, {0, 8}, {8, 8}, {16, 8}, true},
        {"32-bit ARGB", {32, 32, 32, true, 0xff0000, 0xff00, 0xff, true}, 4, 4, {0, 8}, {8, 8}, {16, 8}, true},
        {"16-bit 5-6-5", rgb16, 2, 4, {0, 5}, {5, 6}, {11, 5}, false},
        {"16-bit, rows padded to 16 bits", {16, 16, 16, true, 0xf800, 0x7e0, 0x1f, true}, 2, 2, {0, 5}, {5, 6},
         {11, 5}, false},
        {"30-bit", rgb30, 4, 4, {0, 10}, {10, 10}, {20, 10}, false},
        {"24-bit BGR", {24, 32, 32, true, 0xff, 0xff00, 0xff0000, true}, 4, 4, {16, 8}, {8, 8}, {0, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto layout = pixel_layout(c.format);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->bytes_per_pixel, c.bytes_per_pixel);
        EXPECT_EQ(layout->row_pad, c.row_pad);
        const PixelLayout::Channel want[] = {c.blue, c.green, c.red};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(layout->channels[i].shift, want[i].shift) << "channel " << i;
            EXPECT_EQ(layout->channels[i].bits, want[i].bits) << "channel " << i;
        }
        EXPECT_EQ(layout->bgrx(), c.bgrx);
    }
}

TEST(PixelLayout, PixelsFramesCannotBeConvertedFor) {
    // Copies rgb24 and applies one change, so each case below fails for exactly one reason.
    auto with = [](auto change) {
        PixelFormat f = rgb24;
        change(f);
        return f;
    };
    // The last case's red mask 0x1f0000 lies above the 16 bits of its pixel.
    const std::pair<const char*, PixelFormat> cases[] = {
        {"colour map", with([](PixelFormat& f) { f.true_colour = false; })},
        {"24 bits a pixel", with([](PixelFormat& f) { f.bits_per_pixel = 24; })},
        {"8 bits a pixel", with([](PixelFormat& f) { f.depth = 8, f.bits_per_pixel = 8; })},
        {"most significant byte first", with([](PixelFormat& f) { f.lsb_first = false; })},
        {"no such pixmap format", with([](PixelFormat& f) { f.bits_per_pixel = 0, f.scanline_pad = 0; })},
        {"a channel without bits", with([](PixelFormat& f) { f.green_mask = 0; })},
        {"a channel in pieces", with([](PixelFormat& f) { f.red_mask = 0xf0f000; })},
        {"a channel outside the pixel", {16, 16, 32, true, 0x1f0000, 0x7e0, 0x1f, true}},
    };
    for (const auto& [what, format] : cases) {
        EXPECT_FALSE(pixel_layout(format).has_value()) << what;
    }
}

// Rows of an odd width at 16 bits are padded to 32 bits; full and empty channels map to
// the layout's full and empty values, and a middle value to the nearest one.
TEST(PixelConverter, WritesTheLayoutsRows) {
    const PixelLayout layout = *pixel_layout(rgb16);
    // Three 2-byte pixels are 6 bytes, which rounds up to 8 at a 32-bit pad.
    ASSERT_EQ(layout.stride(3), 8u);
    // Source pixels are 4 bytes each in B, G, R, X order, twelve bytes a row.
    const std::uint8_t bgrx[] = {
        255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0,    // blue, green, red
        128, 128, 128, 0, 255, 255, 255, 0, 0, 0, 0, 0,  // grey, white, black
    };
    // Filled with 0xee so any byte the converter leaves alone can be seen.
    std::vector<std::byte> out(layout.stride(3) * 2, std::byte{0xee});
    PixelConverter(layout).convert(out.data(), reinterpret_cast<const std::byte*>(bgrx), 3, 6);
    auto at = [&](std::size_t row, std::size_t x) {
        std::uint16_t v = 0;
        // The output row stride is 8 bytes, and each pixel takes 2 bytes.
        std::memcpy(&v, out.data() + row * 8 + x * 2, 2);
        return v;
    };
    EXPECT_EQ(at(0, 0), 0x001f);
    EXPECT_EQ(at(0, 1), 0x07e0);
    EXPECT_EQ(at(0, 2), 0xf800);
    // Grey 128 rounds to 128*31/255 = 15.6, so 16 in five bits, and to 128*63/255 = 31.6, so 32 in
    // six bits.
    EXPECT_EQ(at(1, 0), 16 << 11 | 32 << 5 | 16);
    EXPECT_EQ(at(1, 1), 0xffff);
    EXPECT_EQ(at(1, 2), 0x0000);
    // Byte 6 is the first of row 0's two padding bytes.
    EXPECT_EQ(out[6], std::byte{0xee}) << "the padding is not written";

    // In place, 30-bit: each pixel is written where it was read.
    const PixelLayout deep = *pixel_layout(rgb30);
    // As little-endian BGRX words these are red, green, blue and grey 128.
    std::uint32_t frame[] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0x00808080};
    // Source and destination are the same 4-byte pixels, so each converted pixel overwrites only
    // its own bytes.
    PixelConverter(deep).convert(reinterpret_cast<std::byte*>(frame), reinterpret_cast<const std::byte*>(frame), 2, 4);
    EXPECT_EQ(frame[0], 0x3ffu << 20);
    EXPECT_EQ(frame[1], 0x3ffu << 10);
    EXPECT_EQ(frame[2], 0x3ffu);
    // 128*1023/255 = 513.5, which rounds to 514 in each 10-bit channel.
    EXPECT_EQ(frame[3], 514u << 20 | 514u << 10 | 514u);
}

}  // namespace
}  // namespace kelvane::gpu::detail
