#pragma once

// Key presses to the bytes a program reads, in the xterm style.

#include <optional>
#include <string>
#include <string_view>

#include "terminal/modes.hpp"
#include "tovik_core/event.hpp"

namespace kelvane::input::keyboard {

using tovik_core::event::Key;
using tovik_core::event::Modifiers;

struct KeyboardHandler {
    // The bytes for a key; none sends nothing, and an empty string is also nothing.
    // Only shift, ctrl and alt and the cursor-keys mode are read.
    static std::optional<std::string> translate(Key key, Modifiers mods, const terminal::TerminalModes& modes);

    // ESC [ final, ESC O final in application-cursor mode, ESC [ 1 ; m final when modified.
    static std::string arrow_key(char final_byte, Modifiers mods, bool app_cursor);

    // "3~" gives ESC [ 3 ~ or ESC [ 3 ; m ~; "H" gives ESC [ H or ESC [ 1 ; m H.
    static std::string modified_key(std::string_view code, Modifiers mods);
};

}  // namespace kelvane::input::keyboard
