#include "platform/gpu/x11_shm.hpp"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/x11_connection.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::shm";

// Pixels of the pattern that proves the sharing.
constexpr std::uint16_t probe_pixels = 64;
// Frames above this many bytes go through one segment.
constexpr std::size_t large_frame = std::size_t{64} << 20;
}  // namespace

namespace kelvane::gpu::detail {

struct ShmPresenter::Segment {
    std::byte* data = nullptr;
    std::size_t size = 0;
    bool mapped = false;      // mmap'd from a memfd, not a System V segment
    xcb_shm_seg_t seg = 0;    // 0: not attached on the server
    // A request sent after the last put from this segment: its reply means the server
    // has finished reading the segment.
    std::optional<xcb_get_input_focus_cookie_t> fence;
};

struct ShmPresenter::State {
    std::unique_ptr<WindowConnection> x;
    xcb_connection_t* conn = nullptr;
    // For a window whose pixels are not 8-bit BGRX.
    std::optional<PixelConverter> convert;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool in_place = false;  // segments hold BGRX frames, converted where they are
    bool fds = false;  // MIT-SHM 1.2: segments are passed as file descriptors
    // Two segments, so that a frame is written while the server reads the one before;
    // one for a large frame, which the memory for a second would not pay for.
    std::array<Segment, 2> segments;
    std::size_t count = 2;
    std::size_t next = 0;  // the segment the next put writes into

    ~State() {
        if (x == nullptr) return;
        for (Segment& s : segments) release(s);
    }

    const PixelLayout& layout() const { return x->layout; }

    // The bytes each segment holds for a frame of this size.
    std::size_t segment_bytes(std::uint32_t w, std::uint32_t h, bool bgrx) const {
        return bgrx ? std::size_t{w} * h * 4 : layout().stride(w) * h;
    }

    bool fits(std::uint32_t w, std::uint32_t h, bool bgrx) const {
        const std::size_t size = segment_bytes(w, h, bgrx);
        const std::size_t held = segments[0].size;
        return segments[0].seg != 0 && bgrx == in_place && held >= size && size >= held / 4;
    }

    // Puts the next segment, as written, into the window.
    void send() {
        Segment& seg = segments[next];
        if (native_call_fails("xcb_shm_put_image")) {
            // For tests: the server forgets the segment, and refuses the put.
            xcb_shm_detach(conn, seg.seg);
        }
        const auto w = static_cast<std::uint16_t>(width);
        const auto h = static_cast<std::uint16_t>(height);
        xcb_shm_put_image(conn, x->window, x->gc, w, h, 0, 0, w, h, 0, 0, x->depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          seg.seg, 0);
        seg.fence = xcb_get_input_focus(conn);
        xcb_flush(conn);
        next = (next + 1) % count;
        x->drain_events();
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
        if (s.data != nullptr) {
            if (s.mapped) {
                munmap(s.data, s.size);
            } else {
                shmdt(s.data);
            }
        }
        s = Segment{};
    }

    // A segment of `size` bytes, mapped here and attached on the server. A System V
    // one is marked for removal at once, so that it goes with the last detach even if
    // the process dies; a memfd goes with its last mapping.
    bool make(Segment& s, std::size_t size) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
        s.seg = xcb_generate_id(conn);
        xcb_void_cookie_t cookie;
        if (fds) {
            const int fd = memfd_create("kelvane-frame", MFD_CLOEXEC);
            if (fd < 0) return false;
            void* p = ftruncate(fd, static_cast<off_t>(size)) == 0
                          ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                          : MAP_FAILED;
            if (p == MAP_FAILED) {
                close(fd);
                return false;
            }
            s.data = static_cast<std::byte*>(p);
            s.size = size;
            s.mapped = true;
            // For tests: a server that cannot map the segment (short of memory) refuses
            // it, as it refuses an empty one.
            const int empty = native_call_fails("xcb_shm_attach_fd") ? memfd_create("kelvane-empty", MFD_CLOEXEC) : -1;
            const int sent = empty >= 0 ? empty : fd;
            cookie = xcb_shm_attach_fd_checked(conn, s.seg, sent, 0);  // xcb closes the fd once sent
            if (sent != fd) close(fd);
        } else {
            const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
            if (id < 0) return false;
            void* p = shmat(id, nullptr, 0);
            if (p == reinterpret_cast<void*>(-1)) {
                shmctl(id, IPC_RMID, nullptr);
                return false;
            }
            s.data = static_cast<std::byte*>(p);
            s.size = size;
            cookie = xcb_shm_attach_checked(conn, s.seg, static_cast<std::uint32_t>(id), 0);
            xcb_generic_error_t* error = xcb_request_check(conn, cookie);
            shmctl(id, IPC_RMID, nullptr);
            return attached(s, error);
        }
        return attached(s, xcb_request_check(conn, cookie));
    }

    bool attached(Segment& s, xcb_generic_error_t* error) {
        if (error == nullptr) return true;
        KLOG_DEBUG("MIT-SHM attach refused (X error {})", error->error_code);
        std::free(error);
        s.seg = 0;
        release(s);
        return false;
    }

