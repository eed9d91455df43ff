// The eleven functions of `orvo.terminal`: each converts its arguments, then takes
// the lock only to queue one command (and count, for new_tab and split).

#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "config/lua_values.hpp"
#include "config/runtime.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config::runtime {

namespace {

constexpr const char* handle_metatable = "kelvane.LuaStateHandle";

// The shared handle each API function keeps as its first upvalue (its name is the second); released by __gc when
// the Lua state is closed (or the function is collected).
struct Handle {
    std::shared_ptr<SharedLuaState> shared;
};

int handle_gc(lua_State* L) {
    // Lua frees the memory; the handle lets go of the shared state here.
    static_cast<Handle*>(lua_touserdata(L, 1))->shared.reset();
    return 0;
}

SharedLuaState& shared_of(lua_State* L) {
    auto& shared = static_cast<Handle*>(lua_touserdata(L, lua_upvalueindex(1)))->shared;
    if (!shared) luaL_error(L, "orvo.terminal is no longer available");
    return *shared;
}

// The name the function was registered under (upvalue 2), for argument errors.
const char* function_name(lua_State* L) {
    const char* name = lua_tostring(L, lua_upvalueindex(2));
    return name != nullptr ? name : "?";
}

// luaL_argerror with the function's own name: Lua finds no name for a function
// reached through a table field of an upvalue, pcall or a tail call.
[[noreturn]] void arg_error(lua_State* L, int arg, const char* cause) {
    luaL_error(L, "bad argument #%d to '%s' (%s)", arg, function_name(L), cause);
    std::abort();  // luaL_error does not return
}

[[noreturn]] void type_error(lua_State* L, int arg, const char* expected) {
    const char* got = lua_isnone(L, arg) ? "no value" : luaL_typename(L, arg);
    lua_pushfstring(L, "%s expected, got %s", expected, got);
    arg_error(L, arg, lua_tostring(L, -1));
}

[[noreturn]] void raise(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    lua_error(L);
    std::abort();  // lua_error does not return
}

std::size_t queue_limit(lua_State* L) { return lua::limits_of(L).queued; }

[[noreturn]] void queue_full(lua_State* L) {
    luaL_error(L, "queue limit of %s exceeded", lua::bytes_text(queue_limit(L)).c_str());
    std::abort();  // luaL_error does not return
}

// The text of a Lua string at `index`; a conversion error when it is not UTF-8. A text
// that could never be queued is refused before it is copied.
std::string utf8_string(lua_State* L, int index) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    if (len > queue_limit(L)) queue_full(L);
    std::string text(s, len);
    if (!util::is_valid_utf8(text)) luaL_error(L, "cannot convert Lua string to text: invalid UTF-8");
    return text;
}

// Option `key` of the options table at 1 (when there is one): a string or number as
// text, anything else absent.
std::optional<std::string> option(lua_State* L, bool have_table, const char* key) {
    if (!have_table) return std::nullopt;
    lua_getfield(L, 1, key);
    if (lua::text_size(L, -1) > queue_limit(L)) queue_full(L);
    bool bad = false;
    auto text = lua::to_text(L, -1, &bad);
    if (bad) luaL_error(L, "cannot convert Lua string to text: invalid UTF-8 in option '%s'", key);
    lua_pop(L, 1);
    return text;
}

// Whether argument 1 is an options table; nil or absent means none.
bool options_table(lua_State* L) {
    if (lua_isnoneornil(L, 1)) return false;
    if (!lua_istable(L, 1)) type_error(L, 1, "table or nil");
    return true;
}

std::string text_arg(lua_State* L, int arg) {
    int type = lua_type(L, arg);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) type_error(L, arg, "string");
    lua_pushvalue(L, arg);
    std::string text = utf8_string(L, -1);
    lua_pop(L, 1);
    return text;
}

// A number, or a string that converts to one, truncated toward zero; an argument
// error unless the result fits U.
template <typename U>
U number_arg(lua_State* L, int arg) {
    int type = lua_type(L, arg);
    if (type == LUA_TSTRING) {
        if (lua_stringtonumber(L, lua_tostring(L, arg)) == 0) {
            arg_error(L, arg, "expected number or string coercible to number");
        }
        lua_replace(L, arg);
    } else if (type != LUA_TNUMBER) {
        arg_error(L, arg, "expected number or string coercible to number");
    }
    constexpr auto max = std::numeric_limits<U>::max();
    if (lua_isinteger(L, arg)) {
        lua_Integer i = lua_tointeger(L, arg);
        if (i < 0 || static_cast<std::uint64_t>(i) > max) arg_error(L, arg, "out of range");
        return static_cast<U>(i);
    }
    double d = static_cast<double>(lua_tonumber(L, arg));
    // max + 1 is a power of two, exact as a double.
    if (!(d > -1.0 && d < static_cast<double>(max) + 1.0)) arg_error(L, arg, "out of range");
    return util::saturating_cast<U>(d);
}

template <typename U>
std::optional<U> optional_number_arg(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) return std::nullopt;
    return number_arg<U>(L, arg);
}

// The bytes a queued command holds: its texts and the command itself.
struct CommandBytes {
    static std::size_t of(const std::optional<std::string>& s) { return s ? s->size() : 0; }
    std::size_t operator()(const TerminalCommand::NewTab& c) const { return of(c.cwd) + of(c.cmd) + of(c.title); }
    std::size_t operator()(const TerminalCommand::Split& c) const {
        return c.direction.size() + of(c.cwd) + of(c.cmd);
    }
    std::size_t operator()(const TerminalCommand::SendText& c) const { return c.text.size(); }
    std::size_t operator()(const TerminalCommand::FocusDirection& c) const { return c.direction.size(); }
    std::size_t operator()(const TerminalCommand::LoadSession& c) const { return c.name.size(); }
    template <typename T>
    std::size_t operator()(const T&) const {
        return 0;
    }
};

