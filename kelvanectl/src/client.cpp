/*
 * Sends one request line to kelvane instances over their per-PID Unix sockets and prints the
 * replies. main parses the command line and hands "list" to run_list. For other commands it
 * encodes the request once with request_line, picks targets through select_targets, and sends the
 * same line to each target via exchange_line. exchange_line connects, checks that the peer runs as
 * this user, writes the line and reads one reply line, each step bounded by exchange_timeout
 * through wait_for. Replies go to stdout as they arrive; failures are collected and printed to
 * stderr after all targets.
 */
#include "kelvanectl/src/client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane_ipc/fd.hpp"
#include "kelvane_ipc/runtime.hpp"
#include "kelvanectl/src/cli.hpp"
#include "kelvanectl/src/discovery.hpp"
#include "platform/util/utf8.hpp"

namespace kelvanectl {
namespace {

using kelvane::Error;
using kelvane_ipc::Command;
using kelvane_ipc::Response;
using kelvane_ipc::UniqueFd;
using Clock = std::chrono::steady_clock;

// Returns a view into text, so it must not outlive the string it came from. Empty or
// all-whitespace input gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // For "  ok\n": first is 2 and the last non-space is 3, giving length 3-2+1 = 2, which is
    // "ok".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The connected socket, or the system error number.
std::expected<UniqueFd, int> connect_to(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is
    // refused as well.
    if (path.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(ENAMETOOLONG);
    }
    // The copy includes the NUL, which the size check above leaves room for.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    // Bounds a connect that waits for room in a full listen backlog.
    timeval tv{static_cast<time_t>(exchange_timeout.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return std::unexpected(errno);
    }
    return fd;
}

// Waits until the descriptor is ready or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The wait is rounded up, so 0.3 ms left waits 1 ms rather than 0. It is recomputed on
        // each pass, so retries after EINTR or an early wakeup use only the remaining time.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            return true;
        }
        // EINTR loops again, and a poll timeout (n == 0) loops until the deadline check returns
        // false.
        if (n < 0 && errno != EINTR) {
            return true;  // let the following call report the error
        }
    }
}

// One deadline covers the whole request rather than each send. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE, and MSG_DONTWAIT keeps send from blocking past what poll reported.
std::expected<void, Error> write_all(int fd, std::string_view text) {
    auto deadline = Clock::now() + exchange_timeout;
    while (!text.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) {
            return std::unexpected(Error("timed out sending the request"));
        }
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        // A partial send advances the view, so the loop resumes with the unsent bytes.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads until the first newline, end of stream, the deadline or the size limit. Bytes after the
// newline are discarded. At end of stream the partial line, possibly empty, is returned for
// decode_response to judge.
std::expected<std::string, Error> read_line(int fd) {
    auto deadline = Clock::now() + exchange_timeout;
    std::string line;
    char buf[8192];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return std::unexpected(Error("timed out waiting for the reply"));
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        if (n == 0) {
            return line;
        }
        std::size_t old = line.size();
        line.append(buf, static_cast<std::size_t>(n));
        // The search starts at the newly appended bytes, since the earlier ones already held no
        // newline.
        if (auto lf = line.find('\n', old); lf != std::string::npos) {
            line.resize(lf + 1);
            return line;
        }
        // The limit is checked after appending, so the line can exceed max_reply_line by up to one
        // buffer before failing.
        if (line.size() > max_reply_line) {
            return std::unexpected(Error(fmt::format("reply line longer than {} bytes", max_reply_line)));
        }
    }
}

// With prefix set, PID 4242 gives "[4242] "; otherwise the result is empty.
std::string prefix_of(bool prefix, std::uint32_t pid) { return prefix ? "[" + std::to_string(pid) + "] " : ""; }

// Prints one row per listed instance that answers Ping; the rest are skipped silently. TABS is the
// "tabs" field of the GetInfo reply when that field is an unsigned number, and 1 otherwise. The
// focused PID gets a "*".
int run_list() {
    auto instances = list_instances();
    auto focused = get_focused_pid();
    if (instances.empty()) {
        std::cout << "No kelvane instances running\n";
        return 0;
    }
    std::cout << "PID\tTABS\tFOCUSED\n";
    for (auto pid : instances) {
        if (!send_command_to_pid(pid, Command::Ping{})) {
            continue;
        }
        std::uint64_t tabs = 1;
        if (auto info = send_command_to_pid(pid, Command::GetInfo{}); info && info->data && info->data->is_object()) {
            auto it = info->data->find("tabs");
            if (it != info->data->end() && it->is_number_unsigned()) {
                tabs = it->get<std::uint64_t>();
            }
        }
        std::cout << pid << '\t' << tabs << '\t' << (focused == pid ? "*" : "") << '\n';
    }
    return 0;
}

