// The search prompt's keys on a search state and a terminal with scrollback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/search.hpp"

namespace kelvane::app {
namespace {

using input::search::SearchState;
using terminal::SearchMatch;
using tovik_core::event::Key;
using tovik_core::event::Modifiers;

constexpr Modifiers none{};
constexpr Modifiers ctrl{.ctrl = true};
constexpr Modifiers shift{.shift = true};
constexpr Modifiers alt{.alt = true};

// 20 x 4; lines 0..12 numbered "row N", "err" on lines 2, 7 and 12 ("ERR" on 7).
// Lines 0..9 are scrollback, 10..13 the screen (the cursor's empty row is line 13).
terminal::Terminal fixture() {
    terminal::Terminal t(20, 4);
    for (int i = 0; i < 13; ++i) {
        std::string text = "row " + std::to_string(i);
        if (i == 2 || i == 12) text += " err";
        if (i == 7) text += " ERR no";
        t.input(text + "\r\n");
    }
    return t;
}

// Feeds each character of `text` as one Char key with the same modifiers, ignoring what each call
// returns.
void type(SearchState& s, terminal::Terminal* t, std::u32string text, Modifiers mods = none) {
    for (char32_t c : text) handle_search_key(s, t, Key::Char(c), mods);
}

TEST(SearchMode, TypingSearchesAfterEveryCharacterAndShowsTheFirstMatch) {
    auto t = fixture();
    ASSERT_EQ(t.grid.scrollback_size(), 10u);
    SearchState s;
    start_search(s);
    EXPECT_TRUE(handle_search_key(s, &t, Key::Char(U'e'), none));
    EXPECT_EQ(s.matches, t.grid.search("e", false));
    EXPECT_EQ(s.current, 0u);
    type(s, &t, U"rr");
    EXPECT_EQ(s.query, "err");
    // A match is its line, first column and end column: "row 2 err" has its e at column 6 and ends
    // at 9, and "row 12 err" is one column later.
    EXPECT_EQ(s.matches, (std::vector<SearchMatch>{{2, 6, 9}, {12, 7, 10}}));
    // The offset is the scrollback size minus the match's line: 10 - 2 = 8.
    EXPECT_EQ(t.grid.display_offset, 8u) << "line 2 on the top row";

    // n moves on once the query is not empty; a match on the screen is the live view.
    handle_search_key(s, &t, Key::Char(U'n'), none);
    EXPECT_EQ(s.current, 1u);
    EXPECT_EQ(t.grid.display_offset, 0u);
    EXPECT_EQ(s.query, "err");
}

TEST(SearchMode, NextAndPreviousWrapAround) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"row 1");  // lines 1, 10, 11, 12
    ASSERT_EQ(s.matches.size(), 4u);
    handle_search_key(s, &t, Key::Char(U'N'), none);
    // Stepping back from index 0 wraps to the last of the 4 matches.
    EXPECT_EQ(s.current, 3u) << "N on the first match goes to the last";
    handle_search_key(s, &t, Key::Char(U'n'), ctrl);
    EXPECT_EQ(s.current, 0u);
    EXPECT_EQ(t.grid.display_offset, 9u);
    // n with Shift steps backward like N, from 0 round to 3.
    handle_search_key(s, &t, Key::Char(U'n'), shift);
    EXPECT_EQ(s.current, 3u);
    handle_search_key(s, &t, Key::Char(U'N'), ctrl);
    EXPECT_EQ(s.current, 2u) << "N with any modifiers";
    EXPECT_EQ(s.query, "row 1");
    // Alt+n always types it.
    handle_search_key(s, &t, Key::Char(U'n'), alt);
    EXPECT_EQ(s.query, "row 1n");
    // No line holds "row 1n", so the matches empty and the index goes back to 0.
    EXPECT_TRUE(s.matches.empty());
    EXPECT_EQ(s.current, 0u);
    handle_search_key(s, &t, Key::Char(U'n'), none);
    EXPECT_EQ(s.current, 0u) << "no matches: the index stays";
}

TEST(SearchMode, AnNAsFirstCharacterIsTyped) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    // With the query empty, n is typed rather than moving between matches.
    type(s, &t, U"no");
    EXPECT_EQ(s.query, "no");
    EXPECT_EQ(s.matches, (std::vector<SearchMatch>{{7, 10, 12}}));
    EXPECT_EQ(t.grid.display_offset, 3u);
}

