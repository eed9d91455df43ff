// The loop's readiness set: dispatch in the order of the loop's steps, and a font
// lookup's pipe waking the wait.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/core/ready.hpp"
#include "render/font.hpp"

namespace kelvane::app {
namespace {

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

constexpr Step all_steps[] = {Step::Signals, Step::X11,      Step::Control, Step::PtyWrite,
                              Step::PtyRead, Step::Children, Step::Frame};

// Descriptors added in the reverse of the loop's order and made ready in a shuffled
// order are still handled step by step; within a step the descriptors come before the
// step's own handlers, which run whether or not anything was ready.
TEST(ReadySet, DispatchFollowsTheLoopsStepsWhateverBecameReadyFirst) {
    std::vector<Pipe> pipes(std::size(all_steps));
    Pipe idle;
    std::vector<std::string> calls;
    ReadySet set;
    for (std::size_t i = std::size(all_steps); i-- > 0;) {
        const std::string name = std::to_string(i);
        set.on_step(all_steps[i], [&calls, name]() -> ReadySet::Result {
            calls.push_back("step " + name);
            return {};
        });
        set.add(pipes[i].read_end(), POLLIN, all_steps[i], [&calls, name](short revents) -> ReadySet::Result {
            EXPECT_TRUE(revents & POLLIN);
            calls.push_back("fd " + name);
            return {};
        });
    }
    set.add(idle.read_end(), POLLIN, Step::Signals, [&](short) -> ReadySet::Result {
        calls.push_back("idle");
        return {};
    });
    for (std::size_t i : {4, 0, 6, 2, 5, 1, 3}) pipes[i].fill();

    auto woke = set.wait(10'000);
    ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(*woke, std::size(all_steps));
    ASSERT_TRUE(set.dispatch().has_value());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(all_steps); ++i) {
        expected.push_back("fd " + std::to_string(i));
        expected.push_back("step " + std::to_string(i));
    }
    EXPECT_EQ(calls, expected);

    // Nothing ready: only the steps run.
    calls.clear();
    set.clear();
    set.add(idle.read_end(), POLLIN, Step::X11, [&](short) -> ReadySet::Result {
        calls.push_back("idle");
        return {};
    });
    set.on_step(Step::Frame, [&]() -> ReadySet::Result {
        calls.push_back("frame");
        return {};
    });
    ASSERT_EQ(set.wait(0).value(), 0u);
    ASSERT_TRUE(set.dispatch().has_value());
    EXPECT_EQ(calls, std::vector<std::string>{"frame"});
}

// A failing handler ends the dispatch with its error: later steps do not run.
TEST(ReadySet, AFailureStopsTheDispatch) {
    Pipe x;
    x.fill();
    std::vector<std::string> calls;
    ReadySet set;
    set.on_step(Step::Frame, [&]() -> ReadySet::Result {
        calls.push_back("frame");
        return {};
    });
    set.add(x.read_end(), POLLIN, Step::X11, [&](short) -> ReadySet::Result { return std::unexpected(Error("boom")); });
    set.on_step(Step::X11, [&]() -> ReadySet::Result {
        calls.push_back("x11 step");
        return {};
    });
    set.on_step(Step::Signals, [&]() -> ReadySet::Result {
        calls.push_back("signals");
        return {};
    });
    ASSERT_EQ(set.wait(10'000).value(), 1u);
    auto done = set.dispatch();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "boom");
    EXPECT_EQ(calls, std::vector<std::string>{"signals"});
}

// A character that only fontconfig can find starts an fc-list run; its pipe wakes a
// wait that has no other reason to end, and the collected result draws the glyph for
// real. U+27BF is, among the DejaVu fonts, only in DejaVu Sans Mono Bold.
TEST(ReadySet, AFinishedFontLookupWakesTheWait) {
    auto made = render::font::FontCache::create("DejaVu Sans Mono", 14.0f);
    ASSERT_TRUE(made.has_value());
    render::font::FontCache cache = std::move(*made);
    ASSERT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
    ASSERT_TRUE(cache.lookups_pending());

    ReadySet set;
    bool collected = false;
    for (int i = 0; i < 1000 && cache.lookups_pending(); ++i) {
        set.clear();
        const std::vector<int> fds = cache.lookup_fds();
        for (int fd : fds) {
            set.add(fd, POLLIN, Step::Frame, [&](short) -> ReadySet::Result {
                collected = cache.collect_lookups() || collected;
                return {};
            });
        }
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
        ASSERT_TRUE(set.dispatch().has_value());
    }
    EXPECT_TRUE(collected);
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_FALSE(cache.rasterize(U'\u27BF', 0).provisional);
}

}  // namespace
}  // namespace kelvane::app
