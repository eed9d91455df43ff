/*
 * Wraps one Vulkan device with its command pool, a pending command buffer that collects work
 * before submission, and a FIFO of submitted work. Each Submission carries its fence, command
 * buffers, staging buffers, framebuffers and serial. retire frees finished submissions in
 * submission order and advances completed_serial, which wait_serial and finished read. Helpers
 * pick memory types, create images and staging buffers, import host memory as a transfer target,
 * and cache render passes by format and clear. VkDeviceImpl builds the resource objects on the
 * shared VkDev, and new textures are also held in pending_keep.
 */
#include "platform/gpu/vulkan/device.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/vulkan/queue.hpp"
#include "platform/gpu/vulkan/resources.hpp"

namespace kelvane::gpu::detail::vulkan {

// A null device means creation never got that far, so there is nothing to destroy.
VkDev::~VkDev() {
    if (device == VK_NULL_HANDLE) {
        return;
    }
    // shutdown waits for the GPU and frees all submissions and pending work first, because these
    // still use the pool and the device destroyed below.
    shutdown();
    for (auto& [key, rp] : render_passes) {
        vkDestroyRenderPass(device, rp, nullptr);
    }
    if (pool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device, pool, nullptr);
    }
    vkDestroyDevice(device, nullptr);
}

void VkDev::free_staging(std::vector<std::pair<VkBuffer, VkDeviceMemory>>& list) {
    // Each staging buffer is destroyed before the memory it is bound to is freed.
    for (auto [b, m] : list) {
        vkDestroyBuffer(device, b, nullptr);
        vkFreeMemory(device, m, nullptr);
    }
    list.clear();
}

// Submissions retire strictly in order. With wait set, each fence is waited on; without it, the
// loop stops at the first unsignalled fence, so a later submission that has finished stays listed
// until every earlier one has too.
void VkDev::retire(bool wait) {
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
            // Command buffers go back to the pool they were allocated from.
            vkFreeCommandBuffers(device, pool, static_cast<uint32_t>(s.cmds.size()), s.cmds.data());
        }
        free_staging(s.staging);
        for (VkFramebuffer fb : s.framebuffers) {
            vkDestroyFramebuffer(device, fb, nullptr);
        }
        // std::max keeps completed_serial from ever going backwards.
        completed_serial = std::max(completed_serial, s.serial);
    }
}

void VkDev::shutdown() {
    // Once the device is idle, retire(true) finds every fence signalled and frees everything still
    // in flight.
    vkDeviceWaitIdle(device);
    retire(true);
    if (pending != VK_NULL_HANDLE) {
        // Work recorded but never submitted is discarded, along with its staging buffers.
        vkFreeCommandBuffers(device, pool, 1, &pending);
        pending = VK_NULL_HANDLE;
    }
    free_staging(pending_staging);
    // pending_keep is moved into a local and then cleared, so the member is already empty when the
    // kept objects are released at the end of the function, even if their destructors reach back
    // into this object.
    auto keep = std::move(pending_keep);
    pending_keep.clear();
}

