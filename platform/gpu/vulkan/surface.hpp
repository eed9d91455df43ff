#pragma once

// The surface on the window: what it offers an adapter, and the one place that chooses
// how frames reach the window, and falls back from a way that fails.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/vulkan/instance.hpp"
#include "platform/gpu/vulkan/presenter.hpp"

namespace kelvane::gpu::detail::vulkan {

class VkSurfaceImpl final : public SurfaceBackend {
public:
    VkSurfaceImpl(std::shared_ptr<VkSurf> surf, std::string display_name, uint32_t window, uint32_t visual_id)
        : surf_(std::move(surf)), display_name_(std::move(display_name)), window_(window), visual_id_(visual_id) {}
    ~VkSurfaceImpl() override;
    VkSurfaceKHR surface() const { return surf_->surface; }

    SurfaceCapabilities capabilities(const Adapter& adapter) const override;
    void configure(const Device& device, const SurfaceConfiguration& config) override;
    std::expected<SurfaceTexture, SurfaceError> acquire() override;
    void present(SurfaceTexture& texture) override;
    std::size_t bytes_held() const override;

    // The ways frames reach the window, in the order they are preferred.
    enum class Way { ShmSegments, ShmBuffer, Swapchain, Hidden, PutImage };

private:
    // With `failed`, the failure of the way in use, which led here: logged with the
    // way taken instead.
    void configure(const std::shared_ptr<VkDev>& dev, const std::shared_ptr<VkQueueImpl>& queue,
                   const SurfaceConfiguration& config, std::string failed = {});

    // The formats the driver's swapchain takes on this surface.
    std::vector<TextureFormat> swapchain_formats(VkPhysicalDevice physical) const;
    // Whether frames may reach the window through the processor (shared memory,
    // PutImage): a software adapter's, unless the swapchain was asked for.
    bool processor_copies(bool cpu) const;
    bool serves(Way way, const PresentTarget& target) const;
    std::unique_ptr<Presenter> make(Way way) const;
    // Configures the first way that serves the target, passing over those that refuse
    // and dropping those that fail. Frames are drawn and not shown when none serves.
    void choose(std::string failed);
    // Drops a way that failed with what it shares with other ways (the X connection).
    void drop(Way way);
    // Drops the way in use, which has failed, and configures again.
    void fall_back();

    // Opened on first use; null when it cannot serve the window, or once it has failed.
    ShmPresenter* shm() const;
    X11Put* put() const;

    std::shared_ptr<VkSurf> surf_;
    std::string display_name_;
    uint32_t window_ = 0;
    uint32_t visual_id_ = 0;
    std::optional<PresentTarget> target_;  // the last configuration asked for
    std::unique_ptr<Presenter> active_;
    Way way_ = Way::Swapchain;
    std::set<Way> passed_over_;  // ways that refused to serve this surface
    mutable std::optional<std::pair<VkPhysicalDevice, std::vector<TextureFormat>>> swapchain_formats_;
    mutable std::shared_ptr<ShmPresenter> shm_;
    mutable bool shm_tried_ = false;
    mutable std::shared_ptr<X11Put> put_;
    mutable bool put_tried_ = false;
};

}  // namespace kelvane::gpu::detail::vulkan
