#include "tovik_core/event.hpp"

#include <array>

#include "platform/util/utf8.hpp"

namespace tovik_core::event {

namespace {

constexpr std::array<const char*, 29> kind_names = {
    "Escape", "Return", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "Left",   "Right",  "Up",  "Down",      "F1",     "F2",     "F3",   "F4",  "F5",     "F6",
    "F7",     "F8",     "F9",  "F10",       "F11",    "F12",    "Space", "Char", "Unknown",
};

// A character as a quoted literal: 'a', '\'', '\\', '\n', '\u{7f}'.
std::string quoted(char32_t c) {
    std::string out = "'";
    switch (c) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    case U'\0': out += "\\0"; break;
    default:
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            kelvane::util::append_utf8(out, c);
        }
    }
    out += '\'';
    return out;
}

}  // namespace

const char* kind_name(Key::Kind kind) {
    auto index = static_cast<std::size_t>(kind);
    return index < kind_names.size() ? kind_names[index] : "?";
}

std::string Key::debug_string() const {
    switch (kind_) {
    case Kind::Char: return "Char(" + quoted(payload_) + ")";
    case Kind::Unknown: return fmt::format("Unknown({})", keycode());
    default: return kind_name(kind_);
    }
}

}  // namespace tovik_core::event
