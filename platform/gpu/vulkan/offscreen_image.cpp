/*
 * Builds and reuses the offscreen images that frames are drawn into, reads a drawn frame back into
 * a host buffer, and backs the offscreen and MIT-SHM presenters with them. make takes over an
 * earlier image and buffer when the new frame still fits and is not far smaller, frees the rest,
 * creates what is missing, and queues a transition to the present layout on the device's pending
 * commands. texture hands the image out for drawing, tagged with its owner so a presenter can tell
 * its own frames apart. copy_to then submits a readback and waits for it.
 */
#include "platform/gpu/vulkan/offscreen_image.hpp"

#include <tuple>
#include <utility>

#include "platform/gpu/vulkan/presenter.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/resources.hpp"
#include "platform/gpu/x11_shm.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail::vulkan {

namespace {

// True when `size` is under a quarter of `held`: with held 1000, 249 is much smaller and 250 is
// not, and when held is under 4 nothing is.
bool much_smaller(std::size_t size, std::size_t held) {
    return size < held / 4;
}

}  // namespace

std::shared_ptr<OffscreenImage> OffscreenImage::make(const PresentTarget& target, std::shared_ptr<OffscreenImage> old,
                                                     bool host_buffer) {
    const auto& dev = target.dev;
    auto next = std::make_shared<OffscreenImage>();
    next->dev = dev;
    next->format = target.config.format;
    next->extent = target.frame;
    const VkExtent2D extent = next->extent;
    if (old && old->dev == dev) {
        const VkExtent2D held = old->image_extent;
        // Example: a held 1920x1080 image has 2073600 pixels, a quarter being 518400, so an
        // 800x600 frame (480000) gets a new image while a 1280x720 one (921600) reuses it.
        if (old->format == next->format && old->image != VK_NULL_HANDLE && extent.width <= held.width &&
            extent.height <= held.height &&
            !much_smaller(std::size_t{extent.width} * extent.height, std::size_t{held.width} * held.height)) {
            // std::exchange leaves `old` holding null handles, so its destructor does not destroy
            // what `next` now owns.
            next->image = std::exchange(old->image, VK_NULL_HANDLE);
            next->memory = std::exchange(old->memory, VK_NULL_HANDLE);
            next->image_bytes = std::exchange(old->image_bytes, 0);
            next->image_extent = held;
        }
        if (host_buffer && old->buffer != VK_NULL_HANDLE && next->frame_bytes() <= old->buffer_size &&
            !much_smaller(next->frame_bytes(), old->buffer_size)) {
            next->buffer = std::exchange(old->buffer, VK_NULL_HANDLE);
            next->buffer_memory = std::exchange(old->buffer_memory, VK_NULL_HANDLE);
            next->buffer_size = std::exchange(old->buffer_size, 0);
            // The mapping belongs to buffer_memory, which has moved to `next`, so the pointer
            // stays valid.
            next->pixels = old->pixels;
        }
    }
    // Dropping `old` before allocating means that, when this was its last owner, whatever was not
    // taken over is freed first, which lowers peak memory.
    old.reset();
    if (next->image == VK_NULL_HANDLE) {
        std::tie(next->image, next->memory) =
            dev->create_image(vk_format(next->format), extent,
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &next->image_bytes);
        next->image_extent = extent;
    }
    if (host_buffer && next->buffer == VK_NULL_HANDLE) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = next->frame_bytes();
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        check(dev->vkCreateBuffer(dev->device, &info, nullptr, &next->buffer), "vkCreateBuffer");
        next->buffer_size = next->frame_bytes();
        VkMemoryRequirements req;
        dev->vkGetBufferMemoryRequirements(dev->device, next->buffer, &req);
        const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        // Both sets include host-visible and coherent memory, so the mapped pixels need no flush
        // or invalidate. The first set also asks for cached memory, which makes reading the frame
        // back on the host faster.
        next->buffer_memory = dev->allocate(req, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host);
        check(dev->vkBindBufferMemory(dev->device, next->buffer, next->buffer_memory, 0), "vkBindBufferMemory");
        void* p = nullptr;
        // Mapped once for the buffer's life; vkFreeMemory in the destructor unmaps it implicitly.
        check(dev->vkMapMemory(dev->device, next->buffer_memory, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory");
        next->pixels = static_cast<const std::byte*>(p);
    }
    // Every make, a reused image included, moves the image from UNDEFINED (dropping its contents)
    // to the present layout that copy_to expects. The transition is only recorded here and runs
    // with the next submission of the pending commands.
    target.queue->barrier(dev->pending_commands(), next->image, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    dev->pending_keep.push_back(next);  // until that barrier is submitted
    return next;
}

// A default-constructed image has no device and owns nothing. Waiting for the device to go idle
// first keeps in-flight work from using the handles freed here.
OffscreenImage::~OffscreenImage() {
    if (!dev) return;
    dev->vkDeviceWaitIdle(dev->device);
    if (buffer != VK_NULL_HANDLE) dev->vkDestroyBuffer(dev->device, buffer, nullptr);
    if (buffer_memory != VK_NULL_HANDLE) dev->vkFreeMemory(dev->device, buffer_memory, nullptr);
    if (image != VK_NULL_HANDLE) dev->vkDestroyImage(dev->device, image, nullptr);
    if (memory != VK_NULL_HANDLE) dev->vkFreeMemory(dev->device, memory, nullptr);
}

// The texture takes the frame's extent, not image_extent, so drawing stays in the top left corner.
// `offscreen` keeps this image alive as long as the texture lives, and lets drawn_into_image
// recognise it.
std::shared_ptr<VkTextureImpl> OffscreenImage::texture(const std::shared_ptr<OffscreenImage>& self) const {
    auto t = std::make_shared<VkTextureImpl>(dev, Extent3d{extent.width, extent.height, 1}, format);
    t->image = image;
    t->offscreen = self;
    return t;
}

// Records into a command buffer of its own rather than the pending one, so the readback does not
// wait for the next submit. `destination` must hold frame_bytes, since a zero bufferRowLength
// makes the rows tightly packed.
void OffscreenImage::copy_to(VkBuffer destination, VkQueueImpl& queue) const {
    Submission s;
    s.serial = dev->next_serial++;
    VkCommandBuffer cb = dev->new_command_buffer();
    s.cmds.push_back(cb);
    queue.barrier(cb, image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extent.width, extent.height, 1};
    dev->vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination, 1, &region);
    queue.barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    VkBufferMemoryBarrier host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.buffer = destination;
    host.size = VK_WHOLE_SIZE;
    dev->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0,
                              nullptr);
    check(dev->vkEndCommandBuffer(cb), "vkEndCommandBuffer");
    const uint64_t serial = s.serial;
    queue.submit_batch(s, {}, {}, {});
    dev->wait_serial(serial);
}

