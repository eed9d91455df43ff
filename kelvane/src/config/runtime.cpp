/*
 * Owns one limited Lua state for the terminal's configuration: `create` opens it with the safe
 * libraries, and `load` installs `orvo` and `orvo.terminal`, runs init.lua, then reads settings,
 * sessions and key bindings. Bindings, function references, sessions and the command queue live in
 * the `LuaState` reached through `shared_->with`, which holds the mutex, and every Lua call here
 * happens outside it. After `load`, `merge_keybinds`, `execute_callback`, `take_pending_commands`
 * and `get_session` hand out what the script defined or queued.
 */
#include "config/runtime.hpp"

#include <lauxlib.h>
#include <lua.h>

#include <system_error>

#include "config/lua_limits.hpp"
#include "config/lua_sandbox.hpp"
#include "config/lua_settings.hpp"
#include "config/lua_values.hpp"
#include "config/orvo_placeholders.hpp"
#include "config/text.hpp"
#include "platform/log/log.hpp"
#include "platform/util/env.hpp"

namespace kelvane::config::runtime {

namespace {

constexpr std::string_view log_target = "kelvane::config::runtime";

std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The fallback "~/.config" is used as written, not tilde-expanded, so it resolves against the
// working directory.
std::filesystem::path lua_config_path() {
    auto dir = util::config_dir();
    return dir.value_or(std::filesystem::path("~/.config")) / "orvo" / "init.lua";
}

}  // namespace

// Only LUA_ERRSYNTAX and LUA_ERRMEM get their own kinds; any other status, such as a run-time
// error or an error in a message handler, becomes Runtime. The message is kept as given.
LuaError LuaError::from(lua::Failure failure) {
    Kind kind = Runtime;
    if (failure.status == LUA_ERRSYNTAX) kind = Syntax;
    if (failure.status == LUA_ERRMEM) kind = Memory;
    return LuaError(kind, std::move(failure.message));
}

std::expected<void, LuaError> LuaRuntime::protect(lua_State* L, const std::function<void(lua_State*)>& body) {
    auto done = lua::protect(L, body);
    if (!done) return std::unexpected(LuaError::from(std::move(done.error())));
    return {};
}

// Only a non-table `orvo` is an error. A missing or non-table `terminal` or field returns false
// with `failure` untouched, which callers treat as nothing to read. The pushed values are left on
// the stack.
bool LuaRuntime::push_terminal_table(lua_State* L, std::string_view field, std::optional<LuaError>& failure) {
    lua_pushglobaltable(L);
    lua::get_field(L, -1, "orvo");
    if (!lua_istable(L, -1)) {
        failure = LuaError::conversion(
            fmt::format("cannot convert Lua {} to table (global 'orvo')", lua::type_name(L, -1)));
        return false;
    }
    lua::get_field(L, -1, "terminal");
    if (!lua_istable(L, -1)) return false;
    lua::get_field(L, -1, field);
    return lua_istable(L, -1);
}

void LuaRuntime::LuaCloser::operator()(lua_State* L) const { lua::close_limited_state(L); }

LuaRuntime::LuaRuntime(lua_State* L, std::filesystem::path config_path)
    : shared_(std::make_shared<SharedLuaState>()),
      lua_(L),
      config_path_(std::move(config_path)),
      kept_(lua::limits_of(L).queued) {}

LuaRuntime::~LuaRuntime() = default;

// The runtime owns L before the libraries are opened, so a failure there still closes the state
// through LuaCloser when `runtime` is destroyed. A null state is reported as a memory error.
std::expected<LuaRuntime, LuaError> LuaRuntime::create(const lua::Limits& limits) {
    lua_State* L = lua::new_limited_state(limits);
    if (L == nullptr) return std::unexpected(LuaError(LuaError::Memory, "not enough memory"));
    LuaRuntime runtime(L, lua_config_path());
    if (auto opened = lua::open_safe_libraries(L); !opened) {
        return std::unexpected(LuaError::runtime(opened.error()));
    }
    return runtime;
}

// Order matters: the placeholders create the global `orvo`, and register_terminal_api then fetches
// that table to add `terminal`. Both happen before the file runs, so the script can call or
// overwrite them.
std::expected<std::optional<Config>, LuaError> LuaRuntime::load() {
    lua_State* L = lua_.get();
    lua::start_run(L);
    if (auto installed = protect(L, lua::set_orvo_placeholders); !installed) return std::unexpected(installed.error());
    if (auto registered = register_terminal_api(); !registered) return std::unexpected(registered.error());

    std::string path = shown(config_path_);
    std::error_code ec;
    // A failing existence check counts as no file: the result is an empty Config and file_error_
    // stays empty.
    if (!std::filesystem::exists(config_path_, ec) || ec) {
        KLOG_DEBUG("No Lua config at {}", path);
        return std::optional<Config>();
    }
    auto text = read_text_file(config_path_);
    if (!text) {
        KLOG_WARN("Failed to read {}: {}", path, text.error());
        file_error_ = ConfigError::io(config_path_, text.error());
        return std::optional<Config>();
    }
    // The leading "@" marks the chunk name as a file name, so Lua's messages read "path:3: ...".
    std::string chunk_name = "@" + path;
    // Text only: a precompiled chunk is refused by the loader.
    int status = luaL_loadbufferx(L, text->data(), text->size(), chunk_name.c_str(), "t");
    // The chunk runs only if it compiled. With no message handler, the error left for pop_failure
    // carries no traceback.
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        std::string message = LuaError::from(lua::pop_failure(L, status)).message();
        KLOG_ERROR("Lua config error: {}", message);
        // Read and run failures are recorded, not returned: load still succeeds with no Config,
        // and the cause is in file_error().
        file_error_ = ConfigError::run(config_path_, std::move(message));
        return std::optional<Config>();
    }
    KLOG_INFO("Loaded Lua config from {}", path);

