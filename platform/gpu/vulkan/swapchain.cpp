/*
 * Presents frames through the driver's swapchain. SwapchainPresenter builds a Swapchain at each
 * configure, hands out its images as surface textures, and queues them for presentation, with the
 * queue waiting on and signalling each image's semaphores. An acquisition signals the spare
 * semaphore and then swaps it into the acquired image's slot, so the slot always holds the
 * semaphore that image's latest acquisition signals; acquire_waited records which submission last
 * waited on each semaphore, and next_image waits for that submission before a semaphore is
 * signalled again. After a clean present of the current swapchain's image, the next image is
 * acquired without waiting and kept in ahead_ for the following acquire. configure must run before
 * acquire, which dereferences swapchain_.
 */
#include "platform/gpu/vulkan/swapchain.hpp"

#include <optional>

#include "platform/gpu/vulkan/presenter.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/resources.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail::vulkan {

// Waits for the whole device first: a semaphore or the swapchain may still be waited on by a
// submission or a present in flight. Only then are the per-image semaphores, the spare and the
// swapchain destroyed.
Swapchain::~Swapchain() {
    dev->vkDeviceWaitIdle(dev->device);
    for (VkSemaphore s : acquire) dev->vkDestroySemaphore(dev->device, s, nullptr);
    for (VkSemaphore s : present) dev->vkDestroySemaphore(dev->device, s, nullptr);
    if (spare != VK_NULL_HANDLE) dev->vkDestroySemaphore(dev->device, spare, nullptr);
    if (swapchain != VK_NULL_HANDLE) dev->vkDestroySwapchainKHR(dev->device, swapchain, nullptr);
}

// One binary semaphore on this swapchain's device; a creation failure throws through check, so the
// caller never gets a null handle.
VkSemaphore Swapchain::semaphore() {
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    check(dev->vkCreateSemaphore(dev->device, &info, nullptr, &s), "vkCreateSemaphore");
    return s;
}

