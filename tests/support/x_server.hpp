#pragma once

// An X server of the test's own (Xvfb on the first free display number), which the
// test may kill to see the program lose its display.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tovik_x11/connection.hpp"

namespace kelvane::test {

class OwnXServer {
public:
    // `screen`: Xvfb's WxHxD for screen 0.
    explicit OwnXServer(int first = 150, const char* screen = "800x600x24") {
        using namespace std::chrono_literals;
        for (int n = first; n < 250 && pid_ < 0; ++n) {
            // A lock whose server is gone is no one's: Xvfb replaces it.
            if (!stale(n) && (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                              std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))) {
                continue;
            }
            const std::string name = ":" + std::to_string(n);
            const pid_t pid = ::fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Another server may have taken the number meanwhile: then this one ends.
            const bool up = eventually(
                [&] {
                    return tovik_x11::connection::Connection::connect(name).has_value() ||
                           ::waitpid(pid, nullptr, WNOHANG) == pid;
                },
                10s);
            if (up && ::kill(pid, 0) == 0 && tovik_x11::connection::Connection::connect(name)) {
                pid_ = pid;
                number_ = n;
                display_ = name;
            }
        }
    }
    ~OwnXServer() { kill(); }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    const std::string& display() const { return display_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // Killed, the server leaves its lock and socket: the number is free again.
        std::error_code ignored;
        std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock", ignored);
        std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number_), ignored);
    }

private:
    // Whether display `n`'s lock names a process that no longer runs.
    static bool stale(int n) {
        std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
        long pid = 0;
        return lock >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }

    pid_t pid_ = -1;
    int number_ = 0;
    std::string display_;
};

}  // namespace kelvane::test
