// When frames are drawn and how long the loop waits, on a clock the tests move.

#include <gtest/gtest.h>

#include <vector>

#include "app/core/pacer.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// Frames follow output at once after a quiet spell and are spaced an interval apart
// while output keeps coming; other frames are never held.
TEST(FramePacer, SpacesFramesOnlyWhileOutputStreams) {
    FramePacer pacer;
    const auto t0 = Clock::now();
    EXPECT_EQ(pacer.timeout_ms(t0), 16) << "idle: the display interval";

    struct Step {
        std::chrono::milliseconds at;
        bool due, output, drawn;
    };
    const Step steps[] = {
        {0ms, true, false, true},    // an idle frame
        {3ms, true, true, true},     // output (a key's echo) after it: drawn at once
        {5ms, true, true, false},    // more output within the interval: held
        {10ms, false, true, false},  // nothing due: nothing owed
        {12ms, true, true, false},   // held again
        {19ms, true, true, true},    // an interval after the last frame
        {21ms, true, false, true},   // the output stopped: drawn at once
        {22ms, true, true, true},    // the last frame had no output: at once
        {23ms, true, true, false},
        {25ms, false, false, false},
    };
    for (const Step& step : steps) {
        const auto now = t0 + step.at;
        const bool drawn = pacer.admit(step.due, false, step.output, now);
        EXPECT_EQ(drawn, step.drawn) << step.at.count() << " ms";
        if (drawn) pacer.drawn(step.output, now);
    }

    // A held frame sets the wait so that it is drawn when its interval ends.
    FramePacer held;
    held.drawn(true, t0);
    EXPECT_FALSE(held.admit(true, false, true, t0 + 4ms));
    EXPECT_TRUE(held.owed());
    EXPECT_EQ(held.timeout_ms(t0 + 4ms), 12);
    EXPECT_EQ(held.timeout_ms(t0 + 4ms + 500us), 12);
    EXPECT_EQ(held.timeout_ms(t0 + 20ms), 0);
    held.read(true);
    EXPECT_EQ(held.timeout_ms(t0 + 4ms), 0) << "output left unread: no sleep";
    held.read(false);
    EXPECT_TRUE(held.admit(true, false, true, t0 + 16ms));

    // A frame whose own work took 10 ms spaces the next output frame 50 ms after its
    // start; the wait never passes the idle interval.
    FramePacer slow;
    slow.drawn(true, t0, 10ms);
    EXPECT_FALSE(slow.admit(true, false, true, t0 + 30ms));
    EXPECT_EQ(slow.timeout_ms(t0 + 30ms), 16);
    EXPECT_EQ(slow.timeout_ms(t0 + 40ms), 10);
    EXPECT_TRUE(slow.admit(true, false, false, t0 + 30ms)) << "a frame without output is never held";
    slow.drawn(true, t0 + 30ms, 1ms);
    EXPECT_TRUE(slow.admit(true, false, true, t0 + 46ms)) << "a fast frame gives the display rate back";
}

// Without vsync an unchanged frame is drawn once an interval, counted from the last
// frame of any kind, and the wait ends at its time; an event that changes nothing (a
// key whose echo is still on its way) starts no frame, so the echo is drawn the moment
// it is read instead of after a frame of unchanged content.
TEST(FramePacer, ContinuousFramesComeOnceAnInterval) {
    FramePacer pacer;
    const auto t0 = Clock::time_point{} + 1h;
    EXPECT_TRUE(pacer.admit(false, true, false, t0)) << "the first frame";
    pacer.drawn(false, t0);
    EXPECT_EQ(pacer.timeout_ms(t0), 16);
    EXPECT_FALSE(pacer.admit(false, true, false, t0 + 5ms)) << "a key was handled, nothing changed yet";
    EXPECT_FALSE(pacer.owed());
    EXPECT_EQ(pacer.timeout_ms(t0 + 5ms), 11) << "woken for the next continuous frame";
    EXPECT_EQ(pacer.timeout_ms(t0 + 5ms + 200us), 11);
    EXPECT_TRUE(pacer.admit(true, true, true, t0 + 5ms + 300us)) << "the echo: drawn at once";
    pacer.drawn(true, t0 + 5ms + 300us);
    EXPECT_FALSE(pacer.admit(false, true, false, t0 + 20ms)) << "counted from the echo's frame";
    EXPECT_EQ(pacer.timeout_ms(t0 + 20ms), 2);
    EXPECT_TRUE(pacer.admit(false, true, false, t0 + 21ms + 300us));
    pacer.drawn(false, t0 + 21ms + 300us);
    EXPECT_EQ(pacer.timeout_ms(t0 + 40ms), 0) << "late: at once";

    // With vsync nothing is drawn without a change, and the wait is the idle interval.
    FramePacer dirty_only;
    dirty_only.drawn(false, t0);
    EXPECT_FALSE(dirty_only.admit(false, false, false, t0 + 30ms));
    EXPECT_EQ(dirty_only.timeout_ms(t0 + 30ms), 16);
}

// A loop that streams output on a display whose presentation blocks until the next
// 16 ms vblank: each frame works 2 ms of processor time and then waits for the vblank.
// Counting only the work, frames follow each other at the display rate; a driver that
// spins through the wait does work all along, which stretches the spacing to up to
// five times the frame's length (80 ms).
std::chrono::nanoseconds cpu_used{};

TEST(FramePacer, APresentThatWaitsForTheVblankIsNotDrawingTime) {
    constexpr auto vblank = 16ms;
    constexpr auto work = 2ms;
    constexpr auto read_pass = 1ms;
    auto frames_with = [&](bool spinning) {
        FramePacer pacer([] { return cpu_used; });
        const auto t0 = Clock::time_point{} + 1h;
        auto t = t0;
        std::vector<Clock::duration> starts;
        while (t - t0 < 200ms) {
            t += read_pass;  // output read in every iteration
            cpu_used += read_pass;
            pacer.read(true);
            if (!pacer.admit(true, false, true, t)) {
                t += std::chrono::milliseconds(pacer.timeout_ms(t));
                continue;
            }
            const auto start = t;
            pacer.begin(start);
            t += work;
            cpu_used += work;
            const auto presented = t0 + ((t - t0) / vblank + 1) * vblank;  // the present returns at the next vblank
            if (spinning) cpu_used += presented - t;
            t = presented;
            pacer.end(true, t);
            starts.push_back(start - t0);
        }
        return starts;
    };

    const auto starts = frames_with(false);
    ASSERT_GE(starts.size(), 10u);
    for (std::size_t i = 2; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i] - starts[i - 1], vblank) << "frame " << i;
    }
    EXPECT_LT(frames_with(true).size() * 2, starts.size());

    // Processor time beyond the frame's length (other threads' work) is not its own.
    FramePacer pacer([] { return cpu_used; });
    const auto t0 = Clock::time_point{} + 1h;
    pacer.begin(t0);
    cpu_used += 60ms;
    pacer.end(true, t0 + 10ms);
    EXPECT_TRUE(pacer.admit(true, false, true, t0 + 50ms)) << "spaced by 5 x 10 ms, not 5 x 60 ms";
}

}  // namespace
}  // namespace kelvane::app
