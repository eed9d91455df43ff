// kelvanectl end to end: the real program against fake instances served by threads
// of this test on Unix sockets in a temporary runtime directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ipc/server.hpp"
#include "kelvane_ipc/fd.hpp"
#include "kelvane_ipc/protocol.hpp"
#include "kelvane_ipc/runtime.hpp"
#include "tests/support/fixtures.hpp"

// environ is handed to posix_spawn so the child inherits the XDG_RUNTIME_DIR set in SetUp.
extern char** environ;

namespace fs = std::filesystem;
using kelvane_ipc::UniqueFd;

namespace {

// The copy stops one byte short of sun_path, and the value-initialised address keeps that last
// byte zero.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// Binding creates the socket file at path. The backlog of 16 lets connections queue while a
// serving thread is busy with another one.
UniqueFd listen_at(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = address_of(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

// A socket file that nobody listens on any more.
void leave_socket_file(const fs::path& path) { listen_at(path); }

// A child that lives until the object is dropped.
class LiveProcess {
public:
    // The child only pauses, so its pid stays live until the destructor kills and reaps it.
    LiveProcess() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    // Reaping matters: an unreaped zombie would still answer kill(pid, 0) and look like a running
    // instance.
    ~LiveProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_;
};

// Returns a pid that existed and has been reaped, so kill on it gives ESRCH unless the system has
// given that pid out again.
std::uint32_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

// Answers each connection with what the handler makes of the request line: a reply
// line, or nothing (closed without a reply). With `hold`, connections stay open unanswered.
class FakeInstance {
public:
    using Handler = std::function<std::optional<std::string>(const std::string& line)>;

    // The socket is bound before the thread starts, so the file exists and connections can queue
    // as soon as the constructor returns.
    FakeInstance(const fs::path& dir, std::uint32_t pid, Handler handler, bool hold = false)
        : path_(dir / kelvane_ipc::socket_file_name(pid)), handler_(std::move(handler)), hold_(hold) {
        listener_ = listen_at(path_);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // One byte on the stop pipe wakes the poll in serve. The socket file is removed last, so a
    // later instance for the same pid can bind the same path.
    ~FakeInstance() {
        char c = 0;
        EXPECT_EQ(::write(stop_[1], &c, 1), 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        fs::remove(path_);
    }

    // Returns a copy taken under the mutex, since serve appends from its own thread.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Handles connections one at a time: it reads up to the first newline, records the line, and
    // then replies or holds the connection.
    void serve() {
        std::vector<UniqueFd> held;
        for (;;) {
            // Waits on both the listener and the stop pipe, with no time-out.
            pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            // A stop request ends the loop even when a connection is also pending.
            if (p[1].revents != 0) {
                return;
            }
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string line;
            char buf[4096];
            // Reading ends at a newline, after 5 seconds without data, or at end of file or an
            // error. Whatever arrived is recorded, even an empty string.
            while (line.find('\n') == std::string::npos) {
                pollfd r{client.get(), POLLIN, 0};
                if (::poll(&r, 1, 5000) != 1) {
                    break;
                }
                ssize_t n = ::read(client.get(), buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                line.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            // Held descriptors stay in held until serve returns, so the client gets neither a
            // reply nor end of file and must give up on its own time-out.
            if (hold_) {
                held.push_back(std::move(client));
                continue;
            }
            // Without a reply, the connection closes when client leaves scope. MSG_NOSIGNAL keeps
            // a peer that already hung up from raising SIGPIPE in the test process.
            if (auto reply = handler_(line)) {
                ::send(client.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
            }
        }
    }

    fs::path path_;
    Handler handler_;
    bool hold_;
    UniqueFd listener_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    // Each request line received, in arrival order and with its newline; guarded by mutex_.
    std::vector<std::string> lines_;
};

// kelvane's own control server for this process, served by a thread: each send_text
// is answered with the size of its text.
class ControlServer {
public:
    // The server exists before the thread starts. serve then polls the server's descriptors
    // together with the stop pipe.
    ControlServer() : server_(kelvane::ipc::IpcServer::create().value()) {
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ControlServer() {
        char c = 0;
        EXPECT_EQ(::write(stop_[1], &c, 1), 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::size_t requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            // poll_fds is asked again every round, so each poll waits on the server's current
            // descriptors.
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
            for (int fd : server_.poll_fds()) fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            // The 100 ms time-out bounds each round. Stop is checked before any request of that
            // round is handled.
            if (fds[0].revents != 0) return;
            // Each request is counted and answered at once, with the text size for send_text and
            // "-" for any other command.
            for (auto& request : server_.poll()) {
                ++requests_;
                const auto* send = std::get_if<kelvane_ipc::Command::SendText>(&request.command.value);
                auto size = send ? std::to_string(send->text.size()) : "-";
                kelvane::ipc::IpcServer::send_response(std::move(request.connection),
                                                       {true, "text of " + size + " bytes", std::nullopt});
            }
        }
    }

    kelvane::ipc::IpcServer server_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    // Atomic because the test thread reads the count while serve increments it.
    std::atomic<std::size_t> requests_{0};
};

// A handler that ignores the request and answers with line plus the newline that frames it.
FakeInstance::Handler replying(std::string line) {
    return [line](const std::string&) { return std::optional<std::string>(line + "\n"); };
}

struct Outcome {
    int status;
    std::string out, err;
};

// Each test gets its own XDG_RUNTIME_DIR under /tmp. dir_, its kelvane subdirectory, exists only
// after make_dir.
class KelvanectlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvanectl-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        dir_ = tmp_ / "kelvane";
        // Set in the test process, so every spawned kelvanectl inherits it through environ.
        setenv("XDG_RUNTIME_DIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        // remove_all also takes the sockets, markers and output files that a test leaves behind.
        fs::remove_all(tmp_);
    }

    void make_dir() {
        fs::create_directory(dir_);
        // Replaces all permission bits, leaving the directory at 0700.
        fs::permissions(dir_, fs::perms::owner_all);
    }

    // Runs the built kelvanectl from KELVANE_BIN_DIR, or build/bin, with its output sent to files
    // in tmp_. Returns the exit status and both outputs.
    Outcome run(std::vector<std::string> args) {
        const char* bin_dir = std::getenv("KELVANE_BIN_DIR");
        std::string bin = (fs::path(bin_dir ? bin_dir : "build/bin") / "kelvanectl").string();
        args.insert(args.begin(), bin);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Files rather than pipes let the child write any amount while the parent only waits.
        // O_TRUNC clears the output of the previous run.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0) << bin;
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal fails here, so WEXITSTATUS is not trusted for it.
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return {WEXITSTATUS(status), kelvane::test::read_file(out), kelvane::test::read_file(err)};
    }

    // The instances in the order in which the directory lists their socket files.
    std::vector<std::uint32_t> listing_order(const std::vector<std::uint32_t>& live) {
        // Tests build their expected output in this order, because they cannot choose the
        // directory's listing order.
        std::vector<std::uint32_t> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            auto pid = kelvane_ipc::parse_socket_file_name(entry.path().filename().string());
            if (pid && std::find(live.begin(), live.end(), *pid) != live.end()) {
                out.push_back(*pid);
            }
        }
        return out;
    }

    fs::path socket_of(std::uint32_t pid) const { return dir_ / kelvane_ipc::socket_file_name(pid); }

    fs::path tmp_, dir_;
    // The test process's own pid is live, so fake instances for it pass the liveness check.
    std::uint32_t self_ = static_cast<std::uint32_t>(::getpid());
};

TEST_F(KelvanectlTest, WithoutInstances) {
    // The runtime directory does not even exist.
    auto list = run({"list"});
    // list with no instances succeeds and prints its message on standard output.
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "No kelvane instances running\n");
    EXPECT_FALSE(fs::exists(dir_));  // never created by the client

    auto dead = dead_pid();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"info"}, "Error: No kelvane instances running\n"},
        {{"-a", "quit"}, "Error: No kelvane instances running\n"},
        {{"-w", std::to_string(dead), "info"}, "Error: No kelvane instance with PID " + std::to_string(dead) + "\n"},
        // 0 and 4294967295 reach kill() as a group and as every process, never one instance.
        {{"-w", "0", "info"}, "Error: No kelvane instance with PID 0\n"},
        {{"-w", "4294967295", "info"}, "Error: No kelvane instance with PID 4294967295\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        // Every other command without a target fails with status 1, and the message goes only to
        // standard error.
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(KelvanectlTest, OutputOfOneReply) {
    make_dir();
    // message is printed when data is absent or null. When data is present, it is printed as JSON
    // with sorted keys and a two-space indent, and message is not shown. A failure prints message,
    // or "Unknown error", on standard error. An invalid reply is quoted trimmed, e.g. "  {"ok":1}
    // " becomes {"ok":1}.
    struct Case {
        std::optional<std::string> reply;  // nullopt: closed without a reply
        int status;
        std::string out, err;
    } cases[] = {
        {R"({"success":true,"message":"done"})", 0, "done\n", ""},
        {R"({"success":true,"message":"done","data":null})", 0, "done\n", ""},
        {R"({"success":true})", 0, "", ""},
        {R"({"success":true,"message":null})", 0, "", ""},
        {R"({"success":false})", 1, "", "Error: Unknown error\n"},
        {R"({"success":false,"message":"Invalid direction: x","data":{"a":1}})", 1, "", "Error: Invalid direction: x\n"},
        {R"({"success":true,"message":"not shown","data":{"width":1280,"tabs":2,"height":720}})", 0,
         "{\n  \"height\": 720,\n  \"tabs\": 2,\n  \"width\": 1280\n}\n", ""},
        {R"({"success":true,"data":"text"})", 0, "\"text\"\n", ""},
        {std::nullopt, 1, "", "Error: Invalid response: \n"},
        {R"(  {"ok":1} )", 1, "", "Error: Invalid response: {\"ok\":1}\n"},
        {"not json", 1, "", "Error: Invalid response: not json\n"},
        {R"({"success":true}{})", 1, "", "Error: Invalid response: {\"success\":true}{}\n"},
    };
    for (const auto& c : cases) {
        auto reply = c.reply;
        // reply is captured by copy, so the handler stays valid for the whole life of the
        // FakeInstance.
        FakeInstance instance(dir_, self_, [reply](const std::string&) {
            return reply ? std::optional<std::string>(*reply + "\n") : std::nullopt;
        });
        auto r = run({"info"});
        EXPECT_EQ(r.status, c.status) << c.reply.value_or("(none)");
        EXPECT_EQ(r.out, c.out) << c.reply.value_or("(none)");
        EXPECT_EQ(r.err, c.err) << c.reply.value_or("(none)");
        // Each case also checks the request line: exactly one get_info per run.
        EXPECT_EQ(instance.lines(), std::vector<std::string>{"{\"cmd\":\"get_info\"}\n"});
    }
}

TEST_F(KelvanectlTest, SentTextArrivesUnchanged) {
    make_dir();
    FakeInstance instance(dir_, self_, replying(R"({"success":true})"));
    // The text holds quotes, a literal backslash and n, a tab, a control byte, DEL and a two-byte
    // UTF-8 character. Per the expected line, only the quote, backslash, tab and control byte are
    // escaped, and decoding gives back the exact text.
    std::string text = "say \"hi\"\\n\t\x01\x7f \u00e9";
    // -w names the test process directly, so neither the marker nor the listing is consulted.
    auto r = run({"-w", std::to_string(self_), "send", "--", text});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = instance.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"cmd\":\"send_text\",\"text\":\"say \\\"hi\\\"\\\\n\\t\\u0001\x7f \u00e9\"}\n");
    auto command = kelvane_ipc::decode_command(lines[0]);
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(*command == kelvane_ipc::Command(kelvane_ipc::Command::SendText{text}));
}

TEST_F(KelvanectlTest, FocusMarkerChoosesTheTarget) {
    make_dir();
    LiveProcess other;
    auto stale = dead_pid();
    FakeInstance a(dir_, self_, replying(R"({"success":true,"message":"a"})"));
    FakeInstance b(dir_, other.pid(), replying(R"({"success":true,"message":"b"})"));
    leave_socket_file(socket_of(stale));
    // The instance that the listing puts first decides the fallback answer when the marker cannot
    // be used.
    auto first = listing_order({self_, other.pid()}).front();
    std::string first_message = first == self_ ? "a\n" : "b\n";

    auto mark = [&](const std::string& text) { std::ofstream(dir_ / "focused") << text; };
    // White space around the pid is accepted.
    mark(" " + std::to_string(other.pid()) + "\n");
    EXPECT_EQ(run({"next-tab"}).out, "b\n");
    // A usable marker skips the listing, so the stale socket of the dead pid survives.
    EXPECT_TRUE(fs::exists(socket_of(stale)));  // the directory was not listed

    mark(std::to_string(self_));
    EXPECT_EQ(run({"next-tab"}).out, "a\n");

    // Trailing text after the pid makes the marker unusable. The first listed instance answers,
    // and listing the directory deletes the stale socket.
    mark(std::to_string(other.pid()) + "abc");
    EXPECT_EQ(run({"next-tab"}).out, first_message);
    EXPECT_FALSE(fs::exists(socket_of(stale)));  // listed, and the stale socket went

    // A marker naming a dead process falls back to the listing the same way.
    mark(std::to_string(dead_pid()));
    EXPECT_EQ(run({"next-tab"}).out, first_message);

    // --window needs neither marker nor socket listing.
    auto r = run({"-w", std::to_string(other.pid()), "prev-tab"});
    EXPECT_EQ(r.out, "b\n");
    // The request reached b, the instance named with -w.
    EXPECT_EQ(b.lines().back(), "{\"cmd\":\"prev_tab\"}\n");
}

TEST_F(KelvanectlTest, AllInstances) {
    make_dir();
    LiveProcess p2, p3;
    std::vector<std::uint32_t> pids = {self_, p2.pid(), p3.pid()};
    {
        // The second instance of the listing has a socket file but no listener.
        leave_socket_file(socket_of(p3.pid()));
        FakeInstance i1(dir_, self_, replying(R"({"success":true,"message":"m1"})"));
        FakeInstance i2(dir_, p2.pid(), replying(R"({"success":true,"message":"m2"})"));
        // Three socket files in total: i1, i2, and p3's file with no listener.
        auto order = listing_order(pids);
        ASSERT_EQ(order.size(), 3u);
        // p3's failed connection goes to standard error under its pid prefix, yet the run still
        // ends with status 0.
        auto r = run({"--all", "reload"});
        EXPECT_EQ(r.status, 0);
        std::string expected_out, expected_err;
        for (auto pid : order) {
            std::string prefix = "[" + std::to_string(pid) + "] ";
            if (pid == p3.pid()) {
                expected_err += "Error: " + prefix + "Failed to connect to kelvane " + std::to_string(pid) + " at " +
                                socket_of(pid).string() + "\n";
            } else {
                expected_out += prefix + (pid == self_ ? "m1" : "m2") + "\n";
            }
        }
        EXPECT_EQ(r.out, expected_out);
        EXPECT_EQ(r.err, expected_err);
        // p3's unused socket file is removed so the next block can bind a FakeInstance at that
        // path.
        fs::remove(socket_of(p3.pid()));
    }
    {
        std::vector<std::unique_ptr<FakeInstance>> instances;
        for (auto pid : pids) {
            instances.push_back(std::make_unique<FakeInstance>(
                dir_, pid, replying(R"({"success":false,"message":"no )" + std::to_string(pid) + "\"}")));
        }
        // All three instances reply with failure: status 1, and each message is on standard error
        // in listing order.
        auto r = run({"-a", "quit"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string expected;
        for (auto pid : listing_order(pids)) {
            expected += "Error: [" + std::to_string(pid) + "] no " + std::to_string(pid) + "\n";
        }
        EXPECT_EQ(r.err, expected);
    }
    {
        // Only p2 has a socket. A single target gets no prefix, and data [] prints as [].
        FakeInstance only(dir_, p2.pid(), replying(R"({"success":true,"data":[]})"));
        auto r = run({"-a", "info"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "[]\n");  // one target: no prefix
    }
}

TEST_F(KelvanectlTest, ListReportAndStaleSockets) {
    make_dir();
    LiveProcess refusing, second;
    // Any reply to ping, even a failure, marks an instance as alive. get_info is answered with
    // data, or, when data is empty, the connection is closed without a reply.
    auto info = [](std::string data) {
        return [data](const std::string& line) -> std::optional<std::string> {
            if (line.find("\"ping\"") != std::string::npos) {
                return "{\"success\":false}\n";  // any reply counts as alive
            }
            if (data.empty()) {
                return std::nullopt;
            }
            return "{\"success\":true,\"data\":" + data + "}\n";
        };
    };
    // A live process with a socket file but no listener gets no row in the list.
    leave_socket_file(socket_of(refusing.pid()));
    FakeInstance focused(dir_, self_, info(R"({"height":1,"tabs":3,"width":2})"));
    FakeInstance no_info(dir_, second.pid(), info(""));
    std::ofstream(dir_ / "focused") << self_;

    // Leftovers: only our own socket of a process that is gone may be deleted.
    auto gone = dead_pid();
    leave_socket_file(socket_of(gone));
    auto gone_file = dir_ / kelvane_ipc::socket_file_name(dead_pid());
    std::ofstream(gone_file) << "";
    // Kept: a regular file named like a dead pid's socket, and sockets whose names the listing
    // does not take for a gone process. None of them may be deleted.
    std::vector<fs::path> kept = {gone_file, dir_ / "kelvane-abc.sock", dir_ / "kelvane-0.sock",
                                  dir_ / "kelvane-99999999999.sock", dir_ / "kelvane-1.socket"};
    for (std::size_t i = 1; i < kept.size(); ++i) {
        leave_socket_file(kept[i]);
    }
    // As root, a dead pid's socket owned by another uid must also survive; this covers the owner
    // check.
    if (::geteuid() == 0) {
        auto foreign = socket_of(dead_pid());
        leave_socket_file(foreign);
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    auto r = run({"-a", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The header, then one row per answering instance in listing order. second has no info reply
    // and shows 1 under TABS, and * marks the focused instance.
    std::string expected = "PID\tTABS\tFOCUSED\n";
    for (auto pid : listing_order({self_, second.pid()})) {
        expected += pid == self_ ? std::to_string(pid) + "\t3\t*\n" : std::to_string(pid) + "\t1\t\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists(socket_of(gone)));
    for (const auto& path : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_TRUE(fs::exists(dir_ / "focused"));
    // The focused instance was sent ping and then get_info, in that order.
    EXPECT_EQ(focused.lines(), (std::vector<std::string>{"{\"cmd\":\"ping\"}\n", "{\"cmd\":\"get_info\"}\n"}));
}

TEST_F(KelvanectlTest, ServerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    make_dir();
    // 0711 on tmp_ and 0777 on dir_ let the unprivileged child reach the directory and bind in it.
    fs::permissions(tmp_, fs::perms(0711));
    fs::permissions(dir_, fs::perms(0777));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child drops to uid and gid 65534 and binds a socket for its own pid. It then reports
    // readiness on the pipe and would answer one connection; the alarm ends it after 10 seconds if
    // nobody connects.
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto addr = address_of(dir_ / kelvane_ipc::socket_file_name(static_cast<std::uint32_t>(::getpid())));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
            ::_exit(4);
        }
        ::chmod(addr.sun_path, 0666);
        (void)!::write(ready[1], "x", 1);
        int client = ::accept(fd, nullptr, nullptr);
        const char reply[] = "{\"success\":true,\"message\":\"trusted\"}\n";
        (void)!::write(client, reply, sizeof(reply) - 1);
        ::_exit(0);
    }
    char c;
    // Waiting for the byte ensures the socket is listening before kelvanectl runs.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto pid = static_cast<std::uint32_t>(child);
    auto r = run({"-w", std::to_string(pid), "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The child's "trusted" reply is never printed. The error names the pid and the socket path.
    EXPECT_EQ(r.err, "Error: kelvane " + std::to_string(pid) + " at " + socket_of(pid).string() +
                         " is not run by this user\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A request line longer than the server reads is refused before anything is sent, with
// the line's size; one at the bound goes through.
TEST_F(KelvanectlTest, RequestOverTheLineBoundIsNotSent) {
    ControlServer server;
    // framing is the encoded line around an empty text, newline included. A text of fits bytes
    // therefore makes a line of exactly max_request_line bytes.
    const std::size_t framing = std::string(R"({"cmd":"send_text","text":""})" "\n").size();
    const std::size_t fits = kelvane_ipc::max_request_line - framing;
    auto r = run({"send", std::string(fits, 'x')});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "text of " + std::to_string(fits) + " bytes\n");
    // One byte over the bound, and a larger size, are each refused with and without -a. The size
    // in the message is the whole line: text plus framing.
    for (std::size_t size : {fits + 1, std::size_t{65600}}) {
        for (auto args : {std::vector<std::string>{"send"}, {"-a", "send"}}) {
            args.push_back(std::string(size, 'x'));
            r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: Request is " + std::to_string(size + framing) + " bytes, over the 64 KiB limit\n");
        }
    }
    // Only the fitting request reached the server, so the refused ones were never sent.
    EXPECT_EQ(server.requests(), 1u);
}

// A live process whose socket refuses connections (its id reused after a crash) or
// has no socket file is no running instance: the default target is the next one.
// Only --window names it anyway; its socket file stays.
TEST_F(KelvanectlTest, ProcessWhereNobodyListensIsPassedOver) {
    make_dir();
    LiveProcess reused1, reused2, without_socket;
    leave_socket_file(socket_of(reused1.pid()));
    leave_socket_file(socket_of(reused2.pid()));
    auto mark = [&](std::uint32_t pid) { std::ofstream(dir_ / "focused") << pid; };
    {
        FakeInstance running(dir_, self_, replying(R"({"success":true,"message":"running"})"));
        // The markers tried: a live pid whose socket has no listener, a live pid with no socket
        // file, and no marker at all. Each time the running instance answers and nothing reaches
        // standard error.
        for (std::optional<std::uint32_t> marker : {std::optional(reused1.pid()), std::optional(without_socket.pid()),
                                                    std::optional<std::uint32_t>()}) {
            fs::remove(dir_ / "focused");
            if (marker) mark(*marker);
            auto r = run({"info"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "running\n");
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(running.lines(), std::vector<std::string>(3, "{\"cmd\":\"get_info\"}\n"));
    }
    // With only the reused pid left, every candidate fails try_target.
    mark(reused1.pid());
    auto r = run({"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No kelvane instances running\n");
    // -w skips the try and reports the connection failure directly.
    r = run({"-w", std::to_string(reused2.pid()), "info"});
    EXPECT_EQ(r.err, "Error: Failed to connect to kelvane " + std::to_string(reused2.pid()) + " at " +
                         socket_of(reused2.pid()).string() + "\n");
    // Socket files of live processes are kept even when nobody listens on them.
    EXPECT_TRUE(fs::exists(socket_of(reused1.pid())));
    EXPECT_TRUE(fs::exists(socket_of(reused2.pid())));
}

TEST_F(KelvanectlTest, SilentInstanceTimesOut) {
    make_dir();
    // The held connection never gets a reply, so the client's exchange_timeout of 5 seconds ends
    // the run.
    FakeInstance silent(dir_, self_, replying(""), /*hold=*/true);
    auto r = run({"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: timed out waiting for the reply\n");
}

}  // namespace
