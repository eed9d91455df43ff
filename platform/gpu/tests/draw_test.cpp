// Draws through one back end (KELVANE_GPU_TEST_BACKEND, the other made unavailable)
// into a real window under Xvfb and checks the pixels the X server holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/tests/expectations.hpp"
#include "platform/gpu/tests/x11_window.hpp"
#include "shaders/test_quad.hpp"
#include "tests/support/log_file.hpp"
#include "tests/support/x_server.hpp"

namespace kelvane::gpu {
namespace {

using testing::expected_backend;
using testing::near;
using testing::Rgb;
using testing::srgb_byte;
using testing::TestWindow;
using testing::XlibDisplay;

struct Vertex {
    float position[2];
    float uv[2];
    float color[4];
    float is_glyph;
};
static_assert(sizeof(Vertex) == 36);

struct Gpu {
    XlibDisplay xlib;
    TestWindow window;
    std::shared_ptr<Surface> surface;
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<Device> device;
    std::shared_ptr<Queue> queue;
    SurfaceConfiguration config;

    // The environment may ask for swapchain presentation on a software adapter.
    Gpu(uint16_t w, uint16_t h, bool want_srgb, InstanceFlags flags = instance_flags_from_env()) : window(w, h) {
        Instance instance(InstanceDescriptor{.backends = Backends::All, .flags = flags | InstanceFlags::Validation});
        auto s = instance.create_surface({{xlib.display(), xlib.screen()}, {window.id(), window.visual()}});
        if (!s) {
            throw std::runtime_error(s.error().to_string());
        }
        surface = *s;
        adapter = instance.request_adapter({PowerPreference::LowPower, false, surface.get()});
        if (!adapter) {
            throw std::runtime_error("no adapter");
        }
        auto d = adapter->request_device({"test"});
        if (!d) {
            throw std::runtime_error(d.error().to_string());
        }
        device = d->first;
        queue = d->second;
        auto caps = surface->get_capabilities(*adapter);
        auto it = std::find_if(caps.formats.begin(), caps.formats.end(),
                               [&](TextureFormat f) { return is_srgb(f) == want_srgb; });
        if (it == caps.formats.end()) {
            throw std::runtime_error("format not offered");
        }
        config.format = *it;
        config.width = w;
        config.height = h;
        config.present_mode = PresentMode::Fifo;
        config.alpha_mode = caps.alpha_modes.at(0);
        config.desired_maximum_frame_latency = 1;
        surface->configure(*device, config);
    }

    // The window and the surface at a new size; the surface within what the device serves.
    void resize(uint16_t w, uint16_t h) {
        window.resize(w, h);
        const uint32_t side = device->limits().max_texture_dimension_2d;
        config.width = std::min<uint32_t>(w, side);
        config.height = std::min<uint32_t>(h, side);
        surface->configure(*device, config);
    }

    // What the Vulkan surface holds for presenting.
    std::size_t held() const { return surface->vulkan ? surface->vulkan->bytes_held() : 0; }

    ~Gpu() {
        device.reset();
        queue.reset();
        surface.reset();
    }

    // One frame: clear, optionally draw, present, wait, sync.
    void frame(Color clear, const std::function<void(RenderPass&)>& draw = {}) {
        auto frame = surface->get_current_texture();
        ASSERT_TRUE(frame.has_value()) << surface_error_text(frame.error());
        auto view = frame->texture->create_view();
        auto encoder = device->create_command_encoder({"test_encoder"});
        {
            RenderPassDescriptor pass_desc{"test_pass", {{view, LoadOp::Clear, clear, StoreOp::Store}}};
            auto pass = encoder.begin_render_pass(pass_desc);
            if (draw) {
                draw(pass);
            }
        }
        std::vector<CommandBuffer> buffers;
        buffers.push_back(encoder.finish());
        queue->submit(std::move(buffers));
        frame->present();
        device->poll(Maintain::Wait);
        xlib.sync();
    }
};

class DrawTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(validation_message_count(), 0u); }
};

