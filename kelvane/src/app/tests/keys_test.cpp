// Key names, binding modifiers and the built-in tab shortcuts.

#include <gtest/gtest.h>

#include <string>

#include "app/core/keys.hpp"

namespace kelvane::app {
namespace {

// All six modifiers held give the four binding flags set, while Caps Lock and Num Lock alone give
// the default, all-clear value, so a lock state never changes which binding matches.
TEST(Keys, BindingModifiers) {
    const Modifiers m{.shift = true, .ctrl = true, .alt = true, .super = true, .caps_lock = true, .num_lock = true};
    EXPECT_EQ(keybind_modifiers(m), (config::keybinds::KeybindModifiers{true, true, true, true}));
    EXPECT_EQ(keybind_modifiers(Modifiers{.caps_lock = true, .num_lock = true}), config::keybinds::KeybindModifiers{})
        << "the locks are not binding modifiers";
}

TEST(Keys, BindingNames) {
    // Character keys are named by their lowercased character, a non-ASCII letter included (Ä gives
    // ä). Named keys use snake_case words such as page_up, and an unknown key code gives "unknown"
    // whatever its number.
    const std::pair<Key, const char*> cases[] = {
        {Key::Char(U'C'), "c"},   {Key::Char(U'='), "="},       {Key::Char(U'['), "["},
        {Key::Char(U'Ä'), "ä"},   {Key::Space, "space"},        {Key::PageUp, "page_up"},
        {Key::F12, "f12"},        {Key::Return, "return"},      {Key::Unknown(9), "unknown"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(key_name(key), name) << key.debug_string();
}

// Alt with a digit from 1 to 9 selects that tab, and Alt with [ or ] steps back or forward with
// index 0. Digit 0, letters, no Alt, or Alt together with Shift or Ctrl give nothing.
TEST(Keys, BuiltInTabShortcuts) {
    using K = TabShortcut::Kind;
    const Modifiers alt{.alt = true};
    EXPECT_EQ(tab_shortcut(Key::Char(U'3'), alt), (TabShortcut{K::Select, 3}));
    EXPECT_EQ(tab_shortcut(Key::Char(U'9'), alt), (TabShortcut{K::Select, 9}));
    EXPECT_EQ(tab_shortcut(Key::Char(U'['), alt), (TabShortcut{K::Previous, 0}));
    EXPECT_EQ(tab_shortcut(Key::Char(U']'), Modifiers{.alt = true, .super = true}), (TabShortcut{K::Next, 0}))
        << "Super is not looked at";
    EXPECT_EQ(tab_shortcut(Key::Char(U'0'), alt), std::nullopt);
    EXPECT_EQ(tab_shortcut(Key::Char(U'a'), alt), std::nullopt);
    EXPECT_EQ(tab_shortcut(Key::Char(U'1'), Modifiers{.shift = true, .alt = true}), std::nullopt) << "Alt+Shift";
    EXPECT_EQ(tab_shortcut(Key::Char(U'1'), Modifiers{.ctrl = true, .alt = true}), std::nullopt) << "Alt+Ctrl";
    EXPECT_EQ(tab_shortcut(Key::Char(U'1'), Modifiers{}), std::nullopt);
}

}  // namespace
}  // namespace kelvane::app
