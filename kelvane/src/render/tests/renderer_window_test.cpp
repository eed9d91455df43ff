// Renderer frames on a real window under Xvfb through the back end that
// KELVANE_GPU_TEST_BACKEND names (the other is made unavailable by the test's ENV),
// checked by the pixels the X server holds.

#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include <xcb/xcb.h>

#include "platform/log/log.hpp"
#include "render/renderer.hpp"
#include "terminal/terminal.hpp"
#include "tovik_x11/connection.hpp"
#include "tovik_x11/window.hpp"
#include "platform/gpu/tests/expectations.hpp"
#include "platform/gpu/tests/x11_window.hpp"
#include "tests/support/x_server.hpp"

namespace kelvane::render {
namespace {

using config::colors::Color;
using config::colors::ColorPalette;
using terminal::Terminal;
using tovik_x11::connection::Connection;
using tovik_x11::window::Window;
using tovik_x11::window::WindowConfig;

constexpr const char* family = "DejaVu Sans Mono";

// The Vulkan loader unloads drivers and layers with each instance; kept mapped, their
// own leaks stay attributable to them and are suppressed by name (lsan.supp).
[[maybe_unused]] const bool drivers_pinned = [] {
    for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so", "libEGL_mesa.so.0",
                            "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

using kelvane::gpu::testing::expected_backend;
using kelvane::gpu::testing::Rgb;
using kelvane::gpu::testing::near;
using kelvane::gpu::testing::to_string;

Rgb bytes(const Color& c) {
    auto [r, g, b] = c.to_rgb();
    return {r, g, b};
}

int to_byte(double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); }
double linear_to_srgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// `src` with alpha `a` over `dst`, blended where the surface blends: in linear light
// on an sRGB surface.
Rgb blend(Rgba src, Rgb dst, bool srgb) {
    auto mix = [&](float s, int d) {
        double dd = d / 255.0;
        if (!srgb) {
            return to_byte(s * src[3] + dd * (1 - src[3]));
        }
        return to_byte(linear_to_srgb(srgb_to_linear(s) * src[3] + srgb_to_linear(dd) * (1 - src[3])));
    };
    return {mix(src[0], dst.r), mix(src[1], dst.g), mix(src[2], dst.b)};
}

// Log lines of kelvane::render at DEBUG and above, written while it lives.
class LogCapture {
public:
    LogCapture() {
        int fd = memfd_create("renderer-log", MFD_CLOEXEC);
        read_fd_ = dup(fd);
        EXPECT_TRUE(log::install(fd, log::Filter::parse("kelvane::render=debug")).has_value());
    }
    ~LogCapture() {
        log::uninstall();
        close(read_fd_);
    }
    std::size_t count(std::string_view needle) const {
        std::string all;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(read_fd_, buf, sizeof buf, at)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::size_t k = 0;
        for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) {
            ++k;
        }
        return k;
    }

private:
    int read_fd_ = -1;
};

// The whole window as the X server holds it.
class Screenshot {
public:
    Screenshot(xcb_connection_t* c, std::uint32_t window, int width, int height) : width_(width), height_(height) {
        auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height), ~0u);
        xcb_generic_error_t* error = nullptr;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, &error);
        std::free(error);
        if (reply != nullptr) {
            const auto* data = xcb_get_image_data(reply);
            data_.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
    }
    bool valid() const { return !data_.empty(); }
    // 24-bit depth at 32 bits per pixel, little-endian: blue, green, red, pad.
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width_ || y >= height_ || data_.size() < std::size_t(width_) * height_ * 4) {
            return {-1, -1, -1};
        }
        const auto* p = &data_[(static_cast<std::size_t>(y) * width_ + x) * 4];
        return {p[2], p[1], p[0]};
    }

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> data_;
};

class RendererWindowTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t width = 320;
    static constexpr std::uint32_t height = 240;

    void SetUp() override {
        auto conn = Connection::connect();
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        WindowConfig config;
        config.title = "renderer test";
        config.width = width;
        config.height = height;
        config.position = tovik_x11::window::Position{0, 0};
        config.override_redirect = true;
        auto w = Window::create(*conn, config);
        ASSERT_TRUE(w.has_value()) << w.error().to_string();
        window.emplace(std::move(*w));
        ASSERT_TRUE(wait_for(XCB_MAP_NOTIFY)) << "window not mapped";
        palette.cursor = Color::rgb(255, 128, 0);
        validation_messages = gpu::api::validation_message_count();
    }

    void TearDown() override {
        renderer.reset();
        EXPECT_EQ(gpu::api::validation_message_count(), validation_messages);
    }

    bool wait_for(std::uint8_t type) {
        const auto& conn = window->conn();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (!conn.flush()) {
            return false;
        }
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = conn.poll_event();
            if (!e) {
                return false;
            }
            if (*e) {
                if ((*e)->type() == type) {
                    return true;
                }
                continue;
            }
            pollfd pfd{conn.fd(), POLLIN, 0};
            ::poll(&pfd, 1, 100);
        }
        return false;
    }

    void resize_window(std::uint32_t w, std::uint32_t h) {
        const std::uint32_t values[] = {w, h};
        xcb_configure_window(window->conn().xcb(), window->id(),
                             XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        ASSERT_TRUE(wait_for(XCB_CONFIGURE_NOTIFY));
    }

    void create(float font_size = 16.0f) {
        auto r = Renderer::create({window->id(), window->visual()}, width, height, family, font_size, palette);
        ASSERT_TRUE(r.has_value()) << r.error().to_error().report();
        renderer.emplace(std::move(*r));
        EXPECT_EQ(renderer->gpu().device->backend(), expected_backend());
    }

    void frame(const TabBarRenderData& bar, const std::vector<PaneRenderData>& panes,
               const std::optional<SearchRenderData>& search = std::nullopt) {
        auto done = renderer->render_scene_with_search(bar, panes, search);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }

    // A screenshot once `ready` holds for it (presentation may reach the server a little
    // after the frame returns), or the last one after two seconds.
    Screenshot shot(const std::function<bool(const Screenshot&)>& ready) {
        xcb_connection_t* c = window->conn().xcb();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto& config = renderer->gpu().config;
            Screenshot s(c, window->id(), static_cast<int>(config.width), static_cast<int>(config.height));
            if ((s.valid() && ready(s)) || std::chrono::steady_clock::now() > deadline) {
                return s;
            }
            usleep(20'000);
        }
    }

    bool srgb() const { return gpu::api::is_srgb(renderer->gpu().config.format); }
    float cw() const { return renderer->font_cache().cell_width(); }
    float ch() const { return renderer->font_cache().cell_height(); }

    std::optional<Window> window;
    ColorPalette palette = ColorPalette::tokyo_night();
    std::optional<Renderer> renderer;
    std::uint64_t validation_messages = 0;  // before the test
};