TEST_F(DrawTest, AdapterComesFromTheAvailableBackEnd) {
    Gpu gpu(64, 64, false);
    AdapterInfo info = gpu.adapter->get_info();
    EXPECT_EQ(info.backend, expected_backend());
    EXPECT_FALSE(info.name.empty());
    auto caps = gpu.surface->get_capabilities(*gpu.adapter);
    EXPECT_FALSE(caps.alpha_modes.empty());
    EXPECT_NE(std::find(caps.present_modes.begin(), caps.present_modes.end(), PresentMode::Fifo),
              caps.present_modes.end());
    EXPECT_TRUE(std::any_of(caps.formats.begin(), caps.formats.end(), is_srgb)) << "an sRGB format is offered";
}

TEST_F(DrawTest, ClearedWindowShowsTheColour) {
    struct Case {
        bool srgb;
        Color clear;
        Rgb expected;
    };
    const Case cases[] = {
        {false, {0.2, 0.4, 0.8, 1.0}, {51, 102, 204}},
        {true, {0.5, 0.2, 0.05, 1.0}, {srgb_byte(0.5), srgb_byte(0.2), srgb_byte(0.05)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srgb ? "sRGB surface" : "linear surface");
        Gpu gpu(80, 60, c.srgb);
        // More frames than the surface has images, each image asked for before its
        // frame: the last must replace the others.
        for (int i = 0; i < 5; ++i) gpu.frame(i % 2 == 0 ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1});
        gpu.frame(c.clear);
        for (auto [x, y] : {std::pair{0, 0}, {79, 59}, {40, 30}}) {
            Rgb p = gpu.window.settled_pixel(x, y, c.expected);
            EXPECT_TRUE(near(p, c.expected)) << testing::to_string(p) << " at " << x << "," << y;
        }
    }
}

// lavapipe's swapchain would send every frame through the X socket: its frames go
// through shared memory instead, unless swapchain presentation was asked for.
TEST_F(DrawTest, SoftwareVulkanFramesGoThroughSharedMemory) {
    const kelvane::test::LogFile log("platform::gpu=info");
    {
        Gpu gpu(64, 48, false);
        gpu.frame({0, 1, 0, 1});
        EXPECT_TRUE(near(gpu.window.settled_pixel(32, 24, {0, 255, 0}), {0, 255, 0}));
    }
    const std::string text = log.text();
    const bool swapchain = has(instance_flags_from_env(), InstanceFlags::SwapchainPresent);
    EXPECT_EQ(text.find("Presenting through MIT-SHM") != std::string::npos,
              expected_backend() == Backend::Vulkan && !swapchain)
        << text;
}

// A put the X server refuses drops shared-memory presentation for good, with one
// error: the swapchain presents the following frames.
TEST_F(DrawTest, RefusedPutFallsBackToTheSwapchain) {
    if (expected_backend() != Backend::Vulkan || has(instance_flags_from_env(), InstanceFlags::SwapchainPresent)) {
        GTEST_SKIP() << "frames go through the swapchain already";
    }
    const kelvane::test::LogFile log("platform::gpu=info");
    Gpu gpu(64, 48, false);
    gpu.frame({0, 0, 1, 1});
    ASSERT_TRUE(near(gpu.window.settled_pixel(32, 24, {0, 0, 255}), {0, 0, 255}));
    fail_next_native_call("xcb_shm_put_image");
    const std::string error = "ERROR platform::gpu::vulkan: MIT-SHM presentation failed";
    // The refusal shows once the server has answered the put, at the latest when its
    // segment comes round again.
    for (int i = 0; i < 4 && log.text().find(error) == std::string::npos; ++i) gpu.frame({1, 0, 0, 1});
    ASSERT_NE(log.text().find(error), std::string::npos) << log.text();
    for (Color c : {Color{0, 1, 0, 1}, Color{1, 1, 0, 1}}) {
        gpu.frame(c);
        const Rgb want{static_cast<int>(c.r * 255), static_cast<int>(c.g * 255), 0};
        Rgb p = gpu.window.settled_pixel(63, 47, want);
        EXPECT_TRUE(near(p, want)) << testing::to_string(p);
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find(error), text.rfind(error)) << "one error: " << text;
}

