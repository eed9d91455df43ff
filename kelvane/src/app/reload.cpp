// Re-reading the configuration: the full reload (SIGHUP, control "reload") and the
// reload key. Neither touches fonts, window settings or new panes' shell.

#include "app/app.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

void App::reload_config() {
    const config::Config config = config::Config::load();
    KLOG_INFO("Config reloaded");
    vsync_ = config.general.vsync;
    renderer_->set_colors(config.color_palette());
    keybinds_ = config.keybindings();
    KLOG_INFO("Reloaded {} keybindings from config", keybinds_->size());
    reload_lua_runtime(*keybinds_);
    tab_manager_->mark_all_dirty();
}

void App::reload_action() {
    KLOG_INFO("Reloading configuration");
    const config::Config config = config::Config::load();
    // Only the configured bindings: Lua bindings stay out until the next full reload.
    keybinds_ = config.keybindings();
    KLOG_INFO("Keybindings reloaded");
    renderer_->set_colors(config.color_palette());
    KLOG_INFO("Color palette reloaded");
    tab_manager_->set_tab_bar_config(config.tab_bar);
    KLOG_INFO("Tab bar config reloaded");
    tab_manager_->mark_all_dirty();
    KLOG_INFO("Configuration reload complete");
}

}  // namespace kelvane::app
