#pragma once

// When the main loop draws and how long it waits for its descriptors.

#include <chrono>

namespace kelvane::app {

// Keeps frames within a budget of the loop's time, so that the loop spends it reading
// the pseudo-terminals rather than drawing.
//
// While output streams in (read in this iteration or less than `quiet` before), a frame
// that shows it starts at least `interval` after the last one and at least
// `drawing_share` times that frame's work after its start: cheap frames come at the
// display rate, expensive ones less often, and drawing never takes more than a
// `drawing_share`th of the loop while it streams. The frame held back is owed; it is
// drawn at its slot, or `quiet` after the output stops, so the last frame of a stream
// shows the final screen at once. Frames drawn without a change (continuous rendering)
// are spaced the same way, from the last frame of any kind.
//
// Frames a user waits on are not held by the budget: a change that no output made (a
// key's action, a selection, a resize), output after a spell without streaming frames
// (a key's echo, a command's first lines), and, for `typed` after a key or a button
// press, frames that show streaming output, which then come at the display rate so that
// what was typed into a stream is drawn within about two frames. Only a slow frame (its
// work over `slow`) holds these too, until as long again has passed after it: frames
// that take long never take more than half of the loop, and keys and control requests
// are answered between them.
//
// Only the frame's work counts, not its waits (for a vblank, for the display's sync): a
// display that paces presentation must not stretch the spacing.
//
// The loop's wait: none while output is left unread, until an owed frame's slot (or the
// end of the quiet that shows the output stopped) or the next continuous frame, else
// the idle interval.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    // Processor time used so far; by default that of every thread of the process.
    using CpuClock = std::chrono::nanoseconds (*)();
    static std::chrono::nanoseconds process_cpu_time();
    static constexpr std::chrono::milliseconds interval{16};
    // While output streams, a frame's start is at least this many times its work apart
    // from the next one's.
    static constexpr int drawing_share = 20;
    // Output that has paused this long no longer streams.
    static constexpr std::chrono::milliseconds quiet{16};
    // How long after a key or button press streaming frames come at the display rate.
    static constexpr std::chrono::milliseconds typed_span{100};
    // A frame whose work passes this holds every following frame for as long again.
    static constexpr std::chrono::milliseconds slow{50};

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
    // `output`: it shows output read in this iteration.
    void drawn(bool output, Clock::time_point now, Clock::duration work = {});
    // Whether reading stopped this iteration with output left unread.
    void read(bool backlog) { backlog_ = backlog; }
    // A key or a button was pressed: what it makes the program print is awaited.
    void typed(Clock::time_point now) {
        typed_ = now;
        seen_typed_ = true;
        typed_now_ = true;
    }

    // The loop's next wait in milliseconds.
    int timeout_ms(Clock::time_point now) const;
    bool owed() const { return owed_; }

private:
    bool streaming(Clock::time_point now) const { return seen_output_ && now - last_output_ < quiet; }
    enum class Kind { Awaited, Typed, Budgeted };
    // The earliest start of the next frame of that kind.
    Clock::time_point slot(Kind kind) const;

    CpuClock cpu_;
    Clock::time_point started_{};
    std::chrono::nanoseconds started_cpu_{};
    Clock::time_point last_frame_{};
    Clock::duration work_{};
    Clock::time_point last_output_{};
    Clock::time_point typed_{};
    bool seen_output_ = false;
    bool seen_typed_ = false;
    bool typed_now_ = false;  // since the last admit
    Clock::time_point due_{};  // when the owed frame may be drawn
    // Output was read since the last frame; the last frame showed output.
    bool output_pending_ = false;
    bool output_frame_ = false;
    bool drawn_any_ = false;
    bool owed_ = false;
    bool backlog_ = false;
    bool continuous_ = false;
};

}  // namespace kelvane::app
