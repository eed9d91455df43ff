#pragma once

// `SignalHandler`: SIGCHLD, SIGWINCH and SIGHUP blocked and read from a signal
// descriptor as `SignalEvent`s.

#include <signal.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvane::pty::signals {

// One signal read from the descriptor.
struct SignalEvent {
    enum class Kind : std::uint32_t {
        ChildExited = 0,  // SIGCHLD
        Resize = 1,       // SIGWINCH
        Reload = 2,       // SIGHUP
    };
    Kind kind = Kind::ChildExited;
    // For ChildExited: the process id and status (exit code or signal number) the
    // kernel reported. Other kinds repeat an earlier ChildExited of the same read, or 0.
    std::uint32_t pid = 0;
    std::uint32_t status = 0;

    bool operator==(const SignalEvent&) const = default;
};

// SIGCHLD, SIGWINCH and SIGHUP as records on a non-blocking, close-on-exec signal
// descriptor, for the main loop's poll. The three signals stay blocked in the process
// while the handler lives; only one handler should exist at a time, on a process
// with a single thread (a signal is otherwise delivered to a thread that does not block it).
class SignalHandler {
public:
    // Blocks the three signals and opens the descriptor. On failure the error wraps
    // the system error; when the descriptor cannot be opened the signals stay blocked.
    static std::expected<SignalHandler, kelvane::Error> create();

    SignalHandler(SignalHandler&& other) noexcept;
    SignalHandler& operator=(SignalHandler&& other) noexcept;
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;
    // Discards what is pending, so that no SIGHUP is delivered with its default
    // effect (ending the process) once unblocked, then unblocks and closes.
    ~SignalHandler();

    int fd() const { return fd_; }

    // Every record available now, in arrival order; empty when none is pending.
    // Several deliveries of one signal may arrive as one record.
    std::expected<std::vector<SignalEvent>, kelvane::Error> read_signals();

private:
    SignalHandler(sigset_t mask, int fd) : mask_(mask), fd_(fd) {}

    void drop();

    sigset_t mask_;
    int fd_ = -1;
};

}  // namespace kelvane::pty::signals
