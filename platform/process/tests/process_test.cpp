#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"
#include "tests/support/fixtures.hpp"

using namespace std::chrono_literals;
using kelvane::process::Capture;
using kelvane::process::run_program;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunProgram, CleanChildStateAndLimits) {
    // The parent's blocked and ignored signals and its inheritable descriptors stay behind.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {}, old_term {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old_term);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = fcntl(null_fd, F_DUPFD, 100);  // without close-on-exec
    close(null_fd);

    auto status = run_program("cat", {"/proc/self/status"}, 60s);
    auto fds = run_program("ls", {"/proc/self/fd"}, 60s);

    close(leaked);
    sigaction(SIGTERM, &old_term, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(*status, HasSubstr("SigBlk:\t0000000000000000\n"));
    EXPECT_THAT(*status, HasSubstr("SigIgn:\t0000000000000000\n"));
    ASSERT_TRUE(fds.has_value());
    EXPECT_THAT(*fds, Not(HasSubstr(std::to_string(leaked) + "\n")));

    EXPECT_EQ(run_program("cat", {}, 60s), std::string());  // standard input is /dev/null
    EXPECT_EQ(run_program("false", {}, 60s), std::nullopt);
    EXPECT_EQ(run_program("kelvane-no-such-program", {}, 60s), std::nullopt);
    EXPECT_EQ(run_program("sleep", {"30"}, 200ms), std::nullopt);  // killed at the limit
    EXPECT_EQ(run_program("head", {"-c", "5000000", "/dev/zero"}, 60s), std::nullopt);  // output too large
    // A program that closes its output and lives on is killed at the limit.
    EXPECT_EQ(run_program("sh", {"-c", "exec >&-; sleep 30"}, 200ms), std::nullopt);
}

// Polled from a loop: poll() never blocks, the pipe signals progress, the output arrives
// in pieces.
TEST(Capture, PolledWithoutBlocking) {
    // The second line waits for the test's first wakeup.
    kelvane::test::TempDir dir;
    const std::string go = (dir.path() / "go").string();
    auto child = Capture::start(
        "sh", {"-c", "echo one; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo two"}, 60s);
    ASSERT_TRUE(child.has_value());
    EXPECT_GE(child->fd(), 0);
    int wakeups = 0;
    while (!child->poll()) {
        ASSERT_FALSE(child->finished());
        // Only once the first wakeup's output has been polled for may the child go on.
        if (wakeups == 1) std::ofstream{go};
        pollfd p{child->fd(), POLLIN, 0};
        ::poll(&p, p.fd >= 0 ? 1 : 0, p.fd >= 0 ? 10'000 : 1);
        ++wakeups;
    }
    EXPECT_GE(wakeups, 2);  // at least once before the second line
    EXPECT_EQ(child->result(), "one\ntwo\n");
    EXPECT_EQ(child->fd(), -1);
    EXPECT_TRUE(child->poll());  // stays finished
}

// Only a program still running at its limit has timed out; the output limit is the
// caller's.
TEST(Capture, FailuresTellATimeOutApart) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::size_t output_limit;
        bool succeeds;
        bool timed_out;
    } cases[] = {
        {"still running", {"sleep", "30"}, Capture::max_output, false, true},
        {"status 1", {"false"}, Capture::max_output, false, false},
        {"output over its limit", {"head", "-c", "101", "/dev/zero"}, 100, false, false},
        {"output at its limit", {"head", "-c", "100", "/dev/zero"}, 100, true, false},
    };
    for (const auto& c : cases) {
        auto child = Capture::start(c.argv[0], {c.argv.begin() + 1, c.argv.end()}, 300ms, c.output_limit);
        ASSERT_TRUE(child.has_value()) << c.what;
        child->wait();
        EXPECT_EQ(child->result().has_value(), c.succeeds) << c.what;
        EXPECT_EQ(child->timed_out(), c.timed_out) << c.what;
    }
}

TEST(Capture, DroppedWhileRunningIsKilledAndLeftToTheReaper) {
    pid_t pid = -1;
    {
        auto child = Capture::start("sleep", {"30"}, 60s);
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        EXPECT_FALSE(child->poll());
        Capture moved = std::move(*child);  // the moved-from handle owns nothing
        EXPECT_EQ(moved.pid(), pid);
        EXPECT_EQ(child->pid(), -1);
    }
    auto& reaper = kelvane::process::reaper();
    EXPECT_TRUE(kelvane::test::eventually([&] {
        reaper.reap();
        return !reaper.holds(pid);
    }));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// With close_range refused as on a kernel that lacks it, descriptors above 2 are still
// closed, standard ones kept.
TEST(ChildSetup, ClosesDescriptorsWithoutCloseRange) {
    int inherited = fcntl(STDERR_FILENO, F_DUPFD, 200);
    ASSERT_GE(inherited, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            _exit(3);
        }
        if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
            _exit(4);  // the filter did not take
        }
        kelvane::process::close_descriptors_above_stderr();
        bool closed = fcntl(inherited, F_GETFD) < 0 && errno == EBADF;
        bool kept = fcntl(STDERR_FILENO, F_GETFD) >= 0;
        _exit(closed && kept ? 0 : 1);
    }
    close(inherited);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
