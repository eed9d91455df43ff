/*
 * Tests the signal-descriptor handler. Pending signals become event records and are drained by a
 * read, a child's exit arrives with its pid and exit code, and dropping the handler discards a
 * pending SIGHUP and brings back the default hang-up behavior. The tests send signals to their own
 * process with kill and read them back through read_signals, polling the handler's descriptor
 * while they wait for a child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "pty/signals.hpp"
#include "pty/tests/pty_helpers.hpp"

// GoogleTest runs these on the process's only thread, so blocking the signals
// there blocks them for the whole process, as the terminal's main loop does.

namespace kelvane::pty::testing {
namespace {

using signals::SignalEvent;
using signals::SignalHandler;

// Only checks whether some event of the kind is present; order and repeats are ignored.
bool has_kind(const std::vector<SignalEvent>& events, SignalEvent::Kind kind) {
    return std::ranges::any_of(events, [&](const SignalEvent& e) { return e.kind == kind; });
}

TEST(SignalHandler, PendingSignalsBecomeRecords) {
    auto handler = SignalHandler::create();
    ASSERT_TRUE(handler) << handler.error().message();
    int flags = ::fcntl(handler->fd(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    auto none = handler->read_signals();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGWINCH);
    auto events = handler->read_signals();
    ASSERT_TRUE(events);
    EXPECT_TRUE(has_kind(*events, SignalEvent::Kind::Reload));
    EXPECT_TRUE(has_kind(*events, SignalEvent::Kind::Resize));
    // Two SIGHUPs sent while the first is still pending may merge into one, so the count is only
    // bounded by the three signals sent.
    EXPECT_LE(events->size(), 3U);

    // The earlier read must have consumed every pending signal, so a second read finds nothing.
    auto after = handler->read_signals();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

using SignalChild = ShellTest;

TEST_F(SignalChild, ChildExitArrivesWithPidAndStatus) {
    auto handler = SignalHandler::create();
    ASSERT_TRUE(handler);
    Pty pty = spawn("dash");
    ASSERT_TRUE(pty.write_all("exit 3\n"));

    std::vector<SignalEvent> events;
    auto mine = [&] {
        return std::ranges::find_if(events, [&](const SignalEvent& e) {
            return e.kind == SignalEvent::Kind::ChildExited && e.pid == static_cast<std::uint32_t>(pty.pid());
        });
    };
    // Each round polls for up to 100 ms and keeps every record read, since other children's exits
    // may arrive first; mine() then searches the whole list for this pty's pid.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (mine() == events.end() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{handler->fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        auto more = handler->read_signals();
        ASSERT_TRUE(more);
        events.insert(events.end(), more->begin(), more->end());
    }
    ASSERT_NE(mine(), events.end());
    // The record's status is the exit code itself, 3, while the waitpid status below needs
    // WEXITSTATUS to extract it.
    EXPECT_EQ(mine()->status, 3U);

    ChildState state = wait_exit(pty);
    ASSERT_EQ(state.kind, ChildState::Kind::Exited);
    EXPECT_EQ(WEXITSTATUS(state.status), 3);
}

// In a child process, since the last step ends it: a SIGHUP pending at drop is
// discarded, and after the drop SIGHUP ends the process again.
TEST(SignalHandler, DropDrainsThenRestoresDefaultHangUp) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        {
            auto handler = SignalHandler::create();
            if (!handler) {
                ::_exit(10);
            }
            ::kill(::getpid(), SIGHUP);
        }
        // Reaching this write shows that the SIGHUP pending when the handler was dropped did not
        // end the process.
        char survived = 'y';
        (void)::write(pipe_fds[1], &survived, 1);
        ::kill(::getpid(), SIGHUP);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char got = 0;
    ssize_t n = ::read(pipe_fds[0], &got, 1);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got, 'y');
    // A child that could not create the handler exits with 10 instead, which fails this check.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace kelvane::pty::testing
