#pragma once

// The ways frames drawn on the device reach the window, each behind one interface. The
// surface chooses one for each configuration, and falls back from one that fails, in
// one place (surface.cpp).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/native.hpp"

namespace kelvane::gpu::detail {
class ShmPresenter;
class X11Put;
}  // namespace kelvane::gpu::detail

namespace kelvane::gpu::detail::vulkan {

struct VkDev;
struct VkSurf;
class VkQueueImpl;
class VkTextureImpl;

// What a presenter is configured for.
struct PresentTarget {
    std::shared_ptr<VkDev> dev;
    std::shared_ptr<VkQueueImpl> queue;
    SurfaceConfiguration config;
    VkSurfaceCapabilitiesKHR surface{};  // the driver's surface, as it is now
    VkExtent2D frame{};   // the frames' size: the configured one, within what the device serves
    VkExtent2D window{};  // the driver's surface's size, which its swapchain must have
};

class Presenter {
public:
    enum class Configured {
        Ready,
        Refused,  // this way cannot serve the frames, now or later (said at DEBUG)
        Failed    // this way has failed (failure() says why)
    };

    virtual ~Presenter() = default;
    // Prepares for the target's frames, keeping what still serves them and releasing
    // what only a larger size needed.
    virtual Configured configure(const PresentTarget& target) = 0;
    // The texture the next frame is drawn into.
    virtual std::expected<SurfaceTexture, SurfaceError> acquire() = 0;
    // Shows the frame drawn into `texture`, one this presenter gave out since it was
    // last configured (another is not shown); false when this way has failed.
    virtual bool present(VkTextureImpl& texture) = 0;
    // Whether this way has failed since, from what is already known (a put the X
    // server refused); asked before each frame.
    virtual bool failed() { return false; }
    virtual std::string failure() const { return {}; }
    // The bytes held for the frames: images, segments, buffers.
    virtual std::size_t bytes_held() const = 0;
};

// The driver's swapchain, of the window's size.
std::unique_ptr<Presenter> swapchain_presenter(std::shared_ptr<VkSurf> surf);
// MIT-SHM: each frame copied from the drawn image straight into segments the device
// imports, and converted there for the window's pixels.
std::unique_ptr<Presenter> shm_segments_presenter(std::shared_ptr<ShmPresenter> shm);
// MIT-SHM: each frame copied into a buffer of the device's, and from there, converted,
// into a segment.
std::unique_ptr<Presenter> shm_buffer_presenter(std::shared_ptr<ShmPresenter> shm);
// PutImage on a connection of its own: each frame copied into a buffer of the
// device's, converted and sent through the X connection in strips.
std::unique_ptr<Presenter> put_image_presenter(std::shared_ptr<X11Put> put);
// Frames drawn and never shown (a window larger than the device serves).
std::unique_ptr<Presenter> hidden_presenter();

}  // namespace kelvane::gpu::detail::vulkan
