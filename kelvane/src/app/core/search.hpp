#pragma once

// The search prompt: what each key does to the search state while search mode is
// on, and how the focused pane's view follows the current match.

#include "input/search.hpp"
#include "terminal/terminal.hpp"
#include "tovik_core/event.hpp"

namespace kelvane::app {

// Empties the query and the matches and turns search mode on; `ignore_case` stays.
void start_search(input::search::SearchState& search);

// One key of the prompt, against the focused pane's terminal (none when there is no
// focused pane). True when the search changed and everything is to be redrawn;
// false for the keys the prompt ignores.
bool handle_search_key(input::search::SearchState& search, terminal::Terminal* focused, tovik_core::event::Key key,
                       const tovik_core::event::Modifiers& mods);

// The matches of the query in `focused`'s shown grid, the current one kept when it
// still exists, and the view scrolled to it. Nothing without a terminal.
void update_search_matches(input::search::SearchState& search, terminal::Terminal* focused);

// Scrolls `focused` so that the current match's line is on the top row, or to the
// live screen when the match is on it.
void scroll_to_current_match(const input::search::SearchState& search, terminal::Terminal* focused);

}  // namespace kelvane::app