TEST_F(DrawTest, ResizeReconfiguresTheSurface) {
    Gpu gpu(64, 48, false);
    gpu.frame({0, 0, 1, 1});
    gpu.window.resize(160, 120);
    gpu.config.width = 160;
    gpu.config.height = 120;
    gpu.surface->configure(*gpu.device, gpu.config);
    gpu.frame({0, 1, 0, 1});
    for (auto [x, y] : {std::pair{159, 119}, {10, 10}}) {
        Rgb p = gpu.window.settled_pixel(x, y, {0, 255, 0});
        EXPECT_TRUE(near(p, {0, 255, 0})) << testing::to_string(p) << " at " << x << "," << y;
    }
}

// The renderer's pipeline: an R8 texture, straight alpha blending, 36-byte vertices,
// 32-bit indices. The top half of the window gets a solid red rectangle; the bottom
// half a glyph rectangle whose texture has coverage 128 on the left and 0 on the right.
struct Scene {
    std::shared_ptr<Texture> texture;
    std::shared_ptr<BindGroup> bind_group;
    std::shared_ptr<RenderPipeline> pipeline;
    std::shared_ptr<Buffer> vbuf, ibuf;
    uint32_t index_count = 0;

    explicit Scene(Gpu& gpu) {
        auto& device = *gpu.device;
        texture = device.create_texture({"glyph_atlas", {8, 8, 1}, 1, 1, TextureFormat::R8Unorm,
                                         TextureUsage::TextureBinding | TextureUsage::CopyDst});
        std::vector<std::byte> atlas(8 * 8);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                atlas[y * 8 + x] = std::byte{static_cast<uint8_t>(x < 4 ? 128 : 0)};
            }
        }
        gpu.queue->write_texture({texture}, atlas, {0, 8, 8}, {8, 8, 1});

        auto layout = device.create_bind_group_layout(
            {"atlas_bind_group_layout",
             {{0, ShaderStages::Fragment, TextureBindingLayout{}}, {1, ShaderStages::Fragment, SamplerBindingLayout{}}}});
        auto sampler = device.create_sampler({.label = "atlas_sampler", .mag_filter = FilterMode::Nearest});
        bind_group = device.create_bind_group({"atlas_bind_group", layout, {{0, texture->create_view()}, {1, sampler}}});
        auto shader = device.create_shader_module({"terminal_shader", kelvane::shaders::test_quad});
        auto pipeline_layout = device.create_pipeline_layout({"terminal_pipeline_layout", {layout}});

        RenderPipelineDescriptor pd;
        pd.label = "terminal_pipeline";
        pd.layout = pipeline_layout;
        pd.vertex.module = shader;
        pd.vertex.buffers = {{36,
                              VertexStepMode::Vertex,
                              {{VertexFormat::Float32x2, 0, 0},
                               {VertexFormat::Float32x2, 8, 1},
                               {VertexFormat::Float32x4, 16, 2},
                               {VertexFormat::Float32, 32, 3}}}};
        pd.fragment.module = shader;
        pd.fragment.targets = {{gpu.config.format,
                                BlendState{{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                                           {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}},
                                ColorWrites::All}};
        pipeline = device.create_render_pipeline(pd);

        // Clip space, y up: the red rectangle covers y in [0, 1] (the top half).
        std::vector<Vertex> vertices = {
            {{-1, 1}, {0, 0}, {1, 0, 0, 1}, 0},  {{1, 1}, {0, 0}, {1, 0, 0, 1}, 0},
            {{1, 0}, {0, 0}, {1, 0, 0, 1}, 0},   {{-1, 0}, {0, 0}, {1, 0, 0, 1}, 0},
            // The glyph colour's own alpha (0.25) is ignored for glyphs.
            {{-1, 0}, {0, 0}, {0, 1, 0, 0.25f}, 1}, {{1, 0}, {1, 0}, {0, 1, 0, 0.25f}, 1},
            {{1, -1}, {1, 1}, {0, 1, 0, 0.25f}, 1}, {{-1, -1}, {0, 1}, {0, 1, 0, 0.25f}, 1},
        };
        std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
        index_count = static_cast<uint32_t>(indices.size());
        vbuf = device.create_buffer({"vertex_buffer", 4096, BufferUsage::Vertex | BufferUsage::CopyDst});
        ibuf = device.create_buffer({"index_buffer", 4096, BufferUsage::Index | BufferUsage::CopyDst});
        gpu.queue->write_buffer(*vbuf, 0, std::as_bytes(std::span(vertices)));
        gpu.queue->write_buffer(*ibuf, 0, std::as_bytes(std::span(indices)));
    }

    void draw(RenderPass& pass) const {
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bind_group);
        pass.set_vertex_buffer(0, vbuf);
        pass.set_index_buffer(ibuf, IndexFormat::Uint32);
        pass.draw_indexed(index_count);
    }
};

