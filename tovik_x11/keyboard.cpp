/*
 * Turns an evdev keycode and the modifier state into a `Key`. A keycode inside one of the
 * printable rows becomes a character, chosen by shift and caps lock. The switch names the other
 * keys it knows, and any other code becomes `Key::Unknown`. `modifiers_from_state` decodes single
 * bits of an X11 state mask into `Modifiers`, and the caller passes those to the lookup.
 */
#include "tovik_x11/keyboard.hpp"

#include <string_view>

namespace tovik_x11::keyboard {

using tovik_core::event::Key;
using tovik_core::event::Modifiers;

namespace {

// Characters by keycode for the rows of printable keys: without shift, with shift.
// A letter's shifted entry is its upper-case form; digits and punctuation have their own.
struct Row {
    // `first` is the keycode of the row's first key, and the row spans `plain.size()` consecutive
    // codes. `shifted` must be at least as long as `plain`, because both are read at the same
    // index.
    std::uint8_t first;
    std::string_view plain;
    std::string_view shifted;
    bool letters;
};

constexpr Row rows[] = {
    {10, "1234567890-=", "!@#$%^&*()_+", false},
    {24, "qwertyuiop", "QWERTYUIOP", true},
    {34, "[]", "{}", false},
    {38, "asdfghjkl", "ASDFGHJKL", true},
    {47, ";'`", ":\"~", false},
    {51, "\\", "|", false},
    {52, "zxcvbnm", "ZXCVBNM", true},
    {59, ",./", "<>?", false},
};

}  // namespace

Key key_from_keycode(std::uint8_t keycode, Modifiers modifiers) {
    for (const Row& row : rows) {
        // The range is half-open. The row at 38 has nine letters, so codes 38 to 46 match and 47
        // falls through to the next row.
        if (keycode >= row.first && keycode < row.first + row.plain.size()) {
            std::size_t i = keycode - row.first;
            // Letters use an exclusive-or of shift and caps lock, so with both on `a` stays lower
            // case. Digit and punctuation rows ignore caps lock entirely.
            bool upper = row.letters ? modifiers.shift != modifiers.caps_lock : modifiers.shift;
            return Key::Char(static_cast<char32_t>(upper ? row.shifted[i] : row.plain[i]));
        }
    }
    switch (keycode) {
    case 9: return Key::Escape;
    case 22: return Key::Backspace;
    case 23: return Key::Tab;
    case 36: return Key::Return;
    case 65: return Key::Space;
    case 67: return Key::F1;
    case 68: return Key::F2;
    case 69: return Key::F3;
    case 70: return Key::F4;
    case 71: return Key::F5;
    case 72: return Key::F6;
    case 73: return Key::F7;
    case 74: return Key::F8;
    case 75: return Key::F9;
    case 76: return Key::F10;
    case 95: return Key::F11;
    case 96: return Key::F12;
    case 110: return Key::Home;
    case 111: return Key::Up;
    case 112: return Key::PageUp;
    case 113: return Key::Left;
    case 114: return Key::Right;
    case 115: return Key::End;
    case 116: return Key::Down;
    case 117: return Key::PageDown;
    case 118: return Key::Insert;
    case 119: return Key::Delete;
    default: return Key::Unknown(keycode);
    }
}

tovik_core::event::Modifiers modifiers_from_state(std::uint16_t state) {
    tovik_core::event::Modifiers mods;
    mods.shift = (state & 1) != 0;
    mods.caps_lock = (state & 2) != 0;
    mods.ctrl = (state & 4) != 0;
    mods.alt = (state & 8) != 0;
    mods.num_lock = (state & 16) != 0;
    mods.super = (state & 64) != 0;
    return mods;
}

}  // namespace tovik_x11::keyboard
