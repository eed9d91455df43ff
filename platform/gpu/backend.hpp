#pragma once

// What the front end asks of a back end. Internal to platform/gpu.

#include <cstddef>
#include <memory>

#include "platform/gpu/gpu.hpp"

namespace kelvane::gpu::detail {

class SurfaceBackend : public std::enable_shared_from_this<SurfaceBackend> {
public:
    virtual ~SurfaceBackend() = default;
    virtual SurfaceCapabilities capabilities(const Adapter& adapter) const = 0;
    virtual void configure(const Device& device, const SurfaceConfiguration& config) = 0;
    virtual std::expected<SurfaceTexture, SurfaceError> acquire() = 0;
    virtual void present(SurfaceTexture& texture) = 0;
    // The bytes held for presenting at the configured size: images, segments, buffers.
    virtual std::size_t bytes_held() const { return 0; }
};

class InstanceBackend {
public:
    virtual ~InstanceBackend() = default;
    virtual std::expected<std::shared_ptr<SurfaceBackend>, CreateSurfaceError> create_surface(
        const SurfaceTarget& target) = 0;
    // Null when the back end has no adapter compatible with the options.
    virtual std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options) = 0;
};

// Null when the back end's library cannot be loaded or initialised (logged at WARN, and
// told in `why`).
std::shared_ptr<InstanceBackend> create_vulkan_instance(const InstanceDescriptor& desc, std::string& why);
std::shared_ptr<InstanceBackend> create_gl_instance(const InstanceDescriptor& desc, std::string& why);

void count_validation_message();

// Whether the native call `name` is the one `fail_next_native_call` named; true once.
bool native_call_fails(std::string_view name);

}  // namespace kelvane::gpu::detail