TEST_F(RendererWindowTest, SceneShowsAtKnownCells) {
    create();
    const Rgb bg = bytes(palette.background);
    const Rgb fg = bytes(palette.foreground);
    const Rgb cursor{255, 128, 0};

    Terminal term(30, 8);
    term.input("\x1b[48;2;0;120;0m    \x1b[m\x1b[38;2;255;0;0m\u2588\u2588\x1b[m\r\n");  // row 0
    term.input("\x1b[1;38;2;255;255;0mHELLO\x1b[m\r\n");                                // row 1
    term.input("\r\n");                                                                    // row 2: selected
    term.input("\x1b[7m \x1b[m\x1b[8;38;2;255;0;0m\u2588\u2588\x1b[m\r\n");          // row 3
    term.input("\x1b[48;2;0;0;200;38;2;255;0;0m\u2588.\x1b[m");                       // row 4
    term.input("\x1b[4;8H");                                                               // cursor row 3, col 7

    const float top = 24;
    TabBarRenderData bar;
    bar.background = TabBarBackground{{0.2f, 0.2f, 0.2f, 1.0f}, 0, 0, 320, top};
    // The label colour's alpha is ignored for glyphs: a full block shows the colour itself.
    bar.tabs.push_back({"\u2588x", {0.0f, 0.0f, 1.0f, 0.5f}, 0, 0, 120, top, {1.0f, 1.0f, 1.0f, 0.5f}, 1, 10, 2, true});
    std::vector<PaneRenderData> panes = {{&term, 0, 24, 320, 216, true, SelectionBounds{2, 2, 2, 5, false}}};
    frame(bar, panes, SearchRenderData{"", "No match", true, false});

    // Pixels at cell centres.
    auto cell = [&](int row, int col) {
        return std::pair{static_cast<int>((col + 0.5f) * cw()), static_cast<int>(top + (row + 0.5f) * ch())};
    };
    struct Probe {
        const char* what;
        std::pair<int, int> at;
        Rgb want;
    };
    const Rgb tab_bg = blend({0, 0, 1, 0.5f}, {51, 51, 51}, srgb());
    const Probe probes[] = {
        {"cursor block", cell(3, 7), cursor},
        {"Rgb background", cell(0, 1), {0, 120, 0}},
        {"full block in red", cell(0, 4), {255, 0, 0}},
        {"blank cell", cell(5, 10), bg},
        {"selected blank cell", cell(2, 3), blend(fixed_colors::selection, bg, srgb())},
        {"cell after the selection", cell(2, 6), bg},
        {"inverse blank cell", cell(3, 0), fg},
        {"hidden cell", cell(3, 1), bg},
        {"full block on a background", cell(4, 0), {255, 0, 0}},
        {"background above a full stop", {static_cast<int>(1.5f * cw()), static_cast<int>(top + 4 * ch() + 2)},
         {0, 0, 200}},
        {"tab bar background", {200, 10}, {51, 51, 51}},
        {"tab", {100, 10}, tab_bg},
        {"active tab accent", {60, 22}, {102, 153, 255}},
        {"label full block", {static_cast<int>(10 + 0.5f * cw()), static_cast<int>(2 + 0.5f * ch())}, {255, 255, 255}},
    };
    Screenshot s = shot([&](const Screenshot& img) { return near(img.at(cell(3, 7).first, cell(3, 7).second), cursor, 1); });
    for (const auto& p : probes) {
        Rgb got = s.at(p.at.first, p.at.second);
        EXPECT_TRUE(near(got, p.want, 1)) << p.what << ": " << to_string(got) << " instead of " << to_string(p.want) << " at "
                                       << p.at.first << "," << p.at.second;
    }

    // Glyphs of HELLO: yellow pixels inside each cell of row 1, nothing yellow in the
    // cell after the word.
    auto yellow_pixels = [&](int col) {
        int n = 0;
        for (int y = static_cast<int>(top + ch()); y < static_cast<int>(top + 2 * ch()); ++y) {
            for (int x = static_cast<int>(col * cw()) + 1; x < static_cast<int>((col + 1) * cw()); ++x) {
                Rgb p = s.at(x, y);
                n += p.r > 200 && p.g > 200 && p.b < 100;
            }
        }
        return n;
    };
    for (int col = 0; col < 5; ++col) {
        EXPECT_GT(yellow_pixels(col), 5) << "column " << col;
    }
    EXPECT_EQ(yellow_pixels(6), 0);

    // The search bar's top line in the accent colour, its body nearly opaque.
    const float bar_top = static_cast<float>(height) - (ch() + 8);
    const int line_y = static_cast<int>(std::ceil(bar_top - 0.5f));
    EXPECT_TRUE(near(s.at(300, line_y), {102, 153, 255}, 1)) << to_string(s.at(300, line_y));
    Rgb body = s.at(150, static_cast<int>(height) - 2);
    Rgb want_body = blend(fixed_colors::search_background, bg, srgb());
    EXPECT_TRUE(near(body, want_body, 1)) << to_string(body) << " instead of " << to_string(want_body);
    EXPECT_FALSE(renderer->atlas().dirty()) << "the atlas was uploaded";
    EXPECT_EQ(renderer->frames_presented(), 1u);
}

