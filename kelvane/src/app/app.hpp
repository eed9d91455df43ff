#pragma once

// The application object: owns the window, the renderer, the tabs and panes, the
// signal descriptor, the clipboard and the key bindings for the life of the process,
// and runs the main loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/commands.hpp"
#include "app/core/frame.hpp"
#include "app/core/keys.hpp"
#include "app/core/pacer.hpp"
#include "app/core/reading.hpp"
#include "app/core/wait_set.hpp"
#include "app/core/mouse.hpp"
#include "app/core/sizes.hpp"
#include "config/config.hpp"
#include "input/clipboard.hpp"
#include "input/search.hpp"
#include "input/selection.hpp"
#include "ipc/server.hpp"
#include "platform/error/error.hpp"
#include "pty/signals.hpp"
#include "render/renderer.hpp"
#include "tovik_x11/connection.hpp"
#include "tovik_x11/window.hpp"
#include "ui/manager.hpp"

namespace kelvane::app {

// Why start-up failed: an error for the "Error: " report (exit status 1), or a stop
// that prints only its own text (no font could be loaded: status 101).
struct StartupError {
    StartupError(Error e) : error(std::move(e)) {}
    StartupError(Error e, int status, std::string text)
        : error(std::move(e)), exit_status(status), fatal_text(std::move(text)) {}

    Error error;
    int exit_status = 1;
    std::string fatal_text;
};

class App {
public:
    // Builds everything in start-up order; what was built is released again when a
    // step fails.
    static std::expected<std::unique_ptr<App>, StartupError> create(config::Config config);

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // The main loop, until the window is closed or the last tab is gone.
    std::expected<void, Error> run();

private:
    // One key press of the window: bindings, tab shortcuts, else bytes for the focused pane.
    std::expected<void, Error> handle_key_press(std::uint16_t state, std::uint8_t keycode);

    // The mouse selection in the focused pane's viewport.
    std::optional<render::SelectionBounds> get_selection_bounds() const;
    // Whether the selection was made in the focused pane (mouse.cpp); a selection made
    // in another pane is no one's to draw or copy.
    bool selection_in_focus() const;
    // Drops the selection unless it was made in the focused pane; whether it remains.
    bool keep_selection_in_focus();

    const tovik_x11::connection::Connection& conn() const { return window_->conn(); }

    // ---- Key actions, search mode, reload and font size (actions.cpp, search.cpp, reload.cpp) ----
    // The effect of one bound action; its error ends the main loop.
    std::expected<void, Error> execute_action(const config::Action& action);
    // The full reload of SIGHUP and of the control command "reload". A TOML file that
    // cannot be read or parsed, or a Lua file that cannot be read or raises an error in
    // the new Lua runtime, replaces nothing: logged and returned.
    std::expected<void, Error> reload_config();
    // New fonts at `size` points and every pane laid out again; the relayout's error.
    std::expected<void, Error> change_font_size(float size);
    // The focused pane's matches of the query, its view on the current one.
    void update_search_matches();
    void scroll_to_current_match();

    // A key while search mode is on.
    void handle_search_key(Key key, const Modifiers& mods);
    // The reload key: bindings, palette and tab bar, or nothing when the TOML file
    // fails (logged); never fails.
    void reload_action();
    std::expected<void, Error> toggle_fullscreen();
    // ---- end of key actions ----

    // ---- Control commands (control.cpp); the Lua runtime, its commands and sessions (lua_runtime.cpp) ----
    // The reply to one control command; its failures never end the main loop.
    kelvane_ipc::Response execute_command(const kelvane_ipc::Command& command);
    // A Lua key binding: runs callback `number` (a failure is logged as "Lua callback
    // error: {}"), then applies what it queued. Nothing without a Lua runtime.
    std::expected<void, Error> run_lua_callback(std::uint64_t number);
    // Applies the commands queued in the Lua runtime.
    std::expected<void, Error> process_lua_commands();
    // Opens the tabs and splits of a Lua session; a missing runtime or session is
    // only logged.
    std::expected<void, Error> load_session(const std::string& name);
    // The Lua step of the full reload: a new runtime that has loaded the Lua file, or
    // nothing when it cannot be created (logged).
    std::optional<config::runtime::LuaRuntime> load_lua_runtime_for_reload();

private:
    // Start-up: the control server (absent when it cannot start), then the Lua
    // runtime, whose bindings join `keybinds_`.
    void start_control_server();
    void start_lua_runtime();
    // Main loop: every completed control request executed and answered.
    void serve_control_connections();
    CommandTarget command_target();
    // ---- end of control commands ----

