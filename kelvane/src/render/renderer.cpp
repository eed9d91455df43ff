#include "render/renderer.hpp"

#include <algorithm>
#include <cmath>

#include "platform/log/log.hpp"
#include "platform/util/utf8.hpp"
#include "shaders/glyph_shader.hpp"
#include "shaders/solid_shader.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::render {
namespace {

constexpr std::string_view log_target = "kelvane::render";

namespace api = gpu::api;

constexpr float atlas_extent = static_cast<float>(atlas::GlyphAtlas::size);

Rgba with_alpha_one(Rgba c) {
    c[3] = 1.0f;
    return c;
}

// The level of one cube axis: 0, else 95, 135, 175, 215, 255.
float cube_level(int level) { return level == 0 ? 0.0f : static_cast<float>(level * 40 + 55) / 255.0f; }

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

float char_count(std::string_view text) { return static_cast<float>(util::decode_utf8(text).size()); }

}  // namespace

Rgba indexed_color(std::uint8_t index, const RenderPalette& palette) {
    if (index < 16) {
        return palette[index];
    }
    if (index < 232) {
        int n = index - 16;
        return {cube_level(n / 36), cube_level((n / 6) % 6), cube_level(n % 6), 1.0f};
    }
    float grey = static_cast<float>(8 + 10 * (index - 232)) / 255.0f;
    return {grey, grey, grey, 1.0f};
}

Rgba palette_color(const config::colors::Color& color) {
    auto [r, g, b] = color.to_rgb();
    return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
}

Rgba resolve_color(terminal::CellColor color, const RenderPalette& palette, Rgba default_color) {
    switch (color.kind) {
    case terminal::CellColor::Kind::Indexed:
        return indexed_color(color.index(), palette);
    case terminal::CellColor::Kind::Rgb:
        return {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, 1.0f};
    case terminal::CellColor::Kind::Default:
        break;
    }
    return default_color;
}

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

SurfaceRecovery surface_recovery(api::SurfaceError error, unsigned consecutive) {
    if (error == api::SurfaceError::OutOfMemory || consecutive >= max_surface_failures) {
        return SurfaceRecovery::Fail;
    }
    return error == api::SurfaceError::Timeout ? SurfaceRecovery::Skip : SurfaceRecovery::Reconfigure;
}

std::uint64_t grown_buffer_size(std::uint64_t needed, std::uint64_t current) {
    std::uint64_t size = std::max<std::uint64_t>(current, 1);
    while (size < needed) {
        size *= 2;
    }
    return size;
}

std::vector<Draw> draw_order(const Scene& scene, std::vector<std::uint32_t>& indices) {
    indices.clear();
    indices.reserve(scene.rectangles() * 6);
    std::vector<Draw> draws;
    auto add = [&](std::size_t rect, bool glyph) {
        if (draws.empty() || draws.back().glyph != glyph) {
            draws.push_back({glyph, static_cast<std::uint32_t>(indices.size()), 0});
        }
        auto base = static_cast<std::uint32_t>(rect * 4);
        for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) {
            indices.push_back(base + i);
        }
        draws.back().index_count += 6;
    };
    const std::size_t n = scene.rectangles();
    for (std::size_t layer = 0; layer <= scene.layer_starts.size(); ++layer) {
        const std::size_t begin = layer == 0 ? 0 : std::min(scene.layer_starts[layer - 1], n);
        const std::size_t end = layer == scene.layer_starts.size() ? n : std::min(scene.layer_starts[layer], n);
        for (bool glyph : {false, true}) {
            for (std::size_t r = begin; r < end; ++r) {
                if ((scene.vertices[r * 4].is_glyph > 0.5f) == glyph) {
                    add(r, glyph);
                }
            }
        }
    }
    return draws;
}

// ---- scene construction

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
    if (target_.linear_colors) {
        for (int i = 0; i < 3; ++i) {
            color[i] = static_cast<float>(srgb_to_linear(color[i]));
        }
    }
    auto base = static_cast<std::uint32_t>(scene_.vertices.size());
    scene_.vertices.push_back({{x0, y0}, {s0, t0}, color, is_glyph});
    scene_.vertices.push_back({{x1, y0}, {s1, t0}, color, is_glyph});
    scene_.vertices.push_back({{x1, y1}, {s1, t1}, color, is_glyph});
    scene_.vertices.push_back({{x0, y1}, {s0, t1}, color, is_glyph});
    for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) {
        scene_.indices.push_back(base + i);
    }
}

