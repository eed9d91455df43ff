/*
 * Packs rasterised glyphs onto shelves in one growing coverage bitmap, and tracks which glyphs
 * each frame asked for and how much room they take. get_or_insert finds a glyph or rasterises it;
 * insert and missing_box pass the bitmap to place, while add and use keep the per-frame room
 * counts that make_room reads. Once a new glyph does not fit, overflow closes the pass, and new
 * keys asked for after that are only counted in skipped_. make_room then either empties the atlas
 * (start_afresh) or enlarges it (grow), both through clear, and reopens the pass. Every write to
 * the bitmap widens the dirty row range the renderer uploads.
 */
#include "render/atlas.hpp"

#include <algorithm>
#include <cassert>

#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::render::atlas";

// The room a glyph takes on a shelf, with its free column and row.
std::uint64_t room(std::uint64_t width, std::uint64_t height) { return (width + 1) * (height + 1); }
}  // namespace

namespace kelvane::render::atlas {

GlyphAtlas::GlyphAtlas() : data_(static_cast<std::size_t>(initial_side) * initial_side, 0) {}

std::optional<AtlasGlyph> GlyphAtlas::get_or_insert(char32_t character, std::uint8_t style, font::FontCache& fonts) {
    GlyphKey key{character, style};
    if (auto it = glyphs_.find(key); it != glyphs_.end()) {
        // A hit still counts toward this frame's used room, but only once per frame, so make_room
        // can tell what the frame needs.
        use(it->second);
        return it->second.glyph;
    }
    // Such a glyph can never fit until the atlas is reset; it is not rasterised again.
    if (too_large_.contains(key)) {
        return std::nullopt;
    }
    if (closed_) {
        // While the pass is closed, new keys are only counted. The refused key is left out because
        // its room is already in refused_area_.
        if (key != refused_key_) {
            skipped_.insert(key);
        }
        return std::nullopt;
    }
    font::RasterizedGlyph glyph = fonts.rasterize(character, style);
    std::optional<AtlasGlyph> placed;
    // A provisional glyph shares the style's box but is not remembered, so the character is asked
    // for again next time. A missing one is remembered under its own key, in a slot that takes no
    // room of its own. Past max_glyphs the box is withheld, so overflow records a full count.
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
    // place may have just marked the key too large. Such a key never closes the pass, because no
    // refill or growth would make it fit.
    if (!placed && !too_large_.contains(key)) {
        overflow(key, glyph);
    }
    return placed;
}

std::optional<AtlasGlyph> GlyphAtlas::insert(GlyphKey key, const font::RasterizedGlyph& glyph) {
    if (auto it = glyphs_.find(key); it != glyphs_.end()) {
        return it->second.glyph;
    }
    // Reaching the glyph count makes the caller's overflow set count_full_, and that makes
    // make_room start afresh rather than grow.
    if (glyphs_.size() >= max_glyphs) {
        return std::nullopt;
    }
    auto placed = place(key, glyph);
    if (placed) {
        // An empty glyph gets a slot that takes no room and is left out of the area counts.
        add(glyphs_[key] = Slot{*placed, frame_, placed->width != 0});
    }
    return placed;
}

std::optional<AtlasGlyph> GlyphAtlas::missing_box(std::uint8_t style, const font::RasterizedGlyph& glyph) {
    // Styles past the four boxes share box 0. Each box is placed once under character 0 and reused
    // until clear.
    auto& box = boxes_[style < boxes_.size() ? style : 0];
    if (box) {
        use(*box);
        return box->glyph;
    }
    auto placed = place(GlyphKey{0, style}, glyph);
    if (placed) {
        box = Slot{*placed, frame_, placed->width != 0};
        add(*box);
    }
    return placed;
}

// A new slot of this frame.
void GlyphAtlas::add(Slot& slot) {
    if (slot.placed) {
        const std::uint64_t r = room(slot.glyph.width, slot.glyph.height);
        placed_area_ += r;
        used_area_ += r;
        ++used_;
        placed_new_ = true;
    }
}

void GlyphAtlas::use(Slot& slot) {
    // Example: the first ask in a frame for a 10x20 glyph adds 11*21 = 231 to used_area_; later
    // asks in the same frame add nothing.
    if (slot.frame != frame_) {
        slot.frame = frame_;
        if (slot.placed) {
            used_area_ += room(slot.glyph.width, slot.glyph.height);
            ++used_;
        }
    }
}

// A new glyph of this frame did not fit: the pass takes no more.
void GlyphAtlas::overflow(GlyphKey key, const font::RasterizedGlyph& glyph) {
    closed_ = true;
    refused_key_ = key;
    count_full_ = glyphs_.size() >= max_glyphs;
    refused_width_ = glyph.metrics.width;
    refused_height_ = glyph.metrics.height;
    refused_area_ = room(glyph.metrics.width, glyph.metrics.height);
}

void GlyphAtlas::begin_frame() {
    if (streak_) {
        ++streak_frames_;
    }
    ++frame_;
    used_area_ = 0;
    used_ = 0;
    closed_ = false;
    skipped_.clear();
    count_full_ = false;
    refilled_ = false;
    placed_new_ = false;
}

bool GlyphAtlas::make_room() {
    // An open pass means every glyph fit, so the frame is done.
    if (!closed_) {
        // A frame that needed no new glyph ends the streak.
        if (streak_ && !placed_new_) {
            if (streak_refills_ > 1) {
                KLOG_INFO("Glyph atlas started afresh {} times in {} frames", streak_refills_, streak_frames_ - 1);
            }
            streak_ = false;
            drop_logged_ = false;
            streak_refills_ = 0;
            streak_frames_ = 0;
        }
        return false;
    }
    // What the frame needs: the glyphs it used, the one refused, and those it asked for
    // afterwards, taken as large as the average of the others.
    const std::uint64_t known = used_area_ + refused_area_;
    // Example: 99 used glyphs taking 100000, plus a refused 1000, give known = 101000 and an
    // average of 101000/100 = 1010. With 50 skipped keys, need = 101000 + 50500 = 151500.
    const std::uint64_t need = known + skipped_.size() * (known / (used_ + 1));
    const std::uint64_t area = std::uint64_t{width_} * height_;
    const bool unused = placed_area_ > used_area_;
    const bool can_grow = !count_full_ && (width_ < max_side_ || height_ < max_side_);
    // Starting afresh is tried at most once per frame. It happens when the glyph count is full, or
    // when glyphs this frame did not use take room and either the need fits in half the atlas or
    // the atlas cannot grow. Otherwise the atlas grows. If neither applies, closed_ stays set, so
    // the rest of this pass places nothing new.
    if (!refilled_ && (count_full_ || (unused && (2 * need <= area || !can_grow)))) {
        start_afresh();
    } else if (can_grow) {
        grow(need);
    } else {
        if (!drop_logged_) {
            drop_logged_ = true;
            if (!streak_) {
                streak_ = true;
                streak_frames_ = 1;
            }
            KLOG_WARN("Glyph atlas full at {}x{} with the glyphs of one frame ({} placed); its other new glyphs are "
                      "not drawn",
                      width_, height_, used_);
        }
        return false;
    }
    // The pass reopens, and the caller asks for the frame's glyphs again into the emptied bitmap.
    closed_ = false;
    skipped_.clear();
    count_full_ = false;
    return true;
}

void GlyphAtlas::start_afresh() {
    if (!streak_) {
        streak_ = true;
        streak_frames_ = 1;
    }
    // Only the first refill of a streak is warned about; the total is logged when the streak ends.
    if (streak_refills_ == 0) {
        KLOG_WARN("Glyph atlas full: started afresh ({} glyphs dropped)", glyphs_.size());
    }
    ++streak_refills_;
    ++refills_;
    refilled_ = true;
    clear();
}

// To the next sizes, the narrower side doubled first, until the atlas holds twice what the
// frame needs and its refused glyph; it starts empty at the new size.
void GlyphAtlas::grow(std::uint64_t need) {
    std::uint32_t w = width_;
    std::uint32_t h = height_;
    do {
        // Example: 1024x1024 with need 1200000 first becomes 2048x1024 (2097152, still under
        // 2400000), then 2048x2048. The do-while doubles at least once, and make_room calls grow
        // only while one side is below max_side_.
        if (w < max_side_ && (w <= h || h >= max_side_)) {
            w = std::min(max_side_, w * 2);
        } else {
            h = std::min(max_side_, h * 2);
        }
    } while ((std::uint64_t{w} * h < 2 * need || w < refused_width_ + 2 || h < refused_height_ + 2) &&
             (w < max_side_ || h < max_side_));
    KLOG_INFO("Glyph atlas grown to {}x{} for the glyphs of one frame", w, h);
    ++growths_;
    width_ = w;
    height_ = h;
    // Every glyph is dropped and is placed again when the frame retries.
    clear();
}

void GlyphAtlas::set_max_side(std::uint32_t side) {
    max_side_ = std::clamp(side, initial_side, largest_side);
}

// Packs the bitmap on the shelves; `key` names the glyph in warnings.
std::optional<AtlasGlyph> GlyphAtlas::place(GlyphKey key, const font::RasterizedGlyph& glyph) {
    const std::uint64_t w = glyph.metrics.width;
    const std::uint64_t h = glyph.metrics.height;
    if (w == 0 || h == 0) {
        return AtlasGlyph{};
    }
    assert(glyph.bitmap.size() == w * h);
    // With a free column and row on each side, a glyph this large overruns any shelf.
    if (w + 2 > max_side_ || h + 2 > max_side_) {
        // The key stays in too_large_ until reset, so its warning and rasterisation happen only
        // once.
        if (too_large_.insert(key).second) {
            KLOG_WARN("Glyph U+{:04X} is {}x{} pixels, larger than the glyph atlas can grow; not drawn",
                      static_cast<std::uint32_t>(key.character), w, h);
        }
        return std::nullopt;
    }
    // The glyph is too wide for the current width but not for max_side_, so the atlas may grow for
    // it.
    if (w + 2 > width_) {
        return std::nullopt;
    }
    // A glyph that would run past the right edge opens a new shelf one free row below this shelf's
    // tallest glyph. x restarts at 1, so the left edge stays free too.
    if (cursor_x_ + w + 1 > width_) {
        cursor_x_ = 1;
        cursor_y_ = cursor_y_ + row_height_ + 1;
        row_height_ = 0;
    }
    if (cursor_y_ + h + 1 > height_) {
        return std::nullopt;
    }
    // Copies row by row from the glyph's packed bitmap (w bytes per row) into the atlas, whose
    // rows are width_ bytes long.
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
    mark_dirty(cursor_y_, cursor_y_ + static_cast<std::uint32_t>(h));
    // The +1 leaves a free column, so no two glyphs touch.
    cursor_x_ += static_cast<std::uint32_t>(w) + 1;
    row_height_ = std::max(row_height_, static_cast<std::uint32_t>(h));
    return placed;
}

void GlyphAtlas::mark_dirty(std::uint32_t top, std::uint32_t bottom) {
    // An empty range (top >= bottom, as after clear_dirty) is replaced; otherwise the ranges are
    // joined. Example: rows 5..10 and 40..50 give 5..50.
    if (dirty_top_ >= dirty_bottom_) {
        dirty_top_ = top;
        dirty_bottom_ = bottom;
    } else {
        dirty_top_ = std::min(dirty_top_, top);
        dirty_bottom_ = std::max(dirty_bottom_, bottom);
    }
}

// Empty at the current size.
void GlyphAtlas::clear() {
    data_.assign(static_cast<std::size_t>(width_) * height_, 0);
    glyphs_.clear();
    boxes_ = {};
    placed_area_ = 0;
    used_area_ = 0;
    used_ = 0;
    cursor_x_ = 1;
    cursor_y_ = 1;
    row_height_ = 0;
    // The whole height becomes dirty, so the renderer uploads the full bitmap. too_large_ is kept
    // because its test depends only on max_side_.
    dirty_top_ = 0;
    dirty_bottom_ = height_;
}

void GlyphAtlas::reset() {
    width_ = initial_side;
    height_ = initial_side;
    clear();
    // The bitmap may have grown well past its initial size, so this asks to release the larger
    // allocation. too_large_ is emptied because a new font size brings new glyph sizes.
    data_.shrink_to_fit();
    too_large_.clear();
    closed_ = false;
    skipped_.clear();
    count_full_ = false;
    refilled_ = false;
}

}  // namespace kelvane::render::atlas
