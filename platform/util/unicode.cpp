/*
 * Answers character-class and lower-case questions through the C library's wide-character
 * functions under a C.UTF-8 locale, and lower-cases UTF-8 text by decoding it with decode_next and
 * appending each character's lower-case form.
 */
#include "platform/util/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "platform/util/utf8.hpp"

namespace kelvane::util {
namespace {

locale_t utf8_locale() {
    // Created once on first use and never freed; when C.UTF-8 cannot be loaded, the C locale is
    // used instead.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

bool is_alphanumeric(char32_t c) { return iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0; }

bool is_whitespace(char32_t c) {
    // The C tables leave out the no-break spaces; Unicode counts them as white space.
    if (c == 0x85 || c == 0xA0 || c == 0x2007 || c == 0x202F) return true;
    return iswspace_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

char32_t to_lower(char32_t c) { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())); }

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        // ASCII is lower-cased without the locale: adding 32 maps 'A' (0x41) to 'a' (0x61).
        out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
    } else if (c == U'\u0130') {
        out += "i\u0307";
    } else {
        append_utf8(out, to_lower(c));
    }
}

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = decode_next(text, pos);
        // A U+FFFD whose bytes are not the encoded U+FFFD marks a malformed sequence, which is
        // copied unchanged.
        if (c == U'\uFFFD' && text.substr(start, pos - start) != "\xef\xbf\xbd") {
            out.append(text.substr(start, pos - start));
        } else {
            append_lowercase(out, c);
        }
    }
    return out;
}

}  // namespace kelvane::util