TEST_F(DrawTest, TexturedBlendedRectanglesShowTheExpectedPixels) {
    Gpu gpu(64, 64, false);
    Scene scene(gpu);
    for (int i = 0; i < 8; ++i) {  // later frames reuse every object and each swapchain image
        gpu.frame({0, 0, 1, 1}, [&](RenderPass& pass) { scene.draw(pass); });
    }
    struct Probe {
        int x, y;
        Rgb expected;
    };
    const Probe probes[] = {
        {5, 5, {255, 0, 0}},        // solid, top left
        {60, 28, {255, 0, 0}},      // solid, top right
        {10, 40, {0, 128, 127}},    // coverage 128/255 green over blue
        {20, 60, {0, 128, 127}},
        {50, 40, {0, 0, 255}},      // coverage 0: discarded, the clear colour shows
    };
    for (const auto& p : probes) {
        Rgb got = gpu.window.settled_pixel(p.x, p.y, p.expected, 3);
        EXPECT_TRUE(near(got, p.expected, 3)) << testing::to_string(got) << " at " << p.x << "," << p.y;
    }
}

// Frames after resizes that keep the surface's image and shared memory (smaller, then
// back to the size they were made for) and after one that does not are drawn at the
// new size: the red top half and the glyph's bottom left quarter end where they should.
// Shared memory the device imports takes the frames straight; else a buffer between.
TEST_F(DrawTest, FramesAfterAResizeShowAtTheNewSize) {
    for (bool imported : {true, false}) {
        SCOPED_TRACE(imported ? "imported" : "not imported");
        if (!imported) fail_next_native_call("vkGetMemoryHostPointerPropertiesEXT");
        Gpu gpu(96, 72, false);
        fail_next_native_call("");
        Scene scene(gpu);
        gpu.frame({0, 0, 1, 1}, [&](RenderPass& pass) { scene.draw(pass); });
        for (auto [w, h] : {std::pair{81, 60}, {96, 72}, {130, 90}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            gpu.window.resize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
            gpu.config.width = static_cast<uint32_t>(w);
            gpu.config.height = static_cast<uint32_t>(h);
            gpu.surface->configure(*gpu.device, gpu.config);
            for (int i = 0; i < 2; ++i) gpu.frame({0, 0, 1, 1}, [&](RenderPass& pass) { scene.draw(pass); });
            const Rgb red{255, 0, 0}, glyph{0, 128, 127}, clear{0, 0, 255};
            for (auto [x, y, want] : {std::tuple{w - 1, 0, red}, {2, h / 2 - 1, red}, {2, h / 2, glyph},
                                      {w / 2 - 3, h - 1, glyph}, {w - 1, h - 1, clear}}) {
                Rgb got = gpu.window.settled_pixel(x, y, want, 3);
                EXPECT_TRUE(near(got, want, 3)) << testing::to_string(got) << " at " << x << "," << y;
            }
        }
    }
}

// Windows of a 16-bit and a 30-bit screen (an X server of the test's own) show what is
// drawn, to the depth's precision.
TEST_F(DrawTest, SixteenAndThirtyBitScreensShowTheColours) {
    struct Case {
        const char* screen;
        int tolerance;
    };
    if (expected_backend() == Backend::Vulkan && has(instance_flags_from_env(), InstanceFlags::SwapchainPresent)) {
        GTEST_SKIP() << "lavapipe's own swapchain offers no format for 16 bits and shows nothing at 30";
    }
    struct RestoredDisplay {
        std::string saved = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        ~RestoredDisplay() { setenv("DISPLAY", saved.c_str(), 1); }
    } restored;
    for (const Case& c : {Case{"640x480x16", 6}, Case{"640x480x30", 3}}) {
        SCOPED_TRACE(c.screen);
        kelvane::test::OwnXServer server(150, c.screen);
        ASSERT_FALSE(server.display().empty());
        setenv("DISPLAY", server.display().c_str(), 1);
        // Converted in the shared memory the device imports, or on the way from a buffer.
        for (bool imported : {true, false}) {
            SCOPED_TRACE(imported ? "imported" : "not imported");
            if (!imported) fail_next_native_call("vkGetMemoryHostPointerPropertiesEXT");
            // An odd width: rows of 16-bit pixels are padded for the server.
            Gpu gpu(63, 64, false);
            fail_next_native_call("");
            Scene scene(gpu);
            for (int i = 0; i < 3; ++i) gpu.frame({0, 0, 1, 1}, [&](RenderPass& pass) { scene.draw(pass); });
            for (auto [x, y, want] : {std::tuple{5, 5, Rgb{255, 0, 0}}, {10, 40, {0, 128, 127}}, {50, 40, {0, 0, 255}},
                                      {62, 63, {0, 0, 255}}}) {
                Rgb got = gpu.window.settled_pixel(x, y, want, c.tolerance);
                EXPECT_TRUE(near(got, want, c.tolerance)) << testing::to_string(got) << " at " << x << "," << y;
            }
        }
    }
}

bool presents_through_shared_memory() {
    return expected_backend() == Backend::Vulkan && !has(instance_flags_from_env(), InstanceFlags::SwapchainPresent);
}

// The scene as a window of w x h shows it: the red top half, the glyph's bottom left
// quarter, the clear colour elsewhere.
void expect_scene(TestWindow& window, int w, int h, int tolerance) {
    const Rgb red{255, 0, 0}, glyph{0, 128, 127}, clear{0, 0, 255};
    for (auto [x, y, want] : {std::tuple{w - 1, 0, red}, {2, h / 2 - 1, red}, {2, h / 2, glyph},
                              {w / 2 - 3, h - 1, glyph}, {w - 1, h - 1, clear}}) {
        Rgb got = window.settled_pixel(x, y, want, tolerance);
        EXPECT_TRUE(near(got, want, tolerance)) << testing::to_string(got) << " at " << x << "," << y;
    }
}

// After shared memory fails (a put the X server refuses, segments it cannot map at a
// resize), frames go only where the window's depth and format are served: through the
// swapchain at 24 bits, which offers 8-bit BGRA, else through PutImage requests
// (lavapipe's swapchain offers nothing for 16 bits, and only 10-bit formats at 30).
// The validation layers stay silent: the swapchain is never asked for a format it did
// not offer. Frames show at later sizes too, and a larger size and back holds what the
// smaller size held before.
TEST_F(DrawTest, FramesShowAtEveryDepthAfterSharedMemoryFails) {
    if (!presents_through_shared_memory()) GTEST_SKIP() << "frames go through the swapchain already";
    struct RestoredDisplay {
        std::string saved = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        ~RestoredDisplay() { setenv("DISPLAY", saved.c_str(), 1); }
    } restored;
    struct Case {
        const char* screen;
        int tolerance;
        std::string through;
    };
    for (const Case& c : {Case{"640x480x16", 6, "PutImage requests"}, Case{"640x480x24", 2, "the swapchain"},
                          Case{"640x480x30", 3, "PutImage requests"}}) {
        SCOPED_TRACE(c.screen);
        kelvane::test::OwnXServer server(150, c.screen);
        ASSERT_FALSE(server.display().empty());
        setenv("DISPLAY", server.display().c_str(), 1);
        for (std::string failing : {"xcb_shm_put_image", "xcb_shm_attach_fd"}) {
            SCOPED_TRACE(failing);
            const kelvane::test::LogFile log("platform::gpu=info");
            Gpu gpu(63, 64, false);
            Scene scene(gpu);
            auto draw = [&] { gpu.frame({0, 0, 1, 1}, [&](RenderPass& pass) { scene.draw(pass); }); };
            draw();
            ASSERT_NE(log.text().find("Presenting through MIT-SHM"), std::string::npos) << log.text();
            fail_next_native_call(failing);
            // A resize whose frames need new segments.
            if (failing == "xcb_shm_attach_fd") gpu.resize(121, 90);
            const std::string error = "ERROR platform::gpu::vulkan: MIT-SHM presentation failed (";
            for (int i = 0; i < 4 && log.text().find(error) == std::string::npos; ++i) draw();
            ASSERT_NE(log.text().find(error), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("; presenting through " + c.through + "\n"), std::string::npos) << log.text();
            std::size_t small = 0;
            for (auto [w, h] : {std::pair{121, 90}, {63, 64}, {600, 450}, {63, 64}}) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
                gpu.resize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
                for (int i = 0; i < 2; ++i) draw();
                expect_scene(gpu.window, w, h, c.tolerance);
                if (w == 600) {
                    EXPECT_GT(gpu.held(), std::size_t{600} * 450 * 4);
                } else if (w == 63 && small == 0) {
                    small = gpu.held();
                } else if (w == 63) {
                    EXPECT_LE(gpu.held(), small) << "what the larger size needed is let go";
                }
            }
            EXPECT_EQ(log.count(error), 1u) << log.text();
        }
    }
}

