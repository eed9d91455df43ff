#pragma once

// The control server: the listening socket in the runtime directory, the connections
// whose request lines are being read, the replies and the focus marker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane_ipc/fd.hpp"
#include "kelvane_ipc/protocol.hpp"
#include "platform/error/error.hpp"

namespace kelvane::ipc {

// The first `IpcServer::max_logged_error` characters of UTF-8 text, with "…" when
// there was more: how request texts are logged.
std::string cut_for_log(std::string_view text);

// An accepted control connection. Closing it (dropping it) ends the exchange.
class ClientConnection {
public:
    ClientConnection(ClientConnection&&) noexcept = default;
    ClientConnection& operator=(ClientConnection&&) noexcept = default;

    int fd() const { return fd_.get(); }

private:
    friend class IpcServer;
    ClientConnection(kelvane_ipc::UniqueFd fd, std::chrono::steady_clock::time_point accepted,
                     std::uint64_t serial)
        : fd_(std::move(fd)), accepted_(accepted), serial_(serial) {}

    kelvane_ipc::UniqueFd fd_;
    std::string buffer_;  // the request line read so far
    std::chrono::steady_clock::time_point accepted_;
    std::uint64_t serial_;  // accept order
};

// A decoded request waiting for its reply.
struct IpcRequest {
    ClientConnection connection;
    kelvane_ipc::Command command;
};

// The control server: a non-blocking listener on "kelvane-{pid}.sock" in the runtime
// directory. Nothing in it blocks the caller's loop: requests are read without
// blocking across calls of `poll`, all at once, each within a deadline from its
// accept and a line-length bound, and only so many at a time.
// Only connections from processes of this user are served.
class IpcServer {
public:
    using Clock = std::chrono::steady_clock;

    // How long a client may take to send its request line after being accepted.
    static constexpr std::chrono::seconds read_timeout{2};
    // The longest request line accepted, line feed included.
    static constexpr std::size_t max_request_line = kelvane_ipc::max_request_line;
    // Connections held open while their request line is read. To make room for one
    // more, the oldest connection that has sent nothing for `idle_grace` since its
    // accept is closed (after one last read); while there is none, further connections
    // wait in the listener's backlog. A request that has arrived is never closed.
    static constexpr std::size_t max_open_connections = 64;
    static constexpr std::chrono::milliseconds idle_grace{50};
    // Connections accepted by one call of `poll`; more wait in the listener's backlog.
    static constexpr std::size_t max_accepts_per_poll = 1024;
    // The longest part of a request's error description that is logged, in characters.
    static constexpr std::size_t max_logged_error = 200;
    // How long a reply may wait for room in the socket buffer.
    static constexpr std::chrono::seconds write_timeout{1};
    // Connections closed without a request are logged at most this often, with a count.
    static constexpr std::chrono::seconds closing_log_interval{1};
    // While accepting fails for want of descriptors or memory, the listener is tried
    // again only this often; the failures are logged once per closing_log_interval.
    static constexpr std::chrono::milliseconds accept_backoff{100};

    // Creates the private runtime directory (0700, verified to be ours), removes a
    // stale socket file of this process id and listens (socket mode 0600).
    static std::expected<IpcServer, Error> create();

    static std::filesystem::path runtime_dir();

    IpcServer(IpcServer&& other) noexcept;
    IpcServer& operator=(IpcServer&& other) noexcept;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
    // Removes the socket file; the focus marker stays.
    ~IpcServer();

    // Writes this process id to "focused" (0600, never through a symbolic link).
    std::expected<void, Error> mark_focused() const;

    // Accepts waiting connections and returns the requests completed by now, in
    // accept order. Never fails: bad connections are logged and closed without a reply.
    std::vector<IpcRequest> poll() { return poll(Clock::now()); }
    std::vector<IpcRequest> poll(Clock::time_point now);

    // The descriptors to wait on for `poll`: the listener first, then the connections
    // being read. The listener is left out while the held connections leave no room,
    // and while accepting backs off (until `next_deadline`).
    std::vector<int> poll_fds() const;
    template <class F>
    void for_each_poll_fd(F&& f) const {
        if (!room_at_ && !accept_retry_at_) f(listener_.get());
        for (const auto& connection : reading_) f(connection.fd());
    }
    // When `poll` must run even if no descriptor became readable: the earliest read
    // deadline, when an idle connection may be closed for room, when accepting is
    // tried again, or when counted closings or accept failures are due in the log.
    // None when nothing waits.
    std::optional<Clock::time_point> next_deadline() const;

    // Writes the reply line and closes the connection; failures are logged.
    static void send_response(ClientConnection connection, kelvane_ipc::Response response);

    const std::filesystem::path& socket_path() const { return socket_path_; }
    std::uint32_t pid() const { return pid_; }

private:
    IpcServer(std::filesystem::path socket_path, kelvane_ipc::UniqueFd listener, std::uint32_t pid)
        : socket_path_(std::move(socket_path)), listener_(std::move(listener)), pid_(pid) {}

    enum class ReadStep { Waiting, Finished, TimedOut };

    // The per-connection step of `poll`: Waiting while the request line is incomplete;
    // Finished once the connection is done, with the command when one was decoded;
    // TimedOut at the deadline. `readable` is false when nothing has arrived since the
    // last step.
    static ReadStep read_command(ClientConnection& connection, Clock::time_point now, bool readable,
                                 std::optional<kelvane_ipc::Command>& command);

    // Connections closed for one reason (or accepts failed), logged once per interval
    // with their count.
    struct Closings {
        std::size_t count = 0;
        std::optional<Clock::time_point> logged;  // when the last line was written
    };

    // Reads the held connections that have something to read.
    void read_ready(Clock::time_point now, std::vector<IpcRequest>& out);
    // Accepts waiting connections, reading each at once.
    void accept_waiting(Clock::time_point now, std::vector<IpcRequest>& out);
    // Whether one more connection may be held, closing another if need be; when not,
    // sets `room_at_`.
    bool has_room(Clock::time_point now);
    // Closes connections until no more than the maximum are held, idle ones first.
    void make_room(Clock::time_point now, std::vector<IpcRequest>& out);
    // Reads `connection`; true when it is done, its request (if any) moved to `out`.
    bool step(ClientConnection& connection, Clock::time_point now, bool readable, std::vector<IpcRequest>& out);
    void log_closings(Clock::time_point now);

    std::filesystem::path socket_path_;
    kelvane_ipc::UniqueFd listener_;
    std::uint32_t pid_ = 0;
    std::vector<ClientConnection> reading_;
    std::uint64_t accepted_ = 0;
    std::optional<Clock::time_point> room_at_;  // set while accepting waits for room
    std::optional<Clock::time_point> accept_retry_at_;  // set while accepting backs off
    Closings timed_out_;
    Closings made_room_;
    Closings accept_failed_;  // accepts failed for want of resources
    int accept_errno_ = 0;    // the last of them
};

}  // namespace kelvane::ipc
