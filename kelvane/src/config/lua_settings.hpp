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

// Opens the standard libraries except debug and disables native modules:
// `package.loadlib` raises, the C searcher refuses, the all-in-one searcher is gone,
// `package.path` keeps only absolute entries and `package.cpath` is empty. `load`,
// `loadfile`, `dofile` and require's Lua searcher take text chunks only (`string.dump`
// stays: its bytes cannot be loaded). No Lua code runs as a finalizer: `setmetatable`
// refuses a metatable with `__gc`, and the file handles' metatable is hidden. The
// functions that would run Lua code or one C call unbounded are replaced (see
// install_bounded_functions), and `io.popen` starts `/bin/sh -c` itself, so that
// closing a handle never waits past the run's deadline, nor at all when the state
// closes (see wait_deadline).
std::expected<void, std::string> open_safe_libraries(lua_State* L);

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