// One exchange of a request line. `nobody_listens` is set when the connection was
// refused or the socket file is gone: no instance runs there.
std::expected<Response, Error> exchange_line(std::uint32_t pid, const std::string& request, bool& nobody_listens) {
    std::string path = kelvane_ipc::socket_path(pid).string();
    auto fd = connect_to(path);
    if (!fd) {
        // Any other connect failure, such as a timeout or permission error, leaves nobody_listens
        // false, so the target counts as present but failing.
        nobody_listens = fd.error() == ECONNREFUSED || fd.error() == ENOENT;
        return std::unexpected(
            Error::io(fd.error()).context(fmt::format("Failed to connect to kelvane {} at {}", pid, path)));
    }
    // Only a server of this user is trusted with the request and its reply.
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED reports the credentials of the listening peer. A failed query is treated the
    // same as a foreign user.
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        return std::unexpected(Error(fmt::format("kelvane {} at {} is not run by this user", pid, path)));
    }

    if (auto written = write_all(fd->get(), request); !written) {
        return std::unexpected(written.error());
    }
    auto line = read_line(fd->get());
    if (!line) {
        return std::unexpected(line.error());
    }
    // The reply is checked for valid UTF-8 before decoding, so decode_response never sees invalid
    // bytes.
    if (!kelvane::util::is_valid_utf8(*line)) {
        return std::unexpected(Error("stream did not contain valid UTF-8"));
    }
    auto response = kelvane_ipc::decode_response(*line);
    if (!response) {
        // The message quotes the reply with surrounding whitespace and the newline trimmed.
        return std::unexpected(Error(fmt::format("Invalid response: {}", trim(*line)), Error(response.error())));
    }
    return std::move(*response);
}

}  // namespace

// The newline is counted toward max_request_line. The limit is shown in KiB by integer division,
// so e.g. 65536 shows as 64.
std::expected<std::string, Error> request_line(const Command& request) {
    auto text = kelvane_ipc::encode_command(request);
    if (!text) {
        return std::unexpected(Error(text.error()));
    }
    text->push_back('\n');
    if (text->size() > kelvane_ipc::max_request_line) {
        return std::unexpected(Error(fmt::format("Request is {} bytes, over the {} KiB limit", text->size(),
                                                 kelvane_ipc::max_request_line / 1024)));
    }
    return std::move(*text);
}

// Connection failure details, including whether anyone was listening, are not passed to the
// caller.
std::expected<Response, Error> send_command_to_pid(std::uint32_t pid, const Command& request) {
    // Refused before connecting: the server would close the connection without a reply.
    auto line = request_line(request);
    if (!line) {
        return std::unexpected(line.error());
    }
    bool nobody_listens = false;
    return exchange_line(pid, *line, nobody_listens);
}

int main(int argc, const char* const* argv) {
    // A server that leaves before reading the request must not end the client.
    ::signal(SIGPIPE, SIG_IGN);

    auto cli = parse_cli(argc, argv, std::cout, std::cerr);
    if (!cli) {
        return cli.error();
    }
    // An empty request means "list", which talks to each instance itself.
    auto request = to_request(cli->command);
    if (!request) {
        return run_list();
    }
    // The same line goes to every target: one that is too long is reported once.
    auto line = request_line(*request);
    if (!line) {
        std::cerr << "Error: " << line.error().message() << '\n';
        return 1;
    }
    // The default target's exchange is made while it is chosen.
    std::optional<std::expected<Response, Error>> made;
    // Given to select_targets as a probe. It returns false when nobody listens at the PID.
    // Otherwise it keeps the exchange's result, success or failure, so that target is not sent the
    // request a second time.
    auto try_target = [&](std::uint32_t pid) {
        bool nobody_listens = false;
        auto response = exchange_line(pid, *line, nobody_listens);
        if (nobody_listens) return false;
        made = std::move(response);
        return true;
    };
    auto targets = select_targets(*cli, try_target);
    if (!targets) {
        std::cerr << "Error: " << targets.error() << '\n';
        return 1;
    }

    // Output and errors carry a "[pid] " prefix only when two or more targets were selected.
    bool prefix = targets->size() >= 2;
    bool any_success = false;
    std::vector<std::string> errors;
    for (auto pid : *targets) {
        bool nobody_listens = false;
        // A stored exchange is used by the first target in the loop and then cleared; every later
        // target runs its own exchange.
        auto response = made ? std::move(*made) : exchange_line(pid, *line, nobody_listens);
        made.reset();
        if (!response) {
            errors.push_back(prefix_of(prefix, pid) + response.error().message());
            continue;
        }
        if (!response->success) {
            errors.push_back(prefix_of(prefix, pid) + response->message.value_or("Unknown error"));
            continue;
        }
        any_success = true;
        if (response->data) {
            std::cout << prefix_of(prefix, pid) << kelvane_ipc::pretty_json(*response->data) << '\n';
        } else if (response->message) {
            std::cout << prefix_of(prefix, pid) << *response->message << '\n';
        }
        std::cout.flush();
    }
    for (const auto& text : errors) {
        std::cerr << "Error: " << text << '\n';
    }
    // The exit status is 1 only when no target succeeded and at least one error was recorded. One
    // success alongside one failure exits 0, with the failure still printed.
    return !any_success && !errors.empty() ? 1 : 0;
}

}  // namespace kelvanectl
