#pragma once

// The toolkit's input values: `Key` (named keys, function keys, characters, unknown
// keycodes) and `Modifiers`.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tovik_core::event {

// A key value: a named key, a function key, one character, or a keycode the
// keyboard table does not know. Small, copied freely, compared for equality.
//
//   if (key == Key::Escape) ...
//   if (key == Key::Char(U'a')) ...
//   switch (key.kind()) { case Key::Kind::Char: use(key.character()); ... }
class Key {
public:
    enum class Kind : std::uint8_t {
        Escape,
        Return,
        Tab,
        Backspace,
        Delete,
        Insert,
        Home,
        End,
        PageUp,
        PageDown,
        Left,
        Right,
        Up,
        Down,
        F1,
        F2,
        F3,
        F4,
        F5,
        F6,
        F7,
        F8,
        F9,
        F10,
        F11,
        F12,
        Space,
        Char,
        Unknown,
    };

    // The named keys; `Char` and `Unknown` are built by the functions below.
    static const Key Escape, Return, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Left, Right,
        Up, Down, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, Space;

    static constexpr Key Char(char32_t c) { return Key(Kind::Char, c); }
    static constexpr Key Unknown(std::uint8_t keycode) { return Key(Kind::Unknown, keycode); }

    constexpr Kind kind() const { return kind_; }
    // The character of a `Char` key; 0 for every other kind.
    constexpr char32_t character() const { return kind_ == Kind::Char ? payload_ : 0; }
    // The keycode of an `Unknown` key; 0 for every other kind.
    constexpr std::uint8_t keycode() const {
        return kind_ == Kind::Unknown ? static_cast<std::uint8_t>(payload_) : 0;
    }

    constexpr bool operator==(const Key&) const = default;

    // The debugging form: the variant name, and for the last two the payload:
    // "F5", "Char('a')", "Unknown(37)".
    std::string debug_string() const;

    // Only the named kinds; a `Char` or `Unknown` kind here gives payload 0.
    constexpr explicit Key(Kind kind) : Key(kind, 0) {}

private:
    constexpr Key(Kind kind, char32_t payload) : kind_(kind), payload_(payload) {}

    Kind kind_;
    char32_t payload_;
};

inline constexpr Key Key::Escape{Kind::Escape};
inline constexpr Key Key::Return{Kind::Return};
inline constexpr Key Key::Tab{Kind::Tab};
inline constexpr Key Key::Backspace{Kind::Backspace};
inline constexpr Key Key::Delete{Kind::Delete};
inline constexpr Key Key::Insert{Kind::Insert};
inline constexpr Key Key::Home{Kind::Home};
inline constexpr Key Key::End{Kind::End};
inline constexpr Key Key::PageUp{Kind::PageUp};
inline constexpr Key Key::PageDown{Kind::PageDown};
inline constexpr Key Key::Left{Kind::Left};
inline constexpr Key Key::Right{Kind::Right};
inline constexpr Key Key::Up{Kind::Up};
inline constexpr Key Key::Down{Kind::Down};
inline constexpr Key Key::F1{Kind::F1};
inline constexpr Key Key::F2{Kind::F2};
inline constexpr Key Key::F3{Kind::F3};
inline constexpr Key Key::F4{Kind::F4};
inline constexpr Key Key::F5{Kind::F5};
inline constexpr Key Key::F6{Kind::F6};
inline constexpr Key Key::F7{Kind::F7};
inline constexpr Key Key::F8{Kind::F8};
inline constexpr Key Key::F9{Kind::F9};
inline constexpr Key Key::F10{Kind::F10};
inline constexpr Key Key::F11{Kind::F11};
inline constexpr Key Key::F12{Kind::F12};
inline constexpr Key Key::Space{Kind::Space};

// The variant name of a kind: "PageUp", "Char", "Unknown".
const char* kind_name(Key::Kind kind);

// The modifier state of a key event.
struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    bool caps_lock = false;
    bool num_lock = false;

    constexpr bool operator==(const Modifiers&) const = default;
};

}  // namespace tovik_core::event

// `fmt::format("{}", key)` prints the debugging form.
template <>
struct fmt::formatter<tovik_core::event::Key> : fmt::formatter<std::string> {
    auto format(const tovik_core::event::Key& key, format_context& ctx) const {
        return fmt::formatter<std::string>::format(key.debug_string(), ctx);
    }
};
