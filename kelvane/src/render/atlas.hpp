#pragma once

// The glyph atlas: one single-channel coverage bitmap in memory (1024 x 1024 at first,
// grown when a frame needs more), packed on shelves and keyed by (character, style).
// The renderer mirrors it into a texture.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// Glyphs are placed on first use and kept. A frame whose new glyphs do not fit makes
// room (see `make_room`): the atlas grows, up to `max_side` on each side, or starts
// afresh when the glyphs the frame does not use would give it room; either way the
// frame is built again, so that what it shows is drawn.
class GlyphAtlas {
public:
    // Each side at creation and after `reset`.
    static constexpr std::uint32_t initial_side = 1024;
    // The largest side unless the device allows less (see `set_max_side`).
    static constexpr std::uint32_t largest_side = 8192;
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

    // A frame asks for its glyphs between `begin_frame` and the `make_room` that answers
    // false. Once a new glyph does not fit, the atlas takes no more in that pass (their
    // number is counted); `make_room` then makes room for what the pass needed and
    // answers true, and the frame asks for its glyphs again. The atlas grows when the
    // frame's glyphs need more than half of it (so that a refill leaves room for the
    // next frame too), and starts afresh when they need less and glyphs this frame did
    // not ask for take room, at most once per frame. When neither helps (the atlas is
    // at its largest and holds only this frame's glyphs) the frame draws what fits.
    // Refills and glyphs not drawn are logged once per streak, which lasts until a frame
    // needs no new glyph.
    void begin_frame();
    bool make_room();

    // The device's largest texture side: the atlas grows no larger (nor than
    // `largest_side`), and never below `initial_side`.
    void set_max_side(std::uint32_t side);
    std::uint32_t max_side() const { return max_side_; }

    // Empties the atlas for a new font size: zero bitmap of `initial_side` squared, no
    // glyphs, cursor (1, 1), dirty.
    void reset();

    // width x height bytes, row-major from the top row.
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The bitmap changed since the renderer last uploaded it: in rows `dirty_rows()`
    // (first, end), all of them after a reset, a refill or growth.
    bool dirty() const { return dirty_top_ < dirty_bottom_; }
    std::pair<std::uint32_t, std::uint32_t> dirty_rows() const { return {dirty_top_, dirty_bottom_}; }
    void clear_dirty() { dirty_top_ = dirty_bottom_ = 0; }

    std::size_t glyph_count() const { return glyphs_.size(); }
    std::uint32_t cursor_x() const { return cursor_x_; }
    std::uint32_t cursor_y() const { return cursor_y_; }
    std::uint32_t row_height() const { return row_height_; }
    // Times the atlas was started afresh, and grew.
    std::uint64_t refills() const { return refills_; }
    std::uint64_t growths() const { return growths_; }

private:
    struct Slot {
        AtlasGlyph glyph;
        std::uint64_t frame = 0;  // the last frame that asked for it
        bool placed = false;      // takes room of its own in the bitmap
    };

    std::optional<AtlasGlyph> place(GlyphKey key, const font::RasterizedGlyph& glyph);
    std::optional<AtlasGlyph> missing_box(std::uint8_t style, const font::RasterizedGlyph& glyph);
    void add(Slot& slot);
    void use(Slot& slot);
    void overflow(GlyphKey key, const font::RasterizedGlyph& glyph);
    void start_afresh();
    void grow(std::uint64_t need);
    void clear();
    void mark_dirty(std::uint32_t top, std::uint32_t bottom);

    std::vector<std::uint8_t> data_;
    std::unordered_map<GlyphKey, Slot, GlyphKeyHash> glyphs_;
    std::uint32_t width_ = initial_side;
    std::uint32_t height_ = initial_side;
    std::uint32_t max_side_ = largest_side;
    std::uint32_t cursor_x_ = 1;
    std::uint32_t cursor_y_ = 1;
    std::uint32_t row_height_ = 0;
    std::uint32_t dirty_top_ = 0;
    std::uint32_t dirty_bottom_ = initial_side;
    // Keys of glyphs larger than the atlas can grow, warned about once per atlas lifetime.
    std::unordered_set<GlyphKey, GlyphKeyHash> too_large_;
    // Per face, the missing glyph that provisional glyphs and characters no font has share.
    std::array<std::optional<Slot>, 4> boxes_;
    // Room taken by placed glyphs (with their free column and row), in all and by those
    // this frame asked for, and how many of them this frame asked for.
    std::uint64_t placed_area_ = 0;
    std::uint64_t used_area_ = 0;
    std::size_t used_ = 0;
    std::uint64_t frame_ = 0;
    // In this pass: a new glyph did not fit; the room it needed, its width and height;
    // the keys of the new glyphs asked for after it.
    bool closed_ = false;
    std::uint64_t refused_area_ = 0;
    std::uint32_t refused_width_ = 0;
    std::uint32_t refused_height_ = 0;
    GlyphKey refused_key_;
    std::unordered_set<GlyphKey, GlyphKeyHash> skipped_;
    bool count_full_ = false;  // the pass was refused for the number of glyphs
    bool refilled_ = false;    // in this frame
    bool placed_new_ = false;  // this frame placed a glyph
    // The streak of frames with new glyphs since the first refill or glyph not drawn.
    bool streak_ = false;
    bool drop_logged_ = false;
    std::uint64_t streak_frames_ = 0;
    std::uint64_t streak_refills_ = 0;
    std::uint64_t refills_ = 0;
    std::uint64_t growths_ = 0;
};

}  // namespace kelvane::render::atlas
