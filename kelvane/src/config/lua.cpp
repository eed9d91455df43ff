#include "config/lua.hpp"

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

#include "config/lua_limits.hpp"
#include "config/lua_values.hpp"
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

// Reads t[key], converts it and pops it; the target keeps its value when it is nil
// or does not convert.
template <typename T, typename Convert>
void read(lua_State* L, int t, std::string_view key, T& target, Convert convert) {
    get_field(L, t, key);
    if (auto v = convert(L, -1)) target = std::move(*v);
    lua_pop(L, 1);
}

void read_text(lua_State* L, int t, std::string_view key, std::string& target, CopyBudget& budget) {
    read(L, t, key, target, [&](lua_State* S, int index) { return to_text(S, index, budget); });
}

void read_number(lua_State* L, int t, std::string_view key, float& target) { read(L, t, key, target, to_number); }

// Nil leaves the target; otherwise Lua truthiness.
void read_bool(lua_State* L, int t, std::string_view key, bool& target) {
    get_field(L, t, key);
    if (!lua_isnil(L, -1)) target = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
}

// Pushes t[key] when it is a table and returns its absolute index; pushes nothing otherwise.
int sub_table(lua_State* L, int t, std::string_view key) {
    get_field(L, t, key);
    if (lua_istable(L, -1)) return lua_absindex(L, -1);
    lua_pop(L, 1);
    return 0;
}

std::expected<Rgba, std::string> color_array(lua_State* L, int t, std::string_view key) {
    const std::string error = "Invalid color format";
    int c = sub_table(L, t, key);
    if (c == 0) return std::unexpected(error);
    auto component = [&](auto push) -> std::optional<float> {
        push();
        auto v = to_number(L, -1);
        lua_pop(L, 1);
        return v;
    };
    auto element = [&](lua_Integer i) { return component([&] { get_index(L, c, i); }); };
    auto field = [&](std::string_view name) { return component([&] { get_field(L, c, name); }); };
    std::expected<Rgba, std::string> result = std::unexpected(error);
    if (auto r = element(1), g = element(2), b = element(3); r && g && b) {
        result = Rgba{*r, *g, *b, element(4).value_or(1.0f)};
    } else if (auto fr = field("r"), fg = field("g"), fb = field("b"); fr && fg && fb) {
        result = Rgba{*fr, *fg, *fb, field("a").value_or(1.0f)};
    }
    lua_pop(L, 1);
    return result;
}

void read_font(lua_State* L, int t, FontConfig& font, CopyBudget& budget) {
    int f = sub_table(L, t, "font");
    if (f == 0) return;
    read_text(L, f, "family", font.family, budget);
    float size = font.size;
    read_number(L, f, "size", size);
    if (std::isfinite(size) && size > 0.0f) {
        font.size = size;
    } else {
        KLOG_WARN("Font size {} is not a positive number, using {}", format_float(size), format_float(font.size));
    }
    read_bool(L, f, "bold_is_bright", font.bold_is_bright);
    read_bool(L, f, "ligatures", font.ligatures);
    lua_pop(L, 1);
}

void read_padding(lua_State* L, int t, WindowConfig& window) {
    int p = sub_table(L, t, "padding");
    if (p == 0) return;
    auto read_u32 = [&](auto push) {
        push();
        auto v = to_unsigned<std::uint32_t>(L, -1);
        lua_pop(L, 1);
        return v;
    };
    auto x = read_u32([&] { get_field(L, p, "x"); });
    auto y = read_u32([&] { get_field(L, p, "y"); });
    if (x && y) {
        window.padding = {*x, *y};
    } else {
        auto first = read_u32([&] { get_index(L, p, 1); });
        auto second = read_u32([&] { get_index(L, p, 2); });
        if (first && second) window.padding = {*first, *second};
    }
    lua_pop(L, 1);
}

