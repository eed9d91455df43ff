#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "render/font.hpp"
#include "render/tests/support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_file.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvane::render::font::Font;
using kelvane::render::font::FontCache;
using kelvane::render::font::FontError;
using kelvane::render::font::FontStyle;
using kelvane::render::font::RasterizedGlyph;
using kelvane::render::testing::mono;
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
    // The test fonts hold no oblique DejaVu Sans Mono: the family's own faces stand in,
    // not the oblique files on the fixed paths.
    EXPECT_EQ(cache->face(FontStyle::Italic).get(), cache->face(FontStyle::Regular).get());
    EXPECT_EQ(cache->face(FontStyle::BoldItalic).get(), cache->face(FontStyle::Bold).get());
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

    const std::size_t loaded = log.count("Loaded font: ");
    EXPECT_EQ(loaded, 2u);
    FontCache bigger = cache->with_size(16.0f);
    EXPECT_EQ(bigger.font_size(), 16.0f);
    EXPECT_EQ(bigger.cell_width(), 10.0f);
    EXPECT_EQ(bigger.cell_height(), 19.0f);
    EXPECT_FLOAT_EQ(bigger.ascent(), 1901.0f * 16.0f / 2048.0f);
    for (auto style : {FontStyle::Regular, FontStyle::Bold, FontStyle::Italic, FontStyle::BoldItalic}) {
        EXPECT_EQ(bigger.face(style).get(), cache->face(style).get());  // shared, not re-read
    }
    EXPECT_EQ(bigger.fallback_fonts(), cache->fallback_fonts());
    EXPECT_EQ(log.count("Loaded font: "), loaded);  // with_size loads nothing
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

// Coverage of the glyph at pixel (x, y) from the pen on the baseline, y up.
int coverage(const RasterizedGlyph& g, int x, int y) {
    const int col = x - g.metrics.xmin;
    const int row = static_cast<int>(g.metrics.height) - 1 - (y - g.metrics.ymin);
    if (col < 0 || row < 0 || col >= static_cast<int>(g.metrics.width) || row >= static_cast<int>(g.metrics.height)) {
        return 0;
    }
    return g.bitmap[static_cast<std::size_t>(row) * g.metrics.width + static_cast<std::size_t>(col)];
}

// Whether `a` covers a pixel solidly that `b` leaves empty.
bool covers_more(const RasterizedGlyph& a, const RasterizedGlyph& b) {
    for (int y = a.metrics.ymin; y < a.metrics.ymin + static_cast<int>(a.metrics.height); ++y) {
        for (int x = a.metrics.xmin; x < a.metrics.xmin + static_cast<int>(a.metrics.width); ++x) {
            if (coverage(a, x, y) > 128 && coverage(b, x, y) == 0) {
                return true;
            }
        }
    }
    return false;
}

