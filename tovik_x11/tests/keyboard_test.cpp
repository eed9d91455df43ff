/*
 * Drives `key_from_keycode` through a table of keycode, modifiers and expected key. The table
 * covers the letter rule, digit and punctuation shifting, named keys, unknown codes, and modifiers
 * that must not matter. Separate tests check the codes between F10 and F11 and the bit decoding of
 * `modifiers_from_state`.
 */
#include <gtest/gtest.h>

#include "tovik_x11/keyboard.hpp"

using tovik_core::event::Key;
using tovik_core::event::Modifiers;
using tovik_x11::keyboard::key_from_keycode;
using tovik_x11::keyboard::modifiers_from_state;

namespace {

// Modifier sets built with designated initializers; fields that are not named keep their defaults.
constexpr Modifiers none{};
constexpr Modifiers shift{.shift = true};
constexpr Modifiers caps{.caps_lock = true};
constexpr Modifiers shift_caps{.shift = true, .caps_lock = true};
constexpr Modifiers ctrl{.ctrl = true};
// Every modifier except shift and caps lock, to show that these never change the result.
constexpr Modifiers others{.ctrl = true, .alt = true, .super = true, .num_lock = true};

struct Case {
    std::uint8_t keycode;
    Modifiers mods;
    Key expected;
};

}  // namespace

TEST(KeyFromKeycode, Table) {
    // The row boundaries show up here: 33 is `p` at the end of the row starting at 24, 46 is `l`
    // ending the row at 38, and 58 is `m` ending the row at 52.
    const Case cases[] = {
        // Letter rule: upper-case when exactly one of shift and caps lock is on.
        {38, none, Key::Char(U'a')},
        {38, shift, Key::Char(U'A')},
        {38, caps, Key::Char(U'A')},
        {38, shift_caps, Key::Char(U'a')},
        {24, none, Key::Char(U'q')},
        {33, shift, Key::Char(U'P')},
        {46, caps, Key::Char(U'L')},
        {52, none, Key::Char(U'z')},
        {58, shift, Key::Char(U'M')},
        // Digits and punctuation follow shift alone.
        {10, caps, Key::Char(U'1')},
        {10, shift, Key::Char(U'!')},
        {10, shift_caps, Key::Char(U'!')},
        {19, none, Key::Char(U'0')},
        {19, shift, Key::Char(U')')},
        {15, shift, Key::Char(U'^')},
        {20, none, Key::Char(U'-')},
        {20, shift, Key::Char(U'_')},
        {21, none, Key::Char(U'=')},
        {21, shift, Key::Char(U'+')},
        {34, none, Key::Char(U'[')},
        {34, shift, Key::Char(U'{')},
        {35, shift_caps, Key::Char(U'}')},
        {47, shift, Key::Char(U':')},
        {48, none, Key::Char(U'\'')},
        {48, shift, Key::Char(U'"')},
        {49, none, Key::Char(U'`')},
        {49, shift, Key::Char(U'~')},
        {51, none, Key::Char(U'\\')},
        {51, shift, Key::Char(U'|')},
        {59, shift, Key::Char(U'<')},
        {60, none, Key::Char(U'.')},
        {61, caps, Key::Char(U'/')},
        {61, shift, Key::Char(U'?')},
        // Named keys, the same with shift.
        {9, none, Key::Escape},
        {9, shift, Key::Escape},
        {22, none, Key::Backspace},
        {23, shift, Key::Tab},
        {36, none, Key::Return},
        {65, none, Key::Space},
        {65, shift, Key::Space},
        {67, none, Key::F1},
        {76, shift, Key::F10},
        {95, none, Key::F11},
        {96, none, Key::F12},
        {110, none, Key::Home},
        {111, none, Key::Up},
        {112, none, Key::PageUp},
        {113, none, Key::Left},
        {114, none, Key::Right},
        {115, none, Key::End},
        {116, none, Key::Down},
        {117, none, Key::PageDown},
        {118, none, Key::Insert},
        {119, shift, Key::Delete},
        // Modifier keys, keypad and unlisted codes.
        {37, none, Key::Unknown(37)},
        {50, none, Key::Unknown(50)},
        {62, shift, Key::Unknown(62)},
        {64, none, Key::Unknown(64)},
        {66, caps, Key::Unknown(66)},
        {0, none, Key::Unknown(0)},
        {8, none, Key::Unknown(8)},
        {120, none, Key::Unknown(120)},
        {255, none, Key::Unknown(255)},
        // Other modifiers never change the result.
        {38, ctrl, Key::Char(U'a')},
        {38, others, Key::Char(U'a')},
        {10, others, Key::Char(U'1')},
        {111, others, Key::Up},
    };
    // On a mismatch, the message shows the keycode as a number rather than a character, along with
    // the key that came back in debug form.
    for (const auto& c : cases) {
        EXPECT_EQ(key_from_keycode(c.keycode, c.mods), c.expected)
            << "keycode " << int(c.keycode) << ": got " << key_from_keycode(c.keycode, c.mods).debug_string();
    }
}

// Codes 77 to 94 lie between F10 at 76 and F11 at 95. None of them is in a printable row or the
// switch, so each must come back as Unknown carrying its own code.
TEST(KeyFromKeycode, KeypadAndGapsAreUnknown) {
    for (int code = 77; code <= 94; ++code) {
        EXPECT_EQ(key_from_keycode(static_cast<std::uint8_t>(code), none), Key::Unknown(static_cast<std::uint8_t>(code)));
    }
}

TEST(Keyboard, ModifiersFromTheStateMask) {
    // Bits 1, 4, 8 and 64 are Shift, Control, Mod1 and Mod4, giving shift, ctrl, alt and super
    // with neither lock set.
    const auto m = modifiers_from_state(1 | 4 | 8 | 64);
    EXPECT_TRUE(m.shift && m.ctrl && m.alt && m.super);
    EXPECT_FALSE(m.caps_lock || m.num_lock);
    // Lock 2 and Mod2 16 set the two locks. Bits 32 and 128, Mod3 and Mod5, must leave every other
    // field false.
    const auto locks = modifiers_from_state(2 | 16 | 32 | 128);
    EXPECT_TRUE(locks.caps_lock && locks.num_lock);
    EXPECT_FALSE(locks.shift || locks.ctrl || locks.alt || locks.super) << "Mod3 and Mod5 are not modifiers";
}
