/*
 * Implements the part of the GPU API that no back end owns. Device and Queue calls check their
 * arguments here once and then hand off to the back end's native_ functions. RenderPass calls
 * record commands into the encoder's CommandBuffer for replay at submit. Surface and Instance
 * calls go to their Vulkan or GL part. The file shares two process-wide pieces of state: a
 * validation message counter and a one-shot hook that names a native call to fail, which back ends
 * consult through detail::native_call_fails.
 */
#include "platform/gpu/gpu.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/gpu/backend.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu";
// Incremented by detail::count_validation_message and read by validation_message_count; atomic so
// these need no lock.
std::atomic<uint64_t> validation_messages{0};
// Lets native_call_fails return without locking when no hook is armed; written only while
// failing_call_mutex is held.
std::atomic<bool> failing_call_set{false};
std::mutex failing_call_mutex;
std::string failing_call;  // guarded by failing_call_mutex
}  // namespace

namespace kelvane::gpu {

std::string_view backend_name(Backend backend) {
    return backend == Backend::Vulkan ? "Vulkan" : "Gl";
}

InstanceFlags instance_flags_from_env() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        // Unset, empty or exactly "0" means off; any other value, even "false", turns the flag on.
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    };
    InstanceFlags flags = InstanceFlags::None;
    if (set("KELVANE_GPU_VALIDATION")) flags = flags | InstanceFlags::Validation;
    if (set("KELVANE_GPU_SWAPCHAIN")) flags = flags | InstanceFlags::SwapchainPresent;
    return flags;
}

uint64_t validation_message_count() {
    return validation_messages.load();
}

void detail::count_validation_message() {
    validation_messages.fetch_add(1);
}

// ---- checks common to the back ends

std::shared_ptr<Buffer> Device::create_buffer(const BufferDescriptor& desc) {
    if (desc.mapped_at_creation) {
        throw Failure("mapped_at_creation is not supported");
    }
    return native_create_buffer(desc);
}

std::shared_ptr<Texture> Device::create_texture(const TextureDescriptor& d) {
    // Only one-layer, one-mip, one-sample textures with nonzero width and height pass; for example
    // depth_or_array_layers 2 or width 0 throws.
    if (d.mip_level_count != 1 || d.sample_count != 1 || d.size.depth_or_array_layers != 1 || d.size.width == 0 ||
        d.size.height == 0) {
        throw Failure("textures are two-dimensional with one mip level and one sample");
    }
    // Created textures may not be render targets, matching the check in Queue::submit that every
    // pass draws into a surface texture.
    if (has(d.usage, TextureUsage::RenderAttachment)) {
        throw Failure("render passes draw into surface textures only");
    }
    return native_create_texture(d);
}

void Queue::write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) {
    // Zero bytes return before the bounds check, so any offset is accepted for an empty write.
    if (data.empty()) {
        return;
    }
    // Example: a 16-byte buffer with offset 12 and 8 bytes gives 20 > 16 and throws; offset 6
    // fails the 4-byte alignment.
    if (offset + data.size() > buffer.size() || offset % 4 != 0 || data.size() % 4 != 0) {
        throw Failure("write_buffer outside the buffer or not 4-byte aligned");
    }
    native_write_buffer(buffer, offset, data);
}

void Queue::write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data, const ImageDataLayout& layout,
                          Extent3d size) {
    if (size.width == 0 || size.height == 0) {
        return;
    }
    const Texture& t = *dst.texture;
    uint32_t bpp = bytes_per_pixel(t.format());
    // Without bytes_per_row, rows are taken as tightly packed, width times bytes per pixel.
    uint32_t row = layout.bytes_per_row.value_or(size.width * bpp);
    // The last row needs only its pixels, not a full row pitch. For example, Rgba8 4x3 with
    // bytes_per_row 256 and offset 0 needs 256*2 + 4*4 = 528 bytes. The sum is in 64 bits so large
    // rows do not wrap.
    uint64_t needed = layout.offset + uint64_t{row} * (size.height - 1) + uint64_t{size.width} * bpp;
    // Origins are widened to 64 bits before adding the size, so an origin near the 32-bit limit
    // cannot wrap past the texture edge.
    if (t.is_surface_texture() || row % bpp != 0 || needed > data.size() ||
        uint64_t{dst.origin_x} + size.width > t.size().width || uint64_t{dst.origin_y} + size.height > t.size().height ||
        size.depth_or_array_layers != 1) {
        throw Failure("write_texture outside the texture or its data");
    }
    native_write_texture(dst, data, layout, size);
}

