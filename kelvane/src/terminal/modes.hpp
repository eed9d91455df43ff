#pragma once

// `TerminalModes`: the DEC and ANSI mode flags and the mouse-report modes that programs
// set.

#include <cstdint>

namespace kelvane::terminal {

// The mode flags a program sets, read by the renderer and the key and mouse encoders.
struct TerminalModes {
    bool cursor_keys = false;      // DECCKM (1)
    bool keypad = false;           // DECNKM (66)
    bool autowrap = true;          // DECAWM (7)
    bool origin = false;           // DECOM (6)
    bool cursor_visible = true;    // DECTCEM (25)
    bool reverse_video = false;    // DECSCNM (5)
    bool backarrow = false;        // DECBKM (67)
    bool insert = false;           // IRM (ANSI 4)
    bool newline = false;          // LNM (ANSI 20)
    bool bracketed_paste = false;  // 2004
    bool focus_events = false;     // 1004
    bool alt_screen = false;       // 47, 1047, 1049
    std::uint8_t mouse_encoding = 0;  // MouseEncoding: 0 X10, 1 UTF-8 (1005), 2 SGR (1006), 3 urxvt (1015)
    std::uint8_t mouse_mode = 0;      // MouseMode: 0 off, 2 presses (1000), 3 drags (1002), 4 motion (1003)

    // DECSET / DECRST of one mode number; unknown numbers change nothing.
    void set_dec_mode(std::uint16_t mode, bool on);

    bool operator==(const TerminalModes&) const = default;
};

static_assert(sizeof(TerminalModes) == 14);

}  // namespace kelvane::terminal
