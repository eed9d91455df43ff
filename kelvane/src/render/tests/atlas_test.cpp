#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"
#include "render/atlas.hpp"
#include "render/tests/support.hpp"
#include "tests/support/log_file.hpp"

using kelvane::render::atlas::AtlasGlyph;
using kelvane::render::atlas::GlyphAtlas;
using kelvane::render::atlas::GlyphKey;
using kelvane::render::font::FontCache;
using kelvane::render::font::RasterizedGlyph;
using kelvane::render::testing::mono;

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

// At 120 px the printable ASCII characters in four styles (376 glyphs) need more than a
// 1024 x 1024 atlas holds. A pass stops placing at the first that does not fit; the
// atlas then grows (it holds only this frame's glyphs, so starting afresh would not
// help), and the next pass places the rest.
TEST(GlyphAtlas, FrameThatDoesNotFitGrowsTheAtlas) {
    FontCache fonts = mono().with_size(120.0f);
    GlyphAtlas atlas;
    LogCapture log;
    auto ask_all = [&] {
        std::size_t refused = 0;
        for (std::uint8_t style = 0; style < 4; ++style) {
            for (char32_t c = U'!'; c <= U'~'; ++c) {
                refused += !atlas.get_or_insert(c, style, fonts).has_value();
            }
        }
        return refused;
    };
    atlas.begin_frame();
    const std::size_t refused = ask_all();
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(atlas.glyph_count() + refused, 4u * 94u);
    const auto cursor = std::pair{atlas.cursor_x(), atlas.cursor_y()};
    EXPECT_EQ(ask_all(), refused);  // the pass takes no more
    EXPECT_EQ(std::pair(atlas.cursor_x(), atlas.cursor_y()), cursor);

    ASSERT_TRUE(atlas.make_room());
    EXPECT_EQ(atlas.growths(), 1u);
    EXPECT_EQ(atlas.refills(), 0u);
    EXPECT_EQ(atlas.data().size(), std::size_t{atlas.width()} * atlas.height());
    EXPECT_GT(atlas.data().size(), 1024u * 1024u);
    EXPECT_EQ(atlas.glyph_count(), 0u);  // placed anew at the new size
    EXPECT_EQ(atlas.dirty_rows(), std::pair(0u, atlas.height()));
    EXPECT_EQ(ask_all(), 0u);
    EXPECT_FALSE(atlas.make_room());
    EXPECT_EQ(atlas.glyph_count(), 4u * 94u);
    EXPECT_EQ(log.count("INFO kelvane::render::atlas: Glyph atlas grown to " + std::to_string(atlas.width()) + "x" +
                        std::to_string(atlas.height()) + " for the glyphs of one frame"),
              1u);
    EXPECT_EQ(log.count(full_warning), 0u);

    atlas.reset();  // a new font size starts small again
    EXPECT_EQ(atlas.width(), 1024u);
    EXPECT_EQ(atlas.height(), 1024u);
    EXPECT_EQ(atlas.data().size(), 1024u * 1024u);
}

// The same frame with the atlas at its largest: it draws what fits, logged once for all
// the frames that show it. A frame with new glyphs then finds the atlas full of glyphs it
// does not use and starts it afresh.
TEST(GlyphAtlas, AtlasAtItsLargestDrawsWhatFits) {
    FontCache fonts = mono().with_size(120.0f);
    GlyphAtlas atlas;
    atlas.set_max_side(1024);
    LogCapture log;
    std::optional<GlyphKey> unplaced;
    for (int frame = 0; frame < 3; ++frame) {
        atlas.begin_frame();
        for (std::uint8_t style = 0; style < 4; ++style) {
            for (char32_t c = U'!'; c <= U'~'; ++c) {
                if (!atlas.get_or_insert(c, style, fonts)) {
                    unplaced = unplaced.value_or(key(c, style));
                }
            }
        }
        EXPECT_FALSE(atlas.make_room());
    }
    ASSERT_TRUE(unplaced);
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full at 1024x1024 with the glyphs of one frame"),
              1u);
    EXPECT_EQ(atlas.growths(), 0u);
    EXPECT_EQ(atlas.refills(), 0u);

    atlas.begin_frame();
    EXPECT_EQ(atlas.get_or_insert(U'\u00e4', 0, fonts), std::nullopt);
    ASSERT_TRUE(atlas.make_room());
    EXPECT_EQ(atlas.refills(), 1u);
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full: started afresh"), 1u);
    auto placed = atlas.get_or_insert(U'\u00e4', 0, fonts);
    ASSERT_TRUE(placed);
    EXPECT_EQ(std::pair(placed->x, placed->y), std::pair(1u, 1u));
    EXPECT_FALSE(atlas.make_room());
    EXPECT_EQ(atlas.glyph_count(), 1u);
}

// The largest side is the device's, between 1024 and 8192. A glyph larger than that is
// never placed (warned once per glyph); one larger than the atlas is now only waits for
// it to grow.
TEST(GlyphAtlas, GlyphLargerThanTheAtlasCanGrowIsNotPlaced) {
    GlyphAtlas atlas;
    for (auto [side, want] : {std::pair{100u, 1024u}, {4096u, 4096u}, {1u << 20, 8192u}, {2048u, 2048u}}) {
        atlas.set_max_side(side);
        EXPECT_EQ(atlas.max_side(), want) << side;
    }
    ASSERT_TRUE(atlas.insert(key('a'), glyph(100, 10)));
    atlas.clear_dirty();
    LogCapture log;
    for (auto [w, h] : {std::pair{2047u, 3u}, {2048u, 3u}, {5000u, 3u}, {3u, 2047u}}) {
        EXPECT_EQ(atlas.insert(key(w * 10000 + h), glyph(w, h)), std::nullopt) << w;
        EXPECT_EQ(atlas.insert(key(w * 10000 + h), glyph(w, h)), std::nullopt) << w;
    }
    EXPECT_EQ(log.count("larger than the glyph atlas can grow; not drawn"), 4u);  // once per glyph
    EXPECT_EQ(atlas.insert(key('w'), glyph(1500, 3)), std::nullopt);
    EXPECT_EQ(atlas.insert(key('t'), glyph(3, 1500)), std::nullopt);
    EXPECT_EQ(log.count("WARN"), 4u);
    EXPECT_EQ(atlas.cursor_x(), 102u);  // no shelf wasted
    EXPECT_EQ(atlas.cursor_y(), 1u);
    EXPECT_FALSE(atlas.dirty());
    EXPECT_EQ(std::count(atlas.data().begin(), atlas.data().end(), 0xFF), 1000);  // nothing written
}

// Rows a glyph lands on are the dirty ones: the renderer uploads only those.
TEST(GlyphAtlas, DirtyRowsAreThoseWritten) {
    GlyphAtlas atlas;
    EXPECT_EQ(atlas.dirty_rows(), std::pair(0u, 1024u));
    atlas.clear_dirty();
    EXPECT_FALSE(atlas.dirty());
    ASSERT_TRUE(atlas.insert(key('a'), glyph(1000, 10)));
    EXPECT_EQ(atlas.dirty_rows(), std::pair(1u, 11u));
    ASSERT_TRUE(atlas.insert(key('b'), glyph(100, 20)));  // on the next shelf, from row 12
    EXPECT_EQ(atlas.dirty_rows(), std::pair(1u, 32u));
    atlas.clear_dirty();
    ASSERT_TRUE(atlas.insert(key('c'), glyph(5, 5)));
    EXPECT_EQ(atlas.dirty_rows(), std::pair(12u, 17u));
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
