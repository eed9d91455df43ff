// Vulkan back end: libvulkan.so.1 opened at run time, every entry point looked up
// through vkGetInstanceProcAddr / vkGetDeviceProcAddr.

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/x11_shm.hpp"
#include "platform/log/log.hpp"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>
// The Xlib surface header without Xlib.h and its macros.
typedef struct _XDisplay Display;
// Declared as Xlib declares them, so vulkan_xlib.h compiles without Xlib.h.
typedef unsigned long Window;
typedef unsigned long VisualID;
#include <vulkan/vulkan_xlib.h>

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail {
namespace {

// Instance-level entry points, named once: KV_DECLARE turns each into a function-pointer member of
// VkInst and KV_LOAD_INSTANCE into a lookup through vkGetInstanceProcAddr, so adding a name here
// both declares and loads it. A null lookup makes create_vulkan_instance fail.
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

// Device-level entry points, looked up through vkGetDeviceProcAddr once the device exists; any one
// that comes back null makes request_device fail. Extensions' functions that are optional are
// loaded by hand instead.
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

// Example: X(vkQueueSubmit) expands to "PFN_vkQueueSubmit vkQueueSubmit = nullptr;".
#define KV_DECLARE(name) PFN_##name name = nullptr;

// Only the results this back end expects by name; any other is printed as "VkResult" followed by
// its integer value.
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

// Any result but VK_SUCCESS throws, positive ones such as VK_SUBOPTIMAL_KHR, VK_TIMEOUT or
// VK_NOT_READY included, so calls that may return those are tested by hand before check is
// reached.
void check(VkResult r, std::string_view what) {
    if (r != VK_SUCCESS) {
        throw Failure(fmt::format("{} failed: {}", what, result_name(r)));
    }
}

// Warnings and errors are counted, logged and written to stderr; lower severities are ignored.
// Returning VK_FALSE lets the call that caused the message go on.
VkBool32 VKAPI_PTR debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        count_validation_message();
        const char* text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
        KLOG_ERROR("validation: {}", text);
        std::fprintf(stderr, "vulkan validation: %s\n", text);
    }
    return VK_FALSE;
}

// ---- instance

struct VkInst {
    void* lib = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger = nullptr;
    // Cleared when the instance was created with InstanceFlags::SwapchainPresent; surfaces then
    // never open the shared-memory presenter.
    bool shm_present = true;  // software adapters present through shared memory
    KV_INSTANCE_FNS(KV_DECLARE)

    ~VkInst() {
        // The messenger belongs to the instance, so it goes first.
        if (messenger != VK_NULL_HANDLE) {
            destroy_messenger(instance, messenger, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
        // The loader stays loaded: drivers register exit handlers.
    }
};

// Surface handle shared by the surface and its swapchains, so it goes last.
struct VkSurf {
    // The instance stays alive as long as any surface on it, so vkDestroySurfaceKHR always has its
    // instance.
    std::shared_ptr<VkInst> inst;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ~VkSurf() {
        if (surface != VK_NULL_HANDLE) {
            inst->vkDestroySurfaceKHR(inst->instance, surface, nullptr);
        }
    }
};

// ---- device state

struct Submission {
    // Taken from VkDev::next_serial; serials grow with each submission, so in_flight stays in
    // serial order.
    uint64_t serial = 0;
    // Signalled when the submission completes; retire checks it to free everything below.
    VkFence fence = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> cmds;
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> staging;
    std::vector<VkFramebuffer> framebuffers;
    // The recorded command buffers, held so whatever they refer to lives until the submission has
    // completed.
    std::vector<CommandBuffer> keep;
    std::vector<std::shared_ptr<void>> keep_objects;
};

struct VkDev {
    std::shared_ptr<VkInst> inst;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    // Set from the adapter's device type; it selects shared-memory presentation and host import.
    bool cpu = false;  // a software adapter
    // The adapter's maxImageDimension2D; frames for shared memory and hidden images are clamped to
    // it.
    uint32_t max_image_side = 0;
    // Host memory imported as buffers' memory (VK_EXT_external_memory_host): pointers
    // and sizes aligned to `host_alignment`.
    PFN_vkGetMemoryHostPointerPropertiesEXT vkGetMemoryHostPointerPropertiesEXT = nullptr;
    // Zero means host import is not available, and import_host refuses every span.
    VkDeviceSize host_alignment = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    KV_DEVICE_FNS(KV_DECLARE)

    std::map<std::pair<VkFormat, bool>, VkRenderPass> render_passes;  // (format, clear)
    // Oldest first: submissions are pushed in serial order, and retire and wait_serial look only
    // at the front.
    std::deque<Submission> in_flight;
    // Starts at 1 so that serial 0 means no submission: wait_serial(0) returns at once and
    // finished(0) is true.
    uint64_t next_serial = 1;
    // The highest serial retired so far; wait_serial stops once it reaches the serial asked for.
    uint64_t completed_serial = 0;

    // Queue writes recorded ahead of the next submit.
    VkCommandBuffer pending = VK_NULL_HANDLE;
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> pending_staging;
    std::vector<std::shared_ptr<void>> pending_keep;

    // A null device means creation failed, or the device was already destroyed after a missing
    // entry point, so nothing else exists. Otherwise everything in flight is retired before the
    // render passes, the pool and finally the device go.
    ~VkDev() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        shutdown();
        for (auto& [key, rp] : render_passes) {
            vkDestroyRenderPass(device, rp, nullptr);
        }
        if (pool != VK_NULL_HANDLE) {
            vkDestroyCommandPool(device, pool, nullptr);
        }
        vkDestroyDevice(device, nullptr);
    }

    // Each buffer is destroyed before its memory is freed, and the list is emptied so a second
    // call frees nothing twice.
    void free_staging(std::vector<std::pair<VkBuffer, VkDeviceMemory>>& list) {
        for (auto [b, m] : list) {
            vkDestroyBuffer(device, b, nullptr);
            vkFreeMemory(device, m, nullptr);
        }
        list.clear();
    }

    // Frees what finished submissions held; with `wait`, waits for all of them first.
    void retire(bool wait) {
        // Without `wait`, stops at the first unfinished fence even if later ones have signalled,
        // so retiring stays in serial order and completed_serial never skips a submission.
        while (!in_flight.empty()) {
            if (wait) {
                check(vkWaitForFences(device, 1, &in_flight.front().fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
            } else if (vkGetFenceStatus(device, in_flight.front().fence) != VK_SUCCESS) {
                break;
            }
            // Out of the list first: releasing what it kept may run destructors that
            // come back here.
            Submission s = std::move(in_flight.front());
            in_flight.pop_front();
            vkDestroyFence(device, s.fence, nullptr);
            if (!s.cmds.empty()) {
                vkFreeCommandBuffers(device, pool, static_cast<uint32_t>(s.cmds.size()), s.cmds.data());
            }
            free_staging(s.staging);
            for (VkFramebuffer fb : s.framebuffers) {
                vkDestroyFramebuffer(device, fb, nullptr);
            }
            completed_serial = std::max(completed_serial, s.serial);
        }
    }

    // Waits for everything and drops unsubmitted writes: what submissions and pending
    // writes keep alive refers back to this state.
    void shutdown() {
        vkDeviceWaitIdle(device);
        retire(true);
        if (pending != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(device, pool, 1, &pending);
            pending = VK_NULL_HANDLE;
        }
        free_staging(pending_staging);
        // The kept objects are moved out and released when `keep` leaves scope, after pending_keep
        // is already empty, so destructors that reach this state find it consistent.
        auto keep = std::move(pending_keep);
        pending_keep.clear();
    }

    // Waits on the oldest fence, then retires whatever has finished, until `serial` is completed
    // or nothing is in flight. Example: in flight 5, 6, 7 and wait_serial(6): fence 5 is waited
    // for, 5 (and 6, if done) retired, and fence 6 waited for if still needed. A serial never
    // submitted ends the loop once in_flight is empty.
    void wait_serial(uint64_t serial) {
        while (completed_serial < serial && !in_flight.empty()) {
            Submission& s = in_flight.front();
            check(vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
            retire(false);
        }
    }

    // A submission no longer in flight was retired once its fence had signalled.
    bool finished(uint64_t serial) {
        // A serial not handed out yet cannot have finished. Example: with next_serial 8,
        // finished(8) is false and finished(7) depends on its fence.
        if (serial >= next_serial) {
            return false;
        }
        for (const Submission& s : in_flight) {
            if (s.serial == serial) {
                // VK_NOT_READY means not finished; any other result but success throws through
                // check.
                VkResult r = vkGetFenceStatus(device, s.fence);
                if (r != VK_NOT_READY) {
                    check(r, "vkGetFenceStatus");
                }
                return r == VK_SUCCESS;
            }
        }
        // Below next_serial and no longer in flight, it was retired; serial 0 also ends here.
        return true;
    }

    // Tries every type with all of `want`, then every type with all of `fallback`; a fallback of 0
    // accepts any type the resource allows. Example: bits 0b0110 admit only types 1 and 2. Throws
    // Failure when none matches.
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback) const {
        for (VkMemoryPropertyFlags flags : {want, fallback}) {
            for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
                if ((bits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                    return i;
                }
            }
        }
        throw Failure("no suitable Vulkan memory type");
    }

    // Allocates exactly what the resource requires, in the first matching type; failure throws
    // through check.
    VkDeviceMemory allocate(VkMemoryRequirements req, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback) {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = req.size;
        info.memoryTypeIndex = memory_type(req.memoryTypeBits, want, fallback);
        VkDeviceMemory mem = VK_NULL_HANDLE;
        check(vkAllocateMemory(device, &info, nullptr, &mem), "vkAllocateMemory");
        return mem;
    }

    // A 2D image of one mip level and one sample, bound to device memory, in the
    // undefined layout.
    std::pair<VkImage, VkDeviceMemory> create_image(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage image = VK_NULL_HANDLE;
        // When native_call_fails reports true for this name, the call is skipped and
        // out-of-device-memory taken as its result, which throws.
        check(native_call_fails("vkCreateImage") ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                                 : vkCreateImage(device, &info, nullptr, &image),
              "vkCreateImage");
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        VkDeviceMemory mem = VK_NULL_HANDLE;
        // If allocation or binding throws, the image and any memory already allocated are freed
        // before the exception goes on, so nothing made here outlives the throw.
        try {
            mem = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
            check(vkBindImageMemory(device, image, mem, 0), "vkBindImageMemory");
        } catch (...) {
            vkDestroyImage(device, image, nullptr);
            if (mem != VK_NULL_HANDLE) vkFreeMemory(device, mem, nullptr);
            throw;
        }
        return {image, mem};
    }

    // A transfer-destination buffer over this process's memory `host`, or none when
    // the device cannot import it.
    std::optional<std::pair<VkBuffer, VkDeviceMemory>> import_host(std::span<std::byte> host) {
        // Preconditions for importing: the extension function loaded, a known alignment, a
        // non-empty span, and both address and size multiples of the alignment. Example: alignment
        // 4096 admits 8192 bytes at a 4096-aligned address but not 6000 bytes.
        if (vkGetMemoryHostPointerPropertiesEXT == nullptr || host_alignment == 0 || host.empty() ||
            reinterpret_cast<std::uintptr_t>(host.data()) % host_alignment != 0 || host.size() % host_alignment != 0) {
            return std::nullopt;
        }
        constexpr auto kind = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
        external.handleTypes = kind;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.pNext = &external;
        info.size = host.size();
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        // Failures here return none rather than throw: the caller then copies frames through a
        // buffer of its own.
        if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return std::nullopt;
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
        const VkResult r = native_call_fails("vkGetMemoryHostPointerPropertiesEXT")
                               ? VK_ERROR_INVALID_EXTERNAL_HANDLE
                               : vkGetMemoryHostPointerPropertiesEXT(device, kind, host.data(), &pointer);
        // The buffer's requirement must fit the imported range, and the driver must say which
        // memory types can take the pointer.
        if (req.size <= host.size() && r == VK_SUCCESS) {
            // Coherent: the frame is read through the host's own pointer, never mapped.
            const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            // A type must be allowed both by the buffer and by the host pointer, and be host
            // visible and coherent. Only the first such type is tried: the break below ends the
            // search whether or not it worked.
            for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
                if ((req.memoryTypeBits & pointer.memoryTypeBits & (1u << i)) == 0 ||
                    (memory.memoryTypes[i].propertyFlags & want) != want) {
                    continue;
                }
                VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
                import.handleType = kind;
                import.pHostPointer = host.data();
                VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
                alloc.pNext = &import;
                alloc.allocationSize = host.size();
                alloc.memoryTypeIndex = i;
                VkDeviceMemory mem = VK_NULL_HANDLE;
                if (vkAllocateMemory(device, &alloc, nullptr, &mem) == VK_SUCCESS) {
                    if (vkBindBufferMemory(device, buffer, mem, 0) == VK_SUCCESS) return std::pair{buffer, mem};
                    vkFreeMemory(device, mem, nullptr);
                }
                break;
            }
        }
        // Reached on every failure after the buffer was made, so the buffer never leaks out of
        // this call.
        vkDestroyBuffer(device, buffer, nullptr);
        return std::nullopt;
    }

    // A primary buffer from the device's pool, already begun for one submission; the caller
    // records into it and ends it.
    VkCommandBuffer new_command_buffer() {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        check(vkAllocateCommandBuffers(device, &info, &cb), "vkAllocateCommandBuffers");
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(vkBeginCommandBuffer(cb, &begin), "vkBeginCommandBuffer");
        return cb;
    }

    // The pending-writes command buffer, begun with a barrier that orders the writes
    // after earlier reads.
    VkCommandBuffer pending_commands() {
        if (pending == VK_NULL_HANDLE) {
            pending = new_command_buffer();
            vkCmdPipelineBarrier(pending, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        }
        return pending;
    }

    // At least 4 bytes, as a Vulkan buffer may not be empty, so a zero-length write still makes a
    // valid buffer.
    std::pair<VkBuffer, VkDeviceMemory> staging_buffer(std::span<const std::byte> data) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = std::max<VkDeviceSize>(data.size(), 4);
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        check(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        VkDeviceMemory mem = VK_NULL_HANDLE;
        try {
            mem = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        } catch (...) {
            vkDestroyBuffer(device, buffer, nullptr);
            throw;
        }
        // Listed before binding and mapping, so if those throw the buffer and memory are still
        // freed with the pending writes.
        pending_staging.emplace_back(buffer, mem);
        check(vkBindBufferMemory(device, buffer, mem, 0), "vkBindBufferMemory");
        void* p = nullptr;
        check(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory");
        std::memcpy(p, data.data(), data.size());
        vkUnmapMemory(device, mem);
        return {buffer, mem};
    }

    // Cached per (format, clear). A clearing pass starts from the undefined layout, discarding
    // what was there; a loading pass starts from the present layout, which surface images are kept
    // in between frames. Both end in the present layout. Pipelines are built against the clearing
    // pass; the loading pass is compatible with it, since load operations and layouts do not
    // affect render pass compatibility.
    VkRenderPass render_pass(VkFormat format, bool clear) {
        auto key = std::make_pair(format, clear);
        if (auto it = render_passes.find(key); it != render_passes.end()) {
            return it->second;
        }
        VkAttachmentDescription att{};
        att.format = format;
        att.samples = VK_SAMPLE_COUNT_1_BIT;
        att.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        att.initialLayout = clear ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        att.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        // The layout change waits for the acquire semaphore's stage.
        VkSubpassDependency dep{};
        dep.srcSubpass = VK_SUBPASS_EXTERNAL;
        dep.dstSubpass = 0;
        dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.srcAccessMask = 0;
        dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        info.attachmentCount = 1;
        info.pAttachments = &att;
        info.subpassCount = 1;
        info.pSubpasses = &sub;
        info.dependencyCount = 1;
        info.pDependencies = &dep;
        VkRenderPass rp = VK_NULL_HANDLE;
        check(vkCreateRenderPass(device, &info, nullptr, &rp), "vkCreateRenderPass");
        render_passes.emplace(key, rp);
        return rp;
    }
};

// TextureFormat values outside the switch give VK_FORMAT_UNDEFINED.
VkFormat vk_format(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
        case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
        case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
        case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
        case TextureFormat::R5G6B5Unorm: return VK_FORMAT_R5G6B5_UNORM_PACK16;
        case TextureFormat::A2R10G10B10Unorm: return VK_FORMAT_A2R10G10B10_UNORM_PACK32;
        case TextureFormat::A2B10G10R10Unorm: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    }
    return VK_FORMAT_UNDEFINED;
}

// Formats a surface may offer that this back end names; R8 is not among them, so a surface never
// reports it, and any other format is left out of the capabilities.
std::optional<TextureFormat> from_vk_format(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
        case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
        case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
        case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
        case VK_FORMAT_R5G6B5_UNORM_PACK16: return TextureFormat::R5G6B5Unorm;
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32: return TextureFormat::A2R10G10B10Unorm;
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return TextureFormat::A2B10G10R10Unorm;
        default: return std::nullopt;
    }
}

// ---- resources

class VkBufferImpl final : public Buffer {
public:
    // The Vulkan buffer is at least 4 bytes, while size() reports the size asked for. Memory
    // prefers device-local types and, with a fallback of 0, takes any type the buffer allows.
    VkBufferImpl(std::shared_ptr<VkDev> dev, const BufferDescriptor& desc) : dev_(std::move(dev)), size_(desc.size) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = std::max<uint64_t>(desc.size, 4);
        if (has(desc.usage, BufferUsage::CopySrc)) info.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        if (has(desc.usage, BufferUsage::CopyDst)) info.usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (has(desc.usage, BufferUsage::Index)) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        if (has(desc.usage, BufferUsage::Vertex)) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        check(dev_->vkCreateBuffer(dev_->device, &info, nullptr, &buffer), "vkCreateBuffer");
        VkMemoryRequirements req;
        dev_->vkGetBufferMemoryRequirements(dev_->device, buffer, &req);
        memory = dev_->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        check(dev_->vkBindBufferMemory(dev_->device, buffer, memory, 0), "vkBindBufferMemory");
    }
    // Memory is freed only if it was allocated; a constructor that threw never reaches here.
    ~VkBufferImpl() override {
        dev_->vkDestroyBuffer(dev_->device, buffer, nullptr);
        if (memory != VK_NULL_HANDLE) dev_->vkFreeMemory(dev_->device, memory, nullptr);
    }
    uint64_t size() const override { return size_; }

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    uint64_t size_;
};

struct Swapchain;
struct ShmChain;

// A texture owns its image only when created by native_create_texture; surface textures borrow a
// swapchain's or the shared-memory chain's image and leave it alone in the destructor.
class VkTextureImpl : public Texture {
public:
    VkTextureImpl(std::shared_ptr<VkDev> dev, Extent3d size, TextureFormat format)
        : dev(std::move(dev)), size_(size), format_(format) {}
    ~VkTextureImpl() override {
        if (owns_image) {
            dev->vkDestroyImage(dev->device, image, nullptr);
            dev->vkFreeMemory(dev->device, memory, nullptr);
        }
    }
    std::shared_ptr<TextureView> create_view(const TextureViewDescriptor& desc) override;
    Extent3d size() const override { return size_; }
    TextureFormat format() const override { return format_; }
    // True for images of either presentation path: a swapchain's, or the shared-memory chain's.
    bool is_surface_texture() const override { return swapchain != nullptr || shm != nullptr; }

