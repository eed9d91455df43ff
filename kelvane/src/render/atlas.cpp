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
        use(it->second);
        return it->second.glyph;
    }
    // Such a glyph can never fit until the atlas is reset; it is not rasterised again.
    if (closed_ || too_wide_.contains(key)) {
        return std::nullopt;
    }
    font::RasterizedGlyph glyph = fonts.rasterize(character, style);
    std::optional<AtlasGlyph> placed;
    if (glyph.provisional || glyph.missing) {
        placed = missing_box(style, glyph);
        if (placed && glyph.missing) {
            if (glyphs_.size() < max_glyphs) {
                glyphs_[key] = Slot{*placed, frame_, false};
            } else {
                placed.reset();
            }
        }
    } else {
        placed = insert(key, glyph);
    }
    if (!placed && !too_wide_.contains(key)) {
        overflow();
    }
    return placed;
}

std::optional<AtlasGlyph> GlyphAtlas::insert(GlyphKey key, const font::RasterizedGlyph& glyph) {
    if (auto it = glyphs_.find(key); it != glyphs_.end()) {
        return it->second.glyph;
    }
    if (glyphs_.size() >= max_glyphs) {
        return std::nullopt;
    }
    auto placed = place(key, glyph);
    if (placed) {
        const bool room = placed->width != 0;
        glyphs_[key] = Slot{*placed, frame_, room};
        if (room) {
            ++placed_;
            ++used_;
        }
    }
    return placed;
}

std::optional<AtlasGlyph> GlyphAtlas::missing_box(std::uint8_t style, const font::RasterizedGlyph& glyph) {
    auto& box = boxes_[style < boxes_.size() ? style : 0];
    if (box) {
        use(*box);
        return box->glyph;
    }
    auto placed = place(GlyphKey{0, style}, glyph);
    if (placed) {
        const bool room = placed->width != 0;
        box = Slot{*placed, frame_, room};
        if (room) {
            ++placed_;
            ++used_;
        }
    }
    return placed;
}

void GlyphAtlas::use(Slot& slot) {
    if (slot.frame != frame_) {
        slot.frame = frame_;
        if (slot.placed) {
            ++used_;
        }
    }
}

// A glyph of this frame did not fit: starting afresh helps when glyphs other frames
// asked for take room.
void GlyphAtlas::overflow() {
    closed_ = true;
    if (!refilled_ && used_ < placed_) {
        refill_wanted_ = true;
        return;
    }
    if (!overflow_logged_) {
        overflow_logged_ = true;
        KLOG_WARN("Glyph atlas full with the glyphs of one frame ({} placed); its other new glyphs are not drawn",
                  placed_);
    }
}

void GlyphAtlas::begin_frame() {
    ++frame_;
    used_ = 0;
    closed_ = false;
    refill_wanted_ = false;
    refilled_ = false;
}

void GlyphAtlas::start_afresh() {
    if (refilled_) {
        return;
    }
    KLOG_WARN("Glyph atlas full: started afresh ({} glyphs dropped)", glyphs_.size());
    clear();
    ++refills_;
    refilled_ = true;
    refill_wanted_ = false;
    closed_ = false;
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

void GlyphAtlas::clear() {
    std::fill(data_.begin(), data_.end(), 0);
    glyphs_.clear();
    too_wide_.clear();
    boxes_ = {};
    placed_ = 0;
    used_ = 0;
    overflow_logged_ = false;
    cursor_x_ = 1;
    cursor_y_ = 1;
    row_height_ = 0;
    dirty_ = true;
}

void GlyphAtlas::reset() {
    clear();
    closed_ = false;
    refill_wanted_ = false;
    refilled_ = false;
}

}  // namespace kelvane::render::atlas
