/*
 * Turns a tab bar, terminal panes and an optional search bar into a `Scene` of rectangles whose
 * pixel coordinates are mapped to clip space, then re-encodes that scene into GPU vertices,
 * indices and pipeline runs. `SceneBuilder` writes into a scene, font cache and glyph atlas it
 * holds by reference, and `build` rebuilds the whole frame while the atlas reports it made room.
 * Each `begin_layer` opens a range of rectangles. `encode_for_gpu` emits every solid rectangle of
 * a layer before its glyphs, so anything that must cover glyphs goes in a later layer.
 * `cell_backgrounds` pairs let a cell's background be drawn inside its glyph's quad instead of as
 * a separate rectangle.
 */
#include "render/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/log/log.hpp"
#include "platform/util/utf8.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::render {
namespace {

constexpr std::string_view log_target = "kelvane::render";

// Returns a copy with alpha forced to 1, so the cursor is opaque whatever alpha the palette gives
// it.
Rgba with_alpha_one(Rgba c) {
    c[3] = 1.0f;
    return c;
}

// Only the three colour channels are compared and alpha is ignored. The negated comparison makes a
// NaN channel count as not near.
bool near_background(const Rgba& c, const Rgba& background) {
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(c[i] - background[i]) < 0.15f)) {
            return false;
        }
    }
    return true;
}

// Whether view cell (r, c) lies in the selection.
bool selected(const SelectionBounds& s, std::uint64_t r, std::uint64_t c) {
    // Rows and columns are view cells, not absolute lines. Example: a linear selection from (2,5)
    // to (4,3) holds (3,0) but not (2,4) or (4,4); in block mode it holds columns 3 to 5 on rows 2
    // to 4.
    if (r < s.start_row || r > s.end_row) {
        return false;
    }
    if (s.block) {
        return c >= std::min(s.start_col, s.end_col) && c <= std::max(s.start_col, s.end_col);
    }
    if (r == s.start_row && c < s.start_col) {
        return false;
    }
    if (r == s.end_row && c > s.end_col) {
        return false;
    }
    return true;
}

// Counts code points, not bytes, because the callers place each code point in one cell width.
float char_count(std::string_view text) { return static_cast<float>(util::decode_utf8(text).size()); }

}  // namespace

