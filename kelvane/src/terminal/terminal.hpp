#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/vtparse/vtparse.hpp"
#include "terminal/cell.hpp"
#include "terminal/clipboard.hpp"
#include "terminal/grid.hpp"
#include "terminal/modes.hpp"

namespace kelvane::terminal {

enum class CursorStyle : std::uint8_t { Block = 0, Underline = 1, Bar = 2 };

// What DECSC, SCOSC and modes 1048/1049 save.
struct SavedCursor {
    std::size_t row = 0;
    std::size_t col = 0;
    CellColor fg;
    CellColor bg;
    CellAttrs attrs;
    bool origin = false;
    bool autowrap = true;
};

// Percent-decoding of an OSC 7 path: each %XX becomes the character U+00XX.
std::string url_decode(std::string_view text);

// The screen state of one pane. The fields are read directly by the shell, the
// renderer, the selection and the search; the main loop drains `responses` and
// `clipboard_events` and clears `dirty`, `bell` and `prompt_ready`.
class Terminal {
public:
    Terminal(std::size_t cols, std::size_t rows);

    Grid grid;                     // the active grid
    std::optional<Grid> alt_grid;  // the grid not shown, once the alternate screen was used
    std::vector<bool> tab_stops;
    std::string title;
    vtparse::Parser parser;
    std::deque<std::string> responses;
    std::deque<ClipboardEvent> clipboard_events;
    std::optional<std::string> cwd;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 0;  // cols means pending wrap
    std::optional<SavedCursor> saved_cursor;
    CursorStyle cursor_style = CursorStyle::Block;
    std::unordered_map<std::uint16_t, std::string> hyperlinks;
    std::size_t scroll_top = 0;
    std::size_t scroll_bottom = 0;
    std::size_t cols;
    std::size_t rows;
    CellColor pen_fg;
    CellColor pen_bg;
    CellAttrs pen_attrs;
    TerminalModes modes;
    std::uint16_t next_hyperlink_id = 1;
    bool dirty = true;
    bool bell = false;
    bool prompt_ready = false;
    bool da1_seen = false;

    void resize(std::size_t cols, std::size_t rows);
    void input(std::span<const std::uint8_t> bytes);
    void input(std::string_view bytes) {
        input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // Screen operations of the escape-sequence handlers.
    void print(char32_t c) { print_chars(&c, 1); }
    void print_ascii(std::string_view run) { print_chars(run.data(), run.size()); }
    void line_feed();
    void set_cursor_pos(std::size_t row, std::size_t col);  // 1-based
    void erase_in_display(std::uint16_t mode);
    void erase_in_line(std::uint16_t mode);
    void insert_blank(std::size_t n);
    void delete_chars(std::size_t n);
    void insert_lines(std::size_t n);
    void delete_lines(std::size_t n);
    void set_scroll_region(std::size_t top, std::size_t bottom);  // 1-based
    void switch_to_alt_screen();
    void switch_to_primary_screen();
    void apply_sgr(const vtparse::Params& params);
    static std::optional<CellColor> parse_color(vtparse::Params::Iterator& it, vtparse::Params::Iterator end);
    void save_cursor();
    // Returns whether there was a save to restore.
    bool restore_cursor();
    std::uint16_t register_hyperlink(std::string uri);

    bool trace_enabled() const { return log_trace_; }
    bool debug_enabled() const { return log_debug_; }

private:
    template <typename Ch>
    void print_chars(const Ch* s, std::size_t n);
    void wrap();
    void refresh_log_levels();

    // The log filter, read once per input call so that the hot paths pay one test.
    bool log_trace_ = false;
    bool log_debug_ = false;
};

}  // namespace kelvane::terminal
