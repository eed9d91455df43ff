/*
 * Opens and wraps a libxcb connection. `connect` turns libxcb's error codes into `X11Error`
 * values, checks the screen number against the set-up and copies that screen's record. The handle
 * it returns shares the libxcb connection through a reference count. Requests, event polling and
 * id allocation all go through that shared pointer. Each call that can meet a broken connection
 * reads libxcb's error code, so a failure comes back as an `X11Error` rather than a null pointer
 * or a sentinel id.
 */
#include "tovik_x11/connection.hpp"

#include <array>
#include <cstring>

#include "platform/log/log.hpp"

namespace tovik_x11::connection {

namespace {

constexpr std::string_view log_target = "tovik_x11::connection";

using error::ConnectError;
using error::ConnectionError;
using error::ReplyOrIdError;

// libxcb allocates replies and errors with malloc, so they are released with free rather than
// delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Indexed by the event's type code: 0 is an X error, 1 a reply and 2 through 35 the core events,
// so any code of 36 or above has no name here.
constexpr std::array<const char*, 36> core_event_names = {
    "Error",         "Reply",          "KeyPress",         "KeyRelease",     "ButtonPress",      "ButtonRelease",
    "MotionNotify",  "EnterNotify",    "LeaveNotify",      "FocusIn",        "FocusOut",         "KeymapNotify",
    "Expose",        "GraphicsExposure", "NoExposure",     "VisibilityNotify", "CreateNotify",   "DestroyNotify",
    "UnmapNotify",   "MapNotify",      "MapRequest",       "ReparentNotify", "ConfigureNotify",  "ConfigureRequest",
    "GravityNotify", "ResizeRequest",  "CirculateNotify",  "CirculateRequest", "PropertyNotify", "SelectionClear",
    "SelectionRequest", "SelectionNotify", "ColormapNotify", "ClientMessage", "MappingNotify",  "GeGeneric",
};

// The screen number a display name selects, as libxcb parses it.
int parsed_screen(const char* name) {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    // libxcb parses the name, reading DISPLAY when it is null, and allocates the host string,
    // which must be freed. A name it cannot parse counts as screen 0.
    if (xcb_parse_display(name, &host, &display, &screen) == 0) {
        return 0;
    }
    std::free(host);
    return screen;
}

}  // namespace

Screen Screen::from(const xcb_screen_t& s) {
    Screen out;
    out.root = s.root;
    out.default_colormap = s.default_colormap;
    out.white_pixel = s.white_pixel;
    out.black_pixel = s.black_pixel;
    out.current_input_masks = s.current_input_masks;
    out.width_in_pixels = s.width_in_pixels;
    out.height_in_pixels = s.height_in_pixels;
    out.width_in_millimeters = s.width_in_millimeters;
    out.height_in_millimeters = s.height_in_millimeters;
    out.min_installed_maps = s.min_installed_maps;
    out.max_installed_maps = s.max_installed_maps;
    out.root_visual = s.root_visual;
    out.backing_stores = s.backing_stores;
    out.save_unders = s.save_unders != 0;
    out.root_depth = s.root_depth;
    // Depths and their visuals are variable-length lists inside the set-up. They are walked with
    // libxcb's iterators and copied, so the record holds no pointers into the set-up.
    for (auto d = xcb_screen_allowed_depths_iterator(&s); d.rem > 0; xcb_depth_next(&d)) {
        Depth depth;
        depth.depth = d.data->depth;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            depth.visuals.push_back(VisualType{v.data->visual_id, v.data->_class, v.data->bits_per_rgb_value,
                                               v.data->colormap_entries, v.data->red_mask, v.data->green_mask,
                                               v.data->blue_mask});
        }
        out.allowed_depths.push_back(std::move(depth));
    }
    return out;
}

const char* event_type_name(std::uint8_t type) {
    return type < core_event_names.size() ? core_event_names[type] : nullptr;
}

std::string Event::name() const {
    if (const char* n = event_type_name(type())) {
        return n;
    }
    // Codes beyond the table fall back to the number, for example "Event(type 85)".
    return fmt::format("Event(type {})", type());
}

