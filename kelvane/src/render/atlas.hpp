#pragma once

// The glyph atlas: one 1024 x 1024 single-channel coverage bitmap in memory, packed on
// shelves and keyed by (character, style). The renderer mirrors it into a texture.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/font.hpp"

namespace kelvane::render::atlas {

struct GlyphKey {
    char32_t character = 0;
    std::uint8_t style = 0;  // font::FontStyle: bold bit 0, italic bit 1

    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& k) const noexcept {
        return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.character) << 8) | k.style);
    }
};

// Top-left corner and size in the atlas bitmap; `xmin` and `ymin` are the rasteriser's
// offsets of the bitmap's left and bottom edges from the pen on the baseline, y up.
// An empty glyph is all zeros.
struct AtlasGlyph {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t xmin = 0;
    std::int32_t ymin = 0;

    bool operator==(const AtlasGlyph&) const = default;
};

// Glyphs are placed on first use and kept until the atlas is full: then a frame starts
// it afresh (see `begin_frame`), so that what the frame shows is always drawn.
class GlyphAtlas {
public:
    static constexpr std::uint32_t size = 1024;
    // Glyphs remembered at most, placed or drawn with a missing-glyph box: past it the
    // atlas counts as full.
    static constexpr std::size_t max_glyphs = std::size_t{1} << 16;

    GlyphAtlas();

    // The glyph of (character, style), rasterised through `fonts` on first use. Nothing
    // when it does not fit; such a glyph is not remembered. While `fonts` still looks
    // for the character's font, the style's missing glyph, placed once, stands in for it
    // and the character is asked for again next time; a character no font has is drawn
    // with that same box.
    std::optional<AtlasGlyph> get_or_insert(char32_t character, std::uint8_t style, font::FontCache& fonts);

    // Places an already rasterised glyph under `key` (the packing step of get_or_insert);
    // returns the stored glyph when the key is present. Nothing when it does not fit.
    std::optional<AtlasGlyph> insert(GlyphKey key, const font::RasterizedGlyph& glyph);

    // A frame's glyphs are asked for between `begin_frame` and the next one. When one
    // does not fit while the atlas holds glyphs this frame has not asked for, the
    // atlas takes no more glyphs in this frame and `refill_wanted` is true: the frame
    // then calls `start_afresh` and asks for its glyphs again. A frame that does not
    // fit even then draws what fits: the rest of its new glyphs are not rasterised.
    void begin_frame();
    bool refill_wanted() const { return refill_wanted_; }
    // Empties the atlas (logged), at most once per frame.
    void start_afresh();

    // Empties the atlas for a new font size: zero bitmap, no glyphs, cursor (1, 1), dirty.
    void reset();

    // width x height bytes, row-major from the top row.
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The bitmap changed since the renderer last uploaded it.
    bool dirty() const { return dirty_; }
    void clear_dirty() { dirty_ = false; }

    std::size_t glyph_count() const { return glyphs_.size(); }
    std::uint32_t cursor_x() const { return cursor_x_; }
    std::uint32_t cursor_y() const { return cursor_y_; }
    std::uint32_t row_height() const { return row_height_; }
    // Times the atlas was started afresh.
    std::uint64_t refills() const { return refills_; }

private:
    struct Slot {
        AtlasGlyph glyph;
        std::uint64_t frame = 0;  // the last frame that asked for it
        bool placed = false;      // takes room of its own in the bitmap
    };

    std::optional<AtlasGlyph> place(GlyphKey key, const font::RasterizedGlyph& glyph);
    std::optional<AtlasGlyph> missing_box(std::uint8_t style, const font::RasterizedGlyph& glyph);
    void use(Slot& slot);
    void overflow();
    void clear();

    std::vector<std::uint8_t> data_;
    std::unordered_map<GlyphKey, Slot, GlyphKeyHash> glyphs_;
    std::uint32_t width_ = size;
    std::uint32_t height_ = size;
    std::uint32_t cursor_x_ = 1;
    std::uint32_t cursor_y_ = 1;
    std::uint32_t row_height_ = 0;
    bool dirty_ = true;
    // Keys of glyphs wider than the atlas, warned about once per atlas lifetime.
    std::unordered_set<GlyphKey, GlyphKeyHash> too_wide_;
    // Per face, the missing glyph that provisional glyphs and characters no font has share.
    std::array<std::optional<Slot>, 4> boxes_;
    // Glyphs with room of their own, and how many of them this frame asked for.
    std::size_t placed_ = 0;
    std::size_t used_ = 0;
    std::uint64_t frame_ = 0;
    bool closed_ = false;  // no more new glyphs in this frame
    bool refill_wanted_ = false;
    bool refilled_ = false;  // in this frame
    bool overflow_logged_ = false;
    std::uint64_t refills_ = 0;
};

}  // namespace kelvane::render::atlas
