#pragma once

// Frames put into an X11 window through the X connection itself (PutImage), on a
// connection of its own: for a window whose pixels no faster way serves. Each frame is
// converted to the window's pixels and sent in strips of rows, each request under the
// server's limit, as software X clients draw.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvane::gpu::detail {

class PixelConverter;
class WindowConnection;

class X11Put {
public:
    // Null when the window's pixels cannot be served (logged at DEBUG). `visual_id` is
    // the window's visual (0: asked of the server).
    static std::unique_ptr<X11Put> open(const std::string& display_name, std::uint32_t window,
                                        std::uint32_t visual_id);
    ~X11Put();
    X11Put(const X11Put&) = delete;
    X11Put& operator=(const X11Put&) = delete;

    // Frames of width x height from now on.
    void resize(std::uint32_t width, std::uint32_t height);
    // Puts a frame of 8-bit BGRX pixels, tightly packed rows, into the window at (0, 0),
    // once the server has handled the frame before.
    void put(std::span<const std::byte> bgrx);
    // Waits until the server has handled every put so far; false when one failed.
    bool confirm();
    // Whether a put or the connection has failed so far, from what the server has
    // already reported; the first failure is kept in `failure`.
    bool failed();
    const std::string& failure() const;
    // The rows each request carries.
    std::uint32_t strip_rows() const { return strip_rows_; }
    // The bytes held for the frames' conversion.
    std::size_t bytes_held() const { return strip_.capacity(); }

private:
    explicit X11Put(std::unique_ptr<WindowConnection> x);
    void settle();

    std::unique_ptr<WindowConnection> x_;
    std::unique_ptr<PixelConverter> convert_;  // null for 8-bit BGRX windows
    std::size_t request_bytes_ = 0;            // the most one request may carry
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t strip_rows_ = 0;
    std::vector<std::byte> strip_;  // one strip in the window's pixels
    bool fenced_ = false;           // a fence follows the last frame
    unsigned int fence_ = 0;        // its sequence number
};

}  // namespace kelvane::gpu::detail
