#pragma once

// Test windows on plain libxcb, pixels read back from the X server, and the private
// Xlib display opened at run time, for the GPU tests.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>

namespace kelvane::gpu::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

class TestWindow {
public:
    // Creates and maps a window on DISPLAY and waits until it is viewable.
    TestWindow(uint16_t width, uint16_t height);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    uint32_t id() const { return window_; }
    uint32_t visual() const { return visual_; }
    // Resizes and waits for the server to report the new size (which it does not for
    // the size the window has).
    void resize(uint16_t width, uint16_t height);
    // The window's pixel as the server holds it.
    Rgb pixel(int x, int y);
    // Presentation may reach the server a little after present() returns: reads
    // until the pixel is near `expected` or two seconds have passed; the last read.
    Rgb settled_pixel(int x, int y, Rgb expected, int tolerance = 2);

private:
    xcb_connection_t* conn_ = nullptr;
    uint32_t window_ = 0;
    uint32_t visual_ = 0;
    uint16_t width_ = 0, height_ = 0;
};

// XOpenDisplay(NULL) through a dlopen'd libX11.
class XlibDisplay {
public:
    XlibDisplay();
    ~XlibDisplay();
    XlibDisplay(const XlibDisplay&) = delete;
    XlibDisplay& operator=(const XlibDisplay&) = delete;
    void* display() const { return display_; }
    int screen() const { return screen_; }
    void sync();

private:
    void* lib_ = nullptr;
    void* display_ = nullptr;
    int screen_ = 0;
};

// Within `tolerance` in every channel.
bool near(Rgb a, Rgb b, int tolerance = 2);
std::string to_string(Rgb c);

}  // namespace kelvane::gpu::testing
