/*
 * Tests the grid's text search and the SearchState query and match counter. Each match is a row
 * plus start and end byte offsets, with the end exclusive.
 */
#include <gtest/gtest.h>

#include "input/search.hpp"
#include "terminal/terminal.hpp"

using kelvane::input::search::SearchState;
using kelvane::terminal::SearchMatch;
using kelvane::terminal::Terminal;

TEST(Search, CaseOverlapAndLines) {
    Terminal t(12, 3);
    t.input("foo FOO fOo\r\naaaa Foo");
    const auto& g = t.grid;
    // The second argument makes the search case-insensitive; without it only the exact-case Foo on
    // row 1 matches.
    EXPECT_EQ(g.search("Foo", false), (std::vector<SearchMatch>{{1, 5, 8}}));
    EXPECT_EQ(g.search("Foo", true), (std::vector<SearchMatch>{{0, 0, 3}, {0, 4, 7}, {0, 8, 11}, {1, 5, 8}}));
    // Matches may overlap: four a's give three matches of aa, one per start offset.
    EXPECT_EQ(g.search("aa", false), (std::vector<SearchMatch>{{1, 0, 2}, {1, 1, 3}, {1, 2, 4}}));
    EXPECT_EQ(g.search("a F", false), (std::vector<SearchMatch>{{1, 3, 6}}));
    EXPECT_TRUE(g.search("", false).empty());
}

TEST(Search, AbsoluteLinesAndNoCrossing) {
    Terminal t(5, 2);
    // With five columns and two rows, the wrapped first line fills rows 0 and 1, and x, y and zz
    // take rows 2 to 4. Three rows go to scrollback, and row numbers count from the oldest.
    t.input("abcde" "fghij\r\nx\r\ny\r\nzz");  // first row wraps
    const auto& g = t.grid;
    ASSERT_EQ(g.scrollback_size(), 3u);
    EXPECT_EQ(g.search("abc", false), (std::vector<SearchMatch>{{0, 0, 3}}));
    EXPECT_EQ(g.search("zz", false), (std::vector<SearchMatch>{{4, 0, 2}}));
    EXPECT_TRUE(g.search("ef", false).empty());  // not across the wrap
}

TEST(Search, MultiByteOffsets) {
    Terminal t(6, 1);
    t.input("\xc3\xa9\xc3\xa9 \xc4\xb0x");  // éé İx
    const auto& g = t.grid;
    // Offsets count bytes, so each two-byte é moves the start by 2.
    EXPECT_EQ(g.search("\xc3\xa9", false), (std::vector<SearchMatch>{{0, 0, 2}, {0, 2, 4}}));
    // İ lower-cases to three bytes (i and a combining dot); offsets still count the
    // original row text.
    EXPECT_EQ(g.search("\xc4\xb0x", true), (std::vector<SearchMatch>{{0, 5, 8}}));
    EXPECT_EQ(g.search("x", true), (std::vector<SearchMatch>{{0, 7, 8}}));
    EXPECT_EQ(g.search("\xc3\x89", true), (std::vector<SearchMatch>{{0, 0, 2}, {0, 2, 4}}));
}

TEST(Search, MatchCountText) {
    SearchState s;
    EXPECT_EQ(s.match_count_text(), "");
    s.push_char(U'x');
    EXPECT_EQ(s.query, "x");
    EXPECT_EQ(s.match_count_text(), "No match");
    s.matches = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
    // With three matches, the text shows the current match, counting from 1, over the total.
    EXPECT_EQ(s.match_count_text(), "1/3");
    // push_char appends the character encoded as UTF-8.
    s.push_char(U'\u00e9');
    EXPECT_EQ(s.query, "x\xc3\xa9");
}
