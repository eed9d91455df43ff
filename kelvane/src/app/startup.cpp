// App start-up and teardown.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.hpp"
#include "platform/log/log.hpp"
#include "platform/process/reaper.hpp"
#include "platform/util/numeric.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using tovik_x11::connection::Connection;
using tovik_x11::window::Window;

namespace {

// How long start-up waits for the first ConfigureNotify; a server without a window
// manager never sends one for a plain map.
constexpr auto configure_wait = std::chrono::seconds(1);
// Once the window is mapped, a window manager that configures it has done so or is
// about to: the wait ends this much later.
constexpr auto configure_wait_after_map = std::chrono::milliseconds(50);

// A window size in pixels, from either a ConfigureNotify or a geometry reply.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size of the first ConfigureNotify, else after the wait the window's geometry.
// Every other event read meanwhile is dropped.
std::expected<Size, Error> wait_for_configure(const Connection& conn, std::uint32_t window) {
    // The start time is only used to report the elapsed wait in the debug log.
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + configure_wait;
    for (;;) {
        // Drains every queued event without blocking and stops once the queue is empty, so all
        // events already read are checked before any sleep.
        for (;;) {
            auto event = conn.poll_event();
            if (!event) return std::unexpected(event.error().to_error());
            if (!*event) break;
            if ((*event)->type() == XCB_CONFIGURE_NOTIFY) {
                const auto& e = (*event)->as<xcb_configure_notify_event_t>();
                return Size{e.width, e.height};
            }
            if ((*event)->type() == XCB_MAP_NOTIFY &&
                (*event)->as<xcb_map_notify_event_t>().window == window) {
                // Taking the minimum means a MapNotify can only bring the end forward: a map seen
                // at 200 ms ends the wait at 250 ms, and a map seen at 980 ms still ends it at 1
                // s.
                deadline = std::min(deadline, std::chrono::steady_clock::now() + configure_wait_after_map);
            }
        }
        // duration_cast truncates, so less than 1 ms left counts as 0 and ends the wait instead of
        // polling with a zero timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{conn.fd(), POLLIN, 0};
        // A timeout or an interrupted poll loops back so the remaining time is computed again; any
        // other poll failure ends start-up with the errno.
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return std::unexpected(Error::io(errno));
        }
    }
    KLOG_DEBUG("no ConfigureNotify within {} ms, asking for the window's geometry",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count());
    // XCB allocates both the reply and the error with malloc, so each must be released with
    // std::free, which also accepts the null left on whichever side was not filled.
    xcb_generic_error_t* raw_error = nullptr;
    xcb_get_geometry_reply_t* reply =
        xcb_get_geometry_reply(conn.xcb(), xcb_get_geometry(conn.xcb(), window), &raw_error);
    if (reply == nullptr) {
        auto error = tovik_x11::error::X11Error::from_reply(conn.xcb(), raw_error);
        std::free(raw_error);
        return std::unexpected(error.to_error());
    }
    Size size{reply->width, reply->height};
    std::free(reply);
    return size;
}

// Gives the optional working directory to the tab manager as text, keeping an absent path absent.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

}  // namespace

