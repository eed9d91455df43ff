#pragma once

// The persistent Lua interpreter: runs orvo/init.lua once per runtime and keeps the
// functions bound to keys, the sessions, the Lua key bindings and the queue of
// terminal commands in one `LuaState` behind one mutex.
//
// Lock discipline: the mutex is not re-entrant and nobody runs Lua code while holding
// it, because Lua code may call the `orvo.terminal` functions, which take it to queue.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/keybinds.hpp"
#include "config/lua_limits.hpp"
#include "config/lua_values.hpp"
#include "platform/error/error.hpp"

struct lua_State;

namespace kelvane::config::runtime {

// A failure inside the Lua state; the message is Lua's own text (or ours for a
// conversion), e.g. "init.lua:3: attempt to call a nil value (global 'foo')".
class LuaError {
public:
    enum Kind : std::uint8_t { Runtime, Syntax, Memory, Conversion };

    LuaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static LuaError runtime(std::string message) { return {Runtime, std::move(message)}; }
    static LuaError conversion(std::string message) { return {Conversion, std::move(message)}; }
    static LuaError from(lua::Failure failure);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& to_string() const { return message_; }
    Error to_error() const { return Error(message_); }

    bool operator==(const LuaError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

namespace command {
struct NewTab {
    std::optional<std::string> cwd;
    std::optional<std::string> cmd;
    std::optional<std::string> title;
    bool operator==(const NewTab&) const = default;
};
struct Split {
    std::string direction;  // as given: "h", "horizontal", "vertical", ...
    std::optional<std::string> cwd;
    std::optional<std::string> cmd;
    bool operator==(const Split&) const = default;
};
struct SendText {
    std::optional<std::uint32_t> pane_id;
    std::string text;
    bool operator==(const SendText&) const = default;
};
struct CloseTab {
    std::optional<std::uint32_t> id;
    bool operator==(const CloseTab&) const = default;
};
struct ClosePane {
    std::optional<std::uint32_t> id;
    bool operator==(const ClosePane&) const = default;
};
struct FocusTab {
    std::uint64_t index;  // 1-based tab position, not range-checked
    bool operator==(const FocusTab&) const = default;
};
struct FocusPane {
    std::uint32_t id;
    bool operator==(const FocusPane&) const = default;
};
struct FocusDirection {
    std::string direction;  // as given
    bool operator==(const FocusDirection&) const = default;
};
struct NextTab {
    bool operator==(const NextTab&) const = default;
};
struct PrevTab {
    bool operator==(const PrevTab&) const = default;
};
struct LoadSession {
    std::string name;
    bool operator==(const LoadSession&) const = default;
};
}  // namespace command

// One command queued by an `orvo.terminal` function. Texts are queued unchanged: `cwd`
// is not tilde-expanded, directions, ids and indexes are not checked.
// Use as a variant: std::visit, std::get_if<TerminalCommand::Split>(&c).
struct TerminalCommand
    : std::variant<command::NewTab, command::Split, command::SendText, command::CloseTab, command::ClosePane,
                   command::FocusTab, command::FocusPane, command::FocusDirection, command::NextTab,
                   command::PrevTab, command::LoadSession> {
    using NewTab = command::NewTab;
    using Split = command::Split;
    using SendText = command::SendText;
    using CloseTab = command::CloseTab;
    using ClosePane = command::ClosePane;
    using FocusTab = command::FocusTab;
    using FocusPane = command::FocusPane;
    using FocusDirection = command::FocusDirection;
    using NextTab = command::NextTab;
    using PrevTab = command::PrevTab;
    using LoadSession = command::LoadSession;

    using variant::variant;
};

struct SessionSplit {
    std::string direction = "vertical";
    std::optional<std::string> cwd;  // tilde-expanded
    std::optional<std::string> cmd;
    bool operator==(const SessionSplit&) const = default;
};

struct SessionTab {
    std::optional<std::string> title;
    std::optional<std::string> cwd;  // tilde-expanded
    std::optional<std::string> cmd;  // start-up command typed into the tab's shell
    std::vector<SessionSplit> splits;
    bool operator==(const SessionTab&) const = default;
};

struct Session {
    std::string name;
    std::vector<SessionTab> tabs;
    bool operator==(const Session&) const = default;
};

// A leading "~" or "~/" replaced by the home directory; any other text, and any text
// when no home directory is known, unchanged.
std::string expand_tilde(std::string_view text);

// What one entry of `orvo.terminal.keybinds` binds.
namespace lua_keybind {
struct ActionName {
    std::string text;  // resolved with Action::from_str_loose when merging
    bool operator==(const ActionName&) const = default;
};
struct Callback {
    std::uint64_t number;  // position in LuaState::callbacks
    bool operator==(const Callback&) const = default;
};
struct SessionName {
    std::string name;
    bool operator==(const SessionName&) const = default;
};
}  // namespace lua_keybind

struct LuaKeybind : std::variant<lua_keybind::ActionName, lua_keybind::Callback, lua_keybind::SessionName> {
    using ActionName = lua_keybind::ActionName;
    using Callback = lua_keybind::Callback;
    using SessionName = lua_keybind::SessionName;

    using variant::variant;
};

// The runtime's shared state. Every field is read and written only with the mutex of
// `SharedLuaState` held.
struct LuaState {
    std::vector<int> callbacks;  // registry references; the index is the callback number
    std::map<std::string, Session> sessions;
    std::vector<TerminalCommand> pending_commands;
    std::size_t pending_bytes = 0;  // of pending_commands, within the state's `queued` limit
    std::vector<std::pair<std::string, LuaKeybind>> keybinds;  // combination text as written
    std::uint32_t next_tab_id = 0;
    std::uint32_t next_pane_id = 0;
};

// The `LuaState` and its mutex, shared by the runtime and the eleven API functions.
class SharedLuaState {
public:
    // Runs `f(state)` with the mutex held. `f` must not run Lua code nor call the Lua
    // API at all: an allocation may run a finalizer written in Lua.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

private:
    std::mutex mutex_;
    LuaState state_;
};

class LuaRuntime {
public:
    // A fresh interpreter with the safe standard libraries and an empty `LuaState`;
    // `config_path` is <configuration directory>/orvo/init.lua, or the literal relative
    // "~/.config/orvo/init.lua" when no configuration directory is known. Loading the
    // file and every callback run within `limits`; the orvo.terminal functions queue at
    // most `limits.queued` bytes until the queue is taken (past it they raise "queue
    // limit of ... exceeded"), and the sessions and key bindings keep at most as much.
    static std::expected<LuaRuntime, LuaError> create(const lua::Limits& limits = {});

    LuaRuntime(LuaRuntime&&) noexcept = default;
    LuaRuntime& operator=(LuaRuntime&&) noexcept = default;
    ~LuaRuntime();

    // Installs `orvo` and `orvo.terminal`, runs the file and reads settings, sessions
    // and key bindings. A missing, unreadable or failing file is logged and is not an
    // error; errors of the session and key-binding readers are. Call once.
    std::expected<std::optional<Config>, LuaError> load();
    // Why `load` could not read or run the file; nothing when it ran or was absent.
    const std::optional<ConfigError>& file_error() const { return file_error_; }

    // Adds the Lua key bindings to `set`, replacing bindings of the same combination.
    void merge_keybinds(keybinds::KeybindSet& set) const;

    // Calls the function bound as callback `number`, without holding the lock.
    std::expected<void, LuaError> execute_callback(std::uint64_t number);

    // The queued commands in order; the queue is left empty.
    std::vector<TerminalCommand> take_pending_commands();

    // A copy of the session stored under exactly `name`.
    std::optional<Session> get_session(std::string_view name) const;

    const std::filesystem::path& config_path() const { return config_path_; }

private:
    struct LuaCloser {
        void operator()(lua_State* L) const;
    };

    LuaRuntime(lua_State* L, std::filesystem::path config_path);

    // lua::protect with its failure as a LuaError.
    static std::expected<void, LuaError> protect(lua_State* L, const std::function<void(lua_State*)>& body);
    // Pushes the global `orvo`, its `terminal` and that table's `field`, and returns
    // whether the last is a table. A global `orvo` that is not a table sets `failure`
    // to the conversion error.
    static bool push_terminal_table(lua_State* L, std::string_view field, std::optional<LuaError>& failure);

    LuaError size_error() const;

    std::expected<void, LuaError> register_terminal_api();
    std::expected<void, LuaError> parse_sessions();
    std::expected<void, LuaError> parse_keybinds();

    // The Lua state is closed before the shared state is released (member order).
    std::shared_ptr<SharedLuaState> shared_;
    std::unique_ptr<lua_State, LuaCloser> lua_;
    std::filesystem::path config_path_;
    std::optional<ConfigError> file_error_;
    // What the sessions and Lua key bindings copy out of Lua, within the `queued` limit.
    lua::CopyBudget kept_;
};

}  // namespace kelvane::config::runtime