    std::optional<Config> config;
    // A script that replaced `orvo` with a non-table leaves config empty here without error;
    // parse_sessions then reports it through push_terminal_table.
    auto read = protect(L, [&](lua_State* S) {
        lua_pushglobaltable(S);
        lua::get_field(S, -1, "orvo");
        if (!lua_istable(S, -1)) return;
        lua::get_field(S, -1, "terminal");
        if (lua_istable(S, -1)) config = lua::parse_terminal_table(S, -1);
    });
    if (!read) return std::unexpected(read.error());
    // Sessions are read before key bindings, and both draw on kept_, so large sessions leave less
    // budget for the bindings.
    if (auto sessions = parse_sessions(); !sessions) return std::unexpected(sessions.error());
    if (auto keybinds = parse_keybinds(); !keybinds) return std::unexpected(keybinds.error());
    return config;
}

// Each key must be text. A string value names an action; a table gives its `session` field, or
// else its `action` field; a function becomes a callback. Other values, and tables with neither
// field as text, are skipped without error.
std::expected<void, LuaError> LuaRuntime::parse_keybinds() {
    std::optional<LuaError> failure;
    auto status = protect(lua_.get(), [&](lua_State* L) {
        if (!push_terminal_table(L, "keybinds", failure)) return;
        int keybinds = lua_absindex(L, -1);
        lua_pushnil(L);
        while (lua_next(L, keybinds) != 0) {
            // key at -2, value at -1; no lock while reading (metamethods may run)
            bool bad_utf8 = false;
            std::optional<std::string> combo;
            // Room for the entry is reserved before the key is copied. When that reservation, or
            // the copy itself, spends the budget, spent() turns the missing key into the size
            // error instead of a conversion error.
            if (kept_.take(sizeof(std::pair<std::string, LuaKeybind>) + sizeof(int))) combo = kept_.text(L, -2, &bad_utf8);
            if (!combo) {
                failure = kept_.spent() ? size_error()
                                        : LuaError::conversion(fmt::format(
                                              "cannot convert Lua {} to text (key combination{})",
                                              lua::type_name(L, -2), bad_utf8 ? ", invalid UTF-8" : ""));
                return;
            }
            std::optional<LuaKeybind> entry;
            switch (lua_type(L, -1)) {
                case LUA_TSTRING: {
                    auto action = kept_.text(L, -1);
                    if (!action) {
                        failure = kept_.spent() ? size_error()
                                                : LuaError::conversion(fmt::format(
                                                      "cannot convert Lua string to text (action for '{}', invalid UTF-8)",
                                                      *combo));
                        return;
                    }
                    entry = LuaKeybind::ActionName{std::move(*action)};
                    break;
                }
                // The session field wins over the action field. The budget is checked after both
                // reads because either copy may be the one that spends it.
                case LUA_TTABLE: {
                    lua::get_field(L, -1, "session");
                    auto session = kept_.text(L, -1);
                    lua_pop(L, 1);
                    if (session) {
                        entry = LuaKeybind::SessionName{std::move(*session)};
                        break;
                    }
                    lua::get_field(L, -1, "action");
                    auto action = kept_.text(L, -1);
                    lua_pop(L, 1);
                    if (action) entry = LuaKeybind::ActionName{std::move(*action)};
                    if (kept_.spent()) {
                        failure = size_error();
                        return;
                    }
                    break;
                }
                // luaL_ref pops the copy, so the original stays for the pop at the end of the
                // loop. The callback number is the position in callbacks: the third function
                // registered gets 2.
                case LUA_TFUNCTION: {
                    lua_pushvalue(L, -1);
                    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
                    if (ref == LUA_REFNIL || ref == LUA_NOREF) {
                        failure = LuaError::runtime(fmt::format("cannot store the Lua function for '{}'", *combo));
                        return;
                    }
                    std::uint64_t number = shared_->with([&](LuaState& s) {
                        s.callbacks.push_back(ref);
                        return static_cast<std::uint64_t>(s.callbacks.size() - 1);
                    });
                    KLOG_DEBUG("Registered Lua callback {} for {}", number, *combo);
                    entry = LuaKeybind::Callback{number};
                    break;
                }
                default:
                    break;
            }
            // The lock is taken only after every Lua call for this entry, and only to append.
            if (entry) shared_->with([&](LuaState& s) { s.keybinds.emplace_back(std::move(*combo), std::move(*entry)); });
            lua_pop(L, 1);
        }
        shared_->with([&](LuaState& s) {
            KLOG_INFO("Loaded {} Lua keybinds ({} callbacks)", s.keybinds.size(), s.callbacks.size());
        });
    });
    if (!status) return std::unexpected(status.error());
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

LuaError LuaRuntime::size_error() const {
    return LuaError::runtime(
        fmt::format("the sessions and key bindings exceed the size limit of {}", lua::bytes_text(kept_.limit())));
}

// Runs under the lock but calls no Lua. A combination that does not parse, or a name
// from_str_loose does not know, is logged and skipped. A session name becomes a load_session
// action whether or not that session exists.
void LuaRuntime::merge_keybinds(keybinds::KeybindSet& set) const {
    using keybinds::Action;
    shared_->with([&](LuaState& s) {
        for (const auto& [combo, entry] : s.keybinds) {
            auto parsed = keybinds::Keybind::parse_key_combo(combo);
            if (!parsed) {
                KLOG_WARN("Invalid key combo from Lua: {}", combo);
                continue;
            }
            std::optional<Action> action;
            if (const auto* name = std::get_if<LuaKeybind::ActionName>(&entry)) {
                action = Action::from_str_loose(name->text);
                if (!action) {
                    KLOG_WARN("Unknown action '{}' for Lua keybind '{}'", name->text, combo);
                    continue;
                }
            } else if (const auto* callback = std::get_if<LuaKeybind::Callback>(&entry)) {
                action = Action::with_number(Action::LuaCallback, callback->number);
            } else {
                action = Action::load_session(std::get<LuaKeybind::SessionName>(entry).name);
            }
            auto& [modifiers, key] = *parsed;
            auto replaced = set.add(keybinds::Keybind{key, std::move(*action), modifiers});
            if (replaced && replaced->action.kind() != Action::None) {
                KLOG_DEBUG("Lua keybind {} overrides {}", combo, replaced->action);
            }
        }
        KLOG_INFO("Merged {} Lua keybinds", s.keybinds.size());
    });
}

// An unknown number is an error rather than a call; when load registered no functions, every
// number is unknown.
std::expected<void, LuaError> LuaRuntime::execute_callback(std::uint64_t number) {
    auto ref = shared_->with([&](LuaState& s) -> std::optional<int> {
        if (number < s.callbacks.size()) return s.callbacks[number];
        return std::nullopt;
    });
    if (!ref) return std::unexpected(LuaError::runtime(fmt::format("callback {} not found", number)));
    // The lock is released: the function may call the orvo.terminal functions.
    lua_State* L = lua_.get();
    lua::start_run(L);
    if (!lua_checkstack(L, 2)) return std::unexpected(LuaError(LuaError::Memory, "stack overflow"));
    lua_rawgeti(L, LUA_REGISTRYINDEX, *ref);
    int status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) return std::unexpected(LuaError::from(lua::pop_failure(L, status)));
    return {};
}

// Resetting pending_bytes together with the swap restarts the queue limit, so the limit bounds
// what is queued between two takes.
std::vector<TerminalCommand> LuaRuntime::take_pending_commands() {
    return shared_->with([](LuaState& s) {
        s.pending_bytes = 0;
        return std::exchange(s.pending_commands, {});
    });
}

// The key must match exactly. The session is copied out, so the caller holds no lock while using
// it.
std::optional<Session> LuaRuntime::get_session(std::string_view name) const {
    return shared_->with([&](LuaState& s) -> std::optional<Session> {
        auto it = s.sessions.find(std::string(name));
        if (it == s.sessions.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace kelvane::config::runtime