// A configuration of a smaller size lets go of what only a larger one needed: the drawn
// image, the segments and the buffer, the hidden image of a window larger than the
// device serves. What is held goes back to what the small size held at first.
TEST_F(DrawTest, ASmallerSizeLetsGoOfWhatALargerOneNeeded) {
    if (expected_backend() != Backend::Vulkan) GTEST_SKIP() << "Vulkan presenters";
    struct Case {
        const char* what;
        bool shared_memory;
        bool imported;
        uint16_t width, height;
    };
    const Case cases[] = {
        {"segments the device imports", true, true, 1600, 1200},
        {"segments and a buffer", true, false, 1600, 1200},
        {"hidden image", false, true, 16400, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shared_memory && !presents_through_shared_memory()) continue;
        if (!c.imported) fail_next_native_call("vkGetMemoryHostPointerPropertiesEXT");
        const InstanceFlags flags = c.shared_memory ? instance_flags_from_env()
                                                    : instance_flags_from_env() | InstanceFlags::SwapchainPresent;
        Gpu gpu(64, 48, false, flags);
        fail_next_native_call("");
        gpu.frame({0, 0, 1, 1});
        const std::size_t small = gpu.held();
        ASSERT_GT(small, 0u);
        gpu.resize(c.width, c.height);
        gpu.frame({0, 0, 1, 1});
        EXPECT_GE(gpu.held(), std::size_t{gpu.config.width} * gpu.config.height * 4);
        gpu.resize(64, 48);
        gpu.frame({0, 1, 0, 1});
        EXPECT_EQ(gpu.held(), small);
        EXPECT_TRUE(near(gpu.window.settled_pixel(63, 47, {0, 255, 0}), {0, 255, 0}));
    }
}

