#pragma once

// Font discovery (fontconfig's "fc-match" and "fc-list" run as child processes, plus
// fixed well-known paths), cell metrics and glyph rasterisation on FreeType. The
// fc-match runs of start-up run side by side; the fc-list run that looks for a font
// with a missing character runs while frames go on, its result taken when it is done.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/process/process.hpp"

struct FT_FaceRec_;
struct FT_LibraryRec_;

namespace kelvane::render::font {

// Bit 0 is bold, bit 1 italic: a cell's style is bold + 2 x italic.
enum class FontStyle : std::uint8_t { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };

// Only `LoadFailed` with "No suitable font found" is produced; `Io` carries an errno.
class FontError {
public:
    enum class Kind { Io, LoadFailed };

    static FontError io(int err) { return FontError(Kind::Io, err, {}); }
    static FontError load_failed(std::string text) { return FontError(Kind::LoadFailed, 0, std::move(text)); }

    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }
    const std::string& text() const { return text_; }

    // The debugging form: LoadFailed("No suitable font found") or Io(<system error>).
    std::string debug_string() const;

private:
    FontError(Kind kind, int os_error, std::string text)
        : kind_(kind), os_error_(os_error), text_(std::move(text)) {}

    Kind kind_;
    int os_error_;
    std::string text_;
};

// Bounds of the scaled outline in pixels, y up.
struct OutlineBounds {
    float xmin = 0;
    float ymin = 0;
    float width = 0;
    float height = 0;
};

// `xmin` and `ymin` are the offsets of the bitmap's left and bottom edges from the pen
// position on the baseline, y up.
struct GlyphMetrics {
    std::int32_t xmin = 0;
    std::int32_t ymin = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float advance_width = 0;
    float advance_height = 0;
    OutlineBounds bounds;
};

// An 8-bit coverage bitmap of width x height bytes, rows from the top. A provisional
// glyph is the styled face's missing glyph, given while a font with the character is
// still being looked up: it is drawn, not kept.
struct RasterizedGlyph {
    GlyphMetrics metrics;
    std::vector<std::uint8_t> bitmap;
    bool provisional = false;
};

// Ascender, descender (negative) and line gap in font units.
struct LineMetrics {
    float ascender = 0;
    float descender = 0;
    float line_gap = 0;
};

// One parsed font file (face 0), unhinted outlines only. Owns the file's bytes.
class Font {
public:
    // Reads the whole file and parses it; nothing when either fails or the face has no
    // scalable outlines.
    static std::shared_ptr<Font> open(const std::filesystem::path& path);

    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // 0 when the character map lacks the character (glyph 0 is the missing-glyph box).
    std::uint32_t glyph_index(char32_t c) const;
    bool has_char(char32_t c) const { return glyph_index(c) != 0; }

    float units_per_em() const;
    // Nothing when the face declares no ascender and no descender.
    std::optional<LineMetrics> horizontal_line_metrics() const;
    // The glyph's advance at `px` pixels per em, from the unscaled font units.
    float advance_width(std::uint32_t glyph, float px) const;

    // Never fails: a glyph that cannot be loaded or rendered gives an empty bitmap.
    RasterizedGlyph rasterize(std::uint32_t glyph, float px);

private:
    Font() = default;

    std::filesystem::path path_;
    std::shared_ptr<FT_LibraryRec_> library_;
    std::vector<unsigned char> bytes_;  // FreeType reads the face from here
    FT_FaceRec_* face_ = nullptr;
    float current_px_ = 0;  // the size the face is set to; fonts are shared across sizes
};

using FontHandle = std::shared_ptr<Font>;

class FontCache {
public:
    // fc-list runs at a time; a character missing while all run waits for a later frame.
    static constexpr std::size_t max_lookups = 4;

    // The fc-match runs that `create` reads (four faces of the family, then the
    // fallback families), running side by side from `start_queries` on, so that they
    // can run while the caller does other work. Dropped unread, they are killed.
    struct Queries {
        static constexpr std::size_t fallback_count = 6;
        std::string family;
        std::array<std::optional<process::Capture>, 4> faces;
        std::array<std::optional<process::Capture>, fallback_count> fallbacks;
    };
    static Queries start_queries(std::string_view family);

