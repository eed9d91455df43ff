#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvane_ipc/fd.hpp"
#include "kelvane_ipc/protocol.hpp"
#include "platform/error/error.hpp"

namespace kelvane::ipc {

// An accepted control connection. Closing it (dropping it) ends the exchange.
class ClientConnection {
public:
    ClientConnection(ClientConnection&&) noexcept = default;
    ClientConnection& operator=(ClientConnection&&) noexcept = default;

    int fd() const { return fd_.get(); }

private:
    friend class IpcServer;
    ClientConnection(kelvane_ipc::UniqueFd fd, std::chrono::steady_clock::time_point deadline)
        : fd_(std::move(fd)), deadline_(deadline) {}

    kelvane_ipc::UniqueFd fd_;
    std::string buffer_;  // the request line read so far
    std::chrono::steady_clock::time_point deadline_;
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
    static constexpr std::size_t max_request_line = 64 * 1024;
    // Connections held open while their request line is read; past it the oldest
    // connection that has sent nothing yet is dropped.
    static constexpr std::size_t max_open_connections = 64;
    // Connections accepted by one call of `poll`; more wait in the listener's backlog.
    static constexpr std::size_t max_accepts_per_poll = 1024;
    // The longest part of a request's error description that is logged, in characters.
    static constexpr std::size_t max_logged_error = 200;
    // How long a reply may wait for room in the socket buffer.
    static constexpr std::chrono::seconds write_timeout{1};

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

    // The descriptors `poll` has work for when readable: the listener first, then the
    // connections still reading their request.
    std::vector<int> poll_fds() const;

    // Writes the reply line and closes the connection; failures are logged.
    static void send_response(ClientConnection connection, kelvane_ipc::Response response);

    const std::filesystem::path& socket_path() const { return socket_path_; }
    std::uint32_t pid() const { return pid_; }

private:
    IpcServer(std::filesystem::path socket_path, kelvane_ipc::UniqueFd listener, std::uint32_t pid)
        : socket_path_(std::move(socket_path)), listener_(std::move(listener)), pid_(pid) {}

    // The per-connection step of `poll`: false while the request line is incomplete;
    // true once the connection is finished, with the command when one was decoded.
    // `readable` is false when nothing has arrived since the last step.
    static bool read_command(ClientConnection& connection, Clock::time_point now, bool readable,
                             std::optional<kelvane_ipc::Command>& command);

    void accept_waiting(Clock::time_point now);

    std::filesystem::path socket_path_;
    kelvane_ipc::UniqueFd listener_;
    std::uint32_t pid_ = 0;
    std::vector<ClientConnection> reading_;
};

}  // namespace kelvane::ipc