TEST_F(RendererWindowTest, ColoursFontSizeAndResize) {
    LogCapture log;
    create(14.0f);
    Terminal term(10, 3);
    term.input("ab");
    std::vector<PaneRenderData> panes = {{&term, 0, 0, width, height, true, std::nullopt}};
    frame({}, panes);
    const std::size_t glyphs = renderer->atlas().glyph_count();
    EXPECT_EQ(glyphs, 2u);

    // New colours: the clear colour (the background) and the cursor follow at the next frame.
    ColorPalette dracula = ColorPalette::dracula();
    dracula.cursor = Color::rgb(0, 255, 255);
    renderer->set_colors(dracula);
    EXPECT_EQ(renderer->render_palette(), dracula.to_render_palette());
    frame({}, panes);
    const int cx = static_cast<int>(2.5f * cw());
    const int cy = static_cast<int>(0.5f * ch());
    Screenshot s = shot([&](const Screenshot& img) { return near(img.at(cx, cy), {0, 255, 255}, 1); });
    EXPECT_TRUE(near(s.at(cx, cy), {0, 255, 255}, 1)) << to_string(s.at(cx, cy));
    EXPECT_TRUE(near(s.at(300, 200), bytes(dracula.background), 1)) << to_string(s.at(300, 200));

    // A new font size: larger cells, an emptied atlas filled again by the next frame.
    const float old_cw = cw();
    renderer->set_font_size(28.0f);
    EXPECT_GE(cw(), old_cw * 1.8f);
    EXPECT_TRUE(renderer->atlas().dirty());
    EXPECT_EQ(renderer->atlas().glyph_count(), 0u);
    frame({}, panes);
    EXPECT_EQ(renderer->atlas().glyph_count(), glyphs);
    EXPECT_FALSE(renderer->atlas().dirty());
    const int big_cx = static_cast<int>(2.5f * cw());
    s = shot([&](const Screenshot& img) { return near(img.at(big_cx, cy), {0, 255, 255}, 1); });
    EXPECT_TRUE(near(s.at(big_cx, cy), {0, 255, 255}, 1)) << "cursor at the new cell size";

    // A zero side keeps the surface size; the next frame still uses it.
    renderer->resize(0, 100);
    renderer->resize(100, 0);
    EXPECT_EQ(renderer->gpu().config.width, width);
    EXPECT_EQ(renderer->gpu().config.height, height);
    frame({}, panes);
    auto cursor_left = [&] { return renderer->scene().vertices.at(renderer->scene().vertices.size() - 4).position[0]; };
    EXPECT_FLOAT_EQ(cursor_left(), 2 * cw() / width * 2 - 1);
    // A real resize: clip space follows the new size.
    resize_window(160, 120);
    renderer->resize(160, 120);
    EXPECT_EQ(renderer->gpu().config.width, 160u);
    frame({}, panes);
    EXPECT_FLOAT_EQ(cursor_left(), 2 * cw() / 160 * 2 - 1);
    s = shot([&](const Screenshot& img) { return near(img.at(big_cx, cy), {0, 255, 255}, 1); });
    EXPECT_TRUE(near(s.at(big_cx, cy), {0, 255, 255}, 1)) << "cursor after the resize";

    // The atlas went up with the first frame and after the size change only; each frame
    // logs its size: two glyphs and the cursor.
    EXPECT_EQ(log.count("DEBUG kelvane::render: Uploading atlas texture\n"), 2u);
    EXPECT_EQ(log.count("DEBUG kelvane::render: Rendering 1 panes + tab bar: 12 vertices, 18 indices\n"), 5u);
    EXPECT_EQ(renderer->frames_presented(), 5u);
}

