#pragma once

// Small text and number helpers shared by the configuration readers and writers.

#include <filesystem>
#include <string>
#include <string_view>

#include <expected>

#include "platform/util/text.hpp"
#include "platform/util/unicode.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

// Shared with the rest of the program.
using util::lossy_utf8;
using util::lowercase;
using util::quote_text;

// The nearest 32-bit float; values beyond its range become infinities.
float to_f32(double value);

// The shortest decimal that reads back to the same double, in plain (not
// exponent) notation, ".0" appended when it is whole; "inf", "-inf", "nan".
std::string format_float(double value);

// Reads a whole configuration file as UTF-8 text without blocking: refuses paths
// that are not regular files and files above `max_config_size`. The error is the
// I/O error's text, e.g. "No such file or directory (os error 2)".
inline constexpr std::size_t max_config_size = 1024 * 1024;
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kelvane::config
