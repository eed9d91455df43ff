#pragma once

// A strict Base64 decoder (RFC 4648 standard alphabet) for OSC 52 payloads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::base64 {

// Decodes the standard alphabet with "=" padding to whole four-character groups;
// whitespace, missing padding and non-zero trailing bits are errors. The error is a
// readable message such as "Invalid symbol 32, offset 4.".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace kelvane::base64
