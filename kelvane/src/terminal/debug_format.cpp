/*
 * Builds the text forms that the terminal's log lines print. `escape` writes one character with
 * backslash escapes, and `for_each_char` decodes UTF-8 so that `quote_str` can escape each
 * character in turn. `bytes`, `params` and `osc_params` print numbers in bracketed lists with fmt.
 */
#include "terminal/debug_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/util/utf8.hpp"

namespace kelvane::terminal::debug {
namespace {

void escape(std::string& out, char32_t c, char32_t quote) {
    switch (c) {
        case U'\0': out += "\\0"; return;
        case U'\t': out += "\\t"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    // This test comes after the switch, so a backslash is always written as two backslashes, while
    // the active quote gets a single backslash; the quotes are ASCII, so the narrowing cast keeps
    // them whole.
    if (c == quote) {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
        util::append_utf8(out, c);
    }
}

// Decodes UTF-8, one U+FFFD per invalid byte.
template <typename F>
void for_each_char(std::string_view s, F f) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. A continuation byte or 11111xxx gives 0.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A bad sequence advances by one byte only, so each of its bytes is tried again as a lead
        // byte and can add its own U+FFFD.
        if (len == 0 || i + len > s.size() || !util::is_valid_utf8(s.substr(i, len))) {
            f(U'\uFFFD');
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte (len 2 gives 0x1f, len 3 gives 0x0f).
        // For "é" = C3 A9: C3 & 1F = 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = len == 1 ? b : b & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        f(c);
        i += len;
    }
}

}  // namespace

std::string quote_char(char32_t c) {
    std::string out = "'";
    escape(out, c, U'\'');
    out += '\'';
    return out;
}

std::string quote_str(std::string_view text) {
    std::string out = "\"";
    for_each_char(text, [&](char32_t c) { escape(out, c, U'"'); });
    out += '"';
    return out;
}

std::string bytes(std::span<const std::uint8_t> values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string params(const vtparse::Params& params) {
    std::string out = "[";
    bool first = true;
    for (auto p : params) {
        if (!first) out += ", ";
        first = false;
        // Each parameter prints as its own bracketed list of sub-parameters, so "4:3" shows as [4,
        // 3].
        out += fmt::format("[{}]", fmt::join(p, ", "));
    }
    out += ']';
    return out;
}

std::string osc_params(std::span<const std::string_view> params) {
    std::string out = "[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        auto p = params[i];
        // OSC parameters print as byte values, not as text, so bytes that are not valid UTF-8
        // still show exactly.
        out += bytes(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    }
    out += ']';
    return out;
}

}  // namespace kelvane::terminal::debug