void SceneBuilder::add_rect(Rgba color, float x0, float y0, float x1, float y1) {
    float w = target_.width;
    float h = target_.height;
    add_quad(color, x0 / w * 2 - 1, 1 - y0 / h * 2, x1 / w * 2 - 1, 1 - y1 / h * 2, 0, 0, 0, 0, 0.0f);
}

void SceneBuilder::add_glyph(const atlas::AtlasGlyph& g, float pen_x, float baseline, Rgba color) {
    float w = target_.width;
    float h = target_.height;
    float x0 = pen_x + static_cast<float>(g.xmin);
    float y0 = baseline - static_cast<float>(g.ymin) - static_cast<float>(g.height);
    float x1 = x0 + static_cast<float>(g.width);
    float y1 = y0 + static_cast<float>(g.height);
    add_quad(color, x0 / w * 2 - 1, 1 - y0 / h * 2, x1 / w * 2 - 1, 1 - y1 / h * 2,
             static_cast<float>(g.x) / atlas_extent, static_cast<float>(g.y) / atlas_extent,
             static_cast<float>(g.x + g.width) / atlas_extent, static_cast<float>(g.y + g.height) / atlas_extent,
             1.0f);
}

float SceneBuilder::render_text_at(std::string_view text, Rgba color, float x, float baseline) {
    for (char32_t c : util::decode_utf8(text)) {
        auto g = atlas_.get_or_insert(c, static_cast<std::uint8_t>(font::FontStyle::Regular), fonts_);
        if (g && g->width != 0 && g->height != 0) {
            add_glyph(*g, x, baseline, color);
        }
        x += fonts_.cell_width();
    }
    return x;
}

void SceneBuilder::build(const TabBarRenderData& tab_bar, std::span<const PaneRenderData> panes,
                         const SearchRenderData* search) {
    scene_.clear();
    draw_tab_bar(tab_bar);
    for (std::size_t i = 0; i < panes.size(); ++i) {
        draw_pane(i, panes[i], panes.size() > 1);
    }
    if (search != nullptr) {
        draw_search_bar(*search);
    }
}

void SceneBuilder::draw_tab_bar(const TabBarRenderData& tab_bar) {
    scene_.begin_layer();
    if (tab_bar.background) {
        const auto& b = *tab_bar.background;
        add_rect(b.color, b.x, b.y, b.x + b.width, b.y + b.height);
    }
    for (const auto& tab : tab_bar.tabs) {
        add_rect(tab.bg_color, tab.x, tab.y, tab.x + tab.width, tab.y + tab.height);
        if (tab.active) {
            add_rect(fixed_colors::accent, tab.x, tab.y + tab.height - 3, tab.x + tab.width, tab.y + tab.height);
        }
        render_text_at(tab.label, tab.text_color, tab.text_x, tab.text_y + fonts_.ascent());
    }
}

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
    const float t = std::max(1.0f, ch / 14.0f);

    for (std::size_t r = 0; r < term.rows; ++r) {
        std::size_t absolute = scrollback - d + r;
        if (absolute >= grid.line_count()) {
            break;
        }
        const terminal::Line& line = grid.absolute_line(absolute);
        const float row_y = py + static_cast<float>(r) * ch;
        const std::size_t n = std::min(term.cols, line.cells.size());
        for (std::size_t c = 0; c < n; ++c) {
            const terminal::Cell& cell = line.cells[c];
            const float cell_x = px + static_cast<float>(c) * cw;
            const bool in_selection = pane.selection && selected(*pane.selection, r, c);
            const Rgba fg = resolve_color(cell.fg, render_palette_, foreground_);
            const Rgba bg = resolve_color(cell.bg, render_palette_, background_);

            if (in_selection) {
                add_rect(fixed_colors::selection, cell_x, row_y, cell_x + cw, row_y + ch);
            } else if (cell.attrs.inverse) {
                add_rect(fg, cell_x, row_y, cell_x + cw, row_y + ch);
            } else if (cell.bg != terminal::CellColor::Default && cell.bg != terminal::CellColor::Indexed(0) &&
                       !near_background(bg, background_)) {
                add_rect(bg, cell_x, row_y, cell_x + cw, row_y + ch);
            }
            if (cell.attrs.hidden) {
                continue;
            }

            const Rgba ink = in_selection ? fixed_colors::selected_text : cell.attrs.inverse ? bg : fg;
            if (cell.c != U'\0' && cell.c != U' ') {
                auto style = static_cast<std::uint8_t>((cell.attrs.bold ? 1 : 0) + (cell.attrs.italic ? 2 : 0));
                auto g = atlas_.get_or_insert(cell.c, style, fonts_);
                if (g && g->width != 0 && g->height != 0) {
                    add_glyph(*g, cell_x, row_y + ascent, ink);
                }
            }
            if (cell.attrs.underline != 0) {
                const float uy = row_y + ascent + 1;
                add_rect(ink, cell_x, uy, cell_x + cw, uy + t);
                if (cell.attrs.underline == 2) {
                    add_rect(ink, cell_x, uy + 2 * t, cell_x + cw, uy + 3 * t);
                }
            }
            if (cell.attrs.strikethrough) {
                const float sy = row_y + 0.45f * ch;
                add_rect(ink, cell_x, sy, cell_x + cw, sy + t);
            }
        }
    }
}

