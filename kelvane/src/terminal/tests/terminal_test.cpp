/*
 * Tests of the Terminal as a whole: byte streams go through input, then the screen text, cursor,
 * modes, pen, replies, scrollback and log output are checked. Most tests are tables of ScreenCase
 * run by `run`, a fresh terminal per case, with `csi` building ESC [ sequences. The last tests
 * feed random streams: one checks invariants after every chunk and resize, one checks that the
 * terminal's own text loop leaves the same grid as the general path, and a debug-only test expects
 * a broken invariant to abort.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/log/log.hpp"
#include "terminal/tests/helpers.hpp"

using namespace kelvane::terminal;
using kelvane::terminal::testing::ScreenCase;
using kelvane::terminal::testing::screen;
const auto scrollback_of = [](const Grid& g) { return kelvane::terminal::testing::scrollback(g); };

namespace {

void run(const std::vector<ScreenCase>& cases) {
    for (const auto& c : cases) {
        // A new terminal per case, so no mode, region or pen carries over; the case name tags each
        // failure.
        Terminal t(c.cols, c.rows);
        t.input(c.input);
        EXPECT_EQ(screen(t), c.screen) << c.name;
        EXPECT_EQ(t.cursor_row, c.row) << c.name;
        EXPECT_EQ(t.cursor_col, c.col) << c.name;
    }
}

std::string csi(std::string_view body) { return "\x1b[" + std::string(body); }

}  // namespace

TEST(Terminal, InitialState) {
    Terminal t(80, 24);
    std::vector<std::size_t> stops;
    for (std::size_t c = 0; c < t.tab_stops.size(); ++c) {
        if (t.tab_stops[c]) stops.push_back(c);
    }
    // Default stops every eight columns from 8 on, none at column 0.
    EXPECT_EQ(stops, (std::vector<std::size_t>{8, 16, 24, 32, 40, 48, 56, 64, 72}));
    EXPECT_EQ(t.scroll_top, 0u);
    EXPECT_EQ(t.scroll_bottom, 23u);
    EXPECT_EQ(t.modes, TerminalModes{});
    EXPECT_TRUE(t.modes.autowrap);
    EXPECT_TRUE(t.modes.cursor_visible);
    EXPECT_TRUE(t.dirty);
    EXPECT_FALSE(t.bell || t.prompt_ready || t.da1_seen);
    // The primary grid keeps up to 10000 scrollback lines; the alternate grid exists only after
    // the first switch.
    EXPECT_EQ(t.grid.max_scrollback(), 10000u);
    EXPECT_FALSE(t.alt_grid.has_value());
}

TEST(Terminal, PrintingAndWrap) {
    // Cursor columns are zero-based and cols itself marks a pending wrap: filling 5 cells leaves
    // the cursor at column 5, and the next character moves to the next row before printing. "ab|
    // cd|" shows LF keeping the column, "Xbc" insert mode set but not shifting cells, "qq" the
    // line-drawing designation not mapping characters.
    run({
        {"fills the row, then pending wrap", 5, 3, "abcde", "abcde||", 0, 5},
        {"sixth wraps", 5, 3, "abcdef", "abcde|f|", 1, 1},
        {"autowrap off overwrites the last cell", 5, 3, csi("?7l") + "abcdefg", "abcdg||", 0, 5},
        {"wrap on the bottom row scrolls", 3, 2, "abcdefg", "def|g", 1, 1},
        {"non-ASCII takes one cell", 4, 1, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80x", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80x", 0, 4},
        {"malformed UTF-8 prints U+FFFD", 4, 1, "a\xFF" "b", "a\xEF\xBF\xBD" "b", 0, 3},
        {"CR LF", 5, 3, "ab\r\ncd", "ab|cd|", 1, 2},
        {"LF keeps the column", 5, 3, "ab\ncd", "ab|  cd|", 1, 4},
        {"newline mode: LF returns", 5, 3, csi("20h") + "ab\ncd", "ab|cd|", 1, 2},
        {"IRM is recorded only", 5, 1, "abc\r" + csi("4h") + "X", "Xbc", 0, 1},
        {"charset designation ignored", 5, 1, "\x1b(0qq\x1b(B", "qq", 0, 2},
    });
    Terminal t(5, 3);
    t.input("abcdef");
    // The row that overflowed is flagged wrapped, not the row it continued on.
    EXPECT_TRUE(t.grid.line(0).wrapped);
    EXPECT_FALSE(t.grid.line(1).wrapped);
}

TEST(Terminal, LongRunsStoreEveryCharacterWithThePen) {
    // Runs long enough for the block stores, starting at odd columns, wrapping onto the
    // next row: every cell gets its own character and the whole pen.
    for (std::size_t cols : {16u, 17u, 33u, 80u, 203u}) {
        for (std::size_t start : {0u, 3u}) {
            Terminal t(cols, 3);
            std::string run;
            // Printable bytes from 0x21 cycling through 94, cols + 21 long so every run wraps.
            for (std::size_t i = 0; i < cols + 21; ++i) run += static_cast<char>(0x21 + i % 94);
            // Opens a hyperlink, sets bold, underline, strikethrough, an RGB foreground and an
            // indexed background, then moves to zero-based column start.
            t.input("\x1b]8;;http://x\x1b\\" + csi("1;4;9;38;2;1;2;3;48;5;200m") + csi("1;" + std::to_string(start + 1) + "H") + run);
            Cell pen;
            pen.fg = CellColor::Rgb(1, 2, 3);
            pen.bg = CellColor::Indexed(200);
            // The attributes come from the terminal's pen so the expected cell also carries the
            // hyperlink id.
            pen.attrs = t.pen_attrs;
            ASSERT_NE(pen.attrs.hyperlink, 0);
            for (std::size_t i = 0; i < run.size(); ++i) {
                const std::size_t at = start + i;
                pen.c = static_cast<char32_t>(run[i]);
                // Offset at = start + i falls on row at / cols; the run ends within cols + 24
                // cells, inside three rows for every width here, so nothing scrolls.
                ASSERT_EQ(t.grid.line(at / cols).cells[at % cols], pen) << cols << " " << start << " " << i;
            }
            const std::size_t end = start + run.size();
            for (std::size_t at = end; at < 3 * cols; ++at) ASSERT_EQ(t.grid.line(at / cols).cells[at % cols], Cell{}) << at;
            for (std::size_t c = 0; c < start; ++c) ASSERT_EQ(t.grid.line(0).cells[c], Cell{});
        }
    }
}

TEST(Terminal, WrapScrollsIntoScrollbackOnlyFromTheTop) {
    Terminal t(3, 3);
    // Ten characters over 3 × 3 wrap past the bottom once, so abc scrolls into the scrollback with
    // its wrapped flag.
    t.input("abcdefghij");
    EXPECT_EQ(screen(t), "def|ghi|j");
    EXPECT_EQ(scrollback_of(t.grid), "abc");
    EXPECT_TRUE(t.grid.scrollback_line(0).wrapped);

    Terminal r(3, 4);
    // The region on rows 1..2 does not start at row 0, so its scroll discards abc instead of
    // saving it.
    r.input(csi("2;3r") + csi("3;1H") + "abcdefg");  // region rows 1..2
    EXPECT_EQ(screen(r), "|def|g|");
    EXPECT_EQ(r.grid.scrollback_size(), 0u);
}

TEST(Terminal, CursorBelowTheRegionStaysOnItsRow) {
    Terminal t(3, 5);
    // On the bottom row, below a region at the top, the wrap before w and the final LF each scroll
    // the region, not the screen: the cursor stays on row 4, w overwrites x at column 0, and 1
    // then 2 go to the scrollback.
    t.input("1\r\n2\r\n3" + csi("1;2r") + csi("5;1H") + "xyzw\n");
    EXPECT_EQ(screen(t), "||3||wyz");
    EXPECT_EQ(t.cursor_row, 4u);
    EXPECT_EQ(t.grid.scrollback_size(), 2u);
}

TEST(Terminal, CursorMovement) {
    run({
        {"CUU 0 and omitted move one", 5, 5, csi("4;3H") + csi("0A") + csi("A"), "||||", 1, 2},
        {"CUU stops at row 0 with a region below", 5, 5, csi("3;5r") + csi("3;1H") + csi("5A"), "||||", 0, 0},
        {"CUD stops at the bottom", 5, 5, csi("9B"), "||||", 4, 0},
        {"CUF stops at the last column", 5, 1, csi("9C"), "", 0, 4},
        {"CUB from pending wrap", 5, 1, "abcde" + csi("D"), "abcde", 0, 4},
        {"BS from pending wrap", 5, 1, "abcde\b", "abcde", 0, 4},
        {"BS at column 0", 5, 1, "\b", "", 0, 0},
        {"CNL and CPL", 5, 5, csi("2;3H") + csi("2E") + "x" + csi("F") + "y", "||y|x|", 2, 1},
        {"CHA", 5, 1, "abc" + csi("G") + "x" + csi("99G") + "y", "xbc y", 0, 5},
        {"CUP and HVP, missing column is 1", 5, 5, csi("2;3Hx") + csi("4fy") + csi(";2Hz"), " z|  x||y|", 0, 2},
        {"CUP clamps", 5, 5, csi("99;99H"), "||||", 4, 4},
        {"VPA ignores origin", 5, 5, csi("2;4r") + csi("?6h") + csi("5d"), "||||", 4, 0},
        {"origin mode CUP counts from the region", 5, 5, csi("2;4r") + csi("?6h") + csi("1;1Hx") + csi("9;1Hy"),
         "|x||y|", 3, 1},
        {"CR from pending wrap", 5, 1, "abcde\rX", "Xbcde", 0, 1},
    });
}

TEST(Terminal, CursorOnlyMovesDoNotSetDirty) {
    Terminal t(10, 5);
    t.dirty = false;
    // Cursor moves, tabs, saves, restores, SGR and cursor visibility all leave dirty unset;
    // printing sets it.
    t.input(csi("3;3H") + csi("A") + csi("2B") + csi("C") + csi("D") + csi("E") + csi("F") + csi("5G") + csi("2d") +
            "\b\t\r\x1b" "7\x1b" "8" + csi("1m") + csi("?25l") + csi("s") + csi("u"));
    EXPECT_FALSE(t.dirty);
    t.input("x");
    EXPECT_TRUE(t.dirty);
}

TEST(Terminal, Erase) {
    const std::string fill = "abcde\r\nfghij\r\nklmno";
    run({
        {"ED 0", 5, 3, fill + csi("2;3H") + csi("J"), "abcde|fg|", 1, 2},
        {"ED 1", 5, 3, fill + csi("2;3H") + csi("1J"), "|   ij|klmno", 1, 2},
        {"ED 2", 5, 3, fill + csi("2J"), "||", 2, 5},
        {"ED 9 erases nothing", 5, 3, fill + csi("9J"), "abcde|fghij|klmno", 2, 5},
        {"EL 0", 5, 1, "abcde" + csi("3G") + csi("K"), "ab", 0, 2},
        {"EL 0 in pending wrap erases nothing", 5, 1, "abcde" + csi("K"), "abcde", 0, 5},
        {"EL 1", 5, 1, "abcde" + csi("3G") + csi("1K"), "   de", 0, 2},
        {"EL 2", 5, 1, "abcde" + csi("3G") + csi("2K"), "", 0, 2},
        {"ECH default one", 5, 1, "abcde" + csi("2G") + csi("X"), "a cde", 0, 1},
        {"ECH stops at the margin", 5, 1, "abcde" + csi("4G") + csi("9X"), "abc", 0, 3},
        {"erasing writes blank cells, not the pen", 5, 1, csi("41m") + "ab" + csi("K"), "ab", 0, 2},
    });
    Terminal t(3, 2);
    // Erasing under a blue pen still writes default cells, and EL 2 clears the wrapped flag row 0
    // got when d wrapped.
    t.input(csi("44m") + "abcd" + csi("1;1H") + csi("2K") + csi("2;1H") + csi("K"));
    EXPECT_FALSE(t.grid.line(0).wrapped);
    EXPECT_EQ(t.grid.line(1).cells[1], Cell{});
    EXPECT_EQ(t.grid.line(0).cells[0], Cell{});
}

TEST(Terminal, EraseDisplaySavesOrDropsScrollback) {
    Terminal t(5, 3);
    // Row 1 gets three spaces painted blue; the third CR LF scrolls x into the scrollback.
    t.input("x\r\na\r\n" + csi("44m") + "   " + csi("0m") + "\r\nb");
    ASSERT_EQ(scrollback_of(t.grid), "x");
    // ED 2 saves the screen rows with text, a and b, and drops the painted row.
    t.input(csi("2J"));
    EXPECT_EQ(screen(t), "||");
    EXPECT_EQ(scrollback_of(t.grid), "x|a|b");  // the painted blank row is not saved
    t.grid.display_offset = 2;
    // ED 3 empties the scrollback and returns the view to the live screen.
    t.input(csi("3J"));
    EXPECT_EQ(t.grid.scrollback_size(), 0u);
    EXPECT_EQ(t.grid.display_offset, 0u);
}

TEST(Terminal, InsertAndDelete) {
    run({
        {"ICH and ICH 0 insert one", 6, 1, "abcdef" + csi("2G") + csi("@") + csi("0@"), "a  bcd", 0, 1},
        {"ICH near the margin", 80, 1, std::string(80, 'x') + csi("79G") + csi("5@"), std::string(78, 'x'), 0, 78},
        {"ICH in pending wrap", 3, 1, "abc" + csi("@"), "abc", 0, 3},
        {"DCH 3", 6, 1, "abcdef" + csi("2G") + csi("3P"), "aef", 0, 1},
        {"DCH more than the rest", 6, 1, "abcdef" + csi("5G") + csi("9P"), "abcd", 0, 4},
        {"IL", 3, 4, "a\r\nb\r\nc\r\nd" + csi("2;1H") + csi("L"), "a||b|c", 1, 0},
        {"IL in a region", 3, 4, "a\r\nb\r\nc\r\nd" + csi("1;3r") + csi("2;1H") + csi("2L"), "a|||d", 1, 0},
        {"DL", 3, 4, "a\r\nb\r\nc\r\nd" + csi("2;1H") + csi("2M"), "a|d||", 1, 0},
        {"DL in a region", 3, 4, "a\r\nb\r\nc\r\nd" + csi("1;3r") + csi("1;1H") + csi("M"), "b|c||d", 0, 0},
    });
    Terminal t(3, 4);
    t.input("a\r\nb" + csi("3;4r") + csi("1;1H"));
    t.dirty = false;
    // The cursor on row 0 is outside the region 2..3, so IL and DL change nothing and leave dirty
    // unset.
    t.input(csi("L") + csi("M"));
    EXPECT_EQ(screen(t), "a|b||");
    EXPECT_FALSE(t.dirty);
    // DL at row 0 discards the line; nothing enters the scrollback.
    Terminal d(3, 2);
    d.input("a" + csi("M"));
    EXPECT_EQ(d.grid.scrollback_size(), 0u);
}

TEST(Terminal, ScrollRegions) {
    const std::string fill = "a\r\nb\r\nc\r\nd";
    run({
        {"DECSTBM homes the cursor", 3, 4, fill + csi("2;3r"), "a|b|c|d", 0, 0},
        {"DECSTBM top >= bottom is ignored", 3, 4, fill + csi("3;3r"), "a|b|c|d", 3, 1},
        {"DECSTBM 0;0 is ignored", 3, 4, fill + csi("0;0r"), "a|b|c|d", 3, 1},
        {"LF at the region bottom", 3, 4, fill + csi("2;3r") + csi("3;1H") + "\n", "a|c||d", 2, 0},
        {"SU", 3, 4, fill + csi("2;3r") + csi("S"), "a|c||d", 0, 0},
        {"SU more than the region", 3, 4, fill + csi("2;3r") + csi("9S"), "a|||d", 0, 0},
        {"SD", 3, 4, fill + csi("2;3r") + csi("T"), "a||b|d", 0, 0},
        {"RI at the region top", 3, 4, fill + csi("2;3r") + csi("2;1H") + "\x1bM", "a||b|d", 1, 0},
        {"RI above the region", 3, 4, fill + csi("2;3r") + csi("1;1H") + "\x1bM", "a||b|d", 0, 0},
        {"RI moves up", 3, 4, fill + "\x1bM", "a|b|c|d", 2, 1},
        {"IND and NEL", 3, 3, "ab\x1b" "Dc\x1b" "Ed", "ab|  c|d", 2, 1},
        {"LF below the region scrolls it", 3, 4, fill + csi("1;2r") + csi("4;1H") + "\n", "b||c|d", 3, 0},
    });
    Terminal t(3, 3);
    // SU with the full-screen region sends row 0 to the scrollback.
    t.input("a\r\nb\r\nc" + csi("S"));
    EXPECT_EQ(scrollback_of(t.grid), "a");
}

TEST(Terminal, TabStops) {
    run({
        {"HT to the next stops", 20, 1, "\tx\ty", "        x       y", 0, 17},
        {"HT without a later stop", 20, 1, csi("18G") + "\tx", "                   x", 0, 20},
        {"HT from pending wrap", 10, 1, std::string(10, 'a') + "\t", std::string(10, 'a'), 0, 9},
        {"HTS", 20, 1, csi("4G") + "\x1bH\r\tx", "   x", 0, 4},
        {"TBC 0", 20, 1, csi("9G") + csi("g") + "\r\tx", "                x", 0, 17},
        {"TBC 3", 20, 1, csi("3g") + "\tx", "                   x", 0, 20},
    });
    Terminal t(10, 1);
    // ESC H and TBC 0 in pending wrap act on the last column, 9, leaving the default stop at 8.
    t.input(std::string(10, 'a') + "\x1bH" + csi("0g"));
    EXPECT_FALSE(t.tab_stops[9]);
    EXPECT_TRUE(t.tab_stops[8]);
}

TEST(Terminal, AlternateScreenAndSavedCursor) {
    Terminal t(5, 3);
    t.input("main" + csi("2;2H") + csi("?1049h"));
    EXPECT_TRUE(t.modes.alt_screen);
    EXPECT_EQ(screen(t), "||");
    // The second 1049h neither saves nor re-homes, so "alt" prints at the cursor (1, 1).
    t.input("alt" + csi("?1049h"));  // second set: no second save, no switch
    EXPECT_EQ(screen(t), "| alt|");
    t.input(csi("?1049l"));
    EXPECT_FALSE(t.modes.alt_screen);
    EXPECT_EQ(screen(t), "main||");
    EXPECT_EQ(t.cursor_row, 1u);
    EXPECT_EQ(t.cursor_col, 1u);
    // After leaving, alt_grid holds the alternate grid, with no scrollback; while on the alternate
    // screen it holds the primary one, as Resize shows.
    ASSERT_TRUE(t.alt_grid.has_value());
    EXPECT_EQ(t.alt_grid->max_scrollback(), 0u);

    // Re-entering blanks the kept alternate grid.
    t.input(csi("?47h"));
    EXPECT_EQ(screen(t), "||");
    t.input(csi("?47l"));
    EXPECT_EQ(screen(t), "main||");

    // 47 l on the primary screen only clears the flag.
    Terminal p(5, 3);
    p.input("x" + csi("?47l"));
    EXPECT_EQ(screen(p), "x||");
    EXPECT_FALSE(p.alt_grid.has_value());

    // The alternate screen keeps nothing in a scrollback.
    Terminal s(3, 2);
    s.input(csi("?1049h") + "a\r\nb\r\nc\r\nd");
    EXPECT_EQ(s.grid.scrollback_size(), 0u);
}

TEST(Terminal, SaveAndRestoreCursor) {
    Terminal t(10, 5);
    // Restoring with nothing saved leaves the cursor at home.
    t.input(csi("8") + "\x1b" "8");  // restore without a save
    EXPECT_EQ(t.cursor_row, 0u);
    // ESC 7 saves position, pen, origin mode and autowrap; every change after it is undone by ESC
    // 8.
    t.input(csi("3;4H") + csi("1;31m") + csi("?6h") + "\x1b" "7" + csi("0m") + csi("?6l") + csi("?7l") + csi("1;1H"));
    t.input("\x1b" "8");
    EXPECT_EQ(t.cursor_row, 2u);
    EXPECT_EQ(t.cursor_col, 3u);
    EXPECT_TRUE(t.pen_attrs.bold);
    EXPECT_EQ(t.pen_fg, CellColor::Indexed(1));
    EXPECT_TRUE(t.modes.origin);
    EXPECT_TRUE(t.modes.autowrap);
    // CSI u restores what ESC 7 saved, and ?1048l restores what CSI s saved.
    t.input(csi("1;1H") + csi("u"));  // the save stays
    EXPECT_EQ(t.cursor_row, 2u);
    EXPECT_EQ(t.cursor_col, 3u);
    t.input(csi("5;9H") + csi("s") + csi("1;1H") + csi("?1048l"));
    EXPECT_EQ(t.cursor_row, 4u);
    EXPECT_EQ(t.cursor_col, 8u);
}

TEST(Terminal, RestoredCursorIsClampedAfterAShrink) {
    Terminal t(10, 10);
    t.input(csi("9;9H") + "\x1b" "7");
    // The saved (8, 8) is clamped to the new last row and column, (2, 3); x lands at column 3 and
    // leaves a pending wrap at 4.
    t.resize(4, 3);
    t.input("\x1b" "8" "x");
    EXPECT_EQ(t.cursor_row, 2u);
    EXPECT_EQ(screen(t), "||   x");  // visible, then pending wrap
    EXPECT_EQ(t.cursor_col, 4u);
}

TEST(Terminal, Sgr) {
    struct Case {
        const char* sgr;
        CellColor fg;
        CellColor bg;
        CellAttrs attrs;
    };
    auto attrs = [](auto f) {
        CellAttrs a;
        f(a);
        return a;
    };
    const CellColor D = CellColor::Default;
    // Code 21 clears bold; an unknown underline style falls back to single; 38;5;300 gives index
    // 44, 300 modulo 256; an RGB part of 256 gives 0; an incomplete colour changes nothing; 6, 50,
    // 73 and 1000 are ignored.
    const std::vector<Case> cases = {
        {"1;2;3;5;7;8;9", D, D, attrs([](CellAttrs& a) {
             a.bold = a.dim = a.italic = a.blink = a.inverse = a.hidden = a.strikethrough = true;
         })},
        {"1;2;3;4;5;7;8;9;22;23;24;25;27;28;29", D, D, CellAttrs{}},
        {"1;21", D, D, CellAttrs{}},
        {"4", D, D, attrs([](CellAttrs& a) { a.underline = 1; })},
        {"4:3", D, D, attrs([](CellAttrs& a) { a.underline = 3; })},
        {"4:9", D, D, attrs([](CellAttrs& a) { a.underline = 1; })},
        {"4;4:0", D, D, CellAttrs{}},
        {"31;42", CellColor::Indexed(1), CellColor::Indexed(2), {}},
        {"97;107", CellColor::Indexed(15), CellColor::Indexed(15), {}},
        {"38;5;300", CellColor::Indexed(44), D, {}},
        {"48;2;1;2;3", D, CellColor::Rgb(1, 2, 3), {}},
        {"48;2;256;2;3", D, CellColor::Rgb(0, 2, 3), {}},
        {"31;38;2;1;2", CellColor::Indexed(1), D, {}},
        {"38;1", D, D, {}},  // the 1 is consumed by the colour
        {"38;7;1", D, D, attrs([](CellAttrs& a) { a.bold = true; })},  // an unknown kind alone is consumed
        {"31;38;5", CellColor::Indexed(1), D, {}},
        {"38;5;12;48;5;34;1", CellColor::Indexed(12), CellColor::Indexed(34), attrs([](CellAttrs& a) { a.bold = true; })},
        {"48;2;1;2;3;3", D, CellColor::Rgb(1, 2, 3), attrs([](CellAttrs& a) { a.italic = true; })},
        {"38:5:1;1", D, D, {}},  // colon form: the next parameter is read (and consumed) as the kind
        {"38:2:1:2:3;5;9", CellColor::Indexed(9), D, {}},
        {"31;39;41;49", D, D, {}},
        {"1;31;0", D, D, {}},
        {"", D, D, {}},
        {"1;6;50;73;1000", D, D, attrs([](CellAttrs& a) { a.bold = true; })},
    };
    for (const auto& c : cases) {
        Terminal t(5, 1);
        t.input(csi(c.sgr) + "m");
        EXPECT_EQ(t.pen_fg, c.fg) << c.sgr;
        EXPECT_EQ(t.pen_bg, c.bg) << c.sgr;
        EXPECT_EQ(t.pen_attrs, c.attrs) << c.sgr;
    }
    Terminal t(5, 1);
    // The pen set by SGR is copied into the printed cell.
    t.input(csi("1;4;38;2;9;8;7m") + "x");
    const Cell& cell = t.grid.line(0).cells[0];
    EXPECT_EQ(cell.c, U'x');
    EXPECT_EQ(cell.fg, CellColor::Rgb(9, 8, 7));
    EXPECT_TRUE(cell.attrs.bold);
    EXPECT_EQ(cell.attrs.underline, 1);
}

TEST(Terminal, SgrResetKeepsTheHyperlink) {
    Terminal t(10, 1);
    // SGR 0 clears bold but keeps the open hyperlink; only the closing OSC 8 ends it for c.
    t.input("\x1b]8;;http://x\x07" + csi("1m") + csi("0m") + "ab\x1b]8;;\x07" "c");
    EXPECT_EQ(t.grid.line(0).cells[1].attrs.hyperlink, 1);
    EXPECT_FALSE(t.grid.line(0).cells[1].attrs.bold);
    EXPECT_EQ(t.grid.line(0).cells[2].attrs.hyperlink, 0);
}

TEST(Terminal, DeviceReplies) {
    struct Case {
        std::string input;
        std::string replies;
        bool da1;
    };
    const std::vector<Case> cases = {
        {csi("c"), "\x1b[?64;1;2;6;9;15;18;21;22c", true},
        {csi("0c"), "\x1b[?64;1;2;6;9;15;18;21;22c", true},
        {csi(">c") + csi(">0c"), "\x1b[>65;100;0c\x1b[>65;100;0c", false},
        {csi("=c"), "", false},
        {csi("5n"), "\x1b[0n", false},
        {csi("3;11H") + csi("6n"), "\x1b[3;11R", false},
        {csi("2;5r") + csi("?6h") + csi("2;10H") + csi("6n"), "\x1b[3;10R", false},
        {std::string(20, 'x') + csi("6n"), "\x1b[1;21R", false},  // pending wrap
        {csi("7n") + csi("?6n"), "", false},
        {csi("5n") + csi("c") + csi("5n"), "\x1b[0n\x1b[?64;1;2;6;9;15;18;21;22c\x1b[0n", true},
    };
    for (const auto& c : cases) {
        Terminal t(20, 10);
        t.input(c.input);
        std::string all;
        for (const auto& r : t.responses) all += r;
        EXPECT_EQ(all, c.replies) << c.input.substr(1);
        EXPECT_EQ(t.da1_seen, c.da1) << c.input.substr(1);
    }
}

TEST(Terminal, Modes) {
    Terminal t(10, 3);
    // Mouse tracking and encoding are stored as numbers; resetting 1005 clears the active 1006
    // encoding, and resetting 1000 clears the active 1003 mode.
    t.input(csi("?1000h") + csi("?1006h"));
    EXPECT_EQ(t.modes.mouse_mode, 2);
    EXPECT_EQ(t.modes.mouse_encoding, 2);
    t.input(csi("?1005l") + csi("?1003h"));
    EXPECT_EQ(t.modes.mouse_encoding, 0);
    EXPECT_EQ(t.modes.mouse_mode, 4);
    t.input(csi("?1000l"));
    EXPECT_EQ(t.modes.mouse_mode, 0);
    t.dirty = false;
    t.input(csi("?1;5;66;67;1004;2004;1015h") + csi("?25;7l") + csi("4;20h"));
    TerminalModes m;
    m.cursor_keys = m.reverse_video = m.keypad = m.backarrow = m.focus_events = m.bracketed_paste = true;
    m.mouse_encoding = 3;
    m.cursor_visible = m.autowrap = false;
    m.insert = m.newline = true;
    EXPECT_EQ(t.modes, m);
    // Mode changes leave dirty unset, cursor visibility included.
    EXPECT_FALSE(t.dirty);
    t.input(csi("?1048h") + csi("?9999h") + csi("?h"));  // numbers without a flag
    EXPECT_EQ(t.modes, m);

    struct Style {
        const char* seq;
        CursorStyle style;
    };
    for (auto [seq, style] : std::vector<Style>{{" q", CursorStyle::Block},
                                                {"4 q", CursorStyle::Underline},
                                                {"3 q", CursorStyle::Underline},
                                                {"6 q", CursorStyle::Bar},
                                                {"9 q", CursorStyle::Block}}) {
        Terminal s(5, 1);
        // Each case starts from a style other than the expected one, so the check fails unless the
        // sequence changes it.
        s.cursor_style = CursorStyle::Bar;
        if (style == CursorStyle::Bar) s.cursor_style = CursorStyle::Block;
        s.input(csi(seq));
        EXPECT_EQ(s.cursor_style, style) << seq;
    }
}

TEST(Terminal, IgnoredSequencesChangeNothing) {
    // A CSI with 33 parameters before 31 is dropped whole, so the pen stays default.
    std::string many = "\x1b[";
    for (int i = 0; i < 33; ++i) many += "1;";
    many += "31m";
    Terminal t(10, 3);
    t.input(many + csi("!!!p") + csi("1$q") + "\x1b!!!c" + "\x1b[1?31m" + "\x1bPqdata\x1b\\" + "\x1b_apc\x1b\\");
    EXPECT_EQ(t.pen_attrs, CellAttrs{});
    EXPECT_EQ(t.pen_fg, CellColor::Default);
    EXPECT_EQ(screen(t), "||");
    EXPECT_TRUE(t.responses.empty());
}

TEST(Terminal, ResetMidReadStartsAfresh) {
    Terminal t(10, 3);
    // The reset mid-chunk drops the reply to the earlier DA, the alternate screen, the title and
    // the pen, and the bytes after it in the same chunk still run.
    t.input(csi("c") + "ab" + csi("?1049h") + csi("31m") + "\x1b]2;t\x07" + "\x1b" "c" "x" + csi("5n"));
    EXPECT_EQ(t.responses.size(), 1u);
    EXPECT_EQ(t.responses.front(), "\x1b[0n");
    EXPECT_FALSE(t.da1_seen);
    EXPECT_FALSE(t.modes.alt_screen);
    EXPECT_FALSE(t.alt_grid.has_value());
    EXPECT_EQ(t.title, "");
    EXPECT_EQ(screen(t), "x||");
    EXPECT_EQ(t.pen_fg, CellColor::Default);
    // The parser carries on: a sequence split across the reset's read still parses.
    t.input("\x1b[3");
    t.input("1mq");
    EXPECT_EQ(t.grid.line(0).cells[1].fg, CellColor::Indexed(1));
}

TEST(Terminal, DecalnAndBell) {
    Terminal t(3, 2);
    t.input(csi("41m") + "a" + csi("2;3r") + "\x1b#8\a");
    // DECALN fills every row with E and changes only characters: cell 0 keeps the red background a
    // was printed with, cell 1 stays default.
    EXPECT_EQ(screen(t), "EEE|EEE");
    EXPECT_EQ(t.grid.line(0).cells[0].bg, CellColor::Indexed(1));
    EXPECT_EQ(t.grid.line(0).cells[1].bg, CellColor::Default);
    EXPECT_TRUE(t.bell);
}

TEST(Terminal, Resize) {
    Terminal t(80, 24);
    t.input(csi("17G") + csi("g") + csi("4G") + "\x1bH" + csi("24;80H") + "x");
    t.resize(100, 24);
    EXPECT_TRUE(t.tab_stops[16]);
    EXPECT_TRUE(t.tab_stops[3]);
    EXPECT_TRUE(t.tab_stops[96]);
    EXPECT_EQ(t.tab_stops.size(), 100u);
    EXPECT_EQ(t.cursor_col, 80u);  // pending wrap at 80 columns is column 80 of 100

    Terminal p(10, 2);
    p.input("0123456789");
    p.resize(10, 2);
    EXPECT_EQ(p.cursor_col, 9u);  // a pending wrap ends on the last column

    Terminal s(10, 5);
    s.input("r0\r\nr1\r\nr2\r\nr3\r\nr4" + csi("2;4r") + csi("?1049h") + "alt");
    // Shrinking on the alternate screen resets the region to all three rows and resizes the saved
    // primary grid too, whose top two rows go to its scrollback.
    s.resize(4, 3);
    EXPECT_EQ(s.scroll_top, 0u);
    EXPECT_EQ(s.scroll_bottom, 2u);
    EXPECT_EQ(s.cursor_row, 0u);
    EXPECT_EQ(s.grid.line(0).cells.size(), 4u);
    ASSERT_TRUE(s.alt_grid.has_value());
    EXPECT_EQ(scrollback_of(*s.alt_grid), "r0|r1");  // the saved primary grid resized too
    EXPECT_EQ(s.alt_grid->cols(), 4u);
    EXPECT_EQ(s.grid.scrollback_size(), 0u);
    s.input(csi("?1049l"));
    EXPECT_EQ(screen(s), "r2|r3|r4");
    // Switching back marks dirty.
    EXPECT_TRUE(s.dirty);
}

TEST(Terminal, InputReturnsTheViewToTheLiveScreen) {
    Terminal t(3, 2);
    t.input("a\r\nb\r\nc\r\nd");
    t.grid.display_offset = 2;
    // Any input, even empty, returns the view to the live screen.
    t.input("");
    EXPECT_EQ(t.grid.display_offset, 0u);
}

TEST(Terminal, ZeroSizeDoesNotFail) {
    for (auto [c, r] : std::vector<std::pair<int, int>>{{0, 0}, {0, 3}, {3, 0}}) {
        Terminal t(c, r);
        // Every sequence runs on a grid with no rows or no columns; after a resize to 2 × 2 the
        // terminal prints and wraps normally.
        t.input("abc\r\n\t\b" + csi("5;5H") + csi("J") + csi("K") + csi("@") + csi("P") + csi("L") + csi("M") +
                csi("S") + csi("T") + csi("X") + csi("6n") + csi("?1049h") + "x" + csi("?1049l") + "\x1b#8\x1bM\x1b" "8");
        t.resize(2, 2);
        t.input("\x1b[Hxyz");
        EXPECT_EQ(screen(t), "xy|z");
    }
}

TEST(Terminal, LogLines) {
    char path[] = "/tmp/kelvane-terminal-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("kelvane::terminal=trace")).has_value());
    Terminal t(20, 10);
    // Positions in the log are zero-based, as in "set pos (1,1) -> (2,10)", while the DSR reply is
    // 1-based.
    t.input("a\n" + csi("3;11H") + csi("6n") + csi("1;4:3m") + "\x1b" "8\x1b(B" + csi("=5x") + "\x1bP1qz\x1b\\");
    t.input(csi("2A") + csi("3B") + csi("4C") + csi("20D") + csi("1J") + csi("2K") + "\x1b" "7" + csi("5;5H") +
            csi("s") + csi("H") + csi("u") + csi("c") + csi("5n"));
    kelvane::log::uninstall();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    const std::string log = ss.str();
    for (const char* line : {
             "TRACE kelvane::terminal: print: 'a'\n",
             "TRACE kelvane::terminal: execute: 0x0a\n",
             "DEBUG kelvane::terminal: CSI dispatch: action='H' params=[[3], [11]] intermediates=[] ignore=false\n",
             "DEBUG kelvane::terminal: CUP: set pos (1,1) -> (2,10) [origin=false, scroll_region=(0, 9)]\n",
             "DEBUG kelvane::terminal: DSR 6: responding with cursor pos (3, 11) -> \"\\u{1b}[3;11R\"\n",
             "DEBUG kelvane::terminal: CSI dispatch: action='m' params=[[1], [4, 3]] intermediates=[] ignore=false\n",
             "DEBUG kelvane::terminal: ESC dispatch: byte=0x38 ('8') intermediates=[] ignore=false\n",
             "DEBUG kelvane::terminal: DECRC: no saved state, cursor stays at (2, 10)\n",
             "TRACE kelvane::terminal: unhandled ESC: [40] 0x42\n",
             "TRACE kelvane::terminal: unhandled CSI: 'x' [61] [[5]]\n",
             "TRACE kelvane::terminal: hook: [[1]] [] false 'q'\n",
             "TRACE kelvane::terminal: put: 0x7a\n",
             "TRACE kelvane::terminal: unhook\n",
             "DEBUG kelvane::terminal: CUU: move up 2 from row 2 to 0\n",
             "DEBUG kelvane::terminal: CUD: move down 3 from row 0 to 3\n",
             "DEBUG kelvane::terminal: CUF: move right 4 from col 10 to 14\n",
             "DEBUG kelvane::terminal: CUB: move left 20 from col 14 to 0\n",
             "DEBUG kelvane::terminal: ED: erase in display mode 1 at (3, 0)\n",
             "DEBUG kelvane::terminal: EL: erase in line mode 2 at (3, 0)\n",
             "DEBUG kelvane::terminal: DECSC: save cursor at (3, 0)\n",
             "DEBUG kelvane::terminal: SCOSC: save cursor at (4, 4)\n",
             "DEBUG kelvane::terminal: SCORC: restore cursor from (0, 0) to (4, 4)\n",
             "DEBUG kelvane::terminal: DA1: responded with VT420 capabilities\n",
             "DEBUG kelvane::terminal: DSR 5: responding OK\n",
         }) {
        // Each expected line need only appear somewhere in the log; the whole log is printed on
        // failure.
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
    }
}

// Random streams at small sizes, with resizes: nothing fails and the invariants hold.
TEST(Terminal, RandomInputKeepsInvariants) {
    const std::vector<std::string> pieces = {
        "x", "ab", "\xC3\xA9", "\r", "\n", "\t", "\b", "\x1b" "7", "\x1b" "8", "\x1b" "D", "\x1b" "M", "\x1b" "E",
        "\x1b" "H", "\x1b#8", "\x1b" "c", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[?6h",
        "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[?1048h", "\x1b[?1048l", "\x1b[20h", "\x1b[20l", "\x1b[s",
        "\x1b[u", "\x1b]8;;u\x07", "\x1b]8;;\x07",
    };
    const std::string finals = "@ABCDEFGHJKLMPSTXdgfnrmc";
    std::mt19937 rng(7);
    Terminal t(8, 5);
    for (int round = 0; round < 3000; ++round) {
        std::string chunk;
        for (int i = 0; i < 20; ++i) {
            if (rng() % 3 == 0) {
                // A CSI with two parameters from 0 to 11 and a random final byte.
                chunk += "\x1b[" + std::to_string(rng() % 12) + ";" + std::to_string(rng() % 12) + finals[rng() % finals.size()];
            } else {
                chunk += pieces[rng() % pieces.size()];
            }
        }
        t.input(chunk);
        // Every 97th round resizes, to sizes that include zero.
        if (round % 97 == 0) t.resize(rng() % 12, rng() % 8);
        // cursor_col may equal cols, the pending-wrap column.
        ASSERT_LE(t.cursor_col, t.cols);
        ASSERT_TRUE(t.rows == 0 || t.cursor_row < t.rows);
        ASSERT_LE(t.scroll_top, t.scroll_bottom);
        ASSERT_EQ(t.grid.rows(), t.rows);
        for (std::size_t r = 0; r < t.rows; ++r) ASSERT_EQ(t.grid.line(r).cells.size(), t.cols);
        ASSERT_LE(t.grid.scrollback_size(), t.grid.max_scrollback());
        ASSERT_EQ(t.tab_stops.size(), t.cols);
    }
}

// Text with CR and LF takes the terminal's own loop; the same text with each LF sent as
// VT and each CR as CHA 1 takes the general path, byte by byte. Both leave the same
// cells, line flags, scrollback and cursor, under margins, modes and pens, with reads
// cut anywhere.
TEST(Terminal, TextLoopMatchesTheGeneralPath) {
    const std::vector<std::string> setups = {
        "", "\x1b[2;4r", "\x1b[2;4r\x1b[?6h", "\x1b[20h", "\x1b[?7l", "\x1b[?1049h", "\x1b[1;31;44m",
        "\x1b[4;5r\x1b[6;1H", "\x1b[38;2;1;2;3m\x1b[2;7r\x1b[20h\x1b[?7l",
    };
    const std::vector<std::string> pieces = {"y", "ab", "hello", "0123456789ABCDEFGHIJ", "\r", "\n", "\r\n",
                                             "\n\n", "\x1b[3;2H", "\x1b[7m", "\x1b[m", "\xC3\xA9", "\t"};
    std::mt19937 rng(11);
    for (const std::string& setup : setups) {
        for (int round = 0; round < 40; ++round) {
            std::string stream;
            for (int i = 0; i < 300; ++i) stream += pieces[rng() % pieces.size()];
            std::string general;
            for (char c : stream) {
                // VT moves down like LF, and CSI G with no parameter goes to column 1 like CR.
                if (c == '\n') {
                    general += '\v';
                } else if (c == '\r') {
                    general += "\x1b[G";
                } else {
                    general += c;
                }
            }
            const std::size_t cols = 1 + rng() % 9;
            const std::size_t rows = 1 + rng() % 7;
            Terminal fast(cols, rows);
            Terminal slow(cols, rows);
            fast.input(setup);
            slow.input(setup);
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t n = 1 + rng() % 40;
                // Chunks of 1 to 40 bytes cut sequences and UTF-8 at random places; the slow
                // terminal gets one byte at a time.
                fast.input(std::string_view(stream).substr(at, n));
                at += n;
            }
            for (char c : general) slow.input(std::string_view(&c, 1));
            const std::string what = "setup " + setup + ", " + std::to_string(cols) + "x" + std::to_string(rows);
            ASSERT_EQ(fast.cursor_row, slow.cursor_row) << what;
            ASSERT_EQ(fast.cursor_col, slow.cursor_col) << what;
            ASSERT_EQ(fast.grid.line_count(), slow.grid.line_count()) << what;
            for (std::size_t n = 0; n < fast.grid.line_count(); ++n) {
                // Compares every absolute line, scrollback included.
                ASSERT_EQ(fast.grid.absolute_line(n).cells, slow.grid.absolute_line(n).cells) << what << ", line " << n;
                ASSERT_EQ(fast.grid.absolute_line(n).wrapped, slow.grid.absolute_line(n).wrapped) << what;
            }
        }
    }
}

#ifndef NDEBUG
// A fault that leaves the cursor off the screen stops a debug build at the next sequence.
TEST(TerminalDeathTest, BrokenInvariantAbortsInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Terminal t(10, 5);
    // Row 7 is off a 5-row screen; the next C0 control runs the check.
    t.cursor_row = 7;
    EXPECT_DEATH(t.input("\r"), "terminal invariant broken after C0");
    t.cursor_row = 0;
    // scroll_bottom 5 is past the last row, 4.
    t.scroll_bottom = 5;
    EXPECT_DEATH(t.input("\x1b[m"), "terminal invariant broken after CSI");
}
#endif
