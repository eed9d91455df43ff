/*
 * Runs the control socket of this process. create makes the private runtime directory, clears a
 * stale socket file and listens. poll then reads the held connections, accepts new ones and
 * returns the decoded requests sorted by accept serial. send_response writes one reply and drops
 * the connection. Reading never blocks: each ClientConnection keeps its partial line and its
 * accept time, and read_command steps it until a line feed, end of stream, an error, an overlong
 * line or the read timeout. has_room and make_room bound how many connections are held.
 * log_closings reports counted closings at most once per interval, while next_deadline and
 * poll_fds tell the caller's loop when and what to wait on.
 */
#include "ipc/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelvane_ipc/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::ipc {
namespace {

constexpr std::string_view log_target = "kelvane::ipc";

using kelvane_ipc::UniqueFd;

// Creates the directory and its missing parents (0700), then requires a real
// directory owned by this user with no group or other permission bits.
std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
    // Tries mkdir on each prefix of the path in turn, for /a/b/c trying /a, /a/b and /a/b/c.
    // EEXIST is ignored, so existing parents pass unchanged, and only the final directory is
    // checked below.
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(Error::io(errno));
        }
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link at the path is seen as a link and fails the
    // directory check.
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(Error(fmt::format("runtime directory {} is not a directory", dir.string())));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(
            Error(fmt::format("runtime directory {} belongs to another user (uid {})", dir.string(), st.st_uid)));
    }
    // The mask 077 keeps only the group and other bits. For example, 0755 & 077 = 055, which is
    // refused, and the message prints the mode as 755.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(Error(fmt::format("runtime directory {} is accessible to other users (mode {:o})",
                                                 dir.string(), st.st_mode & 07777)));
    }
    return {};
}

std::expected<UniqueFd, Error> listen_at(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must hold the path and its terminating NUL, hence >=. The check comes before the
    // socket is made, so nothing is created on this failure.
    if (text.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(Error("path must be shorter than SUN_LEN"));
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

    // Non-blocking, so accept4 in accept_waiting returns EAGAIN when nothing waits instead of
    // stalling the caller.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(Error::io(errno));
    }
    // bind creates the socket file and fails if any file already sits at the path, which is why
    // create removes a leftover first.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return std::unexpected(Error::io(errno));
    }
    // The directory is private already; the socket mode is a second fence.
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        // errno is saved before unlink can overwrite it. The unlink removes the file bind just
        // made, because on this path no server will own and remove it.
        int err = errno;
        ::unlink(text.c_str());
        return std::unexpected(Error::io(err));
    }
    return fd;
}

// Reads the credentials the kernel recorded for the connecting process. On failure uid is set to
// -1 for the log line, and the peer is refused.
bool peer_is_ours(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        uid = static_cast<uid_t>(-1);
        return false;
    }
    uid = cred.uid;
    return cred.uid == ::geteuid();
}

// Leaves command empty when the line is not UTF-8 or does not parse, logging which. Parse errors
// pass through cut_for_log, since they can quote the request.
void decode(const std::string& line, std::optional<kelvane_ipc::Command>& command) {
    if (!util::is_valid_utf8(line)) {
        KLOG_ERROR("Failed to read IPC command: {}", "stream did not contain valid UTF-8");
        return;
    }
    auto decoded = kelvane_ipc::decode_command(line);
    if (!decoded) {
        KLOG_ERROR("Failed to parse IPC command: {}", cut_for_log(decoded.error()));
        return;
    }
    command = std::move(*decoded);
}

}  // namespace

// Counts characters by skipping continuation bytes (10xxxxxx) and cuts right before the lead byte
// of character max_logged_error + 1, so no multi-byte character is split. With the limit 200, a
// 201-character text keeps 200 characters plus "…", while a text of exactly 200 is returned whole.
std::string cut_for_log(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == IpcServer::max_logged_error) return std::string(text.substr(0, i)) + "\u2026";
    }
    return std::string(text);
}

std::filesystem::path IpcServer::runtime_dir() { return kelvane_ipc::runtime_dir(); }

std::expected<IpcServer, Error> IpcServer::create() {
    // The process id names the socket file and is the text of the focus marker.
    auto pid = static_cast<std::uint32_t>(::getpid());
    auto dir = runtime_dir();
    auto path = dir / kelvane_ipc::socket_file_name(pid);

    if (auto ok = ensure_private_dir(dir); !ok) {
        return std::unexpected(ok.error());
    }
    // A socket file of this process id is left over from an earlier process.
    struct stat st {};
    // lstat, so whatever sits at the path, a link included, is removed rather than followed. When
    // nothing exists, lstat fails and the step is skipped.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        return std::unexpected(Error::io(errno));
    }
    auto listener = listen_at(path);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    KLOG_INFO("IPC server listening on {} (PID {})", path.string(), pid);
    return IpcServer(std::move(path), std::move(*listener), pid);
}

