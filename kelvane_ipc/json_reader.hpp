#pragma once

// The strict JSON reader behind both decoders: one value followed only by
// whitespace, no member given twice in any object, nesting below 128 levels, and the
// end positions of the top-level members for error messages.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane_ipc::detail {

// A decoding failure at a byte offset of the text.
struct Invalid {
    std::string message;
    std::size_t offset;
};

struct ReadValue {
    nlohmann::json value;
    // Per member of a top-level object (its name) or element of a top-level array
    // (empty name), the offset just after its value, in text order.
    std::vector<std::pair<std::string, std::size_t>> members;
    // Offset just after the whole value.
    std::size_t end = 0;
};

inline constexpr int max_depth = 128;

// Throws Invalid.
ReadValue read_json(std::string_view text);

// "missing field `cmd` at line 1 column 14"
std::string describe(const Invalid& invalid, std::string_view text);

// An exception's text without the library's "[json.exception.…] " tag.
std::string strip_exception_prefix(std::string_view what);

// How serde-style messages name a value: "integer `5`", "string \"x\"", "map".
std::string unexpected(const nlohmann::json& value);

}  // namespace kelvane_ipc::detail