TEST(FontStyles, FlagsOfTheDejaVuFaces) {
    struct Case {
        const char* file;
        bool bold, italic;
    } cases[] = {
        {"DejaVuSansMono.ttf", false, false},
        {"DejaVuSansMono-Bold.ttf", true, false},
        {"DejaVuSansMono-Oblique.ttf", false, true},
        {"DejaVuSansMono-BoldOblique.ttf", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto font = Font::open(dejavu + c.file);
        ASSERT_TRUE(font);
        EXPECT_TRUE(font->has_style(FontStyle::Regular));
        EXPECT_EQ(font->has_style(FontStyle::Bold), c.bold);
        EXPECT_EQ(font->has_style(FontStyle::Italic), c.italic);
        EXPECT_EQ(font->has_style(FontStyle::BoldItalic), c.bold && c.italic);
    }
}

// A fontconfig configuration of its own naming only `fonts`, for one test's lifetime.
class OwnFontconfig {
public:
    explicit OwnFontconfig(const std::vector<std::string>& fonts) {
        std::set<std::string> dirs;
        for (const auto& font : fonts) {
            dirs.insert(fs::path(font).parent_path().string());
        }
        std::string conf = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
        for (const auto& dir : dirs) {
            conf += "<dir>" + dir + "</dir>\n";
        }
        conf += "<cachedir>" + (dir_.path() / "cache").string() + "</cachedir>\n<selectfont><rejectfont>\n";
        for (const auto& dir : dirs) {
            conf += "<glob>" + dir + "/*</glob>\n";
        }
        conf += "</rejectfont><acceptfont>\n";
        for (const auto& font : fonts) {
            conf += "<glob>" + font + "</glob>\n";
        }
        conf += "</acceptfont></selectfont>\n</fontconfig>\n";
        env_.emplace("FONTCONFIG_FILE", dir_.write("fonts.conf", conf).string());
    }

private:
    TempDir dir_;
    std::optional<ScopedEnv> env_;
};

// Each styled face from the configured family's own faces ("Oblique" counting as
// italic), else that family's Regular (Bold Italic: its Bold), never another family's:
// Noto Mono has only a Regular face, Noto Sans Mono a Regular and a Bold.
TEST(FontStyles, StyledFacesFromTheFamilyItself) {
    const std::string noto = "/usr/share/fonts/truetype/noto/";
    ASSERT_TRUE(fs::exists(noto + "NotoMono-Regular.ttf")) << "fonts-noto-mono is installed by scripts/setup";
    std::vector<std::string> fonts = {noto + "NotoMono-Regular.ttf", noto + "NotoSansMono-Regular.ttf",
                                      noto + "NotoSansMono-Bold.ttf"};
    for (const char* file : {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf", "DejaVuSansMono-Oblique.ttf",
                             "DejaVuSansMono-BoldOblique.ttf", "DejaVuSans.ttf"}) {
        fonts.push_back(dejavu + file);
    }
    OwnFontconfig fontconfig(fonts);
    struct Case {
        const char* family;
        std::string regular, bold, italic, bold_italic;
    } cases[] = {
        {"Noto Mono", noto + "NotoMono-Regular.ttf", noto + "NotoMono-Regular.ttf", noto + "NotoMono-Regular.ttf",
         noto + "NotoMono-Regular.ttf"},
        {"Noto Sans Mono", noto + "NotoSansMono-Regular.ttf", noto + "NotoSansMono-Bold.ttf",
         noto + "NotoSansMono-Regular.ttf", noto + "NotoSansMono-Bold.ttf"},
        {"DejaVu Sans Mono", dejavu + "DejaVuSansMono.ttf", dejavu + "DejaVuSansMono-Bold.ttf",
         dejavu + "DejaVuSansMono-Oblique.ttf", dejavu + "DejaVuSansMono-BoldOblique.ttf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        LogCapture log;
        auto cache = FontCache::create(c.family, 14.0f);
        ASSERT_TRUE(cache.has_value());
        EXPECT_EQ(cache->face(FontStyle::Regular)->path(), c.regular);
        EXPECT_EQ(cache->face(FontStyle::Bold)->path(), c.bold);
        EXPECT_EQ(cache->face(FontStyle::Italic)->path(), c.italic);
        EXPECT_EQ(cache->face(FontStyle::BoldItalic)->path(), c.bold_italic);
        // Nothing else was read for a face.
        std::set<std::string> files = {c.regular, c.bold, c.italic, c.bold_italic};
        EXPECT_EQ(log.count("Loaded font: "), files.size());
    }

    // And the oblique faces slant.
    FontCache large = FontCache::create("DejaVu Sans Mono", 14.0f)->with_size(48.0f);
    const auto upright = large.rasterize(U'l', 0);
    const auto italic = large.rasterize(U'l', 2);
    const auto bold_italic = large.rasterize(U'l', 3);
    EXPECT_TRUE(covers_more(italic, upright));
    EXPECT_TRUE(covers_more(bold_italic, large.rasterize(U'l', 1)));
    EXPECT_TRUE(covers_more(bold_italic, italic));
}

// fontconfig stand-ins. One names the upright file for every pattern: each styled face
// lacking its flags is asked for again by weight and slant, then the Regular face stands
// in; the fixed paths are not tried. One finds only a Regular face: the fixed paths are
// tried, and taken only within that face's family.
TEST(FontStyles, FontconfigAnswersWithoutTheStyle) {
    TempDir bin;
    const std::string asked = (bin.path() / "asked").string();
    bin.script("fc-match", "printf '%s\\n' \"$3\" >> '" + asked + "'\nprintf '%s' '" + dejavu + "DejaVuSansMono.ttf'\n");
    {
        ScopedEnv path("PATH", bin.path().string());
        LogCapture log;
        auto cache = FontCache::create("Upright", 14.0f);
        ASSERT_TRUE(cache.has_value());
        for (auto style : {FontStyle::Bold, FontStyle::Italic, FontStyle::BoldItalic}) {
            EXPECT_EQ(cache->face(style).get(), cache->face(FontStyle::Regular).get());
        }
        for (const char* style : {"Bold", "Italic", "Bold Italic"}) {
            EXPECT_EQ(log.count(std::string("fc-match Upright:") + style + " -> " + dejavu +
                                "DejaVuSansMono.ttf lacks that style; not used"),
                      1u)
                << style;
        }
        EXPECT_EQ(log.count("Loaded font: "), 1u);
    }
    const std::string patterns = kelvane::test::read_file(asked);
    for (const char* pattern : {"Upright:weight=bold\n", "Upright:slant=italic\n", "Upright:weight=bold:slant=italic\n"}) {
        EXPECT_THAT(patterns, HasSubstr(pattern));
    }

    for (const std::string& regular :
         {dejavu + "DejaVuSansMono.ttf", std::string("/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf")}) {
        SCOPED_TRACE(regular);
        bin.script("fc-match", "case \"$3\" in *:style=Regular) printf '%s' '" + regular + "';; *) exit 1;; esac\n");
        ScopedEnv path("PATH", bin.path().string());
        auto cache = FontCache::create("Regular Only", 14.0f);
        ASSERT_TRUE(cache.has_value());
        ASSERT_EQ(cache->face(FontStyle::Regular)->path(), regular);
        const bool dejavu_family = regular.starts_with(dejavu);
        EXPECT_EQ(cache->face(FontStyle::Bold)->path(), dejavu_family ? dejavu + "DejaVuSansMono-Bold.ttf" : regular);
        if (!dejavu_family || fs::exists(dejavu + "DejaVuSansMono-Oblique.ttf")) {
            EXPECT_EQ(cache->face(FontStyle::Italic)->path(), dejavu_family ? dejavu + "DejaVuSansMono-Oblique.ttf" : regular);
        }
    }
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

// U+27BF is, among the DejaVu fonts, only in DejaVu Sans Mono Bold: fontconfig lists it
// for the Regular style, and the already loaded Bold face serves as the dynamic fallback.
// The font taken is the first file fc-list names for that one character, colour-emoji
// files left out, and the listing answers the next character without another run.
TEST(FontRasterize, DynamicFallbackThroughFontconfig) {
    constexpr char32_t loop = U'\u27BF';
    auto listed = kelvane::process::run_program("fc-list", {"-f", "%{file}\n", ":charset=27bf"}, 60s);
    ASSERT_TRUE(listed.has_value());
    std::string first;
    std::istringstream files(*listed);
    for (std::string file; first.empty() && std::getline(files, file);) {
        if (!file.empty() && file.find("ColorEmoji") == std::string::npos) first = file;
    }
    ASSERT_FALSE(first.empty()) << *listed;
    FontCache cache = mono().with_size(14.0f);
    ASSERT_FALSE(cache.searched_chars().contains(loop));
    LogCapture log;

    // While fc-list runs, the missing glyph stands in, marked provisional.
    auto pending = cache.rasterize(loop, 0);
    EXPECT_TRUE(pending.provisional);
    expect_same_glyph(pending, cache.face(FontStyle::Regular)->rasterize(0, 14.0f));
    EXPECT_TRUE(cache.lookups_pending());
    EXPECT_EQ(cache.lookup_fds().size(), 1u);
    EXPECT_TRUE(cache.wait_for_lookups());  // a character waited: a frame is due
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_FALSE(cache.collect_lookups());  // taken already

    auto g = cache.rasterize(loop, 0);
    EXPECT_FALSE(g.provisional);
    ASSERT_EQ(cache.dynamic_fallbacks().size(), 1u);
    const auto& found = cache.dynamic_fallbacks()[0];
    EXPECT_EQ(found->path().string(), first);
    expect_same_glyph(g, found->rasterize(found->glyph_index(loop), 14.0f));
    if (found->path() == cache.face(FontStyle::Bold)->path()) {
        EXPECT_EQ(found.get(), cache.face(FontStyle::Bold).get());
    }
    EXPECT_THAT(log.text(), HasSubstr("DEBUG kelvane::render::font: Dynamic font fallback: U+27BF '\u27BF' -> " +
                                      found->path().string() + "\n"));
    EXPECT_TRUE(cache.searched_chars().contains(loop));

    // U+0378 is unassigned: answered at once, from the same listing.
    auto none = cache.rasterize(U'\u0378', 0);
    EXPECT_FALSE(none.provisional);
    EXPECT_TRUE(none.missing);
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_EQ(log.count("No font found for U+0378 '\u0378'\n"), 1u);

    // Later sizes keep the discovery and the searched set.
    FontCache bigger = cache.with_size(18.0f);
    EXPECT_EQ(bigger.dynamic_fallbacks(), cache.dynamic_fallbacks());
    EXPECT_TRUE(bigger.searched_chars().contains(loop));
    EXPECT_GT(bigger.rasterize(loop, 0).metrics.height, g.metrics.height);
    EXPECT_FALSE(bigger.rasterize(U'\u0378', 0).provisional);
    EXPECT_FALSE(bigger.lookups_pending());
    EXPECT_EQ(log.count("Dynamic font fallback"), 1u);
}

TEST(FontListing, ReadsFcListOutput) {
    const std::string text =
        "/a/One.ttf\t20-7e a0\n"
        "/b/NotoColorEmoji.ttf\t20-7e 1f600\n"  // colour emoji: left out
        "/c/Two.ttf\t2630-2632 41\n"
        "no tab on this line\n"
        "/d/Bad.ttf\t20-zz\n"                   // a charset that does not read
        "/a/One.ttf\t2630\n"                    // a second face of the file
        "/e/Tab\tin name.ttf\t2631\n"
        "\t41\n"
        "/f/Empty.ttf\t\n";
    auto listing = kelvane::render::font::FontListing::parse(text);
    EXPECT_EQ(listing.size(), 5u);
    using Files = std::vector<std::string_view>;
    struct Case {
        char32_t c;
        Files files;
    } cases[] = {
        {U'A', {"/a/One.ttf", "/c/Two.ttf"}},
        {U'\u2630', {"/c/Two.ttf", "/a/One.ttf"}},
        {U'\u2631', {"/c/Two.ttf", "/e/Tab\tin name.ttf"}},
        {U'\u2633', {}},
        {U'\u00A0', {"/a/One.ttf"}},
        {U'\u007F', {}},
        {U'\U0001F600', {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listing.files_with(c.c), c.files) << static_cast<std::uint32_t>(c.c);
    }
    EXPECT_EQ(kelvane::render::font::FontListing::fc_list_args(),
              (std::vector<std::string>{"-f", "%{file}\t%{charset}\n"}));
}

// A stand-in fc-list records its arguments and prints a listing in which U+27BF is in
// two files that do not load, a colour-emoji file and a copy of the Bold mono face, and
// U+0378 in the first bad file and a copy of the Regular face that lacks it. One run
// answers both; at most two files are read per pass. FAKE_FC_EXIT sets its status.
TEST(FontRasterize, DiscoveryFromOneListing) {
    TempDir bin;
    const fs::path dir = bin.path();
    fs::copy_file(dejavu + "DejaVuSansMono-Bold.ttf", dir / "NotoColorEmoji.ttf");
    fs::copy_file(dejavu + "DejaVuSansMono-Bold.ttf", dir / "BoldCopy.ttf");
    fs::copy_file(dejavu + "DejaVuSansMono.ttf", dir / "RegularCopy.ttf");
    std::ofstream(dir / "junk1.ttf") << "not a font";
    std::ofstream(dir / "junk2.ttf") << "not a font";
    const std::string listing = dir.string() + "/junk1.ttf\t378 27bf\n" + dir.string() + "/junk2.ttf\t27bf\n" +
                                dir.string() + "/NotoColorEmoji.ttf\t27bf\n" + dir.string() + "/BoldCopy.ttf\t27bf\n" +
                                dir.string() + "/RegularCopy.ttf\t20-7e 378\n";
    std::ofstream(dir / "listing") << listing;
    fs::path calls = dir / "calls";
    bin.script("fc-list", "printf '%s|' \"$@\" >> " + calls.string() + "\necho >> " + calls.string() + "\ncat " +
                              (dir / "listing").string() + "\nexit ${FAKE_FC_EXIT:-0}\n");
    ScopedEnv path("PATH", dir.string() + ":" + getenv("PATH"));
    const std::string one_run = "-f|%{file}\t%{charset}\n|\n";

    {
        FontCache cache = mono().with_size(14.0f);
        LogCapture log;
        EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
        EXPECT_TRUE(cache.rasterize(U'\u0378', 0).provisional);
        EXPECT_FALSE(cache.rasterize(U'\U0001F600', 0).provisional);  // DejaVu Sans has it: not looked up
        EXPECT_TRUE(cache.wait_for_lookups());
        EXPECT_EQ(kelvane::test::read_file(calls), one_run);

        // The two bad files use this pass's reads; the found file waits for the next.
        EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
        EXPECT_TRUE(cache.rasterize(U'\u0378', 0).provisional);
        EXPECT_TRUE(cache.collect_lookups());
        auto found = cache.rasterize(U'\u27BF', 0);
        auto none = cache.rasterize(U'\u0378', 0);
        EXPECT_FALSE(found.provisional || found.missing);
        ASSERT_EQ(cache.dynamic_fallbacks().size(), 1u);
        EXPECT_EQ(cache.dynamic_fallbacks()[0]->path(), dir / "BoldCopy.ttf");
        EXPECT_TRUE(none.missing);
        expect_same_glyph(none, cache.face(FontStyle::Regular)->rasterize(0, 14.0f));
        EXPECT_TRUE(cache.rasterize(U'\u0378', 1).missing);  // searched once for every style
        EXPECT_FALSE(cache.lookups_pending());
        EXPECT_EQ(kelvane::test::read_file(calls), one_run);
        EXPECT_EQ(log.count("Dynamic font fallback: U+27BF '\u27BF' -> " + (dir / "BoldCopy.ttf").string() + "\n"),
                  1u);
        EXPECT_EQ(log.count("DEBUG kelvane::render::font: No font found for U+0378 '\u0378'\n"), 1u);
    }

    // A failing tool finds nothing, silently: the character is searched, drawn as the box.
    fs::remove(calls);
    ScopedEnv status("FAKE_FC_EXIT", "1");
    FontCache cache = mono().with_size(14.0f);
    LogCapture log;
    EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
    EXPECT_FALSE(cache.wait_for_lookups());
    EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).missing);
    EXPECT_TRUE(cache.searched_chars().contains(U'\u27BF'));
    EXPECT_TRUE(cache.dynamic_fallbacks().empty());
    EXPECT_THAT(log.text(), Not(HasSubstr("No font found")));
    EXPECT_EQ(kelvane::test::read_file(calls), one_run);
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
// go, and every character met meanwhile waits for that one run.
TEST(FontRasterize, DiscoveryNeverWaits) {
    TempDir bin;
    fs::path calls = bin.path() / "calls";
    fs::path go = bin.path() / "go";
    bin.script("fc-list", "echo run >> " + calls.string() + "\nwhile [ ! -e " + go.string() +
                              " ]; do sleep 0.02; done\n");
    ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));
    FontCache cache = mono().with_size(14.0f);
    LogCapture log;

    const std::vector<char32_t> chars = {U'\uE000', U'\uE001', U'\uE002', U'\uE003', U'\uE004', U'\uE005'};
    for (char32_t c : chars) {
        EXPECT_TRUE(cache.rasterize(c, 0).provisional);
    }
    EXPECT_TRUE(cache.rasterize(U'\uE000', 1).provisional);
    EXPECT_EQ(cache.lookup_fds().size(), 1u);
    EXPECT_TRUE(cache.searched_chars().empty());
    EXPECT_FALSE(cache.collect_lookups());  // nothing ended

    // A copy made now looks the characters up itself.
    FontCache copy = cache.with_size(16.0f);
    EXPECT_FALSE(copy.lookups_pending());

    std::ofstream(go).close();
    EXPECT_TRUE(cache.wait_for_lookups());
    for (char32_t c : chars) {
        EXPECT_TRUE(cache.rasterize(c, 0).missing);
    }
    EXPECT_FALSE(cache.lookups_pending());
    EXPECT_EQ(kelvane::test::read_file(calls), "run\n");
    EXPECT_EQ(log.count("No font found for U+E00"), chars.size());
}

// A run killed at its limit is tried again once after the back-off, while its
// characters wait; when the retry is killed too they are searched for good, and a
// character met later gets a run of its own. The stand-in hangs on the runs that HANG
// names (counting from 1) and otherwise lists a copy of the Bold mono face for U+27BF.
TEST(FontRasterize, TimedOutLookupIsRetriedOnce) {
    TempDir bin;
    fs::copy_file(dejavu + "DejaVuSansMono-Bold.ttf", bin.path() / "BoldCopy.ttf");
    fs::path count = bin.path() / "count";
    bin.script("fc-list", "n=$(( $(cat " + count.string() + " 2>/dev/null || echo 0) + 1 ))\necho $n > " +
                              count.string() + "\ncase \" $HANG \" in *\" $n \"*) exec sleep 30;; esac\nprintf '" +
                              (bin.path() / "BoldCopy.ttf").string() + "\\t27bf\\n'\n");
    ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));
    auto runs = [&] { return std::stoi(kelvane::test::read_file(count)); };
    const FontCache::LookupTiming quick{300ms, 200ms, 60s};

    struct Case {
        const char* hang;
        bool found;
    } cases[] = {{"1", true}, {"1 2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hang);
        fs::remove(count);
        ScopedEnv hang("HANG", c.hang);
        FontCache cache = mono().with_size(14.0f);
        cache.set_lookup_timing(quick);
        LogCapture log;
        EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
        for (int i = 0; i < 200 && !cache.next_retry(); ++i) {
            std::this_thread::sleep_for(20ms);
            cache.collect_lookups();
        }
        ASSERT_TRUE(cache.next_retry().has_value());  // the first run was killed
        EXPECT_TRUE(cache.lookup_fds().empty());     // none runs during the back-off
        EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).provisional);
        EXPECT_FALSE(cache.searched_chars().contains(U'\u27BF'));

        EXPECT_EQ(cache.wait_for_lookups(), c.found);
        EXPECT_EQ(runs(), 2);
        auto g = cache.rasterize(U'\u27BF', 0);
        EXPECT_EQ(g.missing, !c.found);
        EXPECT_EQ(cache.dynamic_fallbacks().size(), c.found ? 1u : 0u);
        EXPECT_EQ(log.count("WARN kelvane::render::font: fc-list did not finish within 300 ms twice; 1 characters "
                            "drawn without a font\n"),
                  c.found ? 0u : 1u);
        if (c.found) {
            continue;
        }
        // A character met after the failure waits for the next run, which succeeds.
        EXPECT_TRUE(cache.rasterize(U'\uE000', 0).provisional);
        cache.wait_for_lookups();
        EXPECT_EQ(runs(), 3);
        EXPECT_TRUE(cache.rasterize(U'\uE000', 0).missing);
        EXPECT_TRUE(cache.rasterize(U'\u27BF', 0).missing);  // searched for good
    }
}
