#pragma once

// The driver's swapchain with its semaphores, as the queue waits on and signals them.

#include <memory>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan/device.hpp"

namespace kelvane::gpu::detail::vulkan {

struct Swapchain {
    std::shared_ptr<VkDev> dev;
    std::shared_ptr<VkSurf> surf;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> images;
    std::vector<VkSemaphore> acquire;       // per image, swapped with `spare` on acquire
    std::vector<uint64_t> acquire_waited;   // serial of the submission that waited on it
    std::vector<VkSemaphore> present;       // per image
    VkSemaphore spare = VK_NULL_HANDLE;
    uint64_t spare_waited = 0;
    TextureFormat format{};
    VkExtent2D extent{};

    ~Swapchain();
    VkSemaphore semaphore();
};

}  // namespace kelvane::gpu::detail::vulkan
