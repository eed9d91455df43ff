#pragma once

// A small WebGPU-style GPU API: instance, surface on an Xlib window, adapter,
// device and queue, textures, samplers, bind groups, one kind of render pipeline,
// buffers and command encoding. Two back ends sit behind it: Vulkan (libvulkan.so.1)
// and OpenGL ES 3 through EGL, both opened at run time.
//
// Objects are shared handles. A child keeps what it needs of its parents alive, so
// handles may be released in any order; the native objects are still destroyed
// children first (swapchain before device before surface before instance).
//
// Misuse that WebGPU reports as an uncaptured error (an invalid description, a native
// call failing) throws `gpu::Failure`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvane::gpu {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Enumerations that are sets of bits: `a | b`, `has(set, bit)`.
template <typename E>
struct IsFlags : std::false_type {};

template <typename E>
    requires IsFlags<E>::value
constexpr E operator|(E a, E b) {
    return static_cast<E>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
template <typename E>
    requires IsFlags<E>::value
constexpr bool has(E set, E bit) {
    return (static_cast<uint32_t>(set) & static_cast<uint32_t>(bit)) != 0;
}
#define KELVANE_GPU_FLAGS(E) \
    template <>              \
    struct IsFlags<E> : std::true_type {};

enum class Backend { Vulkan, Gl };
std::string_view backend_name(Backend backend);  // "Vulkan", "Gl"

enum class Backends : uint32_t { None = 0, Vulkan = 1, Gl = 2, All = 3 };
KELVANE_GPU_FLAGS(Backends)

enum class InstanceFlags : uint32_t {
    None = 0,
    // Vulkan validation layers; their messages are logged and counted.
    Validation = 1,
    // A software adapter presents through its swapchain, not through shared memory.
    SwapchainPresent = 2
};
KELVANE_GPU_FLAGS(InstanceFlags)
// Validation when KELVANE_GPU_VALIDATION is set to a value other than "0", swapchain
// presentation when KELVANE_GPU_SWAPCHAIN is.
InstanceFlags instance_flags_from_env();
// Validation messages (warnings and errors) reported since the process started.
uint64_t validation_message_count();

enum class PowerPreference { None, LowPower, HighPerformance };

// The packed formats of 16-bit and 30-bit windows name their channels from the
// highest bits down (A2R10G10B10Unorm: red in bits 20-29); they are surface formats only.
enum class TextureFormat {
    R8Unorm,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    R5G6B5Unorm,
    A2R10G10B10Unorm,
    A2B10G10R10Unorm
};
bool is_srgb(TextureFormat format);
std::string_view format_name(TextureFormat format);
uint32_t bytes_per_pixel(TextureFormat format);

enum class CompositeAlphaMode { Opaque, PreMultiplied, PostMultiplied, Inherit };
std::string_view alpha_mode_name(CompositeAlphaMode mode);

enum class PresentMode { Fifo, FifoRelaxed, Immediate, Mailbox };
std::string_view present_mode_name(PresentMode mode);

enum class TextureUsage : uint32_t {
    None = 0,
    CopySrc = 1,
    CopyDst = 2,
    TextureBinding = 4,
    RenderAttachment = 16
};
KELVANE_GPU_FLAGS(TextureUsage)

enum class BufferUsage : uint32_t {
    None = 0,
    CopySrc = 4,
    CopyDst = 8,
    Index = 16,
    Vertex = 32
};
KELVANE_GPU_FLAGS(BufferUsage)

enum class ShaderStages : uint32_t { None = 0, Vertex = 1, Fragment = 2 };
KELVANE_GPU_FLAGS(ShaderStages)

struct XlibDisplayHandle {
    void* display = nullptr;  // Display*
    int screen = 0;
};

struct XlibWindowHandle {
    unsigned long window = 0;
    unsigned long visual_id = 0;  // the window's visual; 0: unknown
};

struct SurfaceTarget {
    XlibDisplayHandle display;
    XlibWindowHandle window;
};

struct InstanceDescriptor {
    Backends backends = Backends::All;
    InstanceFlags flags = instance_flags_from_env();
};

class Surface;

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::None;
    bool force_fallback_adapter = false;
    const Surface* compatible_surface = nullptr;
};

struct AdapterInfo {
    std::string name;
    Backend backend = Backend::Vulkan;
};

// What a device serves; asking for more than the defaults is not supported.
struct Limits {
    // The widest and tallest texture, surfaces included.
    uint32_t max_texture_dimension_2d = 8192;
};

