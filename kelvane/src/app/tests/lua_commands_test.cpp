// Queued Lua commands and sessions against a bare TabManager.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/tests/commands_fixture.hpp"
#include "tests/support/log_file.hpp"

namespace kelvane::app {
namespace {

TEST_F(CommandsTest, LuaCommandsApplyInOrder) {
    std::filesystem::create_directories(home.path() / "src");
    const auto first = tabs->tab_order[0];
    ASSERT_TRUE(apply({
                          TerminalCommand::NewTab{.cwd = "~/src", .cmd = std::nullopt, .title = "build"},
                          TerminalCommand::Split{.direction = "H", .cwd = std::nullopt, .cmd = std::nullopt},
                          TerminalCommand::Split{.direction = "down", .cwd = std::nullopt, .cmd = std::nullopt},
                      })
                    .has_value());
    ASSERT_EQ(tabs->tab_order.size(), 2u);
    EXPECT_EQ(active().custom_title, "build");
    // The tab starts in ~/src, its splits in the process's directory (the panes start
    // in any order).
    const auto lines = dirs(4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), (home.path() / "src").string()), 1) << home.read("dirs");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::filesystem::current_path().string()), 3) << home.read("dirs");
    // Left pane, and the right one stacked in two.
    ASSERT_EQ(active().panes.size(), 3u);
    const auto& p0 = active().panes.at(0);
    const auto& p1 = active().panes.at(1);
    const auto& p2 = active().panes.at(2);
    EXPECT_LT(p0.x, p1.x);
    EXPECT_EQ(p1.x, p2.x);
    EXPECT_LT(p1.y, p2.y);
    EXPECT_EQ(active().focused, 2u);

    // "north" reads as right: from pane 2 nothing lies to the right, so the focus stays;
    // "left" reaches pane 0.
    ASSERT_TRUE(apply({TerminalCommand::FocusDirection{"north"}}).has_value());
    EXPECT_EQ(active().focused, 2u);
    ASSERT_TRUE(apply({TerminalCommand::FocusDirection{"left"}}).has_value());
    EXPECT_EQ(active().focused, 0u);

    // Out-of-range tab positions and unknown panes change nothing; a send to an
    // unknown pane is skipped.
    ASSERT_TRUE(apply({TerminalCommand::FocusTab{0}, TerminalCommand::FocusTab{9}, TerminalCommand::FocusPane{42},
                       TerminalCommand::SendText{.pane_id = 42, .text = "x"}})
                    .has_value());
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
    EXPECT_EQ(active().focused, 0u);
    ASSERT_TRUE(apply({TerminalCommand::FocusPane{1}}).has_value());
    EXPECT_EQ(active().focused, 1u);

    // close_pane and close_tab act on the focus, whatever id they carry.
    ASSERT_TRUE(apply({TerminalCommand::ClosePane{7}}).has_value());
    EXPECT_EQ(active().panes.size(), 2u);
    ASSERT_TRUE(apply({TerminalCommand::CloseTab{7}}).has_value());
    EXPECT_EQ(tabs->tab_order, (std::vector<ui::tab::TabId>{first}));

    ASSERT_TRUE(apply({TerminalCommand::NewTab{}, TerminalCommand::PrevTab{}}).has_value());
    EXPECT_EQ(tabs->active_tab, first);
    ASSERT_TRUE(apply({TerminalCommand::NextTab{}}).has_value());
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
}

TEST_F(CommandsTest, LuaSendTextTargetsAPaneByNumber) {
    const std::string input = (home.path() / "input").string();
    // Pane 1 of the first tab records; the focused pane of the second tab does not read.
    tabs->shell = home.script("recorder", "stty raw -echo\n: > '" + input + ".ready'\nexec cat > '" + input + "'");
    ASSERT_TRUE(tabs->split_vertical_with_command(std::nullopt, std::nullopt).has_value());
    tabs->shell = shell;
    ASSERT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(input + ".ready"); }));
    ASSERT_TRUE(apply({TerminalCommand::SendText{.pane_id = 1, .text = "x"}}).has_value());
    EXPECT_TRUE(eventually([&] { return home.read("input") == "x"; })) << home.read("input");
}

// A Lua send_text refused when it is carried out shows in the log, ends its batch,
// and is no error of the terminal's.
TEST_F(CommandsTest, RefusedLuaSendTextIsLoggedAndEndsTheBatch) {
    test::LogFile log("error");
    ui::pane::Pane& pane = deaf_pane();
    fill(pane.pty, max_queued_input - 10);
    const auto before = tabs->tabs.size();
    auto applied = apply({TerminalCommand::SendText{.pane_id = std::nullopt, .text = std::string(11, 'y')},
                          TerminalCommand::NewTab{}});
    EXPECT_TRUE(applied.has_value());
    EXPECT_EQ(tabs->tabs.size(), before) << "the rest of the batch is dropped";
    EXPECT_EQ(log.count("ERROR kelvane::app: Lua send_text to pane 0 refused (11 bytes): the pane is not reading"), 1u)
        << log.text();
    EXPECT_EQ(pane.pty.pending_input(), max_queued_input - 10);
}

TEST_F(CommandsTest, TheFirstLuaErrorDropsTheRest) {
    auto result = apply({TerminalCommand::NextTab{}, TerminalCommand::LoadSession{"bad"}, TerminalCommand::NewTab{}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_EQ(tabs->tabs.size(), 1u);
    EXPECT_EQ(sessions_asked, std::vector<std::string>{"bad"});
}

TEST_F(CommandsTest, SessionOpensItsTabsAndKeepsTheFirstTabActive) {
    const Session session{
        .name = "dev",
        .tabs = {SessionTab{.title = "editor",
                            .cwd = home.path().string(),
                            .cmd = std::nullopt,
                            .splits = {SessionSplit{.direction = "horizontal", .cwd = {}, .cmd = {}},
                                       SessionSplit{.direction = "vertical", .cwd = {}, .cmd = {}}}},
                 SessionTab{}},
    };
    CommandTarget t = target();
    ASSERT_TRUE(open_session(t, session).has_value());
    ASSERT_EQ(tabs->tab_order.size(), 3u);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);

    const auto& editor = tabs->tabs.at(tabs->tab_order[1]);
    EXPECT_EQ(editor.custom_title, "editor");
    EXPECT_FALSE(tabs->tabs.at(tabs->tab_order[2]).custom_title.has_value());
    ASSERT_EQ(editor.panes.size(), 3u);
    const auto& left = editor.panes.at(0);
    const auto& top = editor.panes.at(1);
    const auto& bottom = editor.panes.at(2);
    EXPECT_LT(left.x, top.x);
    EXPECT_EQ(top.x, bottom.x);
    EXPECT_LT(top.y, bottom.y);
    // Laid out once at the end: the panes fill the window between them.
    EXPECT_EQ(left.height, top.height + bottom.height);
    EXPECT_EQ(left.width + top.width, width);
}

}  // namespace
}  // namespace kelvane::app
