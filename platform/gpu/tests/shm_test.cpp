// Frames put into a window on a real X server: through shared memory, whose sharing is
// proven before frames go that way (also when this process and the server live in
// different IPC namespaces), and through PutImage requests.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/tests/x11_window.hpp"
#include "platform/gpu/x11_put.hpp"
#include "platform/gpu/x11_shm.hpp"
// g++ 12 -O2 sees an overlapping copy in the string concatenation OwnXServer inlines
// here (-Wrestrict), which there is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tests/support/x_server.hpp"
#pragma GCC diagnostic pop

namespace kelvane::gpu::detail {
namespace {

using testing::near;
using testing::Rgb;
using testing::TestWindow;

// Fills the frame with one BGRX colour and puts it.
bool put_colour(ShmPresenter& shm, std::uint32_t width, std::uint32_t height, Rgb c) {
    if (!shm.resize(width, height)) return false;
    const std::uint32_t pixel = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                                static_cast<std::uint32_t>(c.b);
    std::vector<std::uint32_t> frame(std::size_t{width} * height, pixel);
    shm.put(std::as_bytes(std::span(frame)));
    return shm.confirm();
}

TEST(ShmPresenter, PutsFramesAndReusesSegmentsThatFit) {
    TestWindow window(64, 48);
    for (auto sharing : {ShmPresenter::Sharing::Any, ShmPresenter::Sharing::SystemV}) {
        SCOPED_TRACE(sharing == ShmPresenter::Sharing::Any ? "any" : "System V");
        auto shm = ShmPresenter::open("", window.id(), window.visual(), sharing);
        ASSERT_NE(shm, nullptr);
        EXPECT_EQ(shm->passes_fds(), sharing == ShmPresenter::Sharing::Any) << "Xvfb has MIT-SHM 1.2";
        ASSERT_TRUE(put_colour(*shm, 64, 48, {10, 200, 30}));
        EXPECT_TRUE(near(window.settled_pixel(63, 47, {10, 200, 30}), {10, 200, 30}));
        // A smaller frame keeps the segments; a much smaller or a larger one makes new ones.
        const std::byte* before = shm->next_segment();
        ASSERT_TRUE(put_colour(*shm, 40, 30, {200, 10, 30}));
        ASSERT_TRUE(put_colour(*shm, 40, 30, {200, 10, 30}));  // through both segments
        EXPECT_EQ(shm->next_segment(), before);
        EXPECT_TRUE(near(window.settled_pixel(39, 29, {200, 10, 30}), {200, 10, 30}));
        ASSERT_TRUE(put_colour(*shm, 64, 48, {0, 0, 250}));
        EXPECT_TRUE(near(window.settled_pixel(63, 47, {0, 0, 250}), {0, 0, 250}));
        EXPECT_FALSE(shm->failed());
    }
}

// Frames written straight into the segments: the left half one colour, the right half
// another, so that a row of the wrong length shows as a moved edge.
TEST(ShmPresenter, FramesWrittenInPlaceShowAtEachSize) {
    TestWindow window(64, 48);
    const Rgb left{200, 40, 10}, right{10, 60, 220};
    for (auto sharing : {ShmPresenter::Sharing::Any, ShmPresenter::Sharing::SystemV}) {
        SCOPED_TRACE(sharing == ShmPresenter::Sharing::Any ? "any" : "System V");
        auto shm = ShmPresenter::open("", window.id(), window.visual(), sharing);
        ASSERT_NE(shm, nullptr);
        // 63x47 and 41x31 keep the segments of 64x48: each segment takes a frame whose
        // rows are shorter than those it was made for.
        for (auto [w, h] : {std::pair{64u, 48u}, {63u, 47u}, {41u, 31u}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            const std::byte* held = shm->segment_count() != 0 ? shm->segment(0).data() : nullptr;
            ASSERT_TRUE(shm->resize(w, h, true));
            ASSERT_EQ(shm->segment_count(), 2u);
            if (w != 64) {
                EXPECT_EQ(shm->segment(0).data(), held);
            }
            const std::span<std::byte> frame = shm->frame();
            ASSERT_GE(frame.size(), std::size_t{w} * h * 4);
            EXPECT_EQ(frame.data(), shm->next_segment());
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const Rgb c = x < w / 2 ? left : right;
                    const std::uint32_t pixel = static_cast<std::uint32_t>(c.r) << 16 |
                                                static_cast<std::uint32_t>(c.g) << 8 | static_cast<std::uint32_t>(c.b);
                    std::memcpy(frame.data() + (std::size_t{y} * w + x) * 4, &pixel, 4);
                }
            }
            shm->put_in_place();
            ASSERT_TRUE(shm->confirm()) << shm->failure();
            const int last = static_cast<int>(h) - 1, edge = static_cast<int>(w / 2);
            for (auto [x, y, want] : {std::tuple{edge - 1, last, left}, {edge, last, right}, {edge, 0, right}}) {
                Rgb p = window.settled_pixel(x, y, want);
                EXPECT_TRUE(near(p, want)) << testing::to_string(p) << " at " << x << "," << y;
            }
        }
        EXPECT_FALSE(shm->fits(64, 48, false)) << "segments made in place are not kept for another layout";
    }
}

TEST(ShmPresenter, RefusedPutIsAFailure) {
    TestWindow window(32, 32);
    auto shm = ShmPresenter::open("", window.id(), 0);  // the visual asked of the server
    ASSERT_NE(shm, nullptr);
    ASSERT_TRUE(put_colour(*shm, 32, 32, {1, 2, 3}));
    fail_next_native_call("xcb_shm_put_image");
    EXPECT_FALSE(put_colour(*shm, 32, 32, {4, 5, 6}));
    EXPECT_TRUE(shm->failed());
    EXPECT_NE(shm->failure().find("X error"), std::string::npos) << shm->failure();
}

// This process in an IPC namespace of its own, the X server in the one it came from,
// where another client holds a segment of the very id this process's next segment gets:
// a System V attach then names the other client's memory, which the pattern shows; a
// memfd is the same memory on both sides.
TEST(ShmPresenter, SharingIsProvenAcrossIpcNamespaces) {
    if (geteuid() != 0) GTEST_SKIP() << "making an IPC namespace needs root";
    TestWindow window(48, 32);
    // The other client's segment, full of its own bytes.
    const int other = shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600);
    ASSERT_GE(other, 0);
    void* memory = shmat(other, nullptr, 0);
    ASSERT_NE(memory, reinterpret_cast<void*>(-1));
    std::memset(memory, 0xab, 1 << 20);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 as expected; others name what went wrong.
        if (unshare(CLONE_NEWIPC) != 0) _exit(10);
        std::ofstream(std::string("/proc/sys/kernel/shm_next_id")) << other;
        if (ShmPresenter::open("", window.id(), window.visual(), ShmPresenter::Sharing::SystemV) != nullptr) _exit(1);
        auto shm = ShmPresenter::open("", window.id(), window.visual());
        if (shm == nullptr || !shm->passes_fds()) _exit(2);
        if (!put_colour(*shm, 48, 32, {20, 120, 220})) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    shmdt(memory);
    shmctl(other, IPC_RMID, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "unshare(CLONE_NEWIPC) failed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Rgb p = window.settled_pixel(47, 31, {20, 120, 220});
    EXPECT_TRUE(near(p, {20, 120, 220})) << testing::to_string(p);
}

// A frame larger than one request goes in strips of rows: each row lands where it
// belongs, converted for the window's depth, and its last column too.
TEST(X11Put, FramesGoInStripsConvertedForTheWindow) {
    struct RestoredDisplay {
        std::string saved = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        ~RestoredDisplay() { setenv("DISPLAY", saved.c_str(), 1); }
    } restored;
    const std::uint32_t w = 601, h = 450;
    // Rows told apart by red and green, the last column by blue.
    auto colour = [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<int>(y % 256), static_cast<int>(y / 256 * 120), x + 1 == w ? 250 : 60};
    };
    std::vector<std::uint32_t> frame(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgb c = colour(x, y);
            frame[std::size_t{y} * w + x] = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                                            static_cast<std::uint32_t>(c.b);
        }
    }
    for (auto [screen, tolerance] : {std::pair{"", 0}, {"640x480x16", 6}, {"640x480x30", 2}}) {
        SCOPED_TRACE(*screen ? screen : "24 bits");
        std::optional<kelvane::test::OwnXServer> server;
        if (*screen) {
            server.emplace(150, screen);
            ASSERT_FALSE(server->display().empty());
            setenv("DISPLAY", server->display().c_str(), 1);
        }
        TestWindow window(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
        auto put = X11Put::open("", window.id(), window.visual());
        ASSERT_NE(put, nullptr);
        put->resize(w, h);
        const std::uint32_t strip = put->strip_rows();
        ASSERT_LT(strip, h / 2) << "three strips or more";
        put->put(std::as_bytes(std::span(frame)));
        ASSERT_TRUE(put->confirm()) << put->failure();
        for (std::uint32_t y : {0u, strip - 1, strip, 2 * strip, h - 1}) {
            for (std::uint32_t x : {0u, w - 1}) {
                const Rgb want = colour(x, y);
                const Rgb got = window.settled_pixel(static_cast<int>(x), static_cast<int>(y), want, tolerance);
                EXPECT_TRUE(near(got, want, tolerance)) << testing::to_string(got) << " at " << x << "," << y;
            }
        }
        fail_next_native_call("xcb_put_image");
        put->put(std::as_bytes(std::span(frame)));
        EXPECT_FALSE(put->confirm());
        EXPECT_TRUE(put->failed());
        EXPECT_NE(put->failure().find("X error"), std::string::npos) << put->failure();
    }
}

}  // namespace
}  // namespace kelvane::gpu::detail
