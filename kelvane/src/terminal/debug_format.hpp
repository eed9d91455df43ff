#pragma once

// The debugging forms that the terminal's log lines print: quoted characters and
// strings with escapes, and lists of numbers in brackets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/vtparse/vtparse.hpp"

namespace kelvane::terminal::debug {

// 'a', '\n', '\u{1b}'
std::string quote_char(char32_t c);
// "text", with the same escapes (bytes that are not UTF-8 become U+FFFD)
std::string quote_str(std::string_view text);
// [27, 91]
std::string bytes(std::span<const std::uint8_t> values);
// [[1], [4, 3]]
std::string params(const vtparse::Params& params);
// [[48], [104, 105]]
std::string osc_params(std::span<const std::string_view> params);

}  // namespace kelvane::terminal::debug
