/*
 * Implements the reaper: a non-blocking waitpid look and a list of adopted children moved through
 * their stages. adopt signals the child as asked, then looks once and keeps the child only if it
 * has not ended. reap drops each child that has ended and hands overdue ones to overdue,
 * next_deadline gives the owner's loop its next wakeup, and finish repeats reap with short sleeps
 * when the process ends.
 */
#include "platform/process/reaper.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::process";
}

namespace kelvane::process {

ChildState poll_child(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        // EINTR is retried. With WNOHANG, 0 means no change; any other failure, ECHILD for
        // instance, is reported as Gone.
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {ChildState::Kind::Running, 0};
    if (r < 0) return {ChildState::Kind::Gone, 0};
    return {ChildState::Kind::Exited, status};
}

namespace {

// The child's process group, or the child alone while it has not yet made its own session.
void signal_group(pid_t pid, int sig) {
    // A negative pid signals the group whose id is pid; when there is no such group yet (ESRCH),
    // the child alone is signalled.
    if (::kill(-pid, sig) != 0 && errno == ESRCH) ::kill(pid, sig);
}

}  // namespace

void Reaper::adopt(pid_t pid, Ending ending, Clock::time_point now) {
    // Non-positive pids are ignored, since kill on 0 or -1 would reach the caller's own group or
    // every process it may signal.
    if (pid <= 0) return;
    Child child{pid, Stage::Waiting, {}};
    switch (ending) {
    case Ending::Wait: break;
    case Ending::HangUp:
        signal_group(pid, SIGHUP);
        child = {pid, Stage::HungUp, now + options_.hang_up_grace};
        break;
    case Ending::Kill:
        ::kill(pid, options_.kill_signal);
        child = {pid, Stage::Killed, now + options_.kill_grace};
        break;
    }
    // A child that ended before this look may have raised its SIGCHLD already.
    if (poll_child(pid).ended()) {
        // Only a child left to run is logged when found ended.
        if (child.stage == Stage::Waiting) KLOG_INFO("lingering child {} reaped", pid);
        return;
    }
    children_.push_back(child);
}

std::size_t Reaper::reap(Clock::time_point now) {
    std::size_t reaped = 0;
    for (auto it = children_.begin(); it != children_.end();) {
        // Looked at before any signal: once reaped, the child is forgotten.
        if (poll_child(it->pid).ended()) {
            if (it->stage == Stage::Waiting || it->stage == Stage::Lingering) {
                KLOG_INFO("lingering child {} reaped", it->pid);
            }
            it = children_.erase(it);
            ++reaped;
            continue;
        }
        // Waiting and Lingering children have no deadline; they are only reaped.
        if ((it->stage == Stage::HungUp || it->stage == Stage::Killed) && now >= it->deadline) overdue(*it, now);
        ++it;
    }
    return reaped;
}

void Reaper::overdue(Child& child, Clock::time_point now) {
    if (child.stage == Stage::HungUp) {
        KLOG_DEBUG("child {} did not end on SIGHUP, killing it", child.pid);
        // Escalation signals the group with a fresh kill_grace: with the default options a hung-up
        // child gets 2000 ms, then another 1000 ms after the kill.
        signal_group(child.pid, options_.kill_signal);
        child.stage = Stage::Killed;
        child.deadline = now + options_.kill_grace;
    } else {
        // In uninterruptible sleep, say: reaped once it ends (SIGCHLD).
        KLOG_WARN("child {} did not end after SIGKILL; it is reaped once it ends", child.pid);
        // A Lingering child drops out of next_deadline, so finish stops waiting for it.
        child.stage = Stage::Lingering;
    }
}

std::optional<Reaper::Clock::time_point> Reaper::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const Child& c : children_) {
        if (c.stage != Stage::HungUp && c.stage != Stage::Killed) continue;
        if (!next || c.deadline < *next) next = c.deadline;
    }
    return next;
}

void Reaper::finish() {
    using std::chrono::milliseconds;
    milliseconds pause{1};
    for (;;) {
        const auto now = Clock::now();
        reap(now);
        const auto due = next_deadline();
        // Returns once no child is HungUp or Killed; Waiting and Lingering children stay held.
        if (!due) return;
        // Sleeps until the earliest deadline but no longer than the pause, which goes 1, 2, 4, 8
        // and then stays at 16 ms; a deadline already passed gives a zero sleep.
        std::this_thread::sleep_for(std::clamp<Clock::duration>(*due - now, Clock::duration::zero(), pause));
        pause = std::min(pause * 2, milliseconds(16));
    }
}

std::vector<pid_t> Reaper::children() const {
    std::vector<pid_t> pids;
    for (const Child& c : children_) pids.push_back(c.pid);
    return pids;
}

bool Reaper::holds(pid_t pid) const {
    return std::ranges::any_of(children_, [pid](const Child& c) { return c.pid == pid; });
}

Reaper& reaper() {
    // A function-local static, built on first use with the default options.
    static Reaper process_wide;
    return process_wide;
}

}  // namespace kelvane::process
