#pragma once

// Font discovery (fontconfig's "fc-match" and "fc-list" run as child processes, plus
// fixed well-known paths), cell metrics and glyph rasterisation on FreeType. The
// fc-match runs of start-up run side by side. Fonts for characters the loaded fonts
// lack come from one fc-list run that lists every font with its characters, taken
// while frames go on and then answering each character without another run.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// An 8-bit coverage bitmap of width x height bytes, rows from the top. Both flags mark
// the styled face's missing-glyph box: `provisional` while a font with the character
// is still being looked for (drawn, not kept), `missing` for a character no font has.
struct RasterizedGlyph {
    GlyphMetrics metrics;
    std::vector<std::uint8_t> bitmap;
    bool provisional = false;
    bool missing = false;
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

    // Whether the face declares the style's bold and italic (or oblique) flags; every
    // face has Regular.
    bool has_style(FontStyle style) const;
    // The family the face names itself by; empty when it names none.
    std::string family_name() const;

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

// The font files fontconfig lists, each with the characters it has, in fc-list's
// order: for every character, the files "fc-list :charset=<character>" would name.
class FontListing {
public:
    // The fc-list arguments whose output `parse` reads.
    static const std::vector<std::string>& fc_list_args();
    // Lines of "<file>\t<charset>", the charset as fontconfig writes it (hexadecimal
    // code points and ranges such as "20-7e a0", separated by spaces). A line without
    // a tab or with a charset that does not read is left out, and so is every file
    // whose path contains "ColorEmoji".
    static FontListing parse(std::string_view text);

    // The files that have `c`, in listing order, each named once.
    std::vector<std::string_view> files_with(char32_t c) const;
    std::size_t size() const { return fonts_.size(); }

private:
    struct Entry {
        std::string path;
        std::vector<std::pair<char32_t, char32_t>> ranges;  // sorted, inclusive
    };
    std::vector<Entry> fonts_;
};

class FontCache {
public:
    // Files read while glyphs are drawn, at most, between two `collect_lookups`; a
    // character whose font would need another waits for the next pass.
    static constexpr unsigned font_opens_per_pass = 2;

    // How the fc-list run is bounded and repeated.
    struct LookupTiming {
        std::chrono::milliseconds limit{5000};    // a run still going then is killed
        std::chrono::milliseconds backoff{2000};  // before a retry, or any run after a failure
        std::chrono::seconds max_age{60};         // a listing older is taken again when needed
    };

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

    // A copy shares every loaded font, the font listing, the dynamic fallbacks and the
    // set of characters already searched for. A run in flight stays with the original:
    // the characters waiting for it are not in the copy's set, so the copy looks them
    // up itself.
    FontCache(const FontCache& other);
    FontCache& operator=(const FontCache&) = delete;
    FontCache(FontCache&&) noexcept = default;
    FontCache& operator=(FontCache&&) noexcept = default;

    // A copy for another size.
    FontCache with_size(float size) const;

    // The glyph for a character in a style byte (bold bit 0, italic bit 1); falls back
    // through the static and dynamic fallbacks and fontconfig's listing, then to the
    // styled face's missing-glyph box. Never fails and never waits for fontconfig: a
    // character not yet searched for gets the provisional box while the listing is
    // being taken (or a file it names waits for the next pass).
    RasterizedGlyph rasterize(char32_t c, std::uint8_t style);

    // Takes the fc-list run when it has ended and starts a retry that is due, without
    // blocking; opens the next pass. True when glyphs drawn as provisional may now come
    // out differently. A run killed at its limit is retried once after the back-off
    // while characters wait for it; when the retry (or any other run) fails too, the
    // characters waiting are searched for good and draw the missing-glyph box.
    bool collect_lookups();
    // Blocks until no run is in flight or due, collecting as `collect_lookups`; true
    // when one collection was.
    bool wait_for_lookups();
    // A run in flight or due, or characters waiting for one or for the next pass.
    bool lookups_pending() const { return listing_run_.has_value() || deferred_ || !waiting_.empty(); }
    // The output pipe of the run in flight, readable when it has progressed.
    std::vector<int> lookup_fds() const;
    // When a retry is due while no run is in flight; the caller collects then.
    std::optional<std::chrono::steady_clock::time_point> next_retry() const;

    void set_lookup_timing(LookupTiming timing) { timing_ = timing; }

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
    using clock = std::chrono::steady_clock;

    FontCache() = default;

    void compute_cell_metrics();
    RasterizedGlyph discover(char32_t c, std::size_t face);
    RasterizedGlyph box(std::size_t face, bool provisional);
    bool start_listing();
    bool finish_listing(process::Capture& run);
    void give_up_waiting();
    FontHandle loaded_with(char32_t c) const;
    FontHandle find_loaded(std::string_view path) const;

    std::vector<FontHandle> fallback_fonts_;
    std::array<FontHandle, 4> faces_;
    std::vector<FontHandle> dynamic_fallbacks_;
    std::unordered_set<char32_t> searched_chars_;
    // fc-list's answer, shared by copies, and when it was taken.
    std::shared_ptr<const FontListing> listing_;
    clock::time_point listing_time_{};
    std::optional<process::Capture> listing_run_;
    // Characters met while there was no listing: provisional until one comes.
    std::unordered_set<char32_t> waiting_;
    bool retrying_ = false;                  // the run in flight or due is the retry
    std::optional<clock::time_point> next_run_;  // no run before then
    bool deferred_ = false;                  // a character waits for a file to be read
    unsigned opens_left_ = font_opens_per_pass;
    // Listed files read for a character they turned out to lack (kept for others), or
    // that did not load (null).
    std::unordered_map<std::string, FontHandle> listed_files_;
    LookupTiming timing_;
    std::array<std::optional<RasterizedGlyph>, 4> boxes_;  // each face's glyph 0, not copied
    float font_size_ = 14.0f;
    float cell_width_ = 0;
    float cell_height_ = 0;
    float ascent_ = 0;
};

// A family name escaped for a fontconfig pattern: "\", "-", ":", ",", "=" get a backslash.
std::string escape_fc_family(std::string_view family);

}  // namespace kelvane::render::font
