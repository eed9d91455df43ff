#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_file.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::process::Ending;
using kelvane::process::Reaper;
using Clock = Reaper::Clock;

// `sh -c script`, once the script has written its first byte: a script that sets traps
// writes it after them, so that no signal comes before they are set.
pid_t start(const std::string& script) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string body = script;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, body.data(), nullptr};
    const kelvane::process::Redirect redirects[] = {{STDIN_FILENO, -1}, {STDOUT_FILENO, fds[1]}};
    auto pid = kelvane::process::spawn("sh", argv, redirects);
    ::close(fds[1]);
    EXPECT_TRUE(pid.has_value());
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1) << script;
    ::close(fds[0]);
    return pid.value_or(-1);
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Reaps at `at` (for the deadlines) until `pid` is no longer held.
bool reap_until_released(Reaper& reaper, pid_t pid, Clock::time_point at) {
    return kelvane::test::eventually([&] {
        reaper.reap(std::max(at, Clock::now()));
        return !reaper.holds(pid);
    });
}

constexpr const char* sleeper = "echo; exec sleep 30";
constexpr const char* ignores_hangup = "trap '' HUP; echo; exec sleep 30";

// What each ending does to a running child, before and at its deadline.
TEST(Reaper, EachEndingEndsAndReaps) {
    struct Case {
        const char* what;
        Ending ending;
        const char* script;
        bool has_deadline;
        bool ends_before_deadline;
    } cases[] = {
        {"hung up", Ending::HangUp, sleeper, true, true},
        {"hung up, ignoring it: killed at the deadline", Ending::HangUp, ignores_hangup, true, false},
        {"killed", Ending::Kill, ignores_hangup, true, true},
        {"left to run", Ending::Wait, sleeper, false, false},
    };
    for (const auto& c : cases) {
        Reaper reaper;
        const pid_t pid = start(c.script);
        const auto adopted = Clock::now();
        reaper.adopt(pid, c.ending, adopted);
        EXPECT_EQ(reaper.next_deadline().has_value(), c.has_deadline) << c.what;
        if (c.ends_before_deadline) {
            EXPECT_TRUE(reap_until_released(reaper, pid, adopted)) << c.what;
        } else {
            // Nothing before the deadline; a stray signal would end the sleep.
            std::this_thread::sleep_for(50ms);
            reaper.reap(adopted + 1s);
            EXPECT_TRUE(alive(pid)) << c.what;
            EXPECT_TRUE(reaper.holds(pid)) << c.what;
            if (c.has_deadline) {
                EXPECT_TRUE(reap_until_released(reaper, pid, adopted + 2s)) << c.what;
            } else {
                ::kill(pid, SIGKILL);
                EXPECT_TRUE(reap_until_released(reaper, pid, adopted)) << c.what;
            }
        }
        EXPECT_TRUE(reaped(pid)) << c.what;
        EXPECT_FALSE(reaper.next_deadline().has_value()) << c.what;
    }
}

// A child that ended before it was handed over (its SIGCHLD handled already) is reaped
// at once, not left until the next SIGCHLD.
TEST(Reaper, AChildEndedBeforeAdoptionIsReapedAtOnce) {
    for (Ending ending : {Ending::Wait, Ending::HangUp, Ending::Kill}) {
        Reaper reaper;
        const pid_t pid = start("echo");
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
        reaper.adopt(pid, ending);
        EXPECT_FALSE(reaper.holds(pid));
        EXPECT_TRUE(reaped(pid));
    }
}

// A child that outlives even its kill (in uninterruptible sleep; SIGTERM, which the
// child ignores, stands in for the SIGKILL) lingers without a deadline and is reaped
// once it ends.
TEST(Reaper, AChildThatOutlivesItsKillLingersUntilItEnds) {
    kelvane::test::LogFile log("kelvane::process=debug");
    Reaper reaper(Reaper::Options{.kill_signal = SIGTERM});
    const pid_t pid = start("trap '' HUP TERM; echo; exec sleep 30");
    const auto adopted = Clock::now();
    reaper.adopt(pid, Ending::HangUp, adopted);
    const std::string id = std::to_string(pid);

    reaper.reap(adopted + 2s);
    EXPECT_EQ(log.count("DEBUG kelvane::process: child " + id + " did not end on SIGHUP, killing it"), 1u)
        << log.text();
    ASSERT_TRUE(reaper.next_deadline());
    EXPECT_GE(*reaper.next_deadline(), adopted + 3s);
    reaper.reap(adopted + 3s);
    EXPECT_EQ(log.count("WARN kelvane::process: child " + id + " did not end after SIGKILL; it is reaped once it ends"),
              1u)
        << log.text();
    EXPECT_FALSE(reaper.next_deadline()) << "lingering: nothing more is due";
    EXPECT_TRUE(reaper.holds(pid));
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(reaper.reap(adopted + 1h), 0u) << "still running";

    ::kill(pid, SIGKILL);
    EXPECT_TRUE(reap_until_released(reaper, pid, adopted));
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(log.count("INFO kelvane::process: lingering child " + id + " reaped"), 1u) << log.text();
}

// At the end of the process: the children with a deadline are ended and reaped, those
// left to run are neither waited for nor signalled.
TEST(Reaper, FinishEndsWhatHasADeadlineAndLeavesTheRest) {
    Reaper reaper(Reaper::Options{.hang_up_grace = 200ms, .kill_grace = 1s});
    const pid_t stubborn = start(ignores_hangup);
    const pid_t polite = start(sleeper);
    const pid_t left = start(sleeper);
    reaper.adopt(stubborn, Ending::HangUp);
    reaper.adopt(polite, Ending::HangUp);
    reaper.adopt(left, Ending::Wait);
    reaper.finish();
    EXPECT_TRUE(reaped(stubborn));
    EXPECT_TRUE(reaped(polite));
    EXPECT_TRUE(alive(left));
    EXPECT_EQ(reaper.children(), std::vector<pid_t>{left});
    ::kill(left, SIGKILL);
    EXPECT_TRUE(reap_until_released(reaper, left, Clock::now()));
}

}  // namespace
