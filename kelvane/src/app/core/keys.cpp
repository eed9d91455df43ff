/*
 * Translates platform key events into the key-binding layer's terms: the binding modifiers, the
 * name a key is looked up under, and the built-in Alt tab shortcuts.
 */
#include "app/core/keys.hpp"

#include "platform/util/unicode.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::app {

config::keybinds::KeybindModifiers keybind_modifiers(const Modifiers& mods) {
    return config::keybinds::KeybindModifiers{.ctrl = mods.ctrl, .alt = mods.alt, .shift = mods.shift, .super = mods.super};
}

std::string key_name(Key key) {
    using K = Key::Kind;
    switch (key.kind()) {
    case K::Escape: return "escape";
    case K::Return: return "return";
    case K::Tab: return "tab";
    case K::Backspace: return "backspace";
    case K::Delete: return "delete";
    case K::Insert: return "insert";
    case K::Home: return "home";
    case K::End: return "end";
    case K::PageUp: return "page_up";
    case K::PageDown: return "page_down";
    case K::Left: return "left";
    case K::Right: return "right";
    case K::Up: return "up";
    case K::Down: return "down";
    case K::F1: return "f1";
    case K::F2: return "f2";
    case K::F3: return "f3";
    case K::F4: return "f4";
    case K::F5: return "f5";
    case K::F6: return "f6";
    case K::F7: return "f7";
    case K::F8: return "f8";
    case K::F9: return "f9";
    case K::F10: return "f10";
    case K::F11: return "f11";
    case K::F12: return "f12";
    case K::Space: return "space";
    // The character is encoded to UTF-8 and then lower-cased, so 'C' and 'c' share one name. Shift
    // travels separately in the binding modifiers.
    case K::Char: return util::lowercase(util::to_utf8(key.character()));
    case K::Unknown: return "unknown";
    }
    // Reached only for a kind value outside the enumerators listed above.
    return "unknown";
}

std::optional<TabShortcut> tab_shortcut(Key key, const Modifiers& mods) {
    // Ctrl or Shift disqualifies a shortcut, but Super is not checked, so Alt+Super+1 still
    // matches.
    if (!mods.alt || mods.ctrl || mods.shift || key.kind() != Key::Kind::Char) return std::nullopt;
    const char32_t c = key.character();
    // A digit maps to its own value: '3' - '0' gives index 3. '0' is not a shortcut.
    if (c >= U'1' && c <= U'9') return TabShortcut{TabShortcut::Kind::Select, static_cast<std::uint32_t>(c - U'0')};
    if (c == U'[') return TabShortcut{TabShortcut::Kind::Previous, 0};
    if (c == U']') return TabShortcut{TabShortcut::Kind::Next, 0};
    return std::nullopt;
}

}  // namespace kelvane::app
