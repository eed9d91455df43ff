#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "render/font.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_file.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvane::render::font::Font;
using kelvane::render::font::FontCache;
using kelvane::render::font::FontError;
using kelvane::render::font::FontStyle;
using kelvane::render::font::RasterizedGlyph;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";

// Captures every kelvane::render line at DEBUG and above while alive.
class LogCapture : public kelvane::test::LogFile {
public:
    LogCapture() : LogFile("kelvane::render=debug") {}
};

using kelvane::test::ScopedEnv;
using kelvane::test::TempDir;

// DejaVu Sans Mono at 14 px, shared by the tests that only read it or work on copies.
FontCache& mono() {
    static FontCache cache = *FontCache::create("DejaVu Sans Mono", 14.0f);
    return cache;
}

void expect_same_glyph(const RasterizedGlyph& got, const RasterizedGlyph& want) {
    EXPECT_EQ(got.metrics.width, want.metrics.width);
    EXPECT_EQ(got.metrics.height, want.metrics.height);
    EXPECT_EQ(got.metrics.xmin, want.metrics.xmin);
    EXPECT_EQ(got.metrics.ymin, want.metrics.ymin);
    EXPECT_EQ(got.bitmap, want.bitmap);
}

RasterizedGlyph glyph_of(const std::string& file, char32_t c, float px = 14.0f) {
    auto font = Font::open(file);
    EXPECT_TRUE(font) << file;
    return font ? font->rasterize(font->glyph_index(c), px) : RasterizedGlyph{};
}

}  // namespace

// DejaVu Sans Mono 2.37: 2048 units per em, hhea ascender 1901, descender -483, line gap 0,
// every advance 1233. At 14 px: width ceil(1233 * 14 / 2048 = 8.43) = 9, height
// ceil((1901 + 483) * 14 / 2048 = 16.30) = 17, ascent 1901 * 14 / 2048 = 12.995.
// (FreeType's rounded size metrics give a height of 16.) At 16 px: 10, ceil(18.63) = 19, 14.85.
TEST(FontDiscovery, NamedFamilyFacesAndCellMetrics) {
    LogCapture log;
    auto cache = FontCache::create("DejaVu Sans Mono", 14.0f);
    ASSERT_TRUE(cache.has_value()) << cache.error().debug_string();
    EXPECT_EQ(cache->face(FontStyle::Regular)->path(), dejavu + "DejaVuSansMono.ttf");
    EXPECT_EQ(cache->face(FontStyle::Bold)->path(), dejavu + "DejaVuSansMono-Bold.ttf");
    EXPECT_EQ(cache->font_size(), 14.0f);
    EXPECT_EQ(cache->cell_width(), 9.0f);
    EXPECT_EQ(cache->cell_height(), 17.0f);
    EXPECT_FLOAT_EQ(cache->ascent(), 1901.0f * 14.0f / 2048.0f);

    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DEBUG kelvane::render::font: fc-match DejaVu Sans Mono:Regular -> " + dejavu +
                                "DejaVuSansMono.ttf\n"));
    EXPECT_THAT(text, HasSubstr(" INFO kelvane::render::font: Loaded font: " + dejavu + "DejaVuSansMono.ttf\n"));
    EXPECT_THAT(text, HasSubstr("Loaded " + std::to_string(cache->fallback_fonts().size()) + " fallback fonts\n"));
    EXPECT_EQ(log.count("Loaded fallback font: "), cache->fallback_fonts().size());
    // "DejaVu Sans:Book" from fontconfig and the fixed DejaVuSans.ttf path: kept twice.
    auto sans = std::count_if(cache->fallback_fonts().begin(), cache->fallback_fonts().end(),
                              [](const auto& f) { return f->path() == dejavu + "DejaVuSans.ttf"; });
    EXPECT_GE(sans, 2);

    FontCache bigger = cache->with_size(16.0f);
    EXPECT_EQ(bigger.font_size(), 16.0f);
    EXPECT_EQ(bigger.cell_width(), 10.0f);
    EXPECT_EQ(bigger.cell_height(), 19.0f);
    EXPECT_FLOAT_EQ(bigger.ascent(), 1901.0f * 16.0f / 2048.0f);
    for (auto style : {FontStyle::Regular, FontStyle::Bold, FontStyle::Italic, FontStyle::BoldItalic}) {
        EXPECT_EQ(bigger.face(style).get(), cache->face(style).get());  // shared, not re-read
    }
    EXPECT_EQ(bigger.fallback_fonts(), cache->fallback_fonts());
    EXPECT_EQ(log.count("Loaded font: "), 4u);  // with_size loads nothing
}

