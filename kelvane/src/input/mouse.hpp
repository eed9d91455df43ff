#pragma once

// Mouse reports for programs that asked for them with the DEC mouse modes.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::input::mouse {

// 0 off, 1 presses, 2 presses and releases (1000), 3 plus drags (1002), 4 plus all motion (1003).
using MouseMode = std::uint8_t;
// 0 X10 bytes, 1 UTF-8 (1005), 2 SGR (1006), 3 urxvt (1015).
using MouseEncoding = std::uint8_t;

enum class MouseEventKind : std::uint8_t { Press = 0, Release = 1, Motion = 2, Drag = 3 };

enum class MouseButton : std::uint8_t { Left = 0, Middle = 1, Right = 2, WheelUp = 3, WheelDown = 4, None = 5 };

struct MouseHandler {
    // The report bytes, or none when the mode does not report the event or the
    // encoding cannot express it.
    static std::optional<std::string> encode(MouseEventKind kind, MouseButton button, std::uint32_t column,
                                             std::uint32_t row, bool shift, bool meta, bool ctrl, MouseMode mode,
                                             MouseEncoding encoding);

    // Appends value + 32 as one UTF-8 character; a surrogate becomes a space.
    static void push_utf8_coord(std::string& out, std::uint32_t value);
};

}  // namespace kelvane::input::mouse