    // Puts a pattern through a segment into a pixmap and reads it back through the
    // socket: equal only when the server reads this very memory.
    bool prove_sharing() {
        Segment probe;
        const std::size_t bpp = layout().bytes_per_pixel;
        if (!make(probe, probe_pixels * bpp)) return false;
        std::uint32_t v = static_cast<std::uint32_t>(getpid()) * 2654435761u ^ 0x5a17c3e9u;
        for (std::size_t i = 0; i < probe_pixels * bpp; ++i) {
            v = v * 1664525u + 1013904223u;
            probe.data[i] = static_cast<std::byte>(v >> 24);
        }
        const std::uint8_t depth = x->depth;
        const xcb_pixmap_t pixmap = xcb_generate_id(conn);
        xcb_create_pixmap(conn, depth, pixmap, x->window, probe_pixels, 1);
        xcb_shm_put_image(conn, pixmap, x->gc, probe_pixels, 1, 0, 0, probe_pixels, 1, 0, 0, depth,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, probe.seg, 0);
        xcb_generic_error_t* error = nullptr;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, probe_pixels, 1, ~0u), &error);
        xcb_free_pixmap(conn, pixmap);
        bool same = false;
        if (reply != nullptr && static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= probe_pixels * bpp) {
            // Bits beyond the depth are padding.
            const std::uint32_t mask = depth >= 32 ? ~0u : (1u << depth) - 1;
            const auto* read = xcb_get_image_data(reply);
            same = true;
            for (std::size_t i = 0; i < probe_pixels && same; ++i) {
                std::uint32_t got = 0, put = 0;
                std::memcpy(&got, read + i * bpp, bpp);
                std::memcpy(&put, probe.data + i * bpp, bpp);
                same = ((got ^ put) & mask) == 0;
            }
        }
        std::free(reply);
        std::free(error);
        x->drain_events();
        release(probe);
        return same && !x->failed();
    }
};

ShmPresenter::ShmPresenter(std::unique_ptr<State> state) : s_(std::move(state)) {}
ShmPresenter::~ShmPresenter() = default;

std::unique_ptr<ShmPresenter> ShmPresenter::open(const std::string& display_name, std::uint32_t window,
                                                 std::uint32_t visual_id, Sharing sharing) {
    auto s = std::make_unique<State>();
    std::string reason;
    s->x = WindowConnection::open(display_name, window, visual_id, reason);
    if (s->x == nullptr) {
        KLOG_DEBUG("no MIT-SHM presentation: {}", reason);
        return nullptr;
    }
    xcb_connection_t* c = s->conn = s->x->conn;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (ext == nullptr || ext->present == 0) {
        KLOG_DEBUG("no MIT-SHM presentation: the X server has no MIT-SHM");
        return nullptr;
    }
    if (auto* version = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr)) {
        s->fds = sharing == Sharing::Any &&
                 (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
        std::free(version);
    }
    if (!s->layout().bgrx()) s->convert.emplace(s->layout());
    if (!s->prove_sharing()) {
        KLOG_DEBUG("no MIT-SHM presentation: the X server does not see this process's {} memory",
                   s->fds ? "memfd" : "System V");
        return nullptr;
    }
    return std::unique_ptr<ShmPresenter>(new ShmPresenter(std::move(s)));
}

bool ShmPresenter::resize(std::uint32_t width, std::uint32_t height, bool in_place) {
    State& s = *s_;
    const bool keep = s.fits(width, height, in_place);
    s.width = width;
    s.height = height;
    if (keep) return !s.x->failed();
    for (Segment& seg : s.segments) s.release(seg);
    const std::size_t size = s.segment_bytes(width, height, in_place);
    s.in_place = in_place;
    s.count = size > large_frame ? 1 : 2;
    for (std::size_t i = 0; i < s.count; ++i) {
        if (!s.make(s.segments[i], size)) {
            for (Segment& made : s.segments) s.release(made);
            s.x->fail(fmt::format("cannot make shared-memory segments for {}x{} frames", width, height));
            return false;
        }
    }
    s.next = 0;
    return true;
}

bool ShmPresenter::fits(std::uint32_t width, std::uint32_t height, bool in_place) const {
    return s_->fits(width, height, in_place);
}

void ShmPresenter::put(std::span<const std::byte> bgrx) {
    State& s = *s_;
    Segment& seg = s.segments[s.next];
    if (seg.seg == 0 || s.x->failed()) return;
    s.settle(seg);
    const std::size_t pixels = std::min(std::size_t{s.width} * s.height, bgrx.size() / 4);
    if (!s.convert) {
        std::memcpy(seg.data, bgrx.data(), pixels * 4);
    } else {
        s.convert->convert(seg.data, bgrx.data(), s.width, pixels);
    }
    s.send();
}

std::span<std::byte> ShmPresenter::frame() {
    State& s = *s_;
    Segment& seg = s.segments[s.next];
    if (seg.seg == 0 || s.x->failed() || !s.in_place) return {};
    s.settle(seg);
    return {seg.data, seg.size};
}

void ShmPresenter::put_in_place() {
    State& s = *s_;
    Segment& seg = s.segments[s.next];
    if (seg.seg == 0 || s.x->failed() || !s.in_place) return;
    if (s.convert) s.convert->convert(seg.data, seg.data, s.width, std::size_t{s.width} * s.height);
    s.send();
}

bool ShmPresenter::confirm() {
    State& s = *s_;
    for (Segment& seg : s.segments) s.settle(seg);
    s.x->drain_events();
    return !s.x->failed();
}

bool ShmPresenter::failed() {
    s_->x->drain_events();
    return s_->x->failed();
}

const std::string& ShmPresenter::failure() const { return s_->x->failure(); }

bool ShmPresenter::passes_fds() const { return s_->fds; }

const std::byte* ShmPresenter::next_segment() const { return s_->segments[s_->next].data; }

std::size_t ShmPresenter::segment_count() const { return s_->segments[0].seg != 0 ? s_->count : 0; }

std::span<std::byte> ShmPresenter::segment(std::size_t index) const {
    const Segment& seg = s_->segments[index];
    return {seg.data, seg.size};
}

std::size_t ShmPresenter::bytes_held() const {
    std::size_t bytes = 0;
    for (const Segment& seg : s_->segments) bytes += seg.size;
    return bytes;
}

}  // namespace kelvane::gpu::detail
