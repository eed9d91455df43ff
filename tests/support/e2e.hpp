#pragma once

// kelvane end to end: build/bin/kelvane as a child with a temporary home on the test
// X servers, its log, its window's pixels, the files its shell writes and the
// build/bin/kelvanectl runs that talk to it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

#include <xcb/xcb.h>

#include "tests/support/fixtures.hpp"
#include "tovik_x11/connection.hpp"

extern char** environ;

namespace kelvane::e2e {

using namespace std::chrono_literals;
using kelvane::test::eventually;
using kelvane::test::read_file;
using kelvane::test::TempDir;
using tovik_x11::connection::Connection;

inline const char* const log_path = "/tmp/kelvane.log";

// Standard output of a shell command line.
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A kelvanectl run: its exit status and its standard output with standard error.
struct CtlRun {
    int status = -1;
    std::string out;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A window's pixels from `import ... ppm:-` (binary P6, 8 bits).
struct Image {
    int width = 0, height = 0;
    std::string data;

    static std::optional<Image> parse(const std::string& ppm) {
        std::istringstream in(ppm);
        std::string magic;
        int max = 0;
        Image img;
        in >> magic >> img.width >> img.height >> max;
        if (magic != "P6" || max != 255 || !in) return std::nullopt;
        in.get();
        img.data.assign(std::istreambuf_iterator<char>(in), {});
        if (img.data.size() < static_cast<std::size_t>(img.width) * img.height * 3) return std::nullopt;
        return img;
    }
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(data[i]), static_cast<unsigned char>(data[i + 1]),
                static_cast<unsigned char>(data[i + 2])};
    }
};

inline bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8; }

inline std::string show(Rgb c) { return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")"; }

// One kelvane process with HOME and XDG_CONFIG_HOME in a temporary directory.
class Kelvane {
public:
    explicit Kelvane(std::string display) : display_(std::move(display)) {
        title_ = "kelvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        home_.write(".bash_profile", "PS1='$ '\n");
    }
    ~Kelvane() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const TempDir& home() const { return home_; }
    const std::string& title() const { return title_; }
    std::string dir() const { return home_.path().string(); }

    // config.toml with the test font, the title, a dark background and `extra` lines.
    void configure(const std::string& shell, const std::string& extra = "") {
        home_.write("config/kelvane/config.toml", "[general]\nshell = \"" + shell +
                                                      "\"\n\n[font]\nfamily = \"DejaVu Sans Mono\"\nsize = 14.0\n\n"
                                                      "[window]\ntitle = \"" +
                                                      title_ + "\"\n\n[colors]\nbackground = \"#102030\"\n" + extra);
    }

