// Reading passes over real panes: the pass bound, and the turn going round the panes.

#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

#include "app/core/reading.hpp"
#include "ui/tests/panes_helpers.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using ui::manager::TabManager;
using PaneKey = TabManager::PaneKey;

class ReadingTest : public ui::testing::ShellTest {
protected:
    // Three tabs of one pane each, every pane running `program`.
    void start(const std::string& program) {
        auto made = TabManager::create(home.script("prog", program), 40, 320, 8.0f, 16.0f, 160, std::nullopt);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        tabs.emplace(std::move(*made));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(tabs->new_tab_with_command(320, 160, std::nullopt, std::nullopt));
        tabs->for_each_pane_from({}, [&](PaneKey key, ui::pane::Pane&) { keys.push_back(key); });
        ASSERT_EQ(keys.size(), 3u);
    }
    // Waits until every master has output.
    bool all_readable() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds;
            tabs->for_each_pane([&](ui::pane::Pane& p) { fds.push_back({p.pty.master(), POLLIN, 0}); });
            ::poll(fds.data(), fds.size(), 0);
            if (std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; })) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::optional<TabManager> tabs;
    std::vector<PaneKey> keys;
};

const auto every_pane = [](const ui::pane::Pane&) { return true; };

// A pass that reaches its bound stops, and the next one begins with the pane after the
// last one read: with a bound of one byte, each pass reads one chunk, pane after pane.
TEST_F(ReadingTest, ThePassBoundHandsTheTurnToTheNextPane) {
    start("exec yes kelvane");
    PaneReader reader(1);
    for (int pass = 0; pass < 7; ++pass) {
        ASSERT_TRUE(all_readable());
        const PaneReader::Pass done = reader.pass(*tabs, every_pane);
        EXPECT_GT(done.bytes, 0u);
        EXPECT_LE(done.bytes, 4096u) << "one chunk";
        EXPECT_TRUE(done.backlog);
        const PaneKey read = keys[pass % 3];
        EXPECT_EQ(reader.next(), (PaneKey{read.tab, read.pane + 1})) << "pass " << pass;
    }

    // A larger bound under the same flood: never more than one chunk beyond it, and a
    // pass that stops short of it has found every pane empty or at its cap.
    PaneReader bounded(64 * 1024, 16 * 1024);
    for (int pass = 0; pass < 10; ++pass) {
        ASSERT_TRUE(all_readable());
        const PaneReader::Pass done = bounded.pass(*tabs, every_pane);
        EXPECT_LT(done.bytes, 64u * 1024 + 4096);
        EXPECT_LE(done.bytes, 3u * (16 * 1024 + 4096));
        EXPECT_TRUE(done.backlog || done.bytes < 64u * 1024);
    }
}

// Only the panes the caller names are read; every pane still finishes its pass.
TEST_F(ReadingTest, OnlyReadablePanesAreRead) {
    start("printf 'hello'\nexec sleep 30");
    ASSERT_TRUE(all_readable());
    const PaneKey second = keys[1];
    PaneReader reader;
    std::size_t asked = 0;
    const PaneReader::Pass none = reader.pass(*tabs, [&](const ui::pane::Pane&) {
        ++asked;
        return false;
    });
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_FALSE(none.backlog);
    EXPECT_EQ(reader.next(), PaneKey{});

    ui::pane::Pane* only = &tabs->tabs.at(second.tab).panes.at(second.pane);
    const PaneReader::Pass one = reader.pass(*tabs, [&](const ui::pane::Pane& p) { return &p == only; });
    EXPECT_EQ(one.bytes, 5u);
    EXPECT_FALSE(one.backlog);
    EXPECT_EQ(only->terminal.grid.line(0).cells[0].c, U'h');
    EXPECT_EQ(reader.next(), (PaneKey{second.tab, second.pane + 1}));
    tabs->for_each_pane([&](ui::pane::Pane& p) {
        if (&p != only) {
            EXPECT_NE(p.terminal.grid.line(0).cells[0].c, U'h');
        }
    });
}

}  // namespace
}  // namespace kelvane::app