std::expected<SurfaceTexture, SurfaceError> OffscreenPresenter::acquire() {
    SurfaceTexture out;
    out.texture = image_->texture(image_);
    return out;
}

// image_ gives up its reference here, so only other holders, such as textures still handed out,
// keep the earlier image alive past make.
void OffscreenPresenter::take_image(const PresentTarget& target, bool host_buffer) {
    image_ = OffscreenImage::make(target, std::move(image_), host_buffer);
    queue_ = target.queue;
}

bool OffscreenPresenter::drawn_into_image(const VkTextureImpl& texture) const { return texture.offscreen == image_; }

bool SharedMemoryPresenter::failed() { return shm_->failed(); }

std::string SharedMemoryPresenter::failure() const { return shm_->failure(); }

std::size_t SharedMemoryPresenter::bytes_held() const { return OffscreenPresenter::bytes_held() + shm_->bytes_held(); }

// If confirm reports nothing yet, confirmed_ stays false and the next frame asks again; the log
// line is written only once.
void SharedMemoryPresenter::confirm_first() {
    if (confirmed_ || !shm_->confirm()) return;
    confirmed_ = true;
    KLOG_INFO("Presenting through MIT-SHM{}", shm_->passes_fds() ? "" : " (System V segments)");
}

}  // namespace kelvane::gpu::detail::vulkan