std::expected<Connection, X11Error> Connection::connect(std::optional<std::string_view> display_name) {
    std::optional<std::string> name;
    if (display_name) {
        name.emplace(*display_name);
    }
    const char* c_name = name ? name->c_str() : nullptr;
    int screen_num = 0;
    // The deleter disconnects on every path, including the early error returns below. libxcb hands
    // back a connection object even when connecting failed, and its error code is read next.
    std::shared_ptr<xcb_connection_t> conn(xcb_connect(c_name, &screen_num), xcb_disconnect);

    if (int code = ConnectionError::code_of(conn.get()); code != 0) {
        // libxcb itself refuses a screen number beyond the set-up's screens.
        if (code == XCB_CONN_CLOSED_INVALID_SCREEN) {
            // The number reported is parsed again from the name, so a failed connect to ":0.3"
            // reports screen 3.
            return std::unexpected(X11Error::InvalidScreen(static_cast<std::uint64_t>(parsed_screen(c_name))));
        }
        // The display shown is the given name, else DISPLAY, else empty. An empty display is what
        // makes `ConnectError` report a missing DISPLAY for a parse error.
        std::string shown;
        if (name) {
            shown = *name;
        } else if (const char* env = std::getenv("DISPLAY")) {
            shown = env;
        }
        return std::unexpected(X11Error::ConnectionFailed(ConnectError{code, shown}));
    }

    // libxcb gives the limit in 4-byte units, so a limit of 65535 units logs 262140 bytes.
    std::uint64_t max_bytes = std::uint64_t{xcb_get_maximum_request_length(conn.get())} * 4;
    KLOG_DEBUG("X11 maximum request bytes: {} ({} MB)", max_bytes, static_cast<double>(max_bytes) / 1'000'000.0);

    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    auto roots = xcb_setup_roots_iterator(setup);
    // Checked here against the set-up's list of screens, which `xcb_screen_next` then steps
    // through; for screen 1 of 2 the loop advances once.
    if (screen_num < 0 || screen_num >= roots.rem) {
        return std::unexpected(X11Error::InvalidScreen(static_cast<std::uint64_t>(screen_num)));
    }
    for (int i = 0; i < screen_num; ++i) {
        xcb_screen_next(&roots);
    }
    return Connection(Screen::from(*roots.data), std::move(conn), static_cast<std::uint64_t>(screen_num));
}

std::expected<std::uint32_t, X11Error> Connection::intern_atom(std::string_view name, bool only_if_exists) const {
    auto* c = conn_.get();
    // The request carries the name's length in 16 bits; a longer name cannot be sent
    // and must not be interned cut short.
    if (name.size() > 0xffff) {
        return std::unexpected(X11Error::Connection(ConnectionError{XCB_CONN_CLOSED_REQ_LEN_EXCEED}));
    }
    auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
    // A connection that is already broken is reported here, before waiting for a reply that cannot
    // come.
    if (auto ok = check(); !ok) {
        return std::unexpected(ok.error());
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, &err));
    // Owns the error as well, so it is freed whether or not a reply came back.
    Reply<xcb_generic_error_t> err_owner(err);
    if (!reply) {
        // With no reply, `from_reply` uses the X error if there is one, and otherwise the
        // connection's error code.
        return std::unexpected(X11Error::from_reply(c, err));
    }
    if (reply->atom == XCB_ATOM_NONE) {
        return std::unexpected(X11Error::AtomNotFound(std::string(name)));
    }
    return reply->atom;
}

std::expected<void, X11Error> Connection::check() const {
    if (ConnectionError::code_of(conn_.get()) != 0) {
        return std::unexpected(X11Error::from_connection(conn_.get()));
    }
    return {};
}

std::expected<void, X11Error> Connection::flush() const {
    if (xcb_flush(conn_.get()) <= 0) {
        return std::unexpected(X11Error::from_connection(conn_.get()));
    }
    return {};
}

std::expected<std::optional<Event>, X11Error> Connection::polled(xcb_generic_event_t* e) const {
    // A null event means either that no event is waiting or that the connection broke; `check`
    // tells the two apart.
    if (e != nullptr) return Event(e);
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    return std::nullopt;
}

std::expected<std::optional<Event>, X11Error> Connection::poll_event() const {
    return polled(xcb_poll_for_event(conn_.get()));
}

std::expected<std::optional<Event>, X11Error> Connection::poll_queued_event() const {
    return polled(xcb_poll_for_queued_event(conn_.get()));
}

std::expected<Event, X11Error> Connection::wait_event() const {
    if (xcb_generic_event_t* e = xcb_wait_for_event(conn_.get())) {
        return Event(e);
    }
    // A blocking wait returns null only when the connection has failed.
    return std::unexpected(X11Error::from_connection(conn_.get()));
}

std::expected<std::uint32_t, X11Error> Connection::generate_id() const {
    std::uint32_t id = xcb_generate_id(conn_.get());
    // libxcb signals failure with an all-ones id. If the error code is then zero, the id range is
    // used up rather than the connection being broken.
    if (id == static_cast<std::uint32_t>(-1)) {
        if (int code = ConnectionError::code_of(conn_.get()); code != 0) {
            return std::unexpected(X11Error::ReplyOrId(ReplyOrIdError{ConnectionError{code}}));
        }
        return std::unexpected(X11Error::ReplyOrId(ReplyOrIdError{ReplyOrIdError::IdsExhausted{}}));
    }
    return id;
}

}  // namespace tovik_x11::connection