void read_colors(lua_State* L, int t, ColorsConfig& colors, CopyBudget& budget) {
    int c = sub_table(L, t, "colors");
    if (c == 0) return;
    get_field(L, c, "preset");
    if (auto preset = to_text(L, -1, budget)) colors.preset = std::move(*preset);
    lua_pop(L, 1);
    for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
        get_field(L, c, colors::color_names[i]);
        if (auto text = to_text(L, -1, budget)) colors.overrides.entry(i) = Color::hex(std::move(*text));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void read_cursor(lua_State* L, int t, CopyBudget& budget) {
    int c = sub_table(L, t, "cursor");
    if (c == 0) return;
    get_field(L, c, "style");
    if (auto style = to_text(L, -1, budget)) KLOG_DEBUG("Cursor style from Lua: {}", *style);
    lua_pop(L, 1);
    get_field(L, c, "blink");
    if (!lua_isnil(L, -1)) KLOG_DEBUG("Cursor blink from Lua: {}", lua_toboolean(L, -1) != 0);
    lua_pop(L, 1);
    lua_pop(L, 1);
}

void read_keybinds(lua_State* L, int t, KeybindConfig& keybinds, CopyBudget& budget) {
    int k = sub_table(L, t, "keybinds");
    if (k == 0) return;
    lua_pushnil(L);
    while (lua_next(L, k) != 0) {
        // key at -2, value at -1
        auto combo = budget.text(L, -2);  // a number key as its decimal text
        if (combo) {
            std::optional<std::string> action;
            switch (lua_type(L, -1)) {
                case LUA_TSTRING:
                    action = to_text(L, -1, budget);
                    break;
                case LUA_TTABLE: {
                    get_field(L, -1, "action");
                    action = to_text(L, -1, budget);
                    lua_pop(L, 1);
                    if (action == "load_session") {
                        get_field(L, -1, "session");
                        auto session = to_text(L, -1, budget);
                        lua_pop(L, 1);
                        if (session) {
                            action = "load_session:" + *session;
                        } else {
                            KLOG_WARN("load_session action missing 'session' parameter for {}", *combo);
                            action.reset();
                        }
                    }
                    break;
                }
                case LUA_TFUNCTION:
                    KLOG_DEBUG("Lua function keybind '{}' requires LuaRuntime", *combo);
                    break;
                default:
                    break;
            }
            if (action && budget.take(sizeof(std::pair<const std::string, std::string>))) {
                keybinds.entries.insert_or_assign(std::move(*combo), std::move(*action));
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void read_tab_bar(lua_State* L, int t, TabBarConfig& tab_bar, CopyBudget& budget) {
    int b = sub_table(L, t, "tab_bar");
    if (b == 0) return;
    read(L, b, "height", tab_bar.height, to_unsigned<std::uint32_t>);
    read_text(L, b, "position", tab_bar.position, budget);
    read_bool(L, b, "show_single_tab", tab_bar.show_single_tab);
    read_number(L, b, "max_tab_width", tab_bar.max_tab_width);
    read_number(L, b, "tab_padding", tab_bar.tab_padding);
    read_bool(L, b, "shorten_paths", tab_bar.shorten_paths);
    for (auto [key, target] : {std::pair{"background", &tab_bar.background}, std::pair{"active_bg", &tab_bar.active_bg},
                               std::pair{"inactive_bg", &tab_bar.inactive_bg},
                               std::pair{"active_fg", &tab_bar.active_fg},
                               std::pair{"inactive_fg", &tab_bar.inactive_fg}}) {
        if (auto rgba = color_array(L, b, key)) *target = *rgba;
    }
    lua_pop(L, 1);
}

void read_terminal_table(lua_State* L, int t, Config& config, CopyBudget& budget) {
    read_text(L, t, "shell", config.general.shell, budget);
    read_bool(L, t, "vsync", config.general.vsync);
    get_field(L, t, "working_directory");
    if (auto dir = to_text(L, -1, budget)) config.general.working_directory = std::filesystem::path(*dir);
    lua_pop(L, 1);
    read_font(L, t, config.font, budget);
    read_padding(L, t, config.window);
    read_text(L, t, "title", config.window.title, budget);
    read_number(L, t, "opacity", config.window.opacity);
    read(L, t, "scrollback_lines", config.terminal.scrollback_lines, to_unsigned<std::uint64_t>);
    read_colors(L, t, config.colors, budget);
    read_cursor(L, t, budget);
    int m = sub_table(L, t, "mouse");
    if (m != 0) {
        read_bool(L, m, "copy_on_select", config.mouse.copy_on_select);
        read_text(L, m, "right_click", config.mouse.right_click, budget);
        lua_pop(L, 1);
    }
    int b = sub_table(L, t, "bell");
    if (b != 0) {
        read_bool(L, b, "visual", config.bell.visual);
        read_bool(L, b, "audio", config.bell.audio);
        lua_pop(L, 1);
    }
    read_keybinds(L, t, config.keybinds, budget);
    read_tab_bar(L, t, config.tab_bar, budget);
}

// The settings table at `t`; what it holds as text is copied within the state's
// `queued` limit, and texts past it keep their defaults.
void read_terminal_table(lua_State* L, int t, Config& config) {
    CopyBudget budget(limits_of(L).queued);
    read_terminal_table(L, t, config, budget);
    if (budget.spent()) {
        KLOG_WARN("Lua settings exceed the size limit of {}: the texts past it keep their defaults",
                  bytes_text(budget.limit()));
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
    (void)protect(L, [&](lua_State* S) { result = color_array(S, 1, key); }, {index});
    return result;
}

}  // namespace kelvane::config::lua
