#pragma once

// What the GPU tests expect of the run they are in: the back end the test environment
// named, and sRGB-encoded bytes of linear values.

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/gpu/gpu.hpp"

namespace kelvane::gpu::testing {

// The back end KELVANE_GPU_TEST_BACKEND names: "Gl", else Vulkan.
inline Backend expected_backend() {
    const char* b = std::getenv("KELVANE_GPU_TEST_BACKEND");
    return b != nullptr && std::string_view(b) == "Gl" ? Backend::Gl : Backend::Vulkan;
}

// A linear channel value in [0, 1] as the byte an sRGB surface stores.
inline int srgb_byte(double linear) {
    double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(c * 255.0));
}

}  // namespace kelvane::gpu::testing
