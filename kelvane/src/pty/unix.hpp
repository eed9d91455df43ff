#pragma once

// `Pty`: a pseudo-terminal with its child program (started as a login shell), its window
// size, non-blocking reads, queued writes and the child's end; `PtyError`.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvane::pty::unix {

// The kernel's window-size record, in its order.
struct WindowSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;
};

// Failures of starting a child on a pseudo-terminal. The system error number of
// OpenPty, Fork and Exec displays as "ENOENT: No such file or directory".
class PtyError {
public:
    enum class Kind : std::uint8_t { OpenPty, Fork, Exec, Io };

    static PtyError OpenPty(int err) { return PtyError(Kind::OpenPty, err, std::nullopt); }
    static PtyError Fork(int err) { return PtyError(Kind::Fork, err, std::nullopt); }
    static PtyError Exec(int err) { return PtyError(Kind::Exec, err, std::nullopt); }
    static PtyError Io(kelvane::Error io) { return PtyError(Kind::Io, 0, std::move(io)); }

    Kind kind() const { return kind_; }
    // The system error number of OpenPty, Fork and Exec; 0 for Io.
    int errno_value() const { return errno_; }
    const kelvane::Error* io_error() const { return io_ ? &*io_ : nullptr; }

    // "failed to open pty: ENOENT: No such file or directory".
    std::string to_string() const;
    // "OpenPty(ENOENT)", "Io(write zero)".
    std::string debug_string() const;
    // OpenPty has the system error and Io the I/O error as its source.
    kelvane::Error to_error() const;

private:
    PtyError(Kind kind, int err, std::optional<kelvane::Error> io) : kind_(kind), errno_(err), io_(std::move(io)) {}

    Kind kind_;
    int errno_;
    std::optional<kelvane::Error> io_;
};

// What a non-blocking look at the child found.
struct ChildState {
    enum class Kind : std::uint8_t {
        Running,  // no change of state
        Exited,   // reaped now; `status` is the wait status
        Gone,     // reaped earlier (by this Pty or through mark_reaped) or not waitable
    };
    Kind kind = Kind::Running;
    int status = 0;

    bool ended() const { return kind != Kind::Running; }
};

// One child program on a pseudo-terminal; the master side is non-blocking and
// close-on-exec. Dropping it hangs the child's process group up and reaps the
// child (SIGKILL after about 2 seconds), unless the child was reaped already:
// a reaped child's process id may belong to someone else, so it is never signalled.
//
// Writes never block: what the master does not take now waits in a queue that
// `flush_pending` drains once the master is writable (poll for POLLOUT while
// `wants_write`). Nothing is written once the child has been reaped.
//
// The queue is bounded for a child that never reads: a terminal reply is refused
// when the queue would pass `reply_queue_limit`, typed input and pastes only when
// it would pass `queue_limit`. A refused write is dropped whole (never cut short),
// with one WARN per burst (until the queue has drained to half its limit).
class Pty {
public:
    static constexpr std::size_t queue_limit = 4 * 1024 * 1024;
    static constexpr std::size_t reply_queue_limit = 1024 * 1024;

    // Starts `shell` as a login shell on a new pseudo-terminal of `size`, in
    // `working_directory` when given and reachable. An absolute shell path that
    // does not exist falls back to its last component, looked up through PATH.
    static std::expected<Pty, PtyError> spawn(std::string_view shell, WindowSize size,
                                              const std::optional<std::filesystem::path>& working_directory);

    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();

    int master() const { return master_; }
    pid_t pid() const { return pid_; }

    // Writes as much as the master takes now and queues the rest behind what is
    // already queued; returns at once. Errors: "write zero" when the master takes
    // nothing, or the system error of the write. Dropped without error once the
    // child has been reaped, or when the queue would pass `queue_limit`.
    std::expected<void, kelvane::Error> write_all(std::span<const std::uint8_t> data);
    std::expected<void, kelvane::Error> write_all(std::string_view data);
    // The same for a reply of the terminal, which gives way to input when the queue fills.
    std::expected<void, kelvane::Error> write_reply(std::string_view data);

    // Writes queued bytes until the queue is empty or the master would block.
    std::expected<void, kelvane::Error> flush_pending();
    // Whether queued bytes wait for the master to become writable.
    bool wants_write() const { return pending_bytes() != 0; }
    std::size_t pending_bytes() const { return pending_.size() - pending_offset_; }

    // Reads what the child wrote, up to `buf.size()` bytes. 0 means nothing is
    // available now, or the child's side is closed (the kernel reports EIO then).
    std::expected<std::size_t, kelvane::Error> read(std::span<std::uint8_t> buf);
    // Whether the last read found every slave descriptor closed (EIO). Polling such a
    // master reports a hang-up at once, over and over; a read with data clears it.
    bool hung_up() const { return hung_up_; }

    // Sets the window size (TIOCSWINSZ); the child receives SIGWINCH.
    std::expected<void, kelvane::Error> resize(WindowSize size);

    // Asks without blocking whether the child has ended (waitpid with WNOHANG).
    // Exited reaps it; every later call answers Gone.
    ChildState try_wait();
    // Records that the owner reaped the child by other means.
    void mark_reaped();
    bool reaped() const { return reaped_; }

private:
    Pty(int master, pid_t pid) : master_(master), pid_(pid) {}

    void drop();
    // Writes from `data` until done or the master would block; returns the bytes written.
    std::expected<std::size_t, kelvane::Error> write_some(std::span<const std::uint8_t> data);
    // write_all and write_reply: `limit` bounds the queue this write may fill.
    std::expected<void, kelvane::Error> write_bounded(std::span<const std::uint8_t> data, std::size_t limit,
                                                      bool& dropping, std::string_view what);

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool hung_up_ = false;
    bool dropping_input_ = false;
    bool dropping_replies_ = false;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_offset_ = 0;
};

namespace detail {

// The program that `spawn` executes for a shell setting: the setting itself, or
// for an absolute path that cannot be reached its last component (valid UTF-8).
// `fell_back` tells whether the second rule applied.
std::string resolve_program(std::string_view shell, bool* fell_back);

// The last component of a path as a file name: "" when there is none ("/", "..",
// ending in "..") or it is not valid UTF-8. Trailing slashes and "." are skipped.
std::string_view last_component(std::string_view path);

// "-" and the last component of the program (a login shell), else the program itself.
std::string login_argv0(std::string_view program);

}  // namespace detail

}  // namespace kelvane::pty::unix
