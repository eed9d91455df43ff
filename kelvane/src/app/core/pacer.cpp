#include "app/core/pacer.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>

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

bool FramePacer::admit(bool changed, bool continuous, bool output, Clock::time_point now) {
    continuous_ = continuous;
    owed_ = changed && output && last_frame_had_output_ && now - last_frame_ < spacing_;
    if (changed) return !owed_;
    return continuous && now - last_frame_ >= interval;
}

void FramePacer::drawn(bool output, Clock::time_point now, Clock::duration work) {
    last_frame_ = now;
    spacing_ = std::max<Clock::duration>(interval, work * drawing_share);
    last_frame_had_output_ = output;
    owed_ = false;
}

int FramePacer::timeout_ms(Clock::time_point now) const {
    if (backlog_) return 0;
    const int idle = static_cast<int>(interval.count());
    if (!owed_ && !continuous_) return idle;
    const auto left = last_frame_ + (owed_ ? spacing_ : interval) - now;
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only hold the frame again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, idle));
}

}  // namespace kelvane::app
