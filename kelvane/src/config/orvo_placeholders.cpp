/*
 * Builds one Lua table of C functions named after the window manager's commands and publishes it
 * as the global `orvo`. The six names in noop_names map to a function that returns no values, and
 * the sixteen in nil_names map to one that returns a single nil.
 */
#include "config/orvo_placeholders.hpp"

#include <array>

#include <lua.h>

namespace kelvane::config::lua {

namespace {

int placeholder_noop(lua_State*) { return 0; }

int placeholder_nil(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

constexpr std::array<const char*, 6> noop_names = {
    "set", "bind", "exec", "exec_once", "rule", "picom_rule",
};
constexpr std::array<const char*, 16> nil_names = {
    "focus",           "swap",          "resize",       "workspace",          "workspace_next",
    "workspace_prev",  "move_to_workspace", "focus_monitor", "move_to_monitor", "close_window",
    "force_close_window", "exit",       "reload",       "equalize",           "toggle_floating",
    "toggle_fullscreen",
};

}  // namespace

void set_orvo_placeholders(lua_State* L) {
    // The table is sized for all 22 entries. It stays at -2 while each new function is pushed on
    // top and stored under its name.
    lua_createtable(L, 0, static_cast<int>(noop_names.size() + nil_names.size()));
    for (const char* name : noop_names) {
        lua_pushcfunction(L, placeholder_noop);
        lua_setfield(L, -2, name);
    }
    for (const char* name : nil_names) {
        lua_pushcfunction(L, placeholder_nil);
        lua_setfield(L, -2, name);
    }
    // Pops the table into the global `orvo`, replacing whatever that global held before.
    lua_setglobal(L, "orvo");
}

}  // namespace kelvane::config::lua
