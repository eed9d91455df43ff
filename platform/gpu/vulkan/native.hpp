/*
 * Gives the Vulkan types and the Xlib surface types with no function prototypes, two lists of
 * entry point names (one for each lookup level) written as X-macros, a macro that turns one name
 * into a null-initialised function pointer member, and the check of a call's result. Expanding a
 * list with KV_DECLARE as its argument yields one PFN_ member per name. Adding a call the backend
 * needs therefore means adding its name to the right list.
 */
#pragma once

// The Vulkan headers without prototypes (every entry point is looked up through
// vkGetInstanceProcAddr / vkGetDeviceProcAddr), the entry points each level uses, and
// the check of a call's result.

#include <string>
#include <string_view>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>
// The Xlib surface header without Xlib.h and its macros.
typedef struct _XDisplay Display;
// These must stay the types Xlib itself gives (Window and VisualID are unsigned long there too),
// or a source file that also includes Xlib.h would see conflicting typedefs.
typedef unsigned long Window;
typedef unsigned long VisualID;
#include <vulkan/vulkan_xlib.h>

// Names looked up at instance level. vkGetDeviceProcAddr belongs here because it is itself an
// instance-level lookup, and the surface calls need the surface extensions enabled on the
// instance. Each name must be a real Vulkan command, since KV_DECLARE pastes it into a PFN_ type
// name.
#define KV_INSTANCE_FNS(X)                          \
    X(vkDestroyInstance)                            \
    X(vkEnumeratePhysicalDevices)                   \
    X(vkGetPhysicalDeviceProperties)                \
    X(vkGetPhysicalDeviceProperties2)               \
    X(vkGetPhysicalDeviceQueueFamilyProperties)     \
    X(vkGetPhysicalDeviceMemoryProperties)          \
    X(vkEnumerateDeviceExtensionProperties)         \
    X(vkCreateDevice)                               \
    X(vkGetDeviceProcAddr)                          \
    X(vkDestroySurfaceKHR)                          \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)         \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)    \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)         \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)    \
    X(vkCreateXlibSurfaceKHR)

// Names looked up per device, including the swapchain calls, which exist only when
// VK_KHR_swapchain is enabled on the device.
#define KV_DEVICE_FNS(X)              \
    X(vkDestroyDevice)                \
    X(vkGetDeviceQueue)               \
    X(vkDeviceWaitIdle)               \
    X(vkQueueSubmit)                  \
    X(vkCreateCommandPool)            \
    X(vkDestroyCommandPool)           \
    X(vkAllocateCommandBuffers)       \
    X(vkFreeCommandBuffers)           \
    X(vkBeginCommandBuffer)           \
    X(vkEndCommandBuffer)             \
    X(vkCreateFence)                  \
    X(vkDestroyFence)                 \
    X(vkWaitForFences)                \
    X(vkGetFenceStatus)               \
    X(vkCreateSemaphore)              \
    X(vkDestroySemaphore)             \
    X(vkCreateBuffer)                 \
    X(vkDestroyBuffer)                \
    X(vkGetBufferMemoryRequirements)  \
    X(vkAllocateMemory)               \
    X(vkFreeMemory)                   \
    X(vkBindBufferMemory)             \
    X(vkMapMemory)                    \
    X(vkUnmapMemory)                  \
    X(vkCreateImage)                  \
    X(vkDestroyImage)                 \
    X(vkGetImageMemoryRequirements)   \
    X(vkBindImageMemory)              \
    X(vkCreateImageView)              \
    X(vkDestroyImageView)             \
    X(vkCreateSampler)                \
    X(vkDestroySampler)               \
    X(vkCreateDescriptorSetLayout)    \
    X(vkDestroyDescriptorSetLayout)   \
    X(vkCreateDescriptorPool)         \
    X(vkDestroyDescriptorPool)        \
    X(vkAllocateDescriptorSets)       \
    X(vkUpdateDescriptorSets)         \
    X(vkCreatePipelineLayout)         \
    X(vkDestroyPipelineLayout)        \
    X(vkCreateShaderModule)           \
    X(vkDestroyShaderModule)          \
    X(vkCreateGraphicsPipelines)      \
    X(vkDestroyPipeline)              \
    X(vkCreateRenderPass)             \
    X(vkDestroyRenderPass)            \
    X(vkCreateFramebuffer)            \
    X(vkDestroyFramebuffer)           \
    X(vkCmdPipelineBarrier)           \
    X(vkCmdCopyBuffer)                \
    X(vkCmdCopyBufferToImage)         \
    X(vkCmdCopyImageToBuffer)         \
    X(vkCmdBeginRenderPass)           \
    X(vkCmdEndRenderPass)             \
    X(vkCmdBindPipeline)              \
    X(vkCmdBindDescriptorSets)        \
    X(vkCmdBindVertexBuffers)         \
    X(vkCmdBindIndexBuffer)           \
    X(vkCmdDrawIndexed)               \
    X(vkCmdSetViewport)               \
    X(vkCmdSetScissor)                \
    X(vkCreateSwapchainKHR)           \
    X(vkDestroySwapchainKHR)          \
    X(vkGetSwapchainImagesKHR)        \
    X(vkAcquireNextImageKHR)          \
    X(vkQueuePresentKHR)

// For example, KV_DECLARE(vkQueueSubmit) gives `PFN_vkQueueSubmit vkQueueSubmit = nullptr;`, so a
// command that has not been looked up stays null and must not be called.
#define KV_DECLARE(name) PFN_##name name = nullptr;


namespace kelvane::gpu::detail::vulkan {

std::string result_name(VkResult r);

// Throws `Failure` naming the call when `r` is not VK_SUCCESS.
void check(VkResult r, std::string_view what);

}  // namespace kelvane::gpu::detail::vulkan