// Misuse is refused with the same message on every back end, before any native call.
TEST_F(DrawTest, InvalidArgumentsAreFailures) {
    Gpu gpu(32, 32, false);
    auto texture = gpu.device->create_texture({"t", {8, 8, 1}, 1, 1, TextureFormat::R8Unorm});
    auto buffer = gpu.device->create_buffer({"b", 64, BufferUsage::Vertex | BufferUsage::CopyDst, false});
    const std::vector<std::byte> bytes(256);
    auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const Failure& e) {
            return e.what();
        }
        return "no failure";
    };
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string want;
    };
    const std::string texture_shape = "textures are two-dimensional with one mip level and one sample";
    const std::string buffer_range = "write_buffer outside the buffer or not 4-byte aligned";
    const std::string texture_range = "write_texture outside the texture or its data";
    const Case cases[] = {
        {"mapped buffer", [&] { gpu.device->create_buffer({"m", 64, BufferUsage::Vertex, true}); },
         "mapped_at_creation is not supported"},
        {"two mip levels", [&] { gpu.device->create_texture({"t", {8, 8, 1}, 2, 1, TextureFormat::R8Unorm}); },
         texture_shape},
        {"zero width", [&] { gpu.device->create_texture({"t", {0, 8, 1}, 1, 1, TextureFormat::R8Unorm}); },
         texture_shape},
        {"render attachment",
         [&] {
             gpu.device->create_texture(
                 {"t", {8, 8, 1}, 1, 1, TextureFormat::Rgba8Unorm, TextureUsage::RenderAttachment});
         },
         "render passes draw into surface textures only"},
        {"write past the buffer", [&] { gpu.queue->write_buffer(*buffer, 32, std::span(bytes).first(64)); },
         buffer_range},
        {"unaligned write", [&] { gpu.queue->write_buffer(*buffer, 2, std::span(bytes).first(8)); }, buffer_range},
        {"empty write", [&] { gpu.queue->write_buffer(*buffer, 1000, {}); }, "no failure"},
        {"write past the texture",
         [&] { gpu.queue->write_texture({texture, 0, 4, 0, 0}, bytes, {0, 8, 8}, {8, 8, 1}); }, texture_range},
        {"too little data", [&] { gpu.queue->write_texture({texture, 0, 0, 0, 0}, std::span(bytes).first(63), {0, 8, 8}, {8, 8, 1}); },
         texture_range},
        {"pass into a texture",
         [&] {
             auto encoder = gpu.device->create_command_encoder();
             encoder.begin_render_pass({"p", {{texture->create_view(), LoadOp::Clear, {}, StoreOp::Store}}});
             std::vector<CommandBuffer> buffers;
             buffers.push_back(encoder.finish());
             gpu.queue->submit(std::move(buffers));
         },
         "render passes draw into surface textures only"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message(c.call), c.want) << c.what;
    }
}