// Walks the scene layer by layer and writes fresh vertex and index lists, returning runs of
// consecutive indices that share one pipeline. Within each run the first index is where the run
// began in `indices`.
std::vector<Draw> encode_for_gpu(const Scene& scene, std::vector<GpuVertex>& vertices,
                                 std::vector<std::uint32_t>& indices) {
    vertices.clear();
    indices.clear();
    vertices.reserve(scene.vertices.size());
    // Six indices per rectangle is an upper bound, since a background merged into its glyph adds
    // none.
    indices.reserve(scene.rectangles() * 6);
    std::vector<Draw> draws;
    auto quad = [&](bool glyph, const std::array<GpuVertex, 4>& corners) {
        // A new run starts only when the pipeline changes. A layer whose solids are all merged
        // into glyphs therefore extends the previous layer's glyph run.
        if (draws.empty() || draws.back().glyph != glyph) {
            draws.push_back({glyph, static_cast<std::uint32_t>(indices.size()), 0});
        }
        auto base = static_cast<std::uint32_t>(vertices.size());
        vertices.insert(vertices.end(), corners.begin(), corners.end());
        // Two triangles over the corners in the order `add_quad` writes them: top-left, top-right,
        // bottom-right, bottom-left.
        for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) {
            indices.push_back(base + i);
        }
        draws.back().index_count += 6;
    };
    auto solid = [&](std::size_t r) {
        const Vertex* v = &scene.vertices[r * 4];
        std::array<GpuVertex, 4> c;
        for (int i = 0; i < 4; ++i) {
            // Solid vertices carry no background colour or atlas bounds, and a cell coordinate of
            // (-1, -1) marks that they have no cell background.
            c[i] = {v[i].position, v[i].uv, v[i].color, {}, {}, {-1, -1}};
        }
        quad(false, c);
    };
    // The glyph over its cell's background when it has one: one rectangle around both,
    // its atlas and cell coordinates extended linearly.
    auto glyph = [&](std::size_t r, const Vertex* bg) {
        const Vertex* g = &scene.vertices[r * 4];
        const float gx0 = g[0].position[0], gy0 = g[0].position[1], gx1 = g[2].position[0], gy1 = g[2].position[1];
        const float s0 = g[0].uv[0], t0 = g[0].uv[1], s1 = g[2].uv[0], t1 = g[2].uv[1];
        const std::array<float, 4> bounds{s0, t0, s1, t1};
        std::array<GpuVertex, 4> c;
        if (bg == nullptr) {
            for (int i = 0; i < 4; ++i) {
                c[i] = {g[i].position, g[i].uv, g[i].color, {}, bounds, {-1, -1}};
            }
            quad(true, c);
            return;
        }
        const float bx0 = bg[0].position[0], by0 = bg[0].position[1], bx1 = bg[2].position[0],
                    by1 = bg[2].position[1];
        // The merged rectangle is the union of glyph and background. Example: a glyph spanning x
        // 0.1 to 0.2 with s 0.5 to 0.6, over a background spanning 0.05 to 0.25, gets corners at s
        // 0.45 and 0.65. `bounds` keeps the glyph's own atlas rectangle so the extension can be
        // told apart.
        const float x0 = std::min(gx0, bx0), x1 = std::max(gx1, bx1);
        const float y0 = std::max(gy0, by0), y1 = std::min(gy1, by1);  // clip y points up
        // The last member is the corner's position inside the background rectangle, 0 at its first
        // corner and 1 at its opposite one.
        auto corner = [&](float x, float y) {
            return GpuVertex{{x, y},
                             {s0 + (x - gx0) / (gx1 - gx0) * (s1 - s0), t0 + (y - gy0) / (gy1 - gy0) * (t1 - t0)},
                             g[0].color,
                             bg[0].color,
                             bounds,
                             {(x - bx0) / (bx1 - bx0), (y - by0) / (by1 - by0)}};
        };
        quad(true, {corner(x0, y0), corner(x1, y0), corner(x1, y1), corner(x0, y1)});
    };

    // Layer starts are clamped to the rectangle count. With k starts there are k + 1 ranges: [0,
    // starts[0]), then each start up to the next, and the last up to `n`.
    const std::size_t n = scene.rectangles();
    const auto& pairs = scene.cell_backgrounds;
    std::size_t solid_pair = 0;
    std::size_t glyph_pair = 0;
    for (std::size_t layer = 0; layer <= scene.layer_starts.size(); ++layer) {
        const std::size_t begin = layer == 0 ? 0 : std::min(scene.layer_starts[layer - 1], n);
        const std::size_t end = layer == scene.layer_starts.size() ? n : std::min(scene.layer_starts[layer], n);
        for (std::size_t r = begin; r < end; ++r) {
            // `is_glyph` is stored as 0.0 or 1.0 in a float, so 0.5 separates the two.
            if (scene.vertices[r * 4].is_glyph > 0.5f) {
                continue;
            }
            // Pairs are pushed in rectangle order, so their background indices and their glyph
            // indices both rise. Each cursor therefore only moves forward across all layers.
            while (solid_pair < pairs.size() && pairs[solid_pair].second < r) {
                ++solid_pair;
            }
            // A background with a glyph over it is skipped here and is emitted later inside that
            // glyph's quad.
            if (solid_pair < pairs.size() && pairs[solid_pair].second == r) {
                continue;  // drawn with its glyph
            }
            solid(r);
        }
        for (std::size_t r = begin; r < end; ++r) {
            if (scene.vertices[r * 4].is_glyph <= 0.5f) {
                continue;
            }
            // Same forward scan, keyed on the glyph index of each pair.
            while (glyph_pair < pairs.size() && pairs[glyph_pair].first < r) {
                ++glyph_pair;
            }
            const bool paired = glyph_pair < pairs.size() && pairs[glyph_pair].first == r;
            glyph(r, paired ? &scene.vertices[pairs[glyph_pair].second * 4] : nullptr);
        }
    }
    return draws;
}

// The three default colours are resolved once per builder. `palette` itself is not kept.
SceneBuilder::SceneBuilder(Scene& scene, font::FontCache& fonts, atlas::GlyphAtlas& atlas,
                           const ColorPalette& palette, const RenderPalette& render_palette, Target target)
    : scene_(scene),
      fonts_(fonts),
      atlas_(atlas),
      target_(target),
      render_palette_(render_palette),
      foreground_(palette_color(palette.foreground)),
      background_(palette_color(palette.background)),
      cursor_(palette_color(palette.cursor)) {}

