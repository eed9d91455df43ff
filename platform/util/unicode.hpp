#pragma once

// Unicode character classes and simple case mapping (the C library's C.UTF-8 tables).

#include <string>
#include <string_view>

namespace kelvane::util {

bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);
char32_t to_lower(char32_t c);

// Appends the lower-case form of c: simple case mapping, except U+0130, which
// becomes "i" and a combining dot above.
void append_lowercase(std::string& out, char32_t c);

// Unicode lower-casing of UTF-8 text, per character as append_lowercase; malformed
// bytes are kept as they are.
std::string lowercase(std::string_view text);

}  // namespace kelvane::util
