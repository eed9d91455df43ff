// The application's side of the Lua runtime: starting and reloading it, Lua callbacks,
// queued Lua commands and sessions.

#include "app/app.hpp"
#include "config/lua_limits.hpp"
#include "platform/log/log.hpp"
#include "pty/unix.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";

// What Lua may queue for the panes is what a pane's input queue holds.
kelvane::config::lua::Limits lua_limits() { return {.queued = kelvane::pty::unix::max_queued_input}; }
}

namespace kelvane::app {

void App::start_lua_runtime() {
    auto runtime = config::runtime::LuaRuntime::create(lua_limits());
    if (!runtime) {
        KLOG_WARN("Failed to create Lua runtime: {}", runtime.error().message());
        return;
    }
    lua_runtime_.emplace(std::move(*runtime));
    // Settings returned here were read already with the configuration.
    if (auto loaded = lua_runtime_->load(); !loaded) KLOG_WARN("Lua config error: {}", loaded.error().message());
    lua_runtime_->merge_keybinds(*keybinds_);
}

std::optional<config::runtime::LuaRuntime> App::load_lua_runtime_for_reload() {
    auto runtime = config::runtime::LuaRuntime::create(lua_limits());
    if (!runtime) {
        KLOG_WARN("Failed to create Lua runtime on reload: {}", runtime.error().message());
        return std::nullopt;
    }
    if (auto loaded = runtime->load(); !loaded) {
        KLOG_WARN("Lua config error on reload: {}", loaded.error().message());
    }
    return std::move(*runtime);
}

std::expected<void, Error> App::run_lua_callback(std::uint64_t number) {
    if (!lua_runtime_) return {};
    if (auto called = lua_runtime_->execute_callback(number); !called) {
        KLOG_ERROR("Lua callback error: {}", called.error().message());
    }
    // What the function queued before failing is applied as well.
    return process_lua_commands();
}

std::expected<void, Error> App::process_lua_commands() {
    if (!lua_runtime_) return {};
    CommandTarget target = command_target();
    return apply_terminal_commands(target, lua_runtime_->take_pending_commands());
}

std::expected<void, Error> App::load_session(const std::string& name) {
    if (!lua_runtime_) {
        KLOG_WARN("No Lua runtime, cannot load session");
        return {};
    }
    const auto session = lua_runtime_->get_session(name);
    if (!session) {
        KLOG_WARN("Session '{}' not found", ipc::cut_for_log(name));
        return {};
    }
    CommandTarget target = command_target();
    return open_session(target, *session);
}

}  // namespace kelvane::app
