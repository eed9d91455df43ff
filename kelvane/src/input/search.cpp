/*
 * Appends typed characters to the query as UTF-8 and formats the match counter shown in search
 * mode.
 */
#include "input/search.hpp"

#include <fmt/format.h>

#include "platform/util/utf8.hpp"

namespace kelvane::input::search {

void SearchState::push_char(char32_t c) { util::append_utf8(query, c); }

std::string SearchState::match_count_text() const {
    if (!matches.empty()) {
        // current is zero-based: the first of 3 matches shows "1/3".
        return fmt::format("{}/{}", current + 1, matches.size());
    }
    return query.empty() ? std::string{} : std::string("No match");
}

}  // namespace kelvane::input::search
