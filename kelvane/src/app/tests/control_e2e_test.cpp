// kelvane end to end with kelvanectl: build/bin/kelvane in a window on the test X
// server, with HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a temporary directory,
// driven through its control socket.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/tests/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kelvane::test::TempDir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct CtlRun {
    int status = -1;
    std::string out;
};

// One kelvane process and the kelvanectl runs that talk to it, sharing one
// temporary home, configuration and runtime directory.
class Instance {
public:
    Instance() {
        home_.write(".profile", "PS1='$ '\n");
        title_ = "kelvane-control-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        home_.write("config/kelvane/config.toml", "[general]\nshell = \"/bin/sh\"\n\n[font]\nfamily = \"DejaVu Sans "
                                                  "Mono\"\nsize = 14.0\n\n[window]\ntitle = \"" +
                                                      title_ + "\"\n");
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            if (auto eq = kv.find('='); eq != std::string::npos) env_[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env_["HOME"] = dir();
        env_["XDG_CONFIG_HOME"] = dir() + "/config";
        env_["XDG_RUNTIME_DIR"] = dir() + "/run";
        env_["KELVANE_LOG"] = "info";
        env_["SHELL"] = "/bin/sh";
        env_.erase("ENV");
        // The Mesa driver's own leaks at exit cannot be told apart; the unit tests check ours.
        env_["ASAN_OPTIONS"] = env_["ASAN_OPTIONS"].empty() ? "detect_leaks=0" : env_["ASAN_OPTIONS"] + ":detect_leaks=0";
        std::filesystem::create_directory(dir() + "/run");
        std::filesystem::permissions(dir() + "/run", std::filesystem::perms::owner_all);
    }
    ~Instance() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string dir() const { return home_.path().string(); }
    const TempDir& home() const { return home_; }
    pid_t pid() const { return pid_; }

    void start() {
        const std::string err = dir() + "/stderr";
        pid_ = spawn("kelvane", {}, err, nullptr);
    }

    // kelvanectl with `args`: its status and standard output (standard error follows it).
    CtlRun ctl(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        const pid_t child = spawn("kelvanectl", args, "", &fds[1]);
        ::close(fds[1]);
        CtlRun run;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int w = 0;
        ::waitpid(child, &w, 0);
        run.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        return run;
    }