std::expected<std::unique_ptr<App>, StartupError> App::create(config::Config config) {
    std::unique_ptr<App> app(new App());

    // First, before the GPU drivers start their threads: a thread created earlier
    // would take SIGHUP (ending the process) or SIGCHLD in place of the descriptor.
    auto signals = pty::signals::SignalHandler::create();
    if (!signals) return std::unexpected(std::move(signals.error()));
    // Stored first, so every later failure return still destroys the handler along with the App.
    app->signal_handler_.emplace(std::move(*signals));

    auto conn = Connection::connect();
    if (!conn) return std::unexpected(conn.error().to_error());

    auto delete_window = conn->intern_atom("WM_DELETE_WINDOW", false);
    if (!delete_window) return std::unexpected(delete_window.error().to_error());
    app->wm_delete_window_ = *delete_window;

    // Every source of the size (file, Lua, --font-size) ends here, before the first window.
    if (auto checked = check_font_size(config.font.size, config::FontConfig{}.size, config.window.columns,
                                       config.window.rows);
        !checked.warning.empty()) {
        KLOG_WARN("{}", checked.warning);
        // The size is replaced only when the check produced a warning; otherwise the configured
        // value stands.
        config.font.size = checked.size;
    }
    auto estimate = estimate_window_size(config.font.size, config.window.columns, config.window.rows);
    // X rejects a zero-sized window, so each side is at least 1: a font size of 1 gives trunc(0.6)
    // = 0 pixels per cell, which becomes 1.
    estimate.width = std::clamp(estimate.width, std::uint32_t{1}, max_window_side);
    estimate.height = std::clamp(estimate.height, std::uint32_t{1}, max_window_side);
    const auto palette = config.color_palette();
    const auto rgb = palette.background.to_rgb();
    // Packs the colour as 0xRRGGBB: (30, 30, 46) gives 0x1E1E2E.
    const std::uint32_t background = (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];

    tovik_x11::window::WindowConfig window_config;
    window_config.title = config.window.title;
    window_config.class_ = config.window.class_;
    window_config.background_pixel = background;
    window_config.width = estimate.width;
    window_config.height = estimate.height;
    // The window is mapped explicitly below, so the wait for its first configuration starts only
    // after the map request has been flushed to the server.
    window_config.map_on_create = false;
    auto window = Window::create(conn->clone(), std::move(window_config));
    if (!window) return std::unexpected(window.error().to_error());
    KLOG_INFO("Created window {}x{}", estimate.width, estimate.height);
    app->window_.emplace(std::move(*window));
    app->wm_protocols_ = app->window_->atoms().wm_protocols;

    // All later requests and the event wait go through the connection the window holds, not
    // through conn.
    const Connection& c = app->window_->conn();
    if (auto mapped = app->window_->map(); !mapped) return std::unexpected(mapped.error().to_error());
    if (auto flushed = c.flush(); !flushed) return std::unexpected(flushed.error().to_error());

    auto size = wait_for_configure(c, app->window_->id());
    if (!size) return std::unexpected(std::move(size.error()));
    // The server's size replaces the estimate from here on; the renderer and the panes are built
    // for it.
    app->width_ = size->width;
    app->height_ = size->height;
    KLOG_INFO("Window configured: {}x{}", app->width_, app->height_);

    auto renderer = render::Renderer::create({app->window_->id(), app->window_->visual()}, app->width_,
                                             app->height_, config.font.family, config.font.size, palette);
    if (!renderer) {
        // Font failures carry status 101 and their own failure text; every other renderer failure
        // becomes a plain error.
        if (renderer.error().font_error() != nullptr) {
            return std::unexpected(
                StartupError(renderer.error().to_error(), 101, renderer.error().font_failure_text()));
        }
        return std::unexpected(renderer.error().to_error());
    }
    app->renderer_.emplace(std::move(*renderer));

    const float cell_width = app->renderer_->font_cache().cell_width();
    const float cell_height = app->renderer_->font_cache().cell_height();
    // The cell count uses the cell size the renderer actually measured, not the estimate.
    const auto cells = terminal_size(app->width_, app->height_, cell_width, cell_height);
    KLOG_INFO("Terminal size: {}x{} (cell: {}x{})", cells.columns, cells.rows, cell_width, cell_height);

    app->shell_ = config.general.shell;
    app->working_directory_ = path_text(config.general.working_directory);
    auto tabs = ui::manager::TabManager::create(
        app->shell_, static_cast<std::uint32_t>(std::min<std::uint64_t>(cells.columns, UINT32_MAX)), app->width_,
        cell_width, cell_height, app->height_, app->working_directory_);
    if (!tabs) return std::unexpected(std::move(tabs.error()));
    app->tab_manager_.emplace(std::move(*tabs));
    app->tab_manager_->set_tab_bar_config(config.tab_bar);
    // The first pane was sized before the bar was known: lay it out below (or above) a shown bar.
    if (auto laid = app->tab_manager_->relayout(app->width_, app->height_); !laid) {
        return std::unexpected(std::move(laid.error()));
    }

    auto clipboard = input::clipboard::Clipboard::create(c, app->window_->id());
    if (!clipboard) return std::unexpected(std::move(clipboard.error()));
    app->clipboard_.emplace(std::move(*clipboard));

    app->keybinds_ = config.keybindings();
    KLOG_INFO("Loaded {} keybindings from config", app->keybinds_->size());

    app->start_control_server();
    // Only for a libX11 that cannot give a lost server back to the loop.
    if (app->ipc_server_) {
        // The lambda keeps its own copy of the socket path, so it does not depend on the server
        // object when it runs.
        render::gpu::set_display_loss_cleanup([path = app->ipc_server_->socket_path()] { ::unlink(path.c_str()); });
    }
    // This must follow the keybindings assignment, because starting the runtime merges its
    // bindings into *keybinds_.
    app->start_lua_runtime();

    app->font_size_ = config.font.size;
    // This gives the first click a previous time to compare against when counting clicks.
    app->last_click_ = std::chrono::steady_clock::now();
    app->vsync_ = config.general.vsync;
    app->clipboard_write_ = config.terminal.clipboard_write;
    // This is only set once every step has succeeded; any earlier failure returns before this
    // point.
    app->running_ = true;
    return app;
}

App::~App() = default;

// The reaper is finished when this member is destroyed as the App is torn down.
App::ChildrenEnded::~ChildrenEnded() { process::reaper().finish(); }

}  // namespace kelvane::app