TEST(FontDiscovery, UnknownFamilyTakesFontconfigsSubstitute) {
    const char* family = "Kelvane No Such Family";
    auto substitute = FontCache::fc_match(family, "Regular");
    ASSERT_TRUE(substitute.has_value());
    auto cache = FontCache::create(family, 14.0f);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->face(FontStyle::Regular)->path(), *substitute);
}

TEST(FontDiscovery, WithoutFontconfigUsesFixedPathsAndUserFonts) {
    TempDir bin, home;
    fs::path user_fonts = home.path() / ".local/share/fonts/NerdFontsSymbols";
    fs::create_directories(user_fonts);
    fs::create_symlink(dejavu + "DejaVuSansMono.ttf", user_fonts / "SymbolsNerdFont-Regular.ttf");
    ScopedEnv path("PATH", bin.path().string());
    ScopedEnv home_env("HOME", home.path().string());
    LogCapture log;

    auto cache = FontCache::create("DejaVu Sans Mono", 14.0f);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->face(FontStyle::Regular)->path(), dejavu + "DejaVuSansMono.ttf");
    EXPECT_EQ(cache->face(FontStyle::Bold)->path(), dejavu + "DejaVuSansMono-Bold.ttf");
    // Installed by fonts-dejavu-core or not, oblique faces come from the fixed list or fall
    // back to Regular (Italic) and Bold (BoldItalic).
    for (auto [style, file, fallback] :
         {std::tuple{FontStyle::Italic, "DejaVuSansMono-Oblique.ttf", FontStyle::Regular},
          {FontStyle::BoldItalic, "DejaVuSansMono-BoldOblique.ttf", FontStyle::Bold}}) {
        if (fs::exists(dejavu + file)) {
            EXPECT_EQ(cache->face(style)->path(), dejavu + file);
        } else {
            EXPECT_EQ(cache->face(style).get(), cache->face(fallback).get());
        }
    }
    ASSERT_EQ(cache->fallback_fonts().size(), 2u);
    EXPECT_EQ(cache->fallback_fonts()[0]->path(), user_fonts / "SymbolsNerdFont-Regular.ttf");
    EXPECT_EQ(cache->fallback_fonts()[1]->path(), dejavu + "DejaVuSans.ttf");
    EXPECT_THAT(log.text(), HasSubstr("Loaded 2 fallback fonts\n"));
    EXPECT_THAT(log.text(), Not(HasSubstr("fc-match")));
}

TEST(FontDiscovery, LoadFontTriesCandidatesInOrder) {
    TempDir dir;
    fs::path junk = dir.path() / "junk.ttf";
    std::ofstream(junk) << "not a font";
    fs::path fifo = dir.path() / "fifo.ttf";  // must neither block nor count
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<fs::path> bad = {dir.path() / "missing.ttf", junk, fifo, dir.path()};

    auto none = FontCache::load_font(bad);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), FontError::Kind::LoadFailed);
    EXPECT_EQ(none.error().debug_string(), R"(LoadFailed("No suitable font found"))");

    LogCapture log;
    bad.push_back(dejavu + "DejaVuSansMono.ttf");
    bad.push_back(dejavu + "DejaVuSans.ttf");
    auto found = FontCache::load_font(bad);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->path(), dejavu + "DejaVuSansMono.ttf");
    EXPECT_EQ(log.count("Loaded font: "), 1u);
}

