#pragma once

// A frame as data: the rectangles (solid or glyph) that `SceneBuilder` makes from the
// frame records, in layers, and the order the GPU draws them in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "render/atlas.hpp"
#include "render/colors.hpp"
#include "render/font.hpp"
#include "render/records.hpp"

namespace kelvane::render {

// A corner of a scene rectangle: 36 bytes, tightly packed. The GPU gets `GpuVertex`
// values made from these (see `encode_for_gpu`).
struct Vertex {
    std::array<float, 2> position;  // clip space, y up
    std::array<float, 2> uv;        // atlas texture coordinates
    Rgba color;
    float is_glyph;  // 1.0 glyph, 0.0 solid

    bool operator==(const Vertex&) const = default;
};
static_assert(sizeof(Vertex) == 36);

// One frame's geometry: four vertices and six indices per rectangle, in the order they
// were added, and the layers they form.
struct Scene {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
    // The first rectangle of each layer after the first (which starts at 0).
    std::vector<std::size_t> layer_starts;
    // (glyph, background): a cell's glyph rectangle and its background rectangle, in
    // ascending order. The GPU draws such a pair as one rectangle.
    std::vector<std::pair<std::size_t, std::size_t>> cell_backgrounds;

    void clear() {
        vertices.clear();
        indices.clear();
        layer_starts.clear();
        cell_backgrounds.clear();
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

// The vertex the GPU draws: 72 bytes, tightly packed. A solid rectangle uses `color`; a
// glyph rectangle draws the atlas coverage at `uv` (inside `uv_bounds`) in `color` over
// `background` where `cell` lies in 0..1 (the cell under the glyph, drawn with it).
struct GpuVertex {
    std::array<float, 2> position;  // clip space, y up
    std::array<float, 2> uv;
    Rgba color;
    Rgba background;                 // alpha 0: none
    std::array<float, 4> uv_bounds;  // s0, t0, s1, t1 of the glyph
    std::array<float, 2> cell;       // position in the background's rectangle

    bool operator==(const GpuVertex&) const = default;
};
static_assert(sizeof(GpuVertex) == 72);

// How the GPU draws a scene: layer by layer, and within a layer its solid rectangles (in
// their order) before its glyphs (in theirs), so that a frame takes a few draws instead
// of one per change of kind. A glyph with a cell background is one rectangle over both,
// drawn in the glyph's place; the background is not drawn on its own. `vertices` and
// `indices` receive the GPU's lists, the result lists the draws over them.
std::vector<Draw> encode_for_gpu(const Scene& scene, std::vector<GpuVertex>& vertices,
                                 std::vector<std::uint32_t>& indices);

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

    // Empties the scene, then adds the tab bar, the panes and the search bar; builds
    // again when the atlas made room for glyphs that did not fit (see
    // `GlyphAtlas::make_room`).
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
    void build_once(const TabBarRenderData& tab_bar, std::span<const PaneRenderData> panes,
                    const SearchRenderData* search);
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
    // Underline and strike bars of the cells, drawn over every glyph of the pane.
    struct Bar {
        Rgba color;
        float x0, y0, x1, y1;
    };
    std::vector<Bar> bars_;
};

}  // namespace kelvane::render