void SceneBuilder::add_quad(Rgba color, float x0, float y0, float x1, float y1, float s0, float t0, float s1,
                            float t1, float is_glyph) {
    // Only RGB is converted and alpha stays as given. Colours reach the scene already in the
    // target's space.
    if (target_.linear_colors) {
        for (int i = 0; i < 3; ++i) {
            color[i] = static_cast<float>(srgb_to_linear(color[i]));
        }
    }
    // `scene_.vertices` holds exactly four vertices per rectangle, which is what the `r * 4`
    // indexing in `encode_for_gpu` depends on.
    auto base = static_cast<std::uint32_t>(scene_.vertices.size());
    scene_.vertices.push_back({{x0, y0}, {s0, t0}, color, is_glyph});
    scene_.vertices.push_back({{x1, y0}, {s1, t0}, color, is_glyph});
    scene_.vertices.push_back({{x1, y1}, {s1, t1}, color, is_glyph});
    scene_.vertices.push_back({{x0, y1}, {s0, t1}, color, is_glyph});
    for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) {
        scene_.indices.push_back(base + i);
    }
}

// Pixel to clip space with y flipped. Example: in 800 x 600, pixel (200, 150) becomes (-0.5, 0.5).
void SceneBuilder::add_rect(Rgba color, float x0, float y0, float x1, float y1) {
    float w = target_.width;
    float h = target_.height;
    add_quad(color, x0 / w * 2 - 1, 1 - y0 / h * 2, x1 / w * 2 - 1, 1 - y1 / h * 2, 0, 0, 0, 0, 0.0f);
}

void SceneBuilder::add_glyph(const atlas::AtlasGlyph& g, float pen_x, float baseline, Rgba color) {
    float w = target_.width;
    float h = target_.height;
    float x0 = pen_x + static_cast<float>(g.xmin);
    // `ymin` is measured up from the baseline to the glyph's bottom edge. Example: baseline 100,
    // ymin -3, height 12 gives top 91 and bottom 103.
    float y0 = baseline - static_cast<float>(g.ymin) - static_cast<float>(g.height);
    float x1 = x0 + static_cast<float>(g.width);
    float y1 = y0 + static_cast<float>(g.height);
    const auto aw = static_cast<float>(atlas_.width());
    const auto ah = static_cast<float>(atlas_.height());
    // Atlas texture coordinates are the glyph's pixel rectangle divided by the atlas size as it is
    // at this moment. If the atlas grows, `build` has to rebuild the frame.
    add_quad(color, x0 / w * 2 - 1, 1 - y0 / h * 2, x1 / w * 2 - 1, 1 - y1 / h * 2, static_cast<float>(g.x) / aw,
             static_cast<float>(g.y) / ah, static_cast<float>(g.x + g.width) / aw,
             static_cast<float>(g.y + g.height) / ah, 1.0f);
}

// Every code point uses the regular style and advances one cell width, even when it has no bitmap.
// Example: "ab" from x 8 with cells 9 wide returns 26.
float SceneBuilder::render_text_at(std::string_view text, Rgba color, float x, float baseline) {
    for (char32_t c : util::decode_utf8(text)) {
        auto g = atlas_.get_or_insert(c, static_cast<std::uint8_t>(font::FontStyle::Regular), fonts_);
        // A missing glyph or one with zero area adds no rectangle.
        if (g && g->width != 0 && g->height != 0) {
            add_glyph(*g, x, baseline, color);
        }
        x += fonts_.cell_width();
    }
    return x;
}

void SceneBuilder::build(const TabBarRenderData& tab_bar, std::span<const PaneRenderData> panes,
                         const SearchRenderData* search) {
    atlas_.begin_frame();
    build_once(tab_bar, panes, search);
    // Glyphs that did not fit: the atlas grew or started afresh, and the frame is built
    // again with its glyphs where they are now.
    while (atlas_.make_room()) {
        build_once(tab_bar, panes, search);
    }
}

void SceneBuilder::build_once(const TabBarRenderData& tab_bar, std::span<const PaneRenderData> panes,
                              const SearchRenderData* search) {
    // Each pass starts from an empty scene, so a rebuild after `make_room` leaves no rectangles
    // from the previous pass.
    scene_.clear();
    bars_.clear();
    draw_tab_bar(tab_bar);
    // Borders are drawn only when there is more than one pane.
    for (std::size_t i = 0; i < panes.size(); ++i) {
        draw_pane(i, panes[i], panes.size() > 1);
    }
    if (search != nullptr) {
        draw_search_bar(*search);
    }
}

// The whole tab bar is one layer, so tab backgrounds come before every label glyph.
void SceneBuilder::draw_tab_bar(const TabBarRenderData& tab_bar) {
    scene_.begin_layer();
    if (tab_bar.background) {
        const auto& b = *tab_bar.background;
        add_rect(b.color, b.x, b.y, b.x + b.width, b.y + b.height);
    }
    for (const auto& tab : tab_bar.tabs) {
        add_rect(tab.bg_color, tab.x, tab.y, tab.x + tab.width, tab.y + tab.height);
        // The active tab gets a 3-pixel accent strip along its bottom edge.
        if (tab.active) {
            add_rect(fixed_colors::accent, tab.x, tab.y + tab.height - 3, tab.x + tab.width, tab.y + tab.height);
        }
        render_text_at(tab.label, tab.text_color, tab.text_x, tab.text_y + fonts_.ascent());
    }
}

