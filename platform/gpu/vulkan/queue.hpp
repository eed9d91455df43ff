#pragma once

// The queue: writes recorded ahead of the next submit, submissions, and the recording
// of render passes into command buffers.

#include <memory>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/device.hpp"

namespace kelvane::gpu::detail::vulkan {

class VkTextureImpl;

class VkQueueImpl final : public Queue {
public:
    explicit VkQueueImpl(std::shared_ptr<VkDev> dev) : dev_(std::move(dev)) {}
    ~VkQueueImpl() override { dev_->shutdown(); }

    void native_write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) override;
    void native_write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                              const ImageDataLayout& layout, Extent3d size) override;
    SubmissionIndex native_submit(std::vector<CommandBuffer> buffers) override;

    void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                 VkAccessFlags dst_access, VkPipelineStageFlags src, VkPipelineStageFlags dst);
    // Layout of a new sampled texture: shader-read from the start, so every later
    // write and draw sees one known layout.
    void initialise_texture(VkTextureImpl& t);
    void submit_batch(Submission& s, const std::vector<VkSemaphore>& waits,
                      const std::vector<VkPipelineStageFlags>& wait_stages, const std::vector<VkSemaphore>& signals);
    // A surface texture presented without being drawn into still needs the present
    // layout and the semaphore hand-over.
    void submit_present_transition(VkTextureImpl& t, VkSemaphore wait, VkSemaphore signal);
    uint64_t last_serial() const { return dev_->next_serial - 1; }

private:
    void record(VkCommandBuffer cb, const CommandBuffer& buffer, Submission& s, std::vector<VkSemaphore>& waits,
                std::vector<VkPipelineStageFlags>& wait_stages, std::vector<VkSemaphore>& signals);

    std::shared_ptr<VkDev> dev_;
};

}  // namespace kelvane::gpu::detail::vulkan
