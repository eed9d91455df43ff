/*
 * Turns three signals into records that the main loop reads from a descriptor. create blocks the
 * signals first and then opens a non-blocking signalfd on the same mask. read_signals drains every
 * pending record into SignalEvents. drop empties the queue before it unblocks the mask and closes
 * the descriptor. A move hands the descriptor over and leaves -1 behind, so only the object that
 * holds it releases it.
 */
#include "pty/signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelvane::pty::signals {

std::expected<SignalHandler, kelvane::Error> SignalHandler::create() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGWINCH);
    sigaddset(&mask, SIGHUP);
    // Blocking must come before the descriptor exists. An unblocked signal takes its normal
    // disposition instead of queueing for signalfd.
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
        return std::unexpected(kelvane::Error::from_errno(errno));
    }
    int fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(kelvane::Error::from_errno(errno));
    }
    return SignalHandler(mask, fd);
}

SignalHandler::SignalHandler(SignalHandler&& other) noexcept
    : mask_(other.mask_), fd_(std::exchange(other.fd_, -1)) {}

SignalHandler& SignalHandler::operator=(SignalHandler&& other) noexcept {
    if (this != &other) {
        drop();
        mask_ = other.mask_;
        // The source is left at -1, so its own drop returns at once.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SignalHandler::~SignalHandler() { drop(); }

void SignalHandler::drop() {
    if (fd_ < 0) {
        return;
    }
    signalfd_siginfo info;
    // Reads until a read does not return a full record. On this non-blocking descriptor that is
    // normally EAGAIN once the queue is empty.
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::sigprocmask(SIG_UNBLOCK, &mask_, nullptr);
    ::close(std::exchange(fd_, -1));
}

std::expected<std::vector<SignalEvent>, kelvane::Error> SignalHandler::read_signals() {
    std::vector<SignalEvent> events;
    // These are declared outside the loop, so their values carry over from one record to the next
    // within a single call.
    std::uint32_t pid = 0;
    std::uint32_t status = 0;
    for (;;) {
        signalfd_siginfo info;
        ssize_t n = ::read(fd_, &info, sizeof info);
        // EINTR retries the read. EAGAIN means the queue is empty, which is the normal way out.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return events;
            }
            return std::unexpected(kelvane::Error::from_errno(errno));
        }
        // A partial record ends the batch with whatever was already collected.
        if (n != static_cast<ssize_t>(sizeof info)) {
            return events;
        }
        switch (info.ssi_signo) {
        case SIGCHLD:
            pid = info.ssi_pid;
            status = static_cast<std::uint32_t>(info.ssi_status);
            events.push_back({SignalEvent::Kind::ChildExited, pid, status});
            break;
        case SIGWINCH: events.push_back({SignalEvent::Kind::Resize, pid, status}); break;
        case SIGHUP: events.push_back({SignalEvent::Kind::Reload, pid, status}); break;
        // Only the three masked signals can arrive here, so this case only guards the switch.
        default: break;
        }
    }
}

}  // namespace kelvane::pty::signals
