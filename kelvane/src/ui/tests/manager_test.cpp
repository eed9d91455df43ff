/*
 * Drives TabManager with its tabs, panes and tab bar. It covers the first tab's geometry, tab
 * order, switching and closing, the rows the tab bar takes, tab-bar settings, splits and relayout,
 * closing panes, focus moves, clicks on the bar, resizing the root split, titles and labels, and
 * pane creation failing when descriptors run out. ManagerTest runs /bin/true in every pane.
 * ManagerShellTest runs /bin/sh, checking that child exits and window sizes reach the manager and
 * the child.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/resource.h>

#include "ui/tests/panes_helpers.hpp"

namespace kelvane::ui::testing {
namespace {

using manager::TabBarConfig;
using manager::TabManager;
using pane::Pane;
using split::Direction;
using split::SplitDirection;
using split::PaneId;
using tab::Tab;
using tab::TabId;

// With an 800x600 window, 8x16 cells give 100 columns and floor(600 / 16) = 37 rows.
constexpr float cell_w = 8.0f;
constexpr float cell_h = 16.0f;

// Throws on failure, so a manager that cannot start ends the test with the error message.
TabManager make_manager(std::uint32_t width, std::uint32_t height, const std::string& shell) {
    auto m = TabManager::create(shell, 100, width, cell_w, cell_h, height, std::nullopt);
    if (!m) {
        throw std::runtime_error(m.error().message());
    }
    return std::move(*m);
}

// Narrows each cell to one char and trims trailing blanks; an all-blank row gives find_last_not_of
// = npos, npos + 1 = 0, and so an empty string.
std::string row_text(const terminal::Terminal& t, std::size_t row) {
    std::string s;
    for (const auto& cell : t.grid.line(row).cells) {
        s.push_back(static_cast<char>(cell.c));
    }
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Reads the window size the pseudo-terminal holds, which is the size the child sees.
winsize pty_size(const Pane& p) {
    winsize ws{};
    EXPECT_EQ(::ioctl(p.pty.master(), TIOCGWINSZ, &ws), 0);
    return ws;
}

// Panes run /bin/true: the geometry does not need a live child, and a reaped
// child makes closing a pane free.
class ManagerTest : public ShellTest {
protected:
    // Each child is waited for before the manager is destroyed along with the fixture.
    void TearDown() override {
        if (manager) {
            reap_all();
        }
    }

    TabManager& make(std::uint32_t width = 800, std::uint32_t height = 600) {
        manager.emplace(make_manager(width, height, "/bin/true"));
        return *manager;
    }

    // Polls each pane every 2 ms for up to 60 s; a child still running after that is left as it
    // is.
    void reap_all() {
        for (auto& [tab_id, t] : manager->tabs) {
            for (auto& [pane_id, p] : t.panes) {
                const auto until = std::chrono::steady_clock::now() + 60s;
                while (!p.pty.try_wait().ended() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(2ms);
                }
            }
        }
    }

    // Waiting right after creation ensures the new pane's /bin/true has ended before the test goes
    // on.
    TabId new_tab(std::uint32_t width = 800, std::uint32_t height = 600) {
        auto id = manager->new_tab_with_command(width, height, std::nullopt, std::nullopt);
        EXPECT_TRUE(id.has_value());
        reap_all();
        return id.value_or(0);
    }

    // The manager's result nests an optional inside an expected; 0 stands for any failure.
    PaneId split(SplitDirection direction) {
        auto id = direction == SplitDirection::Horizontal
                      ? manager->split_horizontal_with_command(std::nullopt, std::nullopt)
                      : manager->split_vertical_with_command(std::nullopt, std::nullopt);
        EXPECT_TRUE(id.has_value() && id->has_value());
        reap_all();
        return id.value_or(std::nullopt).value_or(0);
    }

    // Looks the tab up by id, not by position.
    Tab& active() { return manager->tabs.at(manager->active_tab); }

    std::optional<TabManager> manager;
};

TEST_F(ManagerTest, FirstTab) {
    TabManager& m = make(800, 600);
    EXPECT_EQ(m.tab_order, std::vector<TabId>{0});
    EXPECT_EQ(m.next_tab_id, 1u);
    const Tab& t = m.tabs.at(0);
    EXPECT_EQ(t.title, "shell");
    EXPECT_EQ(t.next_pane_id, 1u);
    ASSERT_TRUE(t.root.is_leaf());
    const Pane* p = m.focused_pane();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 0u);
    EXPECT_TRUE(p->focused);
    EXPECT_EQ(p->terminal.cols, 100u);  // the columns given, not the width
    EXPECT_EQ(p->terminal.rows, 37u);
    EXPECT_EQ(p->height, 600u);

    // Zero columns and a 4x3-pixel window still give a 1x1 terminal.
    auto tiny = TabManager::create("/bin/true", 0, 4, cell_w, cell_h, 3, std::nullopt);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->focused_pane()->terminal.cols, 1u);
    EXPECT_EQ(tiny->focused_pane()->terminal.rows, 1u);
    for (auto& [id, tiny_pane] : tiny->tabs.at(0).panes) {
        while (!tiny_pane.pty.try_wait().ended()) std::this_thread::sleep_for(2ms);
    }
}

TEST_F(ManagerTest, TabOrderSwitchingAndClosing) {
    TabManager& m = make();
    // Tab ids count up from next_tab_id, and each new tab becomes the active one.
    EXPECT_EQ(new_tab(), 1u);
    EXPECT_EQ(new_tab(), 2u);
    EXPECT_EQ(m.tab_order, (std::vector<TabId>{0, 1, 2}));
    EXPECT_EQ(m.active_tab, 2u);

    m.next_tab();
    EXPECT_EQ(m.active_tab, 0u);  // wraps to the first
    m.prev_tab();
    EXPECT_EQ(m.active_tab, 2u);  // wraps to the last
    m.prev_tab();
    EXPECT_EQ(m.active_tab, 1u);
    // switch_to_tab takes 1-based positions in tab_order, so with three tabs 0 and 4 are ignored
    // and 3 selects id 2.
    for (std::uint32_t out_of_range : {0u, 4u}) {
        m.switch_to_tab(out_of_range);
        EXPECT_EQ(m.active_tab, 1u);
    }
    m.switch_to_tab(3);
    EXPECT_EQ(m.active_tab, 2u);

    // Closing the middle tab activates the one that moved into its place,
    // closing the last one the new last.
    m.switch_to_tab(2);
    EXPECT_TRUE(m.close_tab());
    EXPECT_EQ(m.tab_order, (std::vector<TabId>{0, 2}));
    EXPECT_EQ(m.active_tab, 2u);
    // Ids are never reused: the next tab is 3, not 1.
    EXPECT_EQ(new_tab(), 3u);
    m.switch_to_tab(3);
    EXPECT_TRUE(m.close_tab());
    EXPECT_EQ(m.active_tab, 2u);

    // The last tab and its last pane cannot be closed.
    EXPECT_TRUE(m.close_pane());  // the one-pane tab 2 goes
    EXPECT_EQ(m.tab_order, std::vector<TabId>{0});
    EXPECT_FALSE(m.close_tab());
    EXPECT_FALSE(m.close_pane());
    EXPECT_EQ(m.tabs.at(0).panes.size(), 1u);
    EXPECT_EQ(m.tabs.size(), 1u);
}

TEST_F(ManagerTest, TabBarTakesRowsOnceShown) {
    TabManager& m = make(800, 600);
    // The bar is not shown with one tab; the second tab is made with it counted.
    EXPECT_EQ(new_tab(800, 600), 1u);
    const Pane& second = m.tabs.at(1).panes.at(0);
    // 576 = 600 minus the 24-pixel bar, and 36 = floor(576 / 16).
    EXPECT_EQ(second.height, 576u);
    EXPECT_EQ(second.terminal.rows, 36u);
    EXPECT_EQ(second.terminal.cols, 100u);
    // The first tab keeps its 37 rows until the next relayout.
    EXPECT_EQ(m.tabs.at(0).panes.at(0).terminal.rows, 37u);

    // Relayout reaches the inactive tab too, and the child's window size.
    ASSERT_TRUE(m.relayout(800, 600).has_value());
    const Pane& first = m.tabs.at(0).panes.at(0);
    EXPECT_EQ(first.terminal.rows, 36u);
    EXPECT_EQ(first.height, 576u);
    EXPECT_EQ(first.y, 0u);  // relative to the pane area
    const winsize ws = pty_size(first);
    EXPECT_EQ(ws.ws_row, 36);
    EXPECT_EQ(ws.ws_col, 100);
    EXPECT_EQ(ws.ws_xpixel, 800);
    EXPECT_EQ(ws.ws_ypixel, 576);

    // With one tab left the bar hides again, and the relayout gives back the 37th row.
    EXPECT_TRUE(m.close_tab());
    ASSERT_TRUE(m.relayout(800, 600).has_value());
    EXPECT_EQ(m.focused_pane()->terminal.rows, 37u);

    // A bar shown for a single tab takes its rows at the relayout that follows
    // the settings, not before.
    m.set_tab_bar_config(TabBarConfig{.position = "bottom", .show_single_tab = true});
    EXPECT_EQ(m.focused_pane()->terminal.rows, 37u);
    ASSERT_TRUE(m.relayout(800, 600).has_value());
    EXPECT_EQ(m.focused_pane()->terminal.rows, 36u);
    EXPECT_EQ(m.focused_pane()->y, 0u);
    EXPECT_EQ(pty_size(*m.focused_pane()).ws_row, 36);

    // A window lower than the bar leaves one row.
    ASSERT_TRUE(m.relayout(800, 10).has_value());
    // 10 pixels minus the bar leaves a height of 0, yet the terminal keeps at least one row.
    EXPECT_EQ(m.focused_pane()->height, 0u);
    EXPECT_EQ(m.focused_pane()->terminal.rows, 1u);
}

TEST_F(ManagerTest, SetTabBarConfig) {
    TabManager& m = make();
    // Setting a configuration enables the bar again even after it was switched off.
    m.tab_bar.enabled = false;
    TabBarConfig config;
    config.height = 30;
    config.max_tab_width = 120.0f;
    config.tab_padding = 4.0f;
    config.shorten_paths = false;
    config.active_fg = {1.0f, 0.0f, 0.0f, 0.5f};
    m.set_tab_bar_config(config);
    EXPECT_TRUE(m.tab_bar.enabled);
    EXPECT_TRUE(m.tab_bar.at_top());
    EXPECT_EQ(m.tab_bar.config, config);
    // Only the exact text "top" counts: a different case, a trailing space or an empty string all
    // mean bottom.
    for (const char* position : {"bottom", "Top", "top ", ""}) {
        config.position = position;
        m.set_tab_bar_config(config);
        EXPECT_FALSE(m.tab_bar.at_top()) << position;
    }
}

TEST_F(ManagerTest, SplitsHalveTheFocusedPaneAndTakeTheFocus) {
    // The odd width shows where pixels go: the split takes 801 / 2 = 400 by integer division, and
    // the relayout gives 400 and 401.
    TabManager& m = make(801, 600);
    ASSERT_TRUE(m.relayout(801, 600).has_value());
    EXPECT_EQ(split(SplitDirection::Horizontal), 1u);
    Tab& t = active();
    const Pane& made = t.panes.at(1);
    EXPECT_EQ(made.width, 400u);
    EXPECT_EQ(made.height, 600u);
    EXPECT_EQ(made.terminal.cols, 50u);
    EXPECT_EQ(made.terminal.rows, 37u);
    EXPECT_EQ(t.focused, 1u);
    EXPECT_TRUE(made.focused);
    EXPECT_FALSE(t.panes.at(0).focused);
    EXPECT_EQ(t.panes.at(0).width, 801u);  // the caller's relayout resizes it

    ASSERT_TRUE(m.relayout(801, 600).has_value());
    EXPECT_EQ(t.panes.at(0).width, 400u);
    EXPECT_EQ(t.panes.at(1).x, 400u);
    EXPECT_EQ(t.panes.at(1).width, 401u);

    // Pane 1 is 401x600, so a vertical split of it makes a 401x300 pane.
    EXPECT_EQ(split(SplitDirection::Vertical), 2u);
    EXPECT_EQ(t.panes.at(2).width, 401u);
    EXPECT_EQ(t.panes.at(2).height, 300u);
    EXPECT_EQ(t.next_pane_id, 3u);
    ASSERT_TRUE(m.relayout(801, 600).has_value());
    // Rectangles come in tree order: A, then B above C.
    EXPECT_EQ(t.root.layout(0, 0, 801, 600),
              (std::vector<split::PaneLayout>{{0, 0, 0, 400, 600}, {1, 400, 0, 401, 300}, {2, 400, 300, 401, 300}}));
}

TEST_F(ManagerTest, ClosingTheFocusedPane) {
    TabManager& m = make();
    split(SplitDirection::Horizontal);  // A | B
    split(SplitDirection::Vertical);    // A | (B / C)
    ASSERT_TRUE(m.focus_pane(0));
    Tab& t = active();
    // Removing A collapses the root onto the vertical B / C split, and its leftmost leaf, B, takes
    // the focus.
    EXPECT_TRUE(m.close_pane());
    EXPECT_EQ(t.focused, 1u);
    EXPECT_TRUE(t.panes.at(1).focused);
    ASSERT_NE(t.root.as_split(), nullptr);
    EXPECT_EQ(t.root.as_split()->direction, SplitDirection::Vertical);
    EXPECT_FALSE(t.panes.contains(0));

    // Closing an unfocused pane keeps the focus where it is.
    t.close_pane(2);
    EXPECT_EQ(t.focused, 1u);
    EXPECT_TRUE(t.root.is_leaf());
    t.close_pane(1);  // the last pane stays
    EXPECT_EQ(t.panes.size(), 1u);
}

TEST_F(ManagerTest, FocusMoves) {
    TabManager& m = make();
    split(SplitDirection::Horizontal);  // A | B
    split(SplitDirection::Vertical);    // A | (B / C), C focused
    Tab& t = active();
    struct Move {
        Direction direction;
        PaneId expected;
    } moves[] = {{Direction::Up, 1}, {Direction::Left, 0}, {Direction::Up, 0}, {Direction::Right, 2}};
    for (const auto& move : moves) {
        m.focus_direction(move.direction, 800, 600);
        EXPECT_EQ(t.focused, move.expected) << static_cast<int>(move.direction);
    }
    EXPECT_EQ(std::count_if(t.panes.begin(), t.panes.end(), [](auto& kv) { return kv.second.focused; }), 1);

    // Pane ids repeat across tabs; focus_pane activates a tab that has the pane.
    new_tab();
    EXPECT_EQ(m.active_tab, 1u);
    EXPECT_TRUE(m.focus_pane(1));
    EXPECT_EQ(m.active_tab, 0u);
    EXPECT_EQ(t.focused, 1u);
    // Pane 7 exists in no tab, so the focus and the lookup both fail.
    EXPECT_FALSE(m.focus_pane(7));
    EXPECT_EQ(m.get_pane_mut(7), nullptr);
    ASSERT_NE(m.get_pane_mut(2), nullptr);
    EXPECT_EQ(m.get_pane_mut(2)->id, 2u);
    t.focus(9);  // unknown: nothing changes
    EXPECT_EQ(t.focused, 1u);
}

TEST_F(ManagerTest, ClicksOnTheTabBar) {
    TabManager& m = make(1000, 600);
    // A single tab shows no bar, so the click goes through.
    EXPECT_FALSE(m.handle_click(10, 5, 1000, 600));  // one tab: no bar
    new_tab(1000, 600);
    new_tab(1000, 600);
    TabBarConfig config;
    config.max_tab_width = 100.0f;

    // Three tabs capped at 100 pixels give cells at 0–99, 100–199 and 200–299, in a 24-pixel bar:
    // rows 0–23 at the top, 576–599 at the bottom. Clicks outside those spans, at negative
    // coordinates or past x 300, are not consumed.
    struct Click {
        const char* position;
        std::int16_t x, y;
        bool consumed;
        TabId active;
    } clicks[] = {
        {"top", 250, 5, true, 2},      {"top", 0, 0, true, 0},          {"top", 199, 23, true, 1},
        {"top", 250, 24, false, 0},    {"top", 300, 5, false, 0},       {"top", -1, 5, false, 0},
        {"top", 50, -1, false, 0},     {"bottom", 250, 5, false, 0},    {"bottom", 250, 576, true, 2},
        {"bottom", 250, 599, true, 2}, {"bottom", 250, 575, false, 0},  {"bottom", 250, 600, false, 0},
    };
    for (const auto& c : clicks) {
        config.position = c.position;
        m.set_tab_bar_config(config);
        m.active_tab = 0;
        EXPECT_EQ(m.handle_click(c.x, c.y, 1000, 600), c.consumed) << c.position << " " << c.x << "," << c.y;
        EXPECT_EQ(m.active_tab, c.active) << c.position << " " << c.x << "," << c.y;
    }

    // Switching tabs by a click redraws the new tab.
    m.active_tab = 0;
    m.tabs.at(1).panes.at(0).terminal.dirty = false;
    EXPECT_TRUE(m.handle_click(150, 590, 1000, 600));
    EXPECT_TRUE(m.tabs.at(1).panes.at(0).terminal.dirty);
}

TEST_F(ManagerTest, ResizeMovesOnlyTheRootSplit) {
    TabManager& m = make();
    // A tree that is a single leaf has no split to move.
    EXPECT_FALSE(m.resize_focused_pane(0.05f));  // a single leaf
    split(SplitDirection::Horizontal);            // A | B
    ASSERT_TRUE(m.focus_pane(0));
    split(SplitDirection::Vertical);  // (A / D) | B, D focused deep in the first side
    auto* root = active().root.as_split();
    ASSERT_NE(root, nullptr);
    auto* inner = root->first->as_split();
    ASSERT_NE(inner, nullptr);

    // Only the root ratio changes, even though the focus is inside the inner split. 0.55 plus ten
    // more steps of 0.05 would reach 1.05, so the ratio stops at the 0.9 bound.
    EXPECT_TRUE(m.resize_focused_pane(0.05f));
    EXPECT_FLOAT_EQ(root->ratio, 0.55f);
    EXPECT_EQ(inner->ratio, 0.5f);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(m.resize_focused_pane(0.05f));
    }
    EXPECT_EQ(root->ratio, 0.9f);

    // With the focus in the second side the delta is subtracted: 0.9 - 0.05 = 0.85; -1.0 would
    // give 1.85 and is held at 0.9, and +1.0 would give -0.15 and is held at 0.1.
    ASSERT_TRUE(m.focus_pane(1));  // B, in the second side: the same delta shrinks the first
    EXPECT_TRUE(m.resize_focused_pane(0.05f));
    EXPECT_FLOAT_EQ(root->ratio, 0.85f);
    EXPECT_TRUE(m.resize_focused_pane(-1.0f));
    EXPECT_EQ(root->ratio, 0.9f);
    EXPECT_TRUE(m.resize_focused_pane(1.0f));
    EXPECT_EQ(root->ratio, 0.1f);
}

TEST_F(ManagerTest, TitlesAndTabBarLabels) {
    TabManager& m = make();
    new_tab();
    // The sequence sets the terminal title, and update_titles copies it into the active tab's
    // title.
    m.focused_pane_mut()->terminal.input("\x1b]2;vim\x07");
    m.update_titles();
    EXPECT_EQ(m.tabs.at(1).title, "vim");
    EXPECT_EQ(m.tabs.at(0).title, "shell");  // an empty terminal title changes nothing

    m.set_tab_title(1, "work");
    // An unknown tab id is ignored; a custom title then wins over any later terminal title.
    m.set_tab_title(9, "nowhere");
    m.focused_pane_mut()->terminal.input("\x1b]2;emacs\x07");
    m.update_titles();
    EXPECT_EQ(m.tabs.at(1).title, "work");
    EXPECT_EQ(m.tabs.at(1).custom_title, "work");

    auto bar = m.render_tab_bar(800, 600);
    ASSERT_EQ(bar.tabs.size(), 2u);
    EXPECT_EQ(bar.tabs[0].label, "shell");
    EXPECT_EQ(bar.tabs[0].tab_id, 0u);
    EXPECT_FALSE(bar.tabs[0].active);
    EXPECT_EQ(bar.tabs[1].label, "work");
    EXPECT_TRUE(bar.tabs[1].active);
    // The second cell starts at 200, which shows the cell width is capped below the 400 an even
    // share of 800 would give.
    EXPECT_EQ(bar.tabs[1].x, 200.0f);

    // mark_all_dirty reaches the active tab only.
    for (auto& [id, t] : m.tabs) t.panes.at(0).terminal.dirty = false;
    m.mark_all_dirty();
    EXPECT_TRUE(m.tabs.at(1).panes.at(0).terminal.dirty);
    EXPECT_FALSE(m.tabs.at(0).panes.at(0).terminal.dirty);
}

TEST_F(ManagerTest, FailedPaneCreationStillUsesTheId) {
    TabManager& m = make();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The sanitizers' type checks need descriptors of their own the first time they
    // meet a type; meet the error's types before the descriptors run out.
    const kelvane::Error warm_up = pty::unix::PtyError::OpenPty(EMFILE);
    EXPECT_EQ(warm_up.message(), "failed to open pty: EMFILE: Too many open files");
    rlimit none = old;
    // Three descriptors cover only standard input, output and error, so opening a pseudo-terminal
    // fails with EMFILE.
    none.rlim_cur = 3;  // no descriptor for a pseudo-terminal
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto tab = m.new_tab_with_command(800, 600, std::nullopt, "ls");
    auto pane = m.split_vertical_with_command(std::nullopt, std::nullopt);
    auto first = TabManager::create("/bin/true", 80, 800, cell_w, cell_h, 600, std::nullopt);
    ::setrlimit(RLIMIT_NOFILE, &old);

    // The limit is restored before any assertion runs. All three creations failed and the manager
    // is unchanged.
    ASSERT_FALSE(tab.has_value());
    EXPECT_EQ(tab.error().message(), "failed to open pty: EMFILE: Too many open files");
    ASSERT_FALSE(pane.has_value());
    EXPECT_FALSE(first.has_value());
    EXPECT_EQ(m.tab_order, std::vector<TabId>{0});
    EXPECT_EQ(active().panes.size(), 1u);
    EXPECT_TRUE(active().root.is_leaf());
    EXPECT_EQ(active().focused, 0u);

    // The failed creations used up tab id 1 and pane id 1, so the next ones are 2.
    EXPECT_EQ(new_tab(), 2u);
    m.switch_to_tab(1);
    EXPECT_EQ(split(SplitDirection::Vertical), 2u);
}

// Real shells: exits and window sizes reach the manager and the child.
class ManagerShellTest : public ShellTest {};

// Polls handle_exits every 10 ms until it reports an exit or 60 s pass.
void wait_for_exits(TabManager& m) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!m.handle_exits() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(ManagerShellTest, HandleExitsClosesAPaneButKeepsATabsLast) {
    TabManager m = make_manager(800, 600, "/bin/sh");
    ASSERT_TRUE(m.split_horizontal_with_command(std::nullopt, std::nullopt).has_value());
    Tab& t = m.tabs.at(0);
    // The shell in pane 1 exits; the manager closes that pane and gives pane 0 the focus.
    ASSERT_TRUE(t.panes.at(1).pty.write_all(std::string_view("exit\n")).has_value());
    wait_for_exits(m);
    EXPECT_EQ(t.panes.size(), 1u);
    EXPECT_TRUE(t.root.is_leaf());
    EXPECT_EQ(t.focused, 0u);
    EXPECT_TRUE(t.panes.at(0).focused);
    EXPECT_FALSE(m.handle_exits());  // pane 0 still runs

    // A full-screen program on the alternate screen whose shell dies.
    Pane& last = t.panes.at(0);
    // The escape sequence switches to the alternate screen before "full screen" is written, with
    // "primary" left on the main screen.
    last.terminal.input("primary\x1b[?1049h\x1b[2Jfull screen");
    ASSERT_TRUE(last.terminal.modes.alt_screen);
    ASSERT_TRUE(last.pty.write_all(std::string_view("exit\n")).has_value());
    wait_for_exits(m);
    ASSERT_EQ(t.panes.size(), 1u);
    // The tab's last pane is kept after its child dies, but the terminal returns to the main
    // screen.
    EXPECT_FALSE(last.terminal.modes.alt_screen);
    EXPECT_EQ(row_text(last.terminal, 0), "primary");
    // The ended child is reported on every call, and each report marks the pane dirty without
    // changing its text.
    for (int i = 0; i < 2; ++i) {  // reported again, stably
        last.terminal.dirty = false;
        EXPECT_TRUE(m.handle_exits());
        EXPECT_TRUE(last.terminal.dirty);
        EXPECT_EQ(row_text(last.terminal, 0), "primary");
    }
    EXPECT_EQ(m.tabs.size(), 1u);
}

TEST_F(ManagerShellTest, RelayoutSendsTheSizeToTheChild) {
    TabManager m = make_manager(800, 600, "/bin/sh");
    m.set_tab_bar_config(TabBarConfig{.show_single_tab = true});
    ASSERT_TRUE(m.relayout(800, 600).has_value());
    Pane& p = *m.focused_pane_mut();
    std::string out;
    ASSERT_TRUE(p.pty.write_all(std::string_view("stty size\n")).has_value());
    // stty prints rows then columns: (600 - 24) / 16 = 36 rows and 800 / 8 = 100 columns.
    EXPECT_TRUE(pump_until(p, [&] { return out.find("36 100") != std::string::npos; }, &out)) << out;

    ASSERT_TRUE(m.relayout(400, 320).has_value());
    // 400 / 8 = 50 columns and floor((320 - 24) / 16) = 18 rows.
    EXPECT_EQ(p.terminal.cols, 50u);
    EXPECT_EQ(p.terminal.rows, 18u);
    out.clear();
    ASSERT_TRUE(p.pty.write_all(std::string_view("stty size\n")).has_value());
    EXPECT_TRUE(pump_until(p, [&] { return out.find("18 50") != std::string::npos; }, &out)) << out;
}

}  // namespace
}  // namespace kelvane::ui::testing
