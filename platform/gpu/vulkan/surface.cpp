/*
 * Presents a window's frames by picking one of five ways: MIT-SHM through imported segments,
 * MIT-SHM through a device buffer, the Vulkan swapchain, a hidden presenter that draws without
 * showing, or X PutImage. configure checks the alpha and present modes against the surface, sizes
 * the window and frame extents and stores them as the present target; choose then walks the ways
 * in a fixed order and keeps the first whose presenter reports Ready. A presenter that fails later
 * is dropped by fall_back, which reconfigures with the same target so the next way takes over;
 * acquire and present forward to the active presenter.
 */
#include "platform/gpu/vulkan/surface.hpp"

#include <algorithm>

#include "platform/gpu/vulkan/device.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/resources.hpp"
#include "platform/gpu/x11_put.hpp"
#include "platform/gpu/x11_shm.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail::vulkan {

VkSurfaceImpl::~VkSurfaceImpl() {
    active_.reset();  // before the shared memory it imported
}

// Caches one list, for the last physical device asked about, so repeated calls skip both Vulkan
// queries. Only formats with a portable counterpart in the sRGB non-linear colour space are kept,
// once each: a format offered in two colour spaces appears once.
std::vector<TextureFormat> VkSurfaceImpl::swapchain_formats(VkPhysicalDevice physical) const {
    if (swapchain_formats_ && swapchain_formats_->first == physical) return swapchain_formats_->second;
    auto& inst = *surf_->inst;
    uint32_t n = 0;
    inst.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surf_->surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> offered(n);
    inst.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surf_->surface, &n, offered.data());
    // The second query may return fewer formats than the first announced.
    offered.resize(n);
    std::vector<TextureFormat> formats;
    for (const auto& f : offered) {
        auto format = from_vk_format(f.format);
        if (!format) KLOG_DEBUG("surface format {} (colour space {}) not used", static_cast<int>(f.format),
                                static_cast<int>(f.colorSpace));
        if (format && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
            std::find(formats.begin(), formats.end(), *format) == formats.end()) {
            formats.push_back(*format);
        }
    }
    swapchain_formats_.emplace(physical, formats);
    return formats;
}

// True only for a processor (cpu) adapter on an instance with shm_present set.
bool VkSurfaceImpl::processor_copies(bool cpu) const {
    return cpu && surf_->inst->shm_present;
}

