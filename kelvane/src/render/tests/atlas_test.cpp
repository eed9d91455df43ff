#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"
#include "render/atlas.hpp"
#include "tests/support/log_file.hpp"

using kelvane::render::atlas::AtlasGlyph;
using kelvane::render::atlas::GlyphAtlas;
using kelvane::render::atlas::GlyphKey;
using kelvane::render::font::FontCache;
using kelvane::render::font::RasterizedGlyph;

namespace {

constexpr const char* full_warning = "WARN kelvane::render::atlas: Glyph atlas full";

// Captures every kelvane::render line at DEBUG and above while alive.
class LogCapture : public kelvane::test::LogFile {
public:
    LogCapture() : LogFile("kelvane::render=debug") {}
};

// A w x h glyph whose every pixel holds `fill`.
RasterizedGlyph glyph(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0xFF, std::int32_t xmin = 0,
                      std::int32_t ymin = 0) {
    RasterizedGlyph g;
    g.metrics.width = w;
    g.metrics.height = h;
    g.metrics.xmin = xmin;
    g.metrics.ymin = ymin;
    g.bitmap.assign(std::size_t{w} * h, fill);
    return g;
}

GlyphKey key(char32_t c, std::uint8_t style = 0) { return GlyphKey{c, style}; }

std::uint8_t at(const GlyphAtlas& atlas, std::uint32_t x, std::uint32_t y) {
    return atlas.data()[std::size_t{y} * atlas.width() + x];
}

FontCache& mono() {
    static FontCache cache = *FontCache::create("DejaVu Sans Mono", 14.0f);
    return cache;
}

}  // namespace

TEST(GlyphAtlas, StartsEmptyAndDirty) {
    GlyphAtlas atlas;
    EXPECT_EQ(atlas.width(), 1024u);
    EXPECT_EQ(atlas.height(), 1024u);
    EXPECT_EQ(atlas.data().size(), 1024u * 1024u);
    EXPECT_TRUE(std::all_of(atlas.data().begin(), atlas.data().end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(atlas.dirty());
    EXPECT_EQ(atlas.cursor_x(), 1u);
    EXPECT_EQ(atlas.cursor_y(), 1u);
    EXPECT_EQ(atlas.row_height(), 0u);
}

TEST(GlyphAtlas, PacksAlongAShelfWithGaps) {
    GlyphAtlas atlas;
    atlas.clear_dirty();
    auto a = atlas.insert(key('a'), glyph(10, 14, 0x80, 1, -3));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (AtlasGlyph{1, 1, 10, 14, 1, -3}));
    EXPECT_TRUE(atlas.dirty());
    auto b = atlas.insert(key('b'), glyph(9, 12, 0x40));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (AtlasGlyph{12, 1, 9, 12, 0, 0}));
    EXPECT_EQ(atlas.row_height(), 14u);
    EXPECT_EQ(atlas.cursor_x(), 22u);

    // The bitmaps land at their places with empty row 0, column 0 and a free column between.
    EXPECT_EQ(at(atlas, 1, 1), 0x80);
    EXPECT_EQ(at(atlas, 10, 14), 0x80);
    EXPECT_EQ(at(atlas, 12, 1), 0x40);
    EXPECT_EQ(at(atlas, 20, 12), 0x40);
    for (auto [x, y] : {std::pair{0u, 1u}, {1u, 0u}, {11u, 5u}, {12u, 13u}, {21u, 1u}, {5u, 15u}}) {
        EXPECT_EQ(at(atlas, x, y), 0) << x << "," << y;
    }
}

TEST(GlyphAtlas, ShelfWrapsAtTheRightEdge) {
    struct Case {
        std::uint32_t first_width;  // first glyph on the shelf, 20 rows tall
        std::uint32_t next_width;
        AtlasGlyph next;
    } cases[] = {
        {1021, 1, {1, 22, 1, 5, 0, 0}},     // 1023 + 1 + 1 > 1024: new shelf below the 20 rows
        {1020, 1, {1022, 1, 1, 5, 0, 0}},   // ends at column 1022, column 1023 stays free
        {1022, 1, {1, 22, 1, 5, 0, 0}},     // the widest glyph that fits
        {500, 600, {1, 22, 600, 5, 0, 0}},  // 502 + 600 + 1 > 1024
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_width);
        GlyphAtlas atlas;
        ASSERT_EQ(atlas.insert(key('a'), glyph(c.first_width, 20)), (AtlasGlyph{1, 1, c.first_width, 20, 0, 0}));
        EXPECT_EQ(atlas.insert(key('b'), glyph(c.next_width, 5)), c.next);
    }
}

