/*
 * Turns the shell's per-frame records into GPU draws and presents them on the window's surface.
 * Renderer::create starts the font queries, opens the GPU context, then builds the font cache. The
 * constructor makes the atlas texture and bind group, two pipelines that share one vertex layout,
 * and growable vertex and index buffers. Each render builds the scene into scene_ through a
 * SceneBuilder, encodes it into vertices, indices and draws, waits for the previous submission,
 * uploads the changed atlas rows and the lists, then takes the surface texture, records one pass,
 * submits and presents. A thrown GPU failure is stored and returned on every later call, and
 * surface errors are skipped or reconfigured up to a count. After a window shrinks, the next frame
 * gives back atlas, buffer and list memory.
 */
#include "render/renderer.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/log/log.hpp"
#include "shaders/glyph_shader.hpp"
#include "shaders/solid_shader.hpp"

namespace kelvane::render {
namespace {

constexpr std::string_view log_target = "kelvane::render";

namespace api = gpu::api;

}  // namespace

// consecutive already counts this failure, since draw_frame increments first, so once the run
// reaches max_surface_failures it fails whatever the error is. OutOfMemory fails at once, Timeout
// skips the frame, and any other error reconfigures.
SurfaceRecovery surface_recovery(api::SurfaceError error, unsigned consecutive) {
    if (error == api::SurfaceError::OutOfMemory || consecutive >= max_surface_failures) {
        return SurfaceRecovery::Fail;
    }
    return error == api::SurfaceError::Timeout ? SurfaceRecovery::Skip : SurfaceRecovery::Reconfigure;
}

// Doubles from current, taken as at least 1, until needed fits. Needed 5000 with current 4096
// gives 8192; needed 3000 with current 4096 gives 4096; current 0 starts from 1.
std::uint64_t grown_buffer_size(std::uint64_t needed, std::uint64_t current) {
    std::uint64_t size = std::max<std::uint64_t>(current, 1);
    while (size < needed) {
        size *= 2;
    }
    return size;
}

// Sizes the buffer for what is needed by doubling up from the initial size, but never above the
// current size. With initial 1024, current 65536 and needed 3000, it gives 4096; needed 0 gives
// 1024.
std::uint64_t released_buffer_size(std::uint64_t needed, std::uint64_t current, std::uint64_t initial) {
    return std::min(current, grown_buffer_size(needed, initial));
}

// ---- the renderer

std::string RendererError::font_failure_text() const {
    // An empty string when the error is not a font error.
    const auto* f = font_error();
    return f != nullptr ? "Failed to load fonts: " + f->debug_string() : std::string();
}

// A GPU error takes precedence. Otherwise the result is the font text, which is empty when there
// is no font error either.
Error RendererError::to_error() const {
    if (const auto* g = gpu_error()) {
        return g->to_error();
    }
    return Error(font_failure_text());
}

std::expected<Renderer, RendererError> Renderer::create(gpu::WindowTarget window, std::uint32_t width,
                                                        std::uint32_t height, std::string_view font_family,
                                                        float font_size, const ColorPalette& palette) {
    auto queries = font::FontCache::start_queries(font_family);  // run while the GPU starts
    // Catches api::Failure thrown both while the context is created and in the constructor. When
    // the fonts fail, the context is destroyed on return and its display is closed.
    try {
        auto context = gpu::GpuContext::create(window, width, height);
        if (!context) {
            return std::unexpected(RendererError(std::move(context.error())));
        }
        auto fonts = font::FontCache::create(std::move(queries), font_size);
        if (!fonts) {
            return std::unexpected(RendererError(std::move(fonts.error())));
        }
        return Renderer(std::move(*fonts), std::move(*context), palette);
    } catch (const api::Failure& e) {
        return std::unexpected(RendererError(gpu::GpuError::failure(e)));
    }
}

// The atlas may never grow past the device's texture side. The layout puts a filterable texture at
// binding 0 and a filtering sampler at binding 1, both in the fragment stage, and
// create_atlas_texture binds them in the same slots.
Renderer::Renderer(font::FontCache fonts, gpu::GpuContext context, const ColorPalette& palette)
    : font_cache_(std::move(fonts)), gpu_(std::move(context)), palette_(palette) {
    api::Device& device = *gpu_.device;
    atlas_.set_max_side(device.limits().max_texture_dimension_2d);

    auto layout = device.create_bind_group_layout(
        {"atlas_bind_group_layout",
         {{0, api::ShaderStages::Fragment, api::TextureBindingLayout{.filterable = true, .multisampled = false}},
          {1, api::ShaderStages::Fragment, api::SamplerBindingLayout{.filtering = true}}}});
    atlas_layout_ = layout;
    // Clamping to the edge keeps linear samples near the atlas border from wrapping to the
    // opposite side.
    atlas_sampler_ = device.create_sampler({.label = "atlas_sampler",
                                            .address_mode_u = api::AddressMode::ClampToEdge,
                                            .address_mode_v = api::AddressMode::ClampToEdge,
                                            .address_mode_w = api::AddressMode::ClampToEdge,
                                            .mag_filter = api::FilterMode::Linear,
                                            .min_filter = api::FilterMode::Linear,
                                            .mipmap_filter = api::FilterMode::Nearest,
                                            .lod_min_clamp = 0.0f,
                                            .lod_max_clamp = 32.0f,
                                            .anisotropy_clamp = 1});
    // Must follow the layout and the sampler, because the bind group it builds refers to both.
    create_atlas_texture();
    auto pipeline_layout = device.create_pipeline_layout({"terminal_pipeline_layout", {layout}});
    // Both pipelines share the layout, the GpuVertex layout with locations 0 to 5 that the
    // shaders' vs_main must match, the triangle list and the blending. Only the shader module
    // differs.
    auto pipeline = [&](const char* label, const char* shader_label, const gpu::api::ShaderSource& source) {
        auto shader = device.create_shader_module({shader_label, source});
        api::RenderPipelineDescriptor pd;
        pd.label = label;
        pd.layout = pipeline_layout;
        pd.vertex.module = shader;
        pd.vertex.entry_point = "vs_main";
        pd.vertex.buffers = {{sizeof(GpuVertex),
                              api::VertexStepMode::Vertex,
                              {{api::VertexFormat::Float32x2, offsetof(GpuVertex, position), 0},
                               {api::VertexFormat::Float32x2, offsetof(GpuVertex, uv), 1},
                               {api::VertexFormat::Float32x4, offsetof(GpuVertex, color), 2},
                               {api::VertexFormat::Float32x4, offsetof(GpuVertex, background), 3},
                               {api::VertexFormat::Float32x4, offsetof(GpuVertex, uv_bounds), 4},
                               {api::VertexFormat::Float32x2, offsetof(GpuVertex, cell), 5}}}};
        pd.primitive = {api::PrimitiveTopology::TriangleList, std::nullopt, api::FrontFace::Ccw, std::nullopt};
        pd.multisample = {1, ~std::uint64_t{0}, false};
        pd.fragment.module = shader;
        pd.fragment.entry_point = "fs_main";
        // Colour blends source over destination by source alpha, and alpha accumulates as One plus
        // OneMinusSrcAlpha. The target format is the surface's, taken when the pipeline is built.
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

    // Both buffers start at their initial sizes, and upload replaces them when a frame needs more.
    vertex_buffer_ = device.create_buffer({"vertex_buffer", initial_vertex_buffer_size,
                                           api::BufferUsage::Vertex | api::BufferUsage::CopyDst, false});
    index_buffer_ = device.create_buffer({"index_buffer", initial_index_buffer_size,
                                          api::BufferUsage::Index | api::BufferUsage::CopyDst, false});
    render_palette_ = palette_.to_render_palette();
}

// A texture of the atlas's size, bound with the sampler; filled by the next upload.
void Renderer::create_atlas_texture() {
    // A single-channel 8-bit texture sized to the atlas at call time. The bind group is rebuilt
    // because it holds a view of the texture, and assigning the new texture drops this renderer's
    // reference to the old one.
    api::Device& device = *gpu_.device;
    atlas_texture_ = device.create_texture({"glyph_atlas",
                                            {atlas_.width(), atlas_.height(), 1},
                                            1,
                                            1,
                                            api::TextureFormat::R8Unorm,
                                            api::TextureUsage::TextureBinding | api::TextureUsage::CopyDst});
    bind_group_ = device.create_bind_group(
        {"atlas_bind_group", atlas_layout_, {{0, atlas_texture_->create_view()}, {1, atlas_sampler_}}});
}

// Both palettes go to the scene builder, so the change shows from the next frame.
void Renderer::set_colors(const ColorPalette& palette) {
    render_palette_ = palette.to_render_palette();
    palette_ = palette;
}

// The atlas is emptied because its glyphs were rasterised at the old size. upload then finds the
// texture's size differs and makes a new one.
void Renderer::set_font_size(float size) {
    font_cache_ = font_cache_.with_size(size);
    atlas_.reset();
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
    // A zero side, as with a minimised window, leaves the surface as it is.
    if (width == 0 || height == 0) {
        return;
    }
    const std::uint64_t area = std::uint64_t{gpu_.config.width} * gpu_.config.height;
    gpu_.set_surface_size(width, height);
    // Only a smaller configured area marks memory for release. For example, going from 1920x1080
    // to 800x600 sets release_pending_, and going back does not.
    if (std::uint64_t{gpu_.config.width} * gpu_.config.height < area) {
        release_pending_ = true;
    }
    try {
        gpu_.surface->configure(*gpu_.device, gpu_.config);
    } catch (const api::Failure& e) {
        // Stored rather than returned. The next render returns it and draws nothing.
        failure_ = gpu::GpuError::failure(e);
    }
}

SceneBuilder Renderer::builder() {
    // A fresh builder over the renderer's scene, fonts, atlas and palettes each time. It gets the
    // configured size as floats and whether the surface format is sRGB.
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
    // The previous submission still reads the buffers and the texture, so the CPU waits for it
    // before they are overwritten or replaced.
    if (in_flight_) {
        gpu_.device->wait_for(*in_flight_);
        in_flight_.reset();
    }
    const api::Extent3d extent = atlas_texture_->size();
    // The texture's size differs from the atlas's when the atlas grew or was reset.
    const bool resized = extent.width != atlas_.width() || extent.height != atlas_.height();
    if (resized) {
        create_atlas_texture();  // the atlas grew, or shrank back with a new font size
    }
    if (atlas_.dirty() || resized) {
        // The rows that changed; all of them in a new texture.
        auto [top, bottom] = resized ? std::pair{0u, atlas_.height()} : atlas_.dirty_rows();
        KLOG_DEBUG("Uploading atlas texture");
        const std::uint32_t width = atlas_.width();
        // The span runs from top to the end of the data. The copy's extent limits it to bottom
        // minus top rows.
        auto rows = std::as_bytes(std::span(atlas_.data())).subspan(std::size_t{top} * width);
        gpu_.queue->write_texture({atlas_texture_, 0, 0, top, 0}, rows, {0, width, bottom - top},
                                  {width, bottom - top, 1});
        atlas_.clear_dirty();
    }
    // Grows by doubling when the frame needs more. Otherwise, while a release is pending, it sizes
    // down toward what this frame needs. An unchanged size keeps the buffer and only writes into
    // it.
    auto write = [&](std::shared_ptr<api::Buffer>& buffer, std::span<const std::byte> bytes, const char* label,
                     api::BufferUsage usage, std::uint64_t initial) {
        std::uint64_t size = buffer->size();
        if (bytes.size() > size) {
            size = grown_buffer_size(bytes.size(), size);
            KLOG_INFO("Growing {} to {} bytes for {} bytes of this frame", label, size, bytes.size());
        } else if (release_pending_) {
            size = released_buffer_size(bytes.size(), size, initial);
        }
        if (size != buffer->size()) {
            // Bytes given back by shrinking add to the running total that release_unused reports.
            if (size < buffer->size()) released_ += buffer->size() - size;
            buffer.reset();  // before its successor: the two need not fit at once
            buffer = gpu_.device->create_buffer({label, size, usage | api::BufferUsage::CopyDst, false});
        }
        if (!bytes.empty()) {
            gpu_.queue->write_buffer(*buffer, 0, bytes);
        }
    };
    // Fills gpu_vertices_ and draw_indices_ from scene_ and returns the draws. The two buffers
    // below are sized from these lists.
    draws_ = encode_for_gpu(scene_, gpu_vertices_, draw_indices_);
    write(vertex_buffer_, std::as_bytes(std::span(gpu_vertices_)), "vertex_buffer", api::BufferUsage::Vertex,
          initial_vertex_buffer_size);
    write(index_buffer_, std::as_bytes(std::span(draw_indices_)), "index_buffer", api::BufferUsage::Index,
          initial_index_buffer_size);
    // Runs after the lists are written, so their sizes are this frame's.
    if (release_pending_) {
        release_unused();
    }
}

namespace {

// Room for twice what is held at most; the bytes given back.
template <typename T>
std::size_t release_room(std::vector<T>& list) {
    const std::size_t capacity = list.capacity();
    // Shrinks only when the capacity is more than twice the size: a capacity of 1000 holding 400
    // shrinks, one holding 500 does not. shrink_to_fit is only a request, so the bytes returned
    // may be 0.
    if (capacity <= 2 * list.size()) return 0;
    list.shrink_to_fit();
    return (capacity - list.capacity()) * sizeof(T);
}

}  // namespace

// The lists keep room for about this frame.
void Renderer::release_unused() {
    // Clears the flag and the running total, then adds the list bytes to the atlas and buffer
    // bytes counted earlier.
    release_pending_ = false;
    std::size_t released = released_;
    released_ = 0;
    released += release_room(scene_.vertices) + release_room(scene_.indices) + release_room(scene_.layer_starts) +
                release_room(scene_.cell_backgrounds) + release_room(gpu_vertices_) + release_room(draw_indices_);
    if (released != 0) KLOG_DEBUG("Released {} bytes held for a larger window", released);
}

std::expected<void, gpu::GpuError> Renderer::render_scene_with_search(const TabBarRenderData& tab_bar,
                                                                      std::span<const PaneRenderData> panes,
                                                                      const std::optional<SearchRenderData>& search) {
    // Once set, failure_ is returned on every call without drawing.
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (gpu_.display_lost()) {
        return std::unexpected(display_error());
    }
    // A GPU call, or the surface, failing because the server has gone is the loss.
    try {
        auto drawn = draw_frame(tab_bar, panes, search);
        // A surface error may come from a server that has gone, so it is checked against the
        // socket and then reported as the loss.
        if (!drawn && gpu_.check_display_lost()) {
            return std::unexpected(display_error());
        }
        return drawn;
    } catch (const api::Failure& e) {
        // Stored so that later calls fail at once. display_error tells a server that has gone from
        // a connection broken on this side.
        failure_ = gpu_.check_display_lost() ? display_error() : gpu::GpuError::failure(e);
        return std::unexpected(*failure_);
    }
}

std::expected<void, gpu::GpuError> Renderer::draw_frame(const TabBarRenderData& tab_bar,
                                                        std::span<const PaneRenderData> panes,
                                                        const std::optional<SearchRenderData>& search) {
    // Reset only when the atlas has grown past its initial side, and counted at one byte a texel.
    // The build below fills it again, and upload makes a smaller texture.
    if (release_pending_ && (atlas_.width() > atlas::GlyphAtlas::initial_side ||
                             atlas_.height() > atlas::GlyphAtlas::initial_side)) {
        // Grown for the larger frames; this frame grows it again if it must.
        released_ += std::size_t{atlas_.width()} * atlas_.height();
        atlas_.reset();
    }
    builder().build(tab_bar, panes, search ? &*search : nullptr);
    KLOG_DEBUG("Rendering {} panes + tab bar: {} vertices, {} indices", panes.size(), scene_.vertices.size(),
               scene_.indices.size());
    // Runs before the surface texture is taken, so even a skipped frame leaves the buffers and
    // atlas written.
    upload();

    auto frame = gpu_.surface->get_current_texture();
    if (!frame) {
        ++surface_failures_;
        // surface_failures_ counts failures in a row and is cleared by the next frame that gets a
        // texture. A skipped frame returns success, so the caller sees no error.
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
    // An sRGB surface encodes what is written, so the 8-bit palette colour is converted to linear
    // first. Other formats take it as 0 to 1.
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
        // Each draw picks its pipeline and binds the one atlas group. The indices are 32-bit with
        // base vertex 0, so they address the whole vertex buffer.
        for (const Draw& draw : draws_) {
            pass.set_pipeline(draw.glyph ? glyph_pipeline_ : solid_pipeline_);
            pass.set_bind_group(0, bind_group_);
            pass.draw_indexed(draw.index_count, 1, draw.first_index, 0, 0);
        }
    }
    std::vector<api::CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    // Kept so the next upload can wait for this submission.
    in_flight_ = gpu_.queue->submit(std::move(buffers));
    // Nothing is presented to a server that has gone.
    if (gpu_.check_display_lost()) {
        return std::unexpected(display_error());
    }
    frame->present();
    ++frames_presented_;
    // XSync waits for the server to answer, and a loss that Xlib finds during that round trip is
    // returned as an error.
    gpu_.sync();
    if (gpu_.display_lost()) {
        return std::unexpected(display_error());
    }
    return {};
}

// A private display found broken while its server is still there was broken on our
// side, by a request of the driver's that the server could never take.
gpu::GpuError Renderer::display_error() const {
    // Any other broken connection is reported as a GPU failure rather than as the lost server.
    if (gpu_.server_hung_up()) {
        return gpu::GpuError::display_lost();
    }
    return gpu::GpuError::failure(api::Failure("the connection of the GPU's X display broke, the X server is still there"));
}

}  // namespace kelvane::render