    std::shared_ptr<VkDev> dev;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    bool owns_image = false;

    // Surface images only: of a swapchain, or of the shared-memory presentation.
    std::shared_ptr<Swapchain> swapchain;
    std::shared_ptr<ShmChain> shm;
    // Which swapchain image this is; it indexes the swapchain's semaphore and wait arrays.
    uint32_t image_index = 0;
    // Set on the first render pass into the texture, or at present when it was never drawn into,
    // so the acquire wait and present signal are added exactly once.
    bool rendered = false;

private:
    Extent3d size_;
    TextureFormat format_;
};

class VkViewImpl final : public TextureView {
public:
    // A 2D view of mip 0 and layer 0 in the texture's format. It holds the texture, so the image
    // outlives the view and any framebuffer made from it.
    VkViewImpl(std::shared_ptr<VkTextureImpl> texture) : texture(std::move(texture)) {
        auto& dev = *this->texture->dev;
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = this->texture->image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = vk_format(this->texture->format());
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        check(dev.vkCreateImageView(dev.device, &info, nullptr, &view), "vkCreateImageView");
    }
    ~VkViewImpl() override { texture->dev->vkDestroyImageView(texture->dev->device, view, nullptr); }
    bool is_surface_texture() const override { return texture->is_surface_texture(); }

    std::shared_ptr<VkTextureImpl> texture;
    VkImageView view = VK_NULL_HANDLE;
};

// The descriptor is not consulted: every view covers the whole texture.
std::shared_ptr<TextureView> VkTextureImpl::create_view(const TextureViewDescriptor&) {
    return std::make_shared<VkViewImpl>(std::static_pointer_cast<VkTextureImpl>(shared_from_this()));
}

// ClampToEdge, and any mode outside the switch, give clamp-to-edge. Anisotropy is off, and the
// border colour applies to no mode used here.
class VkSamplerImpl final : public Sampler {
public:
    VkSamplerImpl(std::shared_ptr<VkDev> dev, const SamplerDescriptor& d) : dev_(std::move(dev)) {
        auto address = [](AddressMode m) {
            switch (m) {
                case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
                case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
                case AddressMode::ClampToEdge: break;
            }
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        };
        auto filter = [](FilterMode m) { return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; };
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = filter(d.mag_filter);
        info.minFilter = filter(d.min_filter);
        info.mipmapMode = d.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = address(d.address_mode_u);
        info.addressModeV = address(d.address_mode_v);
        info.addressModeW = address(d.address_mode_w);
        info.minLod = d.lod_min_clamp;
        info.maxLod = d.lod_max_clamp;
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        check(dev_->vkCreateSampler(dev_->device, &info, nullptr, &sampler), "vkCreateSampler");
    }
    ~VkSamplerImpl() override { dev_->vkDestroySampler(dev_->device, sampler, nullptr); }
    VkSampler sampler = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
};

// Only vertex and fragment stages exist here; other bits of `s` are not mapped.
VkShaderStageFlags vk_stages(ShaderStages s) {
    VkShaderStageFlags f = 0;
    if (has(s, ShaderStages::Vertex)) f |= VK_SHADER_STAGE_VERTEX_BIT;
    if (has(s, ShaderStages::Fragment)) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
    return f;
}

// Each entry becomes a sampled image when it is a TextureBindingLayout and a sampler otherwise,
// with one descriptor. types keeps binding to descriptor type, which bind groups use to size their
// pools.
class VkBindGroupLayoutImpl final : public BindGroupLayout {
public:
    VkBindGroupLayoutImpl(std::shared_ptr<VkDev> dev, const BindGroupLayoutDescriptor& d) : dev_(std::move(dev)) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (const auto& e : d.entries) {
            VkDescriptorSetLayoutBinding b{};
            b.binding = e.binding;
            b.descriptorType = std::holds_alternative<TextureBindingLayout>(e.type) ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                                                    : VK_DESCRIPTOR_TYPE_SAMPLER;
            b.descriptorCount = 1;
            b.stageFlags = vk_stages(e.visibility);
            bindings.push_back(b);
            types.emplace(e.binding, b.descriptorType);
        }
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = static_cast<uint32_t>(bindings.size());
        info.pBindings = bindings.data();
        check(dev_->vkCreateDescriptorSetLayout(dev_->device, &info, nullptr, &layout), "vkCreateDescriptorSetLayout");
    }
    ~VkBindGroupLayoutImpl() override { dev_->vkDestroyDescriptorSetLayout(dev_->device, layout, nullptr); }
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::map<uint32_t, VkDescriptorType> types;

private:
    std::shared_ptr<VkDev> dev_;
};

