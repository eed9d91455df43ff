/*
 * Parses one JSON text with the library parser, fed through an iterator that shares a cursor with
 * the parser callback, so each parse event can be tied to a byte offset. The callback enforces the
 * nesting limit, rejects a repeated member name within any object, and records where each
 * top-level member or element ends. Errors travel as Invalid. describe turns an offset into a line
 * and column, and library errors keep their own text without the bracketed tag.
 */
#include "kelvane_ipc/json_reader.hpp"

#include <iterator>
#include <set>

#include <fmt/format.h>

namespace kelvane_ipc::detail {
namespace {

// Lets the parser callbacks know how far the parser has read.
struct Cursor {
    // The begin iterator and every copy of it advance this one shared pointer, so the callback
    // always sees the latest position.
    const char* pos;
};

// An input iterator whose position lives in a Cursor, so the callback can read it. The end
// iterator has no Cursor and holds a fixed position instead. Equality compares positions only, so
// the parser stops when the shared cursor reaches that fixed end.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(Cursor* cursor, const char* fixed) : cursor_(cursor), fixed_(fixed) {}
    reference operator*() const { return *cursor_->pos; }
    CountingIterator& operator++() {
        ++cursor_->pos;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIterator& other) const { return where() == other.where(); }

private:
    const char* where() const { return cursor_ != nullptr ? cursor_->pos : fixed_; }
    Cursor* cursor_;
    const char* fixed_;
};

}  // namespace

// Cuts through the first "] " only when the text starts with the library tag. Any other text comes
// back unchanged.
std::string strip_exception_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    return std::string(what);
}

ReadValue read_json(std::string_view text) {
    ReadValue out;
    Cursor cursor{text.data()};
    auto offset = [&] { return static_cast<std::size_t>(cursor.pos - text.data()); };
    // One set of member names per open container; arrays push an unused set.
    std::vector<std::set<std::string>> open;
    std::string top_key;

    nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                // Depth counts the containers already open, so the one starting here is level
                // depth + 1. A top-level object is level 1, and a container starting at depth 127
                // would be level 128, so it is rejected.
                if (depth + 1 >= max_depth) {
                    throw Invalid{"recursion limit exceeded", offset()};
                }
                open.emplace_back();
                break;
            case Event::key: {
                const auto& name = parsed.get_ref<const std::string&>();
                // insert returns false for a name already present in the innermost open object,
                // which is how a member given twice is caught.
                if (!open.back().insert(name).second) {
                    throw Invalid{fmt::format("duplicate field `{}`", name), offset()};
                }
                // Keys at depth 1 belong to a top-level object. The name is kept until that
                // member's value ends.
                if (depth == 1) {
                    top_key = name;
                }
                break;
            }
            case Event::object_end:
            case Event::array_end:
                open.pop_back();
                // A nested container closing at depth 1 is one whole top-level member or element,
                // so its end is recorded under the last key. That key stays empty inside a
                // top-level array.
                if (depth == 1) {
                    out.members.emplace_back(top_key, offset());
                }
                break;
            case Event::value:
                if (depth == 1) {
                    out.members.emplace_back(top_key, offset());
                }
                break;
        }
        return true;
    };

    try {
        out.value = nlohmann::json::parse(CountingIterator(&cursor, nullptr),
                                          CountingIterator(nullptr, text.data() + text.size()), callback);
    } catch (const nlohmann::json::exception& e) {
        // Parse errors carry their own line and column.
        throw Invalid{strip_exception_prefix(e.what()), std::string_view::npos};
    }
    // The value ends at its last non-whitespace character.
    auto last = text.find_last_not_of(" \t\r\n");
    out.end = last == std::string_view::npos ? 0 : last + 1;
    // Clears the names whenever the root is not an object, giving the empty names documented for
    // array elements.
    if (!out.value.is_object()) {
        for (auto& member : out.members) {
            member.first.clear();
        }
    }
    return out;
}

std::string describe(const Invalid& invalid, std::string_view text) {
    if (invalid.offset == std::string_view::npos) {
        return invalid.message;
    }
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < invalid.offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", invalid.message, line, column);
}

// Strings and numbers are shown through dump, so strings keep their quotes and escapes, as in
// string "x". Types not listed fall to "value".
std::string unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace kelvane_ipc::detail