TEST(SearchMode, CtrlITogglesCaseAndRecomputes) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"ERR");
    EXPECT_EQ(s.matches.size(), 1u);
    EXPECT_TRUE(handle_search_key(s, &t, Key::Char(U'i'), ctrl));
    EXPECT_TRUE(s.ignore_case);
    EXPECT_EQ(s.matches.size(), 3u);
    EXPECT_EQ(s.query, "ERR");
    handle_search_key(s, &t, Key::Char(U'i'), ctrl);
    EXPECT_EQ(s.matches.size(), 1u);
    // Without Ctrl, i is typed into the query instead of toggling case.
    handle_search_key(s, &t, Key::Char(U'i'), none);
    EXPECT_EQ(s.query, "ERRi");

    // A new search keeps the case setting.
    s.ignore_case = true;
    start_search(s);
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.ignore_case);
    EXPECT_TRUE(s.query.empty());
    EXPECT_TRUE(s.matches.empty());
}

TEST(SearchMode, ReturnKeepsTheMatchesAndEscapeClearsThem) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"err");
    handle_search_key(s, &t, Key::Char(U'n'), none);
    EXPECT_TRUE(handle_search_key(s, &t, Key::Return, none));
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.query, "err");
    EXPECT_EQ(s.matches.size(), 2u);
    EXPECT_EQ(s.current, 1u);

    start_search(s);
    type(s, &t, U"err");
    EXPECT_TRUE(handle_search_key(s, &t, Key::Escape, none));
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.query.empty());
    EXPECT_TRUE(s.matches.empty());
    EXPECT_EQ(s.current, 0u);
}

TEST(SearchMode, BackspaceRemovesAWholeCharacter) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"errå");
    EXPECT_TRUE(s.matches.empty());
    // å takes two bytes in the UTF-8 query; one Backspace removes both, and the 2 matches of "err"
    // come back.
    handle_search_key(s, &t, Key::Backspace, none);
    EXPECT_EQ(s.query, "err");
    EXPECT_EQ(s.matches.size(), 2u);
    s.query.clear();
    // Backspace on an empty query is still handled and leaves it empty.
    EXPECT_TRUE(handle_search_key(s, &t, Key::Backspace, none));
    EXPECT_EQ(s.query, "");
    EXPECT_TRUE(s.matches.empty());
}

TEST(SearchMode, OtherNamedKeysAreIgnored) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"err");
    const SearchState before = s;
    // The view is moved after the search so that the loop below shows these keys leave scrolling
    // alone too.
    t.grid.display_offset = 4;
    for (Key key : {Key::Space, Key::Tab, Key::Delete, Key::Insert, Key::Home, Key::End, Key::PageUp, Key::PageDown,
                    Key::Left, Key::Right, Key::Up, Key::Down, Key::F1, Key::F12, Key::Unknown(9)}) {
        EXPECT_FALSE(handle_search_key(s, &t, key, none)) << key.debug_string();
    }
    EXPECT_EQ(s.query, before.query);
    EXPECT_EQ(s.matches, before.matches);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(t.grid.display_offset, 4u);
}

TEST(SearchMode, WithoutAFocusedPaneOnlyTheQueryChanges) {
    auto t = fixture();
    SearchState s;
    start_search(s);
    type(s, &t, U"err");
    type(s, nullptr, U"x");
    EXPECT_EQ(s.query, "errx");
    EXPECT_EQ(s.matches.size(), 2u) << "the old matches stay";
}

TEST(SearchMode, ScrollToMatchOffsets) {
    terminal::Terminal t(10, 5);
    t.input(std::string(104, '\n'));  // 100 scrollback lines
    ASSERT_EQ(t.grid.scrollback_size(), 100u);
    struct Case {
        std::size_t line, offset;
    };
    for (auto [line, offset] : {Case{10, 90}, Case{0, 100}, Case{99, 1}, Case{100, 0}, Case{104, 0}}) {
        SearchState s;
        s.matches = {{line, 0, 1}};
        t.grid.display_offset = 7;
        // Cleared first so the check shows the call itself marks the terminal for redraw.
        t.dirty = false;
        scroll_to_current_match(s, &t);
        EXPECT_EQ(t.grid.display_offset, offset) << line;
        EXPECT_TRUE(t.dirty);
    }
    // An index past the matches changes nothing.
    SearchState s;
    s.matches = {{10, 0, 1}};
    s.current = 1;
    t.grid.display_offset = 7;
    scroll_to_current_match(s, &t);
    EXPECT_EQ(t.grid.display_offset, 7u);
}

}  // namespace
}  // namespace kelvane::app
