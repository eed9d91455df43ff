// GpuContext on a real window under Xvfb, through the back end that
// KELVANE_GPU_TEST_BACKEND names (the other is made unavailable by the test's ENV).

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "platform/gpu/tests/expectations.hpp"
#include "platform/gpu/tests/x11_window.hpp"
#include "platform/log/log.hpp"
#include "render/gpu.hpp"
#include "tests/support/x_server.hpp"

namespace kelvane::render::gpu {
namespace {

using kelvane::gpu::testing::near;
using kelvane::gpu::testing::Rgb;
using kelvane::gpu::testing::TestWindow;

using kelvane::gpu::testing::srgb_byte;

// True when the run's chosen back end is GL. The tests use it to pick the back-end name in the
// adapter line and to require Fifo presentation.
bool gl_expected() { return kelvane::gpu::testing::expected_backend() == api::Backend::Gl; }

// Log lines of kelvane::render::gpu at INFO and above, written while it lives.
class LogCapture {
public:
    LogCapture() {
        // dup gives a second descriptor on the same memory file. The logger writes through fd, and
        // the capture reads back through read_fd_.
        int fd = memfd_create("gpu-log", MFD_CLOEXEC);
        read_fd_ = dup(fd);
        // The filter keeps only this module at INFO and above, so the captured text holds just the
        // context's own choices.
        auto installed = log::install(fd, log::Filter::parse("kelvane::render::gpu=info"));
        EXPECT_TRUE(installed.has_value());
    }
    ~LogCapture() {
        log::uninstall();
        close(read_fd_);
    }
    // pread from offset 0 leaves the file offset alone. The offset is shared with the logger's
    // descriptor through dup, so a plain read would start where the logger stopped and return
    // nothing.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(read_fd_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int read_fd_ = -1;
};

// Clears the whole frame to one colour, presents it, then waits for the GPU and the window so a
// pixel read afterwards sees this frame. A failed ASSERT only returns from this helper, not from
// the test.
void clear_frame(GpuContext& ctx, api::Color colour) {
    auto frame = ctx.surface->get_current_texture();
    ASSERT_TRUE(frame.has_value()) << GpuError::surface(frame.error()).to_string();
    auto encoder = ctx.device->create_command_encoder({"render_encoder"});
    {
        // The pass only clears and stores. Its scope closes before finish() so the pass has ended
        // before the encoder is finished.
        auto pass = encoder.begin_render_pass(
            {"terminal_render_pass", {{frame->texture->create_view(), api::LoadOp::Clear, colour, api::StoreOp::Store}}});
    }
    std::vector<api::CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    ctx.queue->submit(std::move(buffers));
    frame->present();
    ctx.device->poll(api::Maintain::Wait);
    ctx.sync();
}

class GpuContextTest : public ::testing::Test {
protected:
    // Each test must end with no validation messages reported by the API layer.
    void TearDown() override { EXPECT_EQ(api::validation_message_count(), 0u); }
};

TEST_F(GpuContextTest, ContextOnAWindowLogsItsChoicesAndDraws) {
    TestWindow window(96, 64);
    LogCapture log;
    auto ctx = GpuContext::create({window.id(), window.visual()}, 96, 64);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
    // Read after create() returns, so every choice made while creating is already in the file.
    std::string lines = log.text();

    // Using GPU adapter: "<name>" (backend: <back end>)
    const std::string adapter = "INFO kelvane::render::gpu: Using GPU adapter: \"";
    size_t at = lines.find(adapter);
    ASSERT_NE(at, std::string::npos) << lines;
    // Takes what follows the prefix up to the end of that line, that is the name, the closing
    // quote and the back-end tail.
    std::string line = lines.substr(at + adapter.size(), lines.find('\n', at) - at - adapter.size());
    std::string tail = std::string("\" (backend: ") + (gl_expected() ? "Gl" : "Vulkan") + ")";
    ASSERT_GT(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // The first quote left must be the closing one. For a name X on GL the rest is `X" (backend:
    // Gl)`: 16 characters, tail 15, so the quote is at index 1 = 16 - 15.
    EXPECT_EQ(line.find('"'), line.size() - tail.size()) << "one non-empty quoted name: " << line;
    at = lines.find("Available alpha modes: [");
    ASSERT_NE(at, std::string::npos) << lines;
    line = lines.substr(at, lines.find('\n', at) - at);
    EXPECT_NE(line.find("Opaque"), std::string::npos) << line;
    EXPECT_EQ(line.back(), ']') << line;
    EXPECT_NE(lines.find("Using alpha mode: Opaque\n"), std::string::npos) << lines;
    std::string present =
        ctx->config.present_mode == api::PresentMode::Mailbox ? "Using Mailbox present mode\n" : "Using Fifo present mode\n";
    EXPECT_NE(lines.find(present), std::string::npos) << lines;
    if (gl_expected()) {
        // Under GL only Fifo is expected, whatever the log line says.
        EXPECT_EQ(ctx->config.present_mode, api::PresentMode::Fifo);
    }

    const auto& c = ctx->config;
    EXPECT_TRUE(api::is_srgb(c.format)) << api::format_name(c.format);
    EXPECT_EQ(c.width, 96u);
    EXPECT_EQ(c.height, 64u);
    EXPECT_EQ(c.desired_maximum_frame_latency, 1u);
    EXPECT_EQ(c.alpha_mode, api::CompositeAlphaMode::Opaque);
    EXPECT_EQ(c.usage, api::TextureUsage::RenderAttachment);
    EXPECT_TRUE(c.view_formats.empty());

    clear_frame(*ctx, {0.25, 0.5, 0.75, 1.0});
    // The surface format is sRGB, so the linear clear values arrive in the window encoded;
    // srgb_byte gives the bytes to expect.
    Rgb expected{srgb_byte(0.25), srgb_byte(0.5), srgb_byte(0.75)};
    // The bottom-right pixel shows the clear reached the whole 96 x 64 surface.
    Rgb got = window.settled_pixel(95, 63, expected);
    EXPECT_TRUE(near(got, expected)) << kelvane::gpu::testing::to_string(got);

    // A reconfigured size reaches the new corner.
    window.resize(200, 150);
    // The config is changed in place and passed to configure again. The new corner (199, 149) only
    // shows red if the surface took the new size.
    ctx->config.width = 200;
    ctx->config.height = 150;
    ctx->surface->configure(*ctx->device, ctx->config);
    clear_frame(*ctx, {1.0, 0.0, 0.0, 1.0});
    got = window.settled_pixel(199, 149, {255, 0, 0});
    EXPECT_TRUE(near(got, {255, 0, 0})) << kelvane::gpu::testing::to_string(got);

    // Moving keeps one owner of the display; dropping closes it after the GPU objects.
    GpuContext moved = std::move(*ctx);
    // Assigning over ctx destroys the moved-from context. The display must survive in moved.
    ctx = std::unexpected(GpuError::no_adapter());
    EXPECT_NE(moved.display, nullptr);
}

TEST_F(GpuContextTest, UnreachableDisplayIsReported) {
    const char* old = std::getenv("DISPLAY");
    std::string saved = old != nullptr ? old : "";
    // Points DISPLAY at a display number no server is expected to serve. The old value is put back
    // before any assertion can return early.
    setenv("DISPLAY", ":4999", 1);
    auto ctx = GpuContext::create({1}, 10, 10);
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().to_string(), "failed to open X11 display");
}

// An 8-bit screen (a colour map, not true colour) is refused with its depth named.
TEST_F(GpuContextTest, EightBitScreenIsRefusedClearly) {
    // A server of its own with an 8-bit screen. The window is made on it through DISPLAY, and the
    // scope ends the window before DISPLAY is restored.
    kelvane::test::OwnXServer server(150, "640x480x8");
    ASSERT_FALSE(server.display().empty());
    const char* old = std::getenv("DISPLAY");
    std::string saved = old != nullptr ? old : "";
    setenv("DISPLAY", server.display().c_str(), 1);
    std::optional<std::expected<GpuContext, GpuError>> ctx;
    {
        TestWindow window(64, 48);
        ctx = GpuContext::create({window.id(), window.visual()}, 64, 48);
    }
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(ctx->has_value());
    EXPECT_EQ(ctx->error().to_error().report(),
              "Error: no suitable adapter found: the X screen has depth 8; screens of depth 16, 24, 30 and 32 are "
              "supported\n");
}

}  // namespace
}  // namespace kelvane::render::gpu
