/*
 * Tests for the screen grid and its lines: row and column resizes, scrolls into a bounded
 * scrollback ring, clearing that saves the screen, each line's written range and per-cell extras,
 * the block ASCII writers, and the store that carves line cells out of shared blocks. Most cases
 * build a grid with `named`, whose row r holds "r<r>", and read it back as "|"-joined text through
 * `rows_of` and the helper `scrollback`, so each expected string shows where every row ended up.
 * Some tests also bound cell counts, capacities and mapped bytes, so they pin memory use as well
 * as contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "terminal/tests/helpers.hpp"

using namespace kelvane::terminal;
using kelvane::terminal::testing::scrollback;
using kelvane::terminal::testing::text;

namespace {

// A grid whose rows hold their own row names "r0", "r1", ...
Grid named(std::size_t cols, std::size_t rows, std::size_t max_scrollback, std::string prefix = "r") {
    Grid g(cols, rows, max_scrollback);
    for (std::size_t r = 0; r < rows; ++r) {
        std::string name = prefix + std::to_string(r);
        Line& line = g.line(r);
        // A name longer than the width is cut to the first cols characters, e.g. "r10" on a
        // 2-column grid keeps "r1".
        for (std::size_t i = 0; i < name.size() && i < cols; ++i) line.cells[i].c = static_cast<char32_t>(name[i]);
        // Marks the same span the loop filled, [0, min(cols, size)), as written.
        line.note_written(0, std::min(cols, name.size()));
    }
    return g;
}

// Joins only the screen rows; text drops trailing spaces, so a blank row is empty and five blank
// rows read "||||".
std::string rows_of(const Grid& g) {
    std::string out;
    for (std::size_t r = 0; r < g.rows(); ++r) {
        if (r) out += '|';
        out += text(g.line(r));
    }
    return out;
}

}  // namespace

TEST(Cell, BlankAndSize) {
    Cell c;
    EXPECT_EQ(c.c, U' ');
    EXPECT_EQ(c.fg, CellColor::Default);
    c.c = U'x';
    c.fg = CellColor::Rgb(1, 2, 3);
    c.attrs.bold = true;
    c.reset();
    EXPECT_EQ(c, Cell{});
    // Pins the cell at 16 bytes, so any field added to Cell fails here.
    EXPECT_EQ(sizeof(Cell), 16u);
}

TEST(Grid, ResizeRows) {
    Grid g = named(4, 24, 100);
    // Shrinking 24 rows to 20 pushes the four top rows into the scrollback, so r4 becomes row 0.
    g.resize(4, 20);
    EXPECT_EQ(scrollback(g), "r0|r1|r2|r3");
    EXPECT_EQ(text(g.line(0)), "r4");
    // Growing back does not pull them out again: the scrollback keeps four lines, rows 0..19 hold
    // r4..r23, and rows 20..23 are new blank rows already sized to the 4-column width.
    g.resize(4, 24);
    EXPECT_EQ(g.scrollback_size(), 4u);
    EXPECT_EQ(text(g.line(19)), "r23");
    EXPECT_EQ(text(g.line(23)), "");
    EXPECT_EQ(g.line(23).cells.size(), 4u);

    // With no scrollback allowed, the two surplus top rows are dropped and the screen keeps the
    // lower rows.
    Grid alt = named(4, 4, 0);
    alt.resize(4, 2);
    EXPECT_EQ(alt.scrollback_size(), 0u);
    EXPECT_EQ(rows_of(alt), "r2|r3");
}

TEST(Grid, ResizeColumnsCutsAndPads) {
    Grid g(80, 2, 100);
    for (std::size_t c = 0; c < 80; ++c) g.line(0).cells[c].c = U'a' + c % 26;
    g.line(0).note_written(0, 80);
    g.line(0).wrapped = true;
    // Moves the 80-cell alphabet row, with its wrapped flag, into the scrollback and frees row 0
    // for the row of x's.
    g.scroll_up(1, 0, 1);
    for (std::size_t c = 0; c < 80; ++c) g.line(0).cells[c].c = U'x';
    g.line(0).note_written(0, 80);
    // Narrowing cuts only screen lines; the scrollback line keeps all 80 cells.
    g.resize(40, 2);
    EXPECT_EQ(g.line(0).cells.size(), 40u);
    EXPECT_EQ(g.scrollback_line(0).cells.size(), 80u);
    g.resize(80, 2);
    // Widening pads rather than restores: only the 40 x's left by the cut remain, then blanks up
    // to 80, and the scrollback line still carries its wrapped flag.
    EXPECT_EQ(text(g.line(0)), std::string(40, 'x'));
    EXPECT_EQ(g.line(0).cells.size(), 80u);
    EXPECT_TRUE(g.scrollback_line(0).wrapped);
}

// A narrower screen gives back the room of a wider one: every line keeps its written
// cells and the new width, no more.
TEST(Grid, NarrowerScreenReleasesTheRoomOfWiderLines) {
    Grid g(2000, 2, 100);
    auto write = [&](const std::string& s) {
        for (std::size_t c = 0; c < s.size(); ++c) g.line(0).cells[c].c = static_cast<char32_t>(s[c]);
        g.line(0).note_written(0, s.size());
        g.scroll_up(1, 0, 1);
    };
    write("short");
    write(std::string(1500, 'w'));
    g.resize(100, 2);
    const Line& short_line = g.scrollback_line(0);
    const Line& wide_line = g.scrollback_line(1);
    // The short line, written up to column 5, is cut to the new width of 100 and its capacity must
    // drop near it; the wide line has 1500 written cells, more than 100, so it keeps exactly
    // those.
    EXPECT_EQ(short_line.cells.size(), 100u);
    EXPECT_LE(short_line.cells.capacity(), 200u);
    EXPECT_EQ(text(short_line), "short");
    EXPECT_EQ(wide_line.cells.size(), 1500u);
    EXPECT_EQ(text(wide_line), std::string(1500, 'w'));
    for (std::size_t r = 0; r < 2; ++r) EXPECT_LE(g.line(r).cells.capacity(), 200u);
    // Widening again brings back the short line's text and gives the screen rows the full 2000
    // cells.
    g.resize(2000, 2);
    EXPECT_EQ(text(g.scrollback_line(0)), "short");
    EXPECT_EQ(g.line(0).cells.size(), 2000u);
}

TEST(Grid, ResizeClampsTheView) {
    Grid g = named(4, 6, 100);
    // Three rows go to the scrollback, so an offset of 3 views all of it until clear_scrollback
    // empties it; the next resize then clamps the offset to 0.
    g.resize(4, 3);
    g.display_offset = 3;
    g.clear_scrollback();
    g.resize(4, 5);
    EXPECT_EQ(g.display_offset, 0u);
    Grid h = named(4, 6, 2);
    h.display_offset = 0;
    h.resize(4, 2);  // four surplus lines, two kept
    EXPECT_EQ(scrollback(h), "r2|r3");
    h.display_offset = 2;
    // An offset of 2 equals the two kept scrollback lines, so it is still in range and a same-size
    // resize leaves it.
    h.resize(4, 2);
    EXPECT_EQ(h.display_offset, 2u);
}

TEST(Grid, ScrollUp) {
    struct Case {
        const char* name;
        std::size_t n, top, bottom, max;
        const char* rows;
        const char* scrollback;
    };
    // bottom is inclusive, so 0..4 is all five rows. Only a region starting at row 0 sends its top
    // rows to the scrollback, and only while max allows. In "scroll down" r1 shifts to row 3, rows
    // 1 and 2 turn blank, and r2 and r3 leave the region's bottom without reaching the scrollback.
    const std::vector<Case> cases = {
        {"whole screen", 1, 0, 4, 10, "r1|r2|r3|r4|", "r0"},
        {"more than the height", 9, 0, 4, 10, "||||", "r0|r1|r2|r3|r4"},
        {"top 0 keeps the rows below", 2, 0, 2, 10, "r2|||r3|r4", "r0|r1"},
        {"top 2 discards", 1, 2, 4, 10, "r0|r1|r3|r4|", ""},
        {"nothing kept", 3, 0, 4, 0, "r3|r4|||", ""},
        {"zero changes nothing", 0, 0, 4, 10, "r0|r1|r2|r3|r4", ""},
        {"scroll down", 2, 1, 3, 10, "r0|||r1|r4", ""},
    };
    for (const auto& c : cases) {
        Grid g = named(4, 5, c.max);
        // The one scroll_down case is picked by its name; all others run scroll_up with the same
        // arguments.
        if (std::string_view(c.name) == "scroll down") {
            g.scroll_down(c.n, c.top, c.bottom);
        } else {
            g.scroll_up(c.n, c.top, c.bottom);
        }
        EXPECT_EQ(rows_of(g), c.rows) << c.name;
        EXPECT_EQ(scrollback(g), c.scrollback) << c.name;
    }
}

TEST(Grid, InsertAndDeleteLines) {
    Grid g = named(4, 5, 10);
    // Leaves the same rows as scroll_down(2, 1, 3) in the ScrollUp table: rows 1 and 2 blank, r1
    // pushed to row 3, r4 outside the region untouched.
    g.insert_lines(1, 2, 3);
    EXPECT_EQ(rows_of(g), "r0|||r1|r4");
    Grid d = named(4, 5, 10);
    // Unlike scroll_up over the same rows, lines deleted at row 0 are discarded, so the scrollback
    // stays empty.
    d.delete_lines(0, 2, 4);
    EXPECT_EQ(rows_of(d), "r2|r3|r4||");
    EXPECT_EQ(d.scrollback_size(), 0u);
}

TEST(Grid, FullScrollbackRecyclesTheOldestLine) {
    Grid g(4, 2, 10000);
    // Each round names the bottom row after i modulo 10000 and scrolls rows 0..1 by one; 10005
    // pushes overflow the 10000-line ring by five.
    for (int i = 0; i < 10005; ++i) {
        Line& bottom = g.line(1);
        std::string name = std::to_string(i % 10000);
        for (std::size_t k = 0; k < name.size(); ++k) bottom.cells[k].c = static_cast<char32_t>(name[k]);
        bottom.note_written(0, name.size());
        g.scroll_up(1, 0, 1);
    }
    EXPECT_EQ(g.scrollback_size(), 10000u);
    // Pushed: the blank row 0, then "0" to "10003" (names modulo 10000); the newest 10000 stay.
    EXPECT_EQ(text(g.scrollback_line(0)), "4");
    EXPECT_EQ(text(g.scrollback_line(9999)), "3");
    EXPECT_EQ(text(g.line(0)), "4");
    // absolute_line counts through the scrollback first, so index 10000 is screen row 0, and
    // line_count is 10000 plus the two screen rows.
    EXPECT_EQ(text(g.absolute_line(10000)), "4");
    EXPECT_EQ(text(g.line(1)), "");
    EXPECT_EQ(g.line_count(), 10002u);
    // Recycled lines keep the grid's 4-cell width.
    for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(g.scrollback_line(i).cells.size(), 4u);
}

TEST(Grid, ClearSavingScrollback) {
    Grid g(4, 8, 3);
    g.line(5).cells[2].c = U'x';
    g.line(5).note_written(0, 3);
    g.line(6).cells[0].bg = CellColor::Indexed(4);  // painted, only spaces
    g.line(6).note_written(0, 1);
    g.line(5).wrapped = true;
    // Only row 5 holds text, so it is the one line saved: the blank rows above it are skipped, and
    // so is row 6, written but holding only spaces.
    g.clear_saving_scrollback();
    ASSERT_EQ(g.scrollback_size(), 1u);
    EXPECT_EQ(text(g.scrollback_line(0)), "  x");
    EXPECT_TRUE(g.scrollback_line(0).wrapped);
    // The cleared screen row loses the wrapped flag the saved copy keeps, and the painted cell
    // goes back to the default cell.
    EXPECT_FALSE(g.line(5).wrapped);
    EXPECT_EQ(g.line(6).cells[0], Cell{});

    Grid full = named(4, 5, 3);
    // Five rows with text are saved into a ring of three, so only the newest three stay.
    full.clear_saving_scrollback();
    EXPECT_EQ(scrollback(full), "r2|r3|r4");
    EXPECT_EQ(rows_of(full), "||||");
}

TEST(Line, ExtrasAreEmptiedByWritesAndFollowTheirCells) {
    Line line(6);
    for (std::size_t c = 0; c < 6; ++c) line.cells[c].c = U'a' + c;
    line.note_written(0, 6);
    line.set_extra(1, U"\u0301");
    line.set_extra(4, U"\u0302");
    line.insert_blank(0, 1);  // b moves to 2, e to 5
    EXPECT_EQ(line.extra(2), U"\u0301");
    EXPECT_EQ(line.extra(5), U"\u0302");
    line.delete_cells(0, 2);  // b to 0, e to 3
    EXPECT_EQ(line.extra(0), U"\u0301");
    EXPECT_EQ(line.extra(3), U"\u0302");
    // Erasing a cell drops its extra with it.
    line.erase(0, 1);
    EXPECT_TRUE(line.extra(0).empty());
    Line copy = line;
    EXPECT_EQ(copy.extra(3), U"\u0302");
    // Cutting to three cells drops the extra at column 3, the only one left; reset does the same
    // for the copy.
    line.resize(3);
    EXPECT_FALSE(line.has_extra());
    copy.reset(6);
    EXPECT_FALSE(copy.has_extra());
}

TEST(Line, OccupiedTracksWrites) {
    using Range = std::pair<std::size_t, std::size_t>;
    auto range = [](const Line& l) { return Range{l.written_begin(), l.written_end()}; };
    Line line(8);
    line.cells[5].c = U'x';
    line.note_written(5, 6);
    // Deleting two cells at column 0 shifts the x and its range left, 5..6 to 3..4; inserting
    // three blanks then shifts them right to 6..7.
    line.delete_cells(0, 2);
    EXPECT_EQ(line.cells[3].c, U'x');
    EXPECT_EQ(range(line), Range(3, 4));
    line.insert_blank(0, 3);
    EXPECT_EQ(line.cells[6].c, U'x');
    EXPECT_EQ(range(line), Range(6, 7));
    line.cells[1].c = U'y';
    line.note_written(1, 2);
    EXPECT_TRUE(line.has_text());
    // An erase trims the range only where it covers an end: erasing 0..3 moves the start from 1 to
    // 3, erasing 5..8 moves the end from 7 to 5. Cells 3 and 4 stay inside though blank, so
    // has_text is false while the range is not empty.
    line.erase(0, 3);
    EXPECT_EQ(range(line), Range(3, 7));
    line.erase(5, 8);
    EXPECT_EQ(range(line), Range(3, 5));
    EXPECT_FALSE(line.has_text());
    line.cells[6].c = U'z';
    line.note_written(6, 7);
    // Writing at 6 widened the range to 3..7, so reset blanks cell 6 and then empties the range.
    line.reset(8);
    EXPECT_EQ(line.cells[6], Cell{});
    EXPECT_EQ(range(line), Range(0, 0));
}

TEST(Line, BlockWritersMatchTheScalarStores) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i % 128);
    // The second pen sets every field, so a writer that drops a colour or an attribute fails.
    const Cell pens[] = {Cell{}, Cell{U'q', CellColor::Rgb(1, 2, 3), CellColor::Indexed(200), CellAttrs{7, 3, true}}};
    const Cell sentinel{U'#', CellColor::Indexed(9), CellColor::Indexed(9), {}};
    std::vector<std::string> names;
    for (const auto& writer : ascii_block_writers()) {
        names.push_back(writer.name);
        for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 100, 257}) {
            for (const Cell& pen : pens) {
                // Twenty sentinel cells of slack expose any store before or past the stored cells.
                std::vector<Cell> out(n + 20, sentinel);
                const std::size_t offset = 3;  // stores need no alignment
                const std::size_t stored = writer.write(out.data() + offset, pen, bytes.data() + 5, n);
                // A writer stores whole blocks of 16 cells only and leaves the rest to its caller:
                // n = 17 stores 16, n = 15 stores none, n = 257 stores 256.
                ASSERT_EQ(stored, n - n % 16) << writer.name << " n=" << n;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    Cell want = sentinel;
                    if (i >= offset && i < offset + stored) {
                        want = pen;
                        // Each stored cell is the pen with its character replaced by the matching
                        // source byte, read from index 5 on.
                        want.c = static_cast<char32_t>(bytes[5 + i - offset]);
                    }
                    ASSERT_EQ(out[i], want) << writer.name << " n=" << n << " cell " << i;
                }
            }
        }
    }
#if defined(__SSE2__)
    EXPECT_NE(std::find(names.begin(), names.end(), "sse2"), names.end());
#endif
    if (__builtin_cpu_supports("avx2")) {
        // When the CPU has AVX2, the avx2 writer comes first in the list.
        EXPECT_EQ(names.front(), "avx2");
    }
}

TEST(Line, WriteAsciiNotesWhatItWrites) {
    Line line(40);
    line.set_extra(10, U"\u0301");
    const Cell pen{0, CellColor::Indexed(1), CellColor::Default, {}};
    const std::string run = "the quick brown fox jumps";
    // Writing 25 characters from column 3 notes [3, 28) and drops the extra at column 10, which
    // the run covers.
    line.write_ascii(3, pen, run.data(), run.size());
    EXPECT_EQ(text(line), "   " + run);
    EXPECT_EQ(line.cells[3].fg, CellColor::Indexed(1));
    EXPECT_EQ(line.written_begin(), 3u);
    EXPECT_EQ(line.written_end(), 3 + run.size());
    EXPECT_FALSE(line.has_extra());
    line.write(39, pen);
    EXPECT_EQ(line.written_end(), 40u);
    line.reset(40);  // blanks only what was noted
    for (const Cell& c : line.cells) ASSERT_EQ(c, Cell{});
}

TEST(Grid, ScrollingTinyRings) {
    // Rings shorter than the lines fetched ahead of a scroll.
    for (const auto& [rows, max] : {std::pair<std::size_t, std::size_t>{1, 0}, {2, 0}, {1, 1}, {3, 2}}) {
        // Each pass writes letter i modulo 26 at column 0 of the bottom row and scrolls the whole
        // screen by one.
        Grid g(3, rows, max);
        for (int i = 0; i < 50; ++i) {
            g.line(rows - 1).write(0, Cell{static_cast<char32_t>('a' + i % 26), {}, {}, {}});
            g.scroll_up(1, 0, rows - 1);
        }
        EXPECT_EQ(g.scrollback_size(), max);
        EXPECT_EQ(text(g.line(rows - 1)), "");
        if (rows > 1) {
            // The 50th letter, i = 49, is 'a' + 23.
            EXPECT_EQ(text(g.line(rows - 2)), "x");  // the 50th letter
        }
        if (max > 0) {
            // The newest scrollback line was written `rows` letters before the last.
            EXPECT_EQ(text(g.scrollback_line(max - 1)), std::string(1, static_cast<char>('x' + 1 - rows)));
        }
    }
}

// Lines of one size come from a few blocks, each slot apart from the others, and a freed
// slot serves the next line of its size; lines too long for a slot use the heap.
TEST(LineStore, CarvesLinesFromBlocksAndReusesFreedSlots) {
    LineStore store;
    auto fill = [](Cell* p, std::size_t n, char32_t c) {
        for (std::size_t i = 0; i < n; ++i) p[i].c = c;
    };
    auto holds = [](const Cell* p, std::size_t n, char32_t c) {
        return std::all_of(p, p + n, [c](const Cell& cell) { return cell.c == c; });
    };
    std::vector<Cell*> lines;
    for (std::size_t i = 0; i < 10000; ++i) {
        lines.push_back(store.allocate(80));
        // Each line is filled with its own index, so any overlap between slots shows up in the
        // checks below.
        fill(lines.back(), 80, static_cast<char32_t>(i));
    }
    EXPECT_LE(store.blocks(), 20u);
    // At most 20 percent above the payload of 10000 lines of 80 cells.
    EXPECT_LE(store.mapped(), 10000 * 80 * sizeof(Cell) * 12 / 10) << "little room left unused";

    for (std::size_t i = 0; i < lines.size(); i += 2) store.deallocate(lines[i], 80);
    Cell* wider = store.allocate(81);  // a larger slot, not a freed one
    fill(wider, 81, U'w');
    // Taken after the 81-cell allocation, which may map a new block, so only the refills below are
    // measured.
    const std::size_t mapped = store.mapped();
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        lines[i] = store.allocate(79);  // the same slot size as 80
        fill(lines[i], 79, static_cast<char32_t>(i));
    }
    EXPECT_EQ(store.mapped(), mapped) << "the freed slots serve again";
    Cell* huge = store.allocate(100000);
    fill(huge, 100000, U'h');
    // Odd lines still hold 80 cells and even lines the 79 they were refilled with; a slot handed
    // out twice would overwrite one index with another.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(holds(lines[i], i % 2 ? 80 : 79, static_cast<char32_t>(i))) << "line " << i;
    }
    EXPECT_TRUE(holds(wider, 81, U'w'));
    EXPECT_TRUE(holds(huge, 100000, U'h'));
    store.deallocate(huge, 100000);
    store.deallocate(wider, 81);
    // Each pointer goes back with the count it was allocated with, 79 for even lines and 80 for
    // odd.
    for (std::size_t i = 0; i < lines.size(); ++i) store.deallocate(lines[i], i % 2 ? 80 : 79);
}

// A scrollback's lines take their cells from the grid's store, not one heap block each;
// copies of lines have cells of their own, and grids moved or swapped keep theirs.
TEST(Grid, ScrollbackLinesComeFromItsStore) {
    Grid g(80, 24, 10000);
    // Each advance pushes the top row into the scrollback and returns a row to write; 10100 of
    // them overflow the 10000-line ring.
    for (std::size_t i = 0; i < 10100; ++i) g.advance_screen().write(0, Cell{.c = static_cast<char32_t>('a' + i % 26)});
    EXPECT_EQ(g.scrollback_size(), 10000u);
    EXPECT_LE(g.line_store().blocks(), 20u);
    // The mapped bytes cover the 24 screen rows as well as the scrollback.
    EXPECT_GE(g.line_store().mapped(), (10000 + 24) * 80 * sizeof(Cell));

    std::optional<Grid> gone(std::in_place, named(4, 3, 10));
    gone->advance_screen();
    Line copy = gone->scrollback_line(0);
    Grid other = named(6, 2, 0, "o");
    // Swapping exchanges whole grids; gone's rows had moved up one, so other's row 0 is now r1.
    std::swap(*gone, other);
    EXPECT_EQ(text(other.line(0)), "r1");
    EXPECT_EQ(text(gone->line(0)), "o0");
    other = Grid(2, 2, 2);  // its lines go back to the store before the store goes
    gone.reset();
    // The copy still reads r0 after its source grid is destroyed, so it owns its cells.
    EXPECT_EQ(text(copy), "r0");
    EXPECT_EQ(text(other.line(1)), "");
}
