/*
 * Checks KeyboardHandler::translate against a table of keys, modifier sets and cursor-key modes.
 * Each row gives either the exact bytes expected or nullopt, meaning the key produces no output.
 * Only the TerminalModes passed in changes between rows, chosen by app_cursor.
 */
#include <gtest/gtest.h>

#include "input/keyboard.hpp"

using namespace kelvane::input::keyboard;
using kelvane::terminal::TerminalModes;

namespace {

// Named modifier sets for the table. In the expected sequences the modifier parameter is 1 plus
// shift 1, alt 2 and ctrl 4, so shift gives 2, alt gives 3, ctrl gives 5 and all3 gives 8.
constexpr Modifiers none{};
constexpr Modifiers shift{.shift = true};
constexpr Modifiers ctrl{.ctrl = true};
constexpr Modifiers alt{.alt = true};
constexpr Modifiers ctrl_alt{.ctrl = true, .alt = true};
constexpr Modifiers ctrl_shift{.shift = true, .ctrl = true};
constexpr Modifiers all3{.shift = true, .ctrl = true, .alt = true};
// Sets super and both locks together; the Left row expects the same bytes as with no modifiers, so
// none of these flags changes the output.
constexpr Modifiers other{.super = true, .caps_lock = true, .num_lock = true};

}  // namespace

TEST(KeyEncoding, Table) {
    TerminalModes normal;
    TerminalModes app;
    // Only cursor_keys differs between the two modes; the Up rows show it switches the unmodified
    // form but leaves the shift-modified form unchanged.
    app.cursor_keys = true;
    struct Case {
        Key key;
        Modifiers mods;
        bool app_cursor;
        // nullopt is distinct from the empty string that the ctrl+1 row expects: nullopt means no
        // translation at all, the empty string means a translation with no bytes.
        std::optional<std::string> bytes;
    } cases[] = {
        {Key::Up, none, false, "\x1b[A"},
        {Key::Up, none, true, "\x1bOA"},
        {Key::Up, shift, false, "\x1b[1;2A"},
        {Key::Up, shift, true, "\x1b[1;2A"},
        {Key::Left, other, false, "\x1b[D"},  // super and locks are not read
        {Key::Home, none, true, "\x1bOH"},
        {Key::End, ctrl, false, "\x1b[1;5F"},
        {Key::Delete, all3, false, "\x1b[3;8~"},
        {Key::Insert, none, false, "\x1b[2~"},
        {Key::PageDown, alt, false, "\x1b[6;3~"},
        {Key::F1, none, false, "\x1bOP"},
        {Key::F1, ctrl, false, "\x1b[1;5P"},
        {Key::F4, none, true, "\x1bOS"},
        {Key::F5, none, false, "\x1b[15~"},
        {Key::F6, none, false, "\x1b[17~"},
        {Key::F11, none, false, "\x1b[23~"},
        {Key::F12, shift, false, "\x1b[24;2~"},
        {Key::Escape, all3, false, "\x1b"},
        {Key::Return, alt, false, "\r"},
        {Key::Tab, shift, false, "\x1b[Z"},
        {Key::Tab, ctrl, false, "\t"},
        {Key::Backspace, none, false, "\x7f"},
        {Key::Backspace, alt, false, "\x1b\x7f"},
        {Key::Backspace, ctrl, false, "\x7f"},
        {Key::Space, ctrl, false, std::string(1, '\0')},
        {Key::Space, ctrl_alt, false, std::string(1, '\0')},
        {Key::Space, alt, false, "\x1b "},
        {Key::Space, shift, false, " "},
        {Key::Char(U'c'), ctrl, false, "\x03"},
        {Key::Char(U'C'), ctrl_shift, false, "\x03"},
        {Key::Char(U'c'), ctrl_alt, false, "\x1b\x03"},
        {Key::Char(U'x'), alt, false, "\x1bx"},
        {Key::Char(U'1'), ctrl, false, ""},
        {Key::Char(U'@'), ctrl, false, std::string(1, '\0')},
        {Key::Char(U'['), ctrl, false, "\x1b"},
        {Key::Char(U'?'), ctrl, false, "\x7f"},
        {Key::Char(U'_'), ctrl, false, "\x1f"},
        {Key::Char(U'A'), shift, false, "A"},
        {Key::Char(U'\u00e9'), none, false, "\xc3\xa9"},
        {Key::Unknown(200), none, false, std::nullopt},
    };
    // On a mismatch, the key's debug string and the mode are printed so the failing row can be
    // identified.
    for (const auto& c : cases) {
        EXPECT_EQ(KeyboardHandler::translate(c.key, c.mods, c.app_cursor ? app : normal), c.bytes)
            << c.key.debug_string() << " app=" << c.app_cursor;
    }
}