// The Regular face's hhea and OS/2 line metrics zeroed: the cell falls back to
// 1.2 x size by 0.8 x size, kept fractional.
TEST(FontMetrics, FaceWithoutLineMetrics) {
    TempDir dir;
    std::ifstream in(dejavu + "DejaVuSansMono.ttf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                        static_cast<unsigned char>(bytes[at + 1]));
    };
    auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
    int patched = 0;
    for (std::size_t i = 0, n = u16(4); i < n; ++i) {
        std::size_t rec = 12 + 16 * i;
        std::string tag = bytes.substr(rec, 4);
        std::size_t off = u32(rec + 8);
        if (tag == "hhea") {
            std::fill_n(bytes.begin() + static_cast<long>(off) + 4, 6, '\0');  // ascender, descender, lineGap
            ++patched;
        } else if (tag == "OS/2") {
            std::fill_n(bytes.begin() + static_cast<long>(off) + 68, 10, '\0');  // typo and win metrics
            ++patched;
        }
    }
    ASSERT_EQ(patched, 2);
    fs::path font = dir.path() / "flat.ttf";
    std::ofstream(font, std::ios::binary) << bytes;
    // fontconfig stand-in naming the patched file for every query.
    TempDir bin;
    bin.script("fc-match", "printf '%s' '" + font.string() + "'\n");
    ScopedEnv path("PATH", bin.path().string());

    auto cache = FontCache::create("Flat", 14.0f);
    ASSERT_TRUE(cache.has_value());
    ASSERT_EQ(cache->face(FontStyle::Regular)->path(), font);
    EXPECT_FALSE(cache->face(FontStyle::Regular)->horizontal_line_metrics().has_value());
    EXPECT_EQ(cache->cell_width(), 9.0f);
    EXPECT_FLOAT_EQ(cache->cell_height(), 16.8f);
    EXPECT_FLOAT_EQ(cache->ascent(), 11.2f);
}

TEST(FontRasterize, FacesAndStaticFallbacks) {
    FontCache& cache = mono();
    auto m = cache.rasterize(U'M', 0);
    ASSERT_GT(m.metrics.width, 0u);
    ASSERT_GT(m.metrics.height, 0u);
    EXPECT_EQ(m.bitmap.size(), std::size_t{m.metrics.width} * m.metrics.height);
    EXPECT_GT(*std::max_element(m.bitmap.begin(), m.bitmap.end()), 128);
    EXPECT_EQ(m.metrics.ymin, 0);  // sits on the baseline
    EXPECT_FLOAT_EQ(m.metrics.advance_width, 1233.0f * 14.0f / 2048.0f);
    expect_same_glyph(m, glyph_of(dejavu + "DejaVuSansMono.ttf", U'M'));

    // A space comes from the Regular face and has no bitmap.
    auto space = cache.rasterize(U' ', 0);
    EXPECT_EQ(space.metrics.width * space.metrics.height, 0u);
    EXPECT_TRUE(space.bitmap.empty());
    EXPECT_FLOAT_EQ(space.metrics.advance_width, 1233.0f * 14.0f / 2048.0f);

    // Styles pick their face; a style byte without a face draws Regular.
    expect_same_glyph(cache.rasterize(U'a', 1), glyph_of(dejavu + "DejaVuSansMono-Bold.ttf", U'a'));
    expect_same_glyph(cache.rasterize(U'a', 7), cache.rasterize(U'a', 0));

    // U+2630 is in DejaVu Sans but not in DejaVu Sans Mono: a static fallback draws it
    // without asking fontconfig.
    ASSERT_FALSE(cache.face(FontStyle::Regular)->has_char(U'\u2630'));
    expect_same_glyph(cache.rasterize(U'\u2630', 0), glyph_of(dejavu + "DejaVuSans.ttf", U'\u2630'));
    EXPECT_FALSE(cache.searched_chars().contains(U'\u2630'));
}

