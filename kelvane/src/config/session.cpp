// Sessions: `orvo.terminal.sessions` read into the shared state, and tilde expansion.

#include <lauxlib.h>
#include <lua.h>

#include <filesystem>

#include "config/lua_values.hpp"
#include "config/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/util/env.hpp"

namespace kelvane::config::runtime {

namespace {

constexpr std::string_view log_target = "kelvane::config::runtime";

int length_of(lua_State* L) {
    lua_pushinteger(L, luaL_len(L, 1));
    return 1;
}

// The length of the table at `t` with the length operator; nothing when a __len
// metamethod raised or gave no integer.
std::optional<lua_Integer> protected_length(lua_State* L, int t) {
    t = lua_absindex(L, t);
    luaL_checkstack(L, 3, nullptr);
    lua_pushcfunction(L, length_of);
    lua_pushvalue(L, t);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        return std::nullopt;
    }
    lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n;
}

std::optional<std::string> text_field(lua_State* L, int t, std::string_view key, lua::CopyBudget& budget) {
    lua::get_field(L, t, key);
    auto text = budget.text(L, -1);
    lua_pop(L, 1);
    return text;
}

std::optional<std::string> dir_field(lua_State* L, int t, lua::CopyBudget& budget) {
    auto cwd = text_field(L, t, "cwd", budget);
    if (cwd) return expand_tilde(*cwd);
    return cwd;
}

// Calls `each(element index)` for every table element 1..#array of the table member
// `key` of `t`; false when the length raised.
template <typename Each>
bool for_each_table(lua_State* L, int t, std::string_view key, Each each) {
    lua::get_field(L, t, key);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return true;
    }
    int array = lua_absindex(L, -1);
    auto length = protected_length(L, array);
    if (!length) {
        lua_pop(L, 1);
        return false;
    }
    for (lua_Integer i = 1; i <= *length; ++i) {
        lua::get_index(L, array, i);
        if (lua_istable(L, -1)) each(lua_absindex(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return true;
}

// The session table at `t`; nothing when a length metamethod raised. Its copies are
// taken from `budget`; once that is spent the session is incomplete (the caller fails).
std::optional<Session> read_session(lua_State* L, int t, std::string name, lua::CopyBudget& budget) {
    Session session{std::move(name), {}};
    bool dropped = false;
    bool tabs_ok = for_each_table(L, t, "tabs", [&](int tab_table) {
        if (dropped || !budget.take(sizeof(SessionTab))) return;
        SessionTab tab{text_field(L, tab_table, "title", budget), dir_field(L, tab_table, budget),
                       text_field(L, tab_table, "cmd", budget), {}};
        bool splits_ok = for_each_table(L, tab_table, "splits", [&](int split_table) {
            if (!budget.take(sizeof(SessionSplit))) return;
            SessionSplit split;
            if (auto direction = text_field(L, split_table, "direction", budget)) split.direction = std::move(*direction);
            split.cwd = dir_field(L, split_table, budget);
            split.cmd = text_field(L, split_table, "cmd", budget);
            tab.splits.push_back(std::move(split));
        });
        if (!splits_ok) {
            dropped = true;
            return;
        }
        session.tabs.push_back(std::move(tab));
    });
    if (!tabs_ok || dropped) return std::nullopt;
    return session;
}

}  // namespace

std::string expand_tilde(std::string_view text) {
    bool bare = text == "~";
    if (!bare && !text.starts_with("~/")) return std::string(text);
    auto home = util::home_dir();
    if (!home) return std::string(text);
    if (bare) return home->string();
    return (*home / std::filesystem::path(text.substr(2))).string();
}

std::expected<void, LuaError> LuaRuntime::parse_sessions() {
    std::optional<LuaError> failure;
    auto status = protect(lua_.get(), [&](lua_State* L) {
        if (!push_terminal_table(L, "sessions", failure)) return;
        int sessions = lua_absindex(L, -1);
        lua_pushnil(L);
        while (lua_next(L, sessions) != 0) {
            // key at -2, value at -1
            std::optional<std::string> name;
            if (kept_.take(sizeof(Session) + sizeof(std::string))) name = kept_.text(L, -2);
            if (name) kept_.take(name->size());  // held twice: the map's key and the session's name
            if (!name && kept_.spent()) {
                failure = size_error();
                return;
            }
            if (!name) {
                failure = LuaError::conversion(
                    fmt::format("cannot convert Lua {} to text (session name)", lua::type_name(L, -2)));
                return;
            }
            if (!lua_istable(L, -1)) {
                failure = LuaError::conversion(
                    fmt::format("cannot convert Lua {} to table (session '{}')", lua::type_name(L, -1), *name));
                return;
            }
            // No lock while reading: metamethods may call the orvo.terminal functions.
            auto session = read_session(L, lua_absindex(L, -1), *name, kept_);
            if (kept_.spent()) {
                failure = size_error();
                return;
            }
            if (session) {
                KLOG_DEBUG("Parsed session: {}", *name);
                shared_->with([&](LuaState& s) { s.sessions.insert_or_assign(*name, std::move(*session)); });
            }
            lua_pop(L, 1);
        }
        shared_->with([&](LuaState& s) { KLOG_INFO("Loaded {} sessions", s.sessions.size()); });
    });
    if (!status) return std::unexpected(status.error());
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace kelvane::config::runtime
