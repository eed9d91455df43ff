#include "render/atlas.hpp"

#include <algorithm>
#include <cassert>

#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::render::atlas";
}

namespace kelvane::render::atlas {

GlyphAtlas::GlyphAtlas() : data_(static_cast<std::size_t>(size) * size, 0) {}

std::optional<AtlasGlyph> GlyphAtlas::get_or_insert(char32_t character, std::uint8_t style, font::FontCache& fonts) {
    GlyphKey key{character, style};
    if (auto it = glyphs_.find(key); it != glyphs_.end()) {
        return it->second;
    }
    // Such a glyph can never fit until the atlas is reset; it is not rasterised again.
    if (too_wide_.contains(key)) {
        return std::nullopt;
    }
    font::RasterizedGlyph glyph = fonts.rasterize(character, style);
    if (glyph.provisional) {
        auto& stand_in = provisional_[style < provisional_.size() ? style : 0];
        if (!stand_in) {
            stand_in = place(key, glyph);
        }
        return stand_in;
    }
    return insert(key, glyph);
}

std::optional<AtlasGlyph> GlyphAtlas::insert(GlyphKey key, const font::RasterizedGlyph& glyph) {
    if (auto it = glyphs_.find(key); it != glyphs_.end()) {
        return it->second;
    }
    auto placed = place(key, glyph);
    if (placed) {
        glyphs_[key] = *placed;
    }
    return placed;
}

// Packs the bitmap on the shelves; `key` names the glyph in warnings.
std::optional<AtlasGlyph> GlyphAtlas::place(GlyphKey key, const font::RasterizedGlyph& glyph) {
    const std::uint64_t w = glyph.metrics.width;
    const std::uint64_t h = glyph.metrics.height;
    if (w == 0 || h == 0) {
        return AtlasGlyph{};
    }
    assert(glyph.bitmap.size() == w * h);
    // With a free column on each side, a glyph this wide overruns the row on any shelf.
    if (w + 2 > width_) {
        if (too_wide_.insert(key).second) {
            KLOG_WARN("Glyph U+{:04X} is {} pixels wide, wider than the glyph atlas; not drawn",
                      static_cast<std::uint32_t>(key.character), w);
        }
        return std::nullopt;
    }
    if (cursor_x_ + w + 1 > width_) {
        cursor_x_ = 1;
        cursor_y_ = cursor_y_ + row_height_ + 1;
        row_height_ = 0;
    }
    if (cursor_y_ + h + 1 > height_) {
        KLOG_WARN("Glyph atlas full, cannot add more glyphs");
        return std::nullopt;
    }
    for (std::uint64_t r = 0; r < h; ++r) {
        auto src = glyph.bitmap.begin() + static_cast<std::ptrdiff_t>(r * w);
        std::copy_n(src, w, data_.begin() + static_cast<std::ptrdiff_t>((cursor_y_ + r) * width_ + cursor_x_));
    }
    AtlasGlyph placed{cursor_x_,
                      cursor_y_,
                      static_cast<std::uint32_t>(w),
                      static_cast<std::uint32_t>(h),
                      glyph.metrics.xmin,
                      glyph.metrics.ymin};
    cursor_x_ += static_cast<std::uint32_t>(w) + 1;
    row_height_ = std::max(row_height_, static_cast<std::uint32_t>(h));
    dirty_ = true;
    return placed;
}

void GlyphAtlas::reset() {
    std::fill(data_.begin(), data_.end(), 0);
    glyphs_.clear();
    too_wide_.clear();
    provisional_ = {};
    cursor_x_ = 1;
    cursor_y_ = 1;
    row_height_ = 0;
    dirty_ = true;
}

}  // namespace kelvane::render::atlas
