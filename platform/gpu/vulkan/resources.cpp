/*
 * Creates and destroys the Vulkan objects behind the portable GPU types: buffers bound to
 * device-local memory, 2D colour views over textures, samplers, descriptor set layouts, one-set
 * descriptor pools per bind group, pipeline layouts, vertex and fragment shader modules, and
 * graphics pipelines with one colour target. Each wrapper holds a shared pointer to the VkDev it
 * was made from and destroys its handles through that device's function table in its destructor,
 * so the device outlives every object built on it. Portable enums are translated by small switch
 * functions, and pipelines take their render pass from the device by colour format.
 */
#include "platform/gpu/vulkan/resources.hpp"

#include <algorithm>

#include "platform/gpu/vulkan/native.hpp"

namespace kelvane::gpu::detail::vulkan {

// Maps each portable texture format to its Vulkan format; a value outside the enumerators falls
// out of the switch and yields VK_FORMAT_UNDEFINED.
VkFormat vk_format(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
        case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
        case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
        case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
        case TextureFormat::R5G6B5Unorm: return VK_FORMAT_R5G6B5_UNORM_PACK16;
        case TextureFormat::A2R10G10B10Unorm: return VK_FORMAT_A2R10G10B10_UNORM_PACK32;
        case TextureFormat::A2B10G10R10Unorm: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    }
    return VK_FORMAT_UNDEFINED;
}

// Inverse of vk_format for the formats a surface may offer; R8_UNORM and every other unlisted
// Vulkan format give nullopt, which swapchain_formats uses to skip that surface format.
std::optional<TextureFormat> from_vk_format(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
        case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
        case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
        case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
        case VK_FORMAT_R5G6B5_UNORM_PACK16: return TextureFormat::R5G6B5Unorm;
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32: return TextureFormat::A2R10G10B10Unorm;
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return TextureFormat::A2B10G10R10Unorm;
        default: return std::nullopt;
    }
}

