#include "app/core/pacer.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kelvane::app {

std::chrono::nanoseconds FramePacer::process_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void FramePacer::begin(Clock::time_point now) {
    started_ = now;
    started_cpu_ = cpu_();
}

void FramePacer::end(bool output, Clock::time_point now) {
    const Clock::duration took = now - started_;
    drawn(output, started_, std::min<Clock::duration>(took, cpu_() - started_cpu_));
}

FramePacer::Clock::time_point FramePacer::slot(Kind kind) const {
    if (!drawn_any_) return {};
    const Clock::duration held = work_ > slow ? 2 * work_ : Clock::duration::zero();
    switch (kind) {
    case Kind::Awaited: return last_frame_ + held;
    case Kind::Typed: return last_frame_ + std::max<Clock::duration>(interval, held);
    case Kind::Budgeted: break;
    }
    return last_frame_ + std::max<Clock::duration>(interval, work_ * drawing_share);
}

bool FramePacer::admit(bool changed, bool continuous, bool output, Clock::time_point now) {
    continuous_ = continuous;
    if (output) {
        last_output_ = now;
        seen_output_ = true;
        output_pending_ = true;
    }
    owed_ = false;
    // In the iteration that handled a key the program has not answered yet: a frame now
    // would only hold up the one that shows its answer.
    const bool answer_awaited = std::exchange(typed_now_, false);
    if (!changed) return continuous && !answer_awaited && now >= slot(Kind::Budgeted);
    if (answer_awaited) {
        owed_ = true;
        due_ = now;
        return false;
    }
    Kind kind = Kind::Awaited;
    if (streaming(now) && output_frame_) {
        kind = seen_typed_ && now - typed_ < typed_span ? Kind::Typed : Kind::Budgeted;
    }
    const Clock::time_point due = slot(kind);
    if (now >= due) return true;
    owed_ = true;
    // Output that stops streams no more after `quiet`: its frame is awaited from then on.
    due_ = kind == Kind::Awaited ? due : std::min(due, std::max(last_output_ + quiet, slot(Kind::Awaited)));
    return false;
}

void FramePacer::drawn(bool output, Clock::time_point now, Clock::duration work) {
    last_frame_ = now;
    work_ = work;
    output_frame_ = output || output_pending_;
    output_pending_ = false;
    drawn_any_ = true;
    owed_ = false;
}

int FramePacer::timeout_ms(Clock::time_point now) const {
    if (backlog_) return 0;
    const int idle = static_cast<int>(interval.count());
    if (!owed_ && !continuous_) return idle;
    const auto left = (owed_ ? due_ : slot(Kind::Budgeted)) - now;
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only hold the frame again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, idle));
}

}  // namespace kelvane::app
