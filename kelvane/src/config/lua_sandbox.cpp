#include "config/lua_sandbox.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "config/lua_limits.hpp"
#include "config/lua_popen.hpp"
#include "config/lua_values.hpp"

namespace kelvane::config::lua {

namespace {

// Everything below that touches a Lua state runs inside lua_pcall, so a Lua error
// (also out of memory) never reaches the panic handler.

int loadlib_disabled(lua_State* L) { return luaL_error(L, "package.loadlib is disabled in safe mode"); }

int c_searcher_disabled(lua_State* L) {
    lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
    return 1;
}

// setmetatable of the base library, refusing a metatable with a __gc field: Lua runs
// finalizers with hooks off, so no time limit could stop one. Lua marks an object for
// finalization only when its metatable has __gc as it is set, so a field added later
// is never called.
int safe_setmetatable(lua_State* L) {
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (t == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
        lua_pop(L, 1);
        if (finalizer) return luaL_error(L, "__gc metamethods are disabled in safe mode");
    }
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// load(chunk [, chunkname [, mode [, env]]]) and loadfile([filename [, mode [, env]]])
// taking text chunks only: the mode argument at `ModeArg` becomes "t". Upvalue 1: the
// base library's function.
template <int ModeArg>
int load_text(lua_State* L) {
    const char* mode = luaL_optstring(L, ModeArg, "bt");
    if (std::strchr(mode, 't') == nullptr) {
        luaL_pushfail(L);
        lua_pushliteral(L, "binary chunks are disabled in safe mode");
        return 2;
    }
    if (lua_gettop(L) < ModeArg) lua_settop(L, ModeArg);  // an env argument stays absent
    lua_pushliteral(L, "t");
    lua_replace(L, ModeArg);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int dofile_results(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

int dofile_text(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (luaL_loadfilex(L, name, "t") != LUA_OK) return lua_error(L);
    lua_callk(L, 0, LUA_MULTRET, 0, dofile_results);
    return dofile_results(L, 0, 0);
}

// require's searcher of Lua files on package.path, loading text only. Upvalues: the
// package table and package.searchpath.
int search_lua_text(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "'package.path' must be a string");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -3);
    lua_call(L, 2, 2);  // the file name, or nil and the files tried
    if (lua_isnil(L, -2)) return 1;
    const char* file = lua_tostring(L, -2);
    if (luaL_loadfilex(L, file, "t") != LUA_OK) {
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    }
    lua_pushvalue(L, -3);
    return 2;  // the chunk and its file name
}

std::string absolute_entries(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(';', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view entry = path.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/') {
            if (!out.empty()) out += ';';
            out += entry;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

void open_safe(lua_State* L) {
    const luaL_Reg libs[] = {
        {LUA_GNAME, luaopen_base},         {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},   {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},  {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const auto& lib : libs) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    lua_pushcfunction(L, safe_setmetatable);
    lua_setglobal(L, "setmetatable");
    install_bounded_functions(L);
    // Text chunks only: a changed precompiled chunk can crash the interpreter.
    lua_getglobal(L, "load");
    lua_pushcclosure(L, load_text<3>, 1);
    lua_setglobal(L, "load");
    lua_getglobal(L, "loadfile");
    lua_pushcclosure(L, load_text<2>, 1);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, dofile_text);
    lua_setglobal(L, "dofile");
    lua_getglobal(L, LUA_IOLIBNAME);
    lua_pushcfunction(L, open_program);
    lua_setfield(L, -2, "popen");
    lua_pop(L, 1);
    // The file handles' metatable is out of reach, so that its __gc stays the library's.
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushcfunction(L, loadlib_disabled);
    lua_setfield(L, -2, "loadlib");
    lua_getfield(L, -1, "searchers");
    lua_pushvalue(L, -2);
    lua_getfield(L, -1, "searchpath");
    lua_pushcclosure(L, search_lua_text, 2);
    lua_rawseti(L, -2, 2);
    lua_pushcfunction(L, c_searcher_disabled);
    lua_rawseti(L, -2, 3);
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    lua_pop(L, 1);
    // Only absolute search path entries: nothing is loaded relative to the current directory.
    lua_getfield(L, -1, "path");
    std::string path = absolute_entries(lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
    lua_pop(L, 1);
    lua_pushlstring(L, path.data(), path.size());
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
}

std::expected<void, std::string> open_safe_libraries(lua_State* L) {
    if (auto opened = protect(L, open_safe); !opened) return std::unexpected(std::move(opened.error().message));
    return {};
}

}  // namespace kelvane::config::lua
