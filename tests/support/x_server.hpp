#pragma once

// An X server of the test's own (Xvfb on the first free display number), which the
// test may kill to see the program lose its display.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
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
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kelvane::test
