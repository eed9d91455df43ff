// Frames drawn into an image of the surface's own and never shown: for a window larger
// than the device serves, whose swapchain would have to be the window's size.

#include "platform/gpu/vulkan/offscreen_image.hpp"
#include "platform/gpu/vulkan/presenter.hpp"
#include "platform/gpu/vulkan/resources.hpp"

namespace kelvane::gpu::detail::vulkan {
namespace {

class HiddenPresenter final : public Presenter {
public:
    Configured configure(const PresentTarget& target) override {
        image_ = OffscreenImage::make(target, std::move(image_), false);
        return Configured::Ready;
    }

    std::expected<SurfaceTexture, SurfaceError> acquire() override {
        SurfaceTexture out;
        out.texture = image_->texture(image_);
        return out;
    }

    bool present(VkTextureImpl&) override { return true; }
    std::size_t bytes_held() const override { return image_ ? image_->bytes_held() : 0; }

private:
    std::shared_ptr<OffscreenImage> image_;
};

}  // namespace

std::unique_ptr<Presenter> hidden_presenter() {
    return std::make_unique<HiddenPresenter>();
}

}  // namespace kelvane::gpu::detail::vulkan
