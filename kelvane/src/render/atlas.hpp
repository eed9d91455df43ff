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

class GlyphAtlas {
public:
    static constexpr std::uint32_t size = 1024;

    GlyphAtlas();

    // The glyph of (character, style), rasterised through `fonts` on first use. Nothing
    // when it does not fit; such a glyph is not remembered. While `fonts` still looks
    // for the character's font, the style's missing glyph, placed once, stands in for it
    // and the character is asked for again next time.
    std::optional<AtlasGlyph> get_or_insert(char32_t character, std::uint8_t style, font::FontCache& fonts);

    // Places an already rasterised glyph under `key` (the packing step of get_or_insert);
    // returns the stored glyph when the key is present.
    std::optional<AtlasGlyph> insert(GlyphKey key, const font::RasterizedGlyph& glyph);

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

private:
    std::optional<AtlasGlyph> place(GlyphKey key, const font::RasterizedGlyph& glyph);

    std::vector<std::uint8_t> data_;
    std::unordered_map<GlyphKey, AtlasGlyph, GlyphKeyHash> glyphs_;
    std::uint32_t width_ = size;
    std::uint32_t height_ = size;
    std::uint32_t cursor_x_ = 1;
    std::uint32_t cursor_y_ = 1;
    std::uint32_t row_height_ = 0;
    bool dirty_ = true;
    // Keys of glyphs wider than the atlas, warned about once per atlas lifetime.
    std::unordered_set<GlyphKey, GlyphKeyHash> too_wide_;
    // Per face, the missing glyph that stands in for provisional glyphs.
    std::array<std::optional<AtlasGlyph>, 4> provisional_;
};

}  // namespace kelvane::render::atlas
