#pragma once

// An image of the surface's own, drawn into instead of a swapchain's: copied to the
// window by the processor (shared memory, PutImage), or never shown. Kept in the present
// layout between frames, as swapchain images are. The image (and its host buffer) may
// be larger than the frame, taken over from the image of an earlier configuration;
// frames are drawn into its top left corner.

#include <cstddef>
#include <memory>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/device.hpp"

namespace kelvane::gpu::detail::vulkan {

struct PresentTarget;
class VkQueueImpl;
class VkTextureImpl;

struct OffscreenImage {
    std::shared_ptr<VkDev> dev;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize image_bytes = 0;
    VkExtent2D image_extent{};
    // The buffer a frame is copied into for the processor to read, mapped at `pixels`.
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    std::size_t buffer_size = 0;
    const std::byte* pixels = nullptr;
    TextureFormat format{};
    VkExtent2D extent{};  // the frame's

    // For the target's frames: `old`'s image, and with `host_buffer` its buffer, where
    // the frames fit them and are not much smaller; new ones otherwise, made once what
    // `old` does not give has gone. Handed to the queue in the present layout.
    static std::shared_ptr<OffscreenImage> make(const PresentTarget& target, std::shared_ptr<OffscreenImage> old,
                                                bool host_buffer);
    ~OffscreenImage();
    OffscreenImage() = default;
    OffscreenImage(const OffscreenImage&) = delete;
    OffscreenImage& operator=(const OffscreenImage&) = delete;

    std::size_t frame_bytes() const { return std::size_t{extent.width} * extent.height * 4; }
    std::size_t bytes_held() const { return image_bytes + buffer_size; }
    // A texture of this image for the next frame.
    std::shared_ptr<VkTextureImpl> texture(const std::shared_ptr<OffscreenImage>& self) const;
    // Copies the frame drawn into the image into `destination` (tightly packed rows),
    // and waits until the copy is done.
    void copy_to(VkBuffer destination, VkQueueImpl& queue) const;
};

}  // namespace kelvane::gpu::detail::vulkan
