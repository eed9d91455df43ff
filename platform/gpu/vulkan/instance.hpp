#pragma once

// The Vulkan instance, the surface handle on the window, and the adapter.

#include <memory>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/native.hpp"

namespace kelvane::gpu::detail::vulkan {

struct VkInst {
    void* lib = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger = nullptr;
    bool shm_present = true;  // software adapters present through shared memory
    KV_INSTANCE_FNS(KV_DECLARE)

    ~VkInst();
};

// Surface handle shared by the surface and its swapchains, so it goes last.
struct VkSurf {
    std::shared_ptr<VkInst> inst;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ~VkSurf();
};

class VkAdapterImpl final : public Adapter {
public:
    VkAdapterImpl(std::shared_ptr<VkInst> inst, VkPhysicalDevice physical, uint32_t family);

    AdapterInfo get_info() const override { return {name, Backend::Vulkan}; }
    bool offers(const char* extension) const;
    std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError> request_device(
        const DeviceDescriptor& desc) override;

    std::shared_ptr<VkInst> inst;
    VkPhysicalDevice physical;
    uint32_t family;
    std::string name;
    bool cpu = false;
    uint32_t max_image_side = 0;
};

}  // namespace kelvane::gpu::detail::vulkan
