// The Vulkan instance, the adapter, and the instance back end that makes surfaces on
// Xlib windows and finds adapters for them.

#include "platform/gpu/vulkan/instance.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/vulkan/device.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/surface.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "platform::gpu::vulkan";
}

namespace kelvane::gpu::detail {
namespace vulkan {

// The messenger belongs to the instance, so it is destroyed first; both handles are checked
// because failed creation paths leave them null.
VkInst::~VkInst() {
    if (messenger != VK_NULL_HANDLE) {
        destroy_messenger(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE) {
        vkDestroyInstance(instance, nullptr);
    }
    // The loader stays loaded: drivers register exit handlers.
}

// The surface is destroyed through its instance's entry point, and the shared pointer keeps that
// instance alive until this runs.
VkSurf::~VkSurf() {
    if (surface != VK_NULL_HANDLE) {
        inst->vkDestroySurfaceKHR(inst->instance, surface, nullptr);
    }
}

// Caches the name, whether the adapter is a software (CPU) device, and the largest 2D image side;
// request_device copies the last two into the device state.
VkAdapterImpl::VkAdapterImpl(std::shared_ptr<VkInst> inst, VkPhysicalDevice physical, uint32_t family)
    : inst(std::move(inst)), physical(physical), family(family) {
    VkPhysicalDeviceProperties props;
    this->inst->vkGetPhysicalDeviceProperties(physical, &props);
    name = props.deviceName;
    cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    max_image_side = props.limits.maxImageDimension2D;
}

// Uses the two-call enumeration: first the count, then the filled array, then an exact name match.
bool VkAdapterImpl::offers(const char* extension) const {
    uint32_t n = 0;
    inst->vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    inst->vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, exts.data());
    return std::any_of(exts.begin(), exts.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, extension) == 0; });
}

// Builds the shared device state with one queue from the family request_adapter chose; the
// descriptor is not read. The swapchain extension is always enabled, host-memory import only for a
// CPU adapter that offers it. Entry points are loaded before anything else calls through them, and
// the queue and device returned share the same state.
std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
VkAdapterImpl::request_device(const DeviceDescriptor&) {
    auto dev = std::make_shared<VkDev>();
    dev->inst = inst;
    dev->physical = physical;
    dev->family = family;
    dev->cpu = cpu;
    dev->max_image_side = max_image_side;
    inst->vkGetPhysicalDeviceMemoryProperties(physical, &dev->memory);
    // The queue info points at this local, so it must outlive the vkCreateDevice call.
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
        // Leaves the handle null so the discarded state holds no device that was never created.
        dev->device = VK_NULL_HANDLE;
        return std::unexpected(RequestDeviceError(fmt::format("vkCreateDevice failed: {}", result_name(r))));
    }
    bool missing = false;
// Resolves each device function listed in KV_DEVICE_FNS through vkGetDeviceProcAddr; a single null
// marks the whole device unusable.
#define KV_LOAD_DEVICE(fn)                                                                          \
dev->fn = reinterpret_cast<PFN_##fn>(inst->vkGetDeviceProcAddr(dev->device, #fn));              \
missing = missing || dev->fn == nullptr;
    KV_DEVICE_FNS(KV_LOAD_DEVICE)
#undef KV_LOAD_DEVICE
    if (missing || dev->vkDestroyDevice == nullptr) {
        // The device can only be destroyed if its own destroy entry point resolved; otherwise the
        // handle is just cleared.
        if (dev->vkDestroyDevice != nullptr) {
            dev->vkDestroyDevice(dev->device, nullptr);
        }
        dev->device = VK_NULL_HANDLE;
        return std::unexpected(RequestDeviceError("a Vulkan device entry point is missing"));
    }
    // The import alignment comes from a properties query with the host-memory struct chained on
    // pNext; the extension function is loaded separately and may still be null.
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
    // Queue index 0 is the only queue, since exactly one was requested for this family.
    dev->vkGetDeviceQueue(dev->device, family, 0, &dev->queue);
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Transient: the pool's command buffers are short-lived.
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = family;
    if (VkResult pr = dev->vkCreateCommandPool(dev->device, &pool, nullptr, &dev->pool); pr != VK_SUCCESS) {
        return std::unexpected(RequestDeviceError(fmt::format("vkCreateCommandPool failed: {}", result_name(pr))));
    }
    auto queue = std::make_shared<VkQueueImpl>(dev);
    auto device = std::make_shared<VkDeviceImpl>(dev, queue);
    return std::make_pair(std::shared_ptr<Device>(device), std::shared_ptr<Queue>(queue));
}

