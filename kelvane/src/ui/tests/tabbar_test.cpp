/*
 * Tests the tab bar's label helpers and the geometry render computes. shorten_path swaps a home
 * prefix for ~ and cuts each directory but the last to its first character, counting characters
 * rather than bytes and dropping empty parts. truncate_with_ellipsis keeps a label within a
 * character limit. render spreads tabs evenly across the width, colours them by active state and
 * hides a single tab unless configured to show it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/tabbar.hpp"

using namespace kelvane::ui::tabbar;

TEST(TabBar, PathShortening) {
    struct Case {
        const char* title;
        const char* label;
    } cases[] = {
        {"/home/ann/src/app", "~/s/app"}, {"/home/ann/x", "~/x"},          {"/home/ann", "~"},
        {"/usr/local/share/doc", "/u/l/s/doc"}, {"/etc/x", "/e/x"},        {"a/b/c", "a/b/c"},
        {"vim", "vim"},                   {"/home/annex/y", "~ex/y"},      {"//a//b", "/a/b"},
        {"/\u00e9t\u00e9/x/y", "/\u00e9/x/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_path(c.title, "/home/ann"), c.label) << c.title;
    }
    // With an empty home no prefix is replaced, so every directory but the last is shortened.
    EXPECT_EQ(shorten_path("/home/ann/src/app", ""), "/h/a/s/app");
}

TEST(TabBar, TruncateCountsCharacters) {
    // A limit of 5 keeps 4 characters plus the ellipsis; with a longer string, a limit of 3 or 0
    // leaves only the ellipsis.
    EXPECT_EQ(truncate_with_ellipsis("abcdefgh", 5), "abcd\u2026");
    EXPECT_EQ(truncate_with_ellipsis("abcdefgh", 3), "\u2026");
    EXPECT_EQ(truncate_with_ellipsis("abcdefgh", 0), "\u2026");
    EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
    EXPECT_EQ(truncate_with_ellipsis("ab", 3), "ab");
    // Five two-byte é count as five characters, so a limit of 4 keeps three of them.
    EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
}

TEST(TabBar, Geometry) {
    // Sets HOME so render has a home prefix to replace when shortening the path label.
    setenv("HOME", "/home/ann", 1);
    TabBar bar;
    // With one tab and the default config nothing is drawn, not even the background.
    EXPECT_TRUE(bar.render({{"vim", 0, true}}, 800, 600, 8, 16).tabs.empty());
    EXPECT_FALSE(bar.render({{"vim", 0, true}}, 800, 600, 8, 16).background.has_value());

    auto two = bar.render({{"/home/ann/src", 0, true}, {"vim", 3, false}}, 800, 600, 8, 16);
    ASSERT_EQ(two.tabs.size(), 2u);
    EXPECT_EQ(two.tabs[0].x, 0.0f);
    // 800 pixels over two tabs gives each 200, and the text starts 8 pixels right of each tab's x.
    EXPECT_EQ(two.tabs[1].x, 200.0f);
    EXPECT_EQ(two.tabs[0].width, 200.0f);
    EXPECT_EQ(two.tabs[0].text_x, 8.0f);
    EXPECT_EQ(two.tabs[1].text_x, 208.0f);
    EXPECT_EQ(two.tabs[0].text_y, 4.0f);
    EXPECT_EQ(two.tabs[0].label, "~/src");
    EXPECT_EQ(two.tabs[1].tab_id, 3u);
    EXPECT_EQ(two.tabs[0].bg_color, bar.config.active_bg);
    EXPECT_EQ(two.tabs[0].text_color, bar.config.active_fg);
    EXPECT_EQ(two.tabs[1].bg_color, bar.config.inactive_bg);
    EXPECT_EQ(two.tabs[1].text_color, bar.config.inactive_fg);
    ASSERT_TRUE(two.background.has_value());
    EXPECT_EQ(two.background->width, 800.0f);

    std::vector<TabBar::Tab> ten(10, TabBar::Tab{"a-very-long-program-name", 0, false});
    auto many = bar.render(ten, 800, 600, 8, 16);
    // Ten tabs share 800 pixels at 80 each, the last starting at 9 * 80 = 720.
    EXPECT_EQ(many.tabs[9].width, 80.0f);
    EXPECT_EQ(many.tabs[9].x, 720.0f);
    EXPECT_EQ(many.tabs[0].label, "a-very-\u2026");  // floor((80 - 16) / 8) = 8 characters

    bar.config.position = "bottom";
    bar.config.show_single_tab = true;
    auto bottom = bar.render({{"vim", 0, true}}, 800, 600, 8, 16);
    ASSERT_EQ(bottom.tabs.size(), 1u);
    // At the bottom the tab sits at 600 - 24 = 576.
    EXPECT_EQ(bottom.tabs[0].y, 576.0f);
    bar.config.shorten_paths = false;
    // With shortening off the full title becomes the label.
    EXPECT_EQ(bar.render({{"/home/ann/src", 0, true}}, 800, 600, 8, 16).tabs[0].label, "/home/ann/src");
}