// At 120 px a frame of 376 different glyphs grows the atlas, and its texture with it,
// within the device's limit; a glyph placed by a later frame, far into the grown atlas
// and uploaded with the rows that changed, draws in its cell.
TEST_F(RendererWindowTest, GrownAtlasDrawsItsGlyphs) {
    LogCapture log;
    create(120.0f);
    std::string all;
    for (const char* style : {"\x1b[m", "\x1b[;1m", "\x1b[;3m", "\x1b[;1;3m"}) {
        all += style;
        for (char c = '!'; c <= '~'; ++c) all += c;
    }
    Terminal many(94, 4);
    many.input(all);
    many.modes.cursor_visible = false;
    frame({}, {{&many, 0, 0, width, height, true, std::nullopt}});
    const auto& atlas = renderer->atlas();
    EXPECT_EQ(atlas.glyph_count(), 376u);
    EXPECT_EQ(atlas.growths(), 1u);
    EXPECT_GT(atlas.width(), 1024u);
    EXPECT_LE(std::max(atlas.width(), atlas.height()), renderer->gpu().device->limits().max_texture_dimension_2d);
    EXPECT_FALSE(atlas.dirty());

    Terminal block(4, 1);
    block.input("\x1b[38;2;255;255;0m\u2588");
    block.modes.cursor_visible = false;
    frame({}, {{&block, 0, 0, width, height, true, std::nullopt}});
    EXPECT_EQ(atlas.glyph_count(), 377u);
    const int x = static_cast<int>(0.5f * cw());
    const int y = static_cast<int>(0.5f * ch());
    Screenshot s = shot([&](const Screenshot& img) { return near(img.at(x, y), {255, 255, 0}, 1); });
    EXPECT_TRUE(near(s.at(x, y), {255, 255, 0}, 1)) << to_string(s.at(x, y));
    EXPECT_EQ(log.count("DEBUG kelvane::render: Uploading atlas texture\n"), 2u);
    EXPECT_EQ(log.count("WARN"), 0u);

    // A smaller window: its first frame starts the atlas afresh at its first size.
    resize_window(160, 120);
    renderer->resize(160, 120);
    frame({}, {{&block, 0, 0, 160, 120, true, std::nullopt}});
    EXPECT_EQ(atlas.width(), atlas::GlyphAtlas::initial_side);
    EXPECT_EQ(atlas.height(), atlas::GlyphAtlas::initial_side);
    EXPECT_EQ(atlas.glyph_count(), 1u);
    s = shot([&](const Screenshot& img) { return near(img.at(x, y), {255, 255, 0}, 1); });
    EXPECT_TRUE(near(s.at(x, y), {255, 255, 0}, 1)) << to_string(s.at(x, y));
}

// A failing native GPU call is the renderer's error, at start-up and in a frame; after
// a failed frame every frame fails with it.
TEST_F(RendererWindowTest, GpuFailureIsTheRenderersError) {
    const bool vulkan = expected_backend() == gpu::api::Backend::Vulkan;
    const std::string texture_call = vulkan ? "vkCreateImage" : "glTexStorage2D";
    gpu::api::fail_next_native_call(texture_call);
    auto failed = Renderer::create({window->id(), window->visual()}, width, height, family, 16.0f, palette);
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().gpu_error(), nullptr);
    EXPECT_EQ(failed.error().gpu_error()->kind(), gpu::GpuError::Kind::Failure);
    const std::string report = failed.error().to_error().report();
    EXPECT_TRUE(report.starts_with("Error: GPU failure: " + texture_call + " failed: ")) << report;

    create();
    Terminal term(10, 3);
    term.input("ab");
    std::vector<PaneRenderData> panes = {{&term, 0, 0, width, height, true, std::nullopt}};
    frame({}, panes);
    const std::string frame_call = vulkan ? "vkQueueSubmit" : "eglMakeCurrent";
    gpu::api::fail_next_native_call(frame_call);
    for (int i = 0; i < 2; ++i) {
        auto drawn = renderer->render_scene_with_search({}, panes, std::nullopt);
        ASSERT_FALSE(drawn.has_value());
        EXPECT_EQ(drawn.error().kind(), gpu::GpuError::Kind::Failure);
        EXPECT_TRUE(drawn.error().to_string().starts_with("GPU failure: " + frame_call + " failed: "))
            << drawn.error().to_string();
    }
    EXPECT_EQ(renderer->frames_presented(), 1u);
}