void VkDev::wait_serial(uint64_t serial) {
    // Waits on the oldest fence, then lets retire(false) free that one and any later ones already
    // signalled. For example, with serials 3, 4 and 5 in flight and wait_serial(4), fence 3 is
    // waited on first, and fence 4 only if retiring 3 did not reach it. The loop also ends when
    // nothing is in flight.
    while (completed_serial < serial && !in_flight.empty()) {
        Submission& s = in_flight.front();
        check(vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        retire(false);
    }
}

bool VkDev::finished(uint64_t serial) {
    // A serial at or above next_serial has not been handed out yet, so it cannot be finished.
    if (serial >= next_serial) {
        return false;
    }
    // A serial below next_serial with no in-flight entry counts as finished.
    for (const Submission& s : in_flight) {
        if (s.serial == serial) {
            VkResult r = vkGetFenceStatus(device, s.fence);
            // VK_NOT_READY is the ordinary still-running result; any other result goes through
            // check.
            if (r != VK_NOT_READY) {
                check(r, "vkGetFenceStatus");
            }
            return r == VK_SUCCESS;
        }
    }
    return true;
}

uint32_t VkDev::memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback) const {
    // Tries `want` over every type index first, then `fallback`. A type qualifies if its bit is
    // set in `bits` and its flags include every flag asked for, so a fallback of 0 accepts any
    // allowed type. For example, bits 0b0110 allows only indices 1 and 2.
    for (VkMemoryPropertyFlags flags : {want, fallback}) {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((bits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
    }
    // Thrown only when neither flag set matches any allowed type.
    throw Failure("no suitable Vulkan memory type");
}

VkDeviceMemory VkDev::allocate(VkMemoryRequirements req, VkMemoryPropertyFlags want, VkMemoryPropertyFlags fallback) {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = req.size;
    info.memoryTypeIndex = memory_type(req.memoryTypeBits, want, fallback);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    check(vkAllocateMemory(device, &info, nullptr, &mem), "vkAllocateMemory");
    return mem;
}

// A 2D image of one mip level and one sample, bound to device memory, in the
// undefined layout.
std::pair<VkImage, VkDeviceMemory> VkDev::create_image(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage,
                                                       VkDeviceSize* bytes) {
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
    // When native_call_fails reports this name, vkCreateImage is not called, and check receives
    // the out-of-memory result instead.
    check(native_call_fails("vkCreateImage") ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                             : vkCreateImage(device, &info, nullptr, &image),
          "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // If allocation or binding throws, the image and any memory already allocated are released
    // before rethrowing. The caller therefore gets both handles or neither.
    try {
        // The fallback of 0 takes any allowed type when none is device-local.
        mem = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        check(vkBindImageMemory(device, image, mem, 0), "vkBindImageMemory");
    } catch (...) {
        vkDestroyImage(device, image, nullptr);
        if (mem != VK_NULL_HANDLE) vkFreeMemory(device, mem, nullptr);
        throw;
    }
    // The allocation size is reported only to callers that pass a pointer.
    if (bytes != nullptr) *bytes = req.size;
    return {image, mem};
}

std::optional<std::pair<VkBuffer, VkDeviceMemory>> VkDev::import_host(std::span<std::byte> host) {
    // Import needs the extension entry point, a known nonzero alignment, and a non-empty span
    // whose address and size are both multiples of that alignment. With an alignment of 4096, for
    // example, 12288 bytes qualifies and 11844 does not. Each refusal returns nullopt.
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
    // Creation failures are not thrown here; they end in nullopt like every other refusal.
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return std::nullopt;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    // An injected failure takes the same path as a pointer the driver cannot import.
    const VkResult r = native_call_fails("vkGetMemoryHostPointerPropertiesEXT")
                           ? VK_ERROR_INVALID_EXTERNAL_HANDLE
                           : vkGetMemoryHostPointerPropertiesEXT(device, kind, host.data(), &pointer);
    // The buffer's required size must fit inside the host span, and the driver must have described
    // the pointer.
    if (req.size <= host.size() && r == VK_SUCCESS) {
        // Coherent: the frame is read through the host's own pointer, never mapped.
        const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // A type qualifies only if both the buffer and the host pointer allow it and it is
            // host-visible and coherent.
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
            // Only the first qualifying type is tried; if allocating or binding it fails, the
            // buffer is destroyed and nullopt returned.
            break;
        }
    }
    vkDestroyBuffer(device, buffer, nullptr);
    return std::nullopt;
}

// Returns a primary buffer that is already begun and marked for a single submission.
VkCommandBuffer VkDev::new_command_buffer() {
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

VkCommandBuffer VkDev::pending_commands() {
    if (pending == VK_NULL_HANDLE) {
        pending = new_command_buffer();
        // This is an execution-only barrier at the start of each pending buffer. Transfers
        // recorded here wait for the vertex-input and fragment-shader stages of earlier submitted
        // work, so copies do not overwrite data that earlier draws are still reading.
        vkCmdPipelineBarrier(pending, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    }
    return pending;
}

std::pair<VkBuffer, VkDeviceMemory> VkDev::staging_buffer(std::span<const std::byte> data) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // A Vulkan buffer cannot have size zero, so empty data still gets a 4-byte buffer.
    info.size = std::max<VkDeviceSize>(data.size(), 4);
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    check(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    try {
        // Want and fallback are the same, so only host-visible, coherent memory is accepted.
        mem = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    } catch (...) {
        vkDestroyBuffer(device, buffer, nullptr);
        throw;
    }
    // The pair is recorded before binding and mapping, so if either throws, the buffer and memory
    // are still freed with the other pending staging buffers.
    pending_staging.emplace_back(buffer, mem);
    check(vkBindBufferMemory(device, buffer, mem, 0), "vkBindBufferMemory");
    void* p = nullptr;
    // Coherent memory needs no flush after the memcpy.
    check(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory");
    std::memcpy(p, data.data(), data.size());
    vkUnmapMemory(device, mem);
    return {buffer, mem};
}

VkRenderPass VkDev::render_pass(VkFormat format, bool clear) {
    auto key = std::make_pair(format, clear);
    // One render pass per format and clear choice; each is created once and destroyed with the
    // device.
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
    // A clearing pass discards the old contents, so it starts from the undefined layout. A loading
    // pass expects an image left in the present layout and keeps its contents, and both passes end
    // in the present layout.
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
    // No earlier writes need to be made available; the dependency only orders execution.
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

// The device is waited on and its submissions freed when this object goes, even while resources
// created from it still share dev.
VkDeviceImpl::~VkDeviceImpl() { dev->shutdown(); }

std::shared_ptr<Buffer> VkDeviceImpl::native_create_buffer(const BufferDescriptor& desc) {
    return std::make_shared<VkBufferImpl>(dev, desc);
}

std::shared_ptr<Texture> VkDeviceImpl::native_create_texture(const TextureDescriptor& d) {
    auto t = std::make_shared<VkTextureImpl>(dev, d.size, d.format);
    VkImageUsageFlags usage = 0;
    // Only these three usages are translated; any other TextureUsage bit adds no Vulkan usage.
    if (has(d.usage, TextureUsage::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (has(d.usage, TextureUsage::CopyDst)) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (has(d.usage, TextureUsage::TextureBinding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    std::tie(t->image, t->memory) =
        dev->create_image(vk_format(d.format), {d.size.width, d.size.height}, usage);
    t->owns_image = true;
    queue->initialise_texture(*t);
    // The reference in pending_keep keeps the texture alive while its initialising work is
    // pending; shutdown releases it.
    dev->pending_keep.push_back(t);
    return t;
}

std::shared_ptr<Sampler> VkDeviceImpl::create_sampler(const SamplerDescriptor& d) {
    return std::make_shared<VkSamplerImpl>(dev, d);
}
std::shared_ptr<BindGroupLayout> VkDeviceImpl::create_bind_group_layout(const BindGroupLayoutDescriptor& d) {
    return std::make_shared<VkBindGroupLayoutImpl>(dev, d);
}
std::shared_ptr<BindGroup> VkDeviceImpl::create_bind_group(const BindGroupDescriptor& d) {
    return std::make_shared<VkBindGroupImpl>(dev, d);
}
std::shared_ptr<PipelineLayout> VkDeviceImpl::create_pipeline_layout(const PipelineLayoutDescriptor& d) {
    return std::make_shared<VkPipelineLayoutImpl>(dev, d);
}
std::shared_ptr<ShaderModule> VkDeviceImpl::create_shader_module(const ShaderModuleDescriptor& d) {
    return std::make_shared<VkShaderModuleImpl>(dev, d);
}
std::shared_ptr<RenderPipeline> VkDeviceImpl::create_render_pipeline(const RenderPipelineDescriptor& d) {
    return std::make_shared<VkPipelineImpl>(dev, d);
}

}  // namespace kelvane::gpu::detail::vulkan
