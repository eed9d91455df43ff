#pragma once

// Bindable actions, key combinations and the binding set the shell queries per key press.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvane::config::keybinds {

class Action {
public:
    // In this order; `Tab`, the resizes, the scrolls and `LuaCallback` carry a number,
    // `SendBytes` bytes, `SendText` and `LoadSession` text.
    enum Kind : std::uint8_t {
        Copy, Paste, PastePrimary, NewTab, CloseTab, NextTab, PrevTab, Tab,
        SplitHorizontal, SplitVertical, ClosePane, FocusUp, FocusDown, FocusLeft, FocusRight,
        ResizeUp, ResizeDown, ResizeLeft, ResizeRight, ScrollUp, ScrollDown,
        ScrollPageUp, ScrollPageDown, ScrollToTop, ScrollToBottom,
        IncreaseFontSize, DecreaseFontSize, ResetFontSize, SearchForward, SearchBackward,
        ReloadConfig, ToggleFullscreen, ResetTerminal, ClearScrollback,
        SendBytes, SendText, LuaCallback, LoadSession, None,
    };

    Action(Kind kind = None) : kind_(kind) {}

    // `Tab` (1-based), `ScrollUp`/`ScrollDown` (lines), `LuaCallback` (callback number).
    static Action with_number(Kind kind, std::uint64_t number);
    // `ResizeUp` .. `ResizeRight`.
    static Action resize(Kind kind, std::uint32_t amount);
    static Action send_bytes(std::vector<std::uint8_t> bytes);
    static Action send_text(std::string text);
    static Action load_session(std::string name);

    // The text forms of configuration files and Lua: "copy", "Zoom-In", "tab_3",
    // "scroll_up_10", "load_session:work". Nothing when the text names no action.
    static std::optional<Action> from_str_loose(std::string_view text);

    Kind kind() const { return kind_; }
    // Tab number, resize amount, scroll line count or Lua callback number.
    std::uint64_t number() const { return number_; }
    // SendText text or LoadSession name.
    const std::string& text() const { return text_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // The variant name with its payload: Copy, Tab(3), SendText("ls"), SendBytes([27, 91, 65]).
    std::string log_form() const;

    bool operator==(const Action&) const = default;

private:
    Kind kind_;
    std::uint64_t number_ = 0;
    std::string text_;
    std::vector<std::uint8_t> bytes_;
};

struct KeybindModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;

    // ctrl 1 + alt 2 + shift 4 + super 8.
    std::uint8_t mask() const {
        return static_cast<std::uint8_t>((ctrl ? 1 : 0) | (alt ? 2 : 0) | (shift ? 4 : 0) | (super ? 8 : 0));
    }
    bool operator==(const KeybindModifiers&) const = default;
};

struct Keybind {
    std::string key;  // as written, case preserved
    Action action;
    KeybindModifiers modifiers;

    // "ctrl+shift+c": parts split at every "+", modifier words in any case, the last
    // other part is the key (as written). Nothing when no part is a key.
    static std::optional<std::pair<KeybindModifiers, std::string>> parse_key_combo(std::string_view combo);

    bool operator==(const Keybind&) const = default;
};

// Bindings in insertion order, indexed by (modifier mask, lower-cased key): one
// binding per combination.
class KeybindSet {
public:
    // Replaces the binding of the same combination in place and returns it.
    std::optional<Keybind> add(Keybind binding);

    // The exact modifiers and the key name in any case; nullptr when unbound.
    const Action* get(KeybindModifiers modifiers, std::string_view key) const;

    const std::vector<Keybind>& bindings() const { return bindings_; }
    std::size_t size() const { return bindings_.size(); }

private:
    static std::string index_key(std::uint8_t mask, std::string_view key);

    std::vector<Keybind> bindings_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The 27 bindings every set starts with.
std::vector<Keybind> default_keybinds();

// The `keybinds` section: combination text to action text, kept sorted so that
// printing and building the set do not vary between runs.
struct KeybindConfig {
    std::map<std::string, std::string> entries;

    // The built-in bindings, then the entries; one error text per rejected entry.
    std::pair<KeybindSet, std::vector<std::string>> to_keybind_set() const;

    bool operator==(const KeybindConfig&) const = default;
};

}  // namespace kelvane::config::keybinds

template <>
struct fmt::formatter<kelvane::config::keybinds::Action> : fmt::formatter<std::string_view> {
    auto format(const kelvane::config::keybinds::Action& action, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(action.log_form(), ctx);
    }
};
