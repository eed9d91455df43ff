// Re-reading the configuration: the full reload (SIGHUP, control "reload") and the
// reload key. Neither touches fonts, window settings or new panes' shell, and a file
// that fails replaces nothing.

#include "app/app.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

namespace {

// Logged; the error carries the failure's text without the line break that ends a
// TOML reader's message.
Error reload_failed(const config::ConfigError& error) {
    std::string text = error.to_string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    KLOG_ERROR("Config reload failed, nothing replaced: {}", text);
    return Error(text);
}

}  // namespace

std::expected<void, Error> App::reload_config() {
    // The Lua file first, in the runtime that would replace the running one: where it
    // fails, nothing is replaced.
    auto runtime = load_lua_runtime_for_reload();
    if (runtime && runtime->file_error()) return std::unexpected(reload_failed(*runtime->file_error()));
    auto config = config::Config::reload();
    if (!config) return std::unexpected(reload_failed(config.error()));
    KLOG_INFO("Config reloaded");
    vsync_ = config->general.vsync;
    renderer_->set_colors(config->color_palette());
    keybinds_ = config->keybindings();
    KLOG_INFO("Reloaded {} keybindings from config", keybinds_->size());
    // A runtime that could not be created leaves the old one, its bindings not merged.
    if (runtime) {
        runtime->merge_keybinds(*keybinds_);
        // The old runtime goes with its callbacks, sessions and queued commands.
        lua_runtime_.emplace(std::move(*runtime));
    }
    tab_manager_->mark_all_dirty();
    return {};
}

void App::reload_action() {
    KLOG_INFO("Reloading configuration");
    auto config = config::Config::reload();
    if (!config) {
        reload_failed(config.error());
        return;
    }
    // Only the configured bindings: Lua bindings stay out until the next full reload.
    keybinds_ = config->keybindings();
    KLOG_INFO("Keybindings reloaded");
    renderer_->set_colors(config->color_palette());
    KLOG_INFO("Color palette reloaded");
    tab_manager_->set_tab_bar_config(config->tab_bar);
    KLOG_INFO("Tab bar config reloaded");
    tab_manager_->mark_all_dirty();
    KLOG_INFO("Configuration reload complete");
}

}  // namespace kelvane::app
