/*
 * Keys edit the query or move through the matches; each change to the query or the case setting
 * searches the focused grid again and scrolls the view to the current match.
 */
#include "app/core/search.hpp"

namespace kelvane::app {

using input::search::SearchState;
using tovik_core::event::Key;
using tovik_core::event::Modifiers;

namespace {

void next_match(SearchState& search) {
    if (search.matches.empty()) return;
    // Wraps: with 3 matches, 2 goes to 0, and previous_match takes 0 back to 2.
    search.current = (search.current + 1) % search.matches.size();
}

void previous_match(SearchState& search) {
    if (search.matches.empty()) return;
    search.current = search.current == 0 ? search.matches.size() - 1 : search.current - 1;
}

// Drops the query's last character with all its bytes.
void pop_char(std::string& query) {
    while (!query.empty() && (static_cast<unsigned char>(query.back()) & 0xC0) == 0x80) query.pop_back();
    // Removes the lead byte after its continuation bytes: for the two bytes of "é", the second
    // goes in the loop and the first here.
    if (!query.empty()) query.pop_back();
}

void append(SearchState& search, terminal::Terminal* focused, char32_t c) {
    search.push_char(c);
    update_search_matches(search, focused);
}

}  // namespace

void start_search(SearchState& search) {
    search.active = true;
    search.query.clear();
    search.matches.clear();
    search.current = 0;
}

bool handle_search_key(SearchState& search, terminal::Terminal* focused, Key key, const Modifiers& mods) {
    switch (key.kind()) {
    case Key::Kind::Escape:
        search.query.clear();
        search.matches.clear();
        search.current = 0;
        search.active = false;
        return true;
    // Return leaves search mode but keeps the query and the matches.
    case Key::Kind::Return:
        search.active = false;
        return true;
    case Key::Kind::Backspace:
        pop_char(search.query);
        update_search_matches(search, focused);
        return true;
    case Key::Kind::Char: break;
    default: return false;
    }

    const char32_t c = key.character();
    if (c == U'N') {
        previous_match(search);
        scroll_to_current_match(search, focused);
    } else if (c == U'n') {
        if (mods.ctrl) {
            next_match(search);
            scroll_to_current_match(search, focused);
        } else if (mods.shift) {
            previous_match(search);
            scroll_to_current_match(search, focused);
        } else if (mods.alt || search.query.empty()) {
            append(search, focused, c);
        } else {
            next_match(search);
            scroll_to_current_match(search, focused);
        }
    } else if (c == U'i' && mods.ctrl) {
        search.ignore_case = !search.ignore_case;
        update_search_matches(search, focused);
    } else {
        append(search, focused, c);
    }
    return true;
}

void update_search_matches(SearchState& search, terminal::Terminal* focused) {
    if (focused == nullptr) return;
    search.matches = focused->grid.search(search.query, search.ignore_case);
    // The current index stays when still in range, else restarts at the first match; without a
    // terminal the old matches remain.
    if (search.current >= search.matches.size()) search.current = 0;
    if (!search.matches.empty()) scroll_to_current_match(search, focused);
}

void scroll_to_current_match(const SearchState& search, terminal::Terminal* focused) {
    if (focused == nullptr || search.current >= search.matches.size()) return;
    const std::size_t line = search.matches[search.current].line;
    const std::size_t scrollback = focused->grid.scrollback_size();
    focused->grid.display_offset = line < scrollback ? scrollback - line : 0;
    focused->dirty = true;
}

}  // namespace kelvane::app
