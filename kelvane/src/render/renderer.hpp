#pragma once

// The renderer: the GPU context, fonts, glyph atlas and its texture, the solid and the
// glyph pipelines and the two buffers. Every frame is a `Scene` built on the processor
// by `SceneBuilder` and drawn with a few indexed draws (see `encode_for_gpu`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "render/atlas.hpp"
#include "render/colors.hpp"
#include "render/font.hpp"
#include "render/gpu.hpp"
#include "render/records.hpp"
#include "render/scene.hpp"

namespace kelvane::render {

// What a frame does when the surface has no texture for it.
enum class SurfaceRecovery { Reconfigure, Skip, Fail };
// Consecutive failed acquisitions after which the frame fails whatever the error.
inline constexpr unsigned max_surface_failures = 16;
// Outdated and Lost reconfigure and skip the frame, Timeout skips it; OutOfMemory, or
// the `max_surface_failures`th failure in a row (`consecutive` counts this one), fails.
SurfaceRecovery surface_recovery(gpu::api::SurfaceError error, unsigned consecutive);

// The buffer size that holds `needed` bytes: `current` when it does, else `current`
// doubled until it does.
std::uint64_t grown_buffer_size(std::uint64_t needed, std::uint64_t current);
// The size a buffer of `current` bytes keeps once the window has shrunk and a frame
// needs `needed`: what `initial` grows to for it, when that is smaller.
std::uint64_t released_buffer_size(std::uint64_t needed, std::uint64_t current, std::uint64_t initial);

// Why a renderer could not be built. A font failure is not an ordinary error: start-up
// stops with `font_failure_text()` on standard error and status 101.
class RendererError {
public:
    RendererError(gpu::GpuError error) : error_(std::move(error)) {}
    RendererError(font::FontError error) : error_(std::move(error)) {}

    const gpu::GpuError* gpu_error() const { return std::get_if<gpu::GpuError>(&error_); }
    const font::FontError* font_error() const { return std::get_if<font::FontError>(&error_); }

    // "Failed to load fonts: LoadFailed(\"No suitable font found\")"; empty for a GPU error.
    std::string font_failure_text() const;
    // The GPU error, or the font failure text as a plain error.
    Error to_error() const;

private:
    std::variant<gpu::GpuError, font::FontError> error_;
};

class Renderer {
public:
    static constexpr std::uint64_t initial_vertex_buffer_size = 16 * 1024 * 1024;
    static constexpr std::uint64_t initial_index_buffer_size = 8 * 1024 * 1024;

    // The GPU context on `window` for `width` x `height`, then the fonts, the atlas and
    // every GPU object the frames use.
    static std::expected<Renderer, RendererError> create(gpu::WindowTarget window, std::uint32_t width,
                                                         std::uint32_t height, std::string_view font_family,
                                                         float font_size, const ColorPalette& palette);

    // The palette and render palette of the next frames.
    void set_colors(const ColorPalette& palette);
    // New cell metrics from the loaded fonts, and an emptied atlas.
    void set_font_size(float size);
    // Takes finished font lookups without blocking; true when a frame is due because
    // glyphs drawn as provisional may now come out differently. Called when one of
    // `font_lookup_fds` is readable, or at `next_font_retry`, or on any pass.
    bool collect_font_lookups() { return font_cache_.collect_lookups(); }
    // The pipes of the font lookups running, readable when one has progressed.
    std::vector<int> font_lookup_fds() const { return font_cache_.lookup_fds(); }
    // When a font lookup is to be tried again while none runs: the loop wakes then.
    std::optional<std::chrono::steady_clock::time_point> next_font_retry() const {
        return font_cache_.next_retry();
    }
    // Reconfigures the surface when both sides are non-zero; otherwise changes nothing.
    // A GPU failure here is returned by the next frame. After a resize that makes the
    // surface smaller, the next frame gives back what only the larger one needed: room
    // in its lists and buffers beyond its own need, and an atlas grown for it.
    void resize(std::uint32_t width, std::uint32_t height);

    // Builds, uploads and presents one frame, without waiting for the GPU to finish it.
    // Fails when the surface gives no texture and retrying cannot help (see
    // `surface_recovery`); with `GpuError::display_lost` once the private display's
    // server has gone (a display broken while the server is there is a GPU failure);
    // or with `GpuError::Kind::Failure` when a GPU call failed here or in an earlier
    // `resize`, after which every frame fails with it.
    std::expected<void, gpu::GpuError> render_scene_with_search(const TabBarRenderData& tab_bar,
                                                                std::span<const PaneRenderData> panes,
                                                                const std::optional<SearchRenderData>& search);

    // Appends to the current frame's lists, as `SceneBuilder` does.
    void add_quad(Rgba color, float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1,
                  float is_glyph);
    float render_text_at(std::string_view text, Rgba color, float x, float baseline);

    const font::FontCache& font_cache() const { return font_cache_; }
    const atlas::GlyphAtlas& atlas() const { return atlas_; }
    const Scene& scene() const { return scene_; }
    const gpu::GpuContext& gpu() const { return gpu_; }
    const ColorPalette& palette() const { return palette_; }
    const RenderPalette& render_palette() const { return render_palette_; }
    std::uint64_t vertex_buffer_size() const { return vertex_buffer_->size(); }
    std::uint64_t index_buffer_size() const { return index_buffer_->size(); }
    // Frames presented and frames skipped because the surface had no texture.
    std::uint64_t frames_presented() const { return frames_presented_; }
    std::uint64_t frames_skipped() const { return frames_skipped_; }

private:
    Renderer(font::FontCache fonts, gpu::GpuContext gpu, const ColorPalette& palette);
    SceneBuilder builder();
    void upload();
    void release_unused();
    void create_atlas_texture();
    gpu::GpuError display_error() const;
    std::expected<void, gpu::GpuError> draw_frame(const TabBarRenderData& tab_bar,
                                                  std::span<const PaneRenderData> panes,
                                                  const std::optional<SearchRenderData>& search);

    font::FontCache font_cache_;
    atlas::GlyphAtlas atlas_;
    Scene scene_;
    gpu::GpuContext gpu_;
    ColorPalette palette_;
    std::shared_ptr<gpu::api::Texture> atlas_texture_;
    std::shared_ptr<gpu::api::BindGroupLayout> atlas_layout_;
    std::shared_ptr<gpu::api::Sampler> atlas_sampler_;
    std::shared_ptr<gpu::api::BindGroup> bind_group_;
    std::shared_ptr<gpu::api::RenderPipeline> solid_pipeline_;
    std::shared_ptr<gpu::api::RenderPipeline> glyph_pipeline_;
    std::vector<GpuVertex> gpu_vertices_;
    std::vector<std::uint32_t> draw_indices_;
    std::vector<Draw> draws_;
    std::shared_ptr<gpu::api::Buffer> vertex_buffer_;
    std::shared_ptr<gpu::api::Buffer> index_buffer_;
    RenderPalette render_palette_;
    unsigned surface_failures_ = 0;
    // The frame the GPU may still be drawing.
    std::optional<gpu::api::SubmissionIndex> in_flight_;
    std::optional<gpu::GpuError> failure_;
    std::uint64_t frames_presented_ = 0;
    std::uint64_t frames_skipped_ = 0;
    // The surface became smaller: the next frame releases what it does not need, and
    // counts the bytes it gave back.
    bool release_pending_ = false;
    std::size_t released_ = 0;
};

}  // namespace kelvane::render

