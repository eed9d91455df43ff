/*
 * Gives the GPU tests an X window to draw into and a way to read it back, plus an Xlib display.
 * TestWindow opens its own xcb connection on DISPLAY, creates an override-redirect window on the
 * screen's root visual, and blocks on events until the server reports the map; resize blocks the
 * same way for the new size. pixel reads one pixel with GetImage and decodes it by the reply's
 * depth, and settled_pixel polls pixel until it is near the expected colour. XlibDisplay loads
 * libX11 at run time and looks up each function by name when it is called. A static initializer
 * also keeps some driver libraries mapped for the whole run.
 */
#include "platform/gpu/tests/x11_window.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::gpu::testing {

// A null display name makes xcb use DISPLAY and report the screen it names in screen_number.
TestWindow::TestWindow(uint16_t width, uint16_t height) {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_) != 0) {
        throw std::runtime_error("cannot connect to the X server");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The setup lists screens in order, so the iterator is stepped screen_number times to reach
    // the one DISPLAY named.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&it);
    }
    xcb_screen_t* screen = it.data;
    window_ = xcb_generate_id(conn_);
    visual_ = screen->root_visual;
    // Values must follow the mask bits in ascending order: back pixel, override redirect, event
    // mask. Override redirect keeps a window manager from moving or decorating the window, and
    // structure-notify delivers the MapNotify and ConfigureNotify events waited for below.
    uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    for (;;) {
        xcb_generic_event_t* e = xcb_wait_for_event(conn_);
        if (e == nullptr) {
            throw std::runtime_error("X connection lost while mapping");
        }
        // The high bit of response_type marks events sent with SendEvent, so it is masked off
        // before comparing.
        bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        // Events from xcb_wait_for_event are malloc'd and belong to the caller; every event before
        // the MapNotify is dropped.
        std::free(e);
        if (mapped) {
            break;
        }
    }
}

TestWindow::~TestWindow() {
    xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
}

void TestWindow::resize(uint16_t width, uint16_t height) {
    uint32_t values[] = {width, height};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(conn_);
    for (;;) {
        xcb_generic_event_t* e = xcb_wait_for_event(conn_);
        if (e == nullptr) {
            throw std::runtime_error("X connection lost while resizing");
        }
        bool done = false;
        if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
            auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
            // Only a ConfigureNotify for this window at exactly the requested size ends the wait;
            // notifications for other windows or intermediate sizes are skipped.
            done = c->window == window_ && c->width == width && c->height == height;
        }
        std::free(e);
        if (done) {
            break;
        }
    }
}

Rgb TestWindow::pixel(int x, int y) {
    // A 1x1 Z-pixmap image with all planes (~0u) gives one whole pixel value.
    xcb_get_image_cookie_t cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, static_cast<int16_t>(x),
                                                  static_cast<int16_t>(y), 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(conn_, cookie, &error);
    if (reply == nullptr) {
        // The error may be null; std::free accepts that.
        std::free(error);
        throw std::runtime_error("GetImage failed");
    }
    const uint8_t* data = xcb_get_image_data(reply);
    // Little-endian pixels: 5-6-5 in 16 bits, 10-10-10 or 8-8-8 in 32; read as 8-bit channels.
    const uint8_t depth = reply->depth;
    uint32_t v = 0;
    // A depth-16 pixel fills two bytes, and every other depth is read as four.
    std::memcpy(&v, data, depth == 16 ? 2 : 4);
    std::free(reply);
    // Scales a value of `bits` bits to 0..255, rounded to nearest: a 5-bit 16 gives (16*255 + 15)
    // / 31 = 132.
    auto scaled = [](uint32_t value, int bits) { return static_cast<int>((value * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1)); };
    switch (depth) {
        case 16: return {scaled(v >> 11 & 31, 5), scaled(v >> 5 & 63, 6), scaled(v & 31, 5)};
        case 30: return {scaled(v >> 20 & 1023, 10), scaled(v >> 10 & 1023, 10), scaled(v & 1023, 10)};
        // Depths 24 and 32, and any other depth, are read as 8-8-8 with red in bits 16..23.
        default: return {static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 8 & 255), static_cast<int>(v & 255)};
    }
}

Rgb TestWindow::settled_pixel(int x, int y, Rgb expected, int tolerance) {
    Rgb got = pixel(x, y);
    // At most 100 re-reads 20 ms apart. The last read is returned even if it never came near, so
    // the caller's own check reports the colour actually seen.
    for (int i = 0; i < 100 && !near(got, expected, tolerance); ++i) {
        usleep(20'000);
        got = pixel(x, y);
    }
    return got;
}

namespace {
using OpenFn = void* (*)(const char*);
using ScreenFn = int (*)(void*);
using SyncFn = int (*)(void*, int);
using CloseFn = int (*)(void*);
}  // namespace

XlibDisplay::XlibDisplay() {
    // RTLD_LOCAL keeps libX11's symbols out of the global namespace, so every call below goes
    // through dlsym.
    lib_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
        throw std::runtime_error("cannot load libX11");
    }
    display_ = reinterpret_cast<OpenFn>(dlsym(lib_, "XOpenDisplay"))(nullptr);
    if (display_ == nullptr) {
        throw std::runtime_error("XOpenDisplay failed");
    }
    // The default screen of the display that was opened.
    screen_ = reinterpret_cast<ScreenFn>(dlsym(lib_, "XDefaultScreen"))(display_);
}

XlibDisplay::~XlibDisplay() {
    // The display is closed through XCloseDisplay, looked up at this point.
    reinterpret_cast<CloseFn>(dlsym(lib_, "XCloseDisplay"))(display_);
}

void XlibDisplay::sync() {
    // The 0 is False for discard: it waits until the server has handled every request, and queued
    // events stay queued.
    reinterpret_cast<SyncFn>(dlsym(lib_, "XSync"))(display_, 0);
}

bool near(Rgb a, Rgb b, int tolerance) {
    // The bound is inclusive in each channel.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string to_string(Rgb c) {
    return fmt::format("({}, {}, {})", c.r, c.g, c.b);
}

}  // namespace kelvane::gpu::testing

namespace {
// The Vulkan loader unloads drivers and layers when an instance goes; kept mapped,
// their own leaks stay attributable to them (and suppressed by name, tests/lsan.supp).
[[maybe_unused]] const bool drivers_pinned = [] {
    // RTLD_NODELETE keeps each library mapped after the Vulkan loader closes it. A library that is
    // not installed just fails to open, and that failure is ignored.
    for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so", "libEGL_mesa.so.0",
                            "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();
}  // namespace
