#pragma once

// Helpers for the render tests.

#include "render/font.hpp"

namespace kelvane::render::testing {

// DejaVu Sans Mono at 14 px, shared by the tests that only read it or work on copies.
inline font::FontCache& mono() {
    static font::FontCache cache = *font::FontCache::create("DejaVu Sans Mono", 14.0f);
    return cache;
}

}  // namespace kelvane::render::testing