// Appends `command` unless the queue would pass its limit; `counted` (new_tab, split)
// then gives the counter to advance. Returns that counter's new value.
std::uint32_t queue(lua_State* L, TerminalCommand command, std::uint32_t LuaState::* counted = nullptr) {
    const std::size_t limit = queue_limit(L);
    const std::size_t bytes =
        sizeof(TerminalCommand) + std::visit(CommandBytes{}, static_cast<const TerminalCommand::variant&>(command));
    std::optional<std::uint32_t> id = shared_of(L).with([&](LuaState& s) -> std::optional<std::uint32_t> {
        if (bytes > limit - std::min(limit, s.pending_bytes)) return std::nullopt;
        s.pending_commands.push_back(std::move(command));
        s.pending_bytes += bytes;
        if (counted == nullptr) return 0;
        return ++(s.*counted);
    });
    if (!id) queue_full(L);  // after the lock is released
    return *id;
}

int api_new_tab(lua_State* L) {
    bool have = options_table(L);
    TerminalCommand::NewTab cmd{option(L, have, "cwd"), option(L, have, "cmd"), option(L, have, "title")};
    lua_pushinteger(L, static_cast<lua_Integer>(queue(L, std::move(cmd), &LuaState::next_tab_id)));
    return 1;
}

int api_split(lua_State* L) {
    bool have = options_table(L);
    auto direction = option(L, have, "direction");
    TerminalCommand::Split cmd{direction.value_or("vertical"), option(L, have, "cwd"), option(L, have, "cmd")};
    lua_pushinteger(L, static_cast<lua_Integer>(queue(L, std::move(cmd), &LuaState::next_pane_id)));
    return 1;
}

int api_send_text(lua_State* L) {
    TerminalCommand::SendText cmd;
    int text_index = 0;
    switch (lua_gettop(L)) {
        case 1:
            text_index = 1;
            break;
        case 2:
            if (lua_isinteger(L, 1)) {
                // The low 32 bits: -1 names pane 4294967295.
                cmd.pane_id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(lua_tointeger(L, 1)));
            } else if (!lua_isnil(L, 1)) {
                raise(L, "expected pane_id or nil");
            }
            text_index = 2;
            break;
        default:
            raise(L, "expected 1 or 2 arguments");
    }
    if (lua_type(L, text_index) != LUA_TSTRING) raise(L, "expected string");
    cmd.text = utf8_string(L, text_index);
    queue(L, std::move(cmd));
    return 0;
}

int api_close_tab(lua_State* L) {
    queue(L, TerminalCommand::CloseTab{optional_number_arg<std::uint32_t>(L, 1)});
    return 0;
}

int api_close_pane(lua_State* L) {
    queue(L, TerminalCommand::ClosePane{optional_number_arg<std::uint32_t>(L, 1)});
    return 0;
}

int api_focus_tab(lua_State* L) {
    queue(L, TerminalCommand::FocusTab{number_arg<std::uint64_t>(L, 1)});
    return 0;
}

int api_focus_pane(lua_State* L) {
    queue(L, TerminalCommand::FocusPane{number_arg<std::uint32_t>(L, 1)});
    return 0;
}

int api_focus_direction(lua_State* L) {
    queue(L, TerminalCommand::FocusDirection{text_arg(L, 1)});
    return 0;
}

int api_next_tab(lua_State* L) {
    queue(L, TerminalCommand::NextTab{});
    return 0;
}

int api_prev_tab(lua_State* L) {
    queue(L, TerminalCommand::PrevTab{});
    return 0;
}

int api_load_session(lua_State* L) {
    queue(L, TerminalCommand::LoadSession{text_arg(L, 1)});
    return 0;
}

constexpr luaL_Reg api_functions[] = {
    {"new_tab", lua::guarded<api_new_tab>},
    {"split", lua::guarded<api_split>},
    {"send_text", lua::guarded<api_send_text>},
    {"close_tab", lua::guarded<api_close_tab>},
    {"close_pane", lua::guarded<api_close_pane>},
    {"focus_tab", lua::guarded<api_focus_tab>},
    {"focus_pane", lua::guarded<api_focus_pane>},
    {"focus_direction", lua::guarded<api_focus_direction>},
    {"next_tab", lua::guarded<api_next_tab>},
    {"prev_tab", lua::guarded<api_prev_tab>},
    {"load_session", lua::guarded<api_load_session>},
};

}  // namespace

std::expected<void, LuaError> LuaRuntime::register_terminal_api() {
    return protect(lua_.get(), [this](lua_State* L) {
        if (luaL_newmetatable(L, handle_metatable)) {
            lua_pushcfunction(L, handle_gc);
            lua_setfield(L, -2, "__gc");
            lua_pushboolean(L, 0);
            lua_setfield(L, -2, "__metatable");
        }
        lua_pop(L, 1);
        lua_getglobal(L, "orvo");
        lua_createtable(L, 0, static_cast<int>(std::size(api_functions)));
        for (const auto& fn : api_functions) {
            // The metatable goes on right after construction, so __gc always runs.
            void* memory = lua_newuserdatauv(L, sizeof(Handle), 0);
            new (memory) Handle{shared_};
            luaL_setmetatable(L, handle_metatable);
            lua_pushstring(L, fn.name);
            lua_pushcclosure(L, fn.func, 2);
            lua_setfield(L, -2, fn.name);
        }
        lua_setfield(L, -2, "terminal");
        lua_pop(L, 1);
    });
}

}  // namespace kelvane::config::runtime
