#include "config/lua_values.hpp"

#include <lauxlib.h>
#include <lua.h>

#include "config/lua_limits.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config::runtime::detail {

namespace {

int run_body(lua_State* L) {
    const auto* body = static_cast<const std::function<void(lua_State*)>*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    (*body)(L);
    return 0;
}

int index_table(lua_State* L) {
    lua_gettable(L, 1);
    return 1;
}

template <typename PushKey>
void get(lua_State* L, int t, PushKey push_key) {
    t = lua_absindex(L, t);
    luaL_checkstack(L, 4, nullptr);
    lua_pushcfunction(L, index_table);
    lua_pushvalue(L, t);
    push_key();
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

}  // namespace

LuaError pop_error(lua_State* L, int status) {
    std::string message;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        message.assign(s, len);
    } else {
        message = "(error object is a " + std::string(luaL_typename(L, -1)) + " value)";
    }
    lua_pop(L, 1);
    LuaError::Kind kind = LuaError::Runtime;
    if (status == LUA_ERRSYNTAX) kind = LuaError::Syntax;
    if (status == LUA_ERRMEM) kind = LuaError::Memory;
    return LuaError(kind, lua::describe_failure(L, status, std::move(message)));
}

std::expected<void, LuaError> protect(lua_State* L, const std::function<void(lua_State*)>& body) {
    if (!lua_checkstack(L, 3)) return std::unexpected(LuaError(LuaError::Memory, "stack overflow"));
    lua_pushcfunction(L, run_body);
    lua_pushlightuserdata(L, const_cast<std::function<void(lua_State*)>*>(&body));
    int status = lua_pcall(L, 1, 0, 0);
    if (status != LUA_OK) return std::unexpected(pop_error(L, status));
    return {};
}

void get_field(lua_State* L, int t, std::string_view key) {
    get(L, t, [&] { lua_pushlstring(L, key.data(), key.size()); });
}

void get_index(lua_State* L, int t, long long i) {
    get(L, t, [&] { lua_pushinteger(L, static_cast<lua_Integer>(i)); });
}

std::optional<std::string> to_text(lua_State* L, int index, bool* bad_utf8) {
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
    // Convert a copy: lua_tolstring turns a number into a string in place.
    lua_pushvalue(L, index);
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    std::string text(s, len);
    lua_pop(L, 1);
    if (!util::is_valid_utf8(text)) {
        if (bad_utf8 != nullptr) *bad_utf8 = true;
        return std::nullopt;
    }
    return text;
}

std::string type_name(lua_State* L, int index) { return luaL_typename(L, index); }

bool push_terminal_table(lua_State* L, std::string_view field, std::optional<LuaError>& failure) {
    lua_pushglobaltable(L);
    get_field(L, -1, "orvo");
    if (!lua_istable(L, -1)) {
        failure = LuaError::conversion(fmt::format("cannot convert Lua {} to table (global 'orvo')", type_name(L, -1)));
        return false;
    }
    get_field(L, -1, "terminal");
    if (!lua_istable(L, -1)) return false;
    get_field(L, -1, field);
    return lua_istable(L, -1);
}

}  // namespace kelvane::config::runtime::detail
