#include "platform/util/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace kelvane::util {
namespace {

locale_t utf8_locale() {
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

}  // namespace kelvane::util