    // Up once "list" shows this process.
    bool wait_listed() {
        const std::string line = std::to_string(pid_) + "\t";
        return eventually([&] { return !running() || ctl({"list"}).out.find("\n" + line) != std::string::npos; }) &&
               running();
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
        std::optional<int> status;
        eventually(
            [&] {
                int w = 0;
                if (::waitpid(pid_, &w, WNOHANG) != pid_) return false;
                status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
                pid_ = -1;
                return true;
            },
            limit);
        return status;
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The first line of a file the shell writes, once it is complete.
    std::optional<std::string> wait_file(const std::string& name) {
        std::optional<std::string> text;
        eventually([&] {
            const std::string t = read_file(home_.path() / name);
            if (t.empty() || t.back() != '\n') return false;
            text = t.substr(0, t.size() - 1);
            return true;
        });
        return text;
    }

    std::string stderr_text() const { return read_file(home_.path() / "stderr"); }

    // Presses `keys` (xdotool names) in the window, once it is mapped.
    bool press(const std::string& keys) {
        const char* display = std::getenv("DISPLAY");
        const std::string xdotool = "DISPLAY=" + std::string(display != nullptr ? display : "") + " xdotool ";
        std::string id;
        eventually([&] {
            id = capture(xdotool + "search --onlyvisible --name '^" + title_ + "$' 2>/dev/null");
            return !id.empty();
        });
        if (id.empty()) return false;
        capture(xdotool + "key --window " + id.substr(0, id.find('\n')) + " " + keys);
        return true;
    }

private:
    pid_t spawn(const std::string& name, std::vector<std::string> args, const std::string& err, const int* out) {
        const std::string bin = std::string(std::getenv("KELVANE_BIN_DIR")) + "/" + name;
        args.insert(args.begin(), bin);
        std::vector<std::string> env_strings;
        for (auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            if (out != nullptr) {
                ::dup2(*out, 1);
                ::dup2(*out, 2);
            } else {
                ::dup2(null, 1);
                const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 2);
            }
            ::execve(bin.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return child;
    }

    static std::string capture(const std::string& command) {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        return out;
    }

    static inline int counter_ = 0;
    TempDir home_;
    std::string title_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
};

std::string tabs_line(std::size_t n) { return "\"tabs\": " + std::to_string(n); }

TEST(ControlEndToEnd, ListNewTabSendAndQuit) {
    Instance k;
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
    const auto socket = std::filesystem::path(k.dir()) / "run" / "kelvane" / ("kelvane-" + std::to_string(k.pid()) + ".sock");

    CtlRun info = k.ctl({"info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find(tabs_line(1)), std::string::npos) << info.out;

    EXPECT_EQ(k.ctl({"new-tab"}).status, 0);
    info = k.ctl({"info"});
    EXPECT_NE(info.out.find(tabs_line(2)), std::string::npos) << info.out;

    // The text goes to the new tab's shell as typed.
    const CtlRun sent = k.ctl({"send", "echo sent > \"$HOME/sent\"\n"});
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(k.wait_file("sent"), "sent");

    // Failures come back as replies.
    const CtlRun bad = k.ctl({"focus", "north"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Invalid direction: north"), std::string::npos) << bad.out;

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(ControlEndToEnd, SessionsFromTheLuaFileAndTheirReload) {
    Instance k;
    const std::string work =
        "orvo.terminal.sessions = { work = { tabs = {\n"
        "  { title = 'one', cwd = '~/w', cmd = 'pwd > \"$HOME/s1\"',\n"
        "    splits = { { direction = 'horizontal', cmd = 'echo two > \"$HOME/s2\"' } } },\n"
        "} } }\n";
    k.home().write("config/orvo/init.lua", work);
    std::filesystem::create_directory(k.dir() + "/w");
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();

    EXPECT_EQ(k.ctl({"load-session", "work"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(2)), std::string::npos);
    EXPECT_EQ(k.wait_file("s1"), k.dir() + "/w");
    EXPECT_EQ(k.wait_file("s2"), "two");

    // A session added to the file is unknown (no failure) until a full reload reads
    // the file into a new runtime: the control command, then SIGHUP.
    k.home().write("config/orvo/init.lua", work + "orvo.terminal.sessions.second = { tabs = { {} } }\n");
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(2)), std::string::npos);
    EXPECT_EQ(k.ctl({"reload"}).status, 0);
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(3)), std::string::npos);

    k.home().write("config/orvo/init.lua", work + "orvo.terminal.sessions.third = { tabs = { {} } }\n");
    ASSERT_EQ(::kill(k.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
        return k.ctl({"load-session", "third"}).status == 0 && k.ctl({"info"}).out.find(tabs_line(4)) != std::string::npos;
    }));
    // The runtime was replaced, not added to: the earlier session is gone.
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(4)), std::string::npos);

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
}

TEST(ControlEndToEnd, LuaKeyBindingAppliesTheQueuedCommands) {
    Instance k;
    // The top-level call waits in the queue until the first callback has run.
    k.home().write("config/orvo/init.lua",
                   "orvo.terminal.new_tab({ title = 'early' })\n"
                   "orvo.terminal.keybinds = { ['ctrl+shift+y'] = function()\n"
                   "  orvo.terminal.new_tab({ cwd = '~/w', cmd = 'pwd > \"$HOME/k\"', title = 'build' })\n"
                   "end }\n");
    std::filesystem::create_directory(k.dir() + "/w");
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(1)), std::string::npos);

    ASSERT_TRUE(k.press("ctrl+shift+y"));
    EXPECT_TRUE(eventually([&] { return k.ctl({"info"}).out.find(tabs_line(3)) != std::string::npos; }));
    EXPECT_EQ(k.wait_file("k"), k.dir() + "/w");

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
}

}  // namespace
