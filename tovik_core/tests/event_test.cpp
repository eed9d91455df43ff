/*
 * Checks that `Key`'s debugging form comes out the same through `debug_string()` and through the
 * fmt formatter, and that equality and the payload accessors look at kind and payload together.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovik_core/event.hpp"

using tovik_core::event::Key;

TEST(Key, DebugFormNamesTheVariantAndPayload) {
    struct Case {
        Key key;
        const char* text;
    };
    const Case cases[] = {
        {Key::Escape, "Escape"},
        {Key::PageDown, "PageDown"},
        {Key::F5, "F5"},
        {Key::F12, "F12"},
        {Key::Space, "Space"},
        {Key::Char(U'a'), "Char('a')"},
        {Key::Char(U'"'), "Char('\"')"},
        {Key::Char(U'\''), "Char('\\'')"},
        {Key::Char(U'\\'), "Char('\\\\')"},
        {Key::Char(U'\x7f'), "Char('\\u{7f}')"},
        {Key::Char(U'é'), "Char('é')"},
        {Key::Unknown(37), "Unknown(37)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.key.debug_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.key), c.text);
    }
}

TEST(Key, EqualityComparesKindAndPayload) {
    EXPECT_EQ(Key::Char(U'a'), Key::Char(U'a'));
    EXPECT_NE(Key::Char(U'a'), Key::Char(U'A'));
    EXPECT_NE(Key::Unknown(37), Key::Unknown(50));
    // The two keys differ in kind (`Space` against `Char`), so they are unequal even though both
    // stand for a space.
    EXPECT_NE(Key::Space, Key::Char(U' '));
    EXPECT_EQ(Key::Char(U'x').character(), U'x');
    EXPECT_EQ(Key::Unknown(9).keycode(), 9);
    EXPECT_EQ(Key::Tab.character(), 0U);
}
