/*
 * Checks MouseHandler::encode across report modes and encodings, and checks the UTF-8 coordinate
 * writer. Each table row gives the event kind, button, 0-based cell, modifiers, mode and encoding.
 * It expects either the report bytes or nullopt when the mode or the coordinate range suppresses
 * the report.
 */
#include <gtest/gtest.h>

#include "input/mouse.hpp"

using namespace kelvane::input::mouse;
using K = MouseEventKind;
using B = MouseButton;

TEST(MouseReport, Encodings) {
    struct Case {
        const char* what;
        K kind;
        B button;
        std::uint32_t col, row;
        bool shift, meta, ctrl;
        // Mode as a number: the rows show that 0 reports nothing, 1 reports presses only, 2 adds
        // releases, 3 adds drags and 4 adds motion without a button.
        MouseMode mode;
        // Encoding as a number: 0 is one byte per value, 1 writes coordinates as UTF-8, 2 is SGR
        // and 3 is urxvt.
        MouseEncoding enc;
        // In the byte encodings each value is offset by 32 and coordinates are 1-based, so column
        // 222 becomes 32+1+222 = 255 and column 223 no longer fits. In SGR, shift adds 4, meta 8
        // and ctrl 16, so right with ctrl and shift is 2+4+16 = 22.
        std::optional<std::string> bytes;
    } cases[] = {
        {"x10 press", K::Press, B::Left, 0, 0, false, false, false, 2, 0, std::string("\x1b[M\x20\x21\x21")},
        {"x10 release", K::Release, B::Left, 0, 0, false, false, false, 2, 0, std::nullopt},
        {"x10 col 222", K::Press, B::Left, 222, 0, false, false, false, 2, 0, std::string("\x1b[M\x20\xff\x21")},
        {"x10 col 223", K::Press, B::Left, 223, 0, false, false, false, 2, 0, std::nullopt},
        {"sgr right ctrl shift", K::Press, B::Right, 4, 9, true, false, true, 2, 2, std::string("\x1b[<22;5;10M")},
        {"sgr release keeps code", K::Release, B::Right, 4, 9, true, false, true, 2, 2, std::string("\x1b[<22;5;10m")},
        {"sgr wheel up", K::Press, B::WheelUp, 0, 0, false, false, false, 2, 2, std::string("\x1b[<64;1;1M")},
        {"sgr wheel down meta", K::Press, B::WheelDown, 0, 0, false, true, false, 2, 2, std::string("\x1b[<73;1;1M")},
        {"sgr drag mode 3", K::Drag, B::Left, 1, 1, false, false, false, 3, 2, std::string("\x1b[<32;2;2M")},
        {"drag mode 2", K::Drag, B::Left, 1, 1, false, false, false, 2, 2, std::nullopt},
        {"motion mode 4", K::Motion, B::Left, 1, 1, false, false, false, 4, 2, std::string("\x1b[<35;2;2M")},
        {"motion mode 3", K::Motion, B::None, 1, 1, false, false, false, 3, 2, std::nullopt},
        {"mode 1 press", K::Press, B::Middle, 0, 0, false, false, false, 1, 2, std::string("\x1b[<1;1;1M")},
        {"mode 1 release", K::Release, B::Middle, 0, 0, false, false, false, 1, 2, std::nullopt},
        {"mode 0", K::Press, B::Left, 0, 0, false, false, false, 0, 2, std::nullopt},
        {"utf8 col 100", K::Press, B::Left, 100, 0, false, false, false, 2, 1, std::string("\x1b[M\x20\xc2\x85\x21")},
        {"utf8 release", K::Release, B::Left, 0, 0, false, false, false, 2, 1, std::string("\x1b[M#!!")},
        {"urxvt press", K::Press, B::Left, 2, 3, false, false, false, 2, 3, std::string("\x1b[32;3;4M")},
        {"urxvt release", K::Release, B::Right, 2, 3, false, false, false, 2, 3, std::string("\x1b[35;3;4M")},
        {"sgr max column", K::Press, B::Left, UINT32_MAX, 0, false, false, false, 2, 2,
         std::string("\x1b[<0;4294967295;1M")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MouseHandler::encode(c.kind, c.button, c.col, c.row, c.shift, c.meta, c.ctrl, c.mode, c.enc), c.bytes)
            << c.what;
    }
}

// A column value of 0xD800-32, plus the offset of 32, lands on a surrogate that UTF-8 cannot
// encode, so a space is written: the same byte that coordinate 0 yields.
TEST(MouseReport, Utf8CoordSurrogateIsSpace) {
    std::string out;
    MouseHandler::push_utf8_coord(out, 0xD800 - 32);
    MouseHandler::push_utf8_coord(out, 0);
    EXPECT_EQ(out, "  ");
}
