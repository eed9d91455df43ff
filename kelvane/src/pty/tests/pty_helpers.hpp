/*
 * Test helpers for driving a child on a pseudo-terminal. read_until polls the master in 100 ms
 * slices, drains every available read into a string, and stops once the needle appears or ten
 * seconds pass. wait_exit polls try_wait every 10 ms under the same deadline. ShellTest::spawn
 * turns a failed Pty::spawn into an exception, so test bodies get a usable Pty directly.
 */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pty/unix.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/shell.hpp"

namespace kelvane::pty::testing {

using namespace std::chrono_literals;
using unix::ChildState;
using unix::Pty;
using unix::WindowSize;

// This is the size used when a spawn names none. The login-shell test expects `stty size` to print
// "24 80" at this size.
inline constexpr WindowSize default_size{24, 80, 640, 480};

using kelvane::test::ScopedEnv;
using kelvane::test::TempDir;

// Reads the child's output until it contains `needle` or ten seconds pass; returns all of it.
inline std::string read_until(Pty& pty, std::string_view needle, std::string* sink = nullptr) {
    std::string local;
    // With a sink, the output accumulates in the caller's string. Text read before the call then
    // counts toward finding the needle.
    std::string& out = sink != nullptr ? *sink : local;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty.master(), POLLIN, 0};
        ::poll(&p, 1, 100);
        std::uint8_t buf[4096];
        for (;;) {
            auto n = pty.read(buf);
            // An error or an empty read ends this drain. The outer loop then checks the needle and
            // the deadline again.
            if (!n || *n == 0) {
                break;
            }
            out.append(reinterpret_cast<const char*>(buf), *n);
        }
    }
    return out;
}

// Polls the child until it has ended or ten seconds pass.
inline ChildState wait_exit(Pty& pty) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The state is checked once before sleeping, so a child that has already ended returns at
    // once.
    ChildState state = pty.try_wait();
    while (!state.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        state = pty.try_wait();
    }
    return state;
}

// Shells as in test::ShellTest, spawned on a pseudo-terminal.
class ShellTest : public kelvane::test::ShellTest {
protected:
    Pty spawn(std::string_view shell, std::optional<std::filesystem::path> cwd = std::nullopt,
              WindowSize size = default_size) {
        auto pty = Pty::spawn(shell, size, cwd);
        if (!pty) {
            // A gtest ASSERT cannot be used in a function that returns a value, so failure is
            // reported by throwing.
            throw std::runtime_error("spawn failed: " + pty.error().to_string());
        }
        return std::move(*pty);
    }
};

}  // namespace kelvane::pty::testing
