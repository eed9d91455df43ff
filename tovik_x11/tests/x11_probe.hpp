#pragma once

// Helpers for tests against a real X server, for the toolkit's tests and those of the
// layers above it: the display names, a connection or abort, a bounded event wait, and
// a second client that reads back what the toolkit did.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "tovik_x11/connection.hpp"

namespace probe {

using tovik_x11::connection::Connection;
using tovik_x11::connection::Event;

inline std::string bare_display() {
    const char* d = std::getenv("KELVANE_TEST_BARE_DISPLAY");
    return d != nullptr ? d : "";
}

// A connection to `display`, or to $DISPLAY when none is named; aborts when it fails.
inline Connection connect_or_die(const std::optional<std::string>& display = std::nullopt) {
    auto conn = display ? Connection::connect(*display) : Connection::connect();
    if (!conn) {
        const std::string to = display ? " to " + *display : "";
        std::fprintf(stderr, "cannot connect%s: %s\n", to.c_str(), kelvane::Error(conn.error()).report().c_str());
        std::abort();
    }
    return std::move(*conn);
}

// Every request sent so far has been processed once a reply has come back.
inline void sync(const Connection& conn) {
    auto atom = conn.intern_atom("WM_NAME", true);
    ASSERT_TRUE(atom.has_value());
}

// The first event that matches, read within a generous bound; other events are dropped.
inline std::optional<Event> next_event(const Connection& conn, const std::function<bool(const Event&)>& wanted,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!conn.flush()) {
        return std::nullopt;
    }
    while (true) {
        auto event = conn.poll_event();
        if (!event) {
            return std::nullopt;
        }
        if (*event) {
            if (wanted(**event)) {
                return std::move(**event);
            }
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd pfd{conn.fd(), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

struct Property {
    std::uint32_t type = 0;  // 0 when the property does not exist
    std::uint8_t format = 0;
    std::string bytes;

    std::vector<std::uint32_t> values32() const {
        std::vector<std::uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
};

// A second client on the same display.
class Probe {
public:
    explicit Probe(const std::string& display) : conn_(connect_or_die(display)) {}

    xcb_connection_t* c() const { return conn_.xcb(); }
    const Connection& conn() const { return conn_; }

    std::uint32_t atom(const std::string& name) const { return conn_.intern_atom(name, false).value(); }

    Property property(std::uint32_t window, const std::string& name) const {
        auto cookie = xcb_get_property(c(), 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
        auto* reply = xcb_get_property_reply(c(), cookie, nullptr);
        Property p;
        if (reply != nullptr) {
            p.type = reply->type;
            p.format = reply->format;
            p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        return p;
    }

    // The window's attributes, or the X error code when the request failed.
    struct Attributes {
        std::uint8_t error = 0;
        std::uint8_t map_state = 0;
        bool override_redirect = false;
        std::uint32_t all_event_masks = 0;
        std::uint32_t visual = 0;
        std::uint32_t colormap = 0;
    };
    Attributes attributes(std::uint32_t window) const {
        xcb_generic_error_t* err = nullptr;
        auto* r = xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), window), &err);
        Attributes a;
        if (r == nullptr) {
            a.error = err != nullptr ? err->error_code : 255;
            std::free(err);
            return a;
        }
        a.map_state = r->map_state;
        a.override_redirect = r->override_redirect != 0;
        a.all_event_masks = r->all_event_masks;
        a.visual = r->visual;
        a.colormap = r->colormap;
        std::free(r);
        return a;
    }

    struct Geometry {
        std::int16_t x = 0, y = 0;
        std::uint16_t width = 0, height = 0, border_width = 0;
        std::uint8_t depth = 0;
    };
    Geometry geometry(std::uint32_t window) const {
        auto* r = xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr);
        Geometry g;
        if (r != nullptr) {
            g = Geometry{r->x, r->y, r->width, r->height, r->border_width, r->depth};
            std::free(r);
        }
        return g;
    }

    // Children of the root, bottom to top.
    std::vector<std::uint32_t> stacking() const {
        auto* r = xcb_query_tree_reply(c(), xcb_query_tree(c(), conn_.screen().root), nullptr);
        std::vector<std::uint32_t> out;
        if (r != nullptr) {
            auto* kids = xcb_query_tree_children(r);
            out.assign(kids, kids + xcb_query_tree_children_length(r));
            std::free(r);
        }
        return out;
    }

    // The X error code of a QueryColors on the colormap; 0 when it exists.
    std::uint8_t colormap_error(std::uint32_t colormap) const {
        xcb_generic_error_t* err = nullptr;
        auto* r = xcb_query_colors_reply(c(), xcb_query_colors(c(), colormap, 0, nullptr), &err);
        std::free(r);
        std::uint8_t code = err != nullptr ? err->error_code : 0;
        std::free(err);
        return code;
    }

private:
    Connection conn_;
};

}  // namespace probe
