/*
 * Spawns a program on a Unix pseudo-terminal and manages the parent's end of it. spawn resolves
 * the shell name, prepares the child's argv, environment and directory before forking, opens a pty
 * pair, sets its window size and forks; the child makes the slave its controlling terminal and
 * standard streams, then execs. The parent keeps a nonblocking master. Writes go straight to it
 * while nothing is queued; otherwise they join a pending buffer split into input and reply
 * segments, each kind with its own cap, and flush_pending drains that buffer first on every later
 * write. Once the child is reaped or the pty is dropped, the queue is cleared and writes are
 * refused as Closed.
 */
#include "pty/unix.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"
#include "platform/util/utf8.hpp"

// Read only by plan_child, which copies the parent's environment for the child.
extern char** environ;

namespace {
constexpr std::string_view log_target = "kelvane::pty::unix";
}

namespace kelvane::pty::unix {

namespace {

// strerrorname_np gives the symbolic errno name, or null for an unknown value, which becomes
// "Unknown".
const char* errno_name(int err) {
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "Unknown";
}

std::string kind_text(PtyError::Kind kind) {
    switch (kind) {
    case PtyError::Kind::OpenPty: return "OpenPty";
    case PtyError::Kind::Fork: return "Fork";
    case PtyError::Kind::Exec: return "Exec";
    case PtyError::Kind::Io: return "Io";
    }
    return "?";
}

winsize to_winsize(WindowSize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    return ws;
}

void close_fd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Opens a pseudo-terminal pair with default settings, both sides close-on-exec.
std::expected<std::pair<int, int>, int> open_pair() {
    // O_NOCTTY keeps the parent from acquiring the new terminal as its controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return std::unexpected(errno);
    }
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        int err = errno;
        ::close(master);
        return std::unexpected(err);
    }
    // TIOCGPTPEER opens the slave straight from the master; when it fails, the slave is opened by
    // its path name instead.
    int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        char name[128];
        if (::ptsname_r(master, name, sizeof name) == 0) {
            slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    // err is whatever errno the last failing step left.
    if (slave < 0) {
        int err = errno;
        ::close(master);
        return std::unexpected(err);
    }
    return std::pair{master, slave};
}

// Everything the child needs, prepared before the fork so that the child only
// makes system calls.
struct ChildPlan {
    std::string program;
    // Checked in the child, so a program name holding a NUL ends it with status 127, the same as a
    // failed exec.
    bool program_has_nul = false;
    std::string argv0;
    std::optional<std::string> directory;
    // Owns the environment strings; envp points into them, so these strings must not move once
    // envp is built.
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    // Formatted before the fork so the child only has to write it.
    std::string exec_failure_prefix;
};

ChildPlan plan_child(std::string program, const std::optional<std::filesystem::path>& working_directory) {
    ChildPlan plan;
    plan.program_has_nul = program.find('\0') != std::string::npos;
    plan.argv0 = detail::login_argv0(program);
    // A directory containing a NUL is dropped, and the child then stays in the parent's directory.
    if (working_directory && working_directory->native().find('\0') == std::string::npos) {
        plan.directory = working_directory->native();
    }
    // TERM and COLORTERM are filtered out and appended once below, so the child sees exactly one
    // of each with the terminal's values.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("TERM=") && !entry.starts_with("COLORTERM=")) {
            plan.env_storage.emplace_back(entry);
        }
    }
    plan.env_storage.emplace_back("TERM=xterm-256color");
    plan.env_storage.emplace_back("COLORTERM=truecolor");
    // Pointers are taken only after every string has been added, so vector growth cannot
    // invalidate them.
    for (auto& entry : plan.env_storage) {
        plan.envp.push_back(entry.data());
    }
    plan.envp.push_back(nullptr);
    plan.exec_failure_prefix = fmt::format("kelvane: failed to exec '{}': ", program);
    plan.program = std::move(program);
    return plan;
}