    App() = default;

    // One pass of the main loop.
    std::expected<void, Error> iterate();
    // The descriptors of this pass, owner by owner.
    void build_wait_set();
    // How long this pass may wait, in milliseconds, from every owner of a deadline.
    int next_wake_ms(FramePacer::Clock::time_point now) const;
    std::expected<void, Error> handle_x_events(bool readable);
    std::expected<void, Error> handle_children();
    std::expected<void, Error> frame_step(bool output, bool fonts_ready);
    std::expected<void, Error> handle_signals();
    std::expected<void, Error> handle_event(const tovik_x11::connection::Event& event);
    std::expected<void, Error> handle_configure(std::uint32_t width, std::uint32_t height);

    // Pastes received (paste.cpp): the owner's answer, the chunks of an incremental
    // transfer (the whole text pasted once the last arrives), the paste given up when
    // its time is out, and the text written to the focused pane.
    std::expected<void, Error> handle_selection_notify(const xcb_selection_notify_event_t& event);
    std::expected<void, Error> handle_property_notify(const xcb_property_notify_event_t& event);
    std::expected<void, Error> expire_paste();
    std::expected<void, Error> handle_paste(std::string text);

    // Mouse input (mouse.cpp): reports for programs that asked for them, else
    // selection, paste, wheel scrolling and tab-bar clicks, all on the focused pane.
    std::expected<void, Error> handle_button_press(const xcb_button_press_event_t& event);
    std::expected<void, Error> handle_button_release(const xcb_button_release_event_t& event);
    std::expected<void, Error> handle_motion_notify(const xcb_motion_notify_event_t& event);
    // The cell under window coordinates, below a top tab bar.
    MouseCell cell_at(std::int16_t x, std::int16_t y) const;
    // End of mouse input.

    // Queued input written to the panes whose masters the wait found writable.
    std::expected<void, Error> flush_writes();
    // One reading pass over the panes whose masters the wait found readable (and those
    // hung up); whether any output was read.
    bool read_ptys();
    // The iteration's frame: clears the active tab's dirty flags and updates the titles
    // before the scene, and flushes the connection after it.
    std::expected<void, Error> draw_frame();
    // The scene alone, as a resize draws it at once: the dirty flags stay, so that the
    // iteration's frame follows.
    std::expected<void, Error> draw_scene();

    // Released last: waits for the children let go of (the panes' shells, hung up as
    // their tabs go) until each has ended or passed its SIGKILL and the wait after it.
    struct ChildrenEnded {
        ~ChildrenEnded();
    };
    ChildrenEnded children_ended_;

    // Plain values first; the resources below are released in the reverse of their
    // declaration order: renderer, window, tabs, signal descriptor, control server,
    // clipboard, Lua runtime.
    std::optional<config::KeybindSet> keybinds_;
    std::string shell_;
    std::optional<std::string> working_directory_;
    input::search::SearchState search_;
    input::selection::Selection selection_;
    // The pane the selection was made in.
    std::optional<ui::manager::TabManager::PaneKey> selection_pane_;
    std::uint32_t wm_delete_window_ = 0;
    std::uint32_t wm_protocols_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    float font_size_ = 0;
    std::chrono::steady_clock::time_point last_click_;
    std::uint32_t click_count_ = 0;
    bool running_ = true;
    bool vsync_ = false;
    bool fullscreen_ = false;
    bool clipboard_write_ = true;
    FrameWatch last_drawn_;
    FramePacer pacer_;
    WaitSet wait_;
    PaneReader reader_;

    std::optional<config::runtime::LuaRuntime> lua_runtime_;
    std::optional<input::clipboard::Clipboard> clipboard_;
    std::optional<ipc::IpcServer> ipc_server_;
    std::optional<pty::signals::SignalHandler> signal_handler_;
    std::optional<ui::manager::TabManager> tab_manager_;
    std::optional<tovik_x11::window::Window> window_;
    std::optional<render::Renderer> renderer_;
};

}  // namespace kelvane::app
