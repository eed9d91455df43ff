/*
 * Registrations are rebuilt each iteration, one wait polls them all, and dispatch then walks the
 * steps in enum order, calling the handlers of the descriptors the poll marked and then each step
 * handler.
 */
#include "app/core/ready.hpp"

#include <cerrno>

namespace kelvane::app {

namespace {
// Derived from the last step, Frame; a step added after it would be skipped by dispatch unless
// this changes.
constexpr std::uint8_t step_count = static_cast<std::uint8_t>(Step::Frame) + 1;
}

void ReadySet::clear() {
    fds_.clear();
    watches_.clear();
    steps_.clear();
}

void ReadySet::add(int fd, short events, Step step, FdHandler on_ready) {
    fds_.push_back({fd, events, 0});
    watches_.push_back({step, std::move(on_ready)});
}

void ReadySet::on_step(Step step, StepHandler run) { steps_.push_back({step, std::move(run)}); }

std::expected<std::size_t, Error> ReadySet::wait(int timeout_ms) {
    const int ready = ::poll(fds_.data(), fds_.size(), timeout_ms);
    if (ready < 0) {
        if (errno != EINTR) return std::unexpected(Error::io(errno));
        // Cleared so that dispatch sees no result left over from a previous poll.
        for (auto& fd : fds_) fd.revents = 0;
        return 0;
    }
    return static_cast<std::size_t>(ready);
}

ReadySet::Result ReadySet::dispatch() {
    for (std::uint8_t s = 0; s < step_count; ++s) {
        const Step step = static_cast<Step>(s);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (watches_[i].step != step || fds_[i].revents == 0) continue;
            if (auto ok = watches_[i].on_ready(fds_[i].revents); !ok) return ok;
        }
        for (const Run& run : steps_) {
            if (run.step != step) continue;
            if (auto ok = run.run(); !ok) return ok;
        }
    }
    return {};
}

}  // namespace kelvane::app
