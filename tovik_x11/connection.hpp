#pragma once

// `Connection`: the X11 connection with its screen and visuals, atoms, requests,
// error checks and events (`Event`).

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "tovik_x11/error.hpp"

namespace tovik_x11::connection {

using error::X11Error;

struct VisualType {
    std::uint32_t visual_id = 0;
    std::uint8_t class_ = 0;  // XCB_VISUAL_CLASS_*; TrueColor is 4
    std::uint8_t bits_per_rgb_value = 0;
    std::uint16_t colormap_entries = 0;
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
};

struct Depth {
    std::uint8_t depth = 0;
    std::vector<VisualType> visuals;
};

// A copy of one SCREEN record of the connection set-up.
struct Screen {
    std::uint32_t root = 0;
    std::uint32_t default_colormap = 0;
    std::uint32_t white_pixel = 0;
    std::uint32_t black_pixel = 0;
    std::uint32_t current_input_masks = 0;
    std::uint16_t width_in_pixels = 0;
    std::uint16_t height_in_pixels = 0;
    std::uint16_t width_in_millimeters = 0;
    std::uint16_t height_in_millimeters = 0;
    std::uint16_t min_installed_maps = 0;
    std::uint16_t max_installed_maps = 0;
    std::uint32_t root_visual = 0;
    std::uint8_t backing_stores = 0;
    bool save_unders = false;
    std::uint8_t root_depth = 0;
    std::vector<Depth> allowed_depths;

    static Screen from(const xcb_screen_t& s);
};

// One event as libxcb decoded it, owned. The type code says which xcb struct it is:
//
//   switch (event.type()) {
//   case XCB_KEY_PRESS: { const auto& e = event.as<xcb_key_press_event_t>(); ... }
//   case XCB_CLIENT_MESSAGE: { const auto& e = event.as<xcb_client_message_event_t>(); ... }
//   case 0: { const auto& e = event.as<xcb_generic_error_t>(); ... }  // an X error
//   }
class Event {
public:
    // Takes ownership of an event that libxcb allocated.
    explicit Event(xcb_generic_event_t* raw) : raw_(raw) {}

    // The event code without the sent-event bit: XCB_KEY_PRESS, XCB_CONFIGURE_NOTIFY, ...; 0 for an X error.
    std::uint8_t type() const { return raw_->response_type & 0x7f; }
    // Whether another client sent it with SendEvent.
    bool sent() const { return (raw_->response_type & 0x80) != 0; }
    bool is_error() const { return type() == 0; }

    // The event as its xcb struct; the caller has checked `type()`. Every core event
    // and error occupies the full 32-byte event, so the cast never reads past it.
    template <typename T>
    const T& as() const {
        static_assert(sizeof(T) <= sizeof(xcb_generic_event_t));
        return *reinterpret_cast<const T*>(raw_.get());
    }

    const xcb_generic_event_t* raw() const { return raw_.get(); }

    // "KeyPress", "ClientMessage", "Error", or "Event(type 85)" for codes beyond the core protocol.
    std::string name() const;

private:
    struct Free {
        void operator()(xcb_generic_event_t* e) const { std::free(e); }
    };
    std::unique_ptr<xcb_generic_event_t, Free> raw_;
};

// "KeyPress" for XCB_KEY_PRESS and so on; null for codes beyond the core protocol.
const char* event_type_name(std::uint8_t type);

// A handle on one X11 connection. Copies (and `clone()`) share the connection, which
// closes when the last handle is dropped; each copy carries the screen record and number.
class Connection {
public:
    // Connects to the display that `display_name` names, or with none to the one that
    // DISPLAY names, with the usual authentication.
    static std::expected<Connection, X11Error> connect(std::optional<std::string_view> display_name = std::nullopt);

    Connection clone() const { return *this; }

    std::expected<std::uint32_t, X11Error> intern_atom(std::string_view name, bool only_if_exists) const;

    // Writes every buffered request to the server.
    std::expected<void, X11Error> flush() const;
    // The next event already read or readable without blocking; none when there is none.
    std::expected<std::optional<Event>, X11Error> poll_event() const;
    // The next event already read (for instance while waiting for a reply), without
    // reading the socket; none when there is none.
    std::expected<std::optional<Event>, X11Error> poll_queued_event() const;
    // Blocks until the next event arrives.
    std::expected<Event, X11Error> wait_event() const;

    // `Connection` when the connection has broken, for requests sent through `xcb()`.
    std::expected<void, X11Error> check() const;
    // A fresh resource id; `ReplyOrId` when none is left or the connection broke.
    std::expected<std::uint32_t, X11Error> generate_id() const;

    const Screen& screen() const { return screen_; }
    std::uint64_t screen_num() const { return screen_num_; }
    // The socket, for polling beside other descriptors.
    int fd() const { return xcb_get_file_descriptor(conn_.get()); }
    // The libxcb connection, for requests the toolkit has no call for.
    xcb_connection_t* xcb() const { return conn_.get(); }
    // How many handles share the connection.
    long use_count() const { return conn_.use_count(); }

private:
    Connection(Screen screen, std::shared_ptr<xcb_connection_t> conn, std::uint64_t screen_num)
        : screen_(std::move(screen)), conn_(std::move(conn)), screen_num_(screen_num) {}
    // `e` as the polled event; without one, the connection's error or none.
    std::expected<std::optional<Event>, X11Error> polled(xcb_generic_event_t* e) const;

    Screen screen_;
    std::shared_ptr<xcb_connection_t> conn_;
    std::uint64_t screen_num_ = 0;
};

}  // namespace tovik_x11::connection

// `fmt::format("{}", event)` prints the event's type name only.
template <>
struct fmt::formatter<tovik_x11::connection::Event> : fmt::formatter<std::string> {
    auto format(const tovik_x11::connection::Event& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.name(), ctx);
    }
};