// Retries after EINTR and after partial writes; on any other error or a zero-length write it stops
// silently, since the child has nowhere to report it.
void write_fully(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

void write_text(int fd, const char* text) { write_fully(fd, text, std::strlen(text)); }

// The child between fork and exec. Failures before the exec are ignored.
[[noreturn]] void run_child(const ChildPlan& plan, int master, int slave) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    // A slave numbered 0 to 2 is now one of the standard streams, so it stays open.
    if (slave > STDERR_FILENO) {
        ::close(slave);
    }
    process::close_descriptors_above_stderr();
    if (plan.directory) {
        (void)::chdir(plan.directory->c_str());
    }
    if (plan.program_has_nul) {
        ::_exit(127);
    }
    // What the terminal blocks or ignores (its signal descriptor's set, SIGPIPE) does
    // not reach the program.
    process::reset_signals();
    // The only argument is the login-style name, for example "-zsh" for "/bin/zsh".
    char* argv[] = {const_cast<char*>(plan.argv0.c_str()), nullptr};
    ::execvpe(plan.program.c_str(), argv, plan.envp.data());
    int err = errno;
    write_fully(STDERR_FILENO, plan.exec_failure_prefix.data(), plan.exec_failure_prefix.size());
    write_text(STDERR_FILENO, errno_name(err));
    write_text(STDERR_FILENO, ": ");
    const char* desc = strerrordesc_np(err);
    write_text(STDERR_FILENO, desc != nullptr ? desc : "Unknown error");
    write_text(STDERR_FILENO, "\r\n");
    ::_exit(127);
}

}  // namespace

std::string PtyError::to_string() const {
    switch (kind_) {
    case Kind::OpenPty: return "failed to open pty: " + errno_text(errno_);
    case Kind::Fork: return "fork failed: " + errno_text(errno_);
    case Kind::Exec: return "exec failed: " + errno_text(errno_);
    case Kind::Io: return "io error: " + io_->message();
    }
    return {};
}

std::string PtyError::debug_string() const {
    if (kind_ == Kind::Io) {
        return "Io(" + io_->message() + ")";
    }
    return kind_text(kind_) + "(" + errno_name(errno_) + ")";
}

// OpenPty and Io keep their underlying cause; Fork and Exec carry only the message.
kelvane::Error PtyError::to_error() const {
    switch (kind_) {
    case Kind::OpenPty: return kelvane::Error(to_string(), kelvane::Error::from_errno(errno_));
    case Kind::Io: return kelvane::Error(to_string(), *io_);
    case Kind::Fork:
    case Kind::Exec: break;
    }
    return kelvane::Error(to_string());
}

namespace detail {

// Example: "/bin/bash/./" loses its trailing slash, then its "/.", then the next slash, giving
// "bash". "/" yields an empty name, and so do ".", ".." and names that are not valid UTF-8;
// callers treat an empty result as no usable name.
std::string_view last_component(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        }
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
        return {};
    }
    return name;
}

// Relative names are returned unchanged for the PATH search. An absolute path is kept if stat
// succeeds; otherwise its last component is used, so a missing "/opt/x/zsh" becomes "zsh", or the
// shell string itself when there is no usable component.
std::string resolve_program(std::string_view shell, bool* fell_back) {
    *fell_back = false;
    if (!shell.starts_with('/')) {
        return std::string(shell);
    }
    std::string path(shell);
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
        return path;
    }
    *fell_back = true;
    std::string_view name = last_component(shell);
    return std::string(name.empty() ? shell : name);
}

// "/bin/zsh" gives "-zsh"; a program with no usable last component is passed through unchanged.
std::string login_argv0(std::string_view program) {
    std::string_view name = last_component(program);
    if (name.empty()) {
        return std::string(program);
    }
    return "-" + std::string(name);
}

}  // namespace detail

