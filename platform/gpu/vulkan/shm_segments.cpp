// MIT-SHM through segments the device imports: each frame is copied from the drawn
// image straight into the next segment, converted there, and put into the window.

#include <algorithm>
#include <vector>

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

class ShmSegmentsPresenter final : public SharedMemoryPresenter {
public:
    explicit ShmSegmentsPresenter(std::shared_ptr<ShmPresenter> shm) : SharedMemoryPresenter(std::move(shm)) {}
    ~ShmSegmentsPresenter() override { free_targets(); }

    Configured configure(const PresentTarget& target) override {
        const VkExtent2D e = target.frame;
        if (targets_dev_ != target.dev || !shm_->fits(e.width, e.height, true)) free_targets();
        if (!shm_->resize(e.width, e.height, true)) return Configured::Failed;
        if (targets_.empty() && !import_segments(target.dev)) {
            KLOG_DEBUG("the device does not import the shared memory: frames are copied through a buffer");
            return Configured::Refused;
        }
        take_image(target, false);
        KLOG_DEBUG("shared-memory presentation {}x{}, copied straight into the segments", e.width, e.height);
        return Configured::Ready;
    }

    bool present(VkTextureImpl& t) override {
        if (!drawn_into_image(t)) return true;  // drawn before the surface was configured anew
        // Once the server has finished reading it.
        const std::span<std::byte> segment = shm_->frame();
        auto it = std::find_if(targets_.begin(), targets_.end(),
                               [&](const Target& target) { return target.data == segment.data(); });
        if (segment.empty() || it == targets_.end()) return false;
        image_->copy_to(it->buffer, *queue_);
        shm_->put_in_place();
        confirm_first();
        return true;
    }

private:
    // Buffers over the segments, the frames' copies' destinations.
    struct Target {
        const std::byte* data;
        VkBuffer buffer;
        VkDeviceMemory memory;
    };

    // Buffers over the presenter's segments; false (and none) when the device does
    // not import one of them.
    bool import_segments(const std::shared_ptr<VkDev>& dev) {
        targets_dev_ = dev;
        for (std::size_t i = 0; i < shm_->segment_count(); ++i) {
            const std::span<std::byte> segment = shm_->segment(i);
            auto imported = dev->import_host(segment);
            if (!imported) {
                free_targets();
                return false;
            }
            targets_.push_back({segment.data(), imported->first, imported->second});
        }
        return !targets_.empty();
    }

    // Before the segments go: the device's memory must not outlive what it imported.
    void free_targets() {
        if (targets_dev_ && !targets_.empty()) {
            auto& dev = *targets_dev_;
            dev.vkDeviceWaitIdle(dev.device);
            for (const Target& t : targets_) {
                dev.vkDestroyBuffer(dev.device, t.buffer, nullptr);
                dev.vkFreeMemory(dev.device, t.memory, nullptr);
            }
        }
        targets_.clear();
        targets_dev_.reset();
    }

    std::vector<Target> targets_;
    std::shared_ptr<VkDev> targets_dev_;
};

}  // namespace

std::unique_ptr<Presenter> shm_segments_presenter(std::shared_ptr<ShmPresenter> shm) {
    return std::make_unique<ShmSegmentsPresenter>(std::move(shm));
}

}  // namespace kelvane::gpu::detail::vulkan
