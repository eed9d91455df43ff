#pragma once

// Test helpers: the shared fixtures and a capture of the log lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/process/reaper.hpp"
#include "tests/support/fixtures.hpp"

namespace kelvane::test {

// Installs the log writer on a temporary file with every level enabled; `lines()`
// gives "LEVEL target: message" without the time stamps.
class LogCapture {
public:
    LogCapture() {
        auto file = dir_.path() / "log";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::uninstall();
        auto ok = log::install(fd, log::Filter::parse("trace"));
        EXPECT_TRUE(ok.has_value());
    }
    ~LogCapture() { log::uninstall(); }

    std::vector<std::string> lines() const {
        std::ifstream in(dir_.path() / "log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            // "2026-12-16T03:29:24.000042Z  INFO target: message"
            auto pos = line.find("Z ");
            std::string rest = pos == std::string::npos ? line : line.substr(pos + 2);
            while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            out.push_back(rest);
        }
        return out;
    }

    // The lines at `level` and above whose text starts with "LEVEL target:".
    std::vector<std::string> matching(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.starts_with(prefix)) out.push_back(l);
        }
        return out;
    }

private:
    TempDir dir_;
};

// A program that a Lua state started with io.popen and left running when the handle
// closed: it runs on, handed to the process-wide reaper. Ends it and checks that the
// reaper reaps it.
inline void expect_left_running_and_end(pid_t pid) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "not waited for, not reaped yet";
    auto& reaper = process::reaper();
    EXPECT_TRUE(reaper.holds(pid));
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && reaper.holds(pid); ++i) {
        reaper.reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(reaper.holds(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
}

}  // namespace kelvane::test