std::expected<Pty, PtyError> Pty::spawn(std::string_view shell, WindowSize size,
                                        const std::optional<std::filesystem::path>& working_directory) {
    bool fell_back = false;
    std::string program = detail::resolve_program(shell, &fell_back);
    if (fell_back) {
        KLOG_WARN("Shell '{}' not found, resolving '{}' via PATH", shell, program);
    }
    // Built before the fork so the child does no allocation.
    ChildPlan plan = plan_child(std::move(program), working_directory);

    auto pair = open_pair();
    if (!pair) {
        return std::unexpected(PtyError::OpenPty(pair.error()));
    }
    auto [master, slave] = *pair;

    const winsize ws = to_winsize(size);
    // Set before the fork so the program sees the right size from its first read of it.
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
        int err = errno;
        close_fd(slave);
        close_fd(master);
        return std::unexpected(PtyError::OpenPty(err));
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_fd(slave);
        close_fd(master);
        return std::unexpected(PtyError::Fork(err));
    }
    if (pid == 0) {
        run_child(plan, master, slave);
    }

    // Only the child holds the slave from here on, so reads on the master report EIO once the
    // child's side is closed.
    close_fd(slave);
    int flags = ::fcntl(master, F_GETFL);
    // Nonblocking, so read and write_some return at EAGAIN instead of stalling the caller.
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        close_fd(master);
        // Nobody else knows this child: end it rather than leave it running.
        process::reaper().adopt(pid, process::Ending::Kill);
        return std::unexpected(PtyError::OpenPty(err));
    }
    return Pty(master, pid);
}

Pty::Pty(Pty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      hung_up_(other.hung_up_),
      burst_(other.burst_),
      pending_(std::move(other.pending_)),
      pending_offset_(std::exchange(other.pending_offset_, 0)),
      segments_(std::move(other.segments_)),
      queued_input_(std::exchange(other.queued_input_, 0)),
      queued_replies_(std::exchange(other.queued_replies_, 0)) {
    // Leaves the moved-from object with an empty queue and pid -1, so its own drop has nothing to
    // do.
    other.clear_queue();
}

Pty& Pty::operator=(Pty&& other) noexcept {
    if (this != &other) {
        // The current child is handed to the reaper and its master closed before this object takes
        // over the other's.
        drop();
        master_ = std::exchange(other.master_, -1);
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        hung_up_ = other.hung_up_;
        burst_ = other.burst_;
        pending_ = std::move(other.pending_);
        pending_offset_ = std::exchange(other.pending_offset_, 0);
        segments_ = std::move(other.segments_);
        queued_input_ = std::exchange(other.queued_input_, 0);
        queued_replies_ = std::exchange(other.queued_replies_, 0);
        other.clear_queue();
    }
    return *this;
}

Pty::~Pty() { drop(); }

void Pty::drop() {
    // A child still running is given to the reaper to be hung up; setting reaped_ keeps a repeated
    // drop from adopting it twice.
    if (pid_ > 0 && !reaped_) {
        process::reaper().adopt(pid_, process::Ending::HangUp);
        reaped_ = true;
    }
    pid_ = -1;
    close_fd(std::exchange(master_, -1));
    clear_queue();
}

// Writes until everything is sent or the master would block, and returns the count sent, which may
// be short. Errors report the full request size.
std::expected<std::size_t, WriteError> Pty::write_some(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(WriteError{WriteError::Kind::Io, kelvane::Error("write zero"), data.size()});
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            return std::unexpected(WriteError{WriteError::Kind::Io, kelvane::Error::io(errno), data.size()});
        }
    }
    return done;
}

// Each writer has its own slot, and replies use slot writer_count. The error's last field is true
// only for the first refusal of a burst; later refusals in the same burst carry false until the
// flag is cleared.
WriteError Pty::refusal(WriteError::Kind kind, std::size_t bytes, bool reply, Writer writer, std::string message) {
    const std::size_t slot = reply ? writer_count : static_cast<std::size_t>(writer);
    bool& burst = (kind == WriteError::Kind::Closed ? burst_.closed : burst_.refused)[slot];
    WriteError error{kind, kelvane::Error(std::move(message)), bytes, !burst};
    burst = true;
    return error;
}

