#pragma once

// Waiting for children: `poll_child`, one non-blocking look at a child, and `Reaper`,
// which takes the children that their owners let go of, ends them as they ask and reaps
// them, without ever blocking the caller. A reaped child's process id may belong to
// someone else at once, so nothing here signals a child it has reaped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::process {

// What a non-blocking look at a child found.
struct ChildState {
    enum class Kind : std::uint8_t {
        Running,  // no change of state
        Exited,   // reaped now; `status` is the wait status
        Gone,     // reaped earlier or not waitable (errno says why)
    };
    Kind kind = Kind::Running;
    int status = 0;

    bool ended() const { return kind != Kind::Running; }
};

// waitpid with WNOHANG, retried when interrupted.
ChildState poll_child(pid_t pid);

// What the reaper does with a child it is given.
enum class Ending : std::uint8_t {
    Wait,    // nothing: the child runs on and is reaped once it ends
    HangUp,  // SIGHUP to its process group now, SIGKILL once `hang_up_grace` has passed
    Kill,    // SIGKILL to the child now
};

// Children that nobody else waits for, each with its deadline: the SIGKILL of a hung-up
// child, then the end of the wait for the kill. One still there after that (a process
// in uninterruptible sleep) lingers, reaped once it ends. `reap` is for the owner's loop
// to call when SIGCHLD arrives and when `next_deadline` has come. For one thread.
class Reaper {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds hang_up_grace{2000};
        std::chrono::milliseconds kill_grace{1000};
        // What "SIGKILL" sends: tests stand in a signal that a child can survive, as no
        // test child can be kept in uninterruptible sleep.
        int kill_signal = SIGKILL;
    };

    Reaper() = default;
    explicit Reaper(Options options) : options_(options) {}
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Takes `pid`, a child of this process that has not been reaped and that nobody
    // else will wait for, and ends it as `ending` says; reaps it at once when it has
    // ended already.
    void adopt(pid_t pid, Ending ending, Clock::time_point now = Clock::now());

    // Reaps, without blocking, the children that have ended, then acts on the deadlines
    // that `now` has reached. Returns how many were reaped.
    std::size_t reap(Clock::time_point now = Clock::now());

    // The earliest deadline of a child held; none while no child has one.
    std::optional<Clock::time_point> next_deadline() const;

    // For the end of the process: waits, a few milliseconds at a time, until each child
    // with a deadline has ended or passed its last one (at most `hang_up_grace` and
    // `kill_grace` from now). Children left to run (Wait) are not waited for.
    void finish();

    // The process ids held, in the order they came.
    std::vector<pid_t> children() const;
    bool holds(pid_t pid) const;

private:
    enum class Stage : std::uint8_t {
        Waiting,    // left to run
        HungUp,     // SIGHUP sent; the deadline is the SIGKILL's
        Killed,     // SIGKILL sent; the deadline ends the wait for it
        Lingering,  // outlived its kill
    };
    struct Child {
        pid_t pid;
        Stage stage;
        Clock::time_point deadline;
    };

    // Acts on a passed deadline of a child that is still running.
    void overdue(Child& child, Clock::time_point now);

    Options options_;
    std::vector<Child> children_;
};

// The process-wide reaper: the panes' children, the programs that a Lua state left
// running and the captured programs dropped unfinished.
Reaper& reaper();

}  // namespace kelvane::process
