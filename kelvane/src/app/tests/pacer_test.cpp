// When frames are drawn and how long the loop waits, on a clock the tests move.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "app/core/pacer.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using Duration = Clock::duration;

std::chrono::nanoseconds cpu_used{};
std::chrono::nanoseconds fake_cpu() { return cpu_used; }

// Frames follow output at once after frames without it and are spaced an interval apart
// while output keeps coming, also across iterations that read nothing; other frames are
// never held.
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
        {21ms, true, false, false},  // woken without output while it streams: still held
        {25ms, true, true, false},
        {34ms, true, false, false},
        {35ms, true, true, true},
        {36ms, true, true, false},
        {60ms, true, false, true},   // the stream stopped
        {61ms, true, true, false},   // it resumes within the interval of the frame that showed its end
        {90ms, true, false, true},
        {110ms, true, false, true},  // a change without output
        {111ms, true, true, true},   // output after a frame without output: at once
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
}

// A frame whose work took 5 ms spaces the next frame that shows streaming output
// 100 ms after its start; the wait ends when the output has paused for 16 ms, or at the
// slot, and never passes the idle interval.
TEST(FramePacer, ExpensiveFramesComeLessOften) {
    const auto t0 = Clock::time_point{} + 1h;
    FramePacer pacer;
    pacer.drawn(true, t0, 5ms);
    EXPECT_FALSE(pacer.admit(true, false, true, t0 + 30ms));
    EXPECT_EQ(pacer.timeout_ms(t0 + 30ms), 16) << "woken when the output has paused";
    EXPECT_FALSE(pacer.admit(true, false, false, t0 + 45ms));
    EXPECT_TRUE(pacer.admit(true, false, false, t0 + 46ms)) << "the output stopped: its last frame at once";
    pacer.drawn(false, t0 + 46ms, 5ms);
    EXPECT_FALSE(pacer.admit(true, false, true, t0 + 47ms)) << "it resumes";
    EXPECT_FALSE(pacer.admit(true, false, true, t0 + 140ms));
    EXPECT_EQ(pacer.timeout_ms(t0 + 140ms), 6) << "woken at the slot";
    EXPECT_TRUE(pacer.admit(true, false, true, t0 + 146ms));
    pacer.drawn(true, t0 + 146ms, 500us);
    EXPECT_TRUE(pacer.admit(true, false, true, t0 + 162ms)) << "a fast frame gives the display rate back";

    // Frames that a user waits on are not held by the budget.
    FramePacer awaited;
    awaited.drawn(true, t0, 10ms);
    EXPECT_TRUE(awaited.admit(true, false, false, t0 + 30ms)) << "a change without streaming output";
    awaited.drawn(false, t0 + 30ms, 10ms);
    EXPECT_TRUE(awaited.admit(true, false, true, t0 + 31ms)) << "output after a frame without output";
    awaited.drawn(true, t0 + 31ms, 10ms);
    awaited.typed(t0 + 45ms);
    EXPECT_FALSE(awaited.admit(true, false, true, t0 + 45ms)) << "the key's iteration waits for its answer";
    EXPECT_EQ(awaited.timeout_ms(t0 + 45ms), 0);
    EXPECT_FALSE(awaited.admit(true, false, true, t0 + 46ms));
    EXPECT_TRUE(awaited.admit(true, false, true, t0 + 47ms)) << "after a key, streaming output at the display rate";
    awaited.drawn(true, t0 + 47ms, 10ms);
    EXPECT_FALSE(awaited.admit(true, false, true, t0 + 60ms));
    EXPECT_TRUE(awaited.admit(true, false, true, t0 + 63ms));
    awaited.drawn(true, t0 + 63ms, 10ms);
    EXPECT_FALSE(awaited.admit(true, false, true, t0 + 150ms)) << "100 ms after the key the budget is back";
    EXPECT_TRUE(awaited.admit(true, false, true, t0 + 263ms));

    // A slow frame holds every kind of frame for as long again after it.
    FramePacer slow;
    slow.drawn(false, t0, 400ms);
    EXPECT_FALSE(slow.admit(true, false, false, t0 + 500ms));
    EXPECT_EQ(slow.timeout_ms(t0 + 500ms), 16);
    EXPECT_EQ(slow.timeout_ms(t0 + 790ms), 10);
    EXPECT_TRUE(slow.admit(true, false, false, t0 + 800ms));
}