// Each submission gets a larger index; after waiting for one, the driver reports it and
// every earlier one finished; waiting for an older one or again returns. Presenting
// waits for the drawing, so the last frame, heavy to draw, is presented after the wait.
TEST_F(DrawTest, SubmissionsAreNumberedAndAwaited) {
    Gpu gpu(512, 512, false);
    auto scene = std::make_unique<Scene>(gpu);
    std::vector<SubmissionIndex> indices;
    std::optional<SurfaceTexture> last;
    for (int i = 0; i < 3; ++i) {
        auto frame = gpu.surface->get_current_texture();
        ASSERT_TRUE(frame.has_value());
        auto encoder = gpu.device->create_command_encoder();
        {
            auto pass = encoder.begin_render_pass({"numbered", {{frame->texture->create_view(), LoadOp::Clear, {}, StoreOp::Store}}});
            for (int draw = 0; draw < 200; ++draw) {
                scene->draw(pass);
            }
        }
        std::vector<CommandBuffer> buffers;
        buffers.push_back(encoder.finish());
        indices.push_back(gpu.queue->submit(std::move(buffers)));
        if (i < 2) {
            frame->present();
        } else {
            last = std::move(*frame);
        }
    }
    EXPECT_LT(indices[0], indices[1]);
    EXPECT_LT(indices[1], indices[2]);
    EXPECT_FALSE(gpu.device->finished(indices[2] + 1)) << "not yet submitted";
    gpu.device->wait_for(indices[0]);
    gpu.device->wait_for(indices[2]);
    for (SubmissionIndex index : indices) {
        EXPECT_TRUE(gpu.device->finished(index)) << "submission " << index;
    }
    last->present();
    gpu.device->wait_for(indices[1]);
    gpu.device->wait_for(indices[2]);
    EXPECT_TRUE(gpu.device->finished(indices[2]));
}

// Children keep what they need of their parents: releasing the surface, then the
// device, then the queue, with resources and a presented frame's objects still held,
// destroys the native objects in a valid order (the validation layers stay silent).
TEST_F(DrawTest, HandlesMayBeReleasedInAnyOrder) {
    Gpu gpu(32, 32, false);
    auto scene = std::make_unique<Scene>(gpu);
    gpu.frame({0, 0, 0, 1}, [&](RenderPass& pass) { scene->draw(pass); });
    // A frame submitted and never waited for.
    auto frame = gpu.surface->get_current_texture();
    ASSERT_TRUE(frame.has_value());
    auto encoder = gpu.device->create_command_encoder();
    {
        auto pass = encoder.begin_render_pass({"last", {{frame->texture->create_view(), LoadOp::Clear, {}, StoreOp::Store}}});
        scene->draw(pass);
    }
    std::vector<CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    gpu.queue->submit(std::move(buffers));
    frame->present();

    gpu.surface.reset();
    gpu.device.reset();
    gpu.queue.reset();
    scene.reset();
}


}  // namespace
}  // namespace kelvane::gpu
