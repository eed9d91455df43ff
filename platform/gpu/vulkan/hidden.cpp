// Frames drawn into an image of the surface's own and never shown: for a window larger
// than the device serves, whose swapchain would have to be the window's size.

#include "platform/gpu/vulkan/offscreen_image.hpp"
#include "platform/gpu/vulkan/presenter.hpp"
#include "platform/gpu/vulkan/resources.hpp"

namespace kelvane::gpu::detail::vulkan {
namespace {

class HiddenPresenter final : public OffscreenPresenter {
public:
    Configured configure(const PresentTarget& target) override {
        take_image(target, false);
        return Configured::Ready;
    }

    bool present(VkTextureImpl&) override { return true; }
};

}  // namespace

std::unique_ptr<Presenter> hidden_presenter() {
    return std::make_unique<HiddenPresenter>();
}

}  // namespace kelvane::gpu::detail::vulkan
