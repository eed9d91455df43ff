#pragma once

// The descriptors one main-loop iteration waits on, each with what to call when it is
// ready, and the loop's steps that run whether or not anything became ready.
// Dispatch follows the steps' order, whatever order the descriptors became ready in:
// within a step, the ready descriptors' handlers run first, in the order they were
// added, then the step's own handlers.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvane::app {

// The loop's steps, in dispatch order.
enum class Step : std::uint8_t { Signals, X11, Control, PtyWrite, PtyRead, Children, Frame };

class ReadySet {
public:
    using Result = std::expected<void, Error>;
    // Called with the poll's result for the descriptor (never 0).
    using FdHandler = std::function<Result(short revents)>;
    using StepHandler = std::function<Result()>;

    // Empties the set for the next iteration's registrations.
    void clear();
    // `fd` waited on for `events`; `on_ready` runs in `step` when the poll reports
    // anything for it (hang-ups and errors included). A descriptor may be added more
    // than once, for different events and steps.
    void add(int fd, short events, Step step, FdHandler on_ready);
    // `run` runs in `step` on every dispatch, after that step's descriptors.
    void on_step(Step step, StepHandler run);

    // Waits up to `timeout_ms` (negative: without limit) for any descriptor. A signal
    // interrupting the wait leaves nothing ready; any other failure is returned.
    std::expected<std::size_t, Error> wait(int timeout_ms);
    // Runs the handlers as described above; the first failure stops it and is returned.
    Result dispatch();

    std::size_t size() const { return fds_.size(); }

private:
    struct Watch {
        Step step;
        FdHandler on_ready;
    };
    struct Run {
        Step step;
        StepHandler run;
    };

    std::vector<pollfd> fds_;
    std::vector<Watch> watches_;  // parallel to fds_
    std::vector<Run> steps_;
};

}  // namespace kelvane::app
