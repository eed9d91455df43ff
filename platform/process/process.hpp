#pragma once

// Child processes. The two steps every forked child of the terminal takes before
// exec, and `Capture`: a program run without a shell, its standard output collected
// through a pipe, either waited for or polled from an event loop. Reaping is in
// reaper.hpp.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::process {

// Default dispositions for every signal and an empty mask, so that what the parent
// blocks or ignores does not reach the program. Async-signal-safe.
void reset_signals() noexcept;

// Closes every descriptor above 2: close_range, or one close per descriptor up to the
// descriptor limit where close_range is missing. Async-signal-safe.
void close_descriptors_above_stderr() noexcept;

// What a spawned program finds at its descriptor `target`: `fd`, or /dev/null (opened
// for reading on standard input, for writing otherwise) when `fd` is negative.
struct Redirect {
    int target;
    int fd;
};

// Starts `program` (searched in PATH) with the arguments `argv` (argv[0] first, ending
// in a null pointer) and `redirects` applied, every signal at its
// default disposition and none blocked, and no descriptor above 2; descriptors 0-2 not
// redirected are the parent's. Through posix_spawn rather than fork: the child shares
// the parent's memory until it runs the program, so no page tables are copied and the
// parent's pages do not turn copy-on-write. Nothing when it cannot be started, with
// errno saying why.
std::optional<pid_t> spawn(const char* program, char* const* argv, std::span<const Redirect> redirects);

// A running program (searched in PATH, no shell) with standard input and error on
// /dev/null, every signal at its default disposition and none blocked, and no
// descriptors above 2. Its standard output is collected; it counts as failed when it
// exits with a status other than 0, writes more than its output limit, or is still
// running at its time limit (it is then killed). A program killed before it ended
// (at its limit, past its output limit, or by the destructor) is left to `reaper()`.
class Capture {
public:
    static constexpr std::size_t max_output = 4 << 20;

    // Nothing when the pipe fails or the program cannot be started (or executed).
    static std::optional<Capture> start(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit, std::size_t output_limit = max_output);

    Capture(Capture&& other) noexcept;
    Capture& operator=(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    // The pipe's read end, readable when output or its end is waiting; -1 once the
    // output is complete.
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }

    // Reads what is waiting and reaps the program when it has ended, without blocking;
    // kills it past its time limit. True once the result is known.
    bool poll();
    // Blocks until the result is known (at most the time limit).
    void wait();

    bool finished() const { return state_ != State::Running; }
    // Failed because it was still running at its time limit.
    bool timed_out() const { return timed_out_; }
    // The output of a program that exited with status 0 within its limit.
    std::optional<std::string> result() const;

private:
    enum class State { Running, Succeeded, Failed };
    using clock = std::chrono::steady_clock;

    Capture(int fd, pid_t pid, clock::time_point deadline, std::size_t output_limit)
        : fd_(fd), pid_(pid), deadline_(deadline), output_limit_(output_limit) {}
    void read_available();
    void try_reap();
    void fail_and_kill();
    void release();

    int fd_ = -1;
    pid_t pid_ = -1;  // -1 once reaped
    clock::time_point deadline_;
    std::size_t output_limit_ = max_output;
    std::string output_;
    State state_ = State::Running;
    bool timed_out_ = false;
};

// Starts `program` and waits for it: its output when it succeeds (see `Capture`).
std::optional<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

}  // namespace kelvane::process