// Without vsync an unchanged frame is drawn once an interval (further apart when frames
// are expensive), counted from the last frame of any kind, and the wait ends at its
// time; an event that changes nothing (a key whose echo is still on its way) starts no
// frame, so the echo is drawn the moment it is read instead of after a frame of
// unchanged content.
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
    pacer.drawn(false, t0 + 21ms + 300us, 2500us);
    EXPECT_EQ(pacer.timeout_ms(t0 + 40ms), 16) << "a 2.5 ms frame: the next one 50 ms after it";
    EXPECT_FALSE(pacer.admit(false, true, false, t0 + 70ms));
    EXPECT_TRUE(pacer.admit(false, true, false, t0 + 71ms + 300us));
    pacer.drawn(false, t0 + 71ms + 300us);
    pacer.typed(t0 + 87ms + 300us);
    EXPECT_FALSE(pacer.admit(false, true, false, t0 + 87ms + 300us)) << "not in the iteration of a key";
    EXPECT_EQ(pacer.timeout_ms(t0 + 100ms), 0) << "late: at once";

    // With vsync nothing is drawn without a change, and the wait is the idle interval.
    FramePacer dirty_only;
    dirty_only.drawn(false, t0);
    EXPECT_FALSE(dirty_only.admit(false, false, false, t0 + 30ms));
    EXPECT_EQ(dirty_only.timeout_ms(t0 + 30ms), 16);
}