// A pane without a terminal gets at most its border layer.
void SceneBuilder::draw_pane(std::size_t index, const PaneRenderData& pane, bool bordered) {
    if (pane.terminal != nullptr) {
        scene_.begin_layer();
        draw_cells(pane);
        // Over the glyphs: the cursor hides the character under it.
        scene_.begin_layer();
        draw_cursor(pane);
    }
    if (bordered) {
        scene_.begin_layer();
        draw_border(pane);
    }
    KLOG_TRACE("Pane {} at ({}, {}) size {}x{} focused={}", index, pane.x, pane.y, pane.width, pane.height,
               pane.focused);
}

// Adds one layer of cell backgrounds and glyphs, then a separate layer for underline and
// strikethrough bars.
void SceneBuilder::draw_cells(const PaneRenderData& pane) {
    const float cw = fonts_.cell_width();
    const float ch = fonts_.cell_height();
    const float ascent = fonts_.ascent();
    const float px = static_cast<float>(pane.x);
    const float py = static_cast<float>(pane.y);
    const terminal::Terminal& term = *pane.terminal;
    const terminal::Grid& grid = term.grid;
    const std::size_t scrollback = grid.scrollback_size();
    const std::size_t d = std::min(grid.display_offset, scrollback);
    // Line thickness grows with cell height and is at least one pixel. A cell 28 pixels high gets
    // 2.
    const float t = std::max(1.0f, ch / 14.0f);

    for (std::size_t r = 0; r < term.rows; ++r) {
        std::size_t absolute = scrollback - d + r;
        if (absolute >= grid.line_count()) {
            break;
        }
        const terminal::Line& line = grid.absolute_line(absolute);
        const float row_y = py + static_cast<float>(r) * ch;
        // Short lines draw only the cells they hold.
        const std::size_t n = std::min(term.cols, line.cells.size());
        for (std::size_t c = 0; c < n; ++c) {
            const terminal::Cell& cell = line.cells[c];
            const float cell_x = px + static_cast<float>(c) * cw;
            const bool in_selection = pane.selection && selected(*pane.selection, r, c);
            const Rgba fg = resolve_color(cell.fg, render_palette_, foreground_);
            const Rgba bg = resolve_color(cell.bg, render_palette_, background_);

            // The background rectangle of this cell, when it gets one.
            constexpr std::size_t none = SIZE_MAX;
            // This is the index the next `add_rect` will take, so it names this cell's background
            // rectangle when one is added.
            std::size_t cell_background = scene_.rectangles();
            // Precedence: selection, then inverse video using the foreground as fill, then an
            // explicit background. Default, index 0 and colours close to the default background
            // get no rectangle.
            if (in_selection) {
                add_rect(fixed_colors::selection, cell_x, row_y, cell_x + cw, row_y + ch);
            } else if (cell.attrs.inverse) {
                add_rect(fg, cell_x, row_y, cell_x + cw, row_y + ch);
            } else if (cell.bg != terminal::CellColor::Default && cell.bg != terminal::CellColor::Indexed(0) &&
                       !near_background(bg, background_)) {
                add_rect(bg, cell_x, row_y, cell_x + cw, row_y + ch);
            } else {
                cell_background = none;
            }
            // Hidden cells keep their background but get no glyph, underline or strikethrough.
            if (cell.attrs.hidden) {
                continue;
            }

            // Inverse video swaps the colours, so the text takes the cell's resolved background.
            const Rgba ink = in_selection ? fixed_colors::selected_text : cell.attrs.inverse ? bg : fg;
            if (cell.c != U'\0' && cell.c != U' ') {
                // The style byte is 0 to 3: bold adds 1 and italic adds 2.
                auto style = static_cast<std::uint8_t>((cell.attrs.bold ? 1 : 0) + (cell.attrs.italic ? 2 : 0));
                auto g = atlas_.get_or_insert(cell.c, style, fonts_);
                if (g && g->width != 0 && g->height != 0) {
                    if (cell_background != none) {
                        // The pair is recorded before `add_glyph`, so `rectangles()` is the index
                        // the glyph is about to take.
                        scene_.cell_backgrounds.emplace_back(scene_.rectangles(), cell_background);
                    }
                    add_glyph(*g, cell_x, row_y + ascent, ink);
                }
            }
            if (cell.attrs.underline != 0) {
                // The underline sits one pixel below the baseline. A double underline adds a
                // second bar of the same thickness one thickness further down.
                const float uy = row_y + ascent + 1;
                bars_.push_back({ink, cell_x, uy, cell_x + cw, uy + t});
                if (cell.attrs.underline == 2) {
                    bars_.push_back({ink, cell_x, uy + 2 * t, cell_x + cw, uy + 3 * t});
                }
            }
            if (cell.attrs.strikethrough) {
                // The strikethrough sits at 45% of the cell height from the row top.
                const float sy = row_y + 0.45f * ch;
                bars_.push_back({ink, cell_x, sy, cell_x + cw, sy + t});
            }
        }
    }
    // Over the glyphs, which are drawn together with their cells' backgrounds.
    scene_.begin_layer();
    // Bars are collected during the cell loop and added only here. In the cells' layer they would
    // be solids and so would be drawn under the glyphs.
    for (const Bar& b : bars_) {
        add_rect(b.color, b.x0, b.y0, b.x1, b.y1);
    }
    bars_.clear();
}

