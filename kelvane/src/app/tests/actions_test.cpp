// The arithmetic of the key actions: view scrolls, font-size steps, split-ratio steps.

#include <gtest/gtest.h>

#include <string>

#include "app/core/actions.hpp"

namespace kelvane::app {
namespace {

using config::keybinds::Action;

// `rows` rows and `scrollback` lines above them.
terminal::Terminal scrolled(std::size_t rows, std::size_t scrollback) {
    terminal::Terminal t(10, rows);
    t.input(std::string(rows - 1 + scrollback, '\n'));
    return t;
}

TEST(ScrollView, MovesTheViewWithinTheScrollback) {
    struct Case {
        const char* name;
        Action action;
        std::size_t rows, offset, expected;
    };
    const Case cases[] = {
        {"up", Action::with_number(Action::ScrollUp, 3), 5, 10, 13},
        {"up past the oldest line", Action::with_number(Action::ScrollUp, 1000), 5, 0, 50},
        {"up by the largest count", Action::with_number(Action::ScrollUp, UINT64_MAX), 5, 20, 50},
        {"down", Action::with_number(Action::ScrollDown, 3), 5, 10, 7},
        {"down past the live view", Action::with_number(Action::ScrollDown, 30), 5, 10, 0},
        {"page up", Action::ScrollPageUp, 5, 10, 14},
        {"page up on one row", Action::ScrollPageUp, 1, 10, 11},
        {"page up near the top", Action::ScrollPageUp, 5, 48, 50},
        {"page down", Action::ScrollPageDown, 5, 10, 6},
        {"page down on one row", Action::ScrollPageDown, 1, 10, 9},
        {"page down near the bottom", Action::ScrollPageDown, 5, 2, 0},
        {"top", Action::ScrollToTop, 5, 10, 50},
        {"bottom", Action::ScrollToBottom, 5, 10, 0},
    };
    for (const Case& c : cases) {
        auto t = scrolled(c.rows, 50);
        ASSERT_EQ(t.grid.scrollback_size(), 50u) << c.name;
        t.grid.display_offset = c.offset;
        t.dirty = false;
        EXPECT_TRUE(scroll_view(c.action, t)) << c.name;
        EXPECT_EQ(t.grid.display_offset, c.expected) << c.name;
        EXPECT_TRUE(t.dirty) << c.name;
    }

    auto t = scrolled(5, 50);
    t.grid.display_offset = 4;
    t.dirty = false;
    EXPECT_FALSE(scroll_view(Action::Copy, t));
    EXPECT_EQ(t.grid.display_offset, 4u);
    EXPECT_FALSE(t.dirty);
}

TEST(FontSizeFor, StepsWithinSixAndSeventyTwoPoints) {
    struct Case {
        Action::Kind kind;
        float current, expected;
    };
    for (auto [kind, current, expected] : {
             Case{Action::IncreaseFontSize, 14, 15},
             Case{Action::IncreaseFontSize, 71.5f, 72},
             Case{Action::IncreaseFontSize, 72, 72},
             Case{Action::DecreaseFontSize, 14, 13},
             Case{Action::DecreaseFontSize, 6.5f, 6},
             Case{Action::DecreaseFontSize, 6, 6},
             Case{Action::ResetFontSize, 30, 11},
         }) {
        EXPECT_EQ(font_size_for(Action(kind), current, 11), expected) << Action(kind).log_form() << " " << current;
    }
    EXPECT_EQ(font_size_for(Action::NewTab, 14, 11), std::nullopt);
}

TEST(ResizeDelta, HundredthsWithAFloorAndADirection) {
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeRight, 5)), 0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeDown, 20)), 0.2f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeLeft, 5)), -0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeUp, 5)), -0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeRight, 0)), 0.01f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeUp, 0)), -0.01f);
    EXPECT_EQ(resize_delta(Action::ScrollUp), std::nullopt);
}

}  // namespace
}  // namespace kelvane::app
