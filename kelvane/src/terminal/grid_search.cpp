/*
 * Finds every occurrence of a query in each line's row text, scrollback first, then the screen
 * rows. row_text rebuilds one line's text into buffers that are reused across lines; when case is
 * ignored it lower-cases each character and records, for every byte, the offset it came from in
 * the unlowered text, so the reported ranges always index the plain row text. After each hit,
 * next_char moves the search start one UTF-8 character past the hit's start, so overlapping hits
 * are also found.
 */
#include <string>
#include <vector>

#include "platform/util/unicode.hpp"
#include "platform/util/utf8.hpp"
#include "terminal/grid.hpp"

namespace kelvane::terminal {
namespace {

// The row text of a line; with `lower` each character lower-cased, and `origin`
// maps every byte offset of the text (and its end) to the offset in the row text
// before lower-casing.
void row_text(const Line& line, bool lower, std::string& text, std::vector<std::size_t>& origin) {
    // Both buffers are cleared rather than recreated, so their capacity carries over from one line
    // to the next.
    text.clear();
    origin.clear();
    std::size_t original = 0;
    for (const Cell& cell : line.cells) {
        const std::size_t before = text.size();
        const std::size_t original_len = util::to_utf8(cell.c).size();
        if (lower) {
            util::append_lowercase(text, cell.c);
        } else {
            util::append_utf8(text, cell.c);
        }
        // Every byte that one cell contributes maps to the offset where that cell starts in the
        // plain text, so a hit that begins inside a multi-byte lower-case form still reports the
        // cell's start.
        for (std::size_t i = before; i < text.size(); ++i) {
            origin.push_back(original);
        }
        original += original_len;
    }
    // The extra final entry gives a hit that ends at the end of the text an end offset too.
    origin.push_back(original);
}

// Skips continuation bytes (10xxxxxx); for example, with s holding the bytes C3 A9 21 and p = 0,
// it returns 2.
std::size_t next_char(const std::string& s, std::size_t p) {
    ++p;
    while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) {
        ++p;
    }
    return p;
}

}  // namespace

std::vector<SearchMatch> Grid::search(std::string_view query, bool ignore_case) const {
    std::vector<SearchMatch> matches;
    if (query.empty()) {
        return matches;
    }
    // The query is lowered the same way as the rows, so both sides compare in the same form.
    const std::string pattern = ignore_case ? util::lowercase(query) : std::string(query);
    std::string text;
    std::vector<std::size_t> origin;
    for (std::size_t n = 0; n < line_count(); ++n) {
        row_text(absolute_line(n), ignore_case, text, origin);
        std::size_t pos = 0;
        while (pos <= text.size()) {
            std::size_t p = text.find(pattern, pos);
            if (p == std::string::npos) {
                break;
            }
            // p + pattern.size() is at most text.size(), and origin holds text.size() + 1 entries,
            // so the end lookup stays in range.
            matches.push_back({n, origin[p], origin[p + pattern.size()]});
            // Restarting one character after the hit's start, not after its end, keeps overlapping
            // hits: searching "aaa" for "aa" gives [0,2) and [1,3).
            pos = next_char(text, p);
        }
    }
    return matches;
}

}  // namespace kelvane::terminal
