/*
 * Exercises IpcServer over real Unix sockets in a throwaway runtime directory. Each test points
 * XDG_RUNTIME_DIR at a fresh mkdtemp directory and installs a debug-level log writing to a file
 * there, so checks can read both socket traffic and log lines. Clients are plain blocking sockets,
 * and read_to_end collects what the server writes until it closes. The tests cover directory and
 * socket modes, refused directories, the address-length limit, parsing and ordering of requests,
 * and replies. They also cover timeouts and connection limits driven by explicit time points,
 * accept back-off under a lowered descriptor limit, cut log text, send failures, refusal of
 * another user's peer, and the focus marker.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ipc/server.hpp"
#include "platform/log/log.hpp"

namespace fs = std::filesystem;
using kelvane::ipc::IpcRequest;
using kelvane::ipc::IpcServer;
using kelvane_ipc::Command;
using kelvane_ipc::Response;
using kelvane_ipc::UniqueFd;

namespace {

// A failed connect is recorded as a non-fatal failure, and the descriptor is still returned, so
// the test goes on and fails at its later checks.
UniqueFd connect_to(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes leaves the last byte as the zero from addr{}, so the path
    // stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
    return fd;
}

void send_text(const UniqueFd& fd, std::string_view text) {
    // The request texts are small enough that one send is expected to take all of them; a short
    // send fails the test.
    ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server writes until it closes; fails the test after 5 s.
std::string read_to_end(const UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout and an error both count as the server never closing.
        if (::poll(&p, 1, 5000) != 1) {
            ADD_FAILURE() << "server did not close the connection";
            return out;
        }
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        // Zero means the server closed its end; an error ends the read as well.
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates the directory.
        char tmpl[] = "/tmp/kelvane-ipcserver-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
        // create makes this directory together with its missing "run" parent.
        dir_ = tmp_ / "run" / "kelvane";
        log_path_ = tmp_ / "log";
        int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A debug filter, so that DEBUG lines such as "IPC client connected" reach the file.
        ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("debug")).has_value());
    }
    void TearDown() override {
        // The log is uninstalled before the directory holding its file is removed.
        kelvane::log::uninstall();
        fs::remove_all(tmp_);
        unsetenv("XDG_RUNTIME_DIR");
    }

    std::string log_text() const {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    IpcServer start() {
        auto server = IpcServer::create();
        EXPECT_TRUE(server.has_value()) << server.error().message();
        return std::move(*server);
    }

    fs::path tmp_, dir_, log_path_;
};

TEST_F(IpcServerTest, CreatesPrivateDirectoryAndSocketAndRemovesItWhenDropped) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    // The socket is named "kelvane-<pid>.sock" inside the runtime directory.
    fs::path sock = dir_ / ("kelvane-" + std::to_string(pid) + ".sock");
    {
        auto server = start();
        EXPECT_EQ(server.socket_path(), sock);
        EXPECT_EQ(server.pid(), pid);
        struct stat st {};
        ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);  // missing parents created too
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The marker is made here so that it can be checked after the server is dropped.
        ASSERT_TRUE(server.mark_focused().has_value());
        EXPECT_NE(log_text().find("IPC server listening on " + sock.string() + " (PID " + std::to_string(pid) + ")"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_TRUE(fs::exists(dir_ / "focused"));

    // A file left at our socket path by an earlier process of the same id is replaced.
    std::ofstream(sock) << "stale";
    auto server = start();
    EXPECT_TRUE(fs::is_socket(sock));
}

TEST_F(IpcServerTest, RefusesUnsafeRuntimeDirectory) {
    // Only the parent exists; each case then makes dir_ itself in a different unsafe form.
    fs::create_directories(dir_.parent_path());
    fs::path other = tmp_ / "other";
    fs::create_directory(other);
    // other is a private directory, so the link case fails only because lstat sees a link, not on
    // permissions.
    fs::permissions(other, fs::perms::owner_all);

    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* message;
    } cases[] = {
        {"mode 0755", [&] { fs::create_directory(dir_), fs::permissions(dir_, fs::perms(0755)); }, "mode 755"},
        {"symlink", [&] { fs::create_directory_symlink(other, dir_); }, "not a directory"},
        {"file", [&] { std::ofstream(dir_) << "x"; }, "not a directory"},
        {"other owner",
         [&] {
             fs::create_directory(dir_);
             fs::permissions(dir_, fs::perms::owner_all);
             // Only root can hand the directory to uid 65534; the loop skips this case for other
             // users.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
             }
         },
         "another user"},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) == "other owner" && ::geteuid() != 0) {
            continue;  // only root can give a directory away
        }
        // Each case starts from nothing at dir_.
        fs::remove_all(dir_);
        c.prepare();
        auto server = IpcServer::create();
        ASSERT_FALSE(server.has_value()) << c.what;
        EXPECT_NE(server.error().message().find(c.message), std::string::npos)
            << c.what << ": " << server.error().message();
    }
}

TEST_F(IpcServerTest, SocketPathTooLongForAnAddress) {
    // The 100-character component alone nearly fills the 108-byte sun_path of Linux, so the socket
    // path cannot fit.
    fs::path deep = tmp_ / std::string(100, 'x');
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    auto server = IpcServer::create();
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().message(), "path must be shorter than SUN_LEN");
    // The directory is made, but the length check comes before any socket, so it stays empty.
    EXPECT_TRUE(fs::is_empty(deep / "kelvane"));
}

TEST_F(IpcServerTest, AcceptsInOrderAndReplies) {
    auto server = start();
    EXPECT_TRUE(server.poll().empty());
    EXPECT_EQ(log_text().find("IPC client"), std::string::npos);  // nothing waited, nothing logged

    auto a = connect_to(server.socket_path());
    auto b = connect_to(server.socket_path());
    auto c = connect_to(server.socket_path());
    send_text(a, "{\"cmd\":\"ping\"}\n{\"cmd\":\"quit\"}\n");  // only the first line counts
    // The trailing blank and carriage return before the line feed still decode, and the array form
    // gives Split with two nulls.
    send_text(b, "[\"split\",\"h\",null,null] \r\n");
    send_text(c, "{\"cmd\":\"get_info\"}");  // no line feed: the end of the stream ends it
    ::shutdown(c.get(), SHUT_WR);

    // All three requests are complete before the pass, so one call returns them all in the order
    // a, b, c was accepted.
    auto requests = server.poll();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].command == Command(Command::Ping{}));
    EXPECT_TRUE(requests[1].command == Command(Command::Split{"h", std::nullopt, std::nullopt}));
    EXPECT_TRUE(requests[2].command == Command(Command::GetInfo{}));

    // Each reply closes its connection, so read_to_end sees the reply line and then the end.
    IpcServer::send_response(std::move(requests[0].connection), Response::ok());
    IpcServer::send_response(std::move(requests[1].connection), Response::failure("Invalid direction: x"));
    IpcServer::send_response(std::move(requests[2].connection),
                             Response::information({{"tabs", 2}, {"width", 1280}, {"height", 720}}));
    EXPECT_EQ(read_to_end(a), "{\"success\":true}\n");
    EXPECT_EQ(read_to_end(b), "{\"success\":false,\"message\":\"Invalid direction: x\"}\n");
    EXPECT_EQ(read_to_end(c), "{\"success\":true,\"data\":{\"height\":720,\"tabs\":2,\"width\":1280}}\n");
}

TEST_F(IpcServerTest, BadRequestsAreLoggedAndClosedWithoutReply) {
    auto server = start();
    struct Case {
        std::string bytes;  // written, then the client stops writing
        const char* logged;
    } cases[] = {
        {"", nullptr},
        {"not json\n", "ERROR kelvane::ipc: Failed to parse IPC command: "},
        {"{\"cmd\":\"Ping\"}\n", "ERROR kelvane::ipc: Failed to parse IPC command: unknown variant `Ping`"},
        {"{\"cmd\":\"send_text\",\"text\":\"\xff\"}\n",
         "ERROR kelvane::ipc: Failed to read IPC command: stream did not contain valid UTF-8"},
        {"{\"cmd\":\"ping\"}{}\n", "ERROR kelvane::ipc: Failed to parse IPC command: "},
    };
    for (const auto& c : cases) {
        kelvane::log::uninstall();
        // The log file is truncated for each case, so a search finds only that case's lines.
        int fd = ::open(log_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("debug")).has_value());

        auto client = connect_to(server.socket_path());
        if (!c.bytes.empty()) {
            send_text(client, c.bytes);
        }
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_TRUE(server.poll().empty()) << c.bytes;
        // The empty read shows the connection was closed without a reply.
        EXPECT_EQ(read_to_end(client), "") << c.bytes;
        std::string log = log_text();
        EXPECT_NE(log.find("DEBUG kelvane::ipc: IPC client connected"), std::string::npos);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        }
    }
}

TEST_F(IpcServerTest, SlowAndEndlessClientsDoNotStallPoll) {
    auto server = start();
    auto silent = connect_to(server.socket_path());
    send_text(silent, "{\"cmd\":");  // never finishes its line, never closes
    auto mute = connect_to(server.socket_path());  // never writes
    auto endless = connect_to(server.socket_path());
    ::fcntl(endless.get(), F_SETFL, O_NONBLOCK);
    std::string flood(IpcServer::max_request_line + 8192, 'x');
    ssize_t sent = ::send(endless.get(), flood.data(), flood.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, static_cast<ssize_t>(IpcServer::max_request_line));
    auto good = connect_to(server.socket_path());
    send_text(good, "{\"cmd\":\"ping\"}\n");

    // A fixed time point, so that the deadlines below can be compared exactly.
    auto now = IpcServer::Clock::now();
    // In one pass, silent and mute stay Waiting, endless finishes as overlong, and good gives its
    // ping.
    auto requests = server.poll(now);
    ASSERT_EQ(requests.size(), 1u);  // returned at once, with the well-behaved client served
    EXPECT_TRUE(requests[0].command == Command(Command::Ping{}));
    EXPECT_NE(log_text().find("Failed to read IPC command: request line longer than 65536 bytes"), std::string::npos);
    EXPECT_EQ(read_to_end(endless), "");

    // The silent clients are still waited for, and cut off at their deadline, in one line.
    EXPECT_EQ(server.next_deadline(), now + IpcServer::read_timeout);
    // Half-way to the deadline nothing is closed, and no timeout line is written.
    EXPECT_TRUE(server.poll(now + IpcServer::read_timeout / 2).empty());
    EXPECT_EQ(log_text().find("within"), std::string::npos);
    // At exactly the deadline, now >= accepted + timeout holds for both. Both are counted, and
    // log_closings writes them in the same pass as one line with the count 2.
    EXPECT_TRUE(server.poll(now + IpcServer::read_timeout).empty());
    EXPECT_NE(log_text().find("ERROR kelvane::ipc: Failed to read IPC command: no complete request line within 2 s "
                              "(2 connections)\n"),
              std::string::npos);
    EXPECT_EQ(read_to_end(silent), "");
    EXPECT_EQ(read_to_end(mute), "");
    // Nothing is held, and the count was reset after logging, so nothing waits.
    EXPECT_EQ(server.next_deadline(), std::nullopt);

    // A request completed across calls is returned by the later call.
    auto split = connect_to(server.socket_path());
    send_text(split, "{\"cmd\":");
    // The real clock is used here, and the new connection's deadline counts from its own accept.
    EXPECT_TRUE(server.poll().empty());
    send_text(split, "\"quit\"}\n");
    requests = server.poll();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].command == Command(Command::Quit{}));
}

// Requests that are complete before the server's pass are all served, more of them
// than the connections it holds open while reading.
TEST_F(IpcServerTest, EveryCompleteRequestIsServed) {
    auto server = start();
    std::vector<UniqueFd> clients;
    // 100 clients, more than the 64 held at once. Each request is complete before the pass, so
    // each finishes in its first step after accept, and the held set never fills.
    for (int i = 0; i < 100; ++i) {
        clients.push_back(connect_to(server.socket_path()));
        send_text(clients.back(), i % 2 == 0 ? "{\"cmd\":\"ping\"}\n" : "{\"cmd\":\"get_info\"}\n");
    }
    auto requests = server.poll();
    ASSERT_EQ(requests.size(), clients.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].command == (i % 2 == 0 ? Command(Command::Ping{}) : Command(Command::GetInfo{})))
            << i;  // in accept order
        IpcServer::send_response(std::move(requests[i].connection), Response::ok());
    }
    for (const auto& client : clients) {
        EXPECT_EQ(read_to_end(client), "{\"success\":true}\n");
    }
    // No ERROR line: no connection was closed for room or timed out.
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

// 200 idle connections cannot lock the socket: the server's clock moves here only in
// steps of the idle grace, so no idle connection ever reaches its deadline, yet the
// requests come back.
TEST_F(IpcServerTest, IdleConnectionsDoNotLockOutARequest) {
    auto server = start();
    // The passes below advance 50 ms at a time, up to 450 ms, which stays well below the 2 s read
    // timeout.
    auto now = IpcServer::Clock::now();
    auto sending = connect_to(server.socket_path());
    send_text(sending, "{\"cmd\":");  // started its request before the idle ones came
    auto late = connect_to(server.socket_path());  // idle when accepted, sends later
    // sending holds a partial line and late holds nothing, so both stay held.
    EXPECT_TRUE(server.poll(now).empty());
    // The listener plus the two held connections.
    EXPECT_EQ(server.poll_fds().size(), 3u);
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_to(server.socket_path()));
    }
    auto ping = connect_to(server.socket_path());
    send_text(ping, "{\"cmd\":\"ping\"}\n");

    // Connections accepted in this pass are held for the grace; the rest wait for it in
    // the backlog, and the listener is left out of the descriptors meanwhile.
    auto requests = server.poll(now);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(server.poll_fds().size(), IpcServer::max_open_connections);
    // The room time is late's accept + 50 ms, which comes before any read deadline at now + 2 s.
    EXPECT_EQ(server.next_deadline(), now + IpcServer::idle_grace);
    // late sends only after being held, so a later read finds its line.
    send_text(late, "{\"cmd\":\"reload\"}\n");

    // Each later pass closes the oldest idle connections, never one whose request has
    // arrived.
    auto later = now;
    // In pass 1, read_ready completes late's reload. Idle connections accepted at an earlier time
    // point are now past the grace, so each further accept closes one of them, while those
    // accepted in the same pass stay. The backlog moves forward each pass until ping is accepted
    // with its line complete.
    for (int pass = 1; pass < 10 && requests.size() < 2; ++pass) {
        later = now + pass * IpcServer::idle_grace;
        auto more = server.poll(later);
        for (auto& r : more) requests.push_back(std::move(r));
    }
    ASSERT_EQ(requests.size(), 2u);
    // reload comes first because late's serial is lower than ping's.
    EXPECT_TRUE(requests[0].command == Command(Command::Reload{}));
    EXPECT_TRUE(requests[1].command == Command(Command::Ping{}));
    IpcServer::send_response(std::move(requests[1].connection), Response::ok());
    EXPECT_EQ(read_to_end(ping), "{\"success\":true}\n");
    // The first idle connection was among those closed.
    EXPECT_EQ(read_to_end(idle.front()), "");
    pollfd p{idle.back().get(), POLLIN, 0};
    // The newest idle connection is still held, so its client sees nothing to read yet.
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    // One line for the burst, with its count; the rest after the interval.
    const std::string closed = "ERROR kelvane::ipc: Failed to read IPC command: more than 64 control connections "
                               "open; closed ";
    auto counts = [&] {
        std::vector<int> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (auto at = line.find(closed); at != std::string::npos) {
                out.push_back(std::stoi(line.substr(at + closed.size())));
                EXPECT_TRUE(line.ends_with(" without a request, idle ones first")) << line;
            }
        }
        return out;
    };
    // Every closing so far falls within one interval, so only the first batch has been logged.
    ASSERT_EQ(counts().size(), 1u);
    // One interval after the last pass, the closings counted since are written as the second line.
    EXPECT_TRUE(server.poll(later + IpcServer::closing_log_interval).empty());
    auto logged = counts();
    ASSERT_EQ(logged.size(), 2u);
    // All but the newest held ones (beside the one sending).
    EXPECT_EQ(logged[0] + logged[1], 200 - static_cast<int>(IpcServer::max_open_connections - 1));

    // sending had begun its request before the flood, so it was never idle and was never closed;
    // its line now completes.
    send_text(sending, "\"quit\"}\n");
    requests = server.poll(later + IpcServer::closing_log_interval);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].command == Command(Command::Quit{}));
}

// Out of descriptors, a waiting connection cannot be accepted and keeps the listener
// readable: the listener is left out of the wait between tries, so that a loop waiting
// on the server wakes only at the back-off, and the failures are logged once a second
// with their count. Once descriptors are free again the request is served.
TEST_F(IpcServerTest, AcceptBacksOffWhileOutOfDescriptors) {
    auto server = start();
    // The request is already sent and waits in the backlog before the descriptors run out.
    auto waiting = connect_to(server.socket_path());
    send_text(waiting, "{\"cmd\":\"ping\"}\n");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is lowered to 64, and every free descriptor is then taken with /dev/null, so
    // accept4 fails with EMFILE.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        filler.push_back(std::move(fd));
    }
    // The errno of the failing open, checked once the limit is restored.
    const int filled = errno;

    // Checked once descriptors are free again: a failure report needs some.
    const auto t0 = IpcServer::Clock::now();
    const bool served = !server.poll(t0).empty();
    // No connection is held and the listener is left out, so nothing is waited on.
    const std::size_t waited_on = server.poll_fds().size();
    // The failure was logged during that pass and its count reset, so the back-off end at t0 + 100
    // ms is the earliest time due.
    const auto first_due = server.next_deadline();

    // A loop on the server for 1.5 s: about one pass per back-off, not one per poll.
    int passes = 0;
    // Behaves like a caller's event loop: it waits on poll_fds until next_deadline, then calls
    // poll. With a 100 ms back-off, 1.5 s gives about 15 passes, inside the bounds checked below.
    for (auto now = t0; now - t0 < std::chrono::milliseconds(1500); now = IpcServer::Clock::now()) {
        std::vector<pollfd> fds;
        for (int fd : server.poll_fds()) fds.push_back({fd, POLLIN, 0});
        // With nothing due, the loop waits at most one second; the wait is clamped to 0 to 1000
        // ms.
        const auto due = server.next_deadline().value_or(now + std::chrono::seconds(1));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000)));
        (void)server.poll();
        ++passes;
    }
    // The descriptors are freed and the limit restored before the checks, so the log can be read.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(filled, EMFILE);
    EXPECT_FALSE(served);
    EXPECT_EQ(waited_on, 0u) << "the listener waits out the back-off";
    EXPECT_EQ(first_due, t0 + IpcServer::accept_backoff);
    EXPECT_GE(passes, 5);
    EXPECT_LE(passes, 40);

    const std::string failed = "WARN kelvane::ipc: IPC accept error: Too many open files";
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
        if (line.find(failed) != std::string::npos) lines.push_back(line);
    }
    // The first failure is logged alone. The retries that follow are counted and written once the
    // interval has passed.
    ASSERT_EQ(lines.size(), 2u) << log_text();
    // A count of one adds no suffix.
    EXPECT_TRUE(lines[0].ends_with("Too many open files (os error 24)")) << lines[0];
    EXPECT_NE(lines[1].find(" times; tried again every 100 ms)"), std::string::npos) << lines[1];

    std::vector<IpcRequest> requests;
    // With real waits, an accept is tried again after each back-off and now succeeds.
    for (int i = 0; i < 100 && requests.empty(); ++i) {
        ::usleep(10000);
        requests = server.poll();
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].command == Command(Command::Ping{}));
    EXPECT_EQ(server.poll_fds().size(), 1u) << "the listener is waited on again";
}

TEST_F(IpcServerTest, LongBadRequestIsLoggedCut) {
    auto server = start();
    auto client = connect_to(server.socket_path());
    std::string name(60000, 'x');
    // Two x's at byte 150 are replaced by a two-byte sequence.
    name.replace(150, 2, "\xc3\xa9");  // a two-byte character before the cut
    send_text(client, "{\"cmd\":\"" + name + "\"}\n");
    EXPECT_TRUE(server.poll().empty());
    EXPECT_EQ(read_to_end(client), "");
    std::string log = log_text();
    const std::string prefix = "ERROR kelvane::ipc: Failed to parse IPC command: ";
    auto start = log.find(prefix);
    ASSERT_NE(start, std::string::npos) << log;
    // The text between the prefix and the end of its line.
    std::string logged = log.substr(start + prefix.size(), log.find('\n', start) - start - prefix.size());
    // "unknown variant `" and 183 characters of the name, then the mark of the cut.
    std::string name_part = name.substr(0, 184);
    EXPECT_EQ(logged, "unknown variant `" + name_part + "\u2026");
}

TEST_F(IpcServerTest, ReplyToAClientThatLeftIsLogged) {
    auto server = start();
    auto client = connect_to(server.socket_path());
    send_text(client, "{\"cmd\":\"quit\"}\n");
    auto requests = server.poll();
    ASSERT_EQ(requests.size(), 1u);
    // The client is gone, so the send fails with EPIPE, logged as "Broken pipe".
    client.reset();
    IpcServer::send_response(std::move(requests[0].connection), Response::ok());  // no SIGPIPE
    EXPECT_NE(log_text().find("ERROR kelvane::ipc: Failed to send IPC response: Broken pipe"), std::string::npos);

    auto other = connect_to(server.socket_path());
    send_text(other, "{\"cmd\":\"ping\"}\n");
    requests = server.poll();
    ASSERT_EQ(requests.size(), 1u);
    // The message is not valid UTF-8, so encoding fails and the connection is dropped without any
    // bytes.
    IpcServer::send_response(std::move(requests[0].connection), Response::failure("\xc3("));
    EXPECT_NE(log_text().find("Failed to serialize IPC response: "), std::string::npos);
    EXPECT_EQ(read_to_end(other), "");
}

TEST_F(IpcServerTest, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    auto server = start();
    // Open the fences that normally keep other users out, to reach the peer check.
    fs::permissions(tmp_, fs::perms(0711));
    fs::permissions(tmp_ / "run", fs::perms(0711));
    fs::permissions(dir_, fs::perms(0711));
    fs::permissions(server.socket_path(), fs::perms(0666));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, because once the user changes the process may no
        // longer change its group. Exit codes 3 to 6 name the step that failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, server.socket_path().c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::_exit(4);
        }
        const char request[] = "{\"cmd\":\"quit\"}\n";
        if (::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) < 0) {
            ::_exit(5);
        }
        char c;
        ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 6);  // closed (or reset) without a reply
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The parent keeps polling the server while the child runs, without blocking, for at most 60
    // s.
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(server.poll().empty());
        ::usleep(10000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log_text().find("WARN kelvane::ipc: IPC connection refused: the peer (uid 65534) is not this user"),
              std::string::npos);
}

TEST_F(IpcServerTest, FocusMarker) {
    auto server = start();
    fs::path marker = dir_ / "focused";
    // The stale marker is readable by others. Running twice checks that each call truncates the
    // old text and narrows the mode back to 0600.
    std::ofstream(marker) << "1\n";  // another instance gained focus before
    fs::permissions(marker, fs::perms(0644));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(server.mark_focused().has_value());
        std::ifstream in(marker);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the process id is expected, with no trailing newline, and the old "1\n" is gone.
        EXPECT_EQ(text, std::to_string(::getpid()));
        EXPECT_EQ(fs::status(marker).permissions(), fs::perms(0600));
    }
    EXPECT_NE(log_text().find("Marked as focused window (PID " + std::to_string(::getpid()) + ")"), std::string::npos);

    // Never written through a symbolic link.
    fs::path target = tmp_ / "target";
    std::ofstream(target) << "keep";
    fs::remove(marker);
    fs::create_symlink(target, marker);
    // O_NOFOLLOW makes the open fail at the link, so the target keeps its text.
    EXPECT_FALSE(server.mark_focused().has_value());
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
}

}  // namespace
