/*
 * Opens an X server connection for one existing window, works out how that window's pixels are
 * laid out, and records X failures that surface later. open connects, resolves the window's visual
 * (asking the server when none is given), matches it against the setup's screens and pixmap
 * formats, turns the result into a PixelLayout, then creates a graphics context with exposures
 * off. drain_events empties the event queue and passes any X error or a broken connection to fail,
 * which keeps only the first one.
 */
#include "platform/gpu/x11_connection.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace kelvane::gpu::detail {
namespace {

struct Visual {
    const xcb_visualtype_t* type = nullptr;
    std::uint8_t depth = 0;
};

// Walks every screen, depth and visual in the setup and returns the first visual with this id plus
// its depth, or an empty Visual with a null type when none matches.
Visual find_visual(const xcb_setup_t* setup, xcb_visualid_t id) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0; xcb_screen_next(&screens)) {
        for (auto d = xcb_screen_allowed_depths_iterator(screens.data); d.rem > 0; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == id) return {v.data, d.data->depth};
            }
        }
    }
    return {};
}

// The window's pixels as the setup describes them; none for a visual it does not list.
std::optional<PixelFormat> pixel_format(const xcb_setup_t* setup, xcb_visualid_t id) {
    const Visual visual = find_visual(setup, id);
    if (visual.type == nullptr) return std::nullopt;
    PixelFormat f;
    f.depth = visual.depth;
    // If several pixmap formats share the depth the last one wins; with none, bits_per_pixel and
    // scanline_pad stay as PixelFormat initialises them.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == visual.depth) {
            f.bits_per_pixel = it.data->bits_per_pixel;
            f.scanline_pad = it.data->scanline_pad;
        }
    }
    f.true_colour = visual.type->_class == XCB_VISUAL_CLASS_TRUE_COLOR;
    f.red_mask = visual.type->red_mask;
    f.green_mask = visual.type->green_mask;
    f.blue_mask = visual.type->blue_mask;
    f.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    return f;
}

}  // namespace

std::unique_ptr<WindowConnection> WindowConnection::open(const std::string& display_name, std::uint32_t window,
                                                         std::uint32_t visual_id, std::string& reason) {
    xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
    // Wrapped before the error check so the destructor disconnects c on every early return, since
    // xcb_connect returns a connection object even when it fails.
    std::unique_ptr<WindowConnection> out(new WindowConnection(c, window));
    if (xcb_connection_has_error(c) != 0) {
        reason = "cannot connect to the X server";
        return nullptr;
    }
    // Zero means no visual was given, so the window's own visual is fetched with a blocking round
    // trip.
    if (visual_id == 0) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        if (attributes == nullptr) {
            reason = "the window is gone";
            return nullptr;
        }
        visual_id = attributes->visual;
        std::free(attributes);
    }
    const std::optional<PixelFormat> format = pixel_format(xcb_get_setup(c), visual_id);
    const std::optional<PixelLayout> layout = format ? pixel_layout(*format) : std::nullopt;
    if (!layout) {
        // Reports depth 0 when the setup does not list the visual.
        reason = fmt::format("depth {} has no true-colour 16 or 32-bit pixels", format ? format->depth : 0);
        return nullptr;
    }
    out->depth = format->depth;
    out->layout = *layout;
    out->gc = xcb_generate_id(c);
    const std::uint32_t no_exposures = 0;
    // With graphics exposures off, requests using this context add no exposure events to the
    // queue.
    xcb_create_gc(c, out->gc, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    return out;
}

WindowConnection::~WindowConnection() {
    // gc is still 0 when open returned before creating it.
    if (gc != 0 && xcb_connection_has_error(conn) == 0) xcb_free_gc(conn, gc);
    xcb_disconnect(conn);
}

void WindowConnection::drain_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        // A response_type of 0 marks an X error rather than an event.
        if (event->response_type == 0) {
            const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
            fail(fmt::format("the X server refused a request (X error {}, major {}, minor {})", error->error_code,
                             error->major_code, error->minor_code));
        }
        std::free(event);
    }
    // Checked after the loop because xcb_poll_for_event also returns null once the connection has
    // broken.
    if (xcb_connection_has_error(conn) != 0) fail("the connection to the X server broke");
}

void WindowConnection::fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
}

}  // namespace kelvane::gpu::detail