struct DeviceDescriptor {
    std::string label;
    Limits required_limits;
};

class RequestDeviceError {
public:
    explicit RequestDeviceError(std::string message) : message_(std::move(message)) {}
    const std::string& to_string() const { return message_; }

private:
    std::string message_;
};

class CreateSurfaceError {
public:
    explicit CreateSurfaceError(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}
    const std::string& to_string() const { return message_; }
    // Why, when no back end was available: each one's reason, in the order tried.
    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

enum class SurfaceError { Timeout, Outdated, Lost, OutOfMemory };
std::string_view surface_error_text(SurfaceError error);

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats;
    std::vector<PresentMode> present_modes;
    std::vector<CompositeAlphaMode> alpha_modes;
    TextureUsage usages = TextureUsage::RenderAttachment;
};

struct SurfaceConfiguration {
    TextureUsage usage = TextureUsage::RenderAttachment;
    TextureFormat format = TextureFormat::Bgra8UnormSrgb;
    uint32_t width = 0;
    uint32_t height = 0;
    // The window's size as the caller knows it, larger than `width` x `height` for a
    // window larger than the device serves; 0: the configured size.
    uint32_t window_width = 0;
    uint32_t window_height = 0;
    PresentMode present_mode = PresentMode::Fifo;
    uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
    std::vector<TextureFormat> view_formats;
};

// ---- resources

struct Extent3d {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth_or_array_layers = 1;
};

struct TextureDescriptor {
    std::string label;
    Extent3d size;
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;
    TextureFormat format = TextureFormat::R8Unorm;
    TextureUsage usage = TextureUsage::TextureBinding | TextureUsage::CopyDst;
};

struct TextureViewDescriptor {
    std::string label;
};

class TextureView;

class Texture : public std::enable_shared_from_this<Texture> {
public:
    virtual ~Texture() = default;
    virtual std::shared_ptr<TextureView> create_view(const TextureViewDescriptor& desc = {}) = 0;
    virtual Extent3d size() const = 0;
    virtual TextureFormat format() const = 0;
    // A surface's texture: rendered into and presented, never written by the queue.
    virtual bool is_surface_texture() const = 0;
};

class TextureView {
public:
    virtual ~TextureView() = default;
    virtual bool is_surface_texture() const = 0;
};

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };

struct SamplerDescriptor {
    std::string label;
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    uint16_t anisotropy_clamp = 1;
};

class Sampler {
public:
    virtual ~Sampler() = default;
};

struct BufferDescriptor {
    std::string label;
    uint64_t size = 0;
    BufferUsage usage = BufferUsage::None;
    bool mapped_at_creation = false;  // not supported; must be false
};

class Buffer {
public:
    virtual ~Buffer() = default;
    virtual uint64_t size() const = 0;
};

// Bind group layouts hold sampled float textures and samplers, the two kinds the
// fragment stage samples with.
struct TextureBindingLayout {
    bool filterable = true;
    bool multisampled = false;
};
struct SamplerBindingLayout {
    bool filtering = true;
};
struct BindGroupLayoutEntry {
    uint32_t binding = 0;
    ShaderStages visibility = ShaderStages::Fragment;
    std::variant<TextureBindingLayout, SamplerBindingLayout> type;
};
struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
public:
    virtual ~BindGroupLayout() = default;
};

struct BindGroupEntry {
    uint32_t binding = 0;
    std::variant<std::shared_ptr<TextureView>, std::shared_ptr<Sampler>> resource;
};
struct BindGroupDescriptor {
    std::string label;
    std::shared_ptr<BindGroupLayout> layout;
    std::vector<BindGroupEntry> entries;
};

class BindGroup {
public:
    virtual ~BindGroup() = default;
};

struct PipelineLayoutDescriptor {
    std::string label;
    std::vector<std::shared_ptr<BindGroupLayout>> bind_group_layouts;
};

class PipelineLayout {
public:
    virtual ~PipelineLayout() = default;
};

// In the GLSL ES form a texture and a sampler used together become one combined
// sampler uniform; this names it and the bindings (group 0) it stands for.
struct GlCombinedSampler {
    std::string_view uniform;
    uint32_t texture_binding = 0;
    uint32_t sampler_binding = 0;
};