// A loop that streams output on a display whose presentation blocks until the next
// 16 ms vblank: each frame works 0.5 ms of processor time and then waits for the
// vblank. Counting only the work, frames follow each other at the display rate; a driver
// that spins through the wait does work all along, which stretches the spacing to
// `drawing_share` times the frame's length.
TEST(FramePacer, APresentThatWaitsForTheVblankIsNotDrawingTime) {
    constexpr auto vblank = 16ms;
    constexpr auto work = 500us;
    constexpr auto read_pass = 1ms;
    auto frames_with = [&](bool spinning) {
        FramePacer pacer(fake_cpu);
        const auto t0 = Clock::time_point{} + 1h;
        auto t = t0;
        std::vector<Duration> starts;
        while (t - t0 < 400ms) {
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
    FramePacer pacer(fake_cpu);
    const auto t0 = Clock::time_point{} + 1h;
    pacer.begin(t0);
    cpu_used += 60ms;
    pacer.end(true, t0 + 10ms);
    EXPECT_FALSE(pacer.admit(true, false, true, t0 + FramePacer::drawing_share * 10ms - 1ms));
    EXPECT_TRUE(pacer.admit(true, false, true, t0 + FramePacer::drawing_share * 10ms)) << "spaced by 10 ms of work, not 60";
}

// A main loop on the fake clock. A pane streams output until `stream_end`: readable at
// once (the reader is the bottleneck), or one burst every `burst_every` (the writer
// is), each read taking `read_pass`. Frames work `work` on the loop's thread; after each
// one the display wakes the loop once more, `completion` later, with nothing to read (a
// completion event). Keys arrive at `keys`; the program answers each `answer` after
// the loop wrote it.
struct Loop {
    Duration stream_end{};
    std::optional<Duration> burst_every{};
    Duration read_pass = 2ms;
    Duration work = 3ms;
    Duration completion = 500us;
    bool continuous = false;
    std::vector<Duration> keys{};
    Duration answer = 1ms;

    struct Frame {
        Duration start, end;
    };
    std::vector<Frame> frames{};
    std::vector<Duration> handled{};   // when the loop handled each key
    std::vector<Duration> answered{};  // when a frame that shows each key's answer ended
    Duration last_read{};            // when the last output was read

    void run(Duration until) {
        FramePacer pacer(fake_cpu);
        const auto t0 = Clock::time_point{} + 1h;
        Duration t{};
        Duration next_burst{};
        std::optional<Duration> wake_up;  // the display's event
        std::vector<std::pair<std::size_t, Duration>> answers;  // key, when it arrives
        std::vector<std::size_t> unshown;                       // answers read, not yet drawn
        std::size_t next_key = 0;
        bool dirty = false;
        answered.assign(keys.size(), Duration::max());
        while (t < until) {
            Duration wake = t + std::chrono::milliseconds(pacer.timeout_ms(t0 + t));
            if (t < stream_end) wake = std::min(wake, std::max(t, burst_every ? next_burst : t));
            if (next_key < keys.size()) wake = std::min(wake, std::max(t, keys[next_key]));
            for (const auto& [key, at] : answers) wake = std::min(wake, std::max(t, at));
            if (wake_up) wake = std::min(wake, std::max(t, *wake_up));
            t = wake;
            if (wake_up && *wake_up <= t) wake_up.reset();
            for (; next_key < keys.size() && keys[next_key] <= t; ++next_key) {
                pacer.typed(t0 + t);
                handled.push_back(t);
                answers.emplace_back(next_key, t + answer);
            }
            bool output = false;
            if (t < stream_end && (!burst_every || next_burst <= t)) {
                t += read_pass;
                cpu_used += read_pass;
                output = true;
                if (burst_every) next_burst = t + *burst_every;
                last_read = t;
            }
            std::erase_if(answers, [&](const auto& a) {
                if (a.second > t) return false;
                unshown.push_back(a.first);
                output = true;
                return true;
            });
            pacer.read(t < stream_end && !burst_every);
            dirty = dirty || output;
            if (!pacer.admit(dirty, continuous, output, t0 + t)) continue;
            const Duration start = t;
            pacer.begin(t0 + t);
            t += work;
            cpu_used += work;
            pacer.end(output, t0 + t);
            frames.push_back({start, t});
            for (std::size_t key : unshown) answered[key] = t;
            unshown.clear();
            dirty = false;
            wake_up = t + completion;
        }
    }

    // The frames' share of [from, to) and the shortest time between two frames' starts.
    double share(Duration from, Duration to) const {
        Duration drawing{};
        for (const Frame& f : frames) {
            if (f.start >= from && f.end <= to) drawing += f.end - f.start;
        }
        return std::chrono::duration<double>(drawing) / std::chrono::duration<double>(to - from);
    }
    Duration shortest_gap(Duration from, Duration to) const {
        Duration gap = Duration::max();
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (frames[i - 1].start >= from && frames[i].start < to) gap = std::min(gap, frames[i].start - frames[i - 1].start);
        }
        return gap;
    }
};

// While a stream keeps the loop reading, frames take at most their share of its time
// and come at most at the display rate, also when the writer is the slower side and the
// loop is woken between bursts with nothing to read; the last frame shows the end of
// the stream at once.
TEST(FramePacer, FramesStayWithinTheirShareWhileOutputStreams) {
    struct Case {
        const char* name;
        Duration work;
        std::optional<Duration> burst_every;
    };
    const Case cases[] = {
        {"cheap frames, the reader is the slower side", 500us, std::nullopt},
        {"cheap frames, the writer is the slower side", 500us, 1ms},
        {"ASCII lines on a software driver", 3ms, 1ms},
        {"dense cells on a software driver", 40ms, std::nullopt},
        {"dense cells, the writer is the slower side", 40ms, 3ms},
    };
    for (const Case& c : cases) {
        Loop loop{.stream_end = 3s, .burst_every = c.burst_every, .work = c.work};
        loop.run(4s);
        ASSERT_GE(loop.frames.size(), 3u) << c.name;
        const Duration gap = std::max<Duration>(FramePacer::interval, FramePacer::drawing_share * c.work);
        EXPECT_GE(loop.shortest_gap(100ms, 3s), gap) << c.name;
        EXPECT_LE(loop.share(100ms, 3s), 1.05 / FramePacer::drawing_share) << c.name;
        const Loop::Frame& last = loop.frames.back();
        EXPECT_GE(last.start, loop.last_read) << c.name << ": the last frame shows the end of the stream";
        EXPECT_LE(last.start - loop.last_read, FramePacer::quiet + 1ms) << c.name;
    }
}

// Keys typed into a stream are drawn within 100 ms while frames take up to 40 ms, and
// the budget holds again between them; while frames take seconds (a huge window), keys
// are handled within 2 s and frames take at most half of the loop's time.
TEST(FramePacer, KeysAreAnsweredWhileFramesAreExpensive) {
    std::vector<Duration> keys;
    for (Duration k = 200ms; k < 3s; k += 437ms) keys.push_back(k);
    for (const Duration work : {10ms, 25ms, 40ms}) {
        Loop loop{.stream_end = 4s, .work = work, .keys = keys};
        loop.run(5s);
        ASSERT_EQ(loop.handled.size(), keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            EXPECT_LE(loop.answered[k] - keys[k], 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(work).count() << " ms frames, key " << k;
        }
        EXPECT_GE(loop.shortest_gap(3s, 4s), FramePacer::drawing_share * work) << "after the keys";
    }

    keys.clear();
    for (Duration k = 1s; k < 30s; k += 100ms) keys.push_back(k);
    struct Case {
        const char* name;
        Duration stream_end;
        bool continuous;
    };
    const Case cases[] = {
        {"continuous frames", 0s, true},
        {"a stream", 30s, false},
        {"a stream and continuous frames", 30s, true},
    };
    for (const Case& c : cases) {
        Loop loop{.stream_end = c.stream_end, .work = 1500ms, .continuous = c.continuous, .keys = keys};
        loop.run(31s);
        ASSERT_EQ(loop.handled.size(), keys.size()) << c.name;
        Duration longest{};
        for (std::size_t k = 0; k < keys.size(); ++k) longest = std::max(longest, loop.handled[k] - keys[k]);
        EXPECT_LE(longest, 2s) << c.name;
        EXPECT_LE(loop.share(1s, 30s), 0.55) << c.name;
        EXPECT_GE(loop.frames.size(), 5u) << c.name << ": the answers are still drawn";
    }
}

}  // namespace
}  // namespace kelvane::app
