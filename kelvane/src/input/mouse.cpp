/*
 * Turns a mouse event into the report bytes a program asked for. `reported` filters the event by
 * the DEC mouse mode. The button code then gets modifier and motion bits added, and the zero-based
 * cell position becomes one-based. The encoding picks the layout: X10 puts each value in one byte
 * plus 32, UTF-8 uses one character each, and SGR and urxvt write decimal numbers. None is
 * returned when the mode drops the event or X10 cannot hold it.
 */
#include "input/mouse.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/util/utf8.hpp"

namespace kelvane::input::mouse {
namespace {

// Mode 3 thus reports presses, releases and drags; mode 0 and any value above 4 report nothing.
bool reported(MouseEventKind kind, MouseMode mode) {
    switch (mode) {
        case 1: return kind == MouseEventKind::Press;
        case 2: return kind == MouseEventKind::Press || kind == MouseEventKind::Release;
        case 3: return kind != MouseEventKind::Motion;
        case 4: return true;
        default: return false;
    }
}

std::uint32_t button_code(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return 0;
        case MouseButton::Middle: return 1;
        case MouseButton::Right: return 2;
        case MouseButton::WheelUp: return 64;
        case MouseButton::WheelDown: return 65;
        case MouseButton::None: return 3;
    }
    return 3;
}

// Saturates rather than letting the largest value wrap to 0.
std::uint32_t one_based(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

}  // namespace

void MouseHandler::push_utf8_coord(std::string& out, std::uint32_t value) {
    // Widened to 64 bits so value + 32 cannot wrap; surrogates and code points past 0x10FFFF have
    // no UTF-8 form.
    std::uint64_t c = std::uint64_t{value} + 32;
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        // Not a character: a space keeps the report's length.
        out.push_back(' ');
        return;
    }
    util::append_utf8(out, static_cast<char32_t>(c));
}

std::optional<std::string> MouseHandler::encode(MouseEventKind kind, MouseButton button, std::uint32_t column,
                                                std::uint32_t row, bool shift, bool meta, bool ctrl, MouseMode mode,
                                                MouseEncoding encoding) {
    if (!reported(kind, mode)) {
        return std::nullopt;
    }
    // Example: a ctrl-drag with the left button at column 4 gives c = 0 + 16 + 32 = 48 and x = 5,
    // so SGR sends ESC [ < 48 ; 5 ; y M.
    std::uint32_t c = (kind == MouseEventKind::Motion && mode == 4) ? 3 : button_code(button);
    if (shift) c += 4;
    if (meta) c += 8;
    if (ctrl) c += 16;
    if (kind == MouseEventKind::Motion || kind == MouseEventKind::Drag) c += 32;
    const std::uint32_t x = one_based(column);
    const std::uint32_t y = one_based(row);
    const bool release = kind == MouseEventKind::Release;

    switch (encoding) {
        case 1: {
            std::string out = "\x1b[M";
            out.push_back(release ? '#' : static_cast<char>(c + 32));
            push_utf8_coord(out, x);
            push_utf8_coord(out, y);
            return out;
        }
        case 2: return fmt::format("\x1b[<{};{};{}{}", c, x, y, release ? 'm' : 'M');
        case 3: return fmt::format("\x1b[{};{};{}M", release ? 35 : c + 32, x, y);
        default: {
            // Only coordinates up to 223 fit, since 223 + 32 = 255 is the largest byte; releases
            // are not sent in this layout.
            if (release || x >= 224 || y >= 224) {
                return std::nullopt;
            }
            std::string out = "\x1b[M";
            out.push_back(static_cast<char>(c + 32));
            out.push_back(static_cast<char>(x + 32));
            out.push_back(static_cast<char>(y + 32));
            return out;
        }
    }
}

}  // namespace kelvane::input::mouse
