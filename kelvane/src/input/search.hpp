#pragma once

// The search query typed in search mode and the matches it found.

#include <cstddef>
#include <string>
#include <vector>

#include "terminal/grid.hpp"

namespace kelvane::input::search {

struct SearchState {
    std::string query;
    std::vector<terminal::SearchMatch> matches;
    std::size_t current = 0;
    bool active = false;
    bool ignore_case = false;

    void push_char(char32_t c);

    // "{current + 1}/{total}", "No match" for a query without matches, else empty.
    std::string match_count_text() const;
};

}  // namespace kelvane::input::search
