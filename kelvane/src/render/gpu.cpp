/*
 * Loads Xlib at run time and builds the GPU context: a private display, a surface on the given
 * window, an adapter, a device and queue, and a surface configuration chosen from what the surface
 * offers. create_with opens the display, installs the I/O error handlers, then creates the
 * surface, adapter and device in that order and returns a GpuError at the first failure, while the
 * partly built context closes the display when it is destroyed. A lost X server is kept in one
 * process-wide flag, set by the Xlib handler or after a poll of the display's socket. release,
 * sync and the renderer read that flag before they send requests. GpuError records the kind of
 * failure and turns it into display text, a debug form or a chained Error.
 */
#include "render/gpu.hpp"

#include <dlfcn.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/util/text.hpp"
#include "tovik_x11/error.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::render::gpu";
}

namespace kelvane::render::gpu {

// Tries the names in order. A library that opens but lacks any of XOpenDisplay, XDefaultScreen,
// XSync or XCloseDisplay is closed again and the next name is tried. The other five pointers may
// stay null, so callers test them before use. An empty list, or a list where no name fits, gives
// nullopt. The library that is returned is never closed here.
std::optional<Xlib> load_xlib(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they are reached
        // only through the pointers taken below. RTLD_NOW resolves them all when the library
        // opens.
        void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            continue;
        }
        Xlib x;
        x.library = lib;
        x.XOpenDisplay = reinterpret_cast<decltype(x.XOpenDisplay)>(dlsym(lib, "XOpenDisplay"));
        x.XDefaultScreen = reinterpret_cast<decltype(x.XDefaultScreen)>(dlsym(lib, "XDefaultScreen"));
        x.XSync = reinterpret_cast<decltype(x.XSync)>(dlsym(lib, "XSync"));
        x.XCloseDisplay = reinterpret_cast<decltype(x.XCloseDisplay)>(dlsym(lib, "XCloseDisplay"));
        x.XSetIOErrorHandler = reinterpret_cast<decltype(x.XSetIOErrorHandler)>(dlsym(lib, "XSetIOErrorHandler"));
        x.XSetIOErrorExitHandler =
            reinterpret_cast<decltype(x.XSetIOErrorExitHandler)>(dlsym(lib, "XSetIOErrorExitHandler"));
        x.XConnectionNumber = reinterpret_cast<decltype(x.XConnectionNumber)>(dlsym(lib, "XConnectionNumber"));
        x.XPending = reinterpret_cast<decltype(x.XPending)>(dlsym(lib, "XPending"));
        x.XDefaultDepth = reinterpret_cast<decltype(x.XDefaultDepth)>(dlsym(lib, "XDefaultDepth"));
        if (x.XOpenDisplay != nullptr && x.XDefaultScreen != nullptr && x.XSync != nullptr &&
            x.XCloseDisplay != nullptr) {
            return x;
        }
        dlclose(lib);
    }
    return std::nullopt;
}

// ---- A lost X server

namespace {

// Shared by every GpuContext in the process and only ever set to true in this file. Because Xlib's
// handler is process-wide, a loss seen on any private display marks every context that holds a
// display as lost.
std::atomic<bool> display_connection_lost{false};
// Set by the first create_with that finds XSetIOErrorExitHandler. After that, on_display_io_error
// returns instead of ending the process.
std::atomic<bool> exit_handler_installed{false};
// Empty until set_display_loss_cleanup is called. It is run only on the path that calls _exit.
std::function<void()> display_loss_cleanup;

// Receives the null data pointer given when it was installed, and ignores both arguments.
void on_display_io_error_exit(XDisplay*, void*) {
    // Returning lets the failing Xlib call return; the display stays marked broken
    // and later calls on it do nothing.
}

// Records the loss first, so display_lost() is already true even on the path that exits. Without
// an exit handler, it runs the cleanup, prints the report and calls _exit(1), which skips atexit
// handlers and static destructors.
int on_display_io_error(XDisplay*) {
    GpuContext::note_display_lost();
    if (!exit_handler_installed) {
        // Xlib would end the process as soon as this returns.
        if (display_loss_cleanup) display_loss_cleanup();
        std::fputs("Error: lost the connection to the X server\n", stderr);
        std::fflush(stderr);
        ::_exit(1);
    }
    return 0;
}

}  // namespace

