// PutImage through a connection of its own: each frame is copied from the drawn image
// into a buffer of the device's, converted and sent in strips. For a window whose
// pixels neither shared memory nor the driver's swapchain serve.

#include "platform/gpu/vulkan/offscreen_image.hpp"
#include "platform/gpu/vulkan/presenter.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/resources.hpp"
#include "platform/gpu/x11_put.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail::vulkan {
namespace {

class PutImagePresenter final : public OffscreenPresenter {
public:
    explicit PutImagePresenter(std::shared_ptr<X11Put> put) : put_(std::move(put)) {}

    Configured configure(const PresentTarget& target) override {
        const VkExtent2D e = target.frame;
        put_->resize(e.width, e.height);
        take_image(target, true);
        KLOG_DEBUG("PutImage presentation {}x{} in strips of {} rows", e.width, e.height, put_->strip_rows());
        return Configured::Ready;
    }

    bool present(VkTextureImpl& t) override {
        if (!drawn_into_image(t)) return true;  // drawn before the surface was configured anew
        image_->copy_to(image_->buffer, *queue_);
        put_->put({image_->pixels, image_->frame_bytes()});
        return true;
    }

    bool failed() override { return put_->failed(); }
    std::string failure() const override { return put_->failure(); }
    std::size_t bytes_held() const override { return OffscreenPresenter::bytes_held() + put_->bytes_held(); }

private:
    std::shared_ptr<X11Put> put_;
};

}  // namespace

std::unique_ptr<Presenter> put_image_presenter(std::shared_ptr<X11Put> put) {
    return std::make_unique<PutImagePresenter>(std::move(put));
}

}  // namespace kelvane::gpu::detail::vulkan
