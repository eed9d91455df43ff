#include "platform/gpu/x11_put.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/x11_connection.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::put";

// A strip is at most this many bytes (and at least a row): the largest request of a
// server without BIG-REQUESTS, so that the server serves other clients between the
// requests of a large frame.
constexpr std::size_t strip_bytes = 262140;
// A PutImage request's own bytes, its length given as a big request's.
constexpr std::size_t request_header = 28;
}  // namespace

namespace kelvane::gpu::detail {

X11Put::X11Put(std::unique_ptr<WindowConnection> x) : x_(std::move(x)) {}

X11Put::~X11Put() {
    if (x_ != nullptr) settle();
}

std::unique_ptr<X11Put> X11Put::open(const std::string& display_name, std::uint32_t window,
                                     std::uint32_t visual_id) {
    std::string reason;
    auto x = WindowConnection::open(display_name, window, visual_id, reason);
    if (x == nullptr) {
        KLOG_DEBUG("no PutImage presentation: {}", reason);
        return nullptr;
    }
    std::unique_ptr<X11Put> out(new X11Put(std::move(x)));
    // In 4-byte units; BIG-REQUESTS, where the server has it, raises the limit.
    out->request_bytes_ = std::size_t{xcb_get_maximum_request_length(out->x_->conn)} * 4;
    if (!out->x_->layout.bgrx()) out->convert_ = std::make_unique<PixelConverter>(out->x_->layout);
    return out;
}

void X11Put::resize(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
    const std::size_t stride = x_->layout.stride(width);
    const std::size_t most = std::max(request_bytes_, request_header + stride) - request_header;
    strip_rows_ = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(std::min(strip_bytes, most) / stride, 1, std::max<std::uint32_t>(height, 1)));
    if (convert_) {
        // A strip buffer of another width's frames is made anew: held only for these.
        std::vector<std::byte>(stride * strip_rows_).swap(strip_);
    }
}

void X11Put::settle() {
    if (!fenced_) return;
    std::free(xcb_get_input_focus_reply(x_->conn, xcb_get_input_focus_cookie_t{fence_}, nullptr));
    fenced_ = false;
}

void X11Put::put(std::span<const std::byte> bgrx) {
    if (x_->failed() || width_ == 0 || bgrx.size() < std::size_t{width_} * height_ * 4) return;
    settle();
    xcb_connection_t* c = x_->conn;
    // For tests: the server refuses the put, as it would one into a window that is gone.
    const xcb_drawable_t target = native_call_fails("xcb_put_image") ? 0 : x_->window;
    const std::size_t stride = x_->layout.stride(width_);
    const std::size_t in_row = std::size_t{width_} * 4;
    for (std::uint32_t y = 0; y < height_; y += strip_rows_) {
        const std::uint32_t rows = std::min(strip_rows_, height_ - y);
        const std::byte* in = bgrx.data() + in_row * y;
        const std::byte* data = in;
        if (convert_) {
            convert_->convert(strip_.data(), in, width_, std::size_t{width_} * rows);
            data = strip_.data();
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, x_->gc, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, x_->depth,
                      static_cast<std::uint32_t>(stride * rows), reinterpret_cast<const std::uint8_t*>(data));
    }
    fence_ = xcb_get_input_focus(c).sequence;
    fenced_ = true;
    xcb_flush(c);
    x_->drain_events();
}

bool X11Put::confirm() {
    settle();
    x_->drain_events();
    return !x_->failed();
}

bool X11Put::failed() {
    x_->drain_events();
    return x_->failed();
}

const std::string& X11Put::failure() const { return x_->failure(); }

}  // namespace kelvane::gpu::detail
