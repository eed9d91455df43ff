#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::util {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value; surrogates and values above
// U+10FFFF are encoded as U+FFFD.
void append_utf8(std::string& out, char32_t c);

std::string to_utf8(char32_t c);

}  // namespace kelvane::util
