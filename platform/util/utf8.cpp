/*
 * Decodes UTF-8 one character at a time with decode_next, which is_valid_utf8, decode_utf8 and
 * lossy_utf8 loop over; lead_of gives each lead byte its number of continuation bytes and the
 * range its first one must fall in. Malformed input yields U+FFFD, and callers tell that apart
 * from an encoded U+FFFD by comparing the consumed bytes. append_utf8 encodes in the other
 * direction.
 */
#include "platform/util/utf8.hpp"

#include <algorithm>

namespace kelvane::util {
namespace {

struct Lead {
    int need;  // continuation bytes; -1 for a byte that cannot start a character
    unsigned char lo, hi;  // range allowed for the first continuation byte
};

// The first continuation byte's range rules out overlongs, surrogates and values
// above U+10FFFF.
Lead lead_of(unsigned char b) {
    if (b < 0x80) return {0, 0x80, 0xBF};
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

}  // namespace

char32_t decode_next(std::string_view bytes, std::size_t& pos) {
    // bytes[pos] is read unchecked, so pos must be below bytes.size(); each caller here loops only
    // while it is.
    auto b = static_cast<unsigned char>(bytes[pos++]);
    Lead lead = lead_of(b);
    if (lead.need <= 0) {
        return lead.need == 0 ? b : U'\uFFFD';
    }
    // Keeps the lead's payload bits, with a mask of 0x1F, 0x0F or 0x07 for one to three
    // continuation bytes. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b & (0x3F >> lead.need);
    unsigned char lo = lead.lo, hi = lead.hi;
    for (int k = 0; k < lead.need; ++k) {
        if (pos >= bytes.size()) return U'\uFFFD';
        auto cb = static_cast<unsigned char>(bytes[pos]);
        // A byte out of range is not consumed, so pos stops after the longest valid prefix: E0 80
        // 80 fails at the first 80, and the two 80s then give their own U+FFFD, three in all.
        if (cb < lo || cb > hi) return U'\uFFFD';
        c = (c << 6) | (cb & 0x3F);
        ++pos;
        // Only the first continuation byte has the narrowed range; the later ones accept 0x80 to
        // 0xBF.
        lo = 0x80;
        hi = 0xBF;
    }
    return c;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (decode_next(bytes, pos) == U'\uFFFD' && bytes.substr(start, pos - start) != "\xef\xbf\xbd") {
            return false;
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Example: U+2603 gives 0xE0 | 2, 0x80 | 0x18 and 0x80 | 0x03, that is E2 98 83.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Each decode_next call advances at least one byte, so there are never more characters than
    // bytes.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        out.push_back(decode_next(bytes, pos));
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        char32_t c = decode_next(bytes, pos);
        if (c == U'\uFFFD') {
            out += "\uFFFD";
        } else {
            // Well-formed characters are copied as their original bytes, not re-encoded.
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

std::size_t utf8_char_length(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    auto b = static_cast<unsigned char>(bytes[0]);
    std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(n, bytes.size());
}

}  // namespace kelvane::util