SubmissionIndex Queue::submit(std::vector<CommandBuffer> buffers) {
    for (const auto& buffer : buffers) {
        for (const auto& pass : buffer.passes) {
            // Index 0 always exists because begin_render_pass accepts only descriptors with
            // exactly one attachment.
            if (!pass.desc.color_attachments[0].view->is_surface_texture()) {
                throw Failure("render passes draw into surface textures only");
            }
        }
    }
    return native_submit(std::move(buffers));
}

void fail_next_native_call(std::string name) {
    std::lock_guard lock(failing_call_mutex);
    failing_call = std::move(name);
    // An empty name disarms the hook.
    failing_call_set = !failing_call.empty();
}

bool detail::native_call_fails(std::string_view name) {
    // Quick check without the lock; the name is checked again under the lock because another
    // thread may have consumed the hook in between.
    if (!failing_call_set) {
        return false;
    }
    std::lock_guard lock(failing_call_mutex);
    if (failing_call.empty() || failing_call != name) {
        return false;
    }
    // Clearing here makes the hook one-shot: only the first matching call fails.
    failing_call.clear();
    failing_call_set = false;
    return true;
}

bool is_srgb(TextureFormat format) {
    return format == TextureFormat::Rgba8UnormSrgb || format == TextureFormat::Bgra8UnormSrgb;
}

std::string_view format_name(TextureFormat format) {
    switch (format) {
        case TextureFormat::R8Unorm: return "R8Unorm";
        case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
        case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
        case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
        case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
        case TextureFormat::R5G6B5Unorm: return "R5G6B5Unorm";
        case TextureFormat::A2R10G10B10Unorm: return "A2R10G10B10Unorm";
        case TextureFormat::A2B10G10R10Unorm: return "A2B10G10R10Unorm";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

uint32_t bytes_per_pixel(TextureFormat format) {
    switch (format) {
        case TextureFormat::R8Unorm: return 1;
        case TextureFormat::R5G6B5Unorm: return 2;
        // Every other format is 4 bytes, including the packed 10-bit surface formats.
        default: return 4;
    }
}

std::string_view alpha_mode_name(CompositeAlphaMode mode) {
    switch (mode) {
        case CompositeAlphaMode::Opaque: return "Opaque";
        case CompositeAlphaMode::PreMultiplied: return "PreMultiplied";
        case CompositeAlphaMode::PostMultiplied: return "PostMultiplied";
        case CompositeAlphaMode::Inherit: return "Inherit";
    }
    return "?";
}

std::string_view present_mode_name(PresentMode mode) {
    switch (mode) {
        case PresentMode::Fifo: return "Fifo";
        case PresentMode::FifoRelaxed: return "FifoRelaxed";
        case PresentMode::Immediate: return "Immediate";
        case PresentMode::Mailbox: return "Mailbox";
    }
    return "?";
}

std::string_view surface_error_text(SurfaceError error) {
    switch (error) {
        case SurfaceError::Timeout: return "timed out waiting for the next surface texture";
        case SurfaceError::Outdated: return "the surface changed and must be configured again";
        case SurfaceError::Lost: return "the surface was lost";
        case SurfaceError::OutOfMemory: return "out of memory for the next surface texture";
    }
    return "?";
}

// ---- command recording

RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    if (desc.color_attachments.size() != 1 || !desc.color_attachments[0].view) {
        throw Failure("a render pass needs exactly one colour attachment");
    }
    // RenderPass keeps a raw pointer into passes, and a later push_back may reallocate the vector.
    // This is why a pass must end before the next one begins or before finish.
    buffer_.passes.push_back(cmd::Pass{desc, {}});
    return RenderPass(&buffer_.passes.back());
}

// end() sets the pointer to null, so any recording after end throws here.
static cmd::Pass& open(cmd::Pass* pass) {
    if (pass == nullptr) {
        throw Failure("render pass used after end");
    }
    return *pass;
}

void RenderPass::set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
    open(pass_).commands.push_back(cmd::SetPipeline{pipeline});
}

void RenderPass::set_bind_group(uint32_t index, const std::shared_ptr<BindGroup>& group) {
    open(pass_).commands.push_back(cmd::SetBindGroup{index, group});
}

void RenderPass::set_vertex_buffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset) {
    open(pass_).commands.push_back(cmd::SetVertexBuffer{slot, buffer, offset});
}

void RenderPass::set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, uint64_t offset) {
    open(pass_).commands.push_back(cmd::SetIndexBuffer{buffer, format, offset});
}