// Emptying other's path makes the moved-from object's destructor skip the unlink of the socket
// that now belongs to this one.
IpcServer::IpcServer(IpcServer&& other) noexcept
    : socket_path_(std::exchange(other.socket_path_, {})),
      listener_(std::move(other.listener_)),
      pid_(other.pid_),
      reading_(std::move(other.reading_)),
      accepted_(other.accepted_),
      room_at_(other.room_at_),
      accept_retry_at_(other.accept_retry_at_),
      timed_out_(other.timed_out_),
      made_room_(other.made_room_),
      accept_failed_(other.accept_failed_),
      accept_errno_(other.accept_errno_) {}

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
    if (this != &other) {
        // The socket this object owned is removed before it takes over another's.
        if (!socket_path_.empty()) {
            ::unlink(socket_path_.c_str());
        }
        socket_path_ = std::exchange(other.socket_path_, {});
        listener_ = std::move(other.listener_);
        pid_ = other.pid_;
        reading_ = std::move(other.reading_);
        accepted_ = other.accepted_;
        room_at_ = other.room_at_;
        accept_retry_at_ = other.accept_retry_at_;
        timed_out_ = other.timed_out_;
        made_room_ = other.made_room_;
        accept_failed_ = other.accept_failed_;
        accept_errno_ = other.accept_errno_;
    }
    return *this;
}

IpcServer::~IpcServer() {
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
    }
}

// Checks the runtime directory again on each call. It opens the marker with O_NOFOLLOW, so a link
// there fails, and with O_NONBLOCK, so a FIFO does not stall the open before the regular-file
// check rejects it. The open's mode applies only to a new file, so an existing marker gets fchmod
// to 0600 and is truncated before writing.
std::expected<void, Error> IpcServer::mark_focused() const {
    auto dir = runtime_dir();
    if (auto ok = ensure_private_dir(dir); !ok) {
        return ok;
    }
    auto path = dir / kelvane_ipc::focus_marker_name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(Error::io(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(Error(fmt::format("{} is not a regular file of this user", path.string())));
    }
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) {
        return std::unexpected(Error::io(errno));
    }
    std::string text = kelvane_ipc::focus_marker_text(pid_);
    std::size_t done = 0;
    // Loops over short writes and retries after EINTR.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    KLOG_DEBUG("Marked as focused window (PID {})", pid_);
    return {};
}

std::vector<IpcRequest> IpcServer::poll(Clock::time_point now) {
    std::vector<IpcRequest> out;
    // Requests already held are read first, then each new connection as it is
    // accepted, so that only connections that have sent nothing are closed for room.
    read_ready(now, out);
    accept_waiting(now, out);
    log_closings(now);
    // read_ready emits in held order and accept_waiting in accept order, but make_room can emit an
    // older connection after newer ones, so sorting by serial restores accept order.
    std::sort(out.begin(), out.end(), [](const IpcRequest& a, const IpcRequest& b) {
        return a.connection.serial_ < b.connection.serial_;
    });
    return out;
}

std::vector<int> IpcServer::poll_fds() const {
    std::vector<int> fds;
    fds.reserve(reading_.size() + 1);
    for_each_poll_fd([&](int fd) { fds.push_back(fd); });
    return fds;
}

std::optional<IpcServer::Clock::time_point> IpcServer::next_deadline() const {
    std::optional<Clock::time_point> next;
    // Keeps the earliest of all the times offered.
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& connection : reading_) {
        consider(connection.accepted_ + read_timeout);
    }
    if (room_at_) consider(*room_at_);
    if (accept_retry_at_) consider(*accept_retry_at_);
    for (const Closings* closings : {&timed_out_, &made_room_, &accept_failed_}) {
        // A pending count that was never logged offers the epoch, which is already past, so the
        // caller's loop runs poll at once to log it.
        if (closings->count > 0) consider(closings->logged ? *closings->logged + closing_log_interval : Clock::time_point{});
    }
    return next;
}

// Returns true when the connection leaves the held set. A timed-out connection is counted and then
// dropped by the caller. A finished connection's request, if any, takes the connection into out,
// leaving the caller an emptied object to discard.
bool IpcServer::step(ClientConnection& connection, Clock::time_point now, bool readable,
                     std::vector<IpcRequest>& out) {
    std::optional<kelvane_ipc::Command> command;
    switch (read_command(connection, now, readable, command)) {
    case ReadStep::Waiting:
        return false;
    case ReadStep::TimedOut:
        ++timed_out_.count;
        return true;
    case ReadStep::Finished:
        if (command) {
            out.push_back(IpcRequest{std::move(connection), std::move(*command)});
        }
        // A finished connection without a command closes when dropped.
        return true;
    }
    return true;
}