    // A shell script in the home directory.
    std::string script(const std::string& name, const std::string& body) {
        auto path = home_.write(name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    void start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        env_ = std::move(env);
        const std::string err = dir() + "/stderr";
        pid_ = spawn("kelvane", std::move(args), err, nullptr);
    }

    // kelvanectl with `args` in the environment kelvane was started with.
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

    // Up once "kelvanectl list" shows this process.
    bool wait_listed() {
        const std::string line = std::to_string(pid_) + "\t";
        return eventually([&] { return !running() || ctl({"list"}).out.find("\n" + line) != std::string::npos; }) &&
               running();
    }

    std::string stderr_text() const { return read_file(home_.path() / "stderr"); }

    // The exit status (128 + signal for a signal), or none while it still runs after `limit`.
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
    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The window id once it is mapped.
    std::optional<std::uint32_t> window() {
        std::optional<std::uint32_t> id;
        eventually([&] {
            if (!running()) return true;
            const std::string out =
                capture("DISPLAY=" + display_ + " xdotool search --onlyvisible --name '^" + title_ + "$' 2>/dev/null");
            if (out.empty()) return false;
            id = static_cast<std::uint32_t>(std::stoul(out));
            return true;
        });
        return id;
    }

    // A line of the log file that contains `text`, once it is there.
    std::optional<std::string> log_line(const std::string& text, std::chrono::milliseconds limit = 20s) {
        std::optional<std::string> line;
        eventually(
            [&] {
                std::istringstream in(read_file(log_path));
                for (std::string l; std::getline(in, l);) {
                    if (l.find(text) != std::string::npos) {
                        line = l;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return line;
    }

    // The cell size from "Terminal size: CxR (cell: WxH)".
    std::pair<float, float> cell_size() {
        auto line = log_line("Terminal size: ");
        if (!line) return {0, 0};
        float w = 0, h = 0;
        std::sscanf(line->c_str() + line->find("(cell: "), "(cell: %fx%f)", &w, &h);
        return {w, h};
    }

    // Types a line into the window with synthetic key events, then Return (xdotool
    // would type a line feed as the Linefeed key).
    void type_line(std::uint32_t window, const std::string& text) {
        type_text(window, text);
        key(window, "Return");
    }
    void type_text(std::uint32_t window, const std::string& text) {
        capture("DISPLAY=" + display_ + " xdotool type --delay 5 --window " + std::to_string(window) + " '" + text +
                "'");
    }
    void key(std::uint32_t window, const std::string& keys) {
        capture("DISPLAY=" + display_ + " xdotool key --window " + std::to_string(window) + " " + keys);
    }

    // Presses `keys` in the window, once it is mapped.
    bool press(const std::string& keys) {
        const auto id = window();
        if (!id) return false;
        key(*id, keys);
        return true;
    }

    std::optional<Image> screenshot(std::uint32_t window) {
        return Image::parse(capture("import -display " + display_ + " -window " + std::to_string(window) +
                                    " -depth 8 ppm:- 2>/dev/null"));
    }

    // A file the shell writes, once it holds a whole line.
    std::optional<std::string> wait_file(const std::string& name) {
        const auto path = home_.path() / name;
        std::optional<std::string> text;
        eventually([&] {
            std::string t = read_file(path);
            if (t.empty() || t.back() != '\n') return false;
            text = t.substr(0, t.size() - 1);
            return true;
        });
        return text;
    }

    const std::string& display() const { return display_; }

private:
    // The process environment with HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in the
    // temporary directory, then the variables given to start().
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        vars.erase("ENV");
        vars["HOME"] = dir();
        vars["XDG_CONFIG_HOME"] = dir() + "/config";
        vars["XDG_RUNTIME_DIR"] = dir();
        vars["DISPLAY"] = display_;
        vars["KELVANE_LOG"] = "info";
        vars["SHELL"] = "/bin/sh";
        // The Vulkan loader unloads the Mesa driver before the process ends, so the
        // driver's own leaks cannot be told apart by name; the unit tests check ours.
        vars["ASAN_OPTIONS"] = vars["ASAN_OPTIONS"].empty() ? "detect_leaks=0" : vars["ASAN_OPTIONS"] + ":detect_leaks=0";
        for (auto& [k, v] : env_) vars[k] = v;
        std::vector<std::string> strings;
        for (auto& [k, v] : vars) strings.push_back(k + "=" + v);
        return strings;
    }

    // build/bin/<name> with `args`; its standard output and error go to `out` when
    // given, else to /dev/null and the file `err`.
    pid_t spawn(const std::string& name, std::vector<std::string> args, const std::string& err, const int* out) const {
        const std::string bin = std::string(std::getenv("KELVANE_BIN_DIR")) + "/" + name;
        args.insert(args.begin(), bin);
        std::vector<std::string> env_strings = environment();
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

    static inline int counter_ = 0;
    std::map<std::string, std::string> env_;
    std::string display_;
    std::string title_;
    TempDir home_;
    pid_t pid_ = -1;
};

inline std::string wm_display() {
    const char* d = std::getenv("DISPLAY");
    return d != nullptr ? d : "";
}
inline std::string bare_display() {
    const char* d = std::getenv("KELVANE_TEST_BARE_DISPLAY");
    return d != nullptr ? d : "";
}

inline std::uint32_t atom(const Connection& conn, const char* name) {
    auto a = conn.intern_atom(name, false);
    return a ? *a : 0;
}

// A ClientMessage as the window manager sends it when the user closes the window.
inline void send_client_message(const Connection& conn, std::uint32_t window, std::uint32_t type, std::uint32_t data0) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = type;
    e.data.data32[0] = data0;
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn.xcb(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    (void)conn.flush();
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace kelvane::e2e
