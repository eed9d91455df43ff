// Frame geometry as data: the vertex and index lists that SceneBuilder makes for small
// scenes, read back as rectangles in window pixels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>

#include "platform/util/utf8.hpp"
#include "render/renderer.hpp"
#include "terminal/terminal.hpp"
#include "tests/support/log_file.hpp"

namespace kelvane::render {
namespace {

using config::colors::Color;
using terminal::CellColor;
using terminal::Terminal;

// The window size every scene is built for. rects_of uses it to turn clip space back into pixels.
constexpr float W = 800;
constexpr float H = 600;

font::FontCache& fonts() {
    // One font cache for the whole test binary. The dereference assumes the font loads.
    static font::FontCache cache = *font::FontCache::create("DejaVu Sans Mono", 16.0f);
    return cache;
}

Rgba rgb(int r, int g, int b, float a = 1.0f) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

// One rectangle of the scene, back in window pixels.
struct Rect {
    float x0, y0, x1, y1;
    Rgba color;
    bool glyph;
    std::array<float, 4> uv;  // s0, t0, s1, t1
};

// Every four vertices are one quad. Vertex 0 is its top-left and vertex 2 its bottom-right in clip
// space, so x = (cx + 1) / 2 * W and y = (1 - cy) / 2 * H. For example, (-0.5, 0.5) becomes (200,
// 150). Colour, glyph flag and the first two uv values come from the top-left, and leftover
// vertices short of a quad are ignored.
std::vector<Rect> rects_of(const Scene& scene) {
    std::vector<Rect> out;
    for (std::size_t i = 0; i + 3 < scene.vertices.size(); i += 4) {
        const Vertex& a = scene.vertices[i];
        const Vertex& c = scene.vertices[i + 2];
        out.push_back({(a.position[0] + 1) / 2 * W, (1 - a.position[1]) / 2 * H, (c.position[0] + 1) / 2 * W,
                       (1 - c.position[1]) / 2 * H, a.color, a.is_glyph == 1.0f, {a.uv[0], a.uv[1], c.uv[0], c.uv[1]}});
    }
    return out;
}

::testing::AssertionResult color_eq(const Rgba& got, const Rgba& want) {
    for (int i = 0; i < 4; ++i) {
        // Each of the four components, alpha included, must be within 1e-5.
        if (std::fabs(got[i] - want[i]) > 1e-5f) {
            return ::testing::AssertionFailure() << "colour (" << got[0] << ", " << got[1] << ", " << got[2] << ", "
                                                 << got[3] << ") instead of (" << want[0] << ", " << want[1] << ", "
                                                 << want[2] << ", " << want[3] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult at(const Rect& r, float x0, float y0, float x1, float y1) {
    // Corners must match within a thousandth of a pixel.
    const float e = 1e-3f;
    if (std::fabs(r.x0 - x0) > e || std::fabs(r.y0 - y0) > e || std::fabs(r.x1 - x1) > e ||
        std::fabs(r.y1 - y1) > e) {
        return ::testing::AssertionFailure() << "rectangle (" << r.x0 << ", " << r.y0 << ")-(" << r.x1 << ", " << r.y1
                                             << ") instead of (" << x0 << ", " << y0 << ")-(" << x1 << ", " << y1
                                             << ")";
    }
    return ::testing::AssertionSuccess();
}

class SceneTest : public ::testing::Test {
protected:
    // An orange cursor tells the cursor rectangle apart from every other solid by colour alone.
    SceneTest() { palette.cursor = Color::rgb(255, 128, 0); }

    std::vector<Rect> build(std::vector<PaneRenderData> panes, const TabBarRenderData& tab_bar = {},
                            const SearchRenderData* search = nullptr, bool linear = false) {
        RenderPalette rp = palette.to_render_palette();
        // Writes into the scene member through the shared atlas, so glyphs inserted by earlier
        // builds stay in it.
        SceneBuilder(scene, fonts(), atlas, palette, rp, {W, H, linear}).build(tab_bar, panes, search);
        // Each quad has four vertices and six indices, two triangles.
        EXPECT_EQ(scene.indices.size(), scene.vertices.size() / 4 * 6);
        return rects_of(scene);
    }
    std::vector<Rect> build_terminal(const Terminal& t, std::optional<SelectionBounds> selection = {}) {
        // One focused pane covering the whole window, with no tab bar and no search bar.
        return build({PaneRenderData{&t, 0, 0, 800, 600, true, selection}});
    }

    // Cells are cw x ch from the pane's corner.
    float cw() const { return fonts().cell_width(); }
    float ch() const { return fonts().cell_height(); }
    Rgba background() const { return palette_color(palette.background); }
    Rgba foreground() const { return palette_color(palette.foreground); }
    Rgba cursor() const { return palette_color(palette.cursor); }

    config::colors::ColorPalette palette = config::colors::ColorPalette::tokyo_night();
    atlas::GlyphAtlas atlas;
    Scene scene;
};

Terminal hidden_cursor_terminal(std::size_t cols, std::size_t rows, std::string_view bytes) {
    Terminal t(cols, rows);
    t.input(bytes);
    // With the cursor hidden, the scene holds only what the cells themselves draw.
    t.modes.cursor_visible = false;
    return t;
}

TEST_F(SceneTest, QuadsAreFourVerticesAndSixIndicesInClipSpace) {
    // Pins the vertex layout byte by byte: two floats of position at 0, two of uv at 8, four of
    // colour at 16 and the glyph flag at 32.
    static_assert(offsetof(Vertex, position) == 0 && offsetof(Vertex, uv) == 8 && offsetof(Vertex, color) == 16 &&
                  offsetof(Vertex, is_glyph) == 32);
    RenderPalette rp = palette.to_render_palette();
    SceneBuilder b(scene, fonts(), atlas, palette, rp, {W, H, false});
    b.add_quad({0.1f, 0.2f, 0.3f, 0.4f}, -0.5f, 0.5f, 0.25f, -0.75f, 0.1f, 0.2f, 0.3f, 0.4f, 1.0f);
    b.add_rect({1, 0, 0, 1}, 0, 0, 200, 150);
    ASSERT_EQ(scene.vertices.size(), 8u);
    const Rgba c{0.1f, 0.2f, 0.3f, 0.4f};
    // Corners run top-left, top-right, bottom-right, bottom-left, each with the matching uv
    // corner.
    EXPECT_EQ(scene.vertices[0], (Vertex{{-0.5f, 0.5f}, {0.1f, 0.2f}, c, 1.0f}));
    EXPECT_EQ(scene.vertices[1], (Vertex{{0.25f, 0.5f}, {0.3f, 0.2f}, c, 1.0f}));
    EXPECT_EQ(scene.vertices[2], (Vertex{{0.25f, -0.75f}, {0.3f, 0.4f}, c, 1.0f}));
    EXPECT_EQ(scene.vertices[3], (Vertex{{-0.5f, -0.75f}, {0.1f, 0.4f}, c, 1.0f}));
    // Window pixels (0, 0)-(200, 150) of 800 x 600: the top-left quarter's quarter, y up.
    EXPECT_EQ(scene.vertices[4], (Vertex{{-1.0f, 1.0f}, {0, 0}, {1, 0, 0, 1}, 0.0f}));
    // Pixel (200, 150) is clip (-0.5, 0.5): x = 200 / 800 * 2 - 1 and y = 1 - 150 / 600 * 2.
    EXPECT_EQ(scene.vertices[6], (Vertex{{-0.5f, 0.5f}, {0, 0}, {1, 0, 0, 1}, 0.0f}));
    // The second quad's indices are the first's plus four.
    EXPECT_EQ(scene.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
}

TEST_F(SceneTest, ColourResolution) {
    RenderPalette rp = palette.to_render_palette();
    const Rgba def{0.5f, 0.5f, 0.5f, 1.0f};
    struct Case {
        CellColor color;
        Rgba want;
    };
    // Indices 0 to 15 come from the palette. 16 to 231 form a 6 x 6 x 6 cube with levels 0, 95,
    // 135, 175, 215, 255, so 67 = 16 + 36 x 1 + 6 x 2 + 3 gives (95, 135, 175). 232 to 255 are
    // greys 8 + 10 x n, so 255 gives 238.
    const Case cases[] = {
        {CellColor::Indexed(1), rp[1]},
        {CellColor::Indexed(15), rp[15]},
        {CellColor::Indexed(16), {0, 0, 0, 1}},
        {CellColor::Indexed(21), {0, 0, 1, 1}},
        {CellColor::Indexed(196), {1, 0, 0, 1}},
        {CellColor::Indexed(67), rgb(95, 135, 175)},
        {CellColor::Indexed(231), {1, 1, 1, 1}},
        {CellColor::Indexed(232), rgb(8, 8, 8)},
        {CellColor::Indexed(255), rgb(238, 238, 238)},
        {CellColor::Rgb(10, 20, 30), rgb(10, 20, 30)},
        {CellColor::Default, def},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(color_eq(resolve_color(c.color, rp, def), c.want)) << "index/red " << int(c.color.r);
    }
    EXPECT_TRUE(color_eq(palette_color(palette.background), rgb(0x1a, 0x1b, 0x26)));
}

// Which cells get a background rectangle, in which colour, and the glyph's colour.
TEST_F(SceneTest, CellBackgroundsAndGlyphColours) {
    RenderPalette rp = palette.to_render_palette();
    struct Case {
        const char* name;
        std::string sgr;
        std::optional<Rgba> background;  // none: the cleared frame shows through
        Rgba glyph;
    };
    // A background equal to the default, or close to it, draws no rectangle. With inverse the
    // glyph takes the cell background and the rectangle takes the foreground. Bold leaves indexed
    // colour 2 as it is.
    const Case cases[] = {
        {"default", "", std::nullopt, foreground()},
        {"indexed 0", "40", std::nullopt, foreground()},
        {"indexed 0 inverse", "40;7", foreground(), rp[0]},
        {"default inverse", "7", foreground(), background()},
        {"red on blue inverse", "31;44;7", rp[1], rp[4]},
        {"indexed 1", "41", rp[1], foreground()},
        {"close to the background", "48;2;30;30;46", std::nullopt, foreground()},
        // Red 34/255 off the background is still within 0.15 in every component.
        {"red within 0.15", "48;2;60;30;46", std::nullopt, foreground()},
        {"red beyond 0.15", "48;2;65;30;46", rgb(65, 30, 46), foreground()},
        {"blue beyond 0.15", "48;2;26;27;77", rgb(26, 27, 77), foreground()},
        {"cube foreground", "38;5;196", std::nullopt, {1, 0, 0, 1}},
        {"bold keeps its colour", "1;32", std::nullopt, rp[2]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t = hidden_cursor_terminal(4, 2, "\x1b[" + c.sgr + "mA");
        auto rects = build_terminal(t);
        std::size_t i = 0;
        if (c.background) {
            ASSERT_GE(rects.size(), 1u);
            EXPECT_FALSE(rects[0].glyph);
            EXPECT_TRUE(at(rects[0], 0, 0, cw(), ch()));
            EXPECT_TRUE(color_eq(rects[0].color, *c.background));
            i = 1;
        }
        // When a background rectangle is present it comes first, and only the glyph follows it.
        ASSERT_EQ(rects.size(), i + 1) << "one glyph and nothing else";
        EXPECT_TRUE(rects[i].glyph);
        EXPECT_TRUE(color_eq(rects[i].color, c.glyph));
    }
}

TEST_F(SceneTest, GlyphRectangleComesFromTheAtlas) {
    // The second row, from column 2, gets g regular, g bold, then g bold italic, since SGR 3 adds
    // italic to the bold already set.
    Terminal t = hidden_cursor_terminal(10, 3, "\r\n  g\x1b[1mg\x1b[3mg");
    auto rects = build_terminal(t);
    ASSERT_EQ(rects.size(), 3u);
    const float row_y = ch();
    for (int i = 0; i < 3; ++i) {
        // Regular, bold, bold italic: three atlas entries.
        auto g = atlas.get_or_insert(U'g', static_cast<std::uint8_t>(i == 0 ? 0 : i == 1 ? 1 : 3), fonts());
        ASSERT_TRUE(g.has_value());
        const float cell_x = static_cast<float>(2 + i) * cw();
        const float x0 = cell_x + static_cast<float>(g->xmin);
        // The glyph's top is the row top plus the ascent to the baseline, less ymin and the height
        // above it.
        const float y0 = row_y + fonts().ascent() - static_cast<float>(g->ymin) - static_cast<float>(g->height);
        EXPECT_TRUE(rects[i].glyph);
        EXPECT_TRUE(at(rects[i], x0, y0, x0 + static_cast<float>(g->width), y0 + static_cast<float>(g->height)));
        // Texel positions over 1024, the side of an atlas that has not grown.
        EXPECT_FLOAT_EQ(rects[i].uv[0], static_cast<float>(g->x) / 1024);
        EXPECT_FLOAT_EQ(rects[i].uv[1], static_cast<float>(g->y) / 1024);
        EXPECT_FLOAT_EQ(rects[i].uv[2], static_cast<float>(g->x + g->width) / 1024);
        EXPECT_FLOAT_EQ(rects[i].uv[3], static_cast<float>(g->y + g->height) / 1024);
    }
    EXPECT_NE(rects[0].uv, rects[1].uv);
    EXPECT_NE(rects[1].uv, rects[2].uv);
    // get_or_insert found all three already placed, so nothing was added.
    EXPECT_EQ(atlas.glyph_count(), 3u);
}

// Whether each glyph rectangle samples the coverage of its glyph in the atlas.
::testing::AssertionResult glyphs_show(const std::vector<Rect>& glyphs, const std::vector<atlas::GlyphKey>& keys,
                                       const atlas::GlyphAtlas& atlas, font::FontCache& fonts) {
    // Reads each glyph's texels back from the atlas at its uv origin and compares them, byte for
    // byte, with a fresh rasterization of the same key.
    if (glyphs.size() != keys.size()) {
        return ::testing::AssertionFailure() << glyphs.size() << " glyphs for " << keys.size() << " characters";
    }
    const std::size_t width = atlas.width();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto raster = fonts.rasterize(keys[i].character, keys[i].style);
        // Scales uv by the atlas's current size, which may have grown since the frame was built.
        const auto x = static_cast<std::size_t>(std::lround(glyphs[i].uv[0] * static_cast<float>(atlas.width())));
        const auto y = static_cast<std::size_t>(std::lround(glyphs[i].uv[1] * static_cast<float>(atlas.height())));
        const auto x1 = static_cast<std::size_t>(std::lround(glyphs[i].uv[2] * static_cast<float>(atlas.width())));
        // Only the width is checked here. The row loop relies on the raster's own height.
        if (x1 - x != raster.metrics.width) {
            return ::testing::AssertionFailure() << "glyph " << i << " is " << x1 - x << " wide in the atlas";
        }
        for (std::size_t r = 0; r < raster.metrics.height; ++r) {
            for (std::size_t c = 0; c < raster.metrics.width; ++c) {
                if (atlas.data()[(y + r) * width + x + c] != raster.bitmap[r * raster.metrics.width + c]) {
                    return ::testing::AssertionFailure() << "glyph " << i << " differs at " << c << "," << r;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<atlas::GlyphKey> regular(std::u32string_view text) {
    std::vector<atlas::GlyphKey> keys;
    for (char32_t c : text) keys.push_back({c, 0});
    return keys;
}

std::vector<Rect> glyphs_of(const std::vector<Rect>& rects) {
    std::vector<Rect> out;
    std::copy_if(rects.begin(), rects.end(), std::back_inserter(out), [](const Rect& r) { return r.glyph; });
    return out;
}

// The glyphs as terminal input, each with its style.
std::string styled_text(const std::vector<atlas::GlyphKey>& keys) {
    // Each sequence starts with an empty parameter, which resets, so the style of one glyph never
    // carries into the next.
    static const char* const sgr[] = {"\x1b[m", "\x1b[;1m", "\x1b[;3m", "\x1b[;1;3m"};
    std::string out;
    for (const auto& k : keys) {
        out += sgr[k.style];
        out += util::to_utf8(k.character);
    }
    return out;
}

// Glyphs of earlier frames fill the atlas: the frame starts it afresh (it needs little
// room, so the atlas does not grow) and draws its text.
TEST_F(SceneTest, FullAtlasIsStartedAfreshForNewText) {
    font::RasterizedGlyph block;
    // A block this big leaves no room for another shelf, so any new glyph forces the atlas to
    // start afresh or grow.
    block.metrics.width = 1022;
    block.metrics.height = 1021;  // the next shelf starts at row 1023
    block.bitmap.assign(1022 * 1021, 0x11);
    ASSERT_TRUE(atlas.insert({U'\uE000', 0}, block));
    Terminal t = hidden_cursor_terminal(10, 2, "hello");
    // The frame needs four new glyphs: h, e, l and o.
    auto glyphs = glyphs_of(build_terminal(t));
    EXPECT_TRUE(glyphs_show(glyphs, regular(U"hello"), atlas, fonts()));
    EXPECT_EQ(atlas.refills(), 1u);
    EXPECT_EQ(atlas.growths(), 0u);
    EXPECT_EQ(atlas.width(), 1024u);
    // The refill dropped the block, and l was inserted once.
    EXPECT_EQ(atlas.glyph_count(), 4u);  // h, e, l, o
    EXPECT_TRUE(atlas.dirty());
}

class LargeFrames : public SceneTest {
protected:
    // At 120 px few glyphs fit in a 1024 x 1024 atlas.
    font::FontCache big = fonts().with_size(120.0f);

    std::vector<Rect> build_big(const std::vector<atlas::GlyphKey>& keys) {
        // Twenty columns and enough rows for all keys: (n + 19) / 20 rows, so 376 keys need 19
        // rows of 20.
        Terminal t = hidden_cursor_terminal(20, static_cast<std::size_t>(keys.size() + 19) / 20, styled_text(keys));
        RenderPalette rp = palette.to_render_palette();
        SceneBuilder(scene, big, atlas, palette, rp, {W, H, false})
            .build({}, std::vector{PaneRenderData{&t, 0, 0, 800, 600, true, std::nullopt}}, nullptr);
        return glyphs_of(rects_of(scene));
    }
};

// At 120 px the printable ASCII characters in four styles (376 glyphs) need more than a
// 1024 x 1024 atlas holds: the frame grows it and draws them all; the next frame finds
// them placed.
TEST_F(LargeFrames, FrameLargerThanTheAtlasDrawsAllItsGlyphs) {
    std::vector<atlas::GlyphKey> keys;
    for (std::uint8_t style = 0; style < 4; ++style) {
        // The 94 printable characters from ! to ~ in each of four styles make 376 keys.
        for (char32_t c = U'!'; c <= U'~'; ++c) keys.push_back({c, style});
    }
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(glyphs_show(build_big(keys), keys, atlas, big));
        // The second frame finds every glyph placed, so the counts stay as the first frame left
        // them.
        EXPECT_EQ(atlas.growths(), 1u);
        EXPECT_EQ(atlas.refills(), 0u);
        EXPECT_GT(std::uint64_t{atlas.width()} * atlas.height(), 1024u * 1024u);
        EXPECT_LE(std::max(atlas.width(), atlas.height()), atlas::GlyphAtlas::largest_side);
        EXPECT_EQ(atlas.glyph_count(), keys.size());
        atlas.clear_dirty();
    }
    EXPECT_FALSE(atlas.dirty());
}

// A stream of frames, each with 200 glyphs of its own at 120 px, more than a 1024 x 1024
// atlas holds: the atlas grows once, then starts afresh only when the glyphs the frame
// does not use make room, far from every frame; every frame draws all its glyphs. The
// stream's refills are logged once; a frame without new glyphs ends the streak.
TEST_F(LargeFrames, StreamOfFramesRefillsOnlyWhenItHelps) {
    const auto& face = *big.face(font::FontStyle::Regular);
    std::vector<std::vector<atlas::GlyphKey>> sets(1);
    // Takes characters the regular face has, four styles each, into sets of 200, that is 50
    // characters. The loop stops once a thirteenth set has begun.
    for (char32_t c = U'\u00c0'; c < U'\u0530' && sets.size() <= 12; ++c) {
        if (!face.has_char(c)) continue;
        for (std::uint8_t style = 0; style < 4; ++style) {
            if (sets.back().size() == 200) sets.emplace_back();
            sets.back().push_back({c, style});
        }
    }
    // Drops the unfinished thirteenth set.
    sets.pop_back();
    ASSERT_EQ(sets.size(), 12u);
    kelvane::test::LogFile log("kelvane::render=info");

    // refills[k] is the total after k frames, with refills[0] before any frame.
    std::vector<std::uint64_t> refills{0};  // after each frame
    auto stream = [&](std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(glyphs_show(build_big(sets[i]), sets[i], atlas, big));
            refills.push_back(atlas.refills());
        }
    };
    stream(0, 8);
    EXPECT_EQ(atlas.growths(), 1u);
    EXPECT_GE(atlas.refills(), 2u);
    for (std::size_t i = 2; i < refills.size(); ++i) {
        // Over any two frames in a row the total rises by at most one, so no two neighbouring
        // frames both start afresh.
        EXPECT_LE(refills[i] - refills[i - 2], 1u) << "frames " << i - 1 << " and " << i << " both refilled";
    }
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full: started afresh"), 1u);
    EXPECT_EQ(log.count("not drawn"), 0u);

    // The number of frames built when the first refill happened. For example, a first refill in
    // frame 3 gives 3, and the summary then names 9 - 3 = 6 frames.
    const auto first_refill = std::find(refills.begin(), refills.end(), 1u) - refills.begin();
    // Every glyph of sets[7] is already placed, so this frame inserts nothing and the summary line
    // for the streak is logged.
    build_big(sets[7]);  // nothing new: the streak ends
    EXPECT_EQ(log.count("INFO kelvane::render::atlas: Glyph atlas started afresh " +
                        std::to_string(atlas.refills()) + " times in " + std::to_string(9 - first_refill) +
                        " frames"),
              1u);
    const auto before = atlas.refills();
    stream(8, 4);
    EXPECT_GT(atlas.refills(), before);
    // Refills after the streak ended begin a new one, which warns again.
    EXPECT_EQ(log.count("WARN kelvane::render::atlas: Glyph atlas full: started afresh"), 2u);
    EXPECT_EQ(atlas.growths(), 1u);
}

TEST_F(SceneTest, UnderlinesStrikethroughAndHiddenCells) {
    // Bar thickness is ch / 14 with at least one pixel, so ch = 19 gives about 1.36 and ch = 10
    // gives 1. The underline starts one pixel below the baseline, and the strikethrough at 45% of
    // the cell height.
    const float t = std::max(1.0f, ch() / 14.0f);
    const float uy = fonts().ascent() + 1;
    const float sy = 0.45f * ch();
    struct Bar {
        float y0, y1;
    };
    struct Case {
        const char* sgr;
        std::vector<Bar> bars;  // after the glyph
        bool glyph = true;
    };
    // Curly (4:3) and dashed (4:5) draw as a single bar. Double (4:2) draws two bars one thickness
    // apart. Concealed text (8) draws no glyph and no lines, only the red background from 41.
    const Case cases[] = {
        {"4", {{uy, uy + t}}},
        {"4:3", {{uy, uy + t}}},
        {"4:2", {{uy, uy + t}, {uy + 2 * t, uy + 3 * t}}},
        {"4:5", {{uy, uy + t}}},
        {"9", {{sy, sy + t}}},
        {"4;9", {{uy, uy + t}, {sy, sy + t}}},
        {"8;4;9;41", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sgr);
        Terminal term = hidden_cursor_terminal(4, 1, std::string("\x1b[") + c.sgr + "mX");
        auto rects = build_terminal(term);
        std::size_t i = 0;
        if (!c.glyph) {
            // Hidden: the background only.
            ASSERT_EQ(rects.size(), 1u);
            EXPECT_FALSE(rects[0].glyph);
            EXPECT_TRUE(color_eq(rects[0].color, palette.to_render_palette()[1]));
            continue;
        }
        ASSERT_EQ(rects.size(), 1 + c.bars.size());
        EXPECT_TRUE(rects[i++].glyph);
        for (const auto& bar : c.bars) {
            EXPECT_FALSE(rects[i].glyph);
            EXPECT_TRUE(at(rects[i], 0, bar.y0, cw(), bar.y1));
            EXPECT_TRUE(color_eq(rects[i].color, foreground()));
            ++i;
        }
    }
}

TEST_F(SceneTest, SpaceOnlyRowDrawsBackgroundsOnly) {
    // Three red spaces, then two default ones. Spaces draw no glyph, and the default background
    // draws nothing.
    Terminal t = hidden_cursor_terminal(5, 1, "\x1b[41m   \x1b[m  ");
    auto rects = build_terminal(t);
    ASSERT_EQ(rects.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(rects[i].glyph);
        EXPECT_TRUE(at(rects[i], i * cw(), 0, (i + 1) * cw(), ch()));
    }
}

TEST_F(SceneTest, CursorPlacement) {
    // 4 x 8 terminal with 6 lines of scrollback: "L0" .. "L13" printed one per line.
    auto make = [](std::size_t offset, std::string_view tail) {
        Terminal t(4, 8);
        // Fourteen lines on eight rows leave six in scrollback, and the last line is L13.
        for (int i = 0; i < 14; ++i) {
            t.input((i ? "\r\n" : "") + std::string("L") + std::to_string(i));
        }
        t.input(tail);
        t.grid.display_offset = offset;
        return t;
    };
    struct Case {
        const char* name;
        std::size_t offset;
        std::string tail;
        std::optional<std::pair<float, float>> cell;  // column, row of the block
    };
    // The view row is the cursor's screen row plus the offset. Row 3 (index 2) + 5 gives 7, the
    // last row, while row 4 gives 8, past the view. An offset of 100 is clamped to 6, so row 2
    // gives 7. A pending wrap leaves the cursor at column 4 of 4 columns, and it is drawn there,
    // right of the last cell.
    const Case cases[] = {
        {"live", 0, "", std::pair{3.0f, 7.0f}},
        {"moved", 0, "\x1b[1;2H", std::pair{1.0f, 0.0f}},
        {"scrolled back 5", 5, "\x1b[3;2H", std::pair{1.0f, 7.0f}},
        {"scrolled back 5, row beyond the view", 5, "\x1b[4;2H", std::nullopt},
        {"pending wrap", 0, "\rabcd", std::pair{4.0f, 7.0f}},
        {"offset clamped to the scrollback", 100, "\x1b[2;1H", std::pair{0.0f, 7.0f}},
        {"offset clamped, row beyond the view", 100, "\x1b[3;1H", std::nullopt},
        {"hidden", 0, "\x1b[?25l", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t = make(c.offset, c.tail);
        auto rects = build_terminal(t);
        ASSERT_FALSE(rects.empty());
        const Rect& last = rects.back();
        // The cursor is the last rectangle: a solid in the cursor colour.
        bool is_cursor = !last.glyph && color_eq(last.color, cursor());
        ASSERT_EQ(is_cursor, c.cell.has_value());
        if (c.cell) {
            auto [col, row] = *c.cell;
            EXPECT_TRUE(at(last, col * cw(), row * ch(), (col + 1) * cw(), (row + 1) * ch()));
        }
    }
}

TEST_F(SceneTest, ScrolledBackViewShowsScrollbackLines) {
    Terminal t(6, 2);
    // Two rows on screen, so aa and bb go to scrollback.
    t.input("aa\r\nbb\r\ncc\r\ndd");  // scrollback: aa, bb; screen: cc, dd
    t.modes.cursor_visible = false;
    t.grid.display_offset = 1;
    auto rects = build_terminal(t);
    // View rows: bb, cc. Glyphs in row order.
    ASSERT_EQ(rects.size(), 4u);
    auto b = atlas.get_or_insert(U'b', 0, fonts());
    auto c = atlas.get_or_insert(U'c', 0, fonts());
    EXPECT_FLOAT_EQ(rects[0].uv[0], static_cast<float>(b->x) / 1024);
    EXPECT_FLOAT_EQ(rects[2].uv[0], static_cast<float>(c->x) / 1024);
    // b lies in the first view row and c in the second.
    EXPECT_LT(rects[0].y1, ch() + 0.5f);
    EXPECT_GT(rects[2].y0, ch() - 0.5f);

    // A scrollback line shorter than the grid (as after the window grew) ends early.
    t.grid.absolute_line(1).cells.resize(1);
    t.grid.display_offset = 2;
    rects = build_terminal(t);
    EXPECT_EQ(std::count_if(rects.begin(), rects.end(), [](const Rect& r) { return r.glyph; }), 3);
}

TEST_F(SceneTest, SelectionHighlight) {
    struct Case {
        const char* name;
        SelectionBounds bounds;
        std::vector<std::pair<int, int>> cells;  // (row, col), in drawing order
    };
    // Bounds are start row, start column, end row, end column and block. Block mode sorts the
    // columns on each row. Row mode runs from the start to the end of each line between the ends.
    const Case cases[] = {
        {"single row", {1, 3, 1, 7, false}, {{1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}},
        {"block, columns reversed", {0, 7, 2, 6, true}, {{0, 6}, {0, 7}, {1, 6}, {1, 7}, {2, 6}, {2, 7}}},
        {"rows", {0, 8, 2, 1, false}, {{0, 8}, {0, 9}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6},
                                       {1, 7}, {1, 8}, {1, 9}, {2, 0}, {2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Row 1 is "0123456789"; the other rows are blank.
        Terminal t = hidden_cursor_terminal(10, 3, "\r\n0123456789");
        auto rects = build_terminal(t, c.bounds);
        std::vector<std::pair<int, int>> highlighted;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const Rect& r = rects[i];
            if (r.glyph) {
                // Every glyph of a selected cell is white, every other the foreground.
                int col = static_cast<int>((r.x0 + r.x1) / 2 / cw());
                bool sel = std::find(c.cells.begin(), c.cells.end(), std::pair{1, col}) != c.cells.end();
                EXPECT_TRUE(color_eq(r.color, sel ? Rgba{1, 1, 1, 1} : foreground())) << "column " << col;
                continue;
            }
            EXPECT_TRUE(color_eq(r.color, fixed_colors::selection));
            // Row and column come from the rectangle's corner, rounded to the nearest cell.
            highlighted.emplace_back(static_cast<int>(r.y0 / ch() + 0.5f), static_cast<int>(r.x0 / cw() + 0.5f));
            EXPECT_TRUE(at(r, highlighted.back().second * cw(), highlighted.back().first * ch(),
                           (highlighted.back().second + 1) * cw(), (highlighted.back().first + 1) * ch()));
        }
        EXPECT_EQ(highlighted, c.cells);
    }
    // A selected cell with its own background gets the highlight instead.
    Terminal t = hidden_cursor_terminal(4, 1, "\x1b[41;7mab");
    auto rects = build_terminal(t, SelectionBounds{0, 1, 0, 1, false});
    // a's inverse background, a's glyph, b's highlight in place of its inverse background, then
    // b's glyph in white.
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_TRUE(color_eq(rects[0].color, foreground())) << "inverse, unselected";
    EXPECT_TRUE(color_eq(rects[2].color, fixed_colors::selection));
    EXPECT_TRUE(color_eq(rects[3].color, {1, 1, 1, 1}));
}

TEST_F(SceneTest, FrameOrderTabBarPanesBordersSearch) {
    TabBarRenderData bar;
    bar.background = TabBarBackground{rgb(1, 2, 3), 0, 0, 800, 24};
    bar.tabs.push_back({"ab", rgb(10, 10, 10), 0, 0, 100, 24, rgb(200, 200, 200), 1, 6, 4, false});
    bar.tabs.push_back({"c", rgb(20, 20, 20), 100, 0, 100, 24, rgb(210, 210, 210), 2, 106, 4, true});

    Terminal left = hidden_cursor_terminal(3, 1, "x");
    Terminal right(3, 1);  // cursor visible at (0, 0)
    std::vector<PaneRenderData> panes = {{&left, 0, 24, 400, 576, true, std::nullopt},
                                         {&right, 400, 24, 400, 576, false, std::nullopt}};
    SearchRenderData search{"q", "1/2", true, false};
    auto rects = build(panes, bar, &search);

    std::vector<std::string> kinds;
    for (const auto& r : rects) {
        kinds.push_back(r.glyph ? "glyph" : "rect");
    }
    // Tab bar: background, tab 1, its label (2 glyphs), tab 2, accent bar, label; left
    // pane: glyph, 4 borders; right pane: cursor, 4 borders, dimming; search: background,
    // line, prompt (7 glyphs), query, input cursor, match text (3 glyphs).
    std::vector<std::string> want = {"rect", "rect", "glyph", "glyph", "rect", "rect", "glyph",
                                     "glyph", "rect", "rect", "rect", "rect",
                                     "rect", "rect", "rect", "rect", "rect", "rect",
                                     "rect", "rect"};
    for (int i = 0; i < 7; ++i) want.push_back("glyph");
    for (auto k : {"glyph", "rect", "glyph", "glyph", "glyph"}) want.push_back(k);
    ASSERT_EQ(kinds, want);

    EXPECT_TRUE(at(rects[0], 0, 0, 800, 24));
    EXPECT_TRUE(color_eq(rects[0].color, rgb(1, 2, 3)));
    EXPECT_TRUE(at(rects[1], 0, 0, 100, 24));
    EXPECT_TRUE(color_eq(rects[2].color, rgb(200, 200, 200)));
    EXPECT_TRUE(at(rects[5], 100, 21, 200, 24)) << "accent bar of the active tab";
    EXPECT_TRUE(color_eq(rects[5].color, fixed_colors::accent));
    // Tab labels: the first glyph's pen at text_x, baseline text_y + ascent.
    auto a = atlas.get_or_insert(U'a', 0, fonts());
    // The label's pen starts at text_x 6, and its baseline is text_y 4 plus the ascent. Each later
    // glyph moves one cell width to the right.
    EXPECT_NEAR(rects[2].x0, 6 + a->xmin, 1e-3);
    EXPECT_NEAR(rects[2].y1, 4 + fonts().ascent() - a->ymin, 1e-3);
    auto b = atlas.get_or_insert(U'b', 0, fonts());
    EXPECT_NEAR(rects[3].x0, 6 + cw() + b->xmin, 1e-3);

    // Borders: focused in the accent colour, the other grey and dimmed.
    EXPECT_TRUE(at(rects[8], 0, 24, 400, 25));
    EXPECT_TRUE(at(rects[9], 0, 599, 400, 600));
    EXPECT_TRUE(at(rects[10], 0, 24, 1, 600));
    EXPECT_TRUE(at(rects[11], 399, 24, 400, 600));
    EXPECT_TRUE(color_eq(rects[8].color, fixed_colors::accent));
    // The unfocused pane still draws its cursor, before its borders.
    EXPECT_TRUE(at(rects[12], 400, 24, 400 + cw(), 24 + ch())) << "cursor of the unfocused pane";
    EXPECT_TRUE(color_eq(rects[13].color, fixed_colors::unfocused_border));
    EXPECT_TRUE(at(rects[17], 400, 24, 800, 600));
    EXPECT_TRUE(color_eq(rects[17].color, fixed_colors::dimming));

    // The search bar is one cell tall plus 8 pixels, along the bottom edge.
    const float top = H - (ch() + 8);
    EXPECT_TRUE(at(rects[18], 0, top, 800, 600));
    EXPECT_TRUE(color_eq(rects[18].color, fixed_colors::search_background));
    EXPECT_TRUE(at(rects[19], 0, top, 800, top + 1));
    EXPECT_TRUE(color_eq(rects[20].color, fixed_colors::search_prompt));
    EXPECT_TRUE(color_eq(rects[27].color, fixed_colors::search_query));
    // The prompt takes 8 cells from x = 8 with case matching on, and q adds one more, so the
    // cursor sits at cell 9.
    EXPECT_TRUE(at(rects[28], 8 + 9 * cw(), top + 4, 8 + 10 * cw(), top + 4 + ch())) << "input cursor";
    EXPECT_TRUE(color_eq(rects[29].color, fixed_colors::search_match_count));
    auto one = atlas.get_or_insert(U'1', 0, fonts());
    // The three characters of 1/2 end 8 pixels from the right edge.
    EXPECT_NEAR(rects[29].x0, 800 - 3 * cw() - 8 + one->xmin, 1e-3) << "match count right-aligned";
    EXPECT_NEAR(rects[29].y1, top + 4 + ch() - one->ymin, 1e-3);

    // One pane: no borders and no dimming.
    rects = build({PaneRenderData{&right, 0, 0, 800, 600, false, std::nullopt}});
    // Alone, the unfocused pane draws only its cursor.
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(color_eq(rects[0].color, cursor()));
}

// The GPU draws each layer's solid rectangles before its glyphs; a glyph and its cell's
// background are one rectangle; the underline comes over the glyphs, the cursor last.
TEST_F(SceneTest, GpuEncodingDrawsLayersSolidsFirstAndCellsWithTheirGlyphs) {
    TabBarRenderData bar;
    bar.tabs.push_back({"a", rgb(10, 10, 10), 0, 0, 100, 24, rgb(200, 200, 200), 1, 6, 4, true});
    Terminal term(3, 1);
    term.input("\x1b[4;48;2;0;120;0mA\x1b[m");  // cursor after it, at column 1
    auto rects = build({PaneRenderData{&term, 0, 24, 400, 576, true, std::nullopt}}, bar);
    // Tab, accent bar, label; cell background, glyph; underline; cursor.
    ASSERT_EQ(rects.size(), 7u);
    ASSERT_TRUE(rects[4].glyph);
    EXPECT_TRUE(at(rects[5], 0, 24 + fonts().ascent() + 1, cw(), 24 + fonts().ascent() + 1 + std::max(1.0f, ch() / 14)));
    // Quads 4 and 3 are paired: the glyph and its cell's background.
    EXPECT_EQ(scene.cell_backgrounds, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 3}}));

    std::vector<GpuVertex> vertices;
    std::vector<std::uint32_t> indices;
    const auto draws = encode_for_gpu(scene, vertices, indices);
    // Tab and accent; the label and the cell with its glyph; underline and cursor.
    EXPECT_EQ(draws, (std::vector<Draw>{{false, 0, 12}, {true, 12, 12}, {false, 24, 12}}));
    // Seven rectangles become six quads, since the cell background joins its glyph.
    ASSERT_EQ(vertices.size(), 24u);
    for (std::uint32_t q = 0; q < 6; ++q) {
        EXPECT_EQ(std::vector<std::uint32_t>(indices.begin() + q * 6, indices.begin() + q * 6 + 6),
                  (std::vector<std::uint32_t>{4 * q, 4 * q + 1, 4 * q + 2, 4 * q, 4 * q + 2, 4 * q + 3}));
    }
    auto pixel = [](const GpuVertex& v) { return std::pair{(v.position[0] + 1) / 2 * W, (1 - v.position[1]) / 2 * H}; };
    // The label's glyph as it is, without a background.
    EXPECT_EQ(vertices[8].position, scene.vertices[8].position);
    EXPECT_EQ(vertices[8].background[3], 0.0f);
    // The cell: one rectangle around the cell and its glyph, the background in it, cell
    // coordinates 0 to 1 over the cell, and atlas coordinates that meet the glyph's.
    const GpuVertex* cell = &vertices[12];
    const Rect& glyph = rects[4];
    auto [x0, y0] = pixel(cell[0]);
    auto [x1, y1] = pixel(cell[2]);
    EXPECT_NEAR(x0, std::min(0.0f, glyph.x0), 1e-3);
    EXPECT_NEAR(x1, std::max(cw(), glyph.x1), 1e-3);
    EXPECT_NEAR(y0, std::min(24.0f, glyph.y0), 1e-3);
    EXPECT_NEAR(y1, std::max(24 + ch(), glyph.y1), 1e-3);
    EXPECT_TRUE(color_eq(cell[0].background, rgb(0, 120, 0)));
    EXPECT_TRUE(color_eq(cell[0].color, foreground()));
    EXPECT_NEAR(x0 - cell[0].cell[0] * cw(), 0, 1e-3);
    EXPECT_NEAR(y0 - cell[0].cell[1] * ch(), 24, 1e-3);
    EXPECT_NEAR((cell[2].cell[0] - cell[0].cell[0]) * cw(), x1 - x0, 1e-3);
    const float u_at_glyph = cell[0].uv[0] + (glyph.x0 - x0) / (x1 - x0) * (cell[2].uv[0] - cell[0].uv[0]);
    const float v_at_glyph = cell[0].uv[1] + (glyph.y1 - y0) / (y1 - y0) * (cell[2].uv[1] - cell[0].uv[1]);
    EXPECT_NEAR(u_at_glyph, glyph.uv[0], 1e-5);
    EXPECT_NEAR(v_at_glyph, glyph.uv[3], 1e-5);
    EXPECT_EQ(cell[0].uv_bounds, glyph.uv);

    scene.clear();
    // An empty scene yields no draws and empties both output vectors, which were full before.
    EXPECT_TRUE(encode_for_gpu(scene, vertices, indices).empty());
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(indices.empty());
}

TEST_F(SceneTest, SearchInputCursorCountsCharactersNotBytes) {
    struct Case {
        const char* query;
        bool ignore_case;
        float cells;  // of the input cursor right of x = 8
    };
    // The prompt takes 8 cells, and ignoring case adds 4 more. é and € are one character each
    // although they take 2 and 3 bytes, giving 12 + 3. A stray byte counts as one replacement
    // character, and each byte of the overlong pair counts as one.
    const Case cases[] = {
        {"", true, 12},
        {"", false, 8},
        {"a\xc3\xa9\xe2\x82\xac", true, 15},
        {"\xff", false, 9},
        {"\xc0\xaf", false, 10},  // overlong: each byte is one U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        SearchRenderData search{c.query, "", true, c.ignore_case};
        auto rects = build({}, {}, &search);
        const Rect& input = rects.back();
        ASSERT_FALSE(input.glyph);
        EXPECT_TRUE(color_eq(input.color, fixed_colors::search_cursor));
        EXPECT_NEAR(input.x0, 8 + c.cells * cw(), 1e-3);
    }
    SearchRenderData inactive{"", "No match", false, false};
    auto rects = build({}, {}, &inactive);
    // Without the input cursor, the match text is the last thing drawn.
    EXPECT_TRUE(rects.back().glyph) << "no input cursor while not active";
}

TEST_F(SceneTest, SrgbTargetGetsLinearVertexColours) {
    Terminal t = hidden_cursor_terminal(2, 1, "\x1b[48;2;128;64;255mA");
    auto rects = build({PaneRenderData{&t, 0, 0, 800, 600, true, std::nullopt}}, {}, nullptr, true);
    ASSERT_EQ(rects.size(), 2u);
    // With linear set, the colour is converted per channel from sRGB. 255 stays 1.
    Rgba want{static_cast<float>(srgb_to_linear(128 / 255.0)), static_cast<float>(srgb_to_linear(64 / 255.0)), 1.0f,
              1.0f};
    EXPECT_TRUE(color_eq(rects[0].color, want));
    EXPECT_NEAR(srgb_to_linear(0.5), 0.21404, 1e-5);
    // Below the sRGB threshold the curve is the straight segment x / 12.92.
    EXPECT_NEAR(srgb_to_linear(0.04), 0.04 / 12.92, 1e-12);
    // Alpha is not light: it stays as given.
    SelectionBounds all{0, 0, 0, 0, false};
    rects = build({PaneRenderData{&t, 0, 0, 800, 600, true, all}}, {}, nullptr, true);
    // The selection highlight over cell (0, 0) keeps the alpha of 0.5 unchanged.
    EXPECT_FLOAT_EQ(rects[0].color[3], 0.5f);
}

TEST(RendererHelpers, SurfaceRecoveryAndBufferGrowth) {
    using gpu::api::SurfaceError;
    struct Case {
        SurfaceError error;
        unsigned consecutive;
        SurfaceRecovery want;
    };
    // Outdated and lost surfaces are reconfigured, a timeout skips the frame, and running out of
    // memory fails. Any error fails once the consecutive count reaches max_surface_failures.
    const Case cases[] = {
        {SurfaceError::Outdated, 1, SurfaceRecovery::Reconfigure},
        {SurfaceError::Lost, 3, SurfaceRecovery::Reconfigure},
        {SurfaceError::Timeout, 1, SurfaceRecovery::Skip},
        {SurfaceError::OutOfMemory, 1, SurfaceRecovery::Fail},
        {SurfaceError::Timeout, max_surface_failures - 1, SurfaceRecovery::Skip},
        {SurfaceError::Timeout, max_surface_failures, SurfaceRecovery::Fail},
        {SurfaceError::Outdated, max_surface_failures, SurfaceRecovery::Fail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(surface_recovery(c.error, c.consecutive), c.want)
            << gpu::api::surface_error_text(c.error) << " #" << c.consecutive;
    }
    // Sizes double from the minimum until the need fits: 5000 goes 1024, 2048, 4096, 8192.
    // Anything up to 1024 stays at 1024.
    EXPECT_EQ(grown_buffer_size(100, 1024), 1024u);
    EXPECT_EQ(grown_buffer_size(1024, 1024), 1024u);
    EXPECT_EQ(grown_buffer_size(1025, 1024), 2048u);
    EXPECT_EQ(grown_buffer_size(5000, 1024), 8192u);
}

TEST(RendererHelpers, FontFailureIsItsOwnError) {
    RendererError font(font::FontError::load_failed("No suitable font found"));
    EXPECT_EQ(font.font_failure_text(), "Failed to load fonts: LoadFailed(\"No suitable font found\")");
    EXPECT_EQ(font.gpu_error(), nullptr);
    // With no library given, creation fails before any window is used.
    auto context = gpu::GpuContext::create_with(std::nullopt, {1}, 1, 1);
    ASSERT_FALSE(context.has_value());
    RendererError gpu_failure(context.error());
    // Only a font failure produces the font text. The GPU error is reported through Error.
    EXPECT_EQ(gpu_failure.font_failure_text(), "");
    EXPECT_EQ(Error(gpu_failure).report(), "Error: failed to load xlib\n");
}

}  // namespace
}  // namespace kelvane::render
