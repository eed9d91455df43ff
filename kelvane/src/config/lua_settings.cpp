#include "config/lua_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "config/fields.hpp"
#include "config/lua_limits.hpp"
#include "config/lua_values.hpp"
#include "config/orvo_placeholders.hpp"
#include "config/text.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config::lua {

namespace {

constexpr std::string_view log_target = "kelvane::config::lua";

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

// A pipe to or from a program started by io.popen: a file handle of the io library.
struct Program {
    luaL_Stream stream;  // first, as the library sees the handle
    pid_t pid;
};

// The handle's close: waits for the program's end until the run's deadline, and not at
// all while the state closes; a program still running then is left to run and be reaped
// by process::reaper(), and the run fails with the time-limit error.
// Without a wait, the unwritten data of a handle for writing is dropped.
int close_program(lua_State* L) {
    using Clock = std::chrono::steady_clock;
    auto* p = static_cast<Program*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    const auto deadline = wait_deadline(L);
    if (Clock::now() >= deadline) {
        int fd = fileno(p->stream.f);
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    std::fclose(p->stream.f);
    auto pause = std::chrono::milliseconds(1);
    process::ChildState child;
    for (;;) {
        child = process::poll_child(p->pid);
        if (child.kind == process::ChildState::Kind::Gone) return luaL_fileresult(L, 0, nullptr);
        if (child.ended()) break;
        auto now = Clock::now();
        if (now >= deadline) {
            process::reaper().adopt(p->pid, process::Ending::Wait);
            if (deadline != Clock::time_point::min()) raise_time_limit(L);  // not while closing
            luaL_pushfail(L);
            lua_pushliteral(L, "the program is still running");
            return 2;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    errno = 0;
    return luaL_execresult(L, child.status);
}

// io.popen(command [, mode]) whose handles close as `close_program` says.
int open_program(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    auto* p = static_cast<Program*>(lua_newuserdatauv(L, sizeof(Program), 0));
    p->stream.f = nullptr;
    p->stream.closef = nullptr;  // a closed handle until the program runs
    p->pid = -1;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    const bool reading = mode[0] == 'r';
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    std::fflush(nullptr);  // as the library's popen: what was written comes first
    // `sh -c command` with every signal at its default disposition and none blocked, no
    // descriptor above 2.
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    const process::Redirect redirect[] = {{reading ? STDOUT_FILENO : STDIN_FILENO, theirs}};
    const std::optional<pid_t> spawned = process::spawn("/bin/sh", argv, redirect);
    int e = spawned ? 0 : errno;
    ::close(theirs);
    const pid_t pid = spawned.value_or(-1);
    if (e == 0) {
        p->stream.f = ::fdopen(ours, mode);
        if (p->stream.f == nullptr) {
            e = errno;
            process::reaper().adopt(pid, process::Ending::Wait);
        }
    }
    if (e != 0) {
        ::close(ours);
        errno = e;
        return luaL_fileresult(L, 0, command);
    }
    p->pid = pid;
    p->stream.closef = close_program;
    return 1;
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

void create_orvo(lua_State* L) {
    open_safe(L);
    set_orvo_placeholders(L);
}

// --- reading values ------------------------------------------------------------

// Settings take only strings for text, and copy no more than `budget` allows.
std::optional<std::string> to_text(lua_State* L, int index, CopyBudget& budget) {
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    return budget.text(L, index);
}

std::optional<float> to_number(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    return to_f32(static_cast<double>(lua_tonumber(L, index)));
}

// Integers in range; floats truncated toward zero when the result is in range.
// NaN, infinities and out-of-range values do not convert.
template <typename U>
std::optional<U> to_unsigned(lua_State* L, int index) {
    static_assert(std::is_unsigned_v<U>);
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    constexpr auto max = std::numeric_limits<U>::max();
    if (lua_isinteger(L, index)) {
        lua_Integer i = lua_tointeger(L, index);
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
        return static_cast<U>(i);
    }
    auto d = static_cast<double>(lua_tonumber(L, index));
    if (!(d > -1.0 && d < static_cast<double>(max) + 1.0)) return std::nullopt;
    return util::saturating_cast<U>(d);
}

// A key of a table being read: a name or an element.
struct Key {
    std::string_view name;
    lua_Integer element = 0;  // used when `name` is empty
};

// Arguments: the table and a light userdata pointing to the Key. Pushing the key
// inside the protected call makes a refused allocation an error of this key alone.
int index_setting(lua_State* L) {
    const auto* key = static_cast<const Key*>(lua_touserdata(L, 2));
    if (key->name.empty()) {
        lua_pushinteger(L, key->element);
    } else {
        lua_pushlstring(L, key->name.data(), key->name.size());
    }
    lua_gettable(L, 1);
    return 1;
}

// The settings table into a Config. Keys are read with ordinary indexing, so that
// the table's metamethods run: a key whose reading raised keeps its value, with an
// ERROR naming it. Once the time limit has struck, the later reads that it fails too
// (each one that runs Lua code) are not logged again.
class SettingsReader {
public:
    // `path`: how the script names the table read ("orvo.terminal").
    SettingsReader(lua_State* L, std::string path, std::size_t budget) : L(L), path_(std::move(path)), budget_(budget) {}

    void read(int t, Config& config) {
        section(t, fields::general, config.general);
        section(t, fields::font, config.font);
        section(t, fields::window, config.window);
        section(t, fields::terminal, config.terminal);
        colors(t, config.colors);
        cursor(t);
        section(t, fields::mouse, config.mouse);
        section(t, fields::bell, config.bell);
        keybinds(t, config.keybinds);
        section(t, fields::tab_bar, config.tab_bar);
    }

    std::expected<Rgba, std::string> color_array(int t, std::string_view key) {
        std::expected<Rgba, std::string> result = std::unexpected(std::string("Invalid color format"));
        in_table(t, key, [&](int c) {
            auto component = [&](Key k) -> std::optional<float> {
                get(c, k);
                auto v = to_number(L, -1);
                lua_pop(L, 1);
                return v;
            };
            auto element = [&](lua_Integer i) { return component({.element = i}); };
            auto field = [&](std::string_view name) { return component({name}); };
            if (auto r = element(1), g = element(2), b = element(3); r && g && b) {
                result = Rgba{*r, *g, *b, element(4).value_or(1.0f)};
            } else if (auto fr = field("r"), fg = field("g"), fb = field("b"); fr && fg && fb) {
                result = Rgba{*fr, *fg, *fb, field("a").value_or(1.0f)};
            }
        });
        return result;
    }

    const CopyBudget& budget() const { return budget_; }

private:
    // Pushes t[key]; nil when reading it raised, which is logged.
    void get(int t, Key key) {
        t = lua_absindex(L, t);
        luaL_checkstack(L, 4, nullptr);
        lua_pushcfunction(L, index_setting);
        lua_pushvalue(L, t);
        lua_pushlightuserdata(L, &key);
        int status = lua_pcall(L, 2, 1, 0);
        if (status == LUA_OK) return;
        Failure failure = pop_failure(L, status);
        lua_pushnil(L);
        if (std::chrono::steady_clock::now() >= wait_deadline(L)) {
            if (timed_out_) return;
            timed_out_ = true;
        }
        KLOG_ERROR("Setting {} could not be read: {}", name_of(key), failure.message);
    }

    std::string name_of(Key key) const {
        if (key.name.empty()) return fmt::format("{}[{}]", path_, key.element);
        return path_.empty() ? std::string(key.name) : fmt::format("{}.{}", path_, key.name);
    }

    // While `body` runs, errors name the keys as those of `path`.
    template <typename Body>
    void within(std::string path, Body body) {
        std::string outer = std::exchange(path_, std::move(path));
        body();
        path_ = std::move(outer);
    }

    // `body` with the index of t[key] when that is a table; nothing happens otherwise.
    template <typename Body>
    void in_table(int t, std::string_view key, Body body) {
        get(t, {key});
        if (lua_istable(L, -1)) within(name_of({key}), [&] { body(lua_absindex(L, -1)); });
        lua_pop(L, 1);
    }

    // The section's fields that Lua reads, in their Lua order, from the table `t` or
    // its sub-table of the section's name.
    template <typename S>
    void section(int t, const fields::Section<S>& s, S& record) {
        if (s.lua == fields::LuaPlace::OwnTable) {
            in_table(t, s.name, [&](int own) { read_fields(own, s, record); });
        } else {
            read_fields(t, s, record);
        }
    }

    template <typename S>
    void read_fields(int t, const fields::Section<S>& s, S& record) {
        for (int place = 1; const auto* f = fields::lua_field(s, place); ++place) {
            std::visit([&](auto member) { read_value(t, *f, record.*member); }, f->member);
        }
    }

    // Each reads t[f.name] into `target`, which keeps its value when the key is nil or
    // does not convert.
    template <typename S, typename T, typename Convert>
    void read_converted(int t, const fields::Field<S>& f, T& target, Convert convert) {
        get(t, {f.name});
        if (auto v = convert(-1)) target = std::move(*v);
        lua_pop(L, 1);
    }

    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::string& target) {
        read_converted(t, f, target, [&](int i) { return to_text(L, i, budget_); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::optional<std::string>& target) {
        read_converted(t, f, target, [&](int i) { return to_text(L, i, budget_); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::optional<std::filesystem::path>& target) {
        read_converted(t, f, target, [&](int i) -> std::optional<std::filesystem::path> {
            if (auto text = to_text(L, i, budget_)) return std::filesystem::path(*text);
            return std::nullopt;
        });
    }
    // Lua reads no list (fields::lua_places_sound).
    template <typename S>
    void read_value(int, const fields::Field<S>&, std::vector<std::string>&) {}
    // Nil leaves the target; otherwise Lua truthiness.
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, bool& target) {
        get(t, {f.name});
        if (!lua_isnil(L, -1)) target = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, float& target) {
        get(t, {f.name});
        if (auto v = to_number(L, -1)) {
            if (f.lua_positive.empty() || (std::isfinite(*v) && *v > 0.0f)) {
                target = *v;
            } else {
                KLOG_WARN("{} {} is not a positive number, using {}", f.lua_positive, format_float(*v),
                          format_float(target));
            }
        }
        lua_pop(L, 1);
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::uint32_t& target) {
        read_converted(t, f, target, [&](int i) { return to_unsigned<std::uint32_t>(L, i); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::uint64_t& target) {
        read_converted(t, f, target, [&](int i) { return to_unsigned<std::uint64_t>(L, i); });
    }
    // Keys x and y, else elements 1 and 2.
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::pair<std::uint32_t, std::uint32_t>& target) {
        in_table(t, f.name, [&](int p) {
            auto read_u32 = [&](Key k) {
                get(p, k);
                auto v = to_unsigned<std::uint32_t>(L, -1);
                lua_pop(L, 1);
                return v;
            };
            auto x = read_u32({"x"});
            auto y = read_u32({"y"});
            if (x && y) {
                target = {*x, *y};
            } else {
                auto first = read_u32({.element = 1});
                auto second = read_u32({.element = 2});
                if (first && second) target = {*first, *second};
            }
        });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, Rgba& target) {
        if (auto rgba = color_array(t, f.name)) target = *rgba;
    }

    void colors(int t, ColorsConfig& colors) {
        in_table(t, fields::colors.name, [&](int c) {
            read_fields(c, fields::colors, colors);
            for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
                get(c, {colors::color_names[i]});
                if (auto text = to_text(L, -1, budget_)) colors.overrides.entry(i) = Color::hex(std::move(*text));
                lua_pop(L, 1);
            }
        });
    }

    void cursor(int t) {
        in_table(t, "cursor", [&](int c) {
            get(c, {"style"});
            if (auto style = to_text(L, -1, budget_)) KLOG_DEBUG("Cursor style from Lua: {}", *style);
            lua_pop(L, 1);
            get(c, {"blink"});
            if (!lua_isnil(L, -1)) KLOG_DEBUG("Cursor blink from Lua: {}", lua_toboolean(L, -1) != 0);
            lua_pop(L, 1);
        });
    }

    void keybinds(int t, KeybindConfig& keybinds) {
        in_table(t, fields::keybinds_table, [&](int k) {
            lua_pushnil(L);
            while (lua_next(L, k) != 0) {
                // key at -2, value at -1
                if (auto combo = budget_.text(L, -2)) entry(*combo, keybinds);  // a number key as its decimal text
                lua_pop(L, 1);
            }
        });
    }

    // The binding whose value is on top of the stack.
    void entry(std::string& combo, KeybindConfig& keybinds) {
        std::optional<std::string> action;
        switch (lua_type(L, -1)) {
            case LUA_TSTRING:
                action = to_text(L, -1, budget_);
                break;
            case LUA_TTABLE:
                within(fmt::format("{}[\"{}\"]", path_, combo), [&] {
                    get(-1, {"action"});
                    action = to_text(L, -1, budget_);
                    lua_pop(L, 1);
                    if (action == "load_session") {
                        get(-1, {"session"});
                        auto session = to_text(L, -1, budget_);
                        lua_pop(L, 1);
                        if (session) {
                            action = "load_session:" + *session;
                        } else {
                            KLOG_WARN("load_session action missing 'session' parameter for {}", combo);
                            action.reset();
                        }
                    }
                });
                break;
            case LUA_TFUNCTION:
                KLOG_DEBUG("Lua function keybind '{}' requires LuaRuntime", combo);
                break;
            default:
                break;
        }
        if (action && budget_.take(sizeof(std::pair<const std::string, std::string>))) {
            keybinds.entries.insert_or_assign(std::move(combo), std::move(*action));
        }
    }

    lua_State* L;
    std::string path_;  // of the table being read
    CopyBudget budget_;
    bool timed_out_ = false;
};

// The settings table at `t`; what it holds as text is copied within the state's
// `queued` limit, and texts past it keep their defaults.
void read_terminal_table(lua_State* L, int t, Config& config) {
    SettingsReader reader(L, "orvo.terminal", limits_of(L).queued);
    reader.read(t, config);
    if (reader.budget().spent()) {
        KLOG_WARN("Lua settings exceed the size limit of {}: the texts past it keep their defaults",
                  bytes_text(reader.budget().limit()));
    }
}

// Reads orvo.terminal of the state that ran the file.
void read_settings(lua_State* L, std::optional<Config>& result) {
    lua_pushglobaltable(L);
    get_field(L, -1, "orvo");
    if (!lua_istable(L, -1)) return;
    get_field(L, -1, "terminal");
    if (!lua_istable(L, -1)) {
        KLOG_DEBUG("No orvo.terminal table found");
        return;
    }
    Config config;
    read_terminal_table(L, lua_absindex(L, -1), config);
    result = std::move(config);
}

struct StateCloser {
    lua_State* L;
    ~StateCloser() { close_limited_state(L); }
};

}  // namespace

std::expected<void, std::string> open_safe_libraries(lua_State* L) {
    if (auto opened = protect(L, open_safe); !opened) return std::unexpected(std::move(opened.error().message));
    return {};
}

std::optional<Config> load_from_lua(const std::filesystem::path& path, const Limits& limits) {
    std::string shown = lossy_utf8(path.native());
    lua_State* L = new_limited_state(limits);
    if (L == nullptr) {
        KLOG_WARN("Failed to create orvo stubs: {}", "not enough memory");
        return std::nullopt;
    }
    StateCloser closer{L};
    start_run(L);
    if (auto created = protect(L, create_orvo); !created) {
        KLOG_WARN("Failed to create orvo stubs: {}", created.error().message);
        return std::nullopt;
    }
    auto text = read_text_file(path);
    if (!text) {
        KLOG_DEBUG("Could not read {}: {}", shown, text.error());
        return std::nullopt;
    }
    std::string chunk_name = "@" + shown;
    // Text only: a precompiled chunk is refused by the loader.
    int status = luaL_loadbufferx(L, text->data(), text->size(), chunk_name.c_str(), "t");
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        KLOG_DEBUG("Error executing {}: {}", shown, pop_failure(L, status).message);
        return std::nullopt;
    }
    std::optional<Config> result;
    if (auto read = protect(L, [&](lua_State* S) { read_settings(S, result); }); !read) {
        KLOG_DEBUG("Error executing {}: {}", shown, read.error().message);
        return std::nullopt;
    }
    return result;
}

Config parse_terminal_table(lua_State* L, int index) {
    Config config;
    // Only a memory error fails here; what was read so far stays.
    (void)protect(L, [&](lua_State* S) { read_terminal_table(S, 1, config); }, {index});
    return config;
}

std::expected<Rgba, std::string> parse_color_array(lua_State* L, int index, std::string_view key) {
    std::expected<Rgba, std::string> result = std::unexpected(std::string("Invalid color format"));
    (void)protect(
        L, [&](lua_State* S) { result = SettingsReader(S, "", limits_of(S).queued).color_array(1, key); }, {index});
    return result;
}

}  // namespace kelvane::config::lua
