/*
 * Tests the functions that pick a surface texture format, composite alpha mode and present mode
 * from what is offered, and the text, debug and cause forms of GpuError. Each choice test passes
 * an offered list and compares the optional result, and an empty list gives no choice. The error
 * test also converts each GpuError into the general Error to check its message and cause chain. It
 * then checks that a lost display reports exactly as the toolkit's own connection error does. The
 * last test checks that context creation fails on loading xlib before any other failure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/gpu.hpp"
#include "tovik_x11/error.hpp"

namespace kelvane::render::gpu {
namespace {

using api::CompositeAlphaMode;
using api::PresentMode;
using api::TextureFormat;

// The first sRGB format in offered order wins. With no sRGB format offered, the first offered
// format is taken, as the third case shows: Rgba8Unorm comes before Bgra8Unorm, so Rgba8Unorm is
// chosen.
TEST(GpuChoice, FormatPrefersTheFirstSrgbFormat) {
    struct Case {
        std::vector<TextureFormat> offered;
        std::optional<TextureFormat> chosen;
    };
    const Case cases[] = {
        {{TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb}, TextureFormat::Bgra8UnormSrgb},
        {{TextureFormat::Rgba8UnormSrgb, TextureFormat::Bgra8UnormSrgb}, TextureFormat::Rgba8UnormSrgb},
        {{TextureFormat::Rgba8Unorm, TextureFormat::Bgra8Unorm}, TextureFormat::Rgba8Unorm},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_format(c.offered), c.chosen);
    }
}

TEST(GpuChoice, AlphaModePrefersOpaque) {
    struct Case {
        std::vector<CompositeAlphaMode> offered;
        std::optional<CompositeAlphaMode> chosen;
    };
    // Opaque wins wherever it sits in the list. Without it, the first offered mode is taken, so
    // PreMultiplied is chosen ahead of Inherit.
    const Case cases[] = {
        {{CompositeAlphaMode::PreMultiplied, CompositeAlphaMode::Inherit}, CompositeAlphaMode::PreMultiplied},
        {{CompositeAlphaMode::Inherit, CompositeAlphaMode::Opaque}, CompositeAlphaMode::Opaque},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_alpha_mode(c.offered), c.chosen);
    }
    const std::vector<CompositeAlphaMode> all = {CompositeAlphaMode::Opaque, CompositeAlphaMode::PreMultiplied,
                                                 CompositeAlphaMode::PostMultiplied, CompositeAlphaMode::Inherit};
    // Names appear in the given order, comma-separated inside brackets, so an empty list prints as
    // "[]".
    EXPECT_EQ(alpha_modes_text(all), "[Opaque, PreMultiplied, PostMultiplied, Inherit]");
    EXPECT_EQ(alpha_modes_text({}), "[]");
}

// Fifo is the fallback whenever Mailbox is missing, even if Immediate is offered first.
TEST(GpuChoice, PresentModeIsMailboxWhenOfferedElseFifo) {
    EXPECT_EQ(choose_present_mode(std::vector{PresentMode::Fifo, PresentMode::Immediate}), PresentMode::Fifo);
    EXPECT_EQ(choose_present_mode(std::vector{PresentMode::Immediate, PresentMode::Mailbox, PresentMode::Fifo}),
              PresentMode::Mailbox);
}

TEST(GpuError, DisplayTextsDebugFormsAndSources) {
    struct Case {
        GpuError error;
        std::string text;
        std::string debug;
        std::vector<std::string> causes;
    };
    // The causes list starts with the wrapped error's own message and then its listed reasons.
    // Kinds that wrap nothing, such as NoAdapter, have no causes.
    const Case cases[] = {
        {GpuError::no_adapter(), "no suitable adapter found", "NoAdapter", {}},
        {GpuError::device_request(api::RequestDeviceError("out of memory")), "failed to request device: out of memory",
         "DeviceRequest(RequestDeviceError(\"out of memory\"))", {"out of memory"}},
        {GpuError::create_surface(api::CreateSurfaceError("bad window")), "failed to create surface: bad window",
         "CreateSurface(CreateSurfaceError(\"bad window\"))", {"bad window"}},
        // Without a back end, each one's reason follows.
        {GpuError::create_surface(api::CreateSurfaceError(
             "no back end is available", {"Vulkan is unavailable: Too many open files", "EGL has no X11 platform"})),
         "failed to create surface: no back end is available",
         "CreateSurface(CreateSurfaceError(\"no back end is available\"))",
         {"no back end is available", "Vulkan is unavailable: Too many open files", "EGL has no X11 platform"}},
        {GpuError::surface(api::SurfaceError::Outdated),
         "surface error: " + std::string(api::surface_error_text(api::SurfaceError::Outdated)), "Surface(Outdated)",
         {std::string(api::surface_error_text(api::SurfaceError::Outdated))}},
        {GpuError::x11_display(), "failed to open X11 display", "X11Display", {}},
        {GpuError::xlib_load(), "failed to load xlib", "XlibLoad", {}},
        // Told as the toolkit tells a lost connection of its own.
        {GpuError::display_lost(),
         "X11 connection error: the connection to the X server broke (socket, pipe or stream error)",
         "X11Display(Lost)", {"the connection to the X server broke (socket, pipe or stream error)"}},
        {GpuError::failure(api::Failure("vkQueueSubmit failed: VK_ERROR_DEVICE_LOST")),
         "GPU failure: vkQueueSubmit failed: VK_ERROR_DEVICE_LOST", "Failure(\"vkQueueSubmit failed: VK_ERROR_DEVICE_LOST\")",
         {"vkQueueSubmit failed: VK_ERROR_DEVICE_LOST"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Converting to Error must keep the display text as the message and carry the same cause
        // chain.
        Error e = c.error;
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.causes(), c.causes);
    }
    // display_lost shares the X11Display kind with x11_display, so only is_display_lost and the
    // "(Lost)" debug suffix tell them apart.
    EXPECT_TRUE(GpuError::display_lost().is_display_lost());
    EXPECT_EQ(GpuError::display_lost().kind(), GpuError::Kind::X11Display);
    EXPECT_FALSE(GpuError::x11_display().is_display_lost());
    // The toolkit's connection error built from XCB_CONN_ERROR must produce the same full report
    // as a lost display.
    const kelvane::Error toolkit = tovik_x11::error::X11Error::Connection(tovik_x11::error::ConnectionError{XCB_CONN_ERROR});
    EXPECT_EQ(Error(GpuError::display_lost()).report(), toolkit.report());
}

TEST(GpuContextCreate, XlibThatCannotBeLoadedFailsFirst) {
    // Neither library name can be loaded, and the expected error is the xlib one, so the xlib
    // failure is reported ahead of anything the other arguments could cause.
    auto ctx = GpuContext::create_with(load_xlib({"libX11-absent.so.6", "libX11-absent.so"}), {1}, 100, 100);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().to_string(), "failed to load xlib");
}

}  // namespace
}  // namespace kelvane::render::gpu
