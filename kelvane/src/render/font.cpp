/*
 * Finds, loads and rasterises fonts for a text grid: FreeType parses font files held in memory,
 * and fontconfig's fc-match and fc-list tools, run as child processes, pick files by family and
 * list every font's characters. FontCache::create reads fc-match answers started by start_queries
 * to fix the four styled faces and the static fallbacks, then derives cell metrics from the
 * Regular face. FontCache::rasterize tries the styled face, then the loaded fallbacks, then a
 * FontListing parsed from one fc-list run. While that run is in flight, or the per-pass file
 * budget is spent, it returns a provisional box. The caller calls collect_lookups or
 * wait_for_lookups between frames to finish runs, start due retries and reset the budget, and
 * redraws when they report a change.
 */
#include "render/font.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <system_error>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include "platform/error/error.hpp"
#include "platform/log/log.hpp"
#include "platform/util/env.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::render::font";
}

namespace kelvane::render::font {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// fc-match runs at start-up, where a cold fontconfig cache may take a while.
constexpr std::chrono::milliseconds fc_match_limit = 10s;
// Every font's charset: a few kilobytes per font.
constexpr std::size_t listing_output_limit = 64 << 20;

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    // Returns the empty view when s is all whitespace, so the find_last_not_of below never yields
    // npos; e.g. "  a b\n" gives b = 2 and last = 4, so the length is 3 and the result is "a b".
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Regular files only: a FIFO or device named by fontconfig must not block or flood us.
bool read_file(const fs::path& path, std::vector<unsigned char>& bytes) {
    // O_NONBLOCK lets open return at once on a FIFO with no writer, and O_CLOEXEC keeps the
    // descriptor out of the fc-match and fc-list children.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // The buffer is sized from fstat once: a file that shrinks meanwhile makes read return 0
        // early, which fails the load, and an empty file reads as success with no bytes.
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            // An interrupted read retries at the same offset; any other error or an early end of
            // file stops the loop with ok false.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    return ok;
}

// One FreeType library for every font alive at a time.
std::shared_ptr<FT_LibraryRec_> shared_library() {
    // A weak reference, so the library lives while any Font holds it and is freed with the last
    // one; a later call then initialises a fresh library here.
    static std::weak_ptr<FT_LibraryRec_> current;
    if (auto lib = current.lock()) {
        return lib;
    }
    FT_Library raw = nullptr;
    if (FT_Init_FreeType(&raw) != 0) {
        return nullptr;
    }
    // The deleter calls FT_Done_FreeType when the last owning Font drops its shared_ptr.
    std::shared_ptr<FT_LibraryRec_> lib(raw, [](FT_Library l) { FT_Done_FreeType(l); });
    current = lib;
    return lib;
}

// At least four uppercase hex digits for U+ notation in logs: 'A' gives "0041", U+1F600 gives
// "1F600".
std::string code_point(char32_t c) { return fmt::format("{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

std::string FontError::debug_string() const {
    if (kind_ == Kind::Io) {
        return "Io(" + io_error_text(os_error_) + ")";
    }
    std::string out = "LoadFailed(\"";
    // Quotes and backslashes are escaped so the LoadFailed form stays one quoted string: a"b
    // becomes LoadFailed("a\"b").
    for (char c : text_) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\")";
}

// ---- Font ----

std::shared_ptr<Font> Font::open(const fs::path& path) {
    // Built before any check so that every early nullptr return drops the only owner, and the
    // destructor releases whatever steps had succeeded.
    std::shared_ptr<Font> font(new Font());
    if (!read_file(path, font->bytes_)) {
        return nullptr;
    }
    // The library is taken only after the file reads, so a missing file never initialises
    // FreeType.
    font->library_ = shared_library();
    if (!font->library_) {
        return nullptr;
    }
    FT_Face face = nullptr;
    // FreeType reads the face from bytes_ in place, so those bytes must stay unchanged for the
    // face's life; this is why Font owns both and cannot be copied.
    if (FT_New_Memory_Face(font->library_.get(), font->bytes_.data(), static_cast<FT_Long>(font->bytes_.size()), 0,
                           &face) != 0) {
        return nullptr;
    }
    // Stored before the scalability check so that ~Font also releases a bitmap-only face that is
    // rejected here.
    font->face_ = face;
    if (!FT_IS_SCALABLE(face)) {
        return nullptr;
    }
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);  // keeps FreeType's choice when there is none
    // path_ is set only on success; FontCache::find_loaded matches fonts by it.
    font->path_ = path;
    return font;
}

Font::~Font() {
    // FT_Done_Face runs in the destructor body, before any member is destroyed, so library_ still
    // holds the library and bytes_ still holds the data the face reads.
    if (face_ != nullptr) {
        FT_Done_Face(face_);
    }
}

std::uint32_t Font::glyph_index(char32_t c) const {
    return FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
}

bool Font::has_style(FontStyle style) const {
    const auto bits = static_cast<unsigned>(style);
    const bool bold = (face_->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    const bool italic = (face_->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    // Each bit the style sets must be matched by the face's flag; flags it does not ask for are
    // ignored, so a bold-italic face also passes for Bold and Regular. Italic (2) on a bold-only
    // face: bit 0 is clear and passes, bit 1 needs the italic flag and fails.
    return ((bits & 1u) == 0 || bold) && ((bits & 2u) == 0 || italic);
}

std::string Font::family_name() const { return face_->family_name != nullptr ? face_->family_name : ""; }

float Font::units_per_em() const {
    // A zero units-per-em would divide by zero in advance_width and compute_cell_metrics; 1000
    // stands in.
    return face_->units_per_EM != 0 ? static_cast<float>(face_->units_per_EM) : 1000.0f;
}

std::optional<LineMetrics> Font::horizontal_line_metrics() const {
    // Both zero is taken as no declared metrics, and compute_cell_metrics then uses size-based
    // defaults; otherwise, e.g., height 1200, ascender 800 and descender -200 give a line gap of
    // 1200 - 800 + (-200) = 200.
    if (face_->ascender == 0 && face_->descender == 0) {
        return std::nullopt;
    }
    // FreeType's `height` is ascender - descender + line gap, in font units.
    return LineMetrics{static_cast<float>(face_->ascender), static_cast<float>(face_->descender),
                       static_cast<float>(face_->height - face_->ascender + face_->descender)};
}

float Font::advance_width(std::uint32_t glyph, float px) const {
    FT_Fixed units = 0;
    // FT_LOAD_NO_SCALE yields font units regardless of the face's current size, so this needs no
    // FT_Set_Char_Size: 1229 units at 14 px and 2048 units per em give about 8.4 px. A failed
    // lookup gives 0.
    if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &units) != 0) {
        return 0;
    }
    return static_cast<float>(units) * (px / units_per_em());
}

RasterizedGlyph Font::rasterize(std::uint32_t glyph, float px) {
    RasterizedGlyph out;
    // Taken before loading: FT_Get_Advance may reuse the glyph slot.
    out.metrics.advance_width = advance_width(glyph, px);
    // A Font is shared by caches of different sizes, so the char size is set only when this call's
    // px differs from the one last set.
    if (px != current_px_) {
        float size = std::isfinite(px) ? px * 64.0f : 0.0f;
        // px in 26.6 fixed point, rounded and clamped to 1..0xFFFF*64: 14 px gives 896, and a
        // non-finite or negative px gives 1, i.e. 1/64 px.
        auto f26 = std::clamp<FT_F26Dot6>(util::saturating_cast<FT_F26Dot6>(std::round(size)), 1, 0xFFFF * 64);
        if (FT_Set_Char_Size(face_, 0, f26, 0, 0) != 0) {
            // Forgetting the size makes the next call set it again rather than trust a face left
            // at an unknown size.
            current_px_ = 0;
            return out;
        }
        current_px_ = px;
    }
    // Embedded bitmaps are skipped, so every size comes from the same unhinted outline.
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
        return out;
    }
    FT_GlyphSlot slot = face_->glyph;
    // Slot advances and outline coordinates are in 26.6 units, hence each division by 64.
    out.metrics.advance_height = static_cast<float>(slot->advance.y) / 64.0f;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_BBox box;
        // The control box bounds every outline point, control points included, so it can be larger
        // than the exact ink bounds.
        FT_Outline_Get_CBox(&slot->outline, &box);
        out.metrics.bounds = OutlineBounds{static_cast<float>(box.xMin) / 64.0f, static_cast<float>(box.yMin) / 64.0f,
                                           static_cast<float>(box.xMax - box.xMin) / 64.0f,
                                           static_cast<float>(box.yMax - box.yMin) / 64.0f};
    }
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
        return out;
    }
    const FT_Bitmap& bm = slot->bitmap;
    // Only top-down 8-bit coverage is copied; another pixel mode, a negative pitch or an empty
    // bitmap such as a space leaves the bitmap and its size zero, while the advance and bounds are
    // still filled.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.pitch < 0 || bm.width == 0 || bm.rows == 0) {
        return out;
    }
    out.metrics.width = bm.width;
    out.metrics.height = bm.rows;
    out.metrics.xmin = slot->bitmap_left;
    // y up from the baseline: bitmap_top 10 with 12 rows gives ymin -2, the bottom edge two pixels
    // below the baseline.
    out.metrics.ymin = slot->bitmap_top - static_cast<std::int32_t>(bm.rows);
    out.bitmap.resize(static_cast<std::size_t>(bm.width) * bm.rows);
    // The pitch may exceed the width through row padding, so rows are copied one at a time into a
    // tightly packed width x rows buffer.
    for (unsigned r = 0; r < bm.rows; ++r) {
        std::copy_n(bm.buffer + static_cast<std::size_t>(r) * static_cast<unsigned>(bm.pitch), bm.width,
                    out.bitmap.begin() + static_cast<std::ptrdiff_t>(r * bm.width));
    }
    return out;
}

