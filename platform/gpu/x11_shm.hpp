#pragma once

// Frames put into an X11 window from shared memory (MIT-SHM), on a connection of its
// own: the X server copies each frame out of a segment instead of reading it through
// the socket. For software adapters, whose swapchains send every frame's pixels as one
// large PutImage request on the presenting thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvane::gpu::detail {

class ShmPresenter {
public:
    // Null when the display has no usable MIT-SHM (a remote server, no extension, a
    // window whose depth has no 32-bit pixels); the reason is logged at DEBUG.
    static std::unique_ptr<ShmPresenter> open(const std::string& display_name, std::uint32_t window);
    ~ShmPresenter();
    ShmPresenter(const ShmPresenter&) = delete;
    ShmPresenter& operator=(const ShmPresenter&) = delete;

    // Segments for frames of width x height 32-bit pixels; false when they cannot be
    // made (the presenter is then unusable until a later resize succeeds).
    bool resize(std::uint32_t width, std::uint32_t height);
    // The next frame's segment, tightly packed rows, once the server has finished
    // reading what was put from it before.
    std::span<std::byte> next_frame();
    // Puts the segment that next_frame returned into the window at (0, 0).
    void put();

private:
    struct Segment;
    struct State;
    explicit ShmPresenter(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace kelvane::gpu::detail
