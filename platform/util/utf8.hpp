#pragma once

// UTF-8 helpers: validation, encoding and decoding with U+FFFD for malformed bytes.

#include <cstddef>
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

// Decodes the character at bytes[pos] and moves pos past it. A malformed sequence
// (the longest prefix of a well-formed one, at least one byte) gives U+FFFD.
char32_t decode_next(std::string_view bytes, std::size_t& pos);

// Decodes UTF-8; every malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// The bytes as UTF-8 with every malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The number of bytes of the character starting at bytes[0] (1 for a stray byte),
// never more than bytes.size(); 0 for empty input.
std::size_t utf8_char_length(std::string_view bytes);

}  // namespace kelvane::util