VkBufferImpl::VkBufferImpl(std::shared_ptr<VkDev> dev, const BufferDescriptor& desc) : dev_(std::move(dev)), size_(desc.size) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan requires a buffer size greater than zero, so the handle gets at least 4 bytes while
    // size() still reports the request: a 0-byte descriptor makes a 4-byte VkBuffer whose size()
    // is 0.
    info.size = std::max<uint64_t>(desc.size, 4);
    // Only the four listed usages become Vulkan usage bits; any other portable usage flag adds
    // nothing.
    if (has(desc.usage, BufferUsage::CopySrc)) info.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (has(desc.usage, BufferUsage::CopyDst)) info.usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (has(desc.usage, BufferUsage::Index)) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (has(desc.usage, BufferUsage::Vertex)) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check(dev_->vkCreateBuffer(dev_->device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    dev_->vkGetBufferMemoryRequirements(dev_->device, buffer, &req);
    // Memory comes from the device's allocator as device-local and is bound at offset 0, so the
    // whole allocation backs this one buffer.
    memory = dev_->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    check(dev_->vkBindBufferMemory(dev_->device, buffer, memory, 0), "vkBindBufferMemory");
}

// Destroys the buffer before freeing the memory bound to it.
VkBufferImpl::~VkBufferImpl() {
    dev_->vkDestroyBuffer(dev_->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dev_->vkFreeMemory(dev_->device, memory, nullptr);
}

// Only images this object created are destroyed with their memory; images it merely wraps
// (owns_image false) are left to their owner.
VkTextureImpl::~VkTextureImpl() {
    if (owns_image) {
        dev->vkDestroyImage(dev->device, image, nullptr);
        dev->vkFreeMemory(dev->device, memory, nullptr);
    }
}

// The view keeps its texture alive through the shared pointer, so the image outlives the view; it
// covers the colour aspect of mip level 0 and array layer 0 only, as a 2D view in the texture's
// own format.
VkViewImpl::VkViewImpl(std::shared_ptr<VkTextureImpl> texture) : texture(std::move(texture)) {
    auto& dev = *this->texture->dev;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = this->texture->image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = vk_format(this->texture->format());
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    check(dev.vkCreateImageView(dev.device, &info, nullptr, &view), "vkCreateImageView");
}

// Destroyed through the texture's device, which the held texture keeps alive.
VkViewImpl::~VkViewImpl() { texture->dev->vkDestroyImageView(texture->dev->device, view, nullptr); }

// The descriptor is ignored: every view is the full 2D colour view VkViewImpl builds.
// shared_from_this requires that this texture already be owned by a std::shared_ptr.
std::shared_ptr<TextureView> VkTextureImpl::create_view(const TextureViewDescriptor&) {
    return std::make_shared<VkViewImpl>(std::static_pointer_cast<VkTextureImpl>(shared_from_this()));
}

VkSamplerImpl::VkSamplerImpl(std::shared_ptr<VkDev> dev, const SamplerDescriptor& d) : dev_(std::move(dev)) {
    // ClampToEdge and any value outside the enumerators share the fallback return below the
    // switch.
    auto address = [](AddressMode m) {
        switch (m) {
            case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
            case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
            case AddressMode::ClampToEdge: break;
        }
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    // For magnification, minification and mipmap selection alike, anything but Linear samples
    // nearest.
    auto filter = [](FilterMode m) { return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; };
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter(d.mag_filter);
    info.minFilter = filter(d.min_filter);
    info.mipmapMode = d.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                            : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address(d.address_mode_u);
    info.addressModeV = address(d.address_mode_v);
    info.addressModeW = address(d.address_mode_w);
    // The LOD clamps pass through unchanged; anisotropic filtering is always off.
    info.minLod = d.lod_min_clamp;
    info.maxLod = d.lod_max_clamp;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    // Only clamp-to-border addressing reads the border colour, and the address lambda never
    // chooses it.
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    check(dev_->vkCreateSampler(dev_->device, &info, nullptr, &sampler), "vkCreateSampler");
}

VkSamplerImpl::~VkSamplerImpl() { dev_->vkDestroySampler(dev_->device, sampler, nullptr); }

// Only vertex and fragment visibility translate; other stage bits are dropped.
static VkShaderStageFlags vk_stages(ShaderStages s) {
    VkShaderStageFlags f = 0;
    if (has(s, ShaderStages::Vertex)) f |= VK_SHADER_STAGE_VERTEX_BIT;
    if (has(s, ShaderStages::Fragment)) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
    return f;
}

// Each entry becomes one descriptor: a sampled image when its type holds a TextureBindingLayout,
// otherwise a sampler.
VkBindGroupLayoutImpl::VkBindGroupLayoutImpl(std::shared_ptr<VkDev> dev, const BindGroupLayoutDescriptor& d) : dev_(std::move(dev)) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& e : d.entries) {
        VkDescriptorSetLayoutBinding b{};
        b.binding = e.binding;
        b.descriptorType = std::holds_alternative<TextureBindingLayout>(e.type) ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                                                : VK_DESCRIPTOR_TYPE_SAMPLER;
        b.descriptorCount = 1;
        b.stageFlags = vk_stages(e.visibility);
        bindings.push_back(b);
        // types records each binding's descriptor type for VkBindGroupImpl to size its pool;
        // emplace keeps the first type if a binding number repeats.
        types.emplace(e.binding, b.descriptorType);
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    check(dev_->vkCreateDescriptorSetLayout(dev_->device, &info, nullptr, &layout), "vkCreateDescriptorSetLayout");
}

VkBindGroupLayoutImpl::~VkBindGroupLayoutImpl() { dev_->vkDestroyDescriptorSetLayout(dev_->device, layout, nullptr); }

// Each bind group owns a private pool sized for exactly one set of its layout, one descriptor per
// binding in the layout's types: a layout with a texture at 0 and a sampler at 1 gets one
// SAMPLED_IMAGE and one SAMPLER pool size.
VkBindGroupImpl::VkBindGroupImpl(std::shared_ptr<VkDev> dev, const BindGroupDescriptor& d) : dev_(std::move(dev)), desc_(d) {
    auto* layout = static_cast<VkBindGroupLayoutImpl*>(d.layout.get());
    std::vector<VkDescriptorPoolSize> sizes;
    for (auto [binding, type] : layout->types) {
        sizes.push_back({type, 1});
    }
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    check(dev_->vkCreateDescriptorPool(dev_->device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout->layout;
    // The layout handle is passed by address, so the layout object must stay alive through this
    // call; the set is freed with the pool in the destructor.
    check(dev_->vkAllocateDescriptorSets(dev_->device, &alloc, &set), "vkAllocateDescriptorSets");
    // Sized before the loop so nothing reallocates it: each write keeps a pointer to its element,
    // and those pointers must still be valid at vkUpdateDescriptorSets.
    std::vector<VkDescriptorImageInfo> images(d.entries.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (size_t i = 0; i < d.entries.size(); ++i) {
        const auto& e = d.entries[i];
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = e.binding;
        w.descriptorCount = 1;
        // An entry holding a texture view is written as a sampled image expected in
        // shader-read-only layout; any other entry is read as a sampler, and std::get throws
        // std::bad_variant_access if it holds no sampler either.
        if (auto* view = std::get_if<std::shared_ptr<TextureView>>(&e.resource)) {
            images[i].imageView = static_cast<VkViewImpl*>(view->get())->view;
            images[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        } else {
            images[i].sampler =
                static_cast<VkSamplerImpl*>(std::get<std::shared_ptr<Sampler>>(e.resource).get())->sampler;
            w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        }
        w.pImageInfo = &images[i];
        writes.push_back(w);
    }
    // All writes go in one call, with no descriptor copies.
    dev_->vkUpdateDescriptorSets(dev_->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

// Destroying the pool also frees the set allocated from it.
VkBindGroupImpl::~VkBindGroupImpl() { dev_->vkDestroyDescriptorPool(dev_->device, pool, nullptr); }

// Set layouts follow the order of bind_group_layouts, so bind group index i is descriptor set i of
// the pipeline layout.
VkPipelineLayoutImpl::VkPipelineLayoutImpl(std::shared_ptr<VkDev> dev, const PipelineLayoutDescriptor& d) : dev_(std::move(dev)), desc_(d) {
    std::vector<VkDescriptorSetLayout> sets;
    for (const auto& l : d.bind_group_layouts) {
        sets.push_back(static_cast<VkBindGroupLayoutImpl*>(l.get())->layout);
    }
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = static_cast<uint32_t>(sets.size());
    info.pSetLayouts = sets.data();
    check(dev_->vkCreatePipelineLayout(dev_->device, &info, nullptr, &layout), "vkCreatePipelineLayout");
}

VkPipelineLayoutImpl::~VkPipelineLayoutImpl() { dev_->vkDestroyPipelineLayout(dev_->device, layout, nullptr); }

VkShaderModuleImpl::VkShaderModuleImpl(std::shared_ptr<VkDev> dev, const ShaderModuleDescriptor& d) : dev_(std::move(dev)) {
    // Both stages are built from the same descriptor; make throws Failure when either SPIR-V word
    // span is empty.
    vertex = make(d.source.spirv_vertex);
    fragment = make(d.source.spirv_fragment);
}

VkShaderModuleImpl::~VkShaderModuleImpl() {
    dev_->vkDestroyShaderModule(dev_->device, vertex, nullptr);
    dev_->vkDestroyShaderModule(dev_->device, fragment, nullptr);
}

VkShaderModule VkShaderModuleImpl::make(std::span<const uint32_t> words) {
    if (words.empty()) {
        throw Failure("shader module without SPIR-V");
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes: 300 SPIR-V words give 1200.
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule m = VK_NULL_HANDLE;
    check(dev_->vkCreateShaderModule(dev_->device, &info, nullptr, &m), "vkCreateShaderModule");
    return m;
}

// Colour factors map to Vulkan's COLOR factors; a value outside the enumerators falls back to ONE.
static VkBlendFactor vk_blend(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
        case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
        case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
        case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    }
    return VK_BLEND_FACTOR_ONE;
}

// A value outside the enumerators falls back to ADD.
static VkBlendOp vk_blend_op(BlendOperation op) {
    switch (op) {
        case BlendOperation::Add: return VK_BLEND_OP_ADD;
        case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
        case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
        case BlendOperation::Min: return VK_BLEND_OP_MIN;
        case BlendOperation::Max: return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

// Only the four float formats are mapped; anything else becomes VK_FORMAT_UNDEFINED.
static VkFormat vk_vertex_format(VertexFormat f) {
    switch (f) {
        case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
        case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
        case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
        case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
    return VK_FORMAT_UNDEFINED;
}

VkPipelineImpl::VkPipelineImpl(std::shared_ptr<VkDev> dev, const RenderPipelineDescriptor& d) : layout(d.layout), dev_(std::move(dev)) {
    // Checked before any Vulkan work: exactly one colour target, a layout and both shader modules,
    // or Failure is thrown.
    if (d.fragment.targets.size() != 1 || !d.layout || !d.vertex.module || !d.fragment.module) {
        throw Failure("a render pipeline needs a layout, both shader stages and one colour target");
    }
    auto* vs = static_cast<VkShaderModuleImpl*>(d.vertex.module.get());
    auto* fs = static_cast<VkShaderModuleImpl*>(d.fragment.module.get());
    VkPipelineShaderStageCreateInfo stages[2]{{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                              {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs->vertex;
    // pName points into the descriptor's strings, which live through the whole constructor and so
    // through vkCreateGraphicsPipelines.
    stages[0].pName = d.vertex.entry_point.c_str();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs->fragment;
    stages[1].pName = d.fragment.entry_point.c_str();

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    // Vertex buffer i becomes binding i and each of its attributes refers to binding i with its
    // shader location and byte offset; the second buffer with stride 20 yields binding {1, 20,
    // rate}.
    for (uint32_t i = 0; i < d.vertex.buffers.size(); ++i) {
        const auto& b = d.vertex.buffers[i];
        bindings.push_back({i, static_cast<uint32_t>(b.array_stride),
                            b.step_mode == VertexStepMode::Vertex ? VK_VERTEX_INPUT_RATE_VERTEX
                                                                  : VK_VERTEX_INPUT_RATE_INSTANCE});
        for (const auto& a : b.attributes) {
            attributes.push_back({a.shader_location, i, vk_vertex_format(a.format), static_cast<uint32_t>(a.offset)});
        }
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Any topology other than TriangleList is built as a triangle strip; primitive restart is on
    // exactly when a strip index format is given.
    assembly.topology = d.primitive.topology == PrimitiveTopology::TriangleList ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                                                                                : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    assembly.primitiveRestartEnable = d.primitive.strip_index_format ? VK_TRUE : VK_FALSE;

    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // One viewport and one scissor are declared without values: both are dynamic states below, so
    // they must be set while recording each pass.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // No cull mode culls nothing; Front culls front faces and any other face value culls back
    // faces.
    raster.cullMode = !d.primitive.cull_mode                   ? VK_CULL_MODE_NONE
                      : *d.primitive.cull_mode == Face::Front ? VK_CULL_MODE_FRONT_BIT
                                                              : VK_CULL_MODE_BACK_BIT;
    raster.frontFace = d.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                : VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;

    // Copied into a local because pSampleMask points at it until pipeline creation; with one
    // sample only its lowest bit matters.
    VkSampleMask mask = static_cast<VkSampleMask>(d.multisample.mask);
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.pSampleMask = &mask;
    multisample.alphaToCoverageEnable = d.multisample.alpha_to_coverage_enabled ? VK_TRUE : VK_FALSE;

    const auto& target = d.fragment.targets[0];
    VkPipelineColorBlendAttachmentState blend{};
    // Without a blend state blending stays disabled and the zero-initialised factors are unused.
    if (target.blend) {
        blend.blendEnable = VK_TRUE;
        blend.srcColorBlendFactor = vk_blend(target.blend->color.src_factor);
        blend.dstColorBlendFactor = vk_blend(target.blend->color.dst_factor);
        blend.colorBlendOp = vk_blend_op(target.blend->color.operation);
        blend.srcAlphaBlendFactor = vk_blend(target.blend->alpha.src_factor);
        blend.dstAlphaBlendFactor = vk_blend(target.blend->alpha.dst_factor);
        blend.alphaBlendOp = vk_blend_op(target.blend->alpha.operation);
    }
    // Only the low four bits, Vulkan's R, G, B and A write bits, are kept from the write mask.
    blend.colorWriteMask = static_cast<VkColorComponentFlags>(target.write_mask) & 15u;
    VkPipelineColorBlendStateCreateInfo color{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    color.attachmentCount = 1;
    color.pAttachments = &blend;

    // Viewport and scissor are set when drawing, so one pipeline serves any target size.
    VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &color;
    info.pDynamicState = &dynamic;
    info.layout = static_cast<VkPipelineLayoutImpl*>(d.layout.get())->layout;
    // The render pass comes from the device by the target's colour format; the pipeline can then
    // be used in any pass compatible with it.
    info.renderPass = dev_->render_pass(vk_format(target.format), true);
    info.subpass = 0;
    check(dev_->vkCreateGraphicsPipelines(dev_->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
}

VkPipelineImpl::~VkPipelineImpl() { dev_->vkDestroyPipeline(dev_->device, pipeline, nullptr); }

}  // namespace kelvane::gpu::detail::vulkan
