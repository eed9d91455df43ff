#pragma once

// The device: its entry points, its memory, the submissions in flight and the writes
// recorded ahead of the next submit.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/instance.hpp"

namespace kelvane::gpu::detail::vulkan {

struct Submission {
    uint64_t serial = 0;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> cmds;
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> staging;
    std::vector<VkFramebuffer> framebuffers;
    std::vector<CommandBuffer> keep;
    std::vector<std::shared_ptr<void>> keep_objects;
};

struct VkDev {
    std::shared_ptr<VkInst> inst;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    bool cpu = false;  // a software adapter
    uint32_t max_image_side = 0;
    // Host memory imported as buffers' memory (VK_EXT_external_memory_host): pointers
    // and sizes aligned to `host_alignment`.
    PFN_vkGetMemoryHostPointerPropertiesEXT vkGetMemoryHostPointerPropertiesEXT = nullptr;
    VkDeviceSize host_alignment = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    KV_DEVICE_FNS(KV_DECLARE)

    std::map<std::pair<VkFormat, bool>, VkRenderPass> render_passes;  // (format, clear)
    std::deque<Submission> in_flight;
    uint64_t next_serial = 1;
    uint64_t completed_serial = 0;

    // Queue writes recorded ahead of the next submit.
    VkCommandBuffer pending = VK_NULL_HANDLE;
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> pending_staging;
    std::vector<std::shared_ptr<void>> pending_keep;

    ~VkDev();

    void free_staging(std::vector<std::pair<VkBuffer, VkDeviceMemory>>& list);
    // Frees what finished submissions held; with `wait`, waits for all of them first.
    void retire(bool wait);
    // Waits for everything and drops unsubmitted writes: what submissions and pending
    // writes keep alive refers back to this state.
    void shutdown();
    void wait_serial(uint64_t serial);
    // A submission no longer in flight was retired once its fence had signalled.
    bool finished(uint64_t serial);

    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback) const;
    VkDeviceMemory allocate(VkMemoryRequirements req, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback);
    // A 2D image of one mip level and one sample, bound to device memory, in the
    // undefined layout; `bytes` (if given) receives the memory's size.
    std::pair<VkImage, VkDeviceMemory> create_image(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage,
                                                    VkDeviceSize* bytes = nullptr);
    // A transfer-destination buffer over this process's memory `host`, or none when
    // the device cannot import it.
    std::optional<std::pair<VkBuffer, VkDeviceMemory>> import_host(std::span<std::byte> host);
    VkCommandBuffer new_command_buffer();
    // The pending-writes command buffer, begun with a barrier that orders the writes
    // after earlier reads.
    VkCommandBuffer pending_commands();
    std::pair<VkBuffer, VkDeviceMemory> staging_buffer(std::span<const std::byte> data);
    VkRenderPass render_pass(VkFormat format, bool clear);
};

class VkQueueImpl;

class VkDeviceImpl final : public Device {
public:
    VkDeviceImpl(std::shared_ptr<VkDev> dev, std::shared_ptr<VkQueueImpl> queue)
        : dev(std::move(dev)), queue(std::move(queue)) {}
    ~VkDeviceImpl() override;

    std::shared_ptr<Buffer> native_create_buffer(const BufferDescriptor& desc) override;
    std::shared_ptr<Texture> native_create_texture(const TextureDescriptor& d) override;
    std::shared_ptr<Sampler> create_sampler(const SamplerDescriptor& d) override;
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& d) override;
    std::shared_ptr<BindGroup> create_bind_group(const BindGroupDescriptor& d) override;
    std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& d) override;
    std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& d) override;
    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& d) override;
    void poll(Maintain maintain) override { dev->retire(maintain == Maintain::Wait); }
    void wait_for(SubmissionIndex index) override { dev->wait_serial(index); }
    bool finished(SubmissionIndex index) const override { return dev->finished(index); }
    Backend backend() const override { return Backend::Vulkan; }
    Limits limits() const override { return {dev->max_image_side}; }

    std::shared_ptr<VkDev> dev;
    std::shared_ptr<VkQueueImpl> queue;
};

}  // namespace kelvane::gpu::detail::vulkan
