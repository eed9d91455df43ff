/*
 * Turns VkResult codes into readable text for error messages, and `check` turns any result other
 * than VK_SUCCESS into a thrown Failure that carries that text.
 */
#include "platform/gpu/vulkan/native.hpp"

#include <fmt/format.h>

#include "platform/gpu/gpu.hpp"

namespace kelvane::gpu::detail::vulkan {

// Common results are named by their enum spelling; any other code falls through to its number, so
// VK_TIMEOUT (2) comes out as "VkResult 2".
std::string result_name(VkResult r) {
    switch (r) {
        case VK_SUCCESS: return "VK_SUCCESS";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
        case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
        case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
        default: return fmt::format("VkResult {}", static_cast<int>(r));
    }
}

// Positive status codes such as VK_INCOMPLETE or VK_SUBOPTIMAL_KHR also throw, since only
// VK_SUCCESS passes; a failed fence creation reads e.g. "vkCreateFence failed:
// VK_ERROR_OUT_OF_HOST_MEMORY".
void check(VkResult r, std::string_view what) {
    if (r != VK_SUCCESS) {
        throw Failure(fmt::format("{} failed: {}", what, result_name(r)));
    }
}

}  // namespace kelvane::gpu::detail::vulkan
