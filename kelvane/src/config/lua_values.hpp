#pragma once

// Small helpers of the Lua runtime for running code protected and for reading values.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/runtime.hpp"

struct lua_State;

namespace kelvane::config::runtime::detail {

// The error of a failed lua_pcall/lua_load (`status`) from the top of the stack, popped.
LuaError pop_error(lua_State* L, int status);

// Runs `body` inside lua_pcall, so that a Lua error (out of memory included) comes
// back as a LuaError instead of reaching the panic handler. The stack is as before.
std::expected<void, LuaError> protect(lua_State* L, const std::function<void(lua_State*)>& body);

// Pushes t[key] with ordinary indexing (metamethods apply); nil when that raised.
void get_field(lua_State* L, int t, std::string_view key);
void get_index(lua_State* L, int t, long long i);

// A Lua string or number as text (a number in Lua's text form). Nothing for other
// types, and for a string that is not valid UTF-8, which sets `*bad_utf8`.
std::optional<std::string> to_text(lua_State* L, int index, bool* bad_utf8 = nullptr);

// "nil", "table", ... for conversion errors.
std::string type_name(lua_State* L, int index);

// Pushes the global table `orvo`, its `terminal` and that table's `field`, and
// returns whether the last is a table. A global `orvo` that is not a table sets
// `failure` to the conversion error.
bool push_terminal_table(lua_State* L, std::string_view field, std::optional<LuaError>& failure);

}  // namespace kelvane::config::runtime::detail
