#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fixtures.hpp"
#include "tests/support/shell.hpp"
#include "ui/manager.hpp"
#include "ui/pane.hpp"

namespace kelvane::ui::testing {

using namespace std::chrono_literals;

using kelvane::test::ScopedEnv;
using kelvane::test::TempDir;

// One pass of the main loop's pseudo-terminal step for one pane: output into the
// terminal, replies back to the child, then the start-up-command triggers.
// Returns the bytes read.
inline std::string pump(pane::Pane& p, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = p.pty.read(buf);
        if (!n || *n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf), *n);
        p.terminal.input(std::span<const std::uint8_t>(buf, *n));
    }
    while (!p.terminal.responses.empty()) {
        (void)p.pty.write_all(std::string_view(p.terminal.responses.front()));
        p.terminal.responses.pop_front();
    }
    if (p.terminal.prompt_ready) {
        p.terminal.prompt_ready = false;
        p.on_prompt_ready();
    }
    if (p.startup_command) {
        p.check_startup_deadline(now);
    }
    return out;
}

// Pumps `p` until `done` holds or ten seconds pass; returns whether it held.
inline bool pump_until(pane::Pane& p, const std::function<bool()>& done, std::string* output = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd fd{p.pty.master(), POLLIN, 0};
        ::poll(&fd, 1, 20);
        std::string got = pump(p);
        if (output != nullptr) {
            *output += got;
        }
    }
    return true;
}

// Shells as in test::ShellTest, with a plain prompt.
class ShellTest : public kelvane::test::ShellTest {
protected:
    ScopedEnv ps1_env{"PS1", "$ "};
};

}  // namespace kelvane::ui::testing
