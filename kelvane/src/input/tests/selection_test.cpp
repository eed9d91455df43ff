/*
 * Tests text extraction from a terminal grid. Characters are fed through a Terminal, and
 * Selections built from two points and a kind are read back with get_text at a given width. The
 * cases cover normal, line and block kinds, soft-wrapped rows joined without newlines, trimming of
 * trailing blanks, rows past the end, and a scrollback row narrower than the current width. They
 * also cover word and line selection through select_word and select_line.
 */
#include <gtest/gtest.h>

#include "input/selection.hpp"
#include "terminal/terminal.hpp"

using namespace kelvane::input::selection;
using kelvane::terminal::Terminal;

namespace {

// Builds a selection from (l1, c1) to (l2, c2); the two points need not be in order, as the
// reversed case below shows.
Selection sel(std::size_t l1, std::size_t c1, std::size_t l2, std::size_t c2, SelectionKind kind = SelectionKind::Normal) {
    Selection s;
    s.start = Point{l1, c1};
    s.end = Point{l2, c2};
    s.kind = kind;
    return s;
}

}  // namespace

TEST(Selection, NormalTextOrderWrapAndTrim) {
    Terminal t(10, 4);
    // At width 10, "0123456789" fills row 0 and "abc" continues on row 1; row 2 is "hello" with
    // three trailing spaces, and row 3 is "xy".
    t.input("0123456789abc\r\nhello   \r\nxy");  // row 0 wraps into row 1
    const auto& g = t.grid;
    EXPECT_EQ(sel(0, 3, 0, 7).get_text(g, 10), "34567");
    EXPECT_EQ(sel(0, 7, 0, 3).get_text(g, 10), "34567");
    EXPECT_EQ(sel(0, 8, 1, 1).get_text(g, 10), "89ab");           // wrapped: no newline
    // Column 40 is past width 10, so the end is cut at column 9 of row 3, and the trailing spaces
    // of row 2 are dropped.
    EXPECT_EQ(sel(1, 0, 3, 40).get_text(g, 10), "abc\nhello\nxy");  // cut at the last column, trimmed
    EXPECT_EQ(sel(2, 0, 3, 9).get_text(g, 10), "hello\nxy");
    EXPECT_EQ(sel(9, 0, 12, 3).get_text(g, 10), "");  // below the last row
    // A default Selection has no start or end, and extracting from it gives empty text rather than
    // failing.
    Selection empty;
    EXPECT_EQ(empty.get_text(g, 10), "");
}

TEST(Selection, LineAndBlockKinds) {
    Terminal t(10, 4);
    t.input("0123456789abc\r\nhello");
    const auto& g = t.grid;
    // The Line kind ignores the columns 5 and 0 and takes rows 0 and 1 whole.
    EXPECT_EQ(sel(0, 5, 1, 0, SelectionKind::Line).get_text(g, 10), "0123456789\nabc");  // newline despite wrap
    Terminal b(12, 4);
    b.input("aaaabbbbbbbcc\r\n    0123456\r\nxxxxyy");
    // Width 12 puts "aaaabbbbbbbc" on row 0 and the wrapped "c" on row 1. The block spans columns
    // 4 to 10 whatever the order of the points, so it gives "bbbbbbb", then nothing from row 1,
    // then "0123456" from row 2.
    EXPECT_EQ(sel(0, 10, 2, 4, SelectionKind::Block).get_text(b.grid, 12), "bbbbbbb\n\n0123456");
    EXPECT_EQ(sel(0, 40, 1, 20, SelectionKind::Block).get_text(b.grid, 12), "");  // only newlines
}

TEST(Selection, NarrowScrollbackLine) {
    Terminal t(6, 2);
    t.input("abcdef\r\nghi\r\njkl");  // "abcdef" scrolls out at width 6
    t.resize(10, 2);
    const auto& g = t.grid;
    ASSERT_GE(g.scrollback_size(), 1u);
    std::size_t first = g.scrollback_size() - 1;
    // Index scrollback_size() - 1 names the row holding "abcdef", which keeps its 6 cells after
    // the widening. Columns 4 to 9 therefore give only "ef", and the columns past its length give
    // nothing.
    EXPECT_EQ(sel(first, 4, first, 9).get_text(g, 10), "ef");
}

TEST(Selection, WordAndLine) {
    Terminal t(20, 4);
    // Columns: x at 0, "foo_bar1" at 2 to 9, "a.b" at 11 to 13, a lone "." at 15, and spaces at 1,
    // 10, 14 and 16.
    t.input("x foo_bar1 a.b . \xc3\xa9t\xc3\xa9");
    Selection s;
    s.select_word(0, 5, t.grid, 20);
    EXPECT_EQ(s.get_text(t.grid, 20), "foo_bar1");
    // The "." at column 12 is not a word character, so "a.b" splits and only "b" is taken.
    s.select_word(0, 13, t.grid, 20);
    EXPECT_EQ(s.get_text(t.grid, 20), "b");
    s.select_word(0, 18, t.grid, 20);
    EXPECT_EQ(s.get_text(t.grid, 20), "\xc3\xa9t\xc3\xa9");
    s.select_word(0, 15, t.grid, 20);  // a non-word cell between non-word cells selects itself
    EXPECT_EQ(*s.start, (Point{0, 15}));
    EXPECT_EQ(*s.end, (Point{0, 15}));
    s.select_word(0, 1, t.grid, 20);  // from a space the neighbours' words join in
    EXPECT_EQ(s.get_text(t.grid, 20), "x foo_bar1");
    // s keeps the word selected from column 1, which starts at (0, 0).
    s.select_word(40, 0, t.grid, 20);  // no such line: unchanged
    EXPECT_EQ(*s.start, (Point{0, 0}));

    Terminal w(4, 5);
    w.input("abcdefghijkl\r\nz");  // three wrapped rows, then z
    // Width 4 spreads "abcdefghijkl" over rows 0 to 2, each wrapping into the next. Row 1
    // therefore widens back to row 0 and forward to the last column of row 2.
    s.select_line(1, w.grid, 4);
    EXPECT_EQ(*s.start, (Point{0, 0}));
    EXPECT_EQ(*s.end, (Point{2, 3}));
    EXPECT_EQ(s.kind, SelectionKind::Line);
    // The Line kind puts a newline between the wrapped rows.
    EXPECT_EQ(s.get_text(w.grid, 4), "abcd\nefgh\nijkl");
}
