#pragma once

// Control commands and queued Lua commands applied to the tabs and panes, and the
// opening of Lua sessions. Kept apart from the window so that they run against a
// bare TabManager.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime.hpp"
#include "kelvane_ipc/protocol.hpp"
#include "platform/error/error.hpp"
#include "pty/unix.hpp"
#include "ui/manager.hpp"

namespace kelvane::app {

// What the commands reach besides the tabs.
struct CommandTarget {
    ui::manager::TabManager& tabs;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Where a control "split" without its own directory starts.
    const std::optional<std::string>& working_directory;
    // Opens a Lua session by name.
    std::function<std::expected<void, Error>(const std::string&)> load_session;
    // The full configuration reload; its failure is the reply's.
    std::function<std::expected<void, Error>()> reload;
    // Cleared by "quit".
    bool& running;
};

// Runs one control command; every failure is in the reply.
kelvane_ipc::Response execute_command(CommandTarget& target, const kelvane_ipc::Command& command);

// Applies Lua commands in order; the first error is returned and the rest dropped.
std::expected<void, Error> apply_terminal_commands(CommandTarget& target,
                                                   std::vector<config::runtime::TerminalCommand> commands);

// Opens the session's tabs and splits after the existing tabs, lays everything out
// once, and makes the first tab of the bar active.
std::expected<void, Error> open_session(CommandTarget& target, const config::runtime::Session& session);

// Direction words, compared lower-cased. Control commands accept only
// "h"/"horizontal", "v"/"vertical" and "up"/"down"/"left"/"right"; Lua commands
// read any other split word as vertical and any other focus word as right.
std::optional<ui::split::SplitDirection> control_split_direction(std::string_view word);
std::optional<ui::split::Direction> control_focus_direction(std::string_view word);
ui::split::SplitDirection lua_split_direction(std::string_view word);
ui::split::Direction lua_focus_direction(std::string_view word);

}  // namespace kelvane::app
