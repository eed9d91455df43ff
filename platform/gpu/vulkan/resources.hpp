/*
 * Declares the Vulkan-backed implementations of the portable GPU resource types and the texture
 * format translations. Their Vulkan handles are public fields that queue, surface and pipeline
 * code read directly, while each class keeps the device pointer it destroys them with.
 */
#pragma once

// Buffers, textures and their views, samplers, bind groups and their layouts, shader
// modules and render pipelines.

#include <map>
#include <memory>
#include <optional>
#include <span>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/device.hpp"

namespace kelvane::gpu::detail::vulkan {

VkFormat vk_format(TextureFormat f);
// Returns nullopt for any Vulkan format without a portable counterpart.
std::optional<TextureFormat> from_vk_format(VkFormat f);

class VkBufferImpl final : public Buffer {
public:
    VkBufferImpl(std::shared_ptr<VkDev> dev, const BufferDescriptor& desc);
    ~VkBufferImpl() override;
    // The requested size, which can be smaller than the Vulkan buffer made for it.
    uint64_t size() const override { return size_; }

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    uint64_t size_;
};

struct Swapchain;
struct OffscreenImage;

// Unlike the other wrappers not final; the same class stands for images it creates and for surface
// images it does not own.
class VkTextureImpl : public Texture {
public:
    VkTextureImpl(std::shared_ptr<VkDev> dev, Extent3d size, TextureFormat format)
        : dev(std::move(dev)), size_(size), format_(format) {}
    ~VkTextureImpl() override;
    std::shared_ptr<TextureView> create_view(const TextureViewDescriptor& desc) override;
    Extent3d size() const override { return size_; }
    TextureFormat format() const override { return format_; }
    // A texture belongs to a surface exactly when a swapchain or an offscreen image is attached.
    bool is_surface_texture() const override { return swapchain != nullptr || offscreen != nullptr; }

    std::shared_ptr<VkDev> dev;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // True only for images whose destruction, with their memory, falls to this object.
    bool owns_image = false;

    // Surface images only: of a swapchain, or of the surface's own.
    std::shared_ptr<Swapchain> swapchain;
    std::shared_ptr<OffscreenImage> offscreen;
    uint32_t image_index = 0;
    bool rendered = false;

private:
    Extent3d size_;
    TextureFormat format_;
};

class VkViewImpl final : public TextureView {
public:
    explicit VkViewImpl(std::shared_ptr<VkTextureImpl> texture);
    ~VkViewImpl() override;
    // Forwards to the viewed texture, so views of surface images report true.
    bool is_surface_texture() const override { return texture->is_surface_texture(); }

    std::shared_ptr<VkTextureImpl> texture;
    VkImageView view = VK_NULL_HANDLE;
};

class VkSamplerImpl final : public Sampler {
public:
    VkSamplerImpl(std::shared_ptr<VkDev> dev, const SamplerDescriptor& d);
    ~VkSamplerImpl() override;
    VkSampler sampler = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
};

class VkBindGroupLayoutImpl final : public BindGroupLayout {
public:
    VkBindGroupLayoutImpl(std::shared_ptr<VkDev> dev, const BindGroupLayoutDescriptor& d);
    ~VkBindGroupLayoutImpl() override;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // Descriptor type per binding number, read by bind groups to size their pools; std::map keeps
    // it ordered by binding.
    std::map<uint32_t, VkDescriptorType> types;

private:
    std::shared_ptr<VkDev> dev_;
};

class VkBindGroupImpl final : public BindGroup {
public:
    VkBindGroupImpl(std::shared_ptr<VkDev> dev, const BindGroupDescriptor& d);
    ~VkBindGroupImpl() override;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    BindGroupDescriptor desc_;  // keeps the views and samplers alive
};

class VkPipelineLayoutImpl final : public PipelineLayout {
public:
    VkPipelineLayoutImpl(std::shared_ptr<VkDev> dev, const PipelineLayoutDescriptor& d);
    ~VkPipelineLayoutImpl() override;
    VkPipelineLayout layout = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    // A copy of the descriptor, keeping the bind group layouts it lists referenced for this
    // layout's lifetime.
    PipelineLayoutDescriptor desc_;
};

class VkShaderModuleImpl final : public ShaderModule {
public:
    VkShaderModuleImpl(std::shared_ptr<VkDev> dev, const ShaderModuleDescriptor& d);
    ~VkShaderModuleImpl() override;
    // One module per stage, both made from the descriptor's SPIR-V in the constructor.
    VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;

private:
    VkShaderModule make(std::span<const uint32_t> words);
    std::shared_ptr<VkDev> dev_;
};

class VkPipelineImpl final : public RenderPipeline {
public:
    VkPipelineImpl(std::shared_ptr<VkDev> dev, const RenderPipelineDescriptor& d);
    ~VkPipelineImpl() override;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The layout the pipeline was created with, held so it lives as long as the pipeline.
    std::shared_ptr<PipelineLayout> layout;

private:
    std::shared_ptr<VkDev> dev_;
};

}  // namespace kelvane::gpu::detail::vulkan
