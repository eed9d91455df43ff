// MIT-SHM through a buffer of the device's: each frame is copied from the drawn image
// into the buffer, and from there, converted, into the next segment, which is put into
// the window.

#include "platform/gpu/vulkan/offscreen_image.hpp"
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

class ShmBufferPresenter final : public SharedMemoryPresenter {
public:
    explicit ShmBufferPresenter(std::shared_ptr<ShmPresenter> shm) : SharedMemoryPresenter(std::move(shm)) {}

    Configured configure(const PresentTarget& target) override {
        const VkExtent2D e = target.frame;
        if (!shm_->resize(e.width, e.height, false)) return Configured::Failed;
        take_image(target, true);
        KLOG_DEBUG("shared-memory presentation {}x{}", e.width, e.height);
        return Configured::Ready;
    }

    bool present(VkTextureImpl& t) override {
        if (!drawn_into_image(t)) return true;  // drawn before the surface was configured anew
        image_->copy_to(image_->buffer, *queue_);
        shm_->put({image_->pixels, image_->frame_bytes()});
        confirm_first();
        return true;
    }
};

}  // namespace

std::unique_ptr<Presenter> shm_buffer_presenter(std::shared_ptr<ShmPresenter> shm) {
    return std::make_unique<ShmBufferPresenter>(std::move(shm));
}

}  // namespace kelvane::gpu::detail::vulkan