void set_display_loss_cleanup(std::function<void()> cleanup) { display_loss_cleanup = std::move(cleanup); }

// False for a moved-from or released context, whose display is null, even after the flag is set.
bool GpuContext::display_lost() const { return display != nullptr && display_connection_lost; }

namespace {

// Built once, on first use. It wraps the toolkit's connection error with XCB_CONN_ERROR, so a lost
// private display reads like the toolkit's own lost connection.
const Error& lost_display_error() {
    static const Error error = tovik_x11::error::X11Error::Connection(tovik_x11::error::ConnectionError{XCB_CONN_ERROR});
    return error;
}

// Whether the server has closed the display's socket; Xlib itself learns that only
// from a failing request.
bool socket_hung_up(const Xlib& xlib, XDisplay* display) {
    if (xlib.XConnectionNumber == nullptr) return false;
    // A timeout of 0 keeps poll from blocking. POLLRDHUP asks for the peer's shutdown of its
    // writing side, and poll reports POLLHUP and POLLERR without being asked. Without
    // XConnectionNumber no look is possible, so the socket counts as open.
    pollfd fd{xlib.XConnectionNumber(display), POLLRDHUP, 0};
    // A poll that fails (-1) or finds nothing (0) counts as no hang-up.
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Lets Xlib find out that the server has gone without sending a request (a request
// on a broken display makes Xlib complain on standard error): reading the socket
// fails, and the connection is marked broken for the driver too, which would
// otherwise wait for the server. Our handler notes the loss.
void notice_hang_up(const Xlib& xlib, XDisplay* display) {
    // note_display_lost runs whether or not XPending exists or the handler fired, so the flag is
    // set either way. Its exchange keeps the error log to one line.
    if (xlib.XPending != nullptr) xlib.XPending(display);
    GpuContext::note_display_lost();
}

}  // namespace

// Once the loss is known, the socket is not polled again. Otherwise a hang-up found now is passed
// to Xlib and to the flag before the result is read.
bool GpuContext::check_display_lost() const {
    if (!display_lost() && socket_hung_up(xlib, display)) notice_hang_up(xlib, display);
    return display_lost();
}

// Reads only the socket and changes no state. display_error uses it to tell a server that has gone
// from a connection broken on this side.
bool GpuContext::server_hung_up() const { return display != nullptr && socket_hung_up(xlib, display); }

void GpuContext::sync() const {
    // Uses check_display_lost rather than display_lost, so a server that closed the socket since
    // the last call is caught before XSync sends a request and waits for the reply. A discard of 0
    // keeps queued events.
    if (!check_display_lost()) xlib.XSync(display, 0);
}

void GpuContext::note_display_lost() {
    // exchange returns the previous value, so only the first caller logs, whether that is the
    // handler or a socket check. Later calls find true and stay silent.
    if (!display_connection_lost.exchange(true)) {
        KLOG_ERROR("lost the connection to the X server (private display)");
    }
}

// ---- GpuError

GpuError GpuError::surface(api::SurfaceError e) {
    // Keeps the enum as well as its text, because debug() prints the enumerator's name rather than
    // the text.
    GpuError error(Kind::Surface, std::string(api::surface_error_text(e)));
    error.surface_ = e;
    return error;
}

// The flag makes to_string and to_error give the shared lost-display error instead of "failed to
// open X11 display".
GpuError GpuError::display_lost() {
    GpuError error(Kind::X11Display);
    error.display_lost_ = true;
    return error;
}

// These four kinds hold a GPU-layer error's text in source_, and to_error nests it as the cause.
// NoAdapter also fills source_ with its reason, but it stays a single error.
bool GpuError::wraps() const {
    return kind_ == Kind::DeviceRequest || kind_ == Kind::CreateSurface || kind_ == Kind::Surface ||
           kind_ == Kind::Failure;
}

std::string GpuError::to_string() const {
    switch (kind_) {
        case Kind::NoAdapter:
            // With a reason, this gives for example "no suitable adapter found: the X screen has
            // depth 8; screens of depth 16, 24, 30 and 32 are supported".
            return source_.empty() ? "no suitable adapter found" : "no suitable adapter found: " + source_;
        case Kind::DeviceRequest: return "failed to request device: " + source_;
        case Kind::CreateSurface: return "failed to create surface: " + source_;
        case Kind::Surface: return "surface error: " + source_;
        case Kind::X11Display: return is_display_lost() ? lost_display_error().message() : "failed to open X11 display";
        case Kind::XlibLoad: return "failed to load xlib";
        case Kind::Failure: return "GPU failure: " + source_;
    }
    return {};
}

std::string GpuError::debug() const {
    switch (kind_) {
        case Kind::NoAdapter: return "NoAdapter";
        case Kind::DeviceRequest: return "DeviceRequest(RequestDeviceError(" + util::quote_text(source_) + "))";
        case Kind::CreateSurface: return "CreateSurface(CreateSurfaceError(" + util::quote_text(source_) + "))";
        case Kind::Surface: {
            // Indexed by the enumerator's value, so it assumes Timeout, Outdated, Lost and
            // OutOfMemory are the values 0 to 3, in that order.
            constexpr std::string_view names[] = {"Timeout", "Outdated", "Lost", "OutOfMemory"};
            return "Surface(" + std::string(names[static_cast<int>(surface_)]) + ")";
        }
        case Kind::X11Display: return is_display_lost() ? "X11Display(Lost)" : "X11Display";
        case Kind::XlibLoad: return "XlibLoad";
        case Kind::Failure: return "Failure(" + util::quote_text(source_) + ")";
    }
    return {};
}

Error GpuError::to_error() const {
    // The lost display is checked before the kind. Kinds that wrap nothing become one Error of the
    // display text. The rest become the display text caused by source_, which is in turn caused by
    // the back ends' reasons.
    if (is_display_lost()) {
        return lost_display_error();
    }
    if (!wraps()) {
        return Error(to_string());
    }
    Error source(source_);
    // The back ends' reasons, the first tried nearest.
    if (!causes_.empty()) {
        // The chain is built from the back. With causes {"vulkan: a", "gl: b"}, chain starts as
        // Error("gl: b"), then becomes Error("vulkan: a", Error("gl: b")), so the first back end
        // tried sits directly under source_.
        Error chain(causes_.back());
        for (auto it = causes_.rbegin() + 1; it != causes_.rend(); ++it) chain = Error(*it, std::move(chain));
        source = Error(source_, std::move(chain));
    }
    return Error(to_string(), std::move(source));
}

// ---- choices

std::optional<api::TextureFormat> choose_format(std::span<const api::TextureFormat> formats) {
    // The first sRGB entry in the offered order wins. Offered [A, B] where only B is sRGB gives B;
    // [A, C] with neither gives A; an empty list gives nullopt.
    auto it = std::find_if(formats.begin(), formats.end(), api::is_srgb);
    if (it != formats.end()) {
        return *it;
    }
    if (!formats.empty()) {
        return formats.front();
    }
    return std::nullopt;
}

std::optional<api::CompositeAlphaMode> choose_alpha_mode(std::span<const api::CompositeAlphaMode> modes) {
    if (std::find(modes.begin(), modes.end(), api::CompositeAlphaMode::Opaque) != modes.end()) {
        return api::CompositeAlphaMode::Opaque;
    }
    if (!modes.empty()) {
        return modes.front();
    }
    return std::nullopt;
}

// The list is not searched for Fifo, so even an empty list gives Fifo.
api::PresentMode choose_present_mode(std::span<const api::PresentMode> modes) {
    if (std::find(modes.begin(), modes.end(), api::PresentMode::Mailbox) != modes.end()) {
        return api::PresentMode::Mailbox;
    }
    return api::PresentMode::Fifo;
}

// An empty list gives "[]".
std::string alpha_modes_text(std::span<const api::CompositeAlphaMode> modes) {
    std::string out = "[";
    for (size_t i = 0; i < modes.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += api::alpha_mode_name(modes[i]);
    }
    return out + "]";
}

// ---- GpuContext

GpuContext::GpuContext(GpuContext&& other) noexcept
    : xlib(other.xlib),
      display(std::exchange(other.display, nullptr)),
      surface(std::move(other.surface)),
      device(std::move(other.device)),
      queue(std::move(other.queue)),
      config(std::move(other.config)),
      clamped_(other.clamped_) {}

// The self-check keeps release from dropping the objects that are about to be taken. The context
// releases its own display and GPU objects before taking the other's. The other's display becomes
// null, so its destructor neither polls nor closes it. xlib is copied as plain pointers, and
// release never closes the library.
GpuContext& GpuContext::operator=(GpuContext&& other) noexcept {
    if (this != &other) {
        release();
        xlib = other.xlib;
        display = std::exchange(other.display, nullptr);
        surface = std::move(other.surface);
        device = std::move(other.device);
        queue = std::move(other.queue);
        config = std::move(other.config);
        clamped_ = other.clamped_;
    }
    return *this;
}

void GpuContext::set_surface_size(uint32_t width, uint32_t height) {
    // The device's largest 2D texture side caps both sides, and a limit of 0 counts as no limit.
    // With a limit of 8192 and a window of 10000x600, the configuration is 8192x600 and the window
    // size stays 10000x600.
    uint32_t side = device->limits().max_texture_dimension_2d;
    if (side == 0) side = UINT32_MAX;
    config.width = std::min(width, side);
    config.height = std::min(height, side);
    config.window_width = width;
    config.window_height = height;
    // clamped_ holds the previous call's result, so the warning comes only on a change from
    // fitting to too large. A window that fits again and then grows past the limit is warned about
    // again.
    const bool clamped = config.width != width || config.height != height;
    if (clamped && !clamped_) {
        KLOG_WARN("The window ({}x{}) is larger than the GPU serves ({} pixels a side): drawing its top left {}x{}",
                  width, height, side, config.width, config.height);
    }
    clamped_ = clamped;
}

GpuContext::~GpuContext() {
    release();
}

// The loss check comes first, so Xlib and the driver learn of a hung-up server before the device,
// queue and surface are dropped. Each reset drops only this context's reference. A second call
// finds display null and does nothing more.
void GpuContext::release() {
    // The driver's teardown waits for a server that has gone unless it learns of it first.
    if (display != nullptr) (void)check_display_lost();
    device.reset();
    queue.reset();
    surface.reset();
    if (display != nullptr) {
        // Closing a lost display would send requests to it.
        if (!display_lost()) xlib.XCloseDisplay(display);
        display = nullptr;
    }
}

namespace {

// Screens of fewer than 16 bits (colour maps, not true colour) are not drawn on.
GpuError no_adapter_for(const Xlib& xlib, XDisplay* display, int screen) {
    // A depth of 0 also stands for an unknown depth, when XDefaultDepth is absent. Only depths 1
    // to 15 add a reason; depth 24 or an unknown depth gives the plain error.
    const int depth = xlib.XDefaultDepth != nullptr ? xlib.XDefaultDepth(display, screen) : 0;
    if (depth > 0 && depth < 16) {
        return GpuError::no_adapter(fmt::format("the X screen has depth {}; screens of depth 16, 24, 30 and 32 are supported", depth));
    }
    return GpuError::no_adapter();
}

}  // namespace

// Uses load_xlib's default names.
std::expected<GpuContext, GpuError> GpuContext::create(WindowTarget window, uint32_t width, uint32_t height) {
    return create_with(load_xlib(), window, width, height);
}

std::expected<GpuContext, GpuError> GpuContext::create_with(std::optional<Xlib> xlib, WindowTarget window,
                                                            uint32_t width, uint32_t height) {
    if (!xlib) {
        return std::unexpected(GpuError::xlib_load());
    }
    // Until it is returned, the context closes the display on every failure.
    GpuContext ctx;
    ctx.xlib = *xlib;
    // A null name makes Xlib open the display named by the DISPLAY environment variable. This is a
    // separate connection from the one that created the window.
    ctx.display = ctx.xlib.XOpenDisplay(nullptr);
    if (ctx.display == nullptr) {
        return std::unexpected(GpuError::x11_display());
    }
    // The per-display exit handler is installed before the process-wide handler. So by the time
    // on_display_io_error can run for this display, exit_handler_installed is already true.
    if (ctx.xlib.XSetIOErrorHandler != nullptr) {
        if (ctx.xlib.XSetIOErrorExitHandler != nullptr) {
            ctx.xlib.XSetIOErrorExitHandler(ctx.display, on_display_io_error_exit, nullptr);
            exit_handler_installed = true;
        }
        ctx.xlib.XSetIOErrorHandler(on_display_io_error);
    }
    // The screen comes from the private display's default screen. The depth check further down
    // uses the same screen.
    XlibWindowHandle handle{ctx.display, window.id, ctx.xlib.XDefaultScreen(ctx.display), window.visual};

    // Instance and adapter live only inside this call.
    std::shared_ptr<api::Adapter> adapter;
    {
        // Only Vulkan and GL are tried. Their reasons for failing land in the CreateSurface
        // error's causes.
        api::Instance instance(api::InstanceDescriptor{.backends = api::Backends::Vulkan | api::Backends::Gl});
        auto surface = instance.create_surface({handle.display_handle(), handle.window_handle()});
        if (!surface) {
            return std::unexpected(GpuError::create_surface(surface.error()));
        }
        ctx.surface = *surface;
        adapter = instance.request_adapter({api::PowerPreference::LowPower, false, ctx.surface.get()});
    }
    // The screen depth is added when it explains the failure.
    if (!adapter) {
        return std::unexpected(no_adapter_for(ctx.xlib, ctx.display, handle.screen));
    }
    api::AdapterInfo info = adapter->get_info();
    KLOG_INFO("Using GPU adapter: {} (backend: {})", util::quote_text(info.name), api::backend_name(info.backend));

    // On success the result holds the device as first and the queue as second.
    auto device = adapter->request_device({"kelvane"});
    if (!device) {
        return std::unexpected(GpuError::device_request(device.error()));
    }
    ctx.device = device->first;
    ctx.queue = device->second;

    api::SurfaceCapabilities caps = ctx.surface->get_capabilities(*adapter);
    KLOG_INFO("Available alpha modes: {}", alpha_modes_text(caps.alpha_modes));
    auto format = choose_format(caps.formats);
    auto alpha = choose_alpha_mode(caps.alpha_modes);
    if (!format || !alpha) {
        // A compatible adapter always offers both; this one cannot draw on the surface.
        KLOG_ERROR("the surface offers no {} for this adapter", format ? "alpha modes" : "formats");
        return std::unexpected(no_adapter_for(ctx.xlib, ctx.display, handle.screen));
    }
    KLOG_INFO("Using alpha mode: {}", api::alpha_mode_name(*alpha));
    api::PresentMode present = choose_present_mode(caps.present_modes);
    if (present == api::PresentMode::Mailbox) {
        KLOG_INFO("Using Mailbox present mode");
    } else {
        KLOG_INFO("Using Fifo present mode");
    }

    ctx.config = api::SurfaceConfiguration{
        .usage = api::TextureUsage::RenderAttachment,
        .format = *format,
        .present_mode = present,
        .desired_maximum_frame_latency = 1,
        .alpha_mode = *alpha,
        .view_formats = {},
    };
    // Must come before configure: it fills the configuration's width and height and may clamp them
    // to the device's texture limit.
    ctx.set_surface_size(width, height);
    ctx.surface->configure(*ctx.device, ctx.config);
    // The local is moved out, so its destructor finds no display and closes nothing.
    return ctx;
}

}  // namespace kelvane::render::gpu