    // Finds and loads the four faces and the static fallbacks; fails only when no
    // Regular face loads.
    static std::expected<FontCache, FontError> create(std::string_view family, float size);
    static std::expected<FontCache, FontError> create(Queries queries, float size);

    // A copy shares every loaded font, the dynamic fallbacks and the set of characters
    // already searched for. Lookups still running stay with the original: their
    // characters are not in the copy's set, so the copy looks them up itself.
    FontCache(const FontCache& other);
    FontCache& operator=(const FontCache&) = delete;
    FontCache(FontCache&&) noexcept = default;
    FontCache& operator=(FontCache&&) noexcept = default;

    // A copy for another size.
    FontCache with_size(float size) const;

    // The glyph for a character in a style byte (bold bit 0, italic bit 1); falls back
    // through the static and dynamic fallbacks and fontconfig, then to the styled face's
    // missing-glyph box. Never fails and never waits for fontconfig: a character not yet
    // searched for starts its fc-list run (or waits for a free one) and, like a character
    // whose run is in flight, gets the provisional missing glyph.
    RasterizedGlyph rasterize(char32_t c, std::uint8_t style);

    // Takes the results of finished fc-list runs, in the order they started, without
    // blocking. True when glyphs drawn since may now come out differently: a run ended,
    // or a character waits for a free run and one is free now.
    bool collect_lookups();
    // Blocks until every run in flight has ended, then collects as `collect_lookups`.
    bool wait_for_lookups();
    // Runs in flight or characters waiting for one.
    bool lookups_pending() const { return !lookups_.empty() || deferred_; }
    // The output pipes of the runs in flight, readable when one has progressed.
    std::vector<int> lookup_fds() const;

    // The file fontconfig picks for family:style=style, when it exists.
    static std::optional<std::filesystem::path> fc_match(std::string_view family, std::string_view style);

    // The first candidate that reads and parses, logged as loaded.
    static std::expected<FontHandle, FontError> load_font(const std::vector<std::filesystem::path>& candidates);

    float font_size() const { return font_size_; }
    float cell_width() const { return cell_width_; }
    float cell_height() const { return cell_height_; }
    float ascent() const { return ascent_; }

    const FontHandle& face(FontStyle style) const { return faces_[static_cast<std::size_t>(style)]; }
    const std::vector<FontHandle>& fallback_fonts() const { return fallback_fonts_; }
    const std::vector<FontHandle>& dynamic_fallbacks() const { return dynamic_fallbacks_; }
    const std::unordered_set<char32_t>& searched_chars() const { return searched_chars_; }

private:
    struct Lookup {
        char32_t c;
        process::Capture child;
    };

    FontCache() = default;

    void compute_cell_metrics();
    bool in_flight(char32_t c) const;
    RasterizedGlyph provisional_glyph(std::size_t face);
    void finish_lookup(char32_t c, const std::optional<std::string>& listed);
    FontHandle loaded_with(char32_t c) const;
    FontHandle find_loaded(const std::string& path) const;

    std::vector<FontHandle> fallback_fonts_;
    std::array<FontHandle, 4> faces_;
    std::vector<FontHandle> dynamic_fallbacks_;
    std::unordered_set<char32_t> searched_chars_;
    std::vector<Lookup> lookups_;  // in start order
    bool deferred_ = false;        // a character found every run busy
    std::array<std::optional<RasterizedGlyph>, 4> missing_;  // each face's glyph 0, not copied
    float font_size_ = 14.0f;
    float cell_width_ = 0;
    float cell_height_ = 0;
    float ascent_ = 0;
};

// A family name escaped for a fontconfig pattern: "\", "-", ":", ",", "=" get a backslash.
std::string escape_fc_family(std::string_view family);

}  // namespace kelvane::render::font
