// Reading passes over real panes: the pass bound, a pane's cap, the turn going round
// the panes, and the bound on replies to a child that never reads.

#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

#include "app/core/reading.hpp"
#include "tests/support/log_file.hpp"
#include "ui/tests/panes_helpers.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using ui::manager::TabManager;
using PaneKey = TabManager::PaneKey;

class ReadingTest : public ui::testing::ShellTest {
protected:
    // `count` tabs of one pane each, every pane running `program`.
    void start(const std::string& program, std::size_t count = 3) {
        auto made = TabManager::create(home.script("prog", program), 40, 320, 8.0f, 16.0f, 160, std::nullopt);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        tabs.emplace(std::move(*made));
        for (std::size_t i = 1; i < count; ++i) {
            ASSERT_TRUE(tabs->new_tab_with_command(320, 160, std::nullopt, std::nullopt));
        }
        tabs->for_each_pane_from({}, [&](PaneKey key, ui::pane::Pane&) { keys.push_back(key); });
        ASSERT_EQ(keys.size(), count);
    }
    ui::pane::Pane& first() { return tabs->tabs.at(keys[0].tab).panes.at(keys[0].pane); }
    // Waits up to 100 ms for output of the first pane.
    void wait_first() {
        pollfd fd{first().pty.master(), POLLIN, 0};
        ::poll(&fd, 1, 100);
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

// A pane's reading stops at its cap under a flood, never more than a chunk beyond, and
// says that output is left; with nothing there the pass returns at once.
TEST_F(ReadingTest, APaneIsReadUpToItsCap) {
    constexpr std::size_t cap = 16 * 1024;
    start("exec yes kelvane", 1);
    PaneReader reader(PaneReader::pass_limit, cap);
    // The kernel hands the output over in pieces: on a busy machine a pass may find the
    // master empty before the cap, so passes are repeated until one reaches it.
    bool hit = false;
    for (int i = 0; i < 500 && !hit; ++i) {
        wait_first();
        const PaneReader::Pass done = reader.pass(*tabs, every_pane);
        EXPECT_LT(done.bytes, cap + 4096);
        EXPECT_EQ(done.backlog, done.bytes >= cap);
        hit = done.backlog;
    }
    EXPECT_TRUE(hit);

    tabs.reset();
    keys.clear();
    start("printf 'hello'\nexec sleep 30", 1);
    std::size_t n = 0;
    for (int i = 0; i < 100 && n < 5; ++i) {
        wait_first();
        n += reader.pass(*tabs, every_pane).bytes;
    }
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(first().terminal.grid.line(0).cells[0].c, U'h');
    const PaneReader::Pass idle = reader.pass(*tabs, every_pane);
    EXPECT_EQ(idle.bytes, 0u) << "nothing more: returns at once";
    EXPECT_FALSE(idle.backlog);
}

// A program that floods device-attribute queries and never reads: the replies stop at
// their bound with one WARN, and typed input still has the whole of its own room.
TEST_F(ReadingTest, QueuedWritesAreBoundedForAChildThatNeverReads) {
    using pty::unix::max_queued_input;
    using pty::unix::max_queued_replies;
    test::LogFile log("warn");
    constexpr std::size_t queries = 170000;  // 26 bytes of reply each: 4.4 MB
    start("stty raw -echo\nprintf '\\033[c%.0s' $(seq " + std::to_string(queries) + ")\necho flooded\nexec sleep 30", 1);
    PaneReader reader;
    std::size_t read = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read < queries * 3 + 8 && std::chrono::steady_clock::now() < deadline) {
        wait_first();
        read += reader.pass(*tabs, every_pane).bytes;
    }
    ASSERT_EQ(read, queries * 3 + 8);
    auto& pty = first().pty;
    const std::size_t queued = pty.pending_bytes();
    EXPECT_EQ(pty.pending_replies(), queued);
    EXPECT_LE(queued, max_queued_replies);
    EXPECT_GT(queued + 26, max_queued_replies);
    EXPECT_EQ(log.count("dropping terminal replies"), 1u) << log.text();

    ASSERT_TRUE(pty.write_all(std::string_view("typed")));
    ASSERT_TRUE(pty.write_all(std::string(max_queued_input - 5, 'x')));
    EXPECT_EQ(pty.pending_input(), max_queued_input);
    EXPECT_EQ(pty.pending_bytes(), queued + max_queued_input);
    EXPECT_FALSE(pty.write_all(std::string_view("y")));
    EXPECT_EQ(log.count("dropping terminal replies"), 1u) << "one WARN per burst";
}

}  // namespace
}  // namespace kelvane::app
