// The loop's wait set: entries grouped by owner, what the wait reports for each, and
// a font lookup's pipe waking the wait.

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "app/core/wait_set.hpp"
#include "render/font.hpp"

namespace kelvane::app {
namespace {

using Owner = WaitSet::Owner;

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int read_end() const { return fds[0]; }
    void fill() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Each owner sees only its own entries, some owners none; the same descriptor waited
// on by two owners for different events is ready for the one whose event came. A
// second pass over a cleared set starts afresh.
TEST(WaitSet, EachOwnerSeesItsOwnEntries) {
    Pipe signals, x, idle, pane, font;
    WaitSet set;
    set.add(Owner::Signals, signals.read_end(), POLLIN);
    set.add(Owner::X11, x.read_end(), POLLIN);
    // No control descriptors; a pane waited on for room and for output.
    set.add(Owner::PtyWrite, pane.read_end(), POLLOUT);
    set.add(Owner::PtyRead, idle.read_end(), POLLIN);
    set.add(Owner::PtyRead, pane.read_end(), POLLIN);
    set.add(Owner::Fonts, font.read_end(), POLLIN);
    ASSERT_EQ(set.size(), 6u);
    pane.fill();
    x.fill();

    ASSERT_EQ(set.wait(10'000).value(), 2u);
    EXPECT_EQ(set.revents(Owner::Signals), 0);
    EXPECT_EQ(set.revents(Owner::X11), POLLIN);
    EXPECT_TRUE(set.entries(Owner::Control).empty());
    EXPECT_EQ(set.revents(Owner::Control), 0);
    EXPECT_FALSE(set.ready(Owner::PtyWrite, pane.read_end())) << "a pipe's read end never has room";
    ASSERT_EQ(set.entries(Owner::PtyRead).size(), 2u);
    EXPECT_EQ(set.entries(Owner::PtyRead)[0].fd, idle.read_end());
    EXPECT_FALSE(set.ready(Owner::PtyRead, idle.read_end()));
    EXPECT_TRUE(set.ready(Owner::PtyRead, pane.read_end()));
    EXPECT_FALSE(set.ready(Owner::PtyRead, x.read_end())) << "ready, but another owner's";
    EXPECT_EQ(set.revents(Owner::Fonts), 0);

    set.clear();
    EXPECT_EQ(set.size(), 0u);
    set.add(Owner::X11, idle.read_end(), POLLIN);
    set.add(Owner::Fonts, font.read_end(), POLLIN);
    ASSERT_EQ(set.wait(0).value(), 0u);
    for (Owner owner : {Owner::Signals, Owner::X11, Owner::Control, Owner::PtyWrite, Owner::PtyRead, Owner::Fonts}) {
        EXPECT_EQ(set.revents(owner), 0);
    }
    EXPECT_TRUE(set.entries(Owner::PtyRead).empty());
    EXPECT_EQ(set.entries(Owner::Fonts).size(), 1u);
}

// A character that only fontconfig can find starts an fc-list run; its pipe wakes a
// wait that has no other reason to end, and the collected result draws the glyph for
// real. U+27BF is, among the DejaVu fonts, only in DejaVu Sans Mono Bold.
TEST(WaitSet, AFinishedFontLookupWakesTheWait) {
    auto made = render::font::FontCache::create("DejaVu Sans Mono", 14.0f);
    ASSERT_TRUE(made.has_value());
    render::font::FontCache cache = std::move(*made);
    ASSERT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
    ASSERT_TRUE(cache.lookups_pending());

    WaitSet set;
    bool collected = false;
    for (int i = 0; i < 1000 && cache.lookups_pending(); ++i) {
        set.clear();
        const std::vector<int> fds = cache.lookup_fds();
        for (int fd : fds) set.add(Owner::Fonts, fd, POLLIN);
        if (fds.empty()) {
            // The output is complete and the program is about to end: the loop learns
            // of that through its signal descriptor.
            ::usleep(1000);
            collected = cache.collect_lookups() || collected;
            continue;
        }
        // Far longer than any lookup: only the pipe can end this wait in time.
        auto woke = set.wait(60'000);
        ASSERT_TRUE(woke.has_value());
        ASSERT_GT(*woke, 0u) << "the wait ran out";
        ASSERT_NE(set.revents(Owner::Fonts), 0);
        collected = cache.collect_lookups() || collected;
    }
    EXPECT_TRUE(collected);
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_FALSE(cache.rasterize(U'\u27BF', 0).provisional);
}

}  // namespace
}  // namespace kelvane::app