void SceneBuilder::draw_cursor(const PaneRenderData& pane) {
    const terminal::Terminal& term = *pane.terminal;
    const std::size_t d = std::min(term.grid.display_offset, term.grid.scrollback_size());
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
    add_rect(border, px, py, px + pw, py + 1);
    add_rect(border, px, py + ph - 1, px + pw, py + ph);
    add_rect(border, px, py, px + 1, py + ph);
    add_rect(border, px + pw - 1, py, px + pw, py + ph);
    if (!pane.focused) {
        add_rect(fixed_colors::dimming, px, py, px + pw, py + ph);
    }
}

void SceneBuilder::draw_search_bar(const SearchRenderData& search) {
    const float w = target_.width;
    const float h = target_.height;
    const float cw = fonts_.cell_width();
    const float ch = fonts_.cell_height();
    const float bar_top = h - (ch + 8);
    scene_.begin_layer();
    add_rect(fixed_colors::search_background, 0, bar_top, w, h);
    add_rect(fixed_colors::accent, 0, bar_top, w, bar_top + 1);

    const float baseline = bar_top + 4 + ch;
    std::string_view prompt = search.ignore_case ? "Search (i): " : "Search: ";
    render_text_at(prompt, fixed_colors::search_prompt, 8, baseline);
    const float query_x = 8 + char_count(prompt) * cw;
    render_text_at(search.query, fixed_colors::search_query, query_x, baseline);
    if (search.active) {
        const float qx = query_x + char_count(search.query) * cw;
        add_rect(fixed_colors::search_cursor, qx, bar_top + 4, qx + cw, bar_top + 4 + ch);
    }
    if (!search.match_text.empty()) {
        render_text_at(search.match_text, fixed_colors::search_match_count,
                       w - char_count(search.match_text) * cw - 8, baseline);
    }
}

// ---- the renderer

std::string RendererError::font_failure_text() const {
    const auto* f = font_error();
    return f != nullptr ? "Failed to load fonts: " + f->debug_string() : std::string();
}

Error RendererError::to_error() const {
    if (const auto* g = gpu_error()) {
        return g->to_error();
    }
    return Error(font_failure_text());
}

std::expected<Renderer, RendererError> Renderer::create(std::uint32_t window, std::uint32_t width,
                                                        std::uint32_t height, std::string_view font_family,
                                                        float font_size, const ColorPalette& palette) {
    try {
        auto context = gpu::GpuContext::create(window, width, height);
        if (!context) {
            return std::unexpected(RendererError(std::move(context.error())));
        }
        auto fonts = font::FontCache::create(font_family, font_size);
        if (!fonts) {
            return std::unexpected(RendererError(std::move(fonts.error())));
        }
        return Renderer(std::move(*fonts), std::move(*context), palette);
    } catch (const api::Failure& e) {
        return std::unexpected(RendererError(gpu::GpuError::failure(e)));
    }
}

