#pragma once

// Frames put into an X11 window from shared memory (MIT-SHM), on a connection of its
// own: the X server copies each frame out of a segment instead of reading it through
// the socket. For software adapters, whose swapchains send every frame's pixels as one
// large PutImage request on the presenting thread.
//
// The server must see the very memory written here. A segment passed as a file
// descriptor (MIT-SHM 1.2) is; a System V segment is named by an id the server looks up
// in its own IPC namespace, which in a container may be another process's segment or
// none. So the sharing is proven once, with a pattern put through a segment and read
// back through the socket, before any frame goes that way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvane::gpu::detail {

class ShmPresenter {
public:
    enum class Sharing { Any, SystemV };  // SystemV: never pass a file descriptor

    // Null when the display has no usable MIT-SHM (a remote server, no extension, a
    // window whose pixels are not true colour in 16 or 32 bits, memory the server does
    // not share); the reason is logged at DEBUG. `visual_id` is the window's visual
    // (0: asked of the server).
    static std::unique_ptr<ShmPresenter> open(const std::string& display_name, std::uint32_t window,
                                              std::uint32_t visual_id, Sharing sharing = Sharing::Any);
    ~ShmPresenter();
    ShmPresenter(const ShmPresenter&) = delete;
    ShmPresenter& operator=(const ShmPresenter&) = delete;

    // Segments for frames of width x height pixels, kept while a frame of the new size
    // fits them and is not much smaller; false when they cannot be made (the presenter
    // has then failed). With `in_place`, each segment holds a whole 8-bit BGRX frame,
    // written into it through frame() and converted there.
    bool resize(std::uint32_t width, std::uint32_t height, bool in_place = false);
    // Whether resize() with these arguments keeps the segments.
    bool fits(std::uint32_t width, std::uint32_t height, bool in_place = false) const;
    // Puts a frame of 8-bit BGRX pixels, tightly packed rows, into the window at (0, 0),
    // through the next segment once the server has finished reading it. The pixels are
    // converted for a window of another layout (16-bit, 30-bit).
    void put(std::span<const std::byte> bgrx);
    // For segments made in place: the next segment, once the server has finished
    // reading it (empty once the presenter has failed). An 8-bit BGRX frame of tightly
    // packed rows written there is then put by put_in_place().
    std::span<std::byte> frame();
    void put_in_place();
    // The segments, whole (page-aligned, a whole number of pages), until the next
    // resize that does not keep them.
    std::size_t segment_count() const;
    std::span<std::byte> segment(std::size_t index) const;
    // Waits until the server has handled every put so far; false when one failed.
    bool confirm();
    // Whether a put, a resize or the connection has failed so far, from what the
    // server has already reported; the first failure is kept in `failure`.
    bool failed();
    const std::string& failure() const;
    // Whether the segments are passed as file descriptors.
    bool passes_fds() const;
    // The segment the next put writes into (for tests).
    const std::byte* next_segment() const;
    // The bytes of the segments held.
    std::size_t bytes_held() const;

private:
    struct Segment;
    struct State;
    explicit ShmPresenter(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace kelvane::gpu::detail
