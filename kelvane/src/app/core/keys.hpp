#pragma once

// From a key to the key-binding lookup: the binding modifiers, the
// key's name in the binding table, and the built-in tab shortcuts.

#include <cstdint>
#include <optional>
#include <string>

#include "config/keybinds.hpp"
#include "tovik_core/event.hpp"

namespace kelvane::app {

using tovik_core::event::Key;
using tovik_core::event::Modifiers;

config::keybinds::KeybindModifiers keybind_modifiers(const Modifiers& mods);

// The name a binding is looked up under: "page_up", "f5", "space", a character
// lower-cased ("c" for 'C', "=" for '='), "unknown".
std::string key_name(Key key);

// A built-in tab shortcut: Alt without Ctrl and Shift with '1'..'9', '[' or ']'.
struct TabShortcut {
    enum class Kind : std::uint8_t { Select, Previous, Next };
    Kind kind = Kind::Select;
    std::uint32_t index = 0;  // 1-based, for Select

    bool operator==(const TabShortcut&) const = default;
};
std::optional<TabShortcut> tab_shortcut(Key key, const Modifiers& mods);

}  // namespace kelvane::app