void IpcServer::read_ready(Clock::time_point now, std::vector<IpcRequest>& out) {
    // Which connections have something to read, all in one call.
    std::vector<pollfd> fds;
    fds.reserve(reading_.size());
    for (const auto& connection : reading_) {
        fds.push_back({connection.fd(), POLLIN, 0});
    }
    int ready = 0;
    do {
        // A zero timeout only samples readiness and never waits.
        ready = ::poll(fds.data(), fds.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        // A non-blocking recv on a connection with nothing to read just returns EAGAIN, so marking
        // all of them costs one call each and leaves none behind.
        for (auto& p : fds) p.revents = POLLIN;  // let every recv find out
    }

    // Survivors are rebuilt in their old order, because has_room and make_room take the first idle
    // one as the oldest.
    std::vector<ClientConnection> still_reading;
    for (std::size_t i = 0; i < reading_.size(); ++i) {
        if (!step(reading_[i], now, fds[i].revents != 0, out)) {
            still_reading.push_back(std::move(reading_[i]));
        }
    }
    reading_ = std::move(still_reading);
}

void IpcServer::accept_waiting(Clock::time_point now, std::vector<IpcRequest>& out) {
    // Cleared on each pass and set again by has_room only while room is lacking. While it is set,
    // for_each_poll_fd leaves the listener out.
    room_at_.reset();
    if (accept_retry_at_) {
        // During the back-off no accept is tried, and the listener is also left out of the
        // descriptors to wait on.
        if (now < *accept_retry_at_) return;
        accept_retry_at_.reset();
    }
    // Each iteration counts, including EINTR retries and refused peers.
    for (std::size_t accepted = 0; accepted < max_accepts_per_poll; ++accepted) {
        if (!has_room(now)) {
            return;
        }
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog and the listener readable: tried
                // again after the back-off rather than on every pass.
                ++accept_failed_.count;
                accept_errno_ = errno;
                accept_retry_at_ = now + accept_backoff;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                KLOG_WARN("IPC accept error: {}", io_error_text(errno));
            }
            return;
        }
        // The serial is taken before the peer check, so refused connections also use serials. A
        // refused connection is closed when connection goes out of scope at continue.
        ClientConnection connection(UniqueFd(fd), now, accepted_++);
        uid_t uid = 0;
        if (!peer_is_ours(fd, uid)) {
            KLOG_WARN("IPC connection refused: the peer (uid {}) is not this user", uid);
            continue;
        }
        KLOG_DEBUG("IPC client connected");
        // A client usually writes its request right after connecting: it is often
        // complete by now.
        if (!step(connection, now, true, out)) {
            reading_.push_back(std::move(connection));
            // Pushing can leave one more than the maximum held; make_room trims the excess or
            // leaves it while the idle ones are young.
            make_room(now, out);
        }
    }
}

// Suppose 64 are held and the oldest idle one was accepted at t. At t+30 ms this returns false and
// sets room_at_ to t+50 ms. From t+50 ms on it returns true, and the accept that follows leaves 65
// held for make_room to trim. With no idle connection it also returns true, and make_room then
// closes the oldest.
bool IpcServer::has_room(Clock::time_point now) {
    if (reading_.size() < max_open_connections) {
        return true;
    }
    // Held in accept order: the first idle connection is the oldest.
    auto idle = std::find_if(reading_.begin(), reading_.end(), [](const ClientConnection& c) { return c.buffer_.empty(); });
    if (idle == reading_.end() || now - idle->accepted_ >= idle_grace) {
        return true;
    }
    room_at_ = idle->accepted_ + idle_grace;
    return false;
}

void IpcServer::make_room(Clock::time_point now, std::vector<IpcRequest>& out) {
    while (reading_.size() > max_open_connections) {
        auto idle = std::find_if(reading_.begin(), reading_.end(), [](const ClientConnection& c) { return c.buffer_.empty(); });
        if (idle == reading_.end()) {
            // Every one has begun its request: the oldest goes.
            reading_.erase(reading_.begin());
            ++made_room_.count;
            continue;
        }
        // The oldest idle one is still inside its grace, so the excess stays.
        if (now - idle->accepted_ < idle_grace) {
            return;  // one over for now; no more are accepted until there is room
        }
        // Its request may have arrived since it was last read.
        if (step(*idle, now, true, out)) {
            reading_.erase(idle);
        } else if (idle->buffer_.empty()) {
            reading_.erase(idle);
            ++made_room_.count;
        }
    }
}

