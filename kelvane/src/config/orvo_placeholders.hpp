#pragma once

// The `orvo` table that both Lua states start with (the settings reader's and the
// runtime's): the window manager's functions as placeholders.

struct lua_State;

namespace kelvane::config::lua {

// Sets the global `orvo` to a table of the window manager's functions that do nothing
// here: `set`, `bind`, `exec`, ... return no value, `focus`, `swap`, ... return nil.
void set_orvo_placeholders(lua_State* L);

}  // namespace kelvane::config::lua
