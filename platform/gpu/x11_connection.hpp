#pragma once

// A connection of its own to the X server, for putting frames into one window: the
// window's depth and pixel layout, a graphics context, and the first failure the server
// reported. Errors of the requests sent on it arrive as events, so that nothing waits
// for them.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/x11_pixels.hpp"

namespace kelvane::gpu::detail {

class WindowConnection {
public:
    // Null when the window's pixels cannot be served (no server, a window that is gone,
    // pixels that are not true colour in 16 or 32 bits); `reason` says why. A
    // `visual_id` of 0 is asked of the server.
    static std::unique_ptr<WindowConnection> open(const std::string& display_name, std::uint32_t window,
                                                  std::uint32_t visual_id, std::string& reason);
    ~WindowConnection();
    WindowConnection(const WindowConnection&) = delete;
    WindowConnection& operator=(const WindowConnection&) = delete;

    // Takes the events that have arrived; an error among them, or a broken connection,
    // is a failure.
    void drain_events();
    // Keeps the first failure.
    void fail(std::string what);
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    xcb_connection_t* const conn;
    const xcb_window_t window;
    xcb_gcontext_t gc = 0;
    std::uint8_t depth = 0;
    PixelLayout layout;

private:
    WindowConnection(xcb_connection_t* conn, xcb_window_t window) : conn(conn), window(window) {}
    std::string failure_;
};

}  // namespace kelvane::gpu::detail
