#pragma once

// When the main loop draws and how long it waits for its descriptors.

#include <chrono>

namespace kelvane::app {

// Spaces frames at the display rate while output streams in, so that the loop spends
// its time reading the pseudo-terminals rather than drawing. Output after a quiet
// spell (a key's echo, a command's first lines) is drawn at once; only a frame that
// output asks for within an interval after a frame that output caused waits. The
// interval is the display rate, or longer when the frame's own work takes more than a
// fifth of it: a slow (software) driver then never holds reading up for more than
// that share. Only the frame's work counts, not its waits (for a vblank, for the
// display's sync): a display that paces presentation must not stretch the interval.
// Frames drawn without a change (continuous rendering) come at most one an interval,
// so that an event that changes nothing yet (a key awaiting its echo) does not start a
// frame that the echo would then wait for.
//
// The loop's wait: none while output is left unread, until an owed frame's slot or
// the next continuous frame, else the idle interval.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    // Processor time used so far; by default that of every thread of the process.
    using CpuClock = std::chrono::nanoseconds (*)();
    static std::chrono::nanoseconds process_cpu_time();
    static constexpr std::chrono::milliseconds interval{16};
    static constexpr int drawing_share = 5;  // the interval is at least this many frames' work

    explicit FramePacer(CpuClock cpu = process_cpu_time) : cpu_(cpu) {}

    // Whether to draw a frame now, given whether something visible `changed` since the
    // last frame, whether frames are drawn without a change too (`continuous`) and
    // whether this iteration read pane `output`. A changed frame held back is owed.
    bool admit(bool changed, bool continuous, bool output, Clock::time_point now);
    // A frame is drawn from `now` on, until `end`. Its own work is the processor time
    // it took, on this thread or in a software driver's threads, and never more than
    // it lasted: waiting for a vblank or for the display's sync takes none.
    void begin(Clock::time_point now);
    void end(bool output, Clock::time_point now);
    // A frame was drawn from `now` on; `work` is its own work, without its waits.
    void drawn(bool output, Clock::time_point now, Clock::duration work = {});
    // Whether reading stopped this iteration with output left unread.
    void read(bool backlog) { backlog_ = backlog; }

    // The loop's next wait in milliseconds.
    int timeout_ms(Clock::time_point now) const;
    bool owed() const { return owed_; }

private:
    CpuClock cpu_;
    Clock::time_point started_{};
    std::chrono::nanoseconds started_cpu_{};
    Clock::time_point last_frame_{};
    Clock::duration spacing_ = interval;
    bool last_frame_had_output_ = false;
    bool owed_ = false;
    bool backlog_ = false;
    bool continuous_ = false;
};

}  // namespace kelvane::app