// A window larger than the device serves (32000 x 32000) keeps the renderer running:
// the surface is clamped to the device's limit, with one warning, and the window's top
// left is drawn (not through a driver's swapchain or GL surface, whose buffers have the
// window's size: they show nothing until the window is back within the limit); the
// panes keep their size.
TEST_F(RendererWindowTest, OversizedWindowIsClampedToTheDevice) {
    LogCapture log;
    create();
    Terminal term(10, 3);
    term.input("ab");
    const std::uint32_t side = renderer->gpu().device->limits().max_texture_dimension_2d;
    ASSERT_GE(side, 4096u);
    ASSERT_LT(side, 32000u);
    for (Color background : {Color::rgb(200, 30, 40), Color::rgb(20, 40, 220)}) {
        resize_window(32000, 32000);
        renderer->resize(32000, 32000);
        EXPECT_EQ(renderer->gpu().config.width, side);
        EXPECT_EQ(renderer->gpu().config.height, side);
        ColorPalette colours = palette;
        colours.background = background;
        renderer->set_colors(colours);
        std::vector<PaneRenderData> panes = {{&term, 0, 0, 32000, 32000, true, std::nullopt}};
        frame({}, panes);
        xcb_connection_t* c = window->conn().xcb();
        Screenshot s(c, window->id(), 64, 64);
        for (int i = 0; i < 100 && !near(s.at(60, 60), bytes(background), 1); ++i) {
            usleep(20'000);
            s = Screenshot(c, window->id(), 64, 64);
        }
        if (expected_backend() == gpu::api::Backend::Vulkan &&
            !has(gpu::api::instance_flags_from_env(), gpu::api::InstanceFlags::SwapchainPresent)) {
            EXPECT_TRUE(near(s.at(60, 60), bytes(background), 1)) << to_string(s.at(60, 60));
        }
        // Back to a size the device serves, and over the limit again.
        resize_window(width, height);
        renderer->resize(width, height);
        EXPECT_EQ(renderer->gpu().config.width, width);
        frame({}, {{&term, 0, 0, width, height, true, std::nullopt}});
        s = shot([&](const Screenshot& img) { return near(img.at(300, 200), bytes(background), 1); });
        EXPECT_TRUE(near(s.at(300, 200), bytes(background), 1)) << to_string(s.at(300, 200));
    }
    EXPECT_FALSE(renderer->gpu().display_lost());
    EXPECT_EQ(log.count("WARN kelvane::render::gpu: The window (32000x32000) is larger than the GPU serves"), 2u);
}

// An X server of the test's own, which it may kill.
using kelvane::test::OwnXServer;

// Windows of 16-bit and 30-bit screens blend what is translucent (here the selection)
// in linear light, as a 24-bit window does: the same colours, to the depth's precision.
// (Before the test that kills its server: a lost display stays lost for the process.)
TEST(RendererDepths, TranslucentColoursBlendAsAtTwentyFourBits) {
    struct Case {
        const char* screen;
        int tolerance;
    };
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old != nullptr ? old : "";
    for (const Case& c : {Case{"320x240x16", 5}, Case{"320x240x30", 2}}) {
        SCOPED_TRACE(c.screen);
        OwnXServer x(150, c.screen);
        ASSERT_FALSE(x.display().empty()) << "no X server could be started";
        setenv("DISPLAY", x.display().c_str(), 1);
        ::kelvane::gpu::testing::TestWindow window(160, 120);
        const ColorPalette palette = ColorPalette::tokyo_night();
        auto renderer = Renderer::create({window.id(), window.visual()}, 160, 120, family, 16.0f, palette);
        setenv("DISPLAY", saved.c_str(), 1);
        ASSERT_TRUE(renderer.has_value()) << renderer.error().to_error().report();
        EXPECT_EQ(renderer->gpu().device->backend(), expected_backend());
        Terminal term(10, 3);
        term.input("ab");
        std::vector<PaneRenderData> panes = {{&term, 0, 0, 160, 120, true, SelectionBounds{0, 0, 0, 4, false}}};
        const auto drawn = renderer->render_scene_with_search({}, panes, std::nullopt);
        ASSERT_TRUE(drawn.has_value()) << drawn.error().to_string();
        const float cw = renderer->font_cache().cell_width(), ch = renderer->font_cache().cell_height();
        const Rgb want = blend(fixed_colors::selection, bytes(palette.background), true);
        const auto got = window.settled_pixel(static_cast<int>(3.5f * cw), static_cast<int>(0.5f * ch),
                                               {want.r, want.g, want.b}, c.tolerance);
        EXPECT_TRUE(near({got.r, got.g, got.b}, want, c.tolerance))
            << "selected blank cell: " << to_string({got.r, got.g, got.b}) << " instead of " << to_string(want);
    }
}


// Once the server has gone, the frame says so: the display-lost error, told as the
// toolkit tells its own lost connection, and nothing is presented.
TEST(RendererLostServer, FrameReturnsTheLoss) {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "no X server could be started";
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old != nullptr ? old : "";
    setenv("DISPLAY", x.display().c_str(), 1);
    auto conn = Connection::connect();
    ASSERT_TRUE(conn.has_value());
    WindowConfig config;
    config.width = 160;
    config.height = 120;
    config.override_redirect = true;
    auto window = Window::create(*conn, config);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->conn().flush());
    auto renderer =
        Renderer::create({window->id(), window->visual()}, 160, 120, family, 16.0f, ColorPalette::tokyo_night());
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(renderer.has_value()) << renderer.error().to_error().report();
    Terminal term(10, 3);
    term.input("ab");
    std::vector<PaneRenderData> panes = {{&term, 0, 0, 160, 120, true, std::nullopt}};
    ASSERT_TRUE(renderer->render_scene_with_search({}, panes, std::nullopt).has_value());

    x.kill();
    for (int i = 0; i < 2; ++i) {
        auto drawn = renderer->render_scene_with_search({}, panes, std::nullopt);
        ASSERT_FALSE(drawn.has_value());
        EXPECT_TRUE(drawn.error().is_display_lost()) << drawn.error().to_string();
        EXPECT_EQ(drawn.error().to_string(),
                  "X11 connection error: the connection to the X server broke (socket, pipe or stream error)");
    }
    EXPECT_EQ(renderer->frames_presented(), 1u);
}

