#pragma once

// `Pty`: a pseudo-terminal with its child program (started as a login shell), its window
// size, non-blocking reads, queued writes and the child's end; `PtyError`.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/process/reaper.hpp"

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

// What a non-blocking look at the child found; Gone once this Pty (or its owner,
// through mark_reaped) has reaped it.
using ChildState = process::ChildState;

// The most typed input, pastes and sent text a pane may have waiting for its child.
inline constexpr std::size_t max_queued_input = 4 * 1024 * 1024;
// The most terminal replies waiting; replies have this room besides the input's, so
// that a draining paste never costs a query its answer.
inline constexpr std::size_t max_queued_replies = 1024 * 1024;

// Who writes a pane's input. Refusals are reported per writer, so that one writer's
// refusal never takes the report of another's.
enum class Writer : std::uint8_t {
    Keys,     // typed keys, mouse reports and the text of key bindings
    Paste,    // pastes, markers included
    Control,  // text sent through the control socket
    Lua,      // text sent by Lua commands
};
inline constexpr std::size_t writer_count = 4;

// Why a write did not go through.
struct WriteError {
    enum class Kind : std::uint8_t {
        Refused,  // the queue would pass its bound: nothing was written
        Closed,   // the child has been reaped: nothing was written
        Io,       // the write failed: "write zero" or the system error
    };
    Kind kind = Kind::Io;
    kelvane::Error error;
    // The size of the refused write.
    std::size_t bytes = 0;
    // Refused and Closed: the first refusal of its writer (or of replies) in its burst
    // (a burst of Refused ends once the queue has drained to half its bound; a reaped
    // child's never ends).
    bool first = false;

    const std::string& message() const { return error.message(); }
    kelvane::Error to_error() const { return error; }
};

// One child program on a pseudo-terminal; the master side is non-blocking and
// close-on-exec. Dropping it hands a child still running to `process::reaper()`,
// without waiting: its process group is hung up at once, killed after about
// 2 seconds, and the child reaped once it ends. A child reaped already is not handed
// over: its process id may belong to someone else, so it is never signalled.
//
// Writes never block: what the master does not take now waits in a queue that
// `flush_pending` drains once the master is writable (poll for POLLOUT while
// `wants_write`). Input and replies share the queue, in order, but each kind has
// its own bound (`max_queued_input`, `max_queued_replies`): a write that would pass
// its kind's bound is refused whole, never cut short. Nothing is written once the
// child has been reaped.
class Pty {
public:
    using Written = std::expected<void, WriteError>;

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

    // Typed input: written as far as the master takes it now, the rest queued behind
    // what is already queued; returns at once. Success only when every byte was
    // written or queued.
    Written write_all(std::span<const std::uint8_t> data, Writer writer = Writer::Keys);
    Written write_all(std::string_view data, Writer writer = Writer::Keys);
    // The same for a reply of the terminal, within the replies' own bound.
    Written write_reply(std::string_view data);

    // Writes queued bytes until the queue is empty or the master would block.
    Written flush_pending();
    // Whether queued bytes wait for the master to become writable.
    bool wants_write() const { return pending_bytes() != 0; }
    std::size_t pending_bytes() const { return pending_.size() - pending_offset_; }
    // Queued bytes of each kind.
    std::size_t pending_input() const { return queued_input_; }
    std::size_t pending_replies() const { return queued_replies_; }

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

    // One write's bytes in the queue, oldest first.
    struct Segment {
        bool reply;
        std::size_t bytes;
    };
    // Whether a refusal has been reported since its burst began: one entry per
    // writer, the last one for replies.
    struct Burst {
        std::array<bool, writer_count + 1> refused{};
        std::array<bool, writer_count + 1> closed{};
    };

    void drop();
    // Writes from `data` until done or the master would block; returns the bytes written.
    std::expected<std::size_t, WriteError> write_some(std::span<const std::uint8_t> data);
    // `writer` is not looked at for a reply.
    Written write_bounded(std::span<const std::uint8_t> data, bool reply, Writer writer);
    // A refusal of `bytes`, noting the start of its writer's burst.
    WriteError refusal(WriteError::Kind kind, std::size_t bytes, bool reply, Writer writer, std::string message);
    // Forgets the first `n` queued bytes.
    void consume(std::size_t n);
    void clear_queue();

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool hung_up_ = false;
    Burst burst_;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_offset_ = 0;
    std::deque<Segment> segments_;
    std::size_t queued_input_ = 0;
    std::size_t queued_replies_ = 0;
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
