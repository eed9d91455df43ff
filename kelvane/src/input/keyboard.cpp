/*
 * Turns a key press and its held modifiers into the bytes written to the terminal's input, or none
 * for an unknown key. `translate` dispatches on the key's kind: cursor and Home/End keys go
 * through `arrow_key`, editing, paging and function keys through `modified_key`, and printable
 * characters through `character`. Held modifiers are folded into one CSI parameter by
 * `modifier_param`. The only terminal mode read is `cursor_keys`, which picks the SS3 form for
 * unmodified cursor keys.
 */
#include "input/keyboard.hpp"

#include <fmt/format.h>

#include "platform/util/utf8.hpp"

namespace kelvane::input::keyboard {
namespace {

using Kind = Key::Kind;

// 1 + shift + 2 alt + 4 ctrl; 1 when none is held.
int modifier_param(Modifiers m) { return 1 + (m.shift ? 1 : 0) + (m.alt ? 2 : 0) + (m.ctrl ? 4 : 0); }

// True only when none of shift, alt or ctrl is held.
bool plain(Modifiers m) { return modifier_param(m) == 1; }

std::string ss3(char final_byte) { return std::string("\x1bO") + final_byte; }

// Upper case folds to lower case, so Ctrl+A and Ctrl+a both give 0x01. Letters map to 1..26 (for
// example 'c' gives 3), and a few punctuation keys map to their control bytes. Any other character
// has no control byte.
std::optional<char> control_byte(char32_t c) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c >= U'a' && c <= U'z') return static_cast<char>(c - U'a' + 1);
    switch (c) {
        case U'@': return '\x00';
        case U'[': return '\x1b';
        case U'\\': return '\x1c';
        case U']': return '\x1d';
        case U'^': return '\x1e';
        case U'_': return '\x1f';
        case U'?': return '\x7f';
        default: return std::nullopt;
    }
}

// Shift is not consulted here, because `c` already carries its effect. With ctrl held and no
// control byte, the result is an empty string rather than none.
std::string character(char32_t c, Modifiers m) {
    if (!m.ctrl) {
        std::string out = m.alt ? "\x1b" : "";
        util::append_utf8(out, c);
        return out;
    }
    auto byte = control_byte(c);
    if (!byte) return {};
    std::string out = m.alt ? "\x1b" : "";
    out.push_back(*byte);
    return out;
}

}  // namespace

// Unmodified Up gives ESC [A, or ESC O A in application cursor mode. With shift+ctrl the parameter
// is 1+1+4=6, giving ESC [1;6A in either mode.
std::string KeyboardHandler::arrow_key(char final_byte, Modifiers mods, bool app_cursor) {
    if (plain(mods)) {
        return app_cursor ? ss3(final_byte) : std::string("\x1b[") + final_byte;
    }
    return fmt::format("\x1b[1;{}{}", modifier_param(mods), final_byte);
}

// Tilde codes take the parameter before the '~', so "5~" with alt gives ESC [5;3~. Other codes
// follow "1;", so "P" with ctrl gives ESC [1;5P.
std::string KeyboardHandler::modified_key(std::string_view code, Modifiers mods) {
    if (plain(mods)) {
        return "\x1b[" + std::string(code);
    }
    if (code.ends_with('~')) {
        return fmt::format("\x1b[{};{}~", code.substr(0, code.size() - 1), modifier_param(mods));
    }
    return fmt::format("\x1b[1;{}{}", modifier_param(mods), code);
}

std::optional<std::string> KeyboardHandler::translate(Key key, Modifiers mods, const terminal::TerminalModes& modes) {
    const bool app = modes.cursor_keys;
    switch (key.kind()) {
        case Kind::Escape: return "\x1b";
        case Kind::Return: return "\r";
        // Any held modifier other than shift is ignored for Tab.
        case Kind::Tab: return mods.shift ? "\x1b[Z" : "\t";
        case Kind::Backspace: return mods.alt ? "\x1b\x7f" : "\x7f";
        case Kind::Delete: return modified_key("3~", mods);
        case Kind::Insert: return modified_key("2~", mods);
        case Kind::Home: return arrow_key('H', mods, app);
        case Kind::End: return arrow_key('F', mods, app);
        case Kind::PageUp: return modified_key("5~", mods);
        case Kind::PageDown: return modified_key("6~", mods);
        case Kind::Up: return arrow_key('A', mods, app);
        case Kind::Down: return arrow_key('B', mods, app);
        case Kind::Right: return arrow_key('C', mods, app);
        case Kind::Left: return arrow_key('D', mods, app);
        // F1 to F4 use SS3 when unmodified, whatever the cursor mode.
        case Kind::F1: return plain(mods) ? ss3('P') : modified_key("P", mods);
        case Kind::F2: return plain(mods) ? ss3('Q') : modified_key("Q", mods);
        case Kind::F3: return plain(mods) ? ss3('R') : modified_key("R", mods);
        case Kind::F4: return plain(mods) ? ss3('S') : modified_key("S", mods);
        case Kind::F5: return modified_key("15~", mods);
        case Kind::F6: return modified_key("17~", mods);
        case Kind::F7: return modified_key("18~", mods);
        case Kind::F8: return modified_key("19~", mods);
        case Kind::F9: return modified_key("20~", mods);
        case Kind::F10: return modified_key("21~", mods);
        case Kind::F11: return modified_key("23~", mods);
        case Kind::F12: return modified_key("24~", mods);
        case Kind::Space:
            // The length is given explicitly, because a "\0" literal would convert to an empty
            // string.
            if (mods.ctrl) return std::string(1, '\0');
            return mods.alt ? "\x1b " : " ";
        case Kind::Char: return character(key.character(), mods);
        case Kind::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kelvane::input::keyboard