TEST(GlyphAtlas, FullAtlasRejectsWithoutRemembering) {
    GlyphAtlas atlas;
    ASSERT_TRUE(atlas.insert(key('A'), glyph(1022, 1000)));
    // New shelf at y = 1 + 1000 + 1 = 1002; 30 rows do not fit below it.
    EXPECT_EQ(atlas.insert(key('T'), glyph(10, 30)), std::nullopt);
    EXPECT_EQ(atlas.cursor_x(), 1u);  // the shelf stays started
    EXPECT_EQ(atlas.cursor_y(), 1002u);
    EXPECT_EQ(atlas.glyph_count(), 1u);
    // A shorter glyph still fits on the fresh shelf: 1002 + 21 + 1 = 1024.
    EXPECT_EQ(atlas.insert(key('s'), glyph(10, 21)), (AtlasGlyph{1, 1002, 10, 21, 0, 0}));
    EXPECT_EQ(atlas.insert(key('t'), glyph(10, 22)), std::nullopt);
}

// At 120 px some 140 glyphs fill the atlas. A frame that asks for more has only its own
// glyphs there: nothing to start afresh for, so it draws what fits (logged once). The
// next frame's new glyph finds the atlas full of glyphs it does not use: it starts the
// atlas afresh, once, and its glyph is placed.
TEST(GlyphAtlas, FullAtlasStartsAfreshForTheFrame) {
    FontCache fonts = mono().with_size(120.0f);
    GlyphAtlas atlas;
    LogCapture log;
    atlas.begin_frame();
    std::optional<GlyphKey> unplaced;
    std::size_t refused = 0;
    for (std::uint8_t style = 0; style < 4; ++style) {
        for (char32_t c = U'!'; c <= U'~'; ++c) {
            if (!atlas.get_or_insert(c, style, fonts)) {
                ++refused;
                unplaced = unplaced.value_or(key(c, style));
            }
        }
    }
    ASSERT_TRUE(unplaced.has_value());
    EXPECT_GT(atlas.glyph_count(), 100u);
    EXPECT_EQ(atlas.glyph_count() + refused, 4u * 94u);
    EXPECT_FALSE(atlas.refill_wanted());
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full with the glyphs of one frame"), 1u);
    // The frame's other glyphs were not tried: the cursor stopped at the first refusal.
    const auto cursor = std::pair{atlas.cursor_x(), atlas.cursor_y()};
    EXPECT_EQ(atlas.get_or_insert(U'.', 0, fonts).has_value(), true);  // placed before: still there
    EXPECT_EQ(atlas.get_or_insert(unplaced->character, unplaced->style, fonts), std::nullopt);
    EXPECT_EQ(std::pair(atlas.cursor_x(), atlas.cursor_y()), cursor);

    atlas.begin_frame();
    EXPECT_EQ(atlas.get_or_insert(unplaced->character, unplaced->style, fonts), std::nullopt);
    EXPECT_TRUE(atlas.refill_wanted());
    atlas.start_afresh();
    atlas.start_afresh();  // once per frame
    EXPECT_EQ(atlas.refills(), 1u);
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full: started afresh"), 1u);
    EXPECT_TRUE(atlas.dirty());
    auto placed = atlas.get_or_insert(unplaced->character, unplaced->style, fonts);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->x, 1u);
    EXPECT_EQ(placed->y, 1u);
    EXPECT_EQ(atlas.glyph_count(), 1u);
    EXPECT_FALSE(atlas.refill_wanted());
}

TEST(GlyphAtlas, GlyphWiderThanTheAtlasIsNotPlaced) {
    GlyphAtlas atlas;
    ASSERT_TRUE(atlas.insert(key('a'), glyph(100, 10)));
    atlas.clear_dirty();
    LogCapture log;
    for (std::uint32_t w : {1023u, 1024u, 5000u}) {
        EXPECT_EQ(atlas.insert(key(w), glyph(w, 3)), std::nullopt) << w;
        EXPECT_EQ(atlas.insert(key(w), glyph(w, 3)), std::nullopt) << w;
    }
    EXPECT_EQ(log.count("wider than the glyph atlas"), 3u);  // once per glyph
    EXPECT_EQ(log.count(full_warning), 0u);
    EXPECT_EQ(atlas.cursor_x(), 102u);  // no shelf wasted
    EXPECT_EQ(atlas.cursor_y(), 1u);
    EXPECT_FALSE(atlas.dirty());
    EXPECT_EQ(std::count(atlas.data().begin(), atlas.data().end(), 0xFF), 1000);  // nothing written
}

TEST(GlyphAtlas, EmptyGlyphTakesNoSpace) {
    GlyphAtlas atlas;
    ASSERT_TRUE(atlas.insert(key('x'), glyph(7, 7)));
    atlas.clear_dirty();
    for (auto [w, h] : {std::pair{0u, 0u}, {0u, 12u}, {5u, 0u}}) {
        auto g = glyph(w, h);
        g.metrics.xmin = 3;
        g.metrics.ymin = -2;
        EXPECT_EQ(atlas.insert(key(U' ' + w + h), g), AtlasGlyph{});
    }
    EXPECT_EQ(atlas.cursor_x(), 9u);
    EXPECT_EQ(atlas.glyph_count(), 4u);
    EXPECT_FALSE(atlas.dirty());
}