Pty::Written Pty::write_bounded(std::span<const std::uint8_t> data, bool reply, Writer writer) {
    if (data.empty()) return {};
    if (reaped_ || master_ < 0) {
        return std::unexpected(
            refusal(WriteError::Kind::Closed, data.size(), reply, writer, "the pane's program has ended"));
    }
    // Whatever the child has read since the last write makes room first.
    if (auto flushed = flush_pending(); !flushed) return flushed;
    // Judged before anything is written, so that a refused write never arrives cut short.
    const std::size_t queued = reply ? queued_replies_ : queued_input_;
    // Example: with 100 input bytes queued, a 50-byte input write is refused if the input cap is
    // below 150; nothing of it is written or queued.
    if (queued + data.size() > (reply ? max_queued_replies : max_queued_input)) {
        return std::unexpected(
            refusal(WriteError::Kind::Refused, data.size(), reply, writer,
                    fmt::format("the pane is not reading its input ({} bytes are waiting)", pending_bytes())));
    }
    std::size_t written = 0;
    // A direct write happens only with an empty queue, so new bytes never overtake queued ones.
    if (pending_bytes() == 0) {
        auto n = write_some(data);
        if (!n) return std::unexpected(std::move(n.error()));
        written = *n;
    }
    if (written < data.size()) {
        const std::size_t rest = data.size() - written;
        pending_.insert(pending_.end(), data.begin() + static_cast<std::ptrdiff_t>(written), data.end());
        // Adjacent bytes of the same kind share one segment; consume relies on this order to
        // charge drained bytes to the right counter.
        if (!segments_.empty() && segments_.back().reply == reply) {
            segments_.back().bytes += rest;
        } else {
            segments_.push_back({reply, rest});
        }
        (reply ? queued_replies_ : queued_input_) += rest;
    }
    return {};
}

Pty::Written Pty::write_all(std::span<const std::uint8_t> data, Writer writer) {
    return write_bounded(data, false, writer);
}

Pty::Written Pty::write_reply(std::string_view data) {
    return write_bounded(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), true,
                         Writer::Keys);
}

Pty::Written Pty::write_all(std::string_view data, Writer writer) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), writer);
}

// n must not exceed the queued bytes. Example: segments input 5, reply 3 and n = 6 take 5 from
// queued_input_ and pop that segment, then take 1 from queued_replies_, leaving reply 2.
void Pty::consume(std::size_t n) {
    pending_offset_ += n;
    while (n > 0) {
        Segment& front = segments_.front();
        const std::size_t take = std::min(n, front.bytes);
        front.bytes -= take;
        (front.reply ? queued_replies_ : queued_input_) -= take;
        n -= take;
        if (front.bytes == 0) segments_.pop_front();
    }
    if (pending_offset_ == pending_.size()) {
        pending_.clear();
        pending_offset_ = 0;
    } else if (pending_offset_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_offset_));
        pending_offset_ = 0;
    }
}

void Pty::clear_queue() {
    pending_.clear();
    pending_offset_ = 0;
    segments_.clear();
    queued_input_ = 0;
    queued_replies_ = 0;
}

Pty::Written Pty::flush_pending() {
    if (pending_bytes() == 0) return {};
    // The child has ended, so queued bytes are discarded instead of written.
    if (reaped_ || master_ < 0) {
        clear_queue();
        return {};
    }
    auto n = write_some(std::span(pending_).subspan(pending_offset_));
    if (!n) return std::unexpected(std::move(n.error()));
    consume(*n);
    // A burst of refused writes ends once the child has read half of what waited.
    if (queued_replies_ <= max_queued_replies / 2) burst_.refused[writer_count] = false;
    if (queued_input_ <= max_queued_input / 2) {
        std::fill_n(burst_.refused.begin(), writer_count, false);
    }
    return {};
}

// Returns 0 both when nothing is ready and when the slave side has hung up (EIO); hung_up_ tells
// the two apart and is cleared by any read that returns data.
std::expected<std::size_t, kelvane::Error> Pty::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n > 0) {
            hung_up_ = false;
        }
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EIO) {
            hung_up_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return std::unexpected(kelvane::Error::io(errno));
    }
}

std::expected<void, kelvane::Error> Pty::resize(WindowSize size) {
    const winsize ws = to_winsize(size);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
        return std::unexpected(kelvane::Error::io(errno));
    }
    return {};
}

// Once the child is known to have ended it is marked reaped, so later writes are refused and drop
// does not hand it to the reaper.
ChildState Pty::try_wait() {
    if (reaped_ || pid_ <= 0) {
        return {ChildState::Kind::Gone, 0};
    }
    const ChildState state = process::poll_child(pid_);
    if (state.ended()) {
        mark_reaped();
    }
    return state;
}

// Queued bytes can no longer reach the child, so they are dropped with their counts.
void Pty::mark_reaped() {
    reaped_ = true;
    clear_queue();
}

}  // namespace kelvane::pty::unix
