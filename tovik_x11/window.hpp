#pragma once

// `Window`: a top-level X11 window with its window-manager properties and requests
// (mapping, raising, activation, fullscreen).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tovik_x11/atoms.hpp"
#include "tovik_x11/connection.hpp"
#include "tovik_x11/error.hpp"

namespace tovik_x11::window {

using connection::Connection;
using error::X11Error;

enum class WindowType : std::uint8_t { Normal = 0, Dialog = 1, Utility = 2, PopupMenu = 3, Splash = 4 };

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// What `Window::create` makes.
struct WindowConfig {
    std::string title;  // WM_NAME and _NET_WM_NAME
    std::string class_;  // WM_CLASS, instance and class alike; none when empty
    std::optional<std::uint32_t> background_pixel;
    std::optional<std::uint32_t> transient_for;  // also raises and activates the window
    std::uint32_t width = 400;
    std::uint32_t height = 300;
    std::optional<Position> position;  // none: centred on the screen
    std::uint32_t border_width = 0;
    bool override_redirect = false;
    bool map_on_create = true;
    bool argb = false;  // a 32-bit TrueColor visual with its own colormap, when the server has one
    bool modal = false;  // adds _NET_WM_STATE_MODAL and _NET_WM_STATE_ABOVE
    WindowType window_type = WindowType::Normal;
};

// KeyPress | KeyRelease | ButtonPress | ButtonRelease | EnterWindow | LeaveWindow |
// PointerMotion | Exposure | StructureNotify | FocusChange.
inline constexpr std::uint32_t event_mask = 0x22807F;

// A top-level window with its window-manager properties. Owns the connection it was
// created with; dropping it destroys the X window (and frees its own colormap).
class Window {
public:
    static std::expected<Window, X11Error> create(Connection conn, WindowConfig config);

    Window(Window&& other) noexcept;
    Window& operator=(Window&& other) noexcept;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    std::expected<void, X11Error> map() const;
    // Stacks the window above its siblings.
    std::expected<void, X11Error> raise() const;
    // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW to the root).
    std::expected<void, X11Error> activate() const;
    // WM_PROTOCOLS = [WM_DELETE_WINDOW, WM_TAKE_FOCUS] on `window`.
    static std::expected<void, X11Error> set_protocols(const Connection& conn, std::uint32_t window,
                                                       const atoms::Atoms& atoms);
    std::expected<void, X11Error> set_transient_for(std::uint32_t parent) const;
    // Appends one atom to _NET_WM_STATE.
    std::expected<void, X11Error> add_state(std::uint32_t state) const;
    // Asks the window manager to add or remove _NET_WM_STATE_FULLSCREEN.
    std::expected<void, X11Error> set_fullscreen(bool fullscreen) const;

    const Connection& conn() const { return conn_; }
    const atoms::Atoms& atoms() const { return atoms_; }
    std::uint32_t id() const { return id_; }
    std::uint32_t visual() const { return visual_; }
    std::uint8_t depth() const { return depth_; }
    std::int32_t x() const { return x_; }
    std::int32_t y() const { return y_; }
    // The size requested at creation.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::optional<std::uint32_t> colormap() const { return colormap_; }

private:
    Window(Connection conn, atoms::Atoms atoms) : conn_(std::move(conn)), atoms_(atoms) {}
    void destroy();
    // A client message about this window, sent to the root for the window manager.
    std::expected<void, X11Error> send_to_root(std::uint32_t type, const std::array<std::uint32_t, 5>& data) const;

    Connection conn_;
    atoms::Atoms atoms_;
    std::uint32_t id_ = 0;
    std::uint32_t visual_ = 0;
    std::uint8_t depth_ = 0;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<std::uint32_t> colormap_;
};

// The position that centres a window of this size on a screen: halved towards zero,
// negative when the window is larger than the screen.
Position centred(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t width, std::uint32_t height);

}  // namespace tovik_x11::window