Renderer::Renderer(font::FontCache fonts, gpu::GpuContext context, const ColorPalette& palette)
    : font_cache_(std::move(fonts)), gpu_(std::move(context)), palette_(palette) {
    api::Device& device = *gpu_.device;
    const std::uint32_t extent = atlas::GlyphAtlas::size;

    atlas_texture_ = device.create_texture({"glyph_atlas",
                                            {extent, extent, 1},
                                            1,
                                            1,
                                            api::TextureFormat::R8Unorm,
                                            api::TextureUsage::TextureBinding | api::TextureUsage::CopyDst});
    auto layout = device.create_bind_group_layout(
        {"atlas_bind_group_layout",
         {{0, api::ShaderStages::Fragment, api::TextureBindingLayout{.filterable = true, .multisampled = false}},
          {1, api::ShaderStages::Fragment, api::SamplerBindingLayout{.filtering = true}}}});
    auto view = atlas_texture_->create_view();
    auto sampler = device.create_sampler({.label = "atlas_sampler",
                                          .address_mode_u = api::AddressMode::ClampToEdge,
                                          .address_mode_v = api::AddressMode::ClampToEdge,
                                          .address_mode_w = api::AddressMode::ClampToEdge,
                                          .mag_filter = api::FilterMode::Linear,
                                          .min_filter = api::FilterMode::Linear,
                                          .mipmap_filter = api::FilterMode::Nearest,
                                          .lod_min_clamp = 0.0f,
                                          .lod_max_clamp = 32.0f,
                                          .anisotropy_clamp = 1});
    bind_group_ = device.create_bind_group({"atlas_bind_group", layout, {{0, view}, {1, sampler}}});
    auto pipeline_layout = device.create_pipeline_layout({"terminal_pipeline_layout", {layout}});
    auto pipeline = [&](const char* label, const char* shader_label, const gpu::api::ShaderSource& source) {
        auto shader = device.create_shader_module({shader_label, source});
        api::RenderPipelineDescriptor pd;
        pd.label = label;
        pd.layout = pipeline_layout;
        pd.vertex.module = shader;
        pd.vertex.entry_point = "vs_main";
        pd.vertex.buffers = {{sizeof(Vertex),
                              api::VertexStepMode::Vertex,
                              {{api::VertexFormat::Float32x2, offsetof(Vertex, position), 0},
                               {api::VertexFormat::Float32x2, offsetof(Vertex, uv), 1},
                               {api::VertexFormat::Float32x4, offsetof(Vertex, color), 2},
                               {api::VertexFormat::Float32, offsetof(Vertex, is_glyph), 3}}}};
        pd.primitive = {api::PrimitiveTopology::TriangleList, std::nullopt, api::FrontFace::Ccw, std::nullopt};
        pd.multisample = {1, ~std::uint64_t{0}, false};
        pd.fragment.module = shader;
        pd.fragment.entry_point = "fs_main";
        pd.fragment.targets = {
            {gpu_.config.format,
             api::BlendState{
                 {api::BlendFactor::SrcAlpha, api::BlendFactor::OneMinusSrcAlpha, api::BlendOperation::Add},
                 {api::BlendFactor::One, api::BlendFactor::OneMinusSrcAlpha, api::BlendOperation::Add}},
             api::ColorWrites::All}};
        return device.create_render_pipeline(pd);
    };
    solid_pipeline_ = pipeline("terminal_solid_pipeline", "terminal_solid_shader", shaders::solid_shader);
    glyph_pipeline_ = pipeline("terminal_glyph_pipeline", "terminal_glyph_shader", shaders::glyph_shader);

    vertex_buffer_ = device.create_buffer({"vertex_buffer", initial_vertex_buffer_size,
                                           api::BufferUsage::Vertex | api::BufferUsage::CopyDst, false});
    index_buffer_ = device.create_buffer({"index_buffer", initial_index_buffer_size,
                                          api::BufferUsage::Index | api::BufferUsage::CopyDst, false});
    render_palette_ = palette_.to_render_palette();
}

void Renderer::set_colors(const ColorPalette& palette) {
    render_palette_ = palette.to_render_palette();
    palette_ = palette;
}

void Renderer::set_font_size(float size) {
    font_cache_ = font_cache_.with_size(size);
    atlas_.reset();
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return;
    }
    gpu_.config.width = width;
    gpu_.config.height = height;
    try {
        gpu_.surface->configure(*gpu_.device, gpu_.config);
    } catch (const api::Failure& e) {
        failure_ = gpu::GpuError::failure(e);
    }
}

SceneBuilder Renderer::builder() {
    return SceneBuilder(scene_, font_cache_, atlas_, palette_, render_palette_,
                        {static_cast<float>(gpu_.config.width), static_cast<float>(gpu_.config.height),
                         api::is_srgb(gpu_.config.format)});
}

void Renderer::add_quad(Rgba color, float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1,
                        float is_glyph) {
    builder().add_quad(color, x0, y0, x1, y1, s0, t0, s1, t1, is_glyph);
}

float Renderer::render_text_at(std::string_view text, Rgba color, float x, float baseline) {
    return builder().render_text_at(text, color, x, baseline);
}