void SceneBuilder::draw_cursor(const PaneRenderData& pane) {
    const terminal::Terminal& term = *pane.terminal;
    const std::size_t d = std::min(term.grid.display_offset, term.grid.scrollback_size());
    // Scrolling back d rows moves the cursor down d rows. Example: 24 rows, cursor row 20, d = 5
    // gives 25, which is off the bottom, so no cursor is drawn.
    if (term.modes.cursor_visible && d + term.cursor_row < term.rows) {
        const float cw = fonts_.cell_width();
        const float ch = fonts_.cell_height();
        const float x = static_cast<float>(pane.x) + static_cast<float>(term.cursor_col) * cw;
        const float y = static_cast<float>(pane.y) + static_cast<float>(d + term.cursor_row) * ch;
        add_rect(with_alpha_one(cursor_), x, y, x + cw, y + ch);
    }
}

void SceneBuilder::draw_border(const PaneRenderData& pane) {
    const float px = static_cast<float>(pane.x);
    const float py = static_cast<float>(pane.y);
    const float pw = static_cast<float>(pane.width);
    const float ph = static_cast<float>(pane.height);
    const Rgba border = pane.focused ? fixed_colors::accent : fixed_colors::unfocused_border;
    // The four edges are one pixel wide and lie inside the pane's bounds.
    add_rect(border, px, py, px + pw, py + 1);
    add_rect(border, px, py + ph - 1, px + pw, py + ph);
    add_rect(border, px, py, px + 1, py + ph);
    add_rect(border, px + pw - 1, py, px + pw, py + ph);
    // The dimming overlay comes after the edges in the same layer, so it is drawn over them as
    // well as over the pane.
    if (!pane.focused) {
        add_rect(fixed_colors::dimming, px, py, px + pw, py + ph);
    }
}

void SceneBuilder::draw_search_bar(const SearchRenderData& search) {
    const float w = target_.width;
    const float h = target_.height;
    const float cw = fonts_.cell_width();
    const float ch = fonts_.cell_height();
    // The bar is one cell plus 8 pixels high and sits at the bottom of the target, in a layer
    // after all panes.
    const float bar_top = h - (ch + 8);
    scene_.begin_layer();
    add_rect(fixed_colors::search_background, 0, bar_top, w, h);
    add_rect(fixed_colors::accent, 0, bar_top, w, bar_top + 1);

    // The baseline is placed one cell height below the bar's 4-pixel top padding.
    const float baseline = bar_top + 4 + ch;
    std::string_view prompt = search.ignore_case ? "Search (i): " : "Search: ";
    render_text_at(prompt, fixed_colors::search_prompt, 8, baseline);
    // The query starts after the prompt's cells. Example: "Search: " is 8 code points, so with
    // 10-pixel cells the query starts at x 88.
    const float query_x = 8 + char_count(prompt) * cw;
    render_text_at(search.query, fixed_colors::search_query, query_x, baseline);
    if (search.active) {
        const float qx = query_x + char_count(search.query) * cw;
        // The block cursor stands in the cell just after the query.
        add_rect(fixed_colors::search_cursor, qx, bar_top + 4, qx + cw, bar_top + 4 + ch);
    }
    if (!search.match_text.empty()) {
        // The match text is right-aligned, ending 8 pixels from the right edge.
        render_text_at(search.match_text, fixed_colors::search_match_count,
                       w - char_count(search.match_text) * cw - 8, baseline);
    }
}
}  // namespace kelvane::render