// More rectangles than the initial buffers hold: they grow, and the last rectangle of
// the frame (the cursor) is drawn. Once the window is smaller, its first frame gives
// the room back.
TEST_F(RendererWindowTest, LargeFrameGrowsTheBuffers) {
    create(8.0f);
    Terminal term(300, 200);
    std::string line(300, 'X');
    term.input("\x1b[48;2;0;0;200m");
    for (int r = 0; r < 200; ++r) {
        term.input(line);
    }
    term.input("\x1b[m\x1b[H");
    std::vector<PaneRenderData> panes = {{&term, 0, 0, width, height, true, std::nullopt}};
    frame({}, panes);
    EXPECT_GT(renderer->scene().rectangles(), 116'508u);
    EXPECT_GT(renderer->vertex_buffer_size(), Renderer::initial_vertex_buffer_size);
    EXPECT_GE(renderer->vertex_buffer_size(), renderer->scene().vertices.size() * sizeof(Vertex));
    EXPECT_GE(renderer->index_buffer_size(), renderer->scene().indices.size() * 4);
    const int cx = static_cast<int>(0.5f * cw());
    const int cy = static_cast<int>(0.5f * ch());
    Screenshot s = shot([&](const Screenshot& img) { return near(img.at(cx, cy), {255, 128, 0}, 1); });
    EXPECT_TRUE(near(s.at(cx, cy), {255, 128, 0}, 1)) << to_string(s.at(cx, cy));

    resize_window(160, 120);
    renderer->resize(160, 120);
    Terminal small(10, 3);
    small.input("ab");
    frame({}, {{&small, 0, 0, 160, 120, true, std::nullopt}});
    EXPECT_EQ(renderer->vertex_buffer_size(), Renderer::initial_vertex_buffer_size);
    EXPECT_EQ(renderer->index_buffer_size(), Renderer::initial_index_buffer_size);
    EXPECT_LE(renderer->scene().vertices.capacity(), 2 * renderer->scene().vertices.size());
    const int after_ab = static_cast<int>(2.5f * cw());
    s = shot([&](const Screenshot& img) { return near(img.at(after_ab, cy), {255, 128, 0}, 1); });
    EXPECT_TRUE(near(s.at(after_ab, cy), {255, 128, 0}, 1)) << to_string(s.at(after_ab, cy));
}

}  // namespace
}  // namespace kelvane::render