void RenderPass::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                              int32_t base_vertex, uint32_t first_instance) {
    open(pass_).commands.push_back(
        cmd::DrawIndexed{index_count, instance_count, first_index, base_vertex, first_instance});
}

void RenderPass::end() {
    // Only drops the pointer; the recorded pass stays in the buffer. The destructor calls this
    // again, which does nothing more.
    pass_ = nullptr;
}

// ---- surface and instance

void SurfaceTexture::present() {
    // Moving owner out leaves it empty, so a second present on the same texture does nothing.
    if (owner) {
        auto surface = std::move(owner);
        surface->present(*this);
    }
}

Surface::~Surface() = default;

static detail::SurfaceBackend& part(const std::shared_ptr<detail::SurfaceBackend>& p) {
    if (!p) {
        throw Failure("the surface has no part for this back end");
    }
    return *p;
}

SurfaceCapabilities Surface::get_capabilities(const Adapter& adapter) const {
    // Picks the part that matches the adapter's back end; part throws if the surface has no such
    // part.
    return part(adapter.get_info().backend == Backend::Vulkan ? vulkan : gl).capabilities(adapter);
}

void Surface::configure(const Device& device, const SurfaceConfiguration& config) {
    if (config.width == 0 || config.height == 0) {
        throw Failure("a surface cannot be configured with a zero size");
    }
    // If the part's configure throws, configured_ and active_is_vulkan_ keep their earlier values.
    part(device.backend() == Backend::Vulkan ? vulkan : gl).configure(device, config);
    // The other part, if any, is never used by this surface's device.
    if (device.backend() == Backend::Vulkan) {
        active_is_vulkan_ = true;
    } else {
        active_is_vulkan_ = false;
    }
    configured_ = true;
}

std::expected<SurfaceTexture, SurfaceError> Surface::get_current_texture() {
    if (!configured_) {
        throw Failure("get_current_texture on a surface that is not configured");
    }
    // Acquires from the part chosen by the most recent configure.
    return part(active_is_vulkan_ ? vulkan : gl).acquire();
}

Instance::Instance(const InstanceDescriptor& desc) {
    std::string why;
    // Each requested back end that fails appends its reason, so unavailable_ lists Vulkan's reason
    // before GL's.
    if (has(desc.backends, Backends::Vulkan) && !(vulkan_ = detail::create_vulkan_instance(desc, why))) {
        unavailable_.push_back(std::move(why));
    }
    if (has(desc.backends, Backends::Gl) && !(gl_ = detail::create_gl_instance(desc, why))) {
        unavailable_.push_back(std::move(why));
    }
}

Instance::~Instance() = default;

std::expected<std::shared_ptr<Surface>, CreateSurfaceError> Instance::create_surface(const SurfaceTarget& target) {
    if (target.display.display == nullptr || target.window.window == 0) {
        throw Failure("a surface needs an Xlib display and a window");
    }
    auto surface = std::make_shared<Surface>();
    std::optional<CreateSurfaceError> last;
    // Every available back end is tried. The surface is usable if at least one part was created;
    // only the last error is kept, GL's if both fail.
    if (vulkan_) {
        auto s = vulkan_->create_surface(target);
        if (s) {
            surface->vulkan = *s;
        } else {
            KLOG_WARN("Vulkan surface: {}", s.error().to_string());
            last = s.error();
        }
    }
    if (gl_) {
        auto s = gl_->create_surface(target);
        if (s) {
            surface->gl = *s;
        } else {
            KLOG_WARN("GL surface: {}", s.error().to_string());
            last = s.error();
        }
    }
    if (!surface->vulkan && !surface->gl) {
        // last is empty only when neither back end instance exists; the error then carries the
        // reasons from unavailable_.
        return std::unexpected(last.value_or(CreateSurfaceError("no back end is available", unavailable_)));
    }
    return surface;
}

std::shared_ptr<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) {
    const Surface* s = options.compatible_surface;
    // With a compatible surface, back ends for which the surface has no part are skipped. If
    // Vulkan returns no adapter, GL is tried next.
    if (vulkan_ && (s == nullptr || s->vulkan)) {
        if (auto adapter = vulkan_->request_adapter(options)) {
            return adapter;
        }
    }
    if (gl_ && (s == nullptr || s->gl)) {
        if (auto adapter = gl_->request_adapter(options)) {
            return adapter;
        }
    }
    return nullptr;
}

}  // namespace kelvane::gpu
