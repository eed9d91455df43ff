#pragma once

// The configuration as a TOML document: the schema reader (on toml++) and our own writer.

#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kelvane::config {

// A TOML document into a `Config`. The error is the reader's whole message:
//
//   TOML parse error at line 3, column 8
//     |
//   3 | size = "big"
//     |        ^^^^^
//   invalid type: string "big", expected f32
std::expected<Config, std::string> from_toml(std::string_view text);

// The `Config::serialize` layout: nine tables in order, absent optional values left
// out, arrays of two or more elements one element per line.
std::expected<std::string, std::string> to_toml(const Config& config);

}  // namespace kelvane::config
