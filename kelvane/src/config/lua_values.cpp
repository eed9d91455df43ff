/*
 * Runs C++ code inside lua_pcall through a C trampoline and reads Lua values without letting an
 * error escape. protect pushes run_body with the Body's address as light userdata, plus copies of
 * the chosen stack values; run_body drops the pointer, so those copies become the body's arguments
 * from index 1. The get helper does the same for one table index, replacing any error with nil.
 * pop_failure turns an error object into a bounded message, and to_text and text_size read strings
 * or numbers as text, checking UTF-8.
 */
#include "config/lua_values.hpp"

#include <lauxlib.h>
#include <lua.h>

#include "config/lua_limits.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config::lua {

namespace {

using Body = std::function<void(lua_State*)>;

int run_body(lua_State* L) {
    const auto* body = static_cast<const Body*>(lua_touserdata(L, 1));
    // Removing the pointer shifts the copied arguments down, so the body sees them from index 1.
    lua_remove(L, 1);
    try {
        (*body)(L);
    } catch (const std::bad_alloc&) {
        raise_no_memory(L);
    }
    return 0;
}

// Called with the table at 1 and the key at 2; lua_gettable runs __index metamethods.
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
    // Either way the stack grows by exactly one value; the error's text is dropped.
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

}  // namespace

Failure pop_failure(lua_State* L, int status) {
    std::string message;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        // An error can carry any string: its message is cut, so that logs and replies stay small.
        constexpr std::size_t max_message = 1000;
        if (len > max_message) {
            std::size_t cut = max_message;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            message.assign(s, cut);
            message += "…";
        } else {
            message.assign(s, len);
        }
    } else {
        // Other error objects are named by type only, which runs no metamethod.
        message = "(error object is a " + std::string(luaL_typename(L, -1)) + " value)";
    }
    lua_pop(L, 1);
    return Failure{status, describe_failure(L, status, std::move(message))};
}

std::expected<void, Failure> protect(lua_State* L, const Body& body, std::initializer_list<int> args) {
    const int n = static_cast<int>(args.size());
    // Room for run_body, the Body pointer and one copy per argument.
    if (!lua_checkstack(L, 2 + n)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
    int first = lua_gettop(L) + 1;
    lua_pushcfunction(L, run_body);
    lua_pushlightuserdata(L, const_cast<Body*>(&body));
    // A relative index counts from the top before anything was pushed: with 5 values, first is 6
    // and -1 becomes 5. Pseudo-indexes pass unchanged.
    for (int index : args) lua_pushvalue(L, index < 0 && index > LUA_REGISTRYINDEX ? first + index : index);
    int status = lua_pcall(L, 1 + n, 0, 0);
    if (status != LUA_OK) return std::unexpected(pop_failure(L, status));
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
    // A number's text form always passes this check.
    if (!util::is_valid_utf8(text)) {
        if (bad_utf8 != nullptr) *bad_utf8 = true;
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> string_text(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    return to_text(L, index);
}

std::size_t text_size(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
            return lua_rawlen(L, index);
        case LUA_TNUMBER: {
            lua_pushvalue(L, index);  // converted on a copy, as to_text does
            std::size_t len = 0;
            lua_tolstring(L, -1, &len);
            lua_pop(L, 1);
            return len;
        }
        default:
            return 0;
    }
}

std::string type_name(lua_State* L, int index) { return luaL_typename(L, index); }

void raise_no_memory(lua_State* L) {
    // Lua's own memory message, interned for good: pushing it allocates nothing.
    lua_pushliteral(L, "not enough memory");
    lua_error(L);
    std::abort();  // lua_error does not return
}

}  // namespace kelvane::config::lua
