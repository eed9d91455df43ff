#include "platform/gpu/x11_shm.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::shm";
}

namespace kelvane::gpu::detail {

struct ShmPresenter::Segment {
    int id = -1;
    std::byte* data = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;  // 0: not attached on the server
    // A request sent after the last put from this segment: its reply means the server
    // has finished reading the segment.
    std::optional<xcb_get_input_focus_cookie_t> fence;
};

struct ShmPresenter::State {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::uint8_t depth = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<Segment, 2> segments;
    std::size_t next = 0;  // the segment next_frame hands out
    bool error_logged = false;

    ~State() {
        if (conn == nullptr) return;
        for (Segment& s : segments) release(s);
        if (gc != 0) xcb_free_gc(conn, gc);
        xcb_disconnect(conn);
    }

    void settle(Segment& s) {
        if (!s.fence) return;
        std::free(xcb_get_input_focus_reply(conn, *s.fence, nullptr));
        s.fence.reset();
    }

    void release(Segment& s) {
        settle(s);
        if (s.seg != 0) {
            xcb_shm_detach(conn, s.seg);
            s.seg = 0;
        }
        if (s.data != nullptr) shmdt(s.data);
        if (s.id >= 0) shmctl(s.id, IPC_RMID, nullptr);
        s = Segment{};
    }

    // A private segment of `size` bytes, attached here and on the server, and marked for
    // removal at once so that it goes with the last detach even if the process dies.
    bool make(Segment& s, std::size_t size) {
        s.id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (s.id < 0) return false;
        void* p = shmat(s.id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(s.id, IPC_RMID, nullptr);
            s.id = -1;
            return false;
        }
        s.data = static_cast<std::byte*>(p);
        s.size = size;
        s.seg = xcb_generate_id(conn);
        xcb_generic_error_t* error =
            xcb_request_check(conn, xcb_shm_attach_checked(conn, s.seg, static_cast<std::uint32_t>(s.id), 0));
        shmctl(s.id, IPC_RMID, nullptr);
        s.id = -1;
        if (error != nullptr) {
            KLOG_DEBUG("MIT-SHM attach refused (error {})", error->error_code);
            std::free(error);
            s.seg = 0;
            shmdt(s.data);
            s.data = nullptr;
            return false;
        }
        return true;
    }

    // Errors of the puts arrive as events; nothing else is asked for.
    void drain_events() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            if (event->response_type == 0 && !error_logged) {
                error_logged = true;
                KLOG_WARN("MIT-SHM put failed (error {})", reinterpret_cast<xcb_generic_error_t*>(event)->error_code);
            }
            std::free(event);
        }
    }
};

ShmPresenter::ShmPresenter(std::unique_ptr<State> state) : s_(std::move(state)) {}
ShmPresenter::~ShmPresenter() = default;

std::unique_ptr<ShmPresenter> ShmPresenter::open(const std::string& display_name, std::uint32_t window) {
    auto s = std::make_unique<State>();
    s->conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
    if (xcb_connection_has_error(s->conn) != 0) {
        KLOG_DEBUG("no MIT-SHM presentation: cannot connect to the X server");
        xcb_disconnect(s->conn);
        s->conn = nullptr;
        return nullptr;
    }
    xcb_connection_t* c = s->conn;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (ext == nullptr || ext->present == 0) {
        KLOG_DEBUG("no MIT-SHM presentation: the X server has no MIT-SHM");
        return nullptr;
    }
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry == nullptr) {
        KLOG_DEBUG("no MIT-SHM presentation: the window is gone");
        return nullptr;
    }
    s->depth = geometry->depth;
    std::free(geometry);
    const xcb_setup_t* setup = xcb_get_setup(c);
    bool bits32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == s->depth) bits32 = it.data->bits_per_pixel == 32;
    }
    if (!bits32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        KLOG_DEBUG("no MIT-SHM presentation: depth {} has no 32-bit little-endian pixels", s->depth);
        return nullptr;
    }
    s->window = window;
    s->gc = xcb_generate_id(c);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(c, s->gc, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    // A server on another machine refuses the attach: the real test of sharing memory.
    Segment probe;
    if (!s->make(probe, 4096)) {
        KLOG_DEBUG("no MIT-SHM presentation: the X server cannot attach this process's memory");
        return nullptr;
    }
    s->release(probe);
    return std::unique_ptr<ShmPresenter>(new ShmPresenter(std::move(s)));
}

bool ShmPresenter::resize(std::uint32_t width, std::uint32_t height) {
    State& s = *s_;
    for (Segment& seg : s.segments) s.release(seg);
    s.width = width;
    s.height = height;
    const std::size_t size = std::size_t{width} * height * 4;
    for (Segment& seg : s.segments) {
        if (!s.make(seg, size)) {
            for (Segment& made : s.segments) s.release(made);
            return false;
        }
    }
    s.next = 0;
    return true;
}

std::span<std::byte> ShmPresenter::next_frame() {
    State& s = *s_;
    Segment& seg = s.segments[s.next];
    s.settle(seg);
    return {seg.data, seg.size};
}

void ShmPresenter::put() {
    State& s = *s_;
    Segment& seg = s.segments[s.next];
    if (seg.seg == 0) return;  // the last resize failed
    const auto w = static_cast<std::uint16_t>(s.width);
    const auto h = static_cast<std::uint16_t>(s.height);
    xcb_shm_put_image(s.conn, s.window, s.gc, w, h, 0, 0, w, h, 0, 0, s.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg.seg,
                      0);
    seg.fence = xcb_get_input_focus(s.conn);
    xcb_flush(s.conn);
    s.next = (s.next + 1) % s.segments.size();
    s.drain_events();
}

}  // namespace kelvane::gpu::detail
