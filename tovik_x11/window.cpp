/*
 * Creates and owns an X window through xcb. Create interns the atoms, then makes a 32-bit colormap
 * when an ARGB visual is wanted and found, then the window, and then its name, class, type,
 * protocol, transient and state properties, in that order. After each request, conn.check() is
 * asked, and its error ends creation early. Window holds the window id and the optional colormap;
 * destroy frees both. A move hands both to the new owner and zeroes them in the source, so each is
 * freed once.
 */
#include "tovik_x11/window.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace tovik_x11::window {

namespace {

constexpr std::string_view log_target = "tovik_x11::window";
constexpr std::uint8_t true_color = XCB_VISUAL_CLASS_TRUE_COLOR;

// Queues the request and returns whatever conn.check() reports for it, so a failed property change
// reaches the caller as an X11Error.
std::expected<void, X11Error> change_property(const Connection& conn, std::uint8_t mode, std::uint32_t window,
                                              std::uint32_t property, std::uint32_t type, std::uint8_t format,
                                              std::uint32_t length, const void* data) {
    xcb_change_property(conn.xcb(), mode, window, property, type, format, length, data);
    return conn.check();
}

// Format 8 with the length in bytes, so the text needs no terminating NUL: "abc" is sent as 3
// bytes.
std::expected<void, X11Error> set_text(const Connection& conn, std::uint32_t window, std::uint32_t property,
                                       std::uint32_t type, std::string_view text) {
    return change_property(conn, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                           static_cast<std::uint32_t>(text.size()), text.data());
}

// The return after the switch covers values outside the listed enumerators, which fall back to the
// normal type.
std::uint32_t window_type_atom(const atoms::Atoms& atoms, WindowType type) {
    switch (type) {
    case WindowType::Normal: return atoms.net_wm_window_type_normal;
    case WindowType::Dialog: return atoms.net_wm_window_type_dialog;
    case WindowType::Utility: return atoms.net_wm_window_type_utility;
    case WindowType::PopupMenu: return atoms.net_wm_window_type_popup_menu;
    case WindowType::Splash: return atoms.net_wm_window_type_splash;
    }
    return atoms.net_wm_window_type_normal;
}

// The first TrueColor visual of the first depth-32 entry that has one.
std::optional<std::uint32_t> argb_visual(const connection::Screen& screen) {
    // Depths other than 32 are skipped whole; with no match, create keeps the root visual and
    // depth and only logs a warning.
    for (const auto& depth : screen.allowed_depths) {
        if (depth.depth != 32) {
            continue;
        }
        for (const auto& visual : depth.visuals) {
            if (visual.class_ == true_color) {
                return visual.visual_id;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Position centred(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t width, std::uint32_t height) {
    // Signed 32-bit arithmetic that wraps instead of overflowing; division truncates towards zero.
    auto half = [](std::uint32_t outer, std::uint32_t inner) {
        // Example: a 1920 screen and an 800 window give 1120 / 2 = 560; an 800 screen and a 1000
        // window wrap to 4294967096, read back as -200, giving -100.
        return static_cast<std::int32_t>(outer - inner) / 2;
    };
    return Position{half(screen_width, width), half(screen_height, height)};
}

std::expected<Window, X11Error> Window::create(Connection conn, WindowConfig config) {
    auto interned = atoms::Atoms::create(conn);
    if (!interned) {
        return std::unexpected(interned.error());
    }
    // From here on the value owns what it has made: an early return frees it.
    Window window(std::move(conn), *interned);
    const Connection& c = window.conn_;
    const auto& screen = c.screen();
    const auto& atoms = window.atoms_;

    // Root visual and depth stay unless an ARGB visual is found and its colormap is made.
    window.visual_ = screen.root_visual;
    window.depth_ = screen.root_depth;
    // A window whose depth differs from the root's needs a colormap of its own visual, so the
    // colormap is made before the window that names it.
    if (config.argb) {
        if (auto visual = argb_visual(screen)) {
            auto id = c.generate_id();
            if (!id) {
                return std::unexpected(id.error());
            }
            // AllocNone: the colormap is created with no allocated entries.
            xcb_create_colormap(c.xcb(), XCB_COLORMAP_ALLOC_NONE, *id, screen.root, *visual);
            if (auto ok = c.check(); !ok) {
                return std::unexpected(ok.error());
            }
            window.colormap_ = *id;
            window.visual_ = *visual;
            window.depth_ = 32;
        } else {
            KLOG_WARN("No ARGB visual found, falling back to default");
        }
    }

    // value_or takes its argument eagerly, so centred is computed even when a position is given.
    Position pos = config.position.value_or(
        centred(screen.width_in_pixels, screen.height_in_pixels, config.width, config.height));
    window.x_ = pos.x;
    window.y_ = pos.y;
    window.width_ = config.width;
    window.height_ = config.height;

    auto id = c.generate_id();
    if (!id) {
        return std::unexpected(id.error());
    }

    // Values in the order of their mask bits.
    std::uint32_t mask = 0;
    std::vector<std::uint32_t> values;
    if (config.background_pixel) {
        mask |= XCB_CW_BACK_PIXEL;
        values.push_back(*config.background_pixel);
    }
    // An explicit border pixel is always set; the default border copies the parent's, which a
    // window of another depth cannot do.
    mask |= XCB_CW_BORDER_PIXEL;
    values.push_back(0);
    mask |= XCB_CW_OVERRIDE_REDIRECT;
    values.push_back(config.override_redirect ? 1 : 0);
    mask |= XCB_CW_EVENT_MASK;
    values.push_back(event_mask);
    if (window.colormap_) {
        mask |= XCB_CW_COLORMAP;
        values.push_back(*window.colormap_);
    }
    // Position and size go to the server as 16-bit values.
    xcb_create_window(c.xcb(), window.depth_, *id, screen.root, static_cast<std::int16_t>(pos.x),
                      static_cast<std::int16_t>(pos.y), static_cast<std::uint16_t>(config.width),
                      static_cast<std::uint16_t>(config.height), static_cast<std::uint16_t>(config.border_width),
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, window.visual_, mask, values.data());
    if (auto ok = c.check(); !ok) {
        return std::unexpected(ok.error());
    }
    // id_ is set only once creation succeeded, so destroy never destroys an id the server did not
    // accept; colormap_ is already set and is freed on any later failure.
    window.id_ = *id;

    // Every property step returns its first error; the caller turns it into an unexpected, and the
    // window's destructor frees what was made.
    auto steps = [&]() -> std::expected<void, X11Error> {
        if (auto ok = set_text(c, window.id_, atoms.wm_name, atoms.string, config.title); !ok) {
            return ok;
        }
        if (auto ok = set_text(c, window.id_, atoms.net_wm_name, atoms.utf8_string, config.title); !ok) {
            return ok;
        }
        if (!config.class_.empty()) {
            std::string wm_class = config.class_;
            // WM_CLASS holds two NUL-terminated strings, both set to class_ here: "foo" becomes
            // "foo\0foo\0", 8 bytes.
            wm_class += '\0';
            wm_class += config.class_;
            wm_class += '\0';
            if (auto ok = set_text(c, window.id_, atoms.wm_class, atoms.string, wm_class); !ok) {
                return ok;
            }
        }
        // One atom of format 32; type must be a 32-bit variable because the request reads its
        // address.
        std::uint32_t type = window_type_atom(atoms, config.window_type);
        if (auto ok = change_property(c, XCB_PROP_MODE_REPLACE, window.id_, atoms.net_wm_window_type, atoms.atom,
                                      32, 1, &type);
            !ok) {
            return ok;
        }
        if (auto ok = set_protocols(c, window.id_, atoms); !ok) {
            return ok;
        }
        if (config.transient_for) {
            KLOG_DEBUG("Setting WM_TRANSIENT_FOR to parent window {}", *config.transient_for);
            if (auto ok = window.set_transient_for(*config.transient_for); !ok) {
                return ok;
            }
        }
        if (config.modal) {
            KLOG_DEBUG("Setting _NET_WM_STATE_MODAL and _NET_WM_STATE_ABOVE");
            if (auto ok = window.add_state(atoms.net_wm_state_modal); !ok) {
                return ok;
            }
            if (auto ok = window.add_state(atoms.net_wm_state_above); !ok) {
                return ok;
            }
        }
        if (config.map_on_create) {
            if (auto ok = window.map(); !ok) {
                return ok;
            }
        }
        if (auto ok = c.flush(); !ok) {
            return ok;
        }
        // The flush before this has already sent the map, so raise and activate follow it.
        if (config.transient_for) {
            KLOG_DEBUG("Raising and activating dialog window");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (auto ok = window.raise(); !ok) {
                return ok;
            }
            if (auto ok = window.activate(); !ok) {
                return ok;
            }
            if (auto ok = c.flush(); !ok) {
                return ok;
            }
        }
        return {};
    };
    if (auto ok = steps(); !ok) {
        return std::unexpected(ok.error());
    }
    return window;
}

// Exchanging id_ and colormap_ to empty values leaves nothing for the moved-from object's destroy
// to free.
Window::Window(Window&& other) noexcept
    : conn_(std::move(other.conn_)),
      atoms_(other.atoms_),
      id_(std::exchange(other.id_, 0)),
      visual_(other.visual_),
      depth_(other.depth_),
      x_(other.x_),
      y_(other.y_),
      width_(other.width_),
      height_(other.height_),
      colormap_(std::exchange(other.colormap_, std::nullopt)) {}

// The current window and colormap are freed before the other's are taken; the self-check keeps a
// self-move from destroying its own window.
Window& Window::operator=(Window&& other) noexcept {
    if (this != &other) {
        destroy();
        conn_ = std::move(other.conn_);
        atoms_ = other.atoms_;
        id_ = std::exchange(other.id_, 0);
        visual_ = other.visual_;
        depth_ = other.depth_;
        x_ = other.x_;
        y_ = other.y_;
        width_ = other.width_;
        height_ = other.height_;
        colormap_ = std::exchange(other.colormap_, std::nullopt);
    }
    return *this;
}

Window::~Window() { destroy(); }

// Nothing is sent on a missing or failed connection, and once destroying the window leaves the
// connection in error the colormap is no longer freed; freed handles are cleared, so a second call
// sends nothing.
void Window::destroy() {
    xcb_connection_t* c = conn_.xcb();
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        return;
    }
    if (id_ != 0) {
        xcb_destroy_window(c, id_);
        id_ = 0;
        if (xcb_connection_has_error(c) != 0) {
            return;
        }
    }
    if (colormap_) {
        xcb_free_colormap(c, *colormap_);
        colormap_.reset();
    }
    // Other handles may keep the connection open: make sure the requests leave now.
    xcb_flush(c);
}

std::expected<void, X11Error> Window::map() const {
    xcb_map_window(conn_.xcb(), id_);
    return conn_.check();
}

std::expected<void, X11Error> Window::raise() const {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_.xcb(), id_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    return conn_.check();
}

std::expected<void, X11Error> Window::send_to_root(std::uint32_t type,
                                                   const std::array<std::uint32_t, 5>& data) const {
    // Zero-initialised so unused fields, including the sequence, go out as zero.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.sequence = 0;
    event.window = id_;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    // Propagate is 0 and the mask selects substructure notify and redirect, so only clients
    // selecting those on the root receive it.
    xcb_send_event(conn_.xcb(), 0, conn_.screen().root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    return conn_.check();
}

std::expected<void, X11Error> Window::activate() const {
    // Source indication 1 (application), time 0 (current), no requestor window.
    return send_to_root(atoms_.net_active_window, {1, 0, 0, 0, 0});
}

std::expected<void, X11Error> Window::set_fullscreen(bool fullscreen) const {
    // Add (1) or remove (0) one state, from an application (source 1).
    return send_to_root(atoms_.net_wm_state, {fullscreen ? 1u : 0u, atoms_.net_wm_state_fullscreen, 0, 1, 0});
}

std::expected<void, X11Error> Window::set_protocols(const Connection& conn, std::uint32_t window,
                                                    const atoms::Atoms& atoms) {
    const std::uint32_t protocols[] = {atoms.wm_delete_window, atoms.wm_take_focus};
    // Two atoms, in the order of protocols, replace any earlier WM_PROTOCOLS value.
    return change_property(conn, XCB_PROP_MODE_REPLACE, window, atoms.wm_protocols, atoms.atom, 32, 2, protocols);
}

std::expected<void, X11Error> Window::set_transient_for(std::uint32_t parent) const {
    return change_property(conn_, XCB_PROP_MODE_REPLACE, id_, atoms_.wm_transient_for, atoms_.window, 32, 1,
                           &parent);
}

std::expected<void, X11Error> Window::add_state(std::uint32_t state) const {
    // Append mode adds one atom, so modal and above both remain; calling it twice with one state
    // stores that state twice.
    return change_property(conn_, XCB_PROP_MODE_APPEND, id_, atoms_.net_wm_state, atoms_.atom, 32, 1, &state);
}

}  // namespace tovik_x11::window