// The atlas when it changed, then the frame's lists, growing a buffer that is too small.
// The previous frame reads them until it finishes: it is waited for first.
void Renderer::upload() {
    if (in_flight_) {
        gpu_.device->wait_for(*in_flight_);
        in_flight_.reset();
    }
    if (atlas_.dirty()) {
        KLOG_DEBUG("Uploading atlas texture");
        const std::uint32_t extent = atlas::GlyphAtlas::size;
        gpu_.queue->write_texture({atlas_texture_, 0, 0, 0, 0}, std::as_bytes(std::span(atlas_.data())),
                                  {0, extent, extent}, {extent, extent, 1});
        atlas_.clear_dirty();
    }
    auto write = [&](std::shared_ptr<api::Buffer>& buffer, std::span<const std::byte> bytes, const char* label,
                     api::BufferUsage usage) {
        if (bytes.size() > buffer->size()) {
            std::uint64_t size = grown_buffer_size(bytes.size(), buffer->size());
            KLOG_INFO("Growing {} to {} bytes for {} bytes of this frame", label, size, bytes.size());
            buffer = gpu_.device->create_buffer({label, size, usage | api::BufferUsage::CopyDst, false});
        }
        if (!bytes.empty()) {
            gpu_.queue->write_buffer(*buffer, 0, bytes);
        }
    };
    write(vertex_buffer_, std::as_bytes(std::span(scene_.vertices)), "vertex_buffer", api::BufferUsage::Vertex);
    draws_ = draw_order(scene_, draw_indices_);
    write(index_buffer_, std::as_bytes(std::span(draw_indices_)), "index_buffer", api::BufferUsage::Index);
}

std::expected<void, gpu::GpuError> Renderer::render_scene_with_search(const TabBarRenderData& tab_bar,
                                                                      std::span<const PaneRenderData> panes,
                                                                      const std::optional<SearchRenderData>& search) {
    if (failure_) {
        return std::unexpected(*failure_);
    }
    try {
        return draw_frame(tab_bar, panes, search);
    } catch (const api::Failure& e) {
        failure_ = gpu::GpuError::failure(e);
        return std::unexpected(*failure_);
    }
}

std::expected<void, gpu::GpuError> Renderer::draw_frame(const TabBarRenderData& tab_bar,
                                                        std::span<const PaneRenderData> panes,
                                                        const std::optional<SearchRenderData>& search) {
    builder().build(tab_bar, panes, search ? &*search : nullptr);
    KLOG_DEBUG("Rendering {} panes + tab bar: {} vertices, {} indices", panes.size(), scene_.vertices.size(),
               scene_.indices.size());
    upload();

    auto frame = gpu_.surface->get_current_texture();
    if (!frame) {
        ++surface_failures_;
        switch (surface_recovery(frame.error(), surface_failures_)) {
        case SurfaceRecovery::Fail:
            return std::unexpected(gpu::GpuError::surface(frame.error()));
        case SurfaceRecovery::Reconfigure:
            KLOG_DEBUG("Surface {}: reconfiguring, frame skipped", api::surface_error_text(frame.error()));
            gpu_.surface->configure(*gpu_.device, gpu_.config);
            break;
        case SurfaceRecovery::Skip:
            KLOG_DEBUG("Surface {}: frame skipped", api::surface_error_text(frame.error()));
            break;
        }
        ++frames_skipped_;
        return {};
    }
    surface_failures_ = 0;

    auto view = frame->texture->create_view();
    auto encoder = gpu_.device->create_command_encoder({"render_encoder"});
    api::Color clear{1, 1, 1, 1};
    auto [r, g, b] = palette_.background.to_rgb();
    if (api::is_srgb(gpu_.config.format)) {
        clear = {srgb_to_linear(r / 255.0), srgb_to_linear(g / 255.0), srgb_to_linear(b / 255.0), 1.0};
    } else {
        clear = {r / 255.0, g / 255.0, b / 255.0, 1.0};
    }
    {
        auto pass = encoder.begin_render_pass(
            {"terminal_render_pass", {{view, api::LoadOp::Clear, clear, api::StoreOp::Store}}});
        pass.set_vertex_buffer(0, vertex_buffer_);
        pass.set_index_buffer(index_buffer_, api::IndexFormat::Uint32);
        for (const Draw& draw : draws_) {
            pass.set_pipeline(draw.glyph ? glyph_pipeline_ : solid_pipeline_);
            pass.set_bind_group(0, bind_group_);
            pass.draw_indexed(draw.index_count, 1, draw.first_index, 0, 0);
        }
    }
    std::vector<api::CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    in_flight_ = gpu_.queue->submit(std::move(buffers));
    frame->present();
    gpu_.sync();
    ++frames_presented_;
    return {};
}

}  // namespace kelvane::render