namespace {

// Opaque breaks out of the switch to the return below, so Opaque and any value outside the enum
// both give the opaque bit.
VkCompositeAlphaFlagBitsKHR vk_alpha(CompositeAlphaMode mode) {
    switch (mode) {
        case CompositeAlphaMode::Opaque: break;
        case CompositeAlphaMode::PreMultiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::PostMultiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::Inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    }
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// As with the alpha mode, Fifo and any value outside the enum give VK_PRESENT_MODE_FIFO_KHR.
VkPresentModeKHR vk_present_mode(PresentMode mode) {
    switch (mode) {
        case PresentMode::Fifo: break;
        case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
        case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

class SwapchainPresenter final : public Presenter {
public:
    explicit SwapchainPresenter(std::shared_ptr<VkSurf> surf) : surf_(std::move(surf)) {}

    Configured configure(const PresentTarget& target) override {
        const auto& dev = target.dev;
        const auto& sc = target.surface;
        const SurfaceConfiguration& config = target.config;
        // One image more than the frame latency, kept within what the surface allows. Example:
        // minImageCount 2 and latency 2 give max(2, 3) = 3; with maxImageCount 2 it becomes 2. A
        // maxImageCount of 0 means the surface sets no upper limit.
        uint32_t count = std::max(sc.minImageCount, config.desired_maximum_frame_latency + 1);
        if (sc.maxImageCount != 0) {
            count = std::min(count, sc.maxImageCount);
        }
        auto next = std::make_shared<Swapchain>();
        next->dev = dev;
        next->surf = surf_;
        next->format = config.format;
        next->extent = target.window;
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surf_->surface;
        info.minImageCount = count;
        info.imageFormat = vk_format(config.format);
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = target.window;
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = sc.currentTransform;
        info.compositeAlpha = vk_alpha(config.alpha_mode);
        info.presentMode = vk_present_mode(config.present_mode);
        info.clipped = VK_TRUE;
        // The current swapchain, if any, is named as the old one, so the driver can hand the
        // window over from it to the new one.
        info.oldSwapchain = swapchain_ ? swapchain_->swapchain : VK_NULL_HANDLE;
        check(dev->vkCreateSwapchainKHR(dev->device, &info, nullptr, &next->swapchain), "vkCreateSwapchainKHR");
        // ahead_ holds an image index of the old swapchain, which means nothing for the new one,
        // so it is dropped before the old swapchain goes.
        ahead_.reset();
        swapchain_.reset();  // the retired one goes now; nothing of it is in flight
        uint32_t n = 0;
        dev->vkGetSwapchainImagesKHR(dev->device, next->swapchain, &n, nullptr);
        next->images.resize(n);
        dev->vkGetSwapchainImagesKHR(dev->device, next->swapchain, &n, next->images.data());
        // One acquire and one present semaphore per image; the acquire ones are swapped with the
        // spare as images are acquired.
        for (uint32_t i = 0; i < n; ++i) {
            next->acquire.push_back(next->semaphore());
            next->present.push_back(next->semaphore());
        }
        // Zero marks that no submission has waited on a semaphore yet, so next_image's wait_serial
        // returns at once for it.
        next->acquire_waited.assign(n, 0);
        // The spare is needed because an acquisition names the semaphore to signal before it knows
        // which image it returns.
        next->spare = next->semaphore();
        swapchain_ = std::move(next);
        queue_ = target.queue;
        KLOG_DEBUG("swapchain {}x{} with {} images", target.window.width, target.window.height, n);
        return Configured::Ready;
    }

    std::expected<SurfaceTexture, SurfaceError> acquire() override {
        auto& sc = *swapchain_;
        uint32_t index = 0;
        VkResult r = VK_SUCCESS;
        if (ahead_) {
            index = ahead_->index;
            r = ahead_->result;
            ahead_.reset();
        } else {
            // Waits up to one second; a driver that cannot give an image in that time yields
            // VK_TIMEOUT, returned as SurfaceError::Timeout.
            r = next_image(1'000'000'000ull, index);
        }
        switch (r) {
            case VK_SUCCESS:
            case VK_SUBOPTIMAL_KHR: break;
            case VK_TIMEOUT:
            case VK_NOT_READY: return std::unexpected(SurfaceError::Timeout);
            case VK_ERROR_OUT_OF_DATE_KHR: return std::unexpected(SurfaceError::Outdated);
            case VK_ERROR_SURFACE_LOST_KHR:
            case VK_ERROR_DEVICE_LOST: return std::unexpected(SurfaceError::Lost);
            case VK_ERROR_OUT_OF_HOST_MEMORY:
            case VK_ERROR_OUT_OF_DEVICE_MEMORY: return std::unexpected(SurfaceError::OutOfMemory);
            default: return std::unexpected(SurfaceError::Lost);
        }
        // The texture borrows the swapchain image (owns_image stays false) and holds the
        // swapchain, so the image outlives any texture drawn into it.
        auto t = std::make_shared<VkTextureImpl>(sc.dev, Extent3d{sc.extent.width, sc.extent.height, 1}, sc.format);
        t->image = sc.images[index];
        t->swapchain = swapchain_;
        t->image_index = index;
        SurfaceTexture out;
        out.texture = t;
        out.suboptimal = r == VK_SUBOPTIMAL_KHR;
        return out;
    }

    // An image of an earlier swapchain of this surface is presented through that one.
    bool present(VkTextureImpl& t) override {
        // A texture of no swapchain has nothing to present here; it is reported as handled.
        if (!t.swapchain) return true;
        auto& sc = *t.swapchain;
        // An image not drawn into this frame still gets a submission that waits on its acquire
        // semaphore and signals its present one. That submission takes the next serial,
        // last_serial() + 1, which is recorded as the acquire semaphore's last wait.
        if (!t.rendered) {
            t.rendered = true;
            sc.acquire_waited[t.image_index] = queue_->last_serial() + 1;
            queue_->submit_present_transition(t, sc.acquire[t.image_index], sc.present[t.image_index]);
        }
        // UINT64_MAX marks an image acquired and never waited on; zero tells next_image there is
        // no wait to finish before its semaphore is signalled again.
        if (sc.acquire_waited[t.image_index] == UINT64_MAX) {
            sc.acquire_waited[t.image_index] = 0;
        }
        VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &sc.present[t.image_index];
        info.swapchainCount = 1;
        info.pSwapchains = &sc.swapchain;
        info.pImageIndices = &t.image_index;
        VkResult r = sc.dev->vkQueuePresentKHR(sc.dev->queue, &info);
        // Out of date or lost shows at the next acquire.
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR && r != VK_ERROR_OUT_OF_DATE_KHR && r != VK_ERROR_SURFACE_LOST_KHR) {
            check(r, "vkQueuePresentKHR");
        }
        // The next image is asked for now, without waiting: a driver that asks the X
        // server for the window's size on every acquire (the software ones do) then
        // makes that round trip here rather than at the start of the next frame, which
        // may be a key's echo. An image that is not free at once is asked for then.
        if (r == VK_SUCCESS && t.swapchain == swapchain_ && swapchain_->dev->finished(swapchain_->spare_waited)) {
            uint32_t index = 0;
            VkResult next = next_image(0, index);
            if (next == VK_SUCCESS || next == VK_SUBOPTIMAL_KHR) ahead_ = Acquired{index, next};
        }
        return true;
    }

    // An estimate from the current swapchain: images × width × height × bytes per pixel. Example:
    // 3 images of 800x600 at 4 bytes give 5,760,000 bytes; no swapchain gives 0.
    std::size_t bytes_held() const override {
        if (!swapchain_) return 0;
        const VkExtent2D e = swapchain_->extent;
        return swapchain_->images.size() * e.width * e.height * bytes_per_pixel(swapchain_->format);
    }

private:
    // An image taken ahead of time, with the result of its acquisition, so a suboptimal result
    // still reaches the caller.
    struct Acquired {
        uint32_t index;
        VkResult result;
    };

    // The swapchain's next image within `timeout` nanoseconds; on success the spare
    // semaphore, which the acquisition signals, takes the image's place.
    VkResult next_image(uint64_t timeout, uint32_t& index) {
        auto& sc = *swapchain_;
        auto& dev = *sc.dev;
        // The spare semaphore's last wait must be over before it is signalled again.
        dev.wait_serial(sc.spare_waited);
        VkResult r = dev.vkAcquireNextImageKHR(dev.device, sc.swapchain, timeout, sc.spare, VK_NULL_HANDLE, &index);
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            // After the swap the image's slot holds the semaphore this acquisition signals, and
            // the semaphore it held becomes the spare, with its last wait serial.
            std::swap(sc.spare, sc.acquire[index]);
            std::swap(sc.spare_waited, sc.acquire_waited[index]);
            sc.acquire_waited[index] = UINT64_MAX;  // not waited on yet
        }
        return r;
    }

    std::shared_ptr<VkSurf> surf_;
    std::shared_ptr<Swapchain> swapchain_;
    std::shared_ptr<VkQueueImpl> queue_;
    std::optional<Acquired> ahead_;  // acquired after the last present, not yet handed out
};

}  // namespace

// The presenter for one surface; it has no swapchain until configure is called.
std::unique_ptr<Presenter> swapchain_presenter(std::shared_ptr<VkSurf> surf) {
    return std::make_unique<SwapchainPresenter>(std::move(surf));
}

}  // namespace kelvane::gpu::detail::vulkan
