#pragma once

// An image of the surface's own, drawn into instead of a swapchain's: copied to the
// window by the processor (shared memory, PutImage), or never shown. Kept in the present
// layout between frames, as swapchain images are. The image (and its host buffer) may
// be larger than the frame, taken over from the image of an earlier configuration;
// frames are drawn into its top left corner.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/device.hpp"
#include "platform/gpu/vulkan/presenter.hpp"

namespace kelvane::gpu::detail {
class ShmPresenter;
}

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

// A presenter whose frames are drawn into an image of the surface's own.
class OffscreenPresenter : public Presenter {
public:
    std::expected<SurfaceTexture, SurfaceError> acquire() override;
    std::size_t bytes_held() const override { return image_ ? image_->bytes_held() : 0; }

protected:
    // The image for the target's frames (with `host_buffer`, a buffer to copy them
    // into), kept from the last configuration where they still fit.
    void take_image(const PresentTarget& target, bool host_buffer);
    // Whether `texture` is of the image the last configuration gave.
    bool drawn_into_image(const VkTextureImpl& texture) const;

    std::shared_ptr<OffscreenImage> image_;
    std::shared_ptr<VkQueueImpl> queue_;
};

// A presenter whose frames reach the window through MIT-SHM.
class SharedMemoryPresenter : public OffscreenPresenter {
public:
    explicit SharedMemoryPresenter(std::shared_ptr<ShmPresenter> shm) : shm_(std::move(shm)) {}

    bool failed() override;
    std::string failure() const override;
    std::size_t bytes_held() const override;

protected:
    // After a frame was put: the first is waited for and logged, so that what the log
    // says is what happens.
    void confirm_first();

    std::shared_ptr<ShmPresenter> shm_;

private:
    bool confirmed_ = false;
};

}  // namespace kelvane::gpu::detail::vulkan
