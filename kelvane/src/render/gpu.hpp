#pragma once

// The GPU context: a private Xlib display (Xlib opened at run time), the GPU surface
// on the terminal's window, the device and queue, and the surface configuration.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

struct _XDisplay;

namespace kelvane::render::gpu {

namespace api = ::kelvane::gpu;
using XDisplay = ::_XDisplay;

// The four Xlib functions the context uses, from the library opened at run time.
struct Xlib {
    void* library = nullptr;  // stays loaded for the life of the process
    XDisplay* (*XOpenDisplay)(const char* name) = nullptr;
    int (*XDefaultScreen)(XDisplay* display) = nullptr;
    int (*XSync)(XDisplay* display, int discard) = nullptr;
    int (*XCloseDisplay)(XDisplay* display) = nullptr;
    // For a lost server: Xlib's I/O error handler, and (libX11 1.7 and later) the
    // handler that replaces its exit; absent when the library lacks them.
    int (*(*XSetIOErrorHandler)(int (*)(XDisplay*)))(XDisplay*) = nullptr;
    void (*XSetIOErrorExitHandler)(XDisplay* display, void (*)(XDisplay*, void*), void* data) = nullptr;
    int (*XConnectionNumber)(XDisplay* display) = nullptr;
    int (*XPending)(XDisplay* display) = nullptr;
    int (*XDefaultDepth)(XDisplay* display, int screen) = nullptr;
};

// Xlib reports a lost server only through a process-wide handler that must not return
// unless an exit handler is installed too. With both, the failing call returns, the
// display is marked lost and the caller ends through its own error path. Without an
// exit handler (libX11 before 1.7) the handler cannot return: it runs `cleanup`
// (given here; for instance removing the control socket), prints the error report and
// ends the process with status 1.
void set_display_loss_cleanup(std::function<void()> cleanup);

// The first of `names` that opens and has all four functions.
std::optional<Xlib> load_xlib(std::initializer_list<const char*> names = {"libX11.so.6", "libX11.so"});

// The terminal's window as its creator knows it.
struct WindowTarget {
    uint32_t id = 0;
    uint32_t visual = 0;  // 0: unknown
};

struct XlibWindowHandle {
    XDisplay* display = nullptr;
    uint32_t window = 0;
    int32_t screen = 0;
    uint32_t visual = 0;

    api::XlibWindowHandle window_handle() const { return {window, visual}; }
    api::XlibDisplayHandle display_handle() const { return {display, screen}; }
};

class GpuError {
public:
    // Failure: a GPU-layer call failed (`api::Failure`), with its message. X11Display:
    // the private display could not be opened, or (`display_lost`) its server has gone.
    enum class Kind { NoAdapter, DeviceRequest, CreateSurface, Surface, X11Display, XlibLoad, Failure };

    static GpuError no_adapter() { return GpuError(Kind::NoAdapter); }
    // No adapter, for a reason told after the display text.
    static GpuError no_adapter(std::string reason) { return GpuError(Kind::NoAdapter, std::move(reason)); }
    static GpuError device_request(const api::RequestDeviceError& e) {
        return GpuError(Kind::DeviceRequest, e.to_string());
    }
    static GpuError create_surface(const api::CreateSurfaceError& e) {
        GpuError error(Kind::CreateSurface, e.to_string());
        error.causes_ = e.causes();
        return error;
    }
    static GpuError surface(api::SurfaceError e);
    static GpuError x11_display() { return GpuError(Kind::X11Display); }
    // Reported as the toolkit reports its own connection to a server that has gone.
    static GpuError display_lost();
    static GpuError xlib_load() { return GpuError(Kind::XlibLoad); }
    static GpuError failure(const api::Failure& e) { return GpuError(Kind::Failure, e.what()); }

    Kind kind() const { return kind_; }
    bool is_display_lost() const { return display_lost_; }
    // "failed to request device: ..." and the other display texts.
    std::string to_string() const;
    // The kind's name with its payload in parentheses: "Surface(Outdated)".
    std::string debug() const;
    // The display text, with the wrapped GPU-layer error as its source.
    Error to_error() const;

private:
    explicit GpuError(Kind kind, std::string source = {}) : kind_(kind), source_(std::move(source)) {}
    // Whether the kind wraps an error of the GPU layer (its text is `source_`).
    bool wraps() const;

    Kind kind_;
    // The wrapped error's display text, or the reason no adapter was found.
    std::string source_;
    std::vector<std::string> causes_;                          // CreateSurface: the back ends' reasons
    api::SurfaceError surface_ = api::SurfaceError::Timeout;  // Surface
    bool display_lost_ = false;                                // X11Display
};

// The surface choices, first match in the offered order.
// The first sRGB format, else the first; none when nothing is offered.
std::optional<api::TextureFormat> choose_format(std::span<const api::TextureFormat> formats);
// Opaque when offered, else the first; none when nothing is offered.
std::optional<api::CompositeAlphaMode> choose_alpha_mode(std::span<const api::CompositeAlphaMode> modes);
// Mailbox when offered, else Fifo (which every surface offers).
api::PresentMode choose_present_mode(std::span<const api::PresentMode> modes);
// "[Opaque, PreMultiplied]"
std::string alpha_modes_text(std::span<const api::CompositeAlphaMode> modes);

class GpuContext {
public:
    // Opens the private display, creates the surface on `window`, the adapter, device
    // and queue, and configures the surface for `width` x `height`. Blocking.
    static std::expected<GpuContext, GpuError> create(WindowTarget window, uint32_t width, uint32_t height);
    // The same with an Xlib already loaded (or not: XlibLoad).
    static std::expected<GpuContext, GpuError> create_with(std::optional<Xlib> xlib, WindowTarget window,
                                                           uint32_t width, uint32_t height);

    GpuContext(GpuContext&& other) noexcept;
    GpuContext& operator=(GpuContext&& other) noexcept;
    GpuContext(const GpuContext&) = delete;
    GpuContext& operator=(const GpuContext&) = delete;
    // Releases the device, the queue and the surface, then closes the display.
    ~GpuContext();

    // XSync on the private display, discarding nothing; nothing once the display is lost.
    void sync() const;
    // Whether the connection of the private display was found broken (by Xlib, or by a
    // look at its socket before a request).
    bool display_lost() const;
    // Looks at the display's socket first: the driver's image upload on a present
    // never ends once the server has gone.
    bool check_display_lost() const;
    // Whether the server has closed the display's socket; a display found broken while
    // it has not was broken on our side (by Xlib or the driver), not by the server.
    bool server_hung_up() const;
    static void note_display_lost();
    // Sets the configuration's size for a window of `width` x `height`, at most what
    // the device serves on a side: the part of a larger window beyond it is not drawn.
    // The window's own size goes with it. Logged at WARN when a window first becomes
    // too large.
    void set_surface_size(uint32_t width, uint32_t height);

    Xlib xlib;
    XDisplay* display = nullptr;
    std::shared_ptr<api::Surface> surface;
    std::shared_ptr<api::Device> device;
    std::shared_ptr<api::Queue> queue;
    api::SurfaceConfiguration config;

private:
    GpuContext() = default;
    void release();
    bool clamped_ = false;
};

}  // namespace kelvane::render::gpu