// U+27BF is, among the DejaVu fonts, only in DejaVu Sans Mono Bold: fontconfig finds it
// for the Regular style, and the already loaded Bold face serves as the dynamic fallback.
TEST(FontRasterize, DynamicFallbackThroughFontconfig) {
    constexpr char32_t loop = U'\u27BF';
    auto listed = kelvane::process::run_program("fc-list", {"-f", "%{file}\n", ":charset=27bf"}, 60s);
    ASSERT_TRUE(listed.has_value());
    FontCache cache = mono().with_size(14.0f);
    ASSERT_FALSE(cache.searched_chars().contains(loop));
    LogCapture log;

    // While fc-list runs, the missing glyph stands in, marked provisional.
    auto pending = cache.rasterize(loop, 0);
    EXPECT_TRUE(pending.provisional);
    expect_same_glyph(pending, cache.face(FontStyle::Regular)->rasterize(0, 14.0f));
    EXPECT_TRUE(cache.searched_chars().contains(loop));
    EXPECT_TRUE(cache.lookups_pending());
    cache.wait_for_lookups();
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_FALSE(cache.collect_lookups());  // taken already

    auto g = cache.rasterize(loop, 0);
    EXPECT_FALSE(g.provisional);
    ASSERT_EQ(cache.dynamic_fallbacks().size(), 1u);
    const auto& found = cache.dynamic_fallbacks()[0];
    EXPECT_THAT(*listed, HasSubstr(found->path().string() + "\n"));
    expect_same_glyph(g, found->rasterize(found->glyph_index(loop), 14.0f));
    if (found->path() == cache.face(FontStyle::Bold)->path()) {
        EXPECT_EQ(found.get(), cache.face(FontStyle::Bold).get());
    }
    EXPECT_THAT(log.text(), HasSubstr("DEBUG kelvane::render::font: Dynamic font fallback: U+27BF '\u27BF' -> " +
                                      found->path().string() + "\n"));
    EXPECT_TRUE(cache.searched_chars().contains(loop));

    // Later sizes keep the discovery and the searched set.
    FontCache bigger = cache.with_size(18.0f);
    EXPECT_EQ(bigger.dynamic_fallbacks(), cache.dynamic_fallbacks());
    EXPECT_TRUE(bigger.searched_chars().contains(loop));
    EXPECT_GT(bigger.rasterize(loop, 0).metrics.height, g.metrics.height);
    EXPECT_EQ(log.count("Dynamic font fallback"), 1u);
}

// A stand-in fc-list records its arguments and lists a colour-emoji file (a copy of a
// font that has the character) twice; FAKE_FC_EXIT sets its status.
TEST(FontRasterize, DiscoveryRunsOncePerCharacter) {
    TempDir bin;
    fs::copy_file(dejavu + "DejaVuSansMono-Bold.ttf", bin.path() / "NotoColorEmoji.ttf");
    fs::path calls = bin.path() / "calls";
    bin.script("fc-list", "printf '%s|' \"$@\" >> " + calls.string() + "\necho >> " + calls.string() +
                              "\necho " + (bin.path() / "NotoColorEmoji.ttf").string() + "\necho\necho " +
                              (bin.path() / "NotoColorEmoji.ttf").string() + "\nexit ${FAKE_FC_EXIT:-0}\n");
    ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));

    struct Case {
        char32_t c;
        const char* exit_status;
        const char* arg;
        const char* logged;  // nullptr: a failing tool logs nothing
    } cases[] = {
        {U'\u27BF', "0", ":charset=27bf", "No font found for U+27BF '\u27BF'\n"},
        {U'\u0378', "0", ":charset=0378", "No font found for U+0378 '\u0378'\n"},
        {U'\U0001F600', "0", ":charset=1f600", nullptr},  // DejaVu Sans has it: no discovery
        {U'\U0010FFFD', "1", ":charset=10fffd", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        fs::remove(calls);
        ScopedEnv status("FAKE_FC_EXIT", c.exit_status);
        FontCache cache = mono().with_size(14.0f);
        LogCapture log;
        bool static_fallback = c.c == U'\U0001F600';

        auto first = cache.rasterize(c.c, 0);
        EXPECT_EQ(first.provisional, !static_fallback);
        cache.wait_for_lookups();
        auto second = cache.rasterize(c.c, 0);
        EXPECT_FALSE(second.provisional);
        EXPECT_TRUE(cache.dynamic_fallbacks().empty());
        expect_same_glyph(second, first);
        if (static_fallback) {
            EXPECT_FALSE(fs::exists(calls));
            continue;
        }
        EXPECT_EQ(kelvane::test::read_file(calls), std::string("-f|%{file}\n|") + c.arg + "|\n");  // one run
        auto& regular = *cache.face(FontStyle::Regular);
        expect_same_glyph(second, regular.rasterize(0, 14.0f));  // the missing-glyph box
        if (c.logged) {
            EXPECT_EQ(log.count(std::string("DEBUG kelvane::render::font: ") + c.logged), 1u) << log.text();
        } else {
            EXPECT_THAT(log.text(), Not(HasSubstr("No font found")));
        }
    }
}