// A shader in both compiled forms, as kelvane_shader() embeds it: SPIR-V per stage
// (entry points "vs_main" and "fs_main") and GLSL ES 3.00 per stage.
struct ShaderSource {
    std::span<const uint32_t> spirv_vertex;
    std::span<const uint32_t> spirv_fragment;
    std::string_view glsl_vertex;
    std::string_view glsl_fragment;
    std::span<const GlCombinedSampler> gl_samplers;  // copied by the module
};

struct ShaderModuleDescriptor {
    std::string label;
    ShaderSource source;
};

class ShaderModule {
public:
    virtual ~ShaderModule() = default;
};

enum class VertexFormat { Float32, Float32x2, Float32x3, Float32x4 };
enum class VertexStepMode { Vertex, Instance };

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    uint64_t offset = 0;
    uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

enum class BlendFactor { Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha, Dst, OneMinusDst, DstAlpha, OneMinusDstAlpha };
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
    BlendComponent color;
    BlendComponent alpha;
};

enum class ColorWrites : uint32_t { None = 0, Red = 1, Green = 2, Blue = 4, Alpha = 8, All = 15 };
KELVANE_GPU_FLAGS(ColorWrites)

struct ColorTargetState {
    TextureFormat format = TextureFormat::Bgra8UnormSrgb;
    std::optional<BlendState> blend;
    ColorWrites write_mask = ColorWrites::All;
};

enum class PrimitiveTopology { TriangleList, TriangleStrip };
enum class FrontFace { Ccw, Cw };
enum class Face { Front, Back };
enum class IndexFormat { Uint16, Uint32 };

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    std::optional<IndexFormat> strip_index_format;
    FrontFace front_face = FrontFace::Ccw;
    std::optional<Face> cull_mode;
};

struct MultisampleState {
    uint32_t count = 1;
    uint64_t mask = ~uint64_t{0};
    bool alpha_to_coverage_enabled = false;
};

struct VertexState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point = "vs_main";
    std::vector<VertexBufferLayout> buffers;
};

struct FragmentState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point = "fs_main";
    std::vector<ColorTargetState> targets;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    VertexState vertex;
    PrimitiveState primitive;
    MultisampleState multisample;
    FragmentState fragment;
};

class RenderPipeline {
public:
    virtual ~RenderPipeline() = default;
};

// ---- commands

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
};

enum class LoadOp { Clear, Load };
enum class StoreOp { Store, Discard };

struct RenderPassColorAttachment {
    std::shared_ptr<TextureView> view;
    LoadOp load = LoadOp::Clear;
    Color clear_value;
    StoreOp store = StoreOp::Store;
};

struct RenderPassDescriptor {
    std::string label;
    std::vector<RenderPassColorAttachment> color_attachments;  // exactly one
};

// Recorded commands, replayed by the back end at submit.
namespace cmd {
struct SetPipeline {
    std::shared_ptr<RenderPipeline> pipeline;
};
struct SetBindGroup {
    uint32_t index;
    std::shared_ptr<BindGroup> group;
};
struct SetVertexBuffer {
    uint32_t slot;
    std::shared_ptr<Buffer> buffer;
    uint64_t offset;
};
struct SetIndexBuffer {
    std::shared_ptr<Buffer> buffer;
    IndexFormat format;
    uint64_t offset;
};
struct DrawIndexed {
    uint32_t index_count, instance_count, first_index;
    int32_t base_vertex;
    uint32_t first_instance;
};
using Command = std::variant<SetPipeline, SetBindGroup, SetVertexBuffer, SetIndexBuffer, DrawIndexed>;
struct Pass {
    RenderPassDescriptor desc;
    std::vector<Command> commands;
};
}  // namespace cmd

class CommandBuffer {
public:
    std::string label;
    std::vector<cmd::Pass> passes;
};

class RenderPass {
public:
    void set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline);
    void set_bind_group(uint32_t index, const std::shared_ptr<BindGroup>& group);
    void set_vertex_buffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset = 0);
    void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, uint64_t offset = 0);
    void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                      int32_t base_vertex = 0, uint32_t first_instance = 0);
    // Ends the pass; also done when the pass is dropped.
    void end();
    ~RenderPass() { end(); }

private:
    friend class CommandEncoder;
    explicit RenderPass(cmd::Pass* pass) : pass_(pass) {}
    cmd::Pass* pass_;
};

struct CommandEncoderDescriptor {
    std::string label;
};

class CommandEncoder {
public:
    explicit CommandEncoder(std::string label) { buffer_.label = std::move(label); }
    // The pass records into this encoder; end it before beginning another or finishing.
    RenderPass begin_render_pass(const RenderPassDescriptor& desc);
    CommandBuffer finish() { return std::move(buffer_); }

private:
    CommandBuffer buffer_;
};