SurfaceCapabilities VkSurfaceImpl::capabilities(const Adapter& adapter) const {
    const auto& a = static_cast<const VkAdapterImpl&>(adapter);
    auto& inst = *surf_->inst;
    SurfaceCapabilities caps;
    caps.formats = swapchain_formats(a.physical);
    // Frames the processor copies to the window are 8-bit BGRX whatever the window's
    // depth (the software driver may offer no format for a 16-bit window).
    if (processor_copies(a.cpu) && (shm() != nullptr || put() != nullptr)) {
        for (TextureFormat f : {TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb}) {
            if (std::find(caps.formats.begin(), caps.formats.end(), f) == caps.formats.end()) {
                // Each missing format goes to the front, so when neither was offered the list
                // starts Bgra8UnormSrgb, Bgra8Unorm.
                caps.formats.insert(caps.formats.begin(), f);
            }
        }
    }
    uint32_t n = 0;
    inst.vkGetPhysicalDeviceSurfacePresentModesKHR(a.physical, surf_->surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    inst.vkGetPhysicalDeviceSurfacePresentModesKHR(a.physical, surf_->surface, &n, modes.data());
    // Present modes without a portable counterpart are left out.
    for (VkPresentModeKHR m : modes) {
        switch (m) {
            case VK_PRESENT_MODE_FIFO_KHR: caps.present_modes.push_back(PresentMode::Fifo); break;
            case VK_PRESENT_MODE_FIFO_RELAXED_KHR: caps.present_modes.push_back(PresentMode::FifoRelaxed); break;
            case VK_PRESENT_MODE_IMMEDIATE_KHR: caps.present_modes.push_back(PresentMode::Immediate); break;
            case VK_PRESENT_MODE_MAILBOX_KHR: caps.present_modes.push_back(PresentMode::Mailbox); break;
            default: break;
        }
    }
    VkSurfaceCapabilitiesKHR sc{};
    inst.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(a.physical, surf_->surface, &sc);
    const std::pair<VkCompositeAlphaFlagBitsKHR, CompositeAlphaMode> alpha[] = {
        {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, CompositeAlphaMode::Opaque},
        {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, CompositeAlphaMode::PreMultiplied},
        {VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, CompositeAlphaMode::PostMultiplied},
        {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, CompositeAlphaMode::Inherit},
    };
    // Alpha modes are listed in the table's order, one for each bit the surface supports.
    for (auto [bit, mode] : alpha) {
        if ((sc.supportedCompositeAlpha & bit) != 0) {
            caps.alpha_modes.push_back(mode);
        }
    }
    return caps;
}

void VkSurfaceImpl::configure(const Device& device, const SurfaceConfiguration& config) {
    const auto& d = static_cast<const VkDeviceImpl&>(device);
    configure(d.dev, d.queue, config);
}

void VkSurfaceImpl::configure(const std::shared_ptr<VkDev>& dev, const std::shared_ptr<VkQueueImpl>& queue,
                              const SurfaceConfiguration& config, std::string failed) {
    auto& inst = *surf_->inst;
    // The device is idled and retired before any presenter is reconfigured or replaced.
    dev->vkDeviceWaitIdle(dev->device);
    dev->retire(true);
    VkSurfaceCapabilitiesKHR sc{};
    check(inst.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(dev->physical, surf_->surface, &sc),
          "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    switch (config.alpha_mode) {
        case CompositeAlphaMode::Opaque: alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR; break;
        case CompositeAlphaMode::PreMultiplied: alpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR; break;
        case CompositeAlphaMode::PostMultiplied: alpha = VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR; break;
        case CompositeAlphaMode::Inherit: alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; break;
    }
    // An alpha or present mode the surface does not support throws Failure rather than being
    // substituted.
    if ((sc.supportedCompositeAlpha & alpha) == 0) {
        throw Failure(fmt::format("alpha mode {} is not offered by the surface", alpha_mode_name(config.alpha_mode)));
    }
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    switch (config.present_mode) {
        case PresentMode::Fifo: mode = VK_PRESENT_MODE_FIFO_KHR; break;
        case PresentMode::FifoRelaxed: mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR; break;
        case PresentMode::Immediate: mode = VK_PRESENT_MODE_IMMEDIATE_KHR; break;
        case PresentMode::Mailbox: mode = VK_PRESENT_MODE_MAILBOX_KHR; break;
    }
    uint32_t n = 0;
    inst.vkGetPhysicalDeviceSurfacePresentModesKHR(dev->physical, surf_->surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    inst.vkGetPhysicalDeviceSurfacePresentModesKHR(dev->physical, surf_->surface, &n, modes.data());
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
        throw Failure(
            fmt::format("present mode {} is not offered by the surface", present_mode_name(config.present_mode)));
    }
    // The window extent is clamped into the surface's range, so a 5000x300 request with a 4096
    // maximum width gives 4096x300; a range with a zero maximum gives zero and throws below.
    const VkExtent2D window{std::clamp(config.width, sc.minImageExtent.width, sc.maxImageExtent.width),
                            std::clamp(config.height, sc.minImageExtent.height, sc.maxImageExtent.height)};
    if (window.width == 0 || window.height == 0) {
        throw Failure("the window has no area to present into");
    }
    // Frames the processor copies take the configured size (the driver's surface asks
    // for the window's), within what the device serves.
    const VkExtent2D frame{std::clamp(config.width, 1u, dev->max_image_side),
                           std::clamp(config.height, 1u, dev->max_image_side)};
    // The frame extent is clamped only to the device's image limit: with max_image_side 4096 a
    // 5000x300 configuration draws 4096x300 frames, and a zero width becomes 1.
    target_ = PresentTarget{dev, queue, config, sc, frame, window};
    // failed carries the reason a previous way dropped out, logged once a way is ready.
    choose(std::move(failed));
}

// Decides from the target's format and sizes alone whether a way can serve it, without configuring
// a presenter.
bool VkSurfaceImpl::serves(Way way, const PresentTarget& t) const {
    const TextureFormat format = t.config.format;
    // Frames the processor copies are 8-bit BGRX, converted for the window.
    const bool copied = processor_copies(t.dev->cpu) &&
                        (format == TextureFormat::Bgra8Unorm || format == TextureFormat::Bgra8UnormSrgb);
    // fits compares the window extent, not the frame, against the device's image limit; it is what
    // splits Swapchain from Hidden.
    const bool fits = t.window.width <= t.dev->max_image_side && t.window.height <= t.dev->max_image_side;
    auto listed = [&] {
        const std::vector<TextureFormat> formats = swapchain_formats(t.dev->physical);
        return std::find(formats.begin(), formats.end(), format) != formats.end();
    };
    switch (way) {
        // Segments need, besides the copy conditions, the device's host-pointer import entry point
        // and an opened MIT-SHM connection.
        case Way::ShmSegments: return copied && t.dev->vkGetMemoryHostPointerPropertiesEXT != nullptr && shm() != nullptr;
        case Way::ShmBuffer: return copied && shm() != nullptr;
        case Way::Swapchain: return fits && listed();
        // The swapchain must have the window's size, which the device cannot serve:
        // frames are drawn into an image of the configured size and not shown until
        // the window is smaller.
        case Way::Hidden: return !fits && listed();
        case Way::PutImage: return copied && put() != nullptr;
    }
    return false;
}

// Hidden, and any value outside the enumerators, yields the hidden presenter.
std::unique_ptr<Presenter> VkSurfaceImpl::make(Way way) const {
    switch (way) {
        case Way::ShmSegments: return shm_segments_presenter(shm_);
        case Way::ShmBuffer: return shm_buffer_presenter(shm_);
        case Way::Swapchain: return swapchain_presenter(surf_);
        case Way::Hidden: break;
        case Way::PutImage: return put_image_presenter(put_);
    }
    return hidden_presenter();
}

namespace {

bool shared_memory(VkSurfaceImpl::Way way) {
    return way == VkSurfaceImpl::Way::ShmSegments || way == VkSurfaceImpl::Way::ShmBuffer;
}

// The failure of a way that can fail (one whose frames the processor copies).
std::string failure_text(VkSurfaceImpl::Way way, const std::string& reason) {
    return fmt::format("{} presentation failed ({})", shared_memory(way) ? "MIT-SHM" : "PutImage", reason);
}

// Names the way frames go, for the log once a fall-back succeeds; Swapchain and Hidden both read
// as the swapchain.
std::string_view through(VkSurfaceImpl::Way way) {
    switch (way) {
        case VkSurfaceImpl::Way::ShmSegments:
        case VkSurfaceImpl::Way::ShmBuffer: return "MIT-SHM";
        case VkSurfaceImpl::Way::PutImage: return "PutImage requests";
        case VkSurfaceImpl::Way::Swapchain:
        case VkSurfaceImpl::Way::Hidden: break;
    }
    return "the swapchain";
}

}  // namespace

// A software adapter's frames go to the window through shared memory when the X server
// can take them so: its swapchain would send each frame through the socket, on this
// thread, while the server reads it. Otherwise (or once that fails) the swapchain
// presents, where it takes frames of the window's format; PutImage, as software X
// clients draw, where it does not.
void VkSurfaceImpl::choose(std::string failed) {
    const PresentTarget& target = *target_;
    // The order is the preference: both shared-memory ways before the swapchain, Hidden before
    // PutImage; a way in passed_over_ or not served is skipped.
    for (Way way : {Way::ShmSegments, Way::ShmBuffer, Way::Swapchain, Way::Hidden, Way::PutImage}) {
        if (passed_over_.contains(way) || !serves(way, target)) continue;
        // The active presenter is kept when it already serves this way, so reconfiguring reuses
        // it; otherwise the old one is destroyed before the new one is made.
        if (!active_ || way_ != way) {
            active_.reset();
            active_ = make(way);
            way_ = way;
        }
        Presenter::Configured configured;
        try {
            configured = active_->configure(target);
        } catch (...) {
            active_.reset();
            throw;
        }
        if (configured == Presenter::Configured::Ready) {
            if (!failed.empty()) {
                KLOG_ERROR("{}; presenting through {}", failed, through(way));
            }
            if (way == Way::Hidden) {
                KLOG_DEBUG("the window ({}x{}) is larger than the device serves: frames are not shown",
                           target.window.width, target.window.height);
            }
            return;
        }
        if (configured == Presenter::Configured::Refused) {
            // A refused way is passed over for good on this surface, and the next one is tried.
            passed_over_.insert(way);
            active_.reset();
            continue;
        }
        // Only the first failure's text is kept; drop then removes the way so serves or
        // passed_over_ rejects it from now on.
        if (failed.empty()) failed = failure_text(way, active_->failure());
        drop(way);
    }
    // Nothing else serves the window: frames are drawn and not shown.
    active_ = hidden_presenter();
    way_ = Way::Hidden;
    active_->configure(target);
    KLOG_ERROR("{}{}no other way serves {} frames in this window: they are not shown", failed,
               failed.empty() ? "" : "; ", format_name(target.config.format));
}

// Shared-memory and PutImage failures drop their X connection, and since shm_tried_ and put_tried_
// stay set, shm() and put() return null afterwards and serves turns those ways down; Swapchain and
// Hidden are passed over instead.
void VkSurfaceImpl::drop(Way way) {
    active_.reset();
    if (shared_memory(way)) {
        shm_.reset();
    } else if (way == Way::PutImage) {
        put_.reset();
    } else {
        passed_over_.insert(way);
    }
}

void VkSurfaceImpl::fall_back() {
    const Way way = way_;
    const std::string failed = failure_text(way, active_->failure());
    drop(way);
    // Copied because configure assigns target_ anew while still reading its arguments.
    const PresentTarget target = *target_;
    configure(target.dev, target.queue, target.config, failed);
}

std::expected<SurfaceTexture, SurfaceError> VkSurfaceImpl::acquire() {
    // A presenter that reported failure is replaced before acquiring, so the caller gets a texture
    // from the next way.
    if (active_ && active_->failed()) fall_back();
    if (!active_) return std::unexpected(SurfaceError::Lost);  // a configure failed
    auto out = active_->acquire();
    // The texture holds the surface through owner until it is presented.
    if (out) out->owner = shared_from_this();
    return out;
}

// Without an active presenter the frame counts as shown; the texture is released before any
// fall-back reconfigures the device.
void VkSurfaceImpl::present(SurfaceTexture& texture) {
    auto* t = static_cast<VkTextureImpl*>(texture.texture.get());
    const bool shown = !active_ || active_->present(*t);
    texture.texture.reset();
    if (!shown) fall_back();
}

std::size_t VkSurfaceImpl::bytes_held() const {
    // Zero without an active presenter.
    return active_ ? active_->bytes_held() : 0;
}

ShmPresenter* VkSurfaceImpl::shm() const {
    // Opens the MIT-SHM connection lazily, at most once: a failed open leaves null and is not
    // retried, nor is a connection dropped by drop reopened.
    if (!shm_tried_ && surf_->inst->shm_present) {
        shm_tried_ = true;
        shm_ = ShmPresenter::open(display_name_, window_, visual_id_);
    }
    return shm_.get();
}

X11Put* VkSurfaceImpl::put() const {
    // PutImage is likewise opened at most once, and only when the instance's shm_present is set.
    if (!put_tried_ && surf_->inst->shm_present) {
        put_tried_ = true;
        put_ = X11Put::open(display_name_, window_, visual_id_);
    }
    return put_.get();
}

}  // namespace kelvane::gpu::detail::vulkan