TEST(FontConfigPattern, FamilyIsEscaped) {
    struct Case {
        const char* family;
        const char* escaped;
    } cases[] = {
        {"DejaVu Sans Mono", "DejaVu Sans Mono"},
        {"a:style=Bold", "a\\:style\\=Bold"},
        {"-v", "\\-v"},
        {"Fira,Noto", "Fira\\,Noto"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvane::render::font::escape_fc_family(c.family), c.escaped) << c.family;
    }
    // Unescaped, the family would select the Bold face.
    EXPECT_EQ(FontCache::fc_match("DejaVu Sans Mono", "Bold"), fs::path(dejavu + "DejaVuSansMono-Bold.ttf"));
    EXPECT_NE(FontCache::fc_match("DejaVu Sans Mono:style=Bold", "Regular"),
              fs::path(dejavu + "DejaVuSansMono-Bold.ttf"));
    EXPECT_EQ(FontCache::fc_match(std::string_view("DejaVu\0Sans", 11), "Regular"), std::nullopt);
}

// Drawing never waits for fontconfig: the stand-in fc-list holds until the test lets it
// go, and at most max_lookups of them run; the other characters are asked for again in
// a later frame. Results are taken in the order the runs started.
TEST(FontRasterize, DiscoveryNeverWaitsAndIsBounded) {
    TempDir bin;
    fs::path calls = bin.path() / "calls";
    fs::path go = bin.path() / "go";
    bin.script("fc-list", "echo \"$3\" >> " + calls.string() + "\nwhile [ ! -e " + go.string() +
                              " ]; do sleep 0.02; done\n");
    ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));
    FontCache cache = mono().with_size(14.0f);
    LogCapture log;

    const std::vector<char32_t> chars = {U'\uE000', U'\uE001', U'\uE002', U'\uE003', U'\uE004', U'\uE005'};
    for (char32_t c : chars) {
        EXPECT_TRUE(cache.rasterize(c, 0).provisional);
    }
    ASSERT_EQ(FontCache::max_lookups, 4u);
    EXPECT_EQ(cache.searched_chars().size(), 4u);
    EXPECT_EQ(cache.lookup_fds().size(), 4u);
    EXPECT_FALSE(cache.collect_lookups());  // nothing ended, no run free
    EXPECT_TRUE(cache.rasterize(U'\uE000', 1).provisional);  // in flight: no second run

    // A copy made now looks up the characters in flight itself.
    FontCache copy = cache.with_size(16.0f);
    EXPECT_TRUE(copy.searched_chars().empty());
    EXPECT_FALSE(copy.lookups_pending());

    std::ofstream(go).close();
    EXPECT_TRUE(cache.wait_for_lookups());  // two characters wait for a run: a frame is due
    EXPECT_FALSE(cache.lookups_pending());
    for (char32_t c : chars) {
        cache.rasterize(c, 0);
    }
    cache.wait_for_lookups();
    for (char32_t c : chars) {
        EXPECT_FALSE(cache.rasterize(c, 0).provisional);
    }
    std::vector<std::string> args;  // the runs append side by side, in any order
    for (std::istringstream in(kelvane::test::read_file(calls)); std::getline(in, args.emplace_back());) {
    }
    args.pop_back();
    std::sort(args.begin(), args.end());
    EXPECT_EQ(args, (std::vector<std::string>{":charset=e000", ":charset=e001", ":charset=e002", ":charset=e003",
                                              ":charset=e004", ":charset=e005"}));
    std::string text = log.text();
    std::size_t at = 0;
    for (char32_t c : chars) {
        auto line = fmt::format("No font found for U+{:04X}", static_cast<std::uint32_t>(c));
        auto next = text.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << text;
        at = next;
    }
}