// ---- device and queue

struct ImageCopyTexture {
    std::shared_ptr<Texture> texture;
    uint32_t mip_level = 0;
    uint32_t origin_x = 0, origin_y = 0, origin_z = 0;
};

struct ImageDataLayout {
    uint64_t offset = 0;
    std::optional<uint32_t> bytes_per_row;
    std::optional<uint32_t> rows_per_image;
};

enum class Maintain { Poll, Wait };

// Names one `Queue::submit`; each submission's index is larger than the one before.
using SubmissionIndex = uint64_t;

// The argument checks common to every back end are made here, once, before the back
// end's `native_` function is called.
class Device {
public:
    virtual ~Device() = default;
    std::shared_ptr<Buffer> create_buffer(const BufferDescriptor& desc);
    std::shared_ptr<Texture> create_texture(const TextureDescriptor& desc);
    virtual std::shared_ptr<Sampler> create_sampler(const SamplerDescriptor& desc) = 0;
    virtual std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& desc) = 0;
    virtual std::shared_ptr<BindGroup> create_bind_group(const BindGroupDescriptor& desc) = 0;
    virtual std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& desc) = 0;
    virtual std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& desc) = 0;
    virtual std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& desc) = 0;
    CommandEncoder create_command_encoder(const CommandEncoderDescriptor& desc = {}) {
        return CommandEncoder(desc.label);
    }
    // Wait: blocks until every submitted command buffer has finished.
    virtual void poll(Maintain maintain) = 0;
    // Blocks until the submission `index` and every one before it have finished.
    virtual void wait_for(SubmissionIndex index) = 0;
    // Whether the submission `index` has finished, asked of the driver without waiting;
    // false for an index not yet returned by `Queue::submit`.
    virtual bool finished(SubmissionIndex index) const = 0;
    virtual Backend backend() const = 0;
    virtual Limits limits() const = 0;

protected:
    virtual std::shared_ptr<Buffer> native_create_buffer(const BufferDescriptor& desc) = 0;
    virtual std::shared_ptr<Texture> native_create_texture(const TextureDescriptor& desc) = 0;
};

class Queue {
public:
    virtual ~Queue() = default;
    // Takes effect before any command buffer submitted afterwards.
    void write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data);
    void write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                       const ImageDataLayout& layout, Extent3d size);
    SubmissionIndex submit(std::vector<CommandBuffer> buffers);

protected:
    // Called with non-empty, checked arguments.
    virtual void native_write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) = 0;
    virtual void native_write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                                      const ImageDataLayout& layout, Extent3d size) = 0;
    virtual SubmissionIndex native_submit(std::vector<CommandBuffer> buffers) = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual AdapterInfo get_info() const = 0;
    virtual std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
    request_device(const DeviceDescriptor& desc) = 0;
};

// ---- surface

namespace detail {
class SurfaceBackend;
class InstanceBackend;
}  // namespace detail

struct SurfaceTexture {
    std::shared_ptr<Texture> texture;
    bool suboptimal = false;
    // Shows the texture on the surface.
    void present();
    std::shared_ptr<detail::SurfaceBackend> owner;
};

class Surface {
public:
    ~Surface();
    SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
    // (Re)creates the swapchain for the device's back end.
    void configure(const Device& device, const SurfaceConfiguration& config);
    std::expected<SurfaceTexture, SurfaceError> get_current_texture();

    // Per back end; null where the back end is unavailable.
    std::shared_ptr<detail::SurfaceBackend> vulkan, gl;

private:
    bool configured_ = false;
    bool active_is_vulkan_ = false;
};

class Instance {
public:
    explicit Instance(const InstanceDescriptor& desc = {});
    ~Instance();
    std::expected<std::shared_ptr<Surface>, CreateSurfaceError> create_surface(const SurfaceTarget& target);
    // Vulkan adapters first, then GL; null when none is compatible.
    std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options);

private:
    std::shared_ptr<detail::InstanceBackend> vulkan_, gl_;
    std::vector<std::string> unavailable_;  // why a back end asked for is absent
};

// For tests: the next native call of that name (for example "vkQueueSubmit" or
// "glTexImage2D") fails as the driver would, and `Failure` is thrown; an empty name
// clears it. One call fails, then the hook clears itself.
void fail_next_native_call(std::string name);

}  // namespace kelvane::gpu