// ---- child processes ----

std::string escape_fc_family(std::string_view family) {
    std::string out;
    out.reserve(family.size());
    for (char c : family) {
        // These characters carry meaning in a fontconfig pattern; escaping them keeps them part of
        // the name, e.g. "A-B:C" becomes "A\-B\:C".
        if (c == '\\' || c == '-' || c == ':' || c == ',' || c == '=') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// ---- FontCache ----

namespace {

// family:style=<style>, or family:<properties> (e.g. "weight=bold:slant=italic").
std::optional<process::Capture> start_fc_match(std::string_view family, std::string_view style, bool by_style = true) {
    // A NUL would end the C argument string early and silently shorten the pattern.
    if (family.find('\0') != std::string_view::npos) {
        return std::nullopt;  // cannot travel in an argument
    }
    // "Foo Mono" with "Bold" gives "Foo Mono:style=Bold"; with by_style false, "weight=bold" gives
    // "Foo Mono:weight=bold". The -f %{file} format makes fc-match print only the file path.
    std::string pattern = escape_fc_family(family) + (by_style ? ":style=" : ":") + std::string(style);
    return process::Capture::start("fc-match", {"-f", "%{file}", pattern}, fc_match_limit);
}

std::optional<fs::path> fc_match_result(std::optional<process::Capture>& child) {
    if (!child) {
        return std::nullopt;
    }
    // Blocks until the child exits or is killed at its time limit; a query that never started, or
    // yields no output, gives nothing.
    child->wait();
    auto out = child->result();
    if (!out) {
        return std::nullopt;
    }
    // Bytes that are not UTF-8 are replaced and surrounding whitespace is dropped before the path
    // is checked on disk.
    std::string text(trim(util::lossy_utf8(*out)));
    if (text.empty()) {
        return std::nullopt;
    }
    fs::path path(text);
    std::error_code ec;
    // A filesystem error while checking counts as the file not existing.
    if (!fs::exists(path, ec)) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::optional<fs::path> FontCache::fc_match(std::string_view family, std::string_view style) {
    auto child = start_fc_match(family, style);
    return fc_match_result(child);
}

std::expected<FontHandle, FontError> FontCache::load_font(const std::vector<fs::path>& candidates) {
    // Candidates are tried in order; the first that Font::open accepts wins, and later ones are
    // never read.
    for (const auto& path : candidates) {
        if (auto font = Font::open(path)) {
            KLOG_INFO("Loaded font: {}", path.string());
            return font;
        }
    }
    return std::unexpected(FontError::load_failed("No suitable font found"));
}

namespace {

// Indexed by FontStyle value, bold being bit 0 and italic bit 1, in the same order as
// Queries::faces and the fixed paths in create.
constexpr const char* face_styles[4] = {"Regular", "Bold", "Italic", "Bold Italic"};
// The same faces by weight and slant, which fontconfig matches by nearness: an oblique
// face answers for italic.
constexpr const char* face_properties[4] = {"weight=regular", "weight=bold", "slant=italic", "weight=bold:slant=italic"};
// Families asked for at start-up; their answers are loaded as static fallbacks in this order,
// ahead of the home-directory and fixed paths in create.
constexpr std::pair<const char*, const char*> fallback_queries[FontCache::Queries::fallback_count] = {
    {"Symbols Nerd Font Mono", "Regular"}, {"Symbols Nerd Font", "Regular"}, {"Noto Sans Symbols2", "Regular"},
    {"DejaVu Sans", "Book"},               {"Noto Sans", "Regular"},         {"Noto Emoji", "Regular"},
};

}  // namespace

// All ten fc-match children are started before any is waited for, so they run in parallel; create
// reads them afterwards, in order.
FontCache::Queries FontCache::start_queries(std::string_view family) {
    Queries q;
    q.family = std::string(family);
    for (std::size_t i = 0; i < std::size(face_styles); ++i) {
        q.faces[i] = start_fc_match(family, face_styles[i]);
    }
    for (std::size_t i = 0; i < std::size(fallback_queries); ++i) {
        q.fallbacks[i] = start_fc_match(fallback_queries[i].first, fallback_queries[i].second);
    }
    return q;
}

std::expected<FontCache, FontError> FontCache::create(std::string_view family, float size) {
    return create(start_queries(family), size);
}

std::expected<FontCache, FontError> FontCache::create(Queries queries, float size) {
    const std::string& family = queries.family;
    // For each style, paths tried in order when fontconfig gave no answer; the Regular list has
    // one more entry than the others.
    const std::vector<const char*> fixed[4] = {
        {"/usr/share/fonts/TTF/JetBrainsMonoNerdFont-Regular.ttf", "/usr/share/fonts/TTF/DejaVuSansMono.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
         "/usr/share/fonts/google-noto/NotoSansMono-Regular.ttf"},
        {"/usr/share/fonts/TTF/JetBrainsMonoNerdFont-Bold.ttf", "/usr/share/fonts/TTF/DejaVuSansMono-Bold.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"},
        {"/usr/share/fonts/TTF/JetBrainsMonoNerdFont-Italic.ttf", "/usr/share/fonts/TTF/DejaVuSansMono-Oblique.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Oblique.ttf"},
        {"/usr/share/fonts/TTF/JetBrainsMonoNerdFont-BoldItalic.ttf",
         "/usr/share/fonts/TTF/DejaVuSansMono-BoldOblique.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-BoldOblique.ttf"},
    };
    // A styled face comes from the Regular face's family, when that has one with the
    // style's flags; otherwise the Regular face (Bold Italic: the Bold face) stands in,
    // never another family's. fontconfig answers a style the family does not name
    // (DejaVu's slanted styles are "Oblique") with its upright file: then it is asked
    // by weight and slant. The fixed paths only when fontconfig found nothing.
    FontCache cache;
    // Each fc_match_result blocks only on its own child, which has been running since
    // start_queries.
    std::optional<fs::path> matched[4];
    for (std::size_t i = 0; i < 4; ++i) {
        matched[i] = fc_match_result(queries.faces[i]);
    }
    FontHandle regular;
    if (matched[0]) {
        KLOG_DEBUG("fc-match {}:Regular -> {}", family, matched[0]->string());
        if ((regular = Font::open(*matched[0]))) {
            KLOG_INFO("Loaded font: {}", matched[0]->string());
        }
    }
    // Regular is the only required face: fontconfig's answer, else the first fixed path that
    // loads, else create fails with load_font's error.
    if (!regular) {
        auto loaded = load_font(std::vector<fs::path>(fixed[0].begin(), fixed[0].end()));
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        regular = *loaded;
    }
    // An empty family name switches off the family check in fits.
    const std::string regular_family = regular->family_name();
    // A candidate fits style i when it loaded, declares every flag style i asks for, and names the
    // Regular face's family (any family when Regular names none).
    auto fits = [&](const FontHandle& font, std::size_t i) {
        return font && font->has_style(static_cast<FontStyle>(i)) &&
               (regular_family.empty() || font->family_name() == regular_family);
    };
    FontHandle styled[4] = {regular};
    // Second queries by weight and slant, started in this loop and read in the next, so they run
    // side by side.
    std::array<std::optional<process::Capture>, 4> by_weight_and_slant;
    for (std::size_t i = 1; i < 4; ++i) {
        if (!matched[i]) {
            continue;
        }
        if (auto font = Font::open(*matched[i]); fits(font, i)) {
            styled[i] = std::move(font);
            KLOG_INFO("Loaded font: {}", matched[i]->string());
        } else {
            KLOG_DEBUG("fc-match {}:{} -> {} lacks that style; not used", family, face_styles[i],
                       matched[i]->string());
            by_weight_and_slant[i] = start_fc_match(family, face_properties[i], false);
        }
    }
    // Styles fontconfig did not answer try the fixed paths; styles whose answer did not fit take
    // the weight-and-slant answer; finding no fitting font leaves the slot empty.
    for (std::size_t i = 1; i < 4; ++i) {
        if (!matched[i]) {
            // No answer from fontconfig: the fixed paths, within the Regular face's family.
            for (const char* path : fixed[i]) {
                if (auto font = Font::open(path); fits(font, i)) {
                    styled[i] = std::move(font);
                    KLOG_INFO("Loaded font: {}", path);
                    break;
                }
            }
        } else if (auto path = fc_match_result(by_weight_and_slant[i])) {
            if (auto font = Font::open(*path); fits(font, i)) {
                styled[i] = std::move(font);
                KLOG_INFO("Loaded font: {}", path->string());
            }
        }
        if (!styled[i]) {
            KLOG_DEBUG("{} has no {} face: {} stands in", regular_family, face_styles[i],
                       i == 3 ? "the Bold face" : "the Regular face");
        }
    }
    // Empty slots: Bold and Italic take Regular, and Bold Italic takes Bold, or Regular when Bold
    // is empty too. A family with only Regular and Bold files ends up as {R, B, R, B}.
    cache.faces_ = {regular, styled[1] ? styled[1] : regular, styled[2] ? styled[2] : regular,
                    styled[3] ? styled[3] : (styled[1] ? styled[1] : regular)};

    // Order is fontconfig's answers, then the user's font directory, then fixed system paths;
    // loaded_with searches fallbacks in this order.
    std::vector<fs::path> fallbacks;
    for (auto& query : queries.fallbacks) {
        if (auto found = fc_match_result(query)) {
            fallbacks.push_back(*found);
        }
    }
    // Without a home directory, the user paths are skipped.
    if (auto home = util::home_dir()) {
        fs::path dir = *home / ".local/share/fonts";
        fallbacks.push_back(dir / "NerdFontsSymbols/SymbolsNerdFontMono-Regular.ttf");
        fallbacks.push_back(dir / "NerdFontsSymbols/SymbolsNerdFont-Regular.ttf");
    }
    for (const char* p : {"/usr/share/fonts/TTF/SymbolsNerdFont-Regular.ttf",
                          "/usr/share/fonts/TTF/SymbolsNerdFontMono-Regular.ttf",
                          "/usr/share/fonts/google-noto/NotoSansSymbols2-Regular.ttf",
                          "/usr/share/fonts/google-noto-vf/NotoSansSymbols[wght].ttf",
                          "/usr/share/fonts/gdouros-symbola/Symbola.ttf",
                          "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
                          "/usr/share/fonts/TTF/DejaVuSans.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
                          "/usr/share/fonts/google-noto-emoji-fonts/NotoEmoji-Regular.ttf",
                          "/usr/share/fonts/google-noto-color-emoji-fonts/NotoColorEmoji.ttf"}) {
        fallbacks.emplace_back(p);
    }
    // Not deduplicated: a family fontconfig substitutes is loaded and kept once per mention.
    for (const auto& path : fallbacks) {
        // Each fallback is read and parsed now, at start-up; paths that are missing or do not
        // parse are skipped.
        if (auto font = Font::open(path)) {
            KLOG_DEBUG("Loaded fallback font: {}", path.string());
            cache.fallback_fonts_.push_back(std::move(font));
        }
    }
    if (cache.fallback_fonts_.empty()) {
        KLOG_WARN("No fallback fonts loaded - some symbols may not render");
    } else {
        KLOG_INFO("Loaded {} fallback fonts", cache.fallback_fonts_.size());
    }

    cache.font_size_ = size;
    cache.compute_cell_metrics();
    return cache;
}

// boxes_, listing_run_, waiting_, retrying_, next_run_, deferred_ and opens_left_ keep their
// defaults, so the copy renders its own boxes at its own size and starts with no run and a full
// budget. The sets and maps are copied, so later changes on either side stay separate.
FontCache::FontCache(const FontCache& other)
    : fallback_fonts_(other.fallback_fonts_),
      faces_(other.faces_),
      dynamic_fallbacks_(other.dynamic_fallbacks_),
      searched_chars_(other.searched_chars_),
      listing_(other.listing_),
      listing_time_(other.listing_time_),
      listed_files_(other.listed_files_),
      timing_(other.timing_),
      font_size_(other.font_size_),
      cell_width_(other.cell_width_),
      cell_height_(other.cell_height_),
      ascent_(other.ascent_) {}

FontCache FontCache::with_size(float size) const {
    // boxes_ is not copied, so the missing-glyph boxes are rendered again at the new size when
    // first needed.
    FontCache cache = *this;
    cache.font_size_ = size;
    cache.compute_cell_metrics();
    return cache;
}

void FontCache::compute_cell_metrics() {
    const Font& regular = *faces_[0];
    // The cell width is the advance of 'M' rounded up, e.g. 8.4 px becomes 9; a face without 'M'
    // measures glyph 0.
    cell_width_ = std::ceil(regular.advance_width(regular.glyph_index(U'M'), font_size_));
    if (auto lm = regular.horizontal_line_metrics()) {
        float scale = font_size_ / regular.units_per_em();
        ascent_ = lm->ascender * scale;
        // Ascender 800, descender -200 and gap 200 at 14 px with 1000 units per em: scale 0.014,
        // ascent 11.2 and cell height ceil(11.2 + 2.8 + 2.8) = 17.
        cell_height_ = std::ceil(lm->ascender * scale - lm->descender * scale + lm->line_gap * scale);
    } else {
        // Without line metrics, 14 px gives a height of 16.8, not rounded here, and an ascent of
        // 11.2.
        cell_height_ = font_size_ * 1.2f;
        ascent_ = font_size_ * 0.8f;
    }
}

RasterizedGlyph FontCache::rasterize(char32_t c, std::uint8_t style) {
    // A style byte above 3 falls back to the Regular face.
    const std::size_t face = style < faces_.size() ? style : 0;
    const FontHandle& styled = faces_[face];
    // Glyph index 0 means the face lacks c, so any nonzero index is drawn from the styled face.
    if (auto g = styled->glyph_index(c)) {
        return styled->rasterize(g, font_size_);
    }
    // Of the four faces, only the styled one is tried; after it come the static fallbacks, then
    // the dynamic ones, each at the cache's size.
    if (FontHandle font = loaded_with(c)) {
        return font->rasterize(font->glyph_index(c), font_size_);
    }
    // A character already searched without result draws the missing box without consulting the
    // listing again.
    if (searched_chars_.contains(c)) {
        return box(face, false);
    }
    return discover(c, face);
}

// A character no loaded font has, not searched for yet: answered from the listing, or
// waiting for one. A listing past its age is taken again meanwhile; answers go on
// from the old one.
RasterizedGlyph FontCache::discover(char32_t c, std::size_t face) {
    const auto now = clock::now();
    // A new run may start only when none is in flight and any back-off set after a failed run has
    // passed.
    const bool run_allowed = !listing_run_ && (!next_run_ || now >= *next_run_);
    if (!listing_) {
        // A waiting character is not marked as searched, so each call returns here until
        // finish_listing takes a listing or gives up.
        waiting_.insert(c);
        if (run_allowed && !start_listing()) {
            give_up_waiting();  // a tool that cannot run finds nothing
            return box(face, false);
        }
        return box(face, true);
    }
    // A stale listing starts a background refresh; when the tool cannot start, listing_time_ is
    // reset so the start is not tried on every call until the age is up again. The old listing
    // still answers below.
    if (run_allowed && now - listing_time_ > timing_.max_age && !start_listing()) {
        listing_time_ = now;
    }
    // Files are tried in fc-list order, and the first whose loaded face has the character wins.
    for (std::string_view path : listing_->files_with(c)) {
        FontHandle font = find_loaded(path);
        if (!font) {
            auto listed = listed_files_.find(std::string(path));
            if (listed != listed_files_.end()) {
                if (!listed->second) continue;  // does not load
                font = listed->second;
            } else {
                // With the budget spent, the character is not marked as searched, and deferred_
                // makes the next collect_lookups report a change, so it is looked up again in the
                // next pass.
                if (opens_left_ == 0) {
                    deferred_ = true;
                    return box(face, true);
                }
                --opens_left_;
                font = Font::open(std::string(path));
                // Every read is remembered, as null when it failed, so this cache never opens a
                // listed file twice.
                listed_files_.emplace(std::string(path), font);
                if (!font) continue;
            }
        }
        // The listing's charset is confirmed against the character map of the loaded face 0 before
        // the file is used.
        if (font->has_char(c)) {
            searched_chars_.insert(c);
            KLOG_DEBUG("Dynamic font fallback: U+{} '{}' -> {}", code_point(c), util::to_utf8(c), path);
            // As a dynamic fallback, the font answers later characters through loaded_with and
            // find_loaded, so its listed_files_ entry is no longer needed.
            dynamic_fallbacks_.push_back(font);
            listed_files_.erase(std::string(path));
            return font->rasterize(font->glyph_index(c), font_size_);
        }
    }
    // No listed file has it: it is marked as searched, so even a refreshed listing is not
    // consulted for this character again.
    searched_chars_.insert(c);
    KLOG_DEBUG("No font found for U+{} '{}'", code_point(c), util::to_utf8(c));
    return box(face, false);
}

RasterizedGlyph FontCache::box(std::size_t face, bool provisional) {
    // Glyph 0 of each face is rendered once per cache, at the cache's size, and copied out on each
    // use.
    if (!boxes_[face]) {
        boxes_[face] = faces_[face]->rasterize(0, font_size_);
    }
    RasterizedGlyph glyph = *boxes_[face];
    // Exactly one flag is set: provisional while a lookup may still find a font, missing once none
    // will.
    glyph.provisional = provisional;
    glyph.missing = !provisional;
    return glyph;
}

bool FontCache::start_listing() {
    // fc-list runs with timing_.limit and a 64 MiB output cap; false only when the child cannot
    // start.
    listing_run_ = process::Capture::start("fc-list", FontListing::fc_list_args(), timing_.limit,
                                           listing_output_limit);
    return listing_run_.has_value();
}

// True when characters waited for this listing.
bool FontCache::finish_listing(process::Capture& run) {
    const auto now = clock::now();
    // Success replaces the listing outright; copies holding the old shared_ptr keep using the old
    // one.
    if (auto listed = run.result()) {
        listing_ = std::make_shared<const FontListing>(FontListing::parse(util::lossy_utf8(*listed)));
        listing_time_ = now;
        // A success clears both the back-off and the retry state.
        next_run_.reset();
        retrying_ = false;
        KLOG_DEBUG("fc-list listed {} fonts", listing_->size());
        const bool waited = !waiting_.empty();
        waiting_.clear();
        return waited;
    }
    // Every failure delays the next run by the back-off.
    next_run_ = now + timing_.backoff;
    if (listing_) {
        listing_time_ = now;  // the old listing serves until its age is up again
        return false;
    }
    // On the first timeout with characters waiting, they keep waiting, and next_retry reports the
    // due time at which collect_lookups starts the retry.
    if (run.timed_out() && !retrying_ && !waiting_.empty()) {
        retrying_ = true;
        KLOG_DEBUG("fc-list did not finish within {} ms; trying again in {} ms", timing_.limit.count(),
                   timing_.backoff.count());
        return false;
    }
    if (run.timed_out() && !waiting_.empty()) {
        KLOG_WARN("fc-list did not finish within {} ms twice; {} characters drawn without a font",
                  timing_.limit.count(), waiting_.size());
    }
    // A second timeout, a failure without a timeout, or nothing waiting: every waiting character
    // is searched for good. With the defaults, a 5 s timeout, 2 s back-off and a retry that times
    // out again end here.
    give_up_waiting();
    return false;
}

// The waiting characters are searched: they draw the missing-glyph box, which they
// drew while waiting, so nothing needs drawing again.
void FontCache::give_up_waiting() {
    searched_chars_.insert(waiting_.begin(), waiting_.end());
    waiting_.clear();
    retrying_ = false;
}

bool FontCache::collect_lookups() {
    // Each pass starts with a fresh budget of font_opens_per_pass file reads.
    opens_left_ = font_opens_per_pass;
    // A deferred character always counts as a change, so its provisional glyph gets redrawn.
    bool changed = std::exchange(deferred_, false);
    if (listing_run_ && listing_run_->poll()) {
        // Moved out before finish_listing, so listing_run_ is already empty for next_retry and the
        // run checks in discover.
        process::Capture run = std::move(*listing_run_);
        listing_run_.reset();
        changed = finish_listing(run) || changed;
    }
    // A due retry starts now; when the tool cannot start, the waiting characters give up.
    if (auto due = next_retry(); due && clock::now() >= *due && !start_listing()) {
        give_up_waiting();
    }
    return changed;
}

bool FontCache::wait_for_lookups() {
    bool changed = false;
    // A retry started by collect_lookups keeps the loop going; the loop ends once a run succeeds
    // or give_up_waiting empties waiting_.
    while (listing_run_ || next_retry()) {
        if (listing_run_) {
            listing_run_->wait();
        } else if (auto due = next_retry()) {
            std::this_thread::sleep_until(*due);
        }
        changed = collect_lookups() || changed;
    }
    // The final collection also opens a fresh pass and picks up a deferred character left from
    // before.
    return collect_lookups() || changed;
}

std::vector<int> FontCache::lookup_fds() const {
    // Only a run in flight with a valid descriptor is reported; the caller can poll it and call
    // collect_lookups when it is readable.
    if (listing_run_ && listing_run_->fd() >= 0) {
        return {listing_run_->fd()};
    }
    return {};
}

std::optional<std::chrono::steady_clock::time_point> FontCache::next_retry() const {
    // A due time exists only while characters wait and no run is going; with a listing present,
    // waiting_ is empty, so a back-off set then reports nothing.
    if (listing_run_ || waiting_.empty() || !next_run_) {
        return std::nullopt;
    }
    return next_run_;
}

FontHandle FontCache::loaded_with(char32_t c) const {
    // Linear scan, static fallbacks before dynamic ones; the first font whose character map has c
    // wins.
    for (const auto* list : {&fallback_fonts_, &dynamic_fallbacks_}) {
        for (const auto& font : *list) {
            if (font->has_char(c)) {
                return font;
            }
        }
    }
    return nullptr;
}

// A font already loaded for this path: a file is not read twice, its handle is shared.
FontHandle FontCache::find_loaded(std::string_view path) const {
    for (const auto* list : {&fallback_fonts_, &dynamic_fallbacks_}) {
        for (const auto& font : *list) {
            if (font->path().native() == path) {
                return font;
            }
        }
    }
    // The four faces count too, so a listed file that is already a face is shared, not read again.
    for (const auto& font : faces_) {
        if (font->path().native() == path) {
            return font;
        }
    }
    return nullptr;
}

// ---- FontListing ----

const std::vector<std::string>& FontListing::fc_list_args() {
    // One line per font: the file path, a tab, then the charset, as parse reads it.
    static const std::vector<std::string> args = {"-f", "%{file}\t%{charset}\n"};
    return args;
}

namespace {

// "20-7e a0 3000-30ff" into sorted ranges; nothing when a token is not hexadecimal.
std::optional<std::vector<std::pair<char32_t, char32_t>>> parse_charset(std::string_view text) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    auto hex = [](std::string_view t) -> std::optional<char32_t> {
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
        // Rejects an empty token, trailing characters that are not hex, values too large for 32
        // bits and anything past U+10FFFF.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 0x10FFFF) {
            return std::nullopt;
        }
        return static_cast<char32_t>(v);
    };
    while (!text.empty()) {
        auto space = text.find(' ');
        std::string_view token = text.substr(0, space);
        // Consecutive spaces leave empty tokens, which are skipped.
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (token.empty()) {
            continue;
        }
        auto dash = token.find('-');
        auto first = hex(token.substr(0, dash));
        // A lone value is a one-character range: "a0" gives (0xA0, 0xA0).
        auto last = dash == std::string_view::npos ? first : hex(token.substr(dash + 1));
        // One bad token or reversed range drops the whole charset, and parse then leaves that file
        // out.
        if (!first || !last || *last < *first) {
            return std::nullopt;
        }
        ranges.emplace_back(*first, *last);
    }
    // Sorted by start for the binary search in files_with: "3000-30ff 20-7e" becomes (0x20, 0x7E),
    // (0x3000, 0x30FF).
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

}  // namespace

FontListing FontListing::parse(std::string_view text) {
    FontListing listing;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // The last tab is used, so a path that contains a tab still parses.
        auto tab = line.rfind('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        std::string_view path = trim(line.substr(0, tab));
        // Empty paths and paths containing "ColorEmoji" are never listed.
        if (path.empty() || path.find("ColorEmoji") != std::string_view::npos) {
            continue;
        }
        if (auto ranges = parse_charset(trim(line.substr(tab + 1)))) {
            listing.fonts_.push_back({std::string(path), std::move(*ranges)});
        }
    }
    return listing;
}

std::vector<std::string_view> FontListing::files_with(char32_t c) const {
    std::vector<std::string_view> files;
    for (const Entry& font : fonts_) {
        // The last range starting at or before c.
        auto it = std::upper_bound(font.ranges.begin(), font.ranges.end(), std::pair{c, char32_t{0x10FFFF}});
        // With ranges (0x20, 0x7E) and (0xA0, 0xA0): c = 0x41 lands after the first range, which
        // covers it; c = 0x90 finds the same range, but 0x7E < 0x90, so the file is skipped; c
        // below 0x20 leaves it at begin.
        if (it == font.ranges.begin() || std::prev(it)->second < c) {
            continue;
        }
        // A file that appears on several lines is named once, at its first position; the linear
        // find keeps listing order.
        if (std::find(files.begin(), files.end(), font.path) == files.end()) {
            files.push_back(font.path);
        }
    }
    return files;
}

}  // namespace kelvane::render::font
