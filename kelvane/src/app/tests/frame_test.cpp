// Frame records, the dirty-only decision and the frame pacer.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/frame.hpp"
#include "config/tests/support.hpp"
#include "terminal/tests/helpers.hpp"

namespace kelvane::app {
namespace {

using input::selection::Point;
using input::selection::Selection;
using input::selection::SelectionKind;
using render::SelectionBounds;
using terminal::testing::scrolled_terminal;

// start and end are points of absolute line then column. expected is the selection in view rows
// and columns, or nullopt where nothing of it shows.
struct BoundsCase {
    const char* name;
    std::size_t display_offset;
    std::optional<Point> start, end;
    std::optional<SelectionBounds> expected;
};

TEST(SelectionBounds, MapsAbsoluteLinesToViewRows) {
    const std::optional<Point> none;
    const BoundsCase cases[] = {
        {"one cell is no selection", 0, Point{21, 3}, Point{21, 3}, std::nullopt},
        {"missing end", 0, Point{21, 3}, none, std::nullopt},
        {"on screen", 0, Point{21, 2}, Point{23, 4}, SelectionBounds{1, 2, 3, 4, false}},
        {"points reversed", 0, Point{23, 4}, Point{21, 2}, SelectionBounds{1, 2, 3, 4, false}},
        {"same line, columns reversed", 0, Point{21, 5}, Point{21, 1}, SelectionBounds{1, 1, 1, 5, false}},
        {"from above the view keeps its column", 0, Point{17, 6}, Point{22, 3}, SelectionBounds{0, 6, 2, 3, false}},
        {"wholly above the view", 0, Point{3, 0}, Point{5, 4}, std::nullopt},
        // Scrolled back 3: lines 17..21 shown; screen lines 22.. are below the view.
        {"end below the scrolled view", 3, Point{18, 1}, Point{23, 2}, SelectionBounds{1, 1, 4, 2, false}},
        {"wholly below the scrolled view", 3, Point{23, 0}, Point{24, 1}, std::nullopt},
        {"spans the scrolled view", 3, Point{10, 1}, Point{24, 2}, SelectionBounds{0, 1, 4, 2, false}},
        // Scrolled back more than a screen: lines below the top count as in view.
        {"scrolled back beyond a screen", 8, Point{13, 0}, Point{22, 3}, SelectionBounds{1, 0, 10, 3, false}},
        {"offset beyond the scrollback is clamped", 100, Point{1, 0}, Point{2, 4}, SelectionBounds{1, 0, 2, 4, false}},
    };
    // Every case relies on scrolled_terminal's 20 lines of scrollback.
    terminal::Terminal t = scrolled_terminal();
    ASSERT_EQ(t.grid.scrollback_size(), 20u);
    for (const auto& c : cases) {
        t.grid.display_offset = c.display_offset;
        Selection s;
        s.start = c.start;
        s.end = c.end;
        EXPECT_EQ(selection_bounds(s, &t), c.expected) << c.name;
    }
}

TEST(SelectionBounds, BlockKindAndMissingTerminal) {
    terminal::Terminal t = scrolled_terminal();
    Selection s;
    s.start = Point{20, 7};
    s.end = Point{22, 3};
    s.kind = SelectionKind::Block;
    // Block kind only sets the flag. The rectangle is the one a normal selection would get, here
    // rows 0 to 2, with columns 7 and 3 as the points give them.
    EXPECT_EQ(selection_bounds(s, &t), (SelectionBounds{0, 7, 2, 3, true}));
    s.kind = SelectionKind::Line;
    EXPECT_FALSE(selection_bounds(s, &t)->block);
    // Without a terminal there are no bounds.
    EXPECT_EQ(selection_bounds(s, nullptr), std::nullopt);
}

// The offset is the bar height, 28, only when the bar is enabled, at the top and shown. With one
// tab, shown means show_single_tab is set.
TEST(TabBarOffset, OnlyAShownBarAtTheTop) {
    struct Case {
        bool enabled, at_top, show_single;
        std::size_t tabs;
        std::uint32_t expected;
    } cases[] = {
        {true, true, false, 1, 0},  {true, true, false, 2, 28}, {true, true, true, 1, 28},
        {true, false, true, 2, 0},  {false, true, true, 3, 0},
    };
    for (const auto& c : cases) {
        ui::tabbar::TabBar bar;
        bar.config.height = 28;
        bar.enabled = c.enabled;
        bar.config.position = c.at_top ? "top" : "bottom";
        bar.config.show_single_tab = c.show_single;
        EXPECT_EQ(tab_bar_offset(bar, c.tabs), c.expected)
            << c.enabled << c.at_top << c.show_single << " tabs " << c.tabs;
    }
}

TEST(PaneRenderData, OffsetAndSelectionOnTheFocusedPaneOnly) {
    auto tab = ui::tab::Tab::new_with_command(0, "/bin/sh", 20, 10, 200, 170, std::nullopt, std::nullopt);
    ASSERT_TRUE(tab) << tab.error().message();
    auto second = tab->split_with_command(ui::split::SplitDirection::Horizontal, "/bin/sh", std::nullopt, 10, 17,
                                          std::nullopt);
    ASSERT_TRUE(second) << second.error().message();
    tab->panes.at(0).x = 0;
    tab->panes.at(0).y = 0;
    tab->panes.at(*second).x = 100;
    tab->panes.at(*second).y = 5;

    const SelectionBounds bounds{0, 1, 2, 3, false};
    // Each pane's y is moved down by the 28-pixel bar offset. Only the focused pane gets the
    // selection bounds.
    const auto panes = pane_render_data(*tab, 28, bounds);
    ASSERT_EQ(panes.size(), 2u);
    int focused = 0;
    for (const auto& p : panes) {
        const auto& pane = p.x == 0 ? tab->panes.at(0) : tab->panes.at(*second);
        EXPECT_EQ(p.terminal, &pane.terminal);
        EXPECT_EQ(p.y, pane.y + 28);
        EXPECT_EQ(p.width, pane.width);
        EXPECT_EQ(p.focused, pane.focused);
        EXPECT_EQ(p.selection.has_value(), pane.focused);
        focused += p.focused ? 1 : 0;
    }
    EXPECT_EQ(focused, 1);
    // With offset 0 the second entry, the split pane, keeps the y of 5 set above.
    EXPECT_EQ(pane_render_data(*tab, 0, bounds)[1].y, 5u);
}

// Search data exists while the search is active or any match is kept. No matches gives 'No match',
// and one kept match gives '1/1'.
TEST(SearchRenderData, OnlyWhileActiveOrWithMatches) {
    input::search::SearchState search;
    EXPECT_EQ(search_render_data(search), std::nullopt);

    search.active = true;
    search.query = "abc";
    search.ignore_case = true;
    auto data = search_render_data(search);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->active);
    EXPECT_TRUE(data->ignore_case);
    // The query is referenced, not copied: its data pointer is the search state's own.
    EXPECT_EQ(data->query.data(), search.query.data());
    EXPECT_EQ(data->match_text, "No match");

