#include "platform/gpu/backend.hpp"
namespace kelvane::gpu::detail {
std::shared_ptr<InstanceBackend> create_gl_instance(const InstanceDescriptor&) { return nullptr; }
}