namespace {

// Only warnings and errors are counted and reported, both to the log and to stderr; returning
// VK_FALSE lets the reported call proceed.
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

// The name the display was opened with, from the Xlib that opened it (empty: $DISPLAY).
std::string display_name(Display* dpy) {
    // RTLD_NOLOAD finds libX11 only if it is already in the process, so nothing new is loaded; it
    // returns empty when neither name is loaded or the symbol is absent, and dlclose drops the
    // reference dlopen took.
    for (const char* name : {"libX11.so.6", "libX11.so"}) {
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

    // Wraps an Xlib window in a surface shared through VkSurf, then hands the display name, window
    // id and visual id to the surface part.
    std::expected<std::shared_ptr<SurfaceBackend>, CreateSurfaceError> create_surface(const SurfaceTarget& target) override {
        auto surf = std::make_shared<VkSurf>();
        surf->inst = inst_;
        VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
        info.dpy = static_cast<Display*>(target.display.display);
        info.window = target.window.window;
        VkResult r = inst_->vkCreateXlibSurfaceKHR(inst_->instance, &info, nullptr, &surf->surface);
        if (r != VK_SUCCESS) {
            // Clearing the handle keeps ~VkSurf from destroying a surface that was never made.
            surf->surface = VK_NULL_HANDLE;
            return std::unexpected(CreateSurfaceError(fmt::format("vkCreateXlibSurfaceKHR failed: {}", result_name(r))));
        }
        auto part = std::make_shared<VkSurfaceImpl>(surf, display_name(info.dpy), static_cast<uint32_t>(info.window),
                                                    static_cast<uint32_t>(target.window.visual_id));
        return part;
    }

    // Keeps devices of API 1.1 or later that offer swapchains and have a graphics queue family,
    // and only CPU devices when the fallback adapter is forced. With a surface given, the family
    // must also present to it. Each device adds at most one candidate, its first qualifying
    // family; the lowest rank wins.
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
            // A surface whose Vulkan part is missing or has no handle matches no adapter.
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
            // Matches the 1.1 API version the instance is created with.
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
                // Without a surface the first graphics family is accepted; a failed support query
                // counts as no support.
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
        // Stable sort keeps enumeration order among equal ranks, so with no power preference (all
        // rank 0) the first suitable device wins.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
        return std::make_shared<VkAdapterImpl>(inst_, candidates[0].device, candidates[0].family);
    }

private:
    // The rank is the type's position in the preference list; with HighPerformance a discrete GPU
    // gets 0, integrated 1, virtual 2, CPU 3, and any other type 4.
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


// Loads the loader library, resolves the global entry points, requires surface and Xlib surface
// support, enables validation when asked and installed, then creates the instance and loads its
// functions. Each failure logs a warning, stores the reason in `why` and returns null.
std::shared_ptr<InstanceBackend> create_instance(const InstanceDescriptor& desc, std::string& why) {
    auto unavailable = [&why](std::string text) -> std::shared_ptr<InstanceBackend> {
        KLOG_WARN("{}", text);
        why = std::move(text);
        return nullptr;
    };
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return unavailable(fmt::format("Vulkan is unavailable: {}", dlerror()));
    }
    auto inst = std::make_shared<VkInst>();
    inst->lib = lib;
    // Presenting through shared memory is the default unless the descriptor asks for swapchain
    // presentation.
    inst->shm_present = !has(desc.flags, InstanceFlags::SwapchainPresent);
    inst->get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    if (inst->get_instance_proc == nullptr) {
        return unavailable("Vulkan loader without vkGetInstanceProcAddr");
    }
    // Global-level functions are looked up with a null instance.
    auto global = [&](const char* name) { return inst->get_instance_proc(VK_NULL_HANDLE, name); };
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(global("vkCreateInstance"));
    auto enum_exts =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(global("vkEnumerateInstanceExtensionProperties"));
    auto enum_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(global("vkEnumerateInstanceLayerProperties"));
    if (create_instance == nullptr || enum_exts == nullptr || enum_layers == nullptr) {
        return unavailable("Vulkan loader is missing global entry points");
    }
    uint32_t n = 0;
    enum_exts(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    enum_exts(nullptr, &n, exts.data());
    auto has_ext = [&](const char* name) {
        return std::any_of(exts.begin(), exts.end(),
                           [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
    };
    // Surfaces are only made on Xlib windows, so both extensions are required.
    if (!has_ext(VK_KHR_SURFACE_EXTENSION_NAME) || !has_ext(VK_KHR_XLIB_SURFACE_EXTENSION_NAME)) {
        return unavailable("Vulkan has no Xlib surface support");
    }
    std::vector<const char*> enabled = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    std::vector<const char*> layers;
    bool validation = has(desc.flags, InstanceFlags::Validation);
    if (validation) {
        uint32_t ln = 0;
        enum_layers(&ln, nullptr);
        std::vector<VkLayerProperties> props(ln);
        enum_layers(&ln, props.data());
        bool found = std::any_of(props.begin(), props.end(), [](const VkLayerProperties& p) {
            return std::strcmp(p.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        });
        // Validation needs both the layer and debug utils for its callback; missing either turns
        // it off with a warning rather than failing.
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
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    // A failed create leaves the handle null so ~VkInst skips destroying it.
    VkResult r = create_instance(&info, nullptr, &inst->instance);
    if (r != VK_SUCCESS) {
        inst->instance = VK_NULL_HANDLE;
        return unavailable(fmt::format("vkCreateInstance failed: {}", result_name(r)));
    }
    bool missing = false;
// Resolves each function listed in KV_INSTANCE_FNS against the new instance; any null fails the
// whole backend.
#define KV_LOAD_INSTANCE(fn)                                                                       \
    inst->fn = reinterpret_cast<PFN_##fn>(inst->get_instance_proc(inst->instance, #fn));           \
    missing = missing || inst->fn == nullptr;
    KV_INSTANCE_FNS(KV_LOAD_INSTANCE)
#undef KV_LOAD_INSTANCE
    if (missing) {
        // If the destroy function itself did not resolve, the handle is cleared so ~VkInst never
        // calls through a null pointer; the instance is then not destroyed.
        if (inst->vkDestroyInstance == nullptr) {
            inst->instance = VK_NULL_HANDLE;
        }
        return unavailable("a Vulkan instance entry point is missing");
    }
    if (validation) {
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            inst->get_instance_proc(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
        inst->destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            inst->get_instance_proc(inst->instance, "vkDestroyDebugUtilsMessengerEXT"));
        // The messenger is made only when both its create and destroy functions resolve; if its
        // creation fails the instance is still used, just without the callback.
        if (create_messenger != nullptr && inst->destroy_messenger != nullptr) {
            VkDebugUtilsMessengerCreateInfoEXT m{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
            // Same severities debug_callback reports: warnings and errors.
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

}  // namespace
}  // namespace vulkan

// Entry point for the rest of the GPU layer, forwarding to the file-local creator.
std::shared_ptr<InstanceBackend> create_vulkan_instance(const InstanceDescriptor& desc, std::string& why) {
    return vulkan::create_instance(desc, why);
}

}  // namespace kelvane::gpu::detail