class VkBindGroupImpl final : public BindGroup {
public:
    // Each bind group has a pool of its own, sized for exactly one set with one descriptor per
    // binding of its layout, so destroying the pool frees the set too.
    VkBindGroupImpl(std::shared_ptr<VkDev> dev, const BindGroupDescriptor& d) : dev_(std::move(dev)), desc_(d) {
        auto* layout = static_cast<VkBindGroupLayoutImpl*>(d.layout.get());
        std::vector<VkDescriptorPoolSize> sizes;
        for (auto [binding, type] : layout->types) {
            sizes.push_back({type, 1});
        }
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
        pool_info.pPoolSizes = sizes.data();
        check(dev_->vkCreateDescriptorPool(dev_->device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &layout->layout;
        check(dev_->vkAllocateDescriptorSets(dev_->device, &alloc, &set), "vkAllocateDescriptorSets");
        // Sized up front so the pointers stored in pImageInfo stay valid until
        // vkUpdateDescriptorSets.
        std::vector<VkDescriptorImageInfo> images(d.entries.size());
        std::vector<VkWriteDescriptorSet> writes;
        for (size_t i = 0; i < d.entries.size(); ++i) {
            const auto& e = d.entries[i];
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = set;
            w.dstBinding = e.binding;
            w.descriptorCount = 1;
            // A view is written as a sampled image in the shader-read layout that sampled textures
            // are kept in; anything else must be a sampler, or std::get throws.
            if (auto* view = std::get_if<std::shared_ptr<TextureView>>(&e.resource)) {
                images[i].imageView = static_cast<VkViewImpl*>(view->get())->view;
                images[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            } else {
                images[i].sampler =
                    static_cast<VkSamplerImpl*>(std::get<std::shared_ptr<Sampler>>(e.resource).get())->sampler;
                w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
            }
            w.pImageInfo = &images[i];
            writes.push_back(w);
        }
        dev_->vkUpdateDescriptorSets(dev_->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    }
    ~VkBindGroupImpl() override { dev_->vkDestroyDescriptorPool(dev_->device, pool, nullptr); }
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    BindGroupDescriptor desc_;  // keeps the views and samplers alive
};

class VkPipelineLayoutImpl final : public PipelineLayout {
public:
    // desc_ keeps the bind group layouts alive as long as this layout.
    VkPipelineLayoutImpl(std::shared_ptr<VkDev> dev, const PipelineLayoutDescriptor& d) : dev_(std::move(dev)), desc_(d) {
        std::vector<VkDescriptorSetLayout> sets;
        for (const auto& l : d.bind_group_layouts) {
            sets.push_back(static_cast<VkBindGroupLayoutImpl*>(l.get())->layout);
        }
        VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        info.setLayoutCount = static_cast<uint32_t>(sets.size());
        info.pSetLayouts = sets.data();
        check(dev_->vkCreatePipelineLayout(dev_->device, &info, nullptr, &layout), "vkCreatePipelineLayout");
    }
    ~VkPipelineLayoutImpl() override { dev_->vkDestroyPipelineLayout(dev_->device, layout, nullptr); }
    VkPipelineLayout layout = VK_NULL_HANDLE;

private:
    std::shared_ptr<VkDev> dev_;
    PipelineLayoutDescriptor desc_;
};

class VkShaderModuleImpl final : public ShaderModule {
public:
    VkShaderModuleImpl(std::shared_ptr<VkDev> dev, const ShaderModuleDescriptor& d) : dev_(std::move(dev)) {
        // Each stage needs its SPIR-V; an empty one throws Failure.
        vertex = make(d.source.spirv_vertex);
        fragment = make(d.source.spirv_fragment);
    }
    ~VkShaderModuleImpl() override {
        dev_->vkDestroyShaderModule(dev_->device, vertex, nullptr);
        dev_->vkDestroyShaderModule(dev_->device, fragment, nullptr);
    }
    VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;

private:
    VkShaderModule make(std::span<const uint32_t> words) {
        if (words.empty()) {
            throw Failure("shader module without SPIR-V");
        }
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = words.size_bytes();
        info.pCode = words.data();
        VkShaderModule m = VK_NULL_HANDLE;
        check(dev_->vkCreateShaderModule(dev_->device, &info, nullptr, &m), "vkCreateShaderModule");
        return m;
    }
    std::shared_ptr<VkDev> dev_;
};

// Factors outside the switch give VK_BLEND_FACTOR_ONE.
VkBlendFactor vk_blend(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
        case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
        case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
        case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    }
    return VK_BLEND_FACTOR_ONE;
}

// Operations outside the switch give VK_BLEND_OP_ADD.
VkBlendOp vk_blend_op(BlendOperation op) {
    switch (op) {
        case BlendOperation::Add: return VK_BLEND_OP_ADD;
        case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
        case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
        case BlendOperation::Min: return VK_BLEND_OP_MIN;
        case BlendOperation::Max: return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

// Only float formats are mapped; others give VK_FORMAT_UNDEFINED.
VkFormat vk_vertex_format(VertexFormat f) {
    switch (f) {
        case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
        case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
        case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
        case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
    return VK_FORMAT_UNDEFINED;
}

class VkPipelineImpl final : public RenderPipeline {
public:
    // The pipeline holds its layout, since record reads the Vulkan layout from it when binding
    // bind groups.
    VkPipelineImpl(std::shared_ptr<VkDev> dev, const RenderPipelineDescriptor& d) : layout(d.layout), dev_(std::move(dev)) {
        if (d.fragment.targets.size() != 1 || !d.layout || !d.vertex.module || !d.fragment.module) {
            throw Failure("a render pipeline needs a layout, both shader stages and one colour target");
        }
        auto* vs = static_cast<VkShaderModuleImpl*>(d.vertex.module.get());
        auto* fs = static_cast<VkShaderModuleImpl*>(d.fragment.module.get());
        VkPipelineShaderStageCreateInfo stages[2]{{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                  {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs->vertex;
        stages[0].pName = d.vertex.entry_point.c_str();
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs->fragment;
        stages[1].pName = d.fragment.entry_point.c_str();

        std::vector<VkVertexInputBindingDescription> bindings;
        std::vector<VkVertexInputAttributeDescription> attributes;
        // The binding number is the buffer's position in the list, so SetVertexBuffer's slot must
        // name that position.
        for (uint32_t i = 0; i < d.vertex.buffers.size(); ++i) {
            const auto& b = d.vertex.buffers[i];
            bindings.push_back({i, static_cast<uint32_t>(b.array_stride),
                                b.step_mode == VertexStepMode::Vertex ? VK_VERTEX_INPUT_RATE_VERTEX
                                                                      : VK_VERTEX_INPUT_RATE_INSTANCE});
            for (const auto& a : b.attributes) {
                attributes.push_back({a.shader_location, i, vk_vertex_format(a.format), static_cast<uint32_t>(a.offset)});
            }
        }
        VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
        vertex_input.pVertexBindingDescriptions = bindings.data();
        vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();

        VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = d.primitive.topology == PrimitiveTopology::TriangleList ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                                                                                    : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        // Primitive restart is on exactly when a strip index format is given.
        assembly.primitiveRestartEnable = d.primitive.strip_index_format ? VK_TRUE : VK_FALSE;

        // Counts only: viewport and scissor are dynamic and set at each render pass in record.
        VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;

        VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = !d.primitive.cull_mode                   ? VK_CULL_MODE_NONE
                          : *d.primitive.cull_mode == Face::Front ? VK_CULL_MODE_FRONT_BIT
                                                                  : VK_CULL_MODE_BACK_BIT;
        raster.frontFace = d.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                    : VK_FRONT_FACE_CLOCKWISE;
        raster.lineWidth = 1.0f;

        // The sample mask is cut to 32 bits; with one sample only its lowest bit matters.
        VkSampleMask mask = static_cast<VkSampleMask>(d.multisample.mask);
        VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        multisample.pSampleMask = &mask;
        multisample.alphaToCoverageEnable = d.multisample.alpha_to_coverage_enabled ? VK_TRUE : VK_FALSE;

        const auto& target = d.fragment.targets[0];
        VkPipelineColorBlendAttachmentState blend{};
        if (target.blend) {
            blend.blendEnable = VK_TRUE;
            blend.srcColorBlendFactor = vk_blend(target.blend->color.src_factor);
            blend.dstColorBlendFactor = vk_blend(target.blend->color.dst_factor);
            blend.colorBlendOp = vk_blend_op(target.blend->color.operation);
            blend.srcAlphaBlendFactor = vk_blend(target.blend->alpha.src_factor);
            blend.dstAlphaBlendFactor = vk_blend(target.blend->alpha.dst_factor);
            blend.alphaBlendOp = vk_blend_op(target.blend->alpha.operation);
        }
        // Keeps the four bits for red, green, blue and alpha.
        blend.colorWriteMask = static_cast<VkColorComponentFlags>(target.write_mask) & 15u;
        VkPipelineColorBlendStateCreateInfo color{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        color.attachmentCount = 1;
        color.pAttachments = &blend;

        VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;

        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &color;
        info.pDynamicState = &dynamic;
        info.layout = static_cast<VkPipelineLayoutImpl*>(d.layout.get())->layout;
        // Built against the clearing render pass of the target's format; the loading one is
        // compatible, so the pipeline serves both.
        info.renderPass = dev_->render_pass(vk_format(target.format), true);
        info.subpass = 0;
        check(dev_->vkCreateGraphicsPipelines(dev_->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              "vkCreateGraphicsPipelines");
    }
    ~VkPipelineImpl() override { dev_->vkDestroyPipeline(dev_->device, pipeline, nullptr); }
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<PipelineLayout> layout;

private:
    std::shared_ptr<VkDev> dev_;
};

// ---- swapchain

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

    // Waits for the device first, as the semaphores and swapchain may still be in use by a
    // submission or a present.
    ~Swapchain() {
        dev->vkDeviceWaitIdle(dev->device);
        for (VkSemaphore s : acquire) dev->vkDestroySemaphore(dev->device, s, nullptr);
        for (VkSemaphore s : present) dev->vkDestroySemaphore(dev->device, s, nullptr);
        if (spare != VK_NULL_HANDLE) dev->vkDestroySemaphore(dev->device, spare, nullptr);
        if (swapchain != VK_NULL_HANDLE) dev->vkDestroySwapchainKHR(dev->device, swapchain, nullptr);
    }

    // One binary semaphore; a creation failure throws through check.
    VkSemaphore semaphore() {
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore s = VK_NULL_HANDLE;
        check(dev->vkCreateSemaphore(dev->device, &info, nullptr, &s), "vkCreateSemaphore");
        return s;
    }
};

// The image presented through shared memory: a frame is drawn into it and copied into
// the presenter's segment, straight where the device imports the segments, else
// through a mapped buffer. One is enough, as a present returns once the copy is done.
// Kept in the present layout between frames, as swapchain images are. The image (and
// the buffer) may be larger than the frame, taken over from the chain of an earlier
// configuration; frames are drawn into its top left corner.
struct ShmChain {
    std::shared_ptr<VkDev> dev;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The image's size, which may be larger than `extent` when taken over from an earlier chain.
    VkExtent2D image_extent{};
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    std::size_t buffer_size = 0;
    // The buffer's memory, mapped when the buffer was made and left mapped; it is read after each
    // frame's copy.
    const std::byte* pixels = nullptr;
    TextureFormat format{};
    VkExtent2D extent{};  // the frame's
    bool shown = true;    // false: frames are drawn and not shown

    ~ShmChain() {
        dev->vkDeviceWaitIdle(dev->device);
        if (buffer != VK_NULL_HANDLE) dev->vkDestroyBuffer(dev->device, buffer, nullptr);
        if (buffer_memory != VK_NULL_HANDLE) dev->vkFreeMemory(dev->device, buffer_memory, nullptr);
        if (image != VK_NULL_HANDLE) dev->vkDestroyImage(dev->device, image, nullptr);
        if (memory != VK_NULL_HANDLE) dev->vkFreeMemory(dev->device, memory, nullptr);
    }

    // Four bytes per pixel of the frame, not of the image. Example: 640x480 gives 1,228,800 bytes.
    std::size_t frame_bytes() const { return std::size_t{extent.width} * extent.height * 4; }

    // Takes over `old`'s image, and its buffer with `buffer`, where this chain's frames
    // fit them and are not much smaller.
    void take(ShmChain& old, bool buffer) {
        // Less than a quarter. Example: an old 1000x1000 image (1,000,000 pixels) with a 400x400
        // frame (160,000, below 250,000) is not taken, and a new image is made; a 600x600 frame
        // (360,000) takes it.
        auto much_smaller = [](std::size_t size, std::size_t held) { return size < held / 4; };
        const VkExtent2D held = old.image_extent;
        if (old.dev == dev && old.format == format && old.image != VK_NULL_HANDLE && extent.width <= held.width &&
            extent.height <= held.height &&
            !much_smaller(std::size_t{extent.width} * extent.height, std::size_t{held.width} * held.height)) {
            image = std::exchange(old.image, VK_NULL_HANDLE);
            memory = std::exchange(old.memory, VK_NULL_HANDLE);
            image_extent = held;
        }
        // The buffer goes with its mapped pointer, and only to a chain on the same device that
        // copies through a buffer.
        if (buffer && old.dev == dev && old.buffer != VK_NULL_HANDLE && frame_bytes() <= old.buffer_size &&
            !much_smaller(frame_bytes(), old.buffer_size)) {
            this->buffer = std::exchange(old.buffer, VK_NULL_HANDLE);
            buffer_memory = std::exchange(old.buffer_memory, VK_NULL_HANDLE);
            buffer_size = old.buffer_size;
            pixels = old.pixels;
        }
    }
};

// ---- queue

class VkQueueImpl final : public Queue {
public:
    explicit VkQueueImpl(std::shared_ptr<VkDev> dev) : dev_(std::move(dev)) {}
    // Waits for all submissions and drops unsubmitted writes before the queue goes.
    ~VkQueueImpl() override { dev_->shutdown(); }

    // Records a copy from a new staging buffer into the pending commands; the staging buffer is
    // freed once the submission that carries the commands has been retired.
    void native_write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) override {
        auto& b = static_cast<VkBufferImpl&>(buffer);
        auto [staging, mem] = dev_->staging_buffer(data);
        VkBufferCopy region{0, offset, data.size()};
        dev_->vkCmdCopyBuffer(dev_->pending_commands(), staging, b.buffer, 1, &region);
    }

    void native_write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                              const ImageDataLayout& layout, Extent3d size) override {
        auto* t = static_cast<VkTextureImpl*>(dst.texture.get());
        uint32_t bpp = bytes_per_pixel(t->format());
        uint32_t row = layout.bytes_per_row.value_or(size.width * bpp);
        // Bytes up to the end of the last row's texels, so the last row's padding need not be
        // present. Example: width 10, height 4, 4 bytes per pixel, 64 bytes per row, offset 0: 64
        // × 3 + 40 = 232 bytes.
        uint64_t needed = layout.offset + uint64_t{row} * (size.height - 1) + uint64_t{size.width} * bpp;
        auto [staging, mem] = dev_->staging_buffer(data.subspan(layout.offset, needed - layout.offset));
        VkCommandBuffer cb = dev_->pending_commands();
        // Sampled textures are kept in the shader-read layout (see initialise_texture), so the
        // copy moves the image out of it and back.
        barrier(cb, t->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        // Counted in texels: 64 bytes per row at 4 bytes per pixel gives 16.
        region.bufferRowLength = row / bpp;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dst.mip_level, 0, 1};
        region.imageOffset = {static_cast<int32_t>(dst.origin_x), static_cast<int32_t>(dst.origin_y), 0};
        region.imageExtent = {size.width, size.height, 1};
        dev_->vkCmdCopyBufferToImage(cb, staging, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        barrier(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }

    // One colour image, mip 0 and layer 0, from one layout to another, with the given access masks
    // and stages.
    void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                 VkAccessFlags dst_access, VkPipelineStageFlags src, VkPipelineStageFlags dst) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.oldLayout = from;
        b.newLayout = to;
        b.srcAccessMask = src_access;
        b.dstAccessMask = dst_access;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        dev_->vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
    }

    // Layout of a new sampled texture: shader-read from the start, so every later
    // write and draw sees one known layout.
    void initialise_texture(VkTextureImpl& t) {
        barrier(dev_->pending_commands(), t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
                VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }

    // Pending writes go first in the same submission, ended with a barrier that makes their
    // transfer writes visible to vertex input, index and shader reads. Then each command buffer is
    // recorded into a Vulkan one of its own. The serial is taken before recording, as record
    // stores it as the serial that waits on a swapchain image's semaphore.
    SubmissionIndex native_submit(std::vector<CommandBuffer> buffers) override {
        Submission s;
        std::vector<VkSemaphore> waits, signals;
        std::vector<VkPipelineStageFlags> wait_stages;
        if (dev_->pending != VK_NULL_HANDLE) {
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
            dev_->vkCmdPipelineBarrier(dev_->pending, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 1,
                                       &mb, 0, nullptr, 0, nullptr);
            check(dev_->vkEndCommandBuffer(dev_->pending), "vkEndCommandBuffer");
            s.cmds.push_back(dev_->pending);
            dev_->pending = VK_NULL_HANDLE;
            s.staging = std::move(dev_->pending_staging);
            dev_->pending_staging.clear();
            s.keep_objects = std::move(dev_->pending_keep);
            dev_->pending_keep.clear();
        }
        s.serial = dev_->next_serial++;
        for (auto& buffer : buffers) {
            VkCommandBuffer cb = dev_->new_command_buffer();
            s.cmds.push_back(cb);
            record(cb, buffer, s, waits, wait_stages, signals);
            check(dev_->vkEndCommandBuffer(cb), "vkEndCommandBuffer");
            s.keep.push_back(std::move(buffer));
        }
        const SubmissionIndex index = s.serial;
        submit_batch(s, waits, wait_stages, signals);
        return index;
    }

    // A submission without a serial gets one here. On a failed submit its fence, command buffers,
    // staging buffers and framebuffers are freed before check throws; on success it joins
    // in_flight and whatever has finished is retired.
    void submit_batch(Submission& s, const std::vector<VkSemaphore>& waits,
                      const std::vector<VkPipelineStageFlags>& wait_stages, const std::vector<VkSemaphore>& signals) {
        if (s.serial == 0) {
            s.serial = dev_->next_serial++;
        }
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        check(dev_->vkCreateFence(dev_->device, &fence_info, nullptr, &s.fence), "vkCreateFence");
        VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        info.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
        info.pWaitSemaphores = waits.data();
        info.pWaitDstStageMask = wait_stages.data();
        info.commandBufferCount = static_cast<uint32_t>(s.cmds.size());
        info.pCommandBuffers = s.cmds.data();
        info.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
        info.pSignalSemaphores = signals.data();
        // When native_call_fails reports true, the submit is skipped and a lost device taken as
        // its result.
        VkResult r = native_call_fails("vkQueueSubmit") ? VK_ERROR_DEVICE_LOST
                                                        : dev_->vkQueueSubmit(dev_->queue, 1, &info, s.fence);
        if (r != VK_SUCCESS) {
            dev_->vkDestroyFence(dev_->device, s.fence, nullptr);
            if (!s.cmds.empty()) {
                dev_->vkFreeCommandBuffers(dev_->device, dev_->pool, static_cast<uint32_t>(s.cmds.size()), s.cmds.data());
            }
            dev_->free_staging(s.staging);
            for (VkFramebuffer fb : s.framebuffers) dev_->vkDestroyFramebuffer(dev_->device, fb, nullptr);
            check(r, "vkQueueSubmit");
        }
        dev_->in_flight.push_back(std::move(s));
        dev_->retire(false);
    }

    // A surface texture presented without being drawn into still needs the present
    // layout and the semaphore hand-over.
    void submit_present_transition(VkTextureImpl& t, VkSemaphore wait, VkSemaphore signal) {
        Submission s;
        s.serial = dev_->next_serial++;
        VkCommandBuffer cb = dev_->new_command_buffer();
        // From the undefined layout, discarding the contents, to the present layout.
        barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
        check(dev_->vkEndCommandBuffer(cb), "vkEndCommandBuffer");
        s.cmds.push_back(cb);
        // Waits on the acquire semaphore at the colour-output stage and signals the present
        // semaphore, as a drawn frame's submission does.
        submit_batch(s, {wait}, {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}, {signal});
    }

    // The serial most recently handed out; the next submission gets last_serial() + 1.
    uint64_t last_serial() const { return dev_->next_serial - 1; }

private:
    void record(VkCommandBuffer cb, const CommandBuffer& buffer, Submission& s, std::vector<VkSemaphore>& waits,
                std::vector<VkPipelineStageFlags>& wait_stages, std::vector<VkSemaphore>& signals);

    std::shared_ptr<VkDev> dev_;
};

// Only the first colour attachment of each pass is used. A swapchain image drawn into for the
// first time adds its acquire wait and present signal to this submission; later passes into it add
// nothing, through `rendered`.
void VkQueueImpl::record(VkCommandBuffer cb, const CommandBuffer& buffer, Submission& s,
                         std::vector<VkSemaphore>& waits, std::vector<VkPipelineStageFlags>& wait_stages,
                         std::vector<VkSemaphore>& signals) {
    for (const auto& pass : buffer.passes) {
        const auto& att = pass.desc.color_attachments[0];
        auto* view = static_cast<VkViewImpl*>(att.view.get());
        VkTextureImpl& t = *view->texture;
        if (!t.rendered) {
            t.rendered = true;
            if (t.swapchain) {
                // First use in this frame: wait for the image, signal its presentation.
                auto& sc = *t.swapchain;
                waits.push_back(sc.acquire[t.image_index]);
                wait_stages.push_back(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
                // This submission's serial, so next_image waits for it before the semaphore is
                // signalled again.
                sc.acquire_waited[t.image_index] = s.serial;
                signals.push_back(sc.present[t.image_index]);
            }
        }
        bool clear = att.load == LoadOp::Clear;
        // Clearing or loading pass, chosen by the attachment's load operation.
        VkRenderPass rp = dev_->render_pass(vk_format(t.format()), clear);
        Extent3d size = t.size();
        VkFramebufferCreateInfo fb_info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fb_info.renderPass = rp;
        fb_info.attachmentCount = 1;
        fb_info.pAttachments = &view->view;
        fb_info.width = size.width;
        fb_info.height = size.height;
        fb_info.layers = 1;
        VkFramebuffer fb = VK_NULL_HANDLE;
        check(dev_->vkCreateFramebuffer(dev_->device, &fb_info, nullptr, &fb), "vkCreateFramebuffer");
        // A framebuffer per pass, destroyed when the submission is retired.
        s.framebuffers.push_back(fb);

        VkClearValue clear_value{};
        clear_value.color.float32[0] = static_cast<float>(att.clear_value.r);
        clear_value.color.float32[1] = static_cast<float>(att.clear_value.g);
        clear_value.color.float32[2] = static_cast<float>(att.clear_value.b);
        clear_value.color.float32[3] = static_cast<float>(att.clear_value.a);
        VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        begin.renderPass = rp;
        begin.framebuffer = fb;
        begin.renderArea = {{0, 0}, {size.width, size.height}};
        // A loading pass takes no clear value, so none is passed.
        begin.clearValueCount = clear ? 1 : 0;
        begin.pClearValues = &clear_value;
        dev_->vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // A negative height keeps clip-space y pointing up, as in GL and WebGPU.
        VkViewport viewport{0.0f, static_cast<float>(size.height), static_cast<float>(size.width),
                            -static_cast<float>(size.height), 0.0f, 1.0f};
        VkRect2D scissor{{0, 0}, {size.width, size.height}};
        dev_->vkCmdSetViewport(cb, 0, 1, &viewport);
        dev_->vkCmdSetScissor(cb, 0, 1, &scissor);

        // The layout comes from the last SetPipeline, so a bind group set before any pipeline in
        // this pass throws.
        VkPipelineLayout layout = VK_NULL_HANDLE;
        for (const auto& command : pass.commands) {
            if (auto* c = std::get_if<cmd::SetPipeline>(&command)) {
                auto* p = static_cast<VkPipelineImpl*>(c->pipeline.get());
                dev_->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
                layout = static_cast<VkPipelineLayoutImpl*>(p->layout.get())->layout;
            } else if (auto* g = std::get_if<cmd::SetBindGroup>(&command)) {
                if (layout == VK_NULL_HANDLE) {
                    throw Failure("set_bind_group before set_pipeline");
                }
                VkDescriptorSet set = static_cast<VkBindGroupImpl*>(g->group.get())->set;
                dev_->vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, g->index, 1, &set, 0, nullptr);
            } else if (auto* v = std::get_if<cmd::SetVertexBuffer>(&command)) {
                VkBuffer b = static_cast<VkBufferImpl*>(v->buffer.get())->buffer;
                VkDeviceSize offset = v->offset;
                dev_->vkCmdBindVertexBuffers(cb, v->slot, 1, &b, &offset);
            } else if (auto* i = std::get_if<cmd::SetIndexBuffer>(&command)) {
                dev_->vkCmdBindIndexBuffer(cb, static_cast<VkBufferImpl*>(i->buffer.get())->buffer, i->offset,
                                           i->format == IndexFormat::Uint32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
            } else if (auto* d = std::get_if<cmd::DrawIndexed>(&command)) {
                // Draws with no indices or instances are skipped.
                if (d->index_count > 0 && d->instance_count > 0) {
                    dev_->vkCmdDrawIndexed(cb, d->index_count, d->instance_count, d->first_index, d->base_vertex,
                                           d->first_instance);
                }
            }
        }
        dev_->vkCmdEndRenderPass(cb);
    }
}

// ---- device

class VkDeviceImpl final : public Device {
public:
    VkDeviceImpl(std::shared_ptr<VkDev> dev, std::shared_ptr<VkQueueImpl> queue)
        : dev(std::move(dev)), queue(std::move(queue)) {}
    // Waits for all submissions and drops unsubmitted writes before the device goes.
    ~VkDeviceImpl() override { dev->shutdown(); }

    std::shared_ptr<Buffer> native_create_buffer(const BufferDescriptor& desc) override {
        return std::make_shared<VkBufferImpl>(dev, desc);
    }

    // The new texture's layout change is recorded into the pending writes, and the texture is held
    // in pending_keep until that submission is retired, so its image outlives the barrier.
    std::shared_ptr<Texture> native_create_texture(const TextureDescriptor& d) override {
        auto t = std::make_shared<VkTextureImpl>(dev, d.size, d.format);
        VkImageUsageFlags usage = 0;
        if (has(d.usage, TextureUsage::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (has(d.usage, TextureUsage::CopyDst)) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (has(d.usage, TextureUsage::TextureBinding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        std::tie(t->image, t->memory) =
            dev->create_image(vk_format(d.format), {d.size.width, d.size.height}, usage);
        t->owns_image = true;
        queue->initialise_texture(*t);
        dev->pending_keep.push_back(t);
        return t;
    }

    std::shared_ptr<Sampler> create_sampler(const SamplerDescriptor& d) override {
        return std::make_shared<VkSamplerImpl>(dev, d);
    }
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& d) override {
        return std::make_shared<VkBindGroupLayoutImpl>(dev, d);
    }
    std::shared_ptr<BindGroup> create_bind_group(const BindGroupDescriptor& d) override {
        return std::make_shared<VkBindGroupImpl>(dev, d);
    }
    std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& d) override {
        return std::make_shared<VkPipelineLayoutImpl>(dev, d);
    }
    std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& d) override {
        return std::make_shared<VkShaderModuleImpl>(dev, d);
    }
    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& d) override {
        return std::make_shared<VkPipelineImpl>(dev, d);
    }
    // Maintain::Wait waits for every submission; otherwise only finished ones are retired.
    void poll(Maintain maintain) override { dev->retire(maintain == Maintain::Wait); }
    void wait_for(SubmissionIndex index) override { dev->wait_serial(index); }
    bool finished(SubmissionIndex index) const override { return dev->finished(index); }
    Backend backend() const override { return Backend::Vulkan; }
    Limits limits() const override { return {dev->max_image_side}; }

    std::shared_ptr<VkDev> dev;
    std::shared_ptr<VkQueueImpl> queue;
};

// ---- adapter

class VkAdapterImpl final : public Adapter {
public:
    // Name, device type and largest 2D image side are read once here.
    VkAdapterImpl(std::shared_ptr<VkInst> inst, VkPhysicalDevice physical, uint32_t family)
        : inst(std::move(inst)), physical(physical), family(family) {
        VkPhysicalDeviceProperties props;
        this->inst->vkGetPhysicalDeviceProperties(physical, &props);
        name = props.deviceName;
        cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        max_image_side = props.limits.maxImageDimension2D;
    }

    AdapterInfo get_info() const override { return {name, Backend::Vulkan}; }

    // Asks the driver for the device's extension list on each call.
    bool offers(const char* extension) const {
        uint32_t n = 0;
        inst->vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> exts(n);
        inst->vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, exts.data());
        return std::any_of(exts.begin(), exts.end(),
                           [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, extension) == 0; });
    }

    // One queue from the chosen family; the swapchain extension is always enabled, host-memory
    // import only for a software adapter that offers it.
    std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError> request_device(
        const DeviceDescriptor&) override {
        auto dev = std::make_shared<VkDev>();
        dev->inst = inst;
        dev->physical = physical;
        dev->family = family;
        dev->cpu = cpu;
        dev->max_image_side = max_image_side;
        inst->vkGetPhysicalDeviceMemoryProperties(physical, &dev->memory);
        float priority = 1.0f;
        VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        q.queueFamilyIndex = family;
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
        std::vector<const char*> extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        // A software adapter's frames are copied straight into shared memory.
        const bool host_import = cpu && offers(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
        if (host_import) extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
        VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &q;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        VkResult r = inst->vkCreateDevice(physical, &info, nullptr, &dev->device);
        if (r != VK_SUCCESS) {
            // Cleared so that ~VkDev returns early and does not destroy a device that was never
            // made.
            dev->device = VK_NULL_HANDLE;
            return std::unexpected(RequestDeviceError(fmt::format("vkCreateDevice failed: {}", result_name(r))));
        }
        bool missing = false;
// Every device entry point is looked up; any null one sets `missing`.
#define KV_LOAD_DEVICE(fn)                                                                          \
    dev->fn = reinterpret_cast<PFN_##fn>(inst->vkGetDeviceProcAddr(dev->device, #fn));              \
    missing = missing || dev->fn == nullptr;
        KV_DEVICE_FNS(KV_LOAD_DEVICE)
#undef KV_LOAD_DEVICE
        if (missing || dev->vkDestroyDevice == nullptr) {
            if (dev->vkDestroyDevice != nullptr) {
                dev->vkDestroyDevice(dev->device, nullptr);
            }
            dev->device = VK_NULL_HANDLE;
            return std::unexpected(RequestDeviceError("a Vulkan device entry point is missing"));
        }
        // The import alignment and the host-pointer query come from the extension; without them
        // import_host refuses every span.
        if (host_import) {
            VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
            VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
            props.pNext = &host;
            inst->vkGetPhysicalDeviceProperties2(physical, &props);
            dev->host_alignment = host.minImportedHostPointerAlignment;
            dev->vkGetMemoryHostPointerPropertiesEXT = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
                inst->vkGetDeviceProcAddr(dev->device, "vkGetMemoryHostPointerPropertiesEXT"));
        }
        dev->vkGetDeviceQueue(dev->device, family, 0, &dev->queue);
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool.queueFamilyIndex = family;
        // The device is not cleared here, so ~VkDev destroys it when `dev` goes.
        if (VkResult pr = dev->vkCreateCommandPool(dev->device, &pool, nullptr, &dev->pool); pr != VK_SUCCESS) {
            return std::unexpected(RequestDeviceError(fmt::format("vkCreateCommandPool failed: {}", result_name(pr))));
        }
        auto queue = std::make_shared<VkQueueImpl>(dev);
        auto device = std::make_shared<VkDeviceImpl>(dev, queue);
        return std::make_pair(std::shared_ptr<Device>(device), std::shared_ptr<Queue>(queue));
    }

    std::shared_ptr<VkInst> inst;
    VkPhysicalDevice physical;
    uint32_t family;
    std::string name;
    bool cpu = false;
    uint32_t max_image_side = 0;
};

// ---- surface

class VkSurfaceImpl final : public SurfaceBackend {
public:
    // The surface holds the display's name and the window, for opening the shared-memory presenter
    // later.
    VkSurfaceImpl(std::shared_ptr<VkSurf> surf, std::string display_name, uint32_t window)
        : surf_(std::move(surf)), display_name_(std::move(display_name)), window_(window) {}
    // Presentation state goes first, then the buffers over the segments, while the presenter whose
    // segments they import still exists.
    ~VkSurfaceImpl() override {
        swapchain_.reset();
        shm_chain_.reset();
        free_targets();
    }
    VkSurfaceKHR surface() const { return surf_->surface; }

    // Lists only formats this back end names and in the sRGB nonlinear colour space, each once.
    // Example: a format listed twice with two colour spaces appears once, or not at all if neither
    // space is sRGB nonlinear.
    SurfaceCapabilities capabilities(const Adapter& adapter) const override {
        const auto& a = static_cast<const VkAdapterImpl&>(adapter);
        auto& inst = *surf_->inst;
        SurfaceCapabilities caps;
        uint32_t n = 0;
        inst.vkGetPhysicalDeviceSurfaceFormatsKHR(a.physical, surf_->surface, &n, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(n);
        inst.vkGetPhysicalDeviceSurfaceFormatsKHR(a.physical, surf_->surface, &n, formats.data());
        for (const auto& f : formats) {
            auto format = from_vk_format(f.format);
            if (!format) KLOG_DEBUG("surface format {} (colour space {}) not used", static_cast<int>(f.format),
                                    static_cast<int>(f.colorSpace));
            if (format && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
                std::find(caps.formats.begin(), caps.formats.end(), *format) == caps.formats.end()) {
                caps.formats.push_back(*format);
            }
        }
        // Frames put through shared memory are 8-bit BGRX whatever the window's depth
        // (the software driver may offer no format for a 16-bit window).
        const bool bgra = std::any_of(caps.formats.begin(), caps.formats.end(), [](TextureFormat f) {
            return f == TextureFormat::Bgra8Unorm || f == TextureFormat::Bgra8UnormSrgb;
        });
        // Inserted at the front, so a software adapter that presents through shared memory lists
        // BGRA first.
        if (!bgra && a.cpu && presenter() != nullptr) {
            caps.formats.insert(caps.formats.begin(), {TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8Unorm});
        }
        n = 0;
        inst.vkGetPhysicalDeviceSurfacePresentModesKHR(a.physical, surf_->surface, &n, nullptr);
        std::vector<VkPresentModeKHR> modes(n);
        inst.vkGetPhysicalDeviceSurfacePresentModesKHR(a.physical, surf_->surface, &n, modes.data());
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
        // Checked in the order of the table, so Opaque comes first when offered.
        for (auto [bit, mode] : alpha) {
            if ((sc.supportedCompositeAlpha & bit) != 0) {
                caps.alpha_modes.push_back(mode);
            }
        }
        return caps;
    }

    void configure(const Device& device, const SurfaceConfiguration& config) override {
        const auto& d = static_cast<const VkDeviceImpl&>(device);
        // The device's queue is the one every later submission and present of this surface goes
        // to.
        configure(d.dev, d.queue, config);
    }

    // Waits for the device and retires everything first, so no submission still refers to images
    // about to be replaced. Then it checks the alpha and present modes, throwing Failure when the
    // surface does not offer one, and tries shared memory, a hidden image and the swapchain, in
    // that order.
    void configure(const std::shared_ptr<VkDev>& dev, const std::shared_ptr<VkQueueImpl>& queue,
                   const SurfaceConfiguration& config) {
        auto& inst = *surf_->inst;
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
            throw Failure(fmt::format("present mode {} is not offered by the surface",
                                      present_mode_name(config.present_mode)));
        }
        // As in the presenter: one image more than the frame latency, within the surface's limits,
        // with maxImageCount 0 meaning no upper limit.
        uint32_t count = std::max(sc.minImageCount, config.desired_maximum_frame_latency + 1);
        if (sc.maxImageCount != 0) {
            count = std::min(count, sc.maxImageCount);
        }
        // Clamped to the surface's range. Example: 5000x300 with a maximum of 4096x4096 gives
        // 4096x300. A window reporting a zero maximum gives a zero side and throws.
        VkExtent2D extent{std::clamp(config.width, sc.minImageExtent.width, sc.maxImageExtent.width),
                          std::clamp(config.height, sc.minImageExtent.height, sc.maxImageExtent.height)};
        if (extent.width == 0 || extent.height == 0) {
            throw Failure("the window has no area to present into");
        }
        // Its image and buffers serve the next chain where they fit.
        std::shared_ptr<ShmChain> old = std::move(shm_chain_);
        // Stored before any path is taken, so a later fall-back can configure again with the same
        // arguments.
        configured_ = Configured{dev, queue, config};
        // Shared memory takes frames of the configured size (the driver's surface asks
        // for the window's), within what the device serves.
        const VkExtent2D frame{std::clamp(config.width, 1u, dev->max_image_side),
                               std::clamp(config.height, 1u, dev->max_image_side)};
        if (configure_shm(dev, queue, config.format, frame, old)) {
            return;
        }
        if (extent.width > dev->max_image_side || extent.height > dev->max_image_side) {
            // The driver's swapchain must have the window's size, which the device
            // cannot serve: frames are drawn into an image of the configured size and
            // not shown until the window is smaller.
            KLOG_DEBUG("the window ({}x{}) is larger than the device serves: frames are not shown", extent.width,
                       extent.height);
            auto hidden = own_image(dev, config.format, frame, old);
            hidden->shown = false;
            use_own_image(dev, queue, std::move(hidden));
            return;
        }
        // Whatever the earlier chain held is freed before the swapchain is made.
        old.reset();
        auto next = std::make_shared<Swapchain>();
        next->dev = dev;
        next->surf = surf_;
        next->format = config.format;
        next->extent = extent;
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surf_->surface;
        info.minImageCount = count;
        info.imageFormat = vk_format(config.format);
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = sc.currentTransform;
        info.compositeAlpha = alpha;
        info.presentMode = mode;
        info.clipped = VK_TRUE;
        // A previous swapchain is named as the old one, so the driver can hand the window over.
        info.oldSwapchain = swapchain_ ? swapchain_->swapchain : VK_NULL_HANDLE;
        check(dev->vkCreateSwapchainKHR(dev->device, &info, nullptr, &next->swapchain), "vkCreateSwapchainKHR");
        // ahead_ names an image of the old swapchain, so it goes before it.
        ahead_.reset();
        swapchain_.reset();  // the retired one goes now; nothing of it is in flight
        n = 0;
        dev->vkGetSwapchainImagesKHR(dev->device, next->swapchain, &n, nullptr);
        next->images.resize(n);
        dev->vkGetSwapchainImagesKHR(dev->device, next->swapchain, &n, next->images.data());
        for (uint32_t i = 0; i < n; ++i) {
            next->acquire.push_back(next->semaphore());
            next->present.push_back(next->semaphore());
        }
        next->acquire_waited.assign(n, 0);
        next->spare = next->semaphore();
        swapchain_ = std::move(next);
        queue_ = queue;
        KLOG_DEBUG("swapchain {}x{} with {} images", extent.width, extent.height, n);
    }

    // A failed shared-memory presenter is dropped here, and the surface configured again through
    // the swapchain, before a texture is handed out.
    std::expected<SurfaceTexture, SurfaceError> acquire() override {
        if (shm_chain_ && shm_chain_->shown && shm_->failed()) {
            fall_back_from_shm();
        }
        // The chain's one image is handed out every frame, borrowed by the texture and never
        // waited for; the surface itself is kept alive as the texture's owner.
        if (shm_chain_) {
            auto& chain = *shm_chain_;
            auto t = std::make_shared<VkTextureImpl>(chain.dev, Extent3d{chain.extent.width, chain.extent.height, 1},
                                                     chain.format);
            t->image = chain.image;
            t->shm = shm_chain_;
            SurfaceTexture out;
            out.texture = t;
            out.owner = shared_from_this();
            return out;
        }
        // No swapchain and no chain means the last configure threw before either was set.
        if (!swapchain_) return std::unexpected(SurfaceError::Lost);  // a configure failed
        auto& sc = *swapchain_;
        uint32_t index = 0;
        VkResult r = VK_SUCCESS;
        if (ahead_) {
            index = ahead_->index;
            r = ahead_->result;
            ahead_.reset();
        } else {
            r = next_image(1'000'000'000ull, index);
        }
        switch (r) {
            case VK_SUCCESS:
            case VK_SUBOPTIMAL_KHR: break;
            case VK_TIMEOUT:
            case VK_NOT_READY: return std::unexpected(SurfaceError::Timeout);
            case VK_ERROR_OUT_OF_DATE_KHR: return std::unexpected(SurfaceError::Outdated);
            case VK_ERROR_SURFACE_LOST_KHR:
            case VK_ERROR_DEVICE_LOST: return std::unexpected(SurfaceError::Lost);
            case VK_ERROR_OUT_OF_HOST_MEMORY:
            case VK_ERROR_OUT_OF_DEVICE_MEMORY: return std::unexpected(SurfaceError::OutOfMemory);
            default: return std::unexpected(SurfaceError::Lost);
        }
        auto t = std::make_shared<VkTextureImpl>(sc.dev, Extent3d{sc.extent.width, sc.extent.height, 1}, sc.format);
        t->image = sc.images[index];
        t->swapchain = swapchain_;
        t->image_index = index;
        SurfaceTexture out;
        out.texture = t;
        out.suboptimal = r == VK_SUBOPTIMAL_KHR;
        out.owner = shared_from_this();
        return out;
    }

    void present(SurfaceTexture& texture) override {
        auto* t = static_cast<VkTextureImpl*>(texture.texture.get());
        // A chain texture is copied out only when frames are shown; a hidden image's frames are
        // drawn and dropped.
        if (t->shm) {
            if (t->shm->shown) present_shm(*t);
            texture.texture.reset();
            return;
        }
        auto& sc = *t->swapchain;
        // An image never drawn into still gets the transition submission that hands its acquire
        // semaphore to its present semaphore; the serial it takes is recorded as the acquire
        // semaphore's last wait.
        if (!t->rendered) {
            t->rendered = true;
            sc.acquire_waited[t->image_index] = queue_->last_serial() + 1;
            queue_->submit_present_transition(*t, sc.acquire[t->image_index], sc.present[t->image_index]);
        }
        // An image acquired and never waited on leaves zero behind, so next_image has no
        // submission to wait for.
        if (sc.acquire_waited[t->image_index] == UINT64_MAX) {
            sc.acquire_waited[t->image_index] = 0;
        }
        VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &sc.present[t->image_index];
        info.swapchainCount = 1;
        info.pSwapchains = &sc.swapchain;
        info.pImageIndices = &t->image_index;
        VkResult r = sc.dev->vkQueuePresentKHR(sc.dev->queue, &info);
        // Out of date or lost shows at the next acquire.
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR && r != VK_ERROR_OUT_OF_DATE_KHR && r != VK_ERROR_SURFACE_LOST_KHR) {
            check(r, "vkQueuePresentKHR");
        }
        // Compared before the texture is released, as releasing it may drop the last hold on an
        // older swapchain and on the texture itself.
        const bool current = t->swapchain == swapchain_;
        texture.texture.reset();
        // The next image is asked for now, without waiting: a driver that asks the X
        // server for the window's size on every acquire (the software ones do) then
        // makes that round trip here rather than at the start of the next frame, which
        // may be a key's echo. An image that is not free at once is asked for then.
        if (r == VK_SUCCESS && current && swapchain_->dev->finished(swapchain_->spare_waited)) {
            uint32_t index = 0;
            VkResult next = next_image(0, index);
            if (next == VK_SUCCESS || next == VK_SUBOPTIMAL_KHR) ahead_ = Acquired{index, next};
        }
    }

private:
    struct Acquired {
        uint32_t index;
        VkResult result;
    };

    // A software adapter's frames go to the window through shared memory when the X
    // server can take them so: its swapchain would send each frame through the socket,
    // on this thread, while the server reads it. Otherwise (or once that fails) the
    // swapchain presents.
    bool configure_shm(const std::shared_ptr<VkDev>& dev, const std::shared_ptr<VkQueueImpl>& queue,
                       TextureFormat format, VkExtent2D extent, std::shared_ptr<ShmChain>& old) {
        // Only a software adapter, only when the instance allows it, and only for BGRA formats,
        // which the frames put through shared memory use.
        if (!dev->cpu || !surf_->inst->shm_present || (format != TextureFormat::Bgra8Unorm &&
                                                       format != TextureFormat::Bgra8UnormSrgb)) {
            return false;
        }
        if (presenter() == nullptr) {
            return false;
        }
        // Frames are copied straight into the segments where the device imports them.
        const bool in_place = shm_in_place_ && dev->vkGetMemoryHostPointerPropertiesEXT != nullptr;
        // Buffers over the segments are dropped when the device changed or the segments will not
        // hold the new frame; the resize below may replace the segments.
        if (targets_dev_ != dev || !shm_->fits(extent.width, extent.height, in_place)) free_targets();
        // A resize the presenter cannot serve drops it for good, and configure goes on to the
        // swapchain.
        if (!shm_->resize(extent.width, extent.height, in_place)) {
            drop_shm();
            return false;
        }
        // An import failure turns in-place copies off for this surface, and the segments are sized
        // again for copies through a buffer.
        if (in_place && shm_targets_.empty() && !import_segments(dev)) {
            KLOG_DEBUG("the device does not import the shared memory: frames are copied through a buffer");
            shm_in_place_ = false;
            if (!shm_->resize(extent.width, extent.height, false)) {
                drop_shm();
                return false;
            }
        }
        // A buffer of the chain's own is needed only when no segment was imported.
        const bool buffer = shm_targets_.empty();
        auto chain = own_image(dev, format, extent, old, buffer);
        ShmChain& img = *chain;
        // Made only if none was taken over. Cached host memory is preferred, as the processor
        // reads every frame from it; coherent host-visible memory is required.
        if (buffer && img.buffer == VK_NULL_HANDLE) {
            VkBufferCreateInfo binfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
            binfo.size = img.frame_bytes();
            binfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            binfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
            check(dev->vkCreateBuffer(dev->device, &binfo, nullptr, &img.buffer), "vkCreateBuffer");
            img.buffer_size = img.frame_bytes();
            VkMemoryRequirements req;
            dev->vkGetBufferMemoryRequirements(dev->device, img.buffer, &req);
            const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            img.buffer_memory = dev->allocate(req, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host);
            check(dev->vkBindBufferMemory(dev->device, img.buffer, img.buffer_memory, 0), "vkBindBufferMemory");
            void* p = nullptr;
            check(dev->vkMapMemory(dev->device, img.buffer_memory, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory");
            img.pixels = static_cast<const std::byte*>(p);
        }
        use_own_image(dev, queue, std::move(chain));
        KLOG_DEBUG("shared-memory presentation {}x{}{}", extent.width, extent.height,
                   buffer ? "" : ", copied straight into the segments");
        return true;
    }

    // Buffers over the presenter's segments; false (and none) when the device does
    // not import one of them.
    bool import_segments(const std::shared_ptr<VkDev>& dev) {
        // The device is recorded first, so free_targets can release whatever was imported before a
        // failure.
        targets_dev_ = dev;
        for (std::size_t i = 0; i < shm_->segment_count(); ++i) {
            const std::span<std::byte> segment = shm_->segment(i);
            auto imported = dev->import_host(segment);
            if (!imported) {
                free_targets();
                return false;
            }
            shm_targets_.push_back({segment.data(), imported->first, imported->second});
        }
        // A presenter with no segments gives false, as nothing was imported.
        return !shm_targets_.empty();
    }

    // Before the segments go: the device's memory must not outlive what it imported.
    void free_targets() {
        if (targets_dev_ && !shm_targets_.empty()) {
            auto& dev = *targets_dev_;
            dev.vkDeviceWaitIdle(dev.device);
            for (const ShmTarget& t : shm_targets_) {
                dev.vkDestroyBuffer(dev.device, t.buffer, nullptr);
                dev.vkFreeMemory(dev.device, t.memory, nullptr);
            }
        }
        shm_targets_.clear();
        targets_dev_.reset();
    }

    // An image of this surface's own, drawn into instead of a swapchain's: `old`'s
    // where the frames fit it, and with `buffer` the buffer a frame is copied into.
    // What it does not give goes first (unless it is still in use).
    std::shared_ptr<ShmChain> own_image(const std::shared_ptr<VkDev>& dev, TextureFormat format, VkExtent2D extent,
                                        std::shared_ptr<ShmChain>& old, bool buffer = false) {
        auto chain = std::make_shared<ShmChain>();
        chain->dev = dev;
        chain->format = format;
        chain->extent = extent;
        if (old) chain->take(*old, buffer);
        // The old chain is released here, so what it did not give is freed before a new image is
        // made, unless something else still holds it.
        old.reset();
        if (chain->image == VK_NULL_HANDLE) {
            std::tie(chain->image, chain->memory) = dev->create_image(
                vk_format(format), extent, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
            chain->image_extent = extent;
        }
        return chain;
    }

    // The image is moved to the present layout, which the loading render pass and present_shm both
    // expect it in; the swapchain and any image taken ahead are dropped.
    void use_own_image(const std::shared_ptr<VkDev>& dev, const std::shared_ptr<VkQueueImpl>& queue,
                       std::shared_ptr<ShmChain> chain) {
        queue->barrier(dev->pending_commands(), chain->image, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
        dev->pending_keep.push_back(chain);  // until that barrier is submitted
        ahead_.reset();
        swapchain_.reset();
        shm_chain_ = std::move(chain);
        queue_ = queue;
    }

    // The frame is copied into the next segment (or into the image's buffer, and once
    // that is done, into the next segment), which is put into the window.
    void present_shm(VkTextureImpl& t) {
        if (t.shm != shm_chain_) return;  // drawn before the surface was configured anew
        const ShmChain& img = *t.shm;
        auto& dev = *img.dev;
        VkBuffer buffer = img.buffer;
        // With imported segments, the copy goes straight to the buffer over the segment the
        // presenter gives for this frame.
        if (!shm_targets_.empty()) {
            // Once the server has finished reading it.
            const std::span<std::byte> segment = shm_->frame();
            auto it = std::find_if(shm_targets_.begin(), shm_targets_.end(),
                                   [&](const ShmTarget& target) { return target.data == segment.data(); });
            if (segment.empty() || it == shm_targets_.end()) return;  // failed: the next acquire falls back
            buffer = it->buffer;
        }
        Submission s;
        s.serial = dev.next_serial++;
        VkCommandBuffer cb = dev.new_command_buffer();
        s.cmds.push_back(cb);
        // Out of the present layout for the copy and back into it, so the next frame's loading
        // pass finds the layout it expects.
        queue_->barrier(cb, img.image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Only the frame's top left corner, as the image may be larger than the frame.
        region.imageExtent = {img.extent.width, img.extent.height, 1};
        dev.vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        queue_->barrier(cb, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                        VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
        // Makes the copy's writes visible to the host before the processor reads them.
        VkBufferMemoryBarrier host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.buffer = buffer;
        host.size = VK_WHOLE_SIZE;
        dev.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                                 &host, 0, nullptr);
        check(dev.vkEndCommandBuffer(cb), "vkEndCommandBuffer");
        const uint64_t serial = s.serial;
        queue_->submit_batch(s, {}, {}, {});
        // Waited for, as the single image and buffer are reused at the next frame.
        dev.wait_serial(serial);
        if (!shm_targets_.empty()) {
            shm_->put_in_place();
        } else {
            shm_->put({img.pixels, img.frame_bytes()});
        }
        // The first frame is waited for, so that what the log says is what happens.
        if (!shm_confirmed_ && shm_->confirm()) {
            shm_confirmed_ = true;
            KLOG_INFO("Presenting through MIT-SHM{}", shm_->passes_fds() ? "" : " (System V segments)");
        }
    }

    // The one way out of shared-memory presentation: a put the server refused (or a
    // resize that could not be served) drops the presenter for good, and the
    // swapchain presents from the next frame on.
    void fall_back_from_shm() {
        drop_shm();
        // Copied, as configure assigns configured_ while it runs. After drop_shm, presenter()
        // returns null, so configure goes to the swapchain.
        Configured c = *configured_;
        configure(c.dev, c.queue, c.config);
    }

    // The shared-memory presenter, opened on first use; null when it cannot serve the
    // window, or once it has failed.
    ShmPresenter* presenter() const {
        // Opened once: after a failure shm_tried_ stays set and shm_ null, so shared memory is
        // never tried again for this surface.
        if (!shm_tried_ && surf_->inst->shm_present) {
            shm_tried_ = true;
            shm_ = ShmPresenter::open(display_name_, window_, 0);
        }
        return shm_.get();
    }

    // Logs the presenter's failure, then drops the chain, then the imported buffers while their
    // segments still exist, and finally the presenter.
    void drop_shm() {
        KLOG_ERROR("MIT-SHM presentation failed ({}); presenting through the swapchain", shm_->failure());
        shm_chain_.reset();
        free_targets();
        shm_.reset();
    }

    // The swapchain's next image within `timeout` nanoseconds; on success the spare
    // semaphore, which the acquisition signals, takes the image's place.
    VkResult next_image(uint64_t timeout, uint32_t& index) {
        auto& sc = *swapchain_;
        auto& dev = *sc.dev;
        // The spare semaphore's last wait must be over before it is signalled again.
        dev.wait_serial(sc.spare_waited);
        VkResult r = dev.vkAcquireNextImageKHR(dev.device, sc.swapchain, timeout, sc.spare, VK_NULL_HANDLE, &index);
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            std::swap(sc.spare, sc.acquire[index]);
            std::swap(sc.spare_waited, sc.acquire_waited[index]);
            sc.acquire_waited[index] = UINT64_MAX;  // not waited on yet
        }
        return r;
    }

    std::optional<Acquired> ahead_;  // acquired after the last present, not yet handed out
    std::shared_ptr<VkSurf> surf_;
    std::string display_name_;
    uint32_t window_ = 0;
    struct Configured {
        // The device and queue the surface was last configured with, and the configuration, reused
        // by the fall-back.
        std::shared_ptr<VkDev> dev;
        std::shared_ptr<VkQueueImpl> queue;
        SurfaceConfiguration config;
    };
    std::optional<Configured> configured_;  // the last configuration asked for
    mutable std::unique_ptr<ShmPresenter> shm_;
    mutable bool shm_tried_ = false;
    bool shm_confirmed_ = false;
    bool shm_in_place_ = true;  // until the device refuses to import a segment
    std::shared_ptr<ShmChain> shm_chain_;
    // Buffers over the presenter's segments, the frames' copies' destinations.
    struct ShmTarget {
        const std::byte* data;
        VkBuffer buffer;
        VkDeviceMemory memory;
    };
    std::vector<ShmTarget> shm_targets_;
    // The device the segment buffers were imported into; free_targets releases them through it.
    std::shared_ptr<VkDev> targets_dev_;
    std::shared_ptr<Swapchain> swapchain_;
    std::shared_ptr<VkQueueImpl> queue_;
};

// ---- instance back end

// The name the display was opened with, from the Xlib that opened it (empty: $DISPLAY).
std::string display_name(Display* dpy) {
    for (const char* name : {"libX11.so.6", "libX11.so"}) {
        // RTLD_NOLOAD finds a library only if it is already loaded, so the display's own Xlib is
        // asked and no other is loaded.
        void* lib = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr) continue;
        using Fn = char* (*)(Display*);
        auto fn = reinterpret_cast<Fn>(dlsym(lib, "XDisplayString"));
        std::string out = fn != nullptr && fn(dpy) != nullptr ? fn(dpy) : "";
        dlclose(lib);
        return out;
    }
    return {};
}

class VkInstanceBackend final : public InstanceBackend {
public:
    explicit VkInstanceBackend(std::shared_ptr<VkInst> inst) : inst_(std::move(inst)) {}

    // On failure the handle is cleared, so ~VkSurf does not destroy it.
    std::expected<std::shared_ptr<SurfaceBackend>, CreateSurfaceError> create_surface(const SurfaceTarget& target) override {
        auto surf = std::make_shared<VkSurf>();
        surf->inst = inst_;
        VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
        info.dpy = static_cast<Display*>(target.display.display);
        info.window = target.window.window;
        VkResult r = inst_->vkCreateXlibSurfaceKHR(inst_->instance, &info, nullptr, &surf->surface);
        if (r != VK_SUCCESS) {
            surf->surface = VK_NULL_HANDLE;
            return std::unexpected(CreateSurfaceError(fmt::format("vkCreateXlibSurfaceKHR failed: {}", result_name(r))));
        }
        // The window id is cut to 32 bits; the surface opens the shared-memory presenter with it
        // later.
        auto part = std::make_shared<VkSurfaceImpl>(surf, display_name(info.dpy), static_cast<uint32_t>(info.window));
        return part;
    }

    // Keeps devices of API 1.1 or later with the swapchain extension (only software ones when a
    // fallback adapter is forced), each with its first graphics family that can present to the
    // surface, if one is given. The best-ranked candidate wins.
    std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options) override {
        uint32_t n = 0;
        if (inst_->vkEnumeratePhysicalDevices(inst_->instance, &n, nullptr) != VK_SUCCESS || n == 0) {
            return nullptr;
        }
        std::vector<VkPhysicalDevice> devices(n);
        inst_->vkEnumeratePhysicalDevices(inst_->instance, &n, devices.data());
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        if (options.compatible_surface != nullptr) {
            auto* part = static_cast<VkSurfaceImpl*>(options.compatible_surface->vulkan.get());
            surface = part != nullptr ? part->surface() : VK_NULL_HANDLE;
            if (surface == VK_NULL_HANDLE) {
                return nullptr;
            }
        }
        struct Candidate {
            int rank;
            VkPhysicalDevice device;
            uint32_t family;
        };
        std::vector<Candidate> candidates;
        for (uint32_t i = 0; i < n; ++i) {
            VkPhysicalDeviceProperties props;
            inst_->vkGetPhysicalDeviceProperties(devices[i], &props);
            if (props.apiVersion < VK_API_VERSION_1_1) {
                continue;
            }
            if (options.force_fallback_adapter && props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) {
                continue;
            }
            uint32_t en = 0;
            inst_->vkEnumerateDeviceExtensionProperties(devices[i], nullptr, &en, nullptr);
            std::vector<VkExtensionProperties> exts(en);
            inst_->vkEnumerateDeviceExtensionProperties(devices[i], nullptr, &en, exts.data());
            bool swapchain = std::any_of(exts.begin(), exts.end(), [](const VkExtensionProperties& e) {
                return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
            });
            if (!swapchain) {
                continue;
            }
            uint32_t qn = 0;
            inst_->vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &qn, nullptr);
            std::vector<VkQueueFamilyProperties> families(qn);
            inst_->vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &qn, families.data());
            for (uint32_t f = 0; f < qn; ++f) {
                if ((families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
                    continue;
                }
                VkBool32 present = VK_TRUE;
                if (surface != VK_NULL_HANDLE &&
                    inst_->vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], f, surface, &present) != VK_SUCCESS) {
                    present = VK_FALSE;
                }
                if (present == VK_TRUE) {
                    candidates.push_back({rank(props.deviceType, options.power_preference), devices[i], f});
                    break;
                }
            }
        }
        if (candidates.empty()) {
            return nullptr;
        }
        // Stable, so among equal ranks the device enumerated first wins; with no power preference
        // every rank is 0.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
        return std::make_shared<VkAdapterImpl>(inst_, candidates[0].device, candidates[0].family);
    }

private:
    // A device type's position in the preferred order. Example: HighPerformance ranks a discrete
    // adapter 0 and an integrated one 1, and a type not listed 4.
    static int rank(VkPhysicalDeviceType type, PowerPreference pref) {
        auto order = [&](std::initializer_list<VkPhysicalDeviceType> list) {
            int i = 0;
            for (auto t : list) {
                if (t == type) return i;
                ++i;
            }
            return i;
        };
        switch (pref) {
            case PowerPreference::LowPower:
                return order({VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                              VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, VK_PHYSICAL_DEVICE_TYPE_CPU});
            case PowerPreference::HighPerformance:
                return order({VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                              VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, VK_PHYSICAL_DEVICE_TYPE_CPU});
            case PowerPreference::None: break;
        }
        return 0;
    }

    std::shared_ptr<VkInst> inst_;
};

}  // namespace

// Any failure logs a warning and returns null.
std::shared_ptr<InstanceBackend> create_vulkan_instance(const InstanceDescriptor& desc) {
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        KLOG_WARN("Vulkan is unavailable: {}", dlerror());
        return nullptr;
    }
    auto inst = std::make_shared<VkInst>();
    inst->lib = lib;
    // Shared-memory presentation is allowed unless the caller asked for the swapchain.
    inst->shm_present = !has(desc.flags, InstanceFlags::SwapchainPresent);
    inst->get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    if (inst->get_instance_proc == nullptr) {
        KLOG_WARN("Vulkan loader without vkGetInstanceProcAddr");
        return nullptr;
    }
    // Global functions are looked up with a null instance.
    auto global = [&](const char* name) { return inst->get_instance_proc(VK_NULL_HANDLE, name); };
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(global("vkCreateInstance"));
    auto enum_exts =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(global("vkEnumerateInstanceExtensionProperties"));
    auto enum_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(global("vkEnumerateInstanceLayerProperties"));
    if (create_instance == nullptr || enum_exts == nullptr || enum_layers == nullptr) {
        KLOG_WARN("Vulkan loader is missing global entry points");
        return nullptr;
    }
    uint32_t n = 0;
    enum_exts(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    enum_exts(nullptr, &n, exts.data());
    auto has_ext = [&](const char* name) {
        return std::any_of(exts.begin(), exts.end(),
                           [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
    };
    // Both surface extensions are needed, or no window can be presented to.
    if (!has_ext(VK_KHR_SURFACE_EXTENSION_NAME) || !has_ext(VK_KHR_XLIB_SURFACE_EXTENSION_NAME)) {
        KLOG_WARN("Vulkan has no Xlib surface support");
        return nullptr;
    }
    std::vector<const char*> enabled = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    std::vector<const char*> layers;
    // Validation is used only when the layer is installed and debug utils are offered; otherwise a
    // warning is logged and it is turned off.
    bool validation = has(desc.flags, InstanceFlags::Validation);
    if (validation) {
        uint32_t ln = 0;
        enum_layers(&ln, nullptr);
        std::vector<VkLayerProperties> props(ln);
        enum_layers(&ln, props.data());
        bool found = std::any_of(props.begin(), props.end(), [](const VkLayerProperties& p) {
            return std::strcmp(p.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        });
        if (found && has_ext(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
            layers.push_back("VK_LAYER_KHRONOS_validation");
            enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        } else {
            KLOG_WARN("Vulkan validation layers are not installed");
            validation = false;
        }
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "kelvane";
    // Version 1.1 brings vkGetPhysicalDeviceProperties2 into the core, which the host-import query
    // uses.
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    VkResult r = create_instance(&info, nullptr, &inst->instance);
    if (r != VK_SUCCESS) {
        inst->instance = VK_NULL_HANDLE;
        KLOG_WARN("vkCreateInstance failed: {}", result_name(r));
        return nullptr;
    }
    bool missing = false;
// Every instance entry point is looked up; any null one sets `missing`.
#define KV_LOAD_INSTANCE(fn)                                                                       \
    inst->fn = reinterpret_cast<PFN_##fn>(inst->get_instance_proc(inst->instance, #fn));           \
    missing = missing || inst->fn == nullptr;
    KV_INSTANCE_FNS(KV_LOAD_INSTANCE)
#undef KV_LOAD_INSTANCE
    if (missing) {
        KLOG_WARN("a Vulkan instance entry point is missing");
        // Without vkDestroyInstance the handle is cleared, so ~VkInst does not call a null
        // pointer.
        if (inst->vkDestroyInstance == nullptr) {
            inst->instance = VK_NULL_HANDLE;
        }
        return nullptr;
    }
    // The messenger is made only when both of its functions are found; a failure to make it leaves
    // validation without messages, not the instance.
    if (validation) {
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            inst->get_instance_proc(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
        inst->destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            inst->get_instance_proc(inst->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (create_messenger != nullptr && inst->destroy_messenger != nullptr) {
            VkDebugUtilsMessengerCreateInfoEXT m{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
            m.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            m.pfnUserCallback = debug_callback;
            if (create_messenger(inst->instance, &m, nullptr, &inst->messenger) != VK_SUCCESS) {
                inst->messenger = VK_NULL_HANDLE;
            }
        }
    }
    return std::make_shared<VkInstanceBackend>(inst);
}

}  // namespace kelvane::gpu::detail