    search.active = false;
    search.matches.push_back({});
    data = search_render_data(search);
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->active);
    EXPECT_EQ(data->match_text, "1/1");
}

TEST(FrameChanged, AlsoWatchesCursorAndTitles) {
    auto tabs = ui::manager::TabManager::create("/bin/sh", 20, 200, 10, 17, 170, std::nullopt);
    ASSERT_TRUE(tabs) << tabs.error().message();
    const FrameWatch drawn = FrameWatch::observe(*tabs);
    EXPECT_TRUE(drawn.has_focus);

    // A true first argument forces a change. Otherwise the two watches are compared.
    EXPECT_FALSE(frame_changed(false, drawn, drawn));
    EXPECT_TRUE(frame_changed(true, drawn, drawn));

    terminal::Terminal& term = tabs->focused_pane_mut()->terminal;
    term.cursor_col += 1;
    EXPECT_TRUE(frame_changed(false, drawn, FrameWatch::observe(*tabs))) << "cursor moved";
    // The column is restored so the next check sees only the visibility change.
    term.cursor_col -= 1;

    term.modes.cursor_visible = !term.modes.cursor_visible;
    EXPECT_TRUE(frame_changed(false, drawn, FrameWatch::observe(*tabs))) << "cursor hidden";
    term.modes.cursor_visible = !term.modes.cursor_visible;
    EXPECT_FALSE(frame_changed(false, drawn, FrameWatch::observe(*tabs)));

    term.title = "vim";
    const FrameWatch titled = FrameWatch::observe(*tabs);
    EXPECT_TRUE(frame_changed(false, drawn, titled)) << "title set by the program";
    // After update_titles the tab shows the program's title, which the watch had already taken. So
    // a new watch equals the one taken before the update.
    tabs->update_titles();
    EXPECT_EQ(FrameWatch::observe(*tabs), titled) << "the watch sees the title the frame shows";
    tabs->set_tab_title(tabs->active_tab, "own");
    EXPECT_TRUE(frame_changed(false, titled, FrameWatch::observe(*tabs))) << "custom title wins";
}

TEST(ActiveTabDirty, FollowsThePanesOfTheActiveTab) {
    auto tabs = ui::manager::TabManager::create("/bin/sh", 20, 200, 10, 17, 170, std::nullopt);
    ASSERT_TRUE(tabs);
    // Clearing the single pane's dirty flag leaves the active tab clean.
    EXPECT_TRUE(active_tab_dirty(*tabs)) << "a new terminal starts dirty";
    tabs->focused_pane_mut()->terminal.dirty = false;
    EXPECT_FALSE(active_tab_dirty(*tabs));
}

}  // namespace
}  // namespace kelvane::app