void IpcServer::log_closings(Clock::time_point now) {
    // Due when something is counted and either nothing was logged yet or the interval has passed
    // since. Stamping the time here makes the next batch wait a full interval, while the count is
    // reset after the line.
    auto due = [&](Closings& closings) {
        if (closings.count == 0 || (closings.logged && now - *closings.logged < closing_log_interval)) return false;
        closings.logged = now;
        return true;
    };
    if (due(timed_out_)) {
        std::string text = fmt::format("no complete request line within {} s", read_timeout.count());
        if (timed_out_.count > 1) text += fmt::format(" ({} connections)", timed_out_.count);
        KLOG_ERROR("Failed to read IPC command: {}", text);
        timed_out_.count = 0;
    }
    if (due(made_room_)) {
        KLOG_ERROR("Failed to read IPC command: {}",
                   fmt::format("more than {} control connections open; closed {} without a request, idle ones first",
                               max_open_connections, made_room_.count));
        made_room_.count = 0;
    }
    if (due(accept_failed_)) {
        std::string text = io_error_text(accept_errno_);
        if (accept_failed_.count > 1) {
            text += fmt::format(" ({} times; tried again every {} ms)", accept_failed_.count, accept_backoff.count());
        }
        KLOG_WARN("IPC accept error: {}", text);
        accept_failed_.count = 0;
    }
}

IpcServer::ReadStep IpcServer::read_command(ClientConnection& connection, Clock::time_point now, bool readable,
                                            std::optional<kelvane_ipc::Command>& command) {
    // The buffer lives in the connection, so a line that arrives in pieces over several polls
    // accumulates.
    std::string& line = connection.buffer_;
    char chunk[8192];
    // Reads until EAGAIN. With readable false, no recv is made and only the deadline is checked.
    while (readable) {
        ssize_t n = ::recv(connection.fd(), chunk, sizeof(chunk), 0);
        if (n > 0) {
            std::size_t old = line.size();
            line.append(chunk, static_cast<std::size_t>(n));
            // The search starts at the new bytes, since the older ones held no line feed.
            auto lf = line.find('\n', old);
            // The length runs up to and including the line feed, or covers the whole buffer while
            // no feed has come. With the tests' limit of 65536, a 65535-byte line plus its feed
            // passes, and a 65536-byte one is refused.
            std::size_t length = lf == std::string::npos ? line.size() : lf + 1;
            if (length > max_request_line) {
                KLOG_ERROR("Failed to read IPC command: {}",
                           fmt::format("request line longer than {} bytes", max_request_line));
                // Finished without a command: the connection is dropped with no reply.
                return ReadStep::Finished;
            }
            if (lf != std::string::npos) {
                line.resize(lf + 1);  // bytes after the line feed are never looked at
                decode(line, command);
                return ReadStep::Finished;
            }
            continue;
        }
        if (n == 0) {
            // End of stream after a partial line decodes what arrived, so a request without a line
            // feed still counts. An empty stream closes silently.
            if (!line.empty()) {
                decode(line, command);
            }
            return ReadStep::Finished;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        KLOG_ERROR("Failed to read IPC command: {}", io_error_text(errno));
        return ReadStep::Finished;
    }
    // The deadline counts from the accept, not from the last byte, so a client trickling bytes
    // still times out.
    return now >= connection.accepted_ + read_timeout ? ReadStep::TimedOut : ReadStep::Waiting;
}

// The connection is taken by value, so it closes when this returns, on every path.
void IpcServer::send_response(ClientConnection connection, kelvane_ipc::Response response) {
    auto text = kelvane_ipc::encode_response(response);
    if (!text) {
        KLOG_ERROR("Failed to serialize IPC response: {}", text.error());
        return;
    }
    text->push_back('\n');
    // One deadline covers the whole reply, not each send.
    auto deadline = Clock::now() + write_timeout;
    std::size_t done = 0;
    while (done < text->size()) {
        // MSG_NOSIGNAL turns a write to a client that left into EPIPE instead of a SIGPIPE signal.
        ssize_t n = ::send(connection.fd(), text->data() + done, text->size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{connection.fd(), POLLOUT, 0};
            // Waits for buffer room for at most the time left, then tries the send again. Once the
            // time is used up, the next EAGAIN ends with "timed out".
            if (left > 0 && (::poll(&p, 1, static_cast<int>(left)) >= 0 || errno == EINTR)) {
                continue;
            }
            KLOG_ERROR("Failed to send IPC response: {}", "timed out");
            return;
        }
        KLOG_ERROR("Failed to send IPC response: {}", io_error_text(errno));
        return;
    }
}

}  // namespace kelvane::ipc