TEST(GlyphAtlas, GetOrInsertCachesPerCharacterAndStyle) {
    FontCache fonts = mono().with_size(14.0f);
    GlyphAtlas atlas;
    auto regular = atlas.get_or_insert(U'a', 0, fonts);
    auto bold = atlas.get_or_insert(U'a', 1, fonts);
    ASSERT_TRUE(regular && bold);
    EXPECT_EQ(regular->x, 1u);
    EXPECT_EQ(regular->y, 1u);
    EXPECT_EQ(bold->x, 1u + regular->width + 1u);

    // The atlas holds exactly the rasterised coverage.
    auto raster = fonts.rasterize(U'a', 1);
    for (std::uint32_t r = 0; r < bold->height; ++r) {
        for (std::uint32_t c = 0; c < bold->width; ++c) {
            ASSERT_EQ(at(atlas, bold->x + c, bold->y + r), raster.bitmap[std::size_t{r} * bold->width + c]);
        }
    }
    EXPECT_EQ(bold->xmin, raster.metrics.xmin);
    EXPECT_EQ(bold->ymin, raster.metrics.ymin);

    atlas.clear_dirty();
    auto cursor = atlas.cursor_x();
    EXPECT_EQ(atlas.get_or_insert(U'a', 0, fonts), regular);
    EXPECT_EQ(atlas.get_or_insert(U' ', 0, fonts), AtlasGlyph{});
    EXPECT_EQ(atlas.cursor_x(), cursor);
    EXPECT_FALSE(atlas.dirty());
    EXPECT_EQ(atlas.glyph_count(), 3u);
}

TEST(GlyphAtlas, ResetStartsOverForANewSize) {
    FontCache fonts = mono().with_size(14.0f);
    GlyphAtlas atlas;
    auto small = atlas.get_or_insert(U'M', 0, fonts);
    ASSERT_TRUE(atlas.get_or_insert(U'W', 0, fonts));
    atlas.clear_dirty();

    atlas.reset();
    EXPECT_TRUE(atlas.dirty());
    EXPECT_EQ(atlas.glyph_count(), 0u);
    EXPECT_EQ(atlas.cursor_x(), 1u);
    EXPECT_EQ(atlas.cursor_y(), 1u);
    EXPECT_EQ(atlas.row_height(), 0u);
    EXPECT_TRUE(std::all_of(atlas.data().begin(), atlas.data().end(), [](auto b) { return b == 0; }));

    fonts = fonts.with_size(28.0f);
    auto large = atlas.get_or_insert(U'M', 0, fonts);
    ASSERT_TRUE(small && large);
    EXPECT_EQ(large->x, 1u);
    EXPECT_EQ(large->y, 1u);
    EXPECT_GT(large->height, small->height);
}

// While fontconfig is asked for U+27BF (among the DejaVu fonts only in the Bold mono
// face) and U+0378 (in no font), both draw as the one missing glyph placed for the
// style; neither is kept, so the found glyph takes its own place afterwards, and the
// character no font has keeps drawing that one box.
TEST(GlyphAtlas, MissingGlyphsShareOneBox) {
    FontCache fonts = mono().with_size(14.0f);
    GlyphAtlas atlas;
    auto first = atlas.get_or_insert(U'\u27BF', 0, fonts);
    auto second = atlas.get_or_insert(U'\u0378', 0, fonts);
    auto bold = atlas.get_or_insert(U'\u0378', 1, fonts);  // the Bold face's box
    ASSERT_TRUE(first && second && bold);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, bold);
    EXPECT_EQ(atlas.glyph_count(), 0u);
    auto cursor = atlas.cursor_x();

    fonts.wait_for_lookups();
    auto found = atlas.get_or_insert(U'\u27BF', 0, fonts);
    ASSERT_TRUE(found);
    EXPECT_NE(found, first);
    EXPECT_EQ(found->x, cursor);
    atlas.clear_dirty();
    cursor = atlas.cursor_x();
    for (char32_t c : {U'\u0378', U'\u0379', U'\U000F0000'}) {
        EXPECT_EQ(atlas.get_or_insert(c, 0, fonts), first);
    }
    EXPECT_EQ(atlas.glyph_count(), 4u);  // remembered, without room of their own
    EXPECT_EQ(atlas.cursor_x(), cursor);
    EXPECT_FALSE(atlas.dirty());

    atlas.reset();
    EXPECT_EQ(atlas.get_or_insert(U'\u0378', 0, fonts)->x, 1u);
}
