/*
 * Applies one DECSET or DECRST mode number to the TerminalModes flags. It changes only the flags;
 * switching screens is left to the caller.
 */
#include "terminal/modes.hpp"

namespace kelvane::terminal {

void TerminalModes::set_dec_mode(std::uint16_t mode, bool on) {
    switch (mode) {
        case 1: cursor_keys = on; break;
        case 5: reverse_video = on; break;
        case 6: origin = on; break;
        case 7: autowrap = on; break;
        case 25: cursor_visible = on; break;
        case 66: keypad = on; break;
        case 67: backarrow = on; break;
        case 1004: focus_events = on; break;
        case 2004: bracketed_paste = on; break;
        // All three numbers share the alt_screen flag.
        case 47:
        case 1047:
        case 1049: alt_screen = on; break;
        // Setting any of these overwrites mouse_mode, so the last one set wins. Resetting any of
        // them turns reporting off, even if a different mode was the active one.
        case 1000: mouse_mode = on ? 2 : 0; break;
        case 1002: mouse_mode = on ? 3 : 0; break;
        case 1003: mouse_mode = on ? 4 : 0; break;
        // The encodings behave the same way on mouse_encoding.
        case 1005: mouse_encoding = on ? 1 : 0; break;
        case 1006: mouse_encoding = on ? 2 : 0; break;
        case 1015: mouse_encoding = on ? 3 : 0; break;
        default: break;
    }
}

}  // namespace kelvane::terminal
