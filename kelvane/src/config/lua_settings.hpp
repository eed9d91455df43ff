#pragma once

// Settings from the window manager's Lua file: runs orvo/init.lua in a short-lived
// state with do-nothing `orvo` functions and reads its `orvo.terminal` table.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/lua_limits.hpp"

struct lua_State;

namespace kelvane::config::lua {

// Runs the file and reads `orvo.terminal`, within `limits`; nothing (with a log line
// saying why) when the file cannot be read, fails to run or sets no such table.
std::optional<Config> load_from_lua(const std::filesystem::path& path, const Limits& limits = {});

// The settings table at stack index `index` over `Config::default_config()`. Reads
// only the known keys, never calls functions stored in the table, never fails: a key
// that cannot be read or converted keeps its default, and so do the texts past the
// state's `queued` limit of bytes copied (with a WARN).
Config parse_terminal_table(lua_State* L, int index);

// A colour array of the table at `index`: elements 1-3 (and 4) or fields r, g, b (and a).
std::expected<Rgba, std::string> parse_color_array(lua_State* L, int index, std::string_view key);

}  // namespace kelvane::config::lua
