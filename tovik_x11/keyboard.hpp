#pragma once

#include <cstdint>

#include "tovik_core/event.hpp"

namespace tovik_x11::keyboard {

// The key that the US layout prints on an evdev keycode, from a fixed table; the
// server's keyboard mapping is not consulted. Only `shift` and `caps_lock` are read:
// letters are upper-case when exactly one of them is on, digits and punctuation
// follow shift alone. Unmapped keycodes give `Key::Unknown(keycode)`.
tovik_core::event::Key key_from_keycode(std::uint8_t keycode, tovik_core::event::Modifiers modifiers);

}  // namespace tovik_x11::keyboard
