/*
 * Turns recorded command buffers and uploads into Vulkan submissions on the device's queue.
 * Uploads and layout changes are recorded into the device's pending command buffer. native_submit
 * closes that buffer with a barrier, puts it first in the batch, and records each pass into a new
 * command buffer. submit_batch then submits everything under one fence and hands the Submission,
 * with its staging, framebuffers and kept objects, to the device's in-flight list. Swapchain
 * images add their acquire and present semaphores to the batch the first time a pass draws into
 * them.
 */
#include "platform/gpu/vulkan/queue.hpp"

#include "platform/gpu/backend.hpp"
#include "platform/gpu/vulkan/resources.hpp"
#include "platform/gpu/vulkan/swapchain.hpp"

namespace kelvane::gpu::detail::vulkan {

// The copy is only recorded. It runs when native_submit ends the pending command buffer, whose
// closing barrier makes the data visible to vertex and index reads.
void VkQueueImpl::native_write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) {
    auto& b = static_cast<VkBufferImpl&>(buffer);
    auto [staging, mem] = dev_->staging_buffer(data);
    VkBufferCopy region{0, offset, data.size()};
    dev_->vkCmdCopyBuffer(dev_->pending_commands(), staging, b.buffer, 1, &region);
}

void VkQueueImpl::native_write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                                       const ImageDataLayout& layout, Extent3d size) {
    auto* t = static_cast<VkTextureImpl*>(dst.texture.get());
    uint32_t bpp = bytes_per_pixel(t->format());
    uint32_t row = layout.bytes_per_row.value_or(size.width * bpp);
    // Counts the bytes from the offset to the end of the last row, whose padding is not needed:
    // with width 10, height 4, 4 bytes per pixel and 256-byte rows, 256*3 + 40 = 808.
    uint64_t needed = layout.offset + uint64_t{row} * (size.height - 1) + uint64_t{size.width} * bpp;
    auto [staging, mem] = dev_->staging_buffer(data.subspan(layout.offset, needed - layout.offset));
    VkCommandBuffer cb = dev_->pending_commands();
    // Assumes the texture is in the shader-read layout, where initialise_texture puts it and where
    // this method leaves it.
    barrier(cb, t->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    // Vulkan counts row length in texels, so a 256-byte row at 4 bytes per pixel gives 64.
    region.bufferRowLength = row / bpp;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dst.mip_level, 0, 1};
    region.imageOffset = {static_cast<int32_t>(dst.origin_x), static_cast<int32_t>(dst.origin_y), 0};
    region.imageExtent = {size.width, size.height, 1};
    dev_->vkCmdCopyBufferToImage(cb, staging, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    barrier(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

void VkQueueImpl::barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                          VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                          VkPipelineStageFlags dst) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // Covers only the colour aspect of the first mip level and array layer.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    dev_->vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Recorded on the pending commands, so the texture is in the layout native_write_texture expects
// before any upload runs.
void VkQueueImpl::initialise_texture(VkTextureImpl& t) {
    barrier(dev_->pending_commands(), t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

SubmissionIndex VkQueueImpl::native_submit(std::vector<CommandBuffer> buffers) {
    Submission s;
    std::vector<VkSemaphore> waits, signals;
    std::vector<VkPipelineStageFlags> wait_stages;
    // Pending uploads go first in the batch. The barrier makes their transfer writes visible to
    // the vertex input and fragment shader reads of the draws recorded after them.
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
        // Objects such as offscreen images stay alive until this submission is retired.
        s.keep_objects = std::move(dev_->pending_keep);
        dev_->pending_keep.clear();
    }
    // Taken here, so submit_batch, which fills in only a zero serial, keeps it. It is also the
    // value acquire_waited records.
    s.serial = dev_->next_serial++;
    for (auto& buffer : buffers) {
        VkCommandBuffer cb = dev_->new_command_buffer();
        s.cmds.push_back(cb);
        record(cb, buffer, s, waits, wait_stages, signals);
        check(dev_->vkEndCommandBuffer(cb), "vkEndCommandBuffer");
        // The CommandBuffer moves into the submission, so what its passes refer to outlives the
        // GPU work.
        s.keep.push_back(std::move(buffer));
    }
    const SubmissionIndex index = s.serial;
    submit_batch(s, waits, wait_stages, signals);
    return index;
}

void VkQueueImpl::submit_batch(Submission& s, const std::vector<VkSemaphore>& waits,
                               const std::vector<VkPipelineStageFlags>& wait_stages,
                               const std::vector<VkSemaphore>& signals) {
    // A zero serial means the caller did not take one.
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
    // When native_call_fails names this call, the driver is skipped and the result is treated as
    // VK_ERROR_DEVICE_LOST, which takes the failure path below.
    VkResult r = native_call_fails("vkQueueSubmit") ? VK_ERROR_DEVICE_LOST
                                                    : dev_->vkQueueSubmit(dev_->queue, 1, &info, s.fence);
    // On failure the fence, command buffers, staging and framebuffers are released here, because
    // the submission never reaches the in-flight list; check then throws.
    if (r != VK_SUCCESS) {
        dev_->vkDestroyFence(dev_->device, s.fence, nullptr);
        if (!s.cmds.empty()) {
            dev_->vkFreeCommandBuffers(dev_->device, dev_->pool, static_cast<uint32_t>(s.cmds.size()), s.cmds.data());
        }
        dev_->free_staging(s.staging);
        for (VkFramebuffer fb : s.framebuffers) dev_->vkDestroyFramebuffer(dev_->device, fb, nullptr);
        check(r, "vkQueueSubmit");
    }
    // From here on, the Submission owns its fence and everything listed in it.
    dev_->in_flight.push_back(std::move(s));
    dev_->retire(false);
}

void VkQueueImpl::submit_present_transition(VkTextureImpl& t, VkSemaphore wait, VkSemaphore signal) {
    Submission s;
    s.serial = dev_->next_serial++;
    VkCommandBuffer cb = dev_->new_command_buffer();
    // Starts from UNDEFINED, so the image's contents are not kept. The batch waits on `wait`
    // before the colour output stage and signals `signal` when it is done.
    barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    check(dev_->vkEndCommandBuffer(cb), "vkEndCommandBuffer");
    s.cmds.push_back(cb);
    submit_batch(s, {wait}, {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}, {signal});
}

void VkQueueImpl::record(VkCommandBuffer cb, const CommandBuffer& buffer, Submission& s,
                         std::vector<VkSemaphore>& waits, std::vector<VkPipelineStageFlags>& wait_stages,
                         std::vector<VkSemaphore>& signals) {
    for (const auto& pass : buffer.passes) {
        // Only the first colour attachment of each pass is drawn into.
        const auto& att = pass.desc.color_attachments[0];
        auto* view = static_cast<VkViewImpl*>(att.view.get());
        VkTextureImpl& t = *view->texture;
        // rendered makes the semaphores be added once per texture, however many passes draw into
        // it.
        if (!t.rendered) {
            t.rendered = true;
            if (t.swapchain) {
                // First use in this frame: wait for the image, signal its presentation.
                auto& sc = *t.swapchain;
                waits.push_back(sc.acquire[t.image_index]);
                wait_stages.push_back(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
                // Records which submission waits on this acquire semaphore.
                sc.acquire_waited[t.image_index] = s.serial;
                signals.push_back(sc.present[t.image_index]);
            }
        }
        bool clear = att.load == LoadOp::Clear;
        // One render pass per format and load operation, looked up on the device.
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
        // Kept in the submission; on a failed submit, submit_batch destroys them.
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
        // With Load, no clear values are passed, so pClearValues is ignored.
        begin.clearValueCount = clear ? 1 : 0;
        begin.pClearValues = &clear_value;
        dev_->vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // A negative height keeps clip-space y pointing up, as in GL and WebGPU.
        VkViewport viewport{0.0f, static_cast<float>(size.height), static_cast<float>(size.width),
                            -static_cast<float>(size.height), 0.0f, 1.0f};
        VkRect2D scissor{{0, 0}, {size.width, size.height}};
        dev_->vkCmdSetViewport(cb, 0, 1, &viewport);
        dev_->vkCmdSetScissor(cb, 0, 1, &scissor);

        VkPipelineLayout layout = VK_NULL_HANDLE;
        for (const auto& command : pass.commands) {
            if (auto* c = std::get_if<cmd::SetPipeline>(&command)) {
                auto* p = static_cast<VkPipelineImpl*>(c->pipeline.get());
                dev_->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
                // Bind groups bind against the layout of the last pipeline set in this pass; the
                // layout starts null again for each pass.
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
                // Draws with no indices or no instances are skipped rather than recorded.
                if (d->index_count > 0 && d->instance_count > 0) {
                    dev_->vkCmdDrawIndexed(cb, d->index_count, d->instance_count, d->first_index, d->base_vertex,
                                           d->first_instance);
                }
            }
        }
        dev_->vkCmdEndRenderPass(cb);
    }
}

}  // namespace kelvane::gpu::detail::vulkan
