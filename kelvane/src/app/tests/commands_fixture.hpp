#pragma once

// Control commands, queued Lua commands and sessions against a bare TabManager whose
// panes record their start directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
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
            .reload = [this] { ++reloads; },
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
