#pragma once

// `Terminal`: one pane's screen state (grids, cursor, modes, title, queued replies and
// clipboard requests) and the screen operations the escape-sequence handlers call.

#include <algorithm>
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
// renderer, the selection and the search; the pane writes `responses` back to its
// child and takes `clipboard_events`, `bell` and `prompt_ready` after each read, and a
// drawn frame clears `dirty`.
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

    // Screen operations of the escape-sequence handlers (mnemonics beside them). Only
    // the operations that change cells set `dirty`; counts are at least 1.
    void print(char32_t c) {
        if (print_one(c)) return;
        print_chars(&c, 1);
    }
    void print_ascii(std::string_view run) {
        if (run.size() == 1 && print_one(static_cast<unsigned char>(run[0]))) return;
        // A run that fits on the cursor's row, the common case after a cursor move.
        if (!log_trace_ && cursor_row < rows && cursor_col < cols && run.size() <= cols - cursor_col) [[likely]] {
            grid.line(cursor_row).write_ascii(cursor_col, pen_cell(), run.data(), run.size());
            cursor_col += run.size();
            dirty = true;
            return;
        }
        print_chars(run.data(), run.size());
    }
    // Plain text from the start of [s, e): runs of printable ASCII, CR and LF, with the
    // effects of print_ascii, carriage_return and line_feed; returns where it stopped
    // (s when tracing, or on a screen without cells).
    const std::uint8_t* print_text(const std::uint8_t* s, const std::uint8_t* e);
    void line_feed() {                                       // LF, VT, FF, IND
        feed_row(cursor_row);
        if (modes.newline) cursor_col = 0;
        dirty = true;
    }
    void next_line();                                        // NEL
    void reverse_index();                                    // RI
    void carriage_return() { cursor_col = 0; }               // CR
    void backspace();                                        // BS
    void tab_forward();                                      // HT
    void set_tab_stop();                                     // HTS
    void clear_tab_stops(std::uint16_t mode);                // TBC
    void cursor_up(std::size_t n);                           // CUU
    void cursor_down(std::size_t n);                         // CUD
    void cursor_forward(std::size_t n);                      // CUF
    void cursor_backward(std::size_t n);                     // CUB
    void cursor_next_line(std::size_t n);                    // CNL
    void cursor_prev_line(std::size_t n);                    // CPL
    void set_cursor_col(std::size_t col);                    // CHA, 1-based
    void set_cursor_row(std::size_t row);                    // VPA, 1-based, whatever the origin mode
    void set_cursor_pos(std::size_t row, std::size_t col) {  // CUP, HVP, 1-based
        if (log_debug_) [[unlikely]] {
            set_cursor_pos_logged(row, col);
            return;
        }
        cursor_row = modes.origin ? std::min(scroll_bottom, scroll_top + row - 1) : std::min(last_row(), row - 1);
        cursor_col = std::min(cols == 0 ? 0 : cols - 1, col - 1);
    }
    void erase_in_display(std::uint16_t mode);               // ED
    void erase_in_line(std::uint16_t mode);                  // EL
    void erase_chars(std::size_t n);                         // ECH
    void insert_blank(std::size_t n);                        // ICH
    void delete_chars(std::size_t n);                        // DCH
    void insert_lines(std::size_t n);                        // IL
    void delete_lines(std::size_t n);                        // DL
    void scroll_region_up(std::size_t n);                    // SU
    void scroll_region_down(std::size_t n);                  // SD
    void set_scroll_region(std::size_t top, std::size_t bottom);  // DECSTBM, 1-based
    void screen_alignment();                                 // DECALN
    void switch_to_alt_screen();
    void switch_to_primary_screen();
    void set_ansi_modes(const vtparse::Params& params, bool on);     // SM, RM
    void set_private_modes(const vtparse::Params& params, bool on);  // DECSET, DECRST
    void set_cursor_style(std::uint16_t style);              // DECSCUSR
    void apply_sgr(const vtparse::Params& params);           // SGR
    void apply_flat_sgr(std::span<const std::uint16_t> values);  // SGR without sub-parameters
    void apply_sgr_value(std::uint16_t value);
    static std::optional<CellColor> parse_color(vtparse::Params::Iterator& it, vtparse::Params::Iterator end);
    void report_device_attributes();                         // DA1
    void report_secondary_device_attributes();               // DA2
    void report_device_status(std::uint16_t what);           // DSR
    void ring_bell() { bell = true; }                        // BEL
    // Save and restore cursor, silent (modes 1048 and 1049) or logged under the
    // mnemonic of the sequence (DECSC and SCOSC, DECRC and SCORC).
    void save_cursor();
    void save_cursor(std::string_view mnemonic);
    // Returns whether there was a save to restore.
    bool restore_cursor();
    void restore_cursor(std::string_view mnemonic);
    std::uint16_t register_hyperlink(std::string uri);

    // Debug builds abort when the cursor or the scrolling region has left the screen;
    // the handlers call it after every sequence. Compiled out with NDEBUG.
#ifdef NDEBUG
    void check_invariants(std::string_view) const {}
#else
    void check_invariants(std::string_view after) const;
#endif

    bool trace_enabled() const { return log_trace_; }
    bool debug_enabled() const { return log_debug_; }

private:
    // One character between two controls or sequences, the common case of full-screen
    // programs: false when it needs the general path (wrap, tracing, off the screen).
    bool print_one(char32_t c) {
        if (log_trace_ || cursor_col >= cols || cursor_row >= rows) [[unlikely]] return false;
        grid.line(cursor_row).write(cursor_col, pen_cell(c));
        ++cursor_col;
        dirty = true;
        return true;
    }
    Cell pen_cell(char32_t c = 0) const { return Cell{c, pen_fg, pen_bg, pen_attrs}; }
    // A line feed's move from `row`: down one row, or at the bottom of the region the
    // region scrolls. Returns the new bottom row when the whole screen moved (blank),
    // else nullptr.
    Line* feed_row(std::size_t& row) {
        if (row < scroll_bottom) {
            ++row;
            return nullptr;
        }
        if (scroll_top == 0 && scroll_bottom + 1 == rows) [[likely]] return &grid.advance_screen();
        scroll_at_bottom();
        return nullptr;
    }
    template <typename Ch>
    void print_chars(const Ch* s, std::size_t n);
    void wrap();
    void scroll_at_bottom();
    std::size_t last_row() const { return rows == 0 ? 0 : rows - 1; }
    void set_cursor_pos_logged(std::size_t row, std::size_t col);
    void refresh_log_levels();

    // The log filter, read once per input call so that the hot paths pay one test.
    bool log_trace_ = false;
    bool log_debug_ = false;
};

}  // namespace kelvane::terminal
