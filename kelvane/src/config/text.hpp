#pragma once

// Small text and number helpers shared by the configuration readers and writers.

#include <filesystem>
#include <string>
#include <string_view>

#include <expected>

namespace kelvane::config {

// Unicode lower-casing of UTF-8 text (simple case mapping per character; U+0130
// becomes "i" and a combining dot above). Malformed bytes are kept as they are.
std::string lowercase(std::string_view text);

// Text in double quotes with backslash escapes for quotes, backslashes and control
// characters: "ls", "a\"b", "\u{1b}[A".
std::string quote_text(std::string_view text);

// The bytes as UTF-8 with every malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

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
