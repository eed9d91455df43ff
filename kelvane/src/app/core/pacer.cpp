#include "app/core/pacer.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvane::app {

bool FramePacer::admit(bool due, bool output, Clock::time_point now) {
    owed_ = due && output && last_frame_had_output_ && now - last_frame_ < spacing_;
    return due && !owed_;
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
    if (!owed_) return idle;
    const auto left = last_frame_ + spacing_ - now;
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only hold the frame again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, idle));
}

}  // namespace kelvane::app
