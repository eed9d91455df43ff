// The arithmetic of the key actions: view scrolls, font-size steps, split-ratio steps.

#include <gtest/gtest.h>

#include <string>

#include "app/core/actions.hpp"
#include "app/tests/commands_fixture.hpp"
#include "tests/support/log_file.hpp"

namespace kelvane::app {
namespace {

using config::keybinds::Action;

// `rows` rows and `scrollback` lines above them.
terminal::Terminal scrolled(std::size_t rows, std::size_t scrollback) {
    // Ten columns by `rows` rows; the input below is what fills the scrollback.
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
    // The offset counts lines up from the live view at 0 and is clamped to 0..50. A page is rows -
    // 1 lines but at least one: 10 + 4 = 14 on 5 rows, and 10 + 1 = 11 on one row. A count of
    // UINT64_MAX from 20 still lands on 50.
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
        // The offset is set directly and dirty is cleared, so the later check shows that
        // scroll_view itself marked the terminal for redraw.
        t.grid.display_offset = c.offset;
        t.dirty = false;
        EXPECT_TRUE(scroll_view(c.action, t)) << c.name;
        EXPECT_EQ(t.grid.display_offset, c.expected) << c.name;
        EXPECT_TRUE(t.dirty) << c.name;
    }

    // An action that is not a scroll returns false and touches neither the offset nor the dirty
    // flag.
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
    // Steps are one point and clamped to 6..72, so 71.5 + 1 gives 72, not 72.5. A reset returns
    // the third argument, 11, whatever the current size.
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
    // The count is in hundredths of the split, so 5 gives 0.05 and 20 gives 0.2. Left and up are
    // negative, and a count of 0 is raised to one hundredth.
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeRight, 5)), 0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeDown, 20)), 0.2f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeLeft, 5)), -0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeUp, 5)), -0.05f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeRight, 0)), 0.01f);
    EXPECT_FLOAT_EQ(*resize_delta(Action::resize(Action::ResizeUp, 0)), -0.01f);
    EXPECT_EQ(resize_delta(Action::ScrollUp), std::nullopt);
}

// A refused write is logged once per burst and lets the loop go on; any other failed
// write ends it.
TEST(SettleWrite, RefusalsAreLoggedOtherFailuresReturned) {
    test::LogFile log("error");
    struct Case {
        WriteError::Kind kind;
        bool first;
        bool ends_loop;
        std::size_t logged;
    };
    // A Refused write is logged only when it is the first of a burst. Closed is logged but keeps
    // the loop going. Io is returned as an error without a log line.
    for (const Case& c : {Case{WriteError::Kind::Refused, true, false, 1},
                          Case{WriteError::Kind::Refused, false, false, 0},
                          Case{WriteError::Kind::Closed, true, false, 1}, Case{WriteError::Kind::Io, true, true, 0}}) {
        // The log file keeps every line written, so each case is measured as a difference from the
        // count before it.
        const auto before = log.count("ERROR");
        const pty::unix::Pty::Written written = std::unexpected(WriteError{c.kind, Error("why"), 12, c.first});
        auto settled = settle_write(written, 3, "a paste");
        EXPECT_EQ(!settled.has_value(), c.ends_loop) << static_cast<int>(c.kind);
        if (!settled) {
            EXPECT_EQ(settled.error().message(), "why");
        }
        EXPECT_EQ(log.count("ERROR") - before, c.logged) << static_cast<int>(c.kind) << c.first;
    }
    // The two logged cases, the first refusal and Closed, each wrote this line, built from the 12
    // bytes, pane 3 and the "a paste" label.
    EXPECT_EQ(log.count("Could not write a paste (12 bytes) to pane 3: why"), 2u) << log.text();
    // A successful write passes through as a value.
    EXPECT_TRUE(settle_write({}, 3, "a paste").has_value());
}

// A paste goes in whole with its markers or not at all: with about 3 MiB queued for
// a program that stopped reading, a paste that fits only without its end marker is
// refused, one that fits with both is queued.
TEST_F(CommandsTest, APasteIsAdmittedOrRefusedWithItsMarkers) {
    // A marker inside the pasted text is stripped before wrapping, so it cannot end bracketed mode
    // early. Without bracketing, no markers are added and any that were in the text are removed.
    EXPECT_EQ(paste_bytes("a\x1b[201~b", true), "\x1b[200~ab\x1b[201~");
    EXPECT_EQ(paste_bytes("a\x1b[200~b", false), "ab");

    pty::unix::Pty& pty = deaf_pane().pty;
    // 3 << 20 is 3 MiB queued for a pane whose program never reads.
    fill(pty, 3 << 20);
    const std::size_t room = max_queued_input - pty.pending_input();
    // The start and end markers are six bytes each.
    const std::size_t markers = 12;

    // room - 6 bytes of text plus 12 marker bytes is 6 bytes over the room. Text and start marker
    // alone would fit exactly, yet nothing is queued.
    auto refused = pty.write_all(paste_bytes(std::string(room - markers / 2, 'p'), true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriteError::Kind::Refused);
    EXPECT_EQ(pty.pending_input(), max_queued_input - room) << "not even its start marker";
    // room - 12 bytes of text plus 12 marker bytes fills the queue exactly.
    ASSERT_TRUE(pty.write_all(paste_bytes(std::string(room - markers, 'p'), true)));
    EXPECT_EQ(pty.pending_input(), max_queued_input);
}

// The key actions on tabs and panes need no window; the others are left to the App.
TEST_F(CommandsTest, PaneActionsRunAgainstTheTabs) {
    // Each call builds a fresh target, so every action sees the tab state left by the previous
    // one.
    auto act = [&](const Action& action) {
        CommandTarget t = target();
        return execute_pane_action(t, action);
    };
    // Actions that need the window return false, leaving them to the App.
    EXPECT_EQ(act(Action::Copy), false);
    EXPECT_EQ(act(Action::IncreaseFontSize), false);

    EXPECT_EQ(act(Action::SplitHorizontal), true);
    ASSERT_EQ(active().panes.size(), 2u);
    EXPECT_EQ(active().panes.at(1).width + active().panes.at(0).width, width) << "laid out";
    EXPECT_EQ(act(Action::FocusLeft), true);
    EXPECT_EQ(active().focused, 0u);
    const auto left = active().panes.at(0).width;
    // A positive resize of the focused left pane widens it.
    EXPECT_EQ(act(Action::resize(Action::ResizeRight, 10)), true);
    EXPECT_GT(active().panes.at(0).width, left);
    EXPECT_EQ(act(Action::ClosePane), true);
    EXPECT_EQ(active().panes.size(), 1u);

    EXPECT_EQ(act(Action::NewTab), true);
    EXPECT_EQ(tabs->tabs.size(), 2u);
    // Tab 1 selects the first tab in tab_order.
    EXPECT_EQ(act(Action::with_number(Action::Tab, 1)), true);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);
    EXPECT_EQ(act(Action::CloseTab), true);
    EXPECT_EQ(tabs->tabs.size(), 1u);

    // A refused send is logged, not an error.
    ui::pane::Pane& pane = deaf_pane();
    // The queue is full, so the text is refused: it is logged, the action still counts as handled,
    // and nothing is added to the queue.
    fill(pane.pty, max_queued_input);
    EXPECT_EQ(act(Action::send_text("more")), true);
    EXPECT_EQ(pane.pty.pending_input(), max_queued_input);
}

}  // namespace
}  // namespace kelvane::app
