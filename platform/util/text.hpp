#pragma once

// Text helpers: the quoted debugging form of a string.

#include <string>
#include <string_view>

namespace kelvane::util {

// Text in double quotes with backslash escapes for quotes, backslashes and control
// characters, the debugging form of a string: "ls", "a\"b", "\u{1b}[A".
std::string quote_text(std::string_view text);

}  // namespace kelvane::util
