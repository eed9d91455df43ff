/*
 * Builds the quoted debugging form of a string by escaping byte by byte; bytes 0x80 and above pass
 * through, so UTF-8 text stays readable.
 */
#include "platform/util/text.hpp"

#include <fmt/format.h>

namespace kelvane::util {

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kelvane::util
