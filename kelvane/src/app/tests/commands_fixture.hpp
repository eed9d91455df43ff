#pragma once

// Control commands, queued Lua commands and sessions against a bare TabManager whose
// panes record their start directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/commands.hpp"
#include "tests/support/fixtures.hpp"
#include "ui/tests/panes_helpers.hpp"

namespace kelvane::app {

using namespace std::chrono_literals;
using kelvane::test::eventually;
using kelvane_ipc::Command;
using kelvane_ipc::Response;
using config::runtime::Session;
using config::runtime::SessionSplit;
using config::runtime::SessionTab;
using config::runtime::TerminalCommand;
using pty::unix::max_queued_input;
using pty::unix::WriteError;
using ui::manager::TabManager;
using ui::split::Direction;
using ui::split::SplitDirection;

class CommandsTest : public ui::testing::ShellTest {
protected:
    CommandsTest() {
        // Every pane appends its start directory to `dirs`, then sleeps without
        // reading its input.
        shell = home.script("sleeper", "pwd >> '" + (home.path() / "dirs").string() + "'\nexec sleep 60");
        auto made = TabManager::create(shell, 80, width, 8.0f, 16.0f, height, std::nullopt);
        if (!made) throw std::runtime_error(made.error().message());
        tabs.emplace(std::move(*made));
        tabs->relayout(width, height).value();
    }

    CommandTarget target() {
        return CommandTarget{
            .tabs = *tabs,
            .width = width,
            .height = height,
            .working_directory = working_directory,
            .load_session = [this](const std::string& name) -> std::expected<void, Error> {
                sessions_asked.push_back(name);
                if (name == "bad") return std::unexpected(Error("boom", Error("inner cause")));
                return {};
            },
            .reload = [this]() -> std::expected<void, Error> {
                if (++reloads == 2) return std::unexpected(Error("Failed to parse config.toml: bad", Error("inner")));
                return {};
            },
            .running = running,
        };
    }

    Response run(Command command) {
        CommandTarget t = target();
        return execute_command(t, command);
    }

    std::expected<void, Error> apply(std::vector<TerminalCommand> commands) {
        CommandTarget t = target();
        return apply_terminal_commands(t, std::move(commands));
    }

    // The start directories of the panes made so far, in order.
    std::vector<std::string> dirs(std::size_t count) {
        std::vector<std::string> lines;
        eventually([&] {
            lines.clear();
            std::istringstream in(home.read("dirs"));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= count;
        });
        return lines;
    }

    ui::tab::Tab& active() { return tabs->tabs.at(tabs->active_tab); }

    // A new tab whose program takes raw input and never reads it, so that the kernel
    // stops taking bytes once its buffer is full; its pane is focused.
    ui::pane::Pane& deaf_pane() {
        const std::string ready = (home.path() / "deaf.ready").string();
        const std::string deaf = home.script("deaf", "stty raw -echo\n: > '" + ready + "'\nexec sleep 60");
        const std::string previous = std::exchange(tabs->shell, deaf);
        std::filesystem::remove(ready);
        EXPECT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
        tabs->shell = previous;
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
        return *tabs->focused_pane_mut();
    }

    // Queues input for a pane that does not read until `queued` bytes wait.
    static void fill(pty::unix::Pty& pty, std::size_t queued) {
        ASSERT_TRUE(pty.write_all(std::string(1 << 20, 'x')));
        // The kernel moves a little more into the line discipline shortly after: wait
        // until it takes no more.
        for (std::size_t before = 0; before != pty.pending_input();) {
            before = pty.pending_input();
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(pty.flush_pending());
        }
        ASSERT_TRUE(pty.write_all(std::string(queued - pty.pending_input(), 'x')));
        ASSERT_EQ(pty.pending_input(), queued);
    }


    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::string shell;
    std::optional<std::string> working_directory;
    std::optional<TabManager> tabs;
    std::vector<std::string> sessions_asked;
    int reloads = 0;
    bool running = true;
};

}  // namespace kelvane::app
