#pragma once

// Unicode character classes and simple case mapping (the C library's C.UTF-8 tables).

namespace kelvane::util {

bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);
char32_t to_lower(char32_t c);

}  // namespace kelvane::util
