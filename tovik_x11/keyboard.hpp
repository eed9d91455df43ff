#pragma once

// Keyboard input: X11 state masks to `Modifiers` and keycodes to `Key` through a fixed US
// layout table.

#include <cstdint>

#include "tovik_core/event.hpp"

namespace tovik_x11::keyboard {

// The modifiers of an X11 state mask: Shift 1, Lock 2, Control 4, Mod1 (Alt) 8,
// Mod2 (Num Lock) 16, Mod4 (Super) 64; Mod3 and Mod5 are ignored.
tovik_core::event::Modifiers modifiers_from_state(std::uint16_t state);

// The key that the US layout prints on an evdev keycode, from a fixed table; the
// server's keyboard mapping is not consulted. Only `shift` and `caps_lock` are read:
// letters are upper-case when exactly one of them is on, digits and punctuation
// follow shift alone. Unmapped keycodes give `Key::Unknown(keycode)`.
tovik_core::event::Key key_from_keycode(std::uint8_t keycode, tovik_core::event::Modifiers modifiers);

}  // namespace tovik_x11::keyboard
