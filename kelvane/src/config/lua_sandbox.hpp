#pragma once

// The libraries that both Lua states open: Lua's own, made safe to run a user's file.

#include <expected>
#include <string>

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

// The same inside a protected call: a failure raises its Lua error.
void open_safe(lua_State* L);

}  // namespace kelvane::config::lua
