#pragma once

// The renderer: the GPU context, fonts, glyph atlas and its texture, the solid and the
// glyph pipelines and the two buffers. Every frame is a list of rectangles (solid or
// glyph) in layers, built on the processor by `SceneBuilder` and drawn with a few
// indexed draws (see `draw_order`).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/colors.hpp"
#include "platform/error/error.hpp"
#include "render/atlas.hpp"
#include "render/font.hpp"
#include "render/records.hpp"
#include "render/gpu.hpp"
#include "terminal/cell.hpp"

namespace kelvane::render {

using config::colors::ColorPalette;
using config::colors::RenderPalette;

// The GPU vertex: 36 bytes, tightly packed.
struct Vertex {
    std::array<float, 2> position;  // clip space, y up
    std::array<float, 2> uv;        // atlas texture coordinates
    Rgba color;
    float is_glyph;  // 1.0 glyph, 0.0 solid

    bool operator==(const Vertex&) const = default;
};
static_assert(sizeof(Vertex) == 36);

// Fixed colours of a frame.
namespace fixed_colors {
inline constexpr Rgba accent{0.4f, 0.6f, 1.0f, 1.0f};  // active tab, focused border, search bar line
inline constexpr Rgba selection{0.3f, 0.5f, 0.8f, 0.5f};
inline constexpr Rgba selected_text{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Rgba unfocused_border{0.3f, 0.3f, 0.3f, 1.0f};
inline constexpr Rgba dimming{0.0f, 0.0f, 0.0f, 0.35f};
inline constexpr Rgba search_background{0.15f, 0.15f, 0.15f, 0.95f};
inline constexpr Rgba search_prompt{0.7f, 0.7f, 0.7f, 1.0f};
inline constexpr Rgba search_query{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Rgba search_cursor{0.8f, 0.8f, 0.8f, 0.8f};
inline constexpr Rgba search_match_count{0.6f, 0.8f, 0.6f, 1.0f};
}  // namespace fixed_colors

// Palette index 0-15 from the render palette, 16-231 the 6x6x6 cube, 232-255 the grey ramp.
Rgba indexed_color(std::uint8_t index, const RenderPalette& palette);
// A configured colour as floats, alpha 1.
Rgba palette_color(const config::colors::Color& color);
// A cell colour; `Default` gives `default_color`.
Rgba resolve_color(terminal::CellColor color, const RenderPalette& palette, Rgba default_color);
// One sRGB-encoded component in 0..1 to linear light.
double srgb_to_linear(double c);

// One frame's geometry: four vertices and six indices per rectangle, in the order they
// were added, and the layers they form.
struct Scene {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
    // The first rectangle of each layer after the first (which starts at 0).
    std::vector<std::size_t> layer_starts;

    void clear() {
        vertices.clear();
        indices.clear();
        layer_starts.clear();
    }
    std::size_t rectangles() const { return vertices.size() / 4; }
    // The rectangles added from now on form a new layer.
    void begin_layer() {
        if (rectangles() != 0 && (layer_starts.empty() || layer_starts.back() != rectangles())) {
            layer_starts.push_back(rectangles());
        }
    }
};

// One draw of a frame: `index_count` indices from `first_index` of the draw order,
// with the glyph or the solid pipeline.
struct Draw {
    bool glyph = false;
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;

    bool operator==(const Draw&) const = default;
};

// The order the GPU draws a scene in: layer by layer, and within a layer its solid
// rectangles (in their order) before its glyphs (in theirs), so that a frame takes a few
// draws instead of one per change of kind. `indices` receives the reordered index list,
// the result lists the draws over it.
std::vector<Draw> draw_order(const Scene& scene, std::vector<std::uint32_t>& indices);

// Builds a frame into a `Scene`, in window pixels converted to clip space for a surface
// of `width` x `height`. Glyphs come from `atlas`, rasterised through `fonts` on first
// use. With `linear_colors` (an sRGB surface) vertex colours are written in linear
// light so that pixels show the configured colours.
class SceneBuilder {
public:
    struct Target {
        float width = 0;
        float height = 0;
        bool linear_colors = false;
    };

    SceneBuilder(Scene& scene, font::FontCache& fonts, atlas::GlyphAtlas& atlas, const ColorPalette& palette,
                 const RenderPalette& render_palette, Target target);

    // Empties the scene, then adds the tab bar, the panes and the search bar.
    void build(const TabBarRenderData& tab_bar, std::span<const PaneRenderData> panes,
               const SearchRenderData* search);

    // Four vertices (x0, y0), (x1, y0), (x1, y1), (x0, y1) in clip space and six indices.
    void add_quad(Rgba color, float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1,
                  float is_glyph);
    // A solid rectangle in window pixels.
    void add_rect(Rgba color, float x0, float y0, float x1, float y1);
    // The glyph's bitmap placed at pen x and baseline y (window pixels).
    void add_glyph(const atlas::AtlasGlyph& glyph, float pen_x, float baseline, Rgba color);
    // One cell per character in the Regular style (a malformed UTF-8 sequence is one
    // U+FFFD, as util::decode_utf8 reads it); returns the x after the text.
    float render_text_at(std::string_view text, Rgba color, float x, float baseline);

private:
    void draw_tab_bar(const TabBarRenderData& tab_bar);
    void draw_pane(std::size_t index, const PaneRenderData& pane, bool bordered);
    void draw_cells(const PaneRenderData& pane);
    void draw_cursor(const PaneRenderData& pane);
    void draw_border(const PaneRenderData& pane);
    void draw_search_bar(const SearchRenderData& search);

    Scene& scene_;
    font::FontCache& fonts_;
    atlas::GlyphAtlas& atlas_;
    Target target_;
    const RenderPalette& render_palette_;
    Rgba foreground_;
    Rgba background_;
    Rgba cursor_;
};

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
    static std::expected<Renderer, RendererError> create(std::uint32_t window, std::uint32_t width,
                                                         std::uint32_t height, std::string_view font_family,
                                                         float font_size, const ColorPalette& palette);

    // The palette and render palette of the next frames.
    void set_colors(const ColorPalette& palette);
    // New cell metrics from the loaded fonts, and an emptied atlas.
    void set_font_size(float size);
    // Reconfigures the surface when both sides are non-zero; otherwise changes nothing.
    // A GPU failure here is returned by the next frame.
    void resize(std::uint32_t width, std::uint32_t height);

    // Builds, uploads and presents one frame, without waiting for the GPU to finish it.
    // Fails when the surface gives no texture and retrying cannot help (see
    // `surface_recovery`), or with `GpuError::Kind::Failure` when a GPU call failed here
    // or in an earlier `resize`; after that every frame fails with it.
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
    std::expected<void, gpu::GpuError> draw_frame(const TabBarRenderData& tab_bar,
                                                  std::span<const PaneRenderData> panes,
                                                  const std::optional<SearchRenderData>& search);

    font::FontCache font_cache_;
    atlas::GlyphAtlas atlas_;
    Scene scene_;
    gpu::GpuContext gpu_;
    ColorPalette palette_;
    std::shared_ptr<gpu::api::Texture> atlas_texture_;
    std::shared_ptr<gpu::api::BindGroup> bind_group_;
    std::shared_ptr<gpu::api::RenderPipeline> solid_pipeline_;
    std::shared_ptr<gpu::api::RenderPipeline> glyph_pipeline_;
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
};

}  // namespace kelvane::render
