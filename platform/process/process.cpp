/*
 * Starts child programs through posix_spawn and collects a program's standard output through a
 * pipe. spawn builds spawn attributes and file actions that set every signal to its default, clear
 * the mask, apply the redirects and close descriptors above 2. Capture::start builds argv, makes a
 * pipe whose read end is non-blocking and spawns the program. poll drains the pipe, reaps the
 * program only after end of file and kills it at the deadline, while wait repeats poll with a
 * blocking wait between rounds. A program that Capture gives up on before reaping goes to the
 * process-wide reaper with Ending::Kill.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/process/reaper.hpp"

namespace kelvane::process {

void reset_signals() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Every number below NSIG is reset, the real-time signals included.
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_descriptors_above_stderr() noexcept {
    // The raw system call closes 3 up to the largest descriptor; on any failure the loop below
    // does the work instead.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    rlimit limit{};
    // 1024 is used when the limit cannot be read or is unlimited; a finite limit is capped at 1 <<
    // 20 so the loop stays bounded.
    int top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    for (int fd = 3; fd < top; ++fd) {
        ::close(fd);
    }
}

std::optional<pid_t> spawn(const char* program, char* const* argv, std::span<const Redirect> redirects) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Each init is paired with its destroy on every path. The first failing step's code is kept in
    // e and the later steps are skipped, so errno reports that first failure.
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
        errno = e;
        return std::nullopt;
    }
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = e;
        return std::nullopt;
    }
    // Every signal, the C library's internal ones included: sigfillset leaves them out,
    // and posix_spawn would leave them ignored, which survives exec.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    sigset_t none;
    sigemptyset(&none);
    // SETSIGDEF gives the default disposition to each signal in the set passed next, and
    // SETSIGMASK installs the empty mask in the child.
    int e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
    for (const Redirect& r : redirects) {
        if (e != 0) break;
        // Redirects are applied in order. A negative fd opens /dev/null at the target, read-only
        // for descriptor 0 and write-only otherwise, so Capture's {0, -1} gives the program a
        // readable /dev/null as its input.
        e = r.fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, r.fd, r.target)
                      : posix_spawn_file_actions_addopen(&actions, r.target, "/dev/null",
                                                         r.target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // This runs after the redirects, so a pipe end duplicated onto descriptor 1 survives while its
    // original number above 2 is closed.
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error code instead of setting errno, which is why
    // the code is copied into errno below.
    if (e == 0) e = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
        errno = e;
        return std::nullopt;
    }
    return pid;
}

std::optional<Capture> Capture::start(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit, std::size_t output_limit) {
    std::vector<char*> argv;
    // The pointers point into program and args, which the caller keeps alive until spawn returns;
    // exec takes non-const pointers, hence the casts.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // Only the read end is non-blocking: the program writes to a blocking pipe.
    int fds[2];
    // Both ends are close-on-exec. The write end still reaches the program as its standard output,
    // because a dup2 copy does not keep that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    // The deadline is taken before the spawn, so the time limit includes the time spent starting
    // the program.
    const auto deadline = clock::now() + limit;
    const Redirect redirects[] = {{STDIN_FILENO, -1}, {STDOUT_FILENO, fds[1]}, {STDERR_FILENO, -1}};
    auto pid = spawn(program.c_str(), argv.data(), redirects);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::nullopt;
    }
    return Capture(fds[0], *pid, deadline, output_limit);
}

// The moved-from object is left with fd and pid -1 and the Failed state, so its destructor
// releases nothing and it reports itself finished.
Capture::Capture(Capture&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      deadline_(other.deadline_),
      output_limit_(other.output_limit_),
      output_(std::move(other.output_)),
      state_(std::exchange(other.state_, State::Failed)),
      timed_out_(other.timed_out_) {}

Capture& Capture::operator=(Capture&& other) noexcept {
    if (this != &other) {
        // The pipe and program this object held are closed and handed to the reaper first, so they
        // are not lost when overwritten.
        release();
        fd_ = std::exchange(other.fd_, -1);
        pid_ = std::exchange(other.pid_, -1);
        deadline_ = other.deadline_;
        output_limit_ = other.output_limit_;
        output_ = std::move(other.output_);
        state_ = std::exchange(other.state_, State::Failed);
        timed_out_ = other.timed_out_;
    }
    return *this;
}

Capture::~Capture() { release(); }

void Capture::release() {
    if (pid_ > 0) {
        // The pid is cleared as it is handed over, so a second release does nothing; the reaper
        // sends the kill and reaps the program later.
        reaper().adopt(std::exchange(pid_, -1), Ending::Kill);
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Capture::fail_and_kill() {
    release();
    output_.clear();
    state_ = State::Failed;
}

void Capture::read_available() {
    char buf[4096];
    // Reads 4096 bytes at a time until the non-blocking pipe is empty (EAGAIN) or reports end of
    // file. The limit is checked before appending: with a limit of 100, reads totalling 100 bytes
    // pass, and one more byte kills the program and fails the capture.
    while (fd_ >= 0) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n < 0 || output_.size() + static_cast<std::size_t>(n) > output_limit_) {
            fail_and_kill();
            return;
        }
        if (n == 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

// The program is reaped only after the end of its output, so that its pid stays ours
// to kill until then.
void Capture::try_reap() {
    // Nothing is done before end of file, since until then the pid may still have to be killed;
    // pid_ <= 0 means it was already reaped or released.
    if (fd_ >= 0 || pid_ <= 0) {
        return;
    }
    const ChildState child = poll_child(pid_);
    if (!child.ended()) {
        return;
    }
    // Cleared at once: after Exited or Gone the pid no longer names our child and must not reach
    // the reaper.
    pid_ = -1;
    // Gone: reaped by someone else, its status unknown.
    bool ok = child.kind == ChildState::Kind::Exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
    if (!ok) {
        output_.clear();
    }
    state_ = ok ? State::Succeeded : State::Failed;
}

bool Capture::poll() {
    if (finished()) {
        return true;
    }
    // Output is drained, then the program reaped, then the deadline checked, so output and an exit
    // that arrive before the deadline still count.
    read_available();
    if (!finished()) {
        try_reap();
    }
    // A result reached earlier in this round wins over the deadline, and timed_out is set only on
    // this path.
    if (!finished() && clock::now() >= deadline_) {
        fail_and_kill();
        timed_out_ = true;
    }
    return finished();
}

void Capture::wait() {
    while (!poll()) {
        // The milliseconds left are rounded up, so 0.4 ms still waits 1 ms, and clamped to 0
        // through 2^30 to fit poll's int timeout. A deadline already passed gives 0, and the next
        // poll() then kills the program.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock::now()).count();
        if (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        } else {
            // Output complete, the program not yet ended.
            timespec ms{0, 1'000'000};
            // Once the pipe is closed, no descriptor signals the program's exit, so the loop looks
            // again every millisecond.
            nanosleep(&ms, nullptr);
        }
    }
}

std::optional<std::string> Capture::result() const {
    if (state_ != State::Succeeded) {
        return std::nullopt;
    }
    return output_;
}

std::optional<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
    // Uses the default output limit, max_output.
    auto child = Capture::start(program, args, limit);
    if (!child) {
        return std::nullopt;
    }
    child->wait();
    return child->result();
}

}  // namespace kelvane::process
