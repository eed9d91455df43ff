/*
 * Turns the text of a keybinds section into a lookup table of actions. Action::from_str_loose maps
 * loose action names, numbered prefixes and session names to an Action, and
 * Keybind::parse_key_combo splits a combination into modifier flags and a key.
 * KeybindConfig::to_keybind_set fills a KeybindSet with default_keybinds and then adds each parsed
 * entry, so an entry with the same modifiers and key replaces a default in place. KeybindSet keeps
 * bindings in a vector, plus an index from a string of modifier mask and lowercased key to the
 * vector position, which get consults on each lookup.
 */
#include "config/keybinds.hpp"

#include <array>
#include <cassert>

#include "config/text.hpp"
#include "platform/log/log.hpp"

namespace kelvane::config::keybinds {

namespace {

constexpr std::string_view log_target = "kelvane::config::keybinds";

// log_form indexes this by Action::Kind, so it must list the names in the enum's exact order, one
// per enumerator (39 of them).
constexpr std::array<std::string_view, 39> kind_names = {
    "Copy", "Paste", "PastePrimary", "NewTab", "CloseTab", "NextTab", "PrevTab", "Tab",
    "SplitHorizontal", "SplitVertical", "ClosePane", "FocusUp", "FocusDown", "FocusLeft", "FocusRight",
    "ResizeUp", "ResizeDown", "ResizeLeft", "ResizeRight", "ScrollUp", "ScrollDown",
    "ScrollPageUp", "ScrollPageDown", "ScrollToTop", "ScrollToBottom",
    "IncreaseFontSize", "DecreaseFontSize", "ResetFontSize", "SearchForward", "SearchBackward",
    "ReloadConfig", "ToggleFullscreen", "ResetTerminal", "ClearScrollback",
    "SendBytes", "SendText", "LuaCallback", "LoadSession", "None",
};

// Unsigned 64-bit decimal: ASCII digits, one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // A lone "+" is empty after this and is rejected by the next check, as is "" itself.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before the multiply, because value*10+digit fits only when value is at
        // most (UINT64_MAX-digit)/10. For "18446744073709551615", the last step has value
        // 1844674407370955161 and digit 5, which passes; a final digit 6 would fail.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct Name {
    std::string_view text;
    Action::Kind kind;
};

// from_str_loose compares these against its normalised text, so entries are lower case with no '-'
// or '_', and several spellings map to one kind. Tab, the resizes, SendBytes, SendText,
// LuaCallback and LoadSession have no entry, so a plain name cannot produce them.
constexpr Name action_names[] = {
    {"copy", Action::Copy},
    {"paste", Action::Paste},
    {"pasteprimary", Action::PastePrimary},
    {"newtab", Action::NewTab},
    {"closetab", Action::CloseTab},
    {"nexttab", Action::NextTab},
    {"prevtab", Action::PrevTab},
    {"splithorizontal", Action::SplitHorizontal},
    {"hsplit", Action::SplitHorizontal},
    {"splitvertical", Action::SplitVertical},
    {"vsplit", Action::SplitVertical},
    {"closepane", Action::ClosePane},
    {"focusup", Action::FocusUp},
    {"focusdown", Action::FocusDown},
    {"focusleft", Action::FocusLeft},
    {"focusright", Action::FocusRight},
    {"scrollup", Action::ScrollUp},
    {"scrolldown", Action::ScrollDown},
    {"scrollpageup", Action::ScrollPageUp},
    {"pageup", Action::ScrollPageUp},
    {"scrollpagedown", Action::ScrollPageDown},
    {"pagedown", Action::ScrollPageDown},
    {"scrolltotop", Action::ScrollToTop},
    {"top", Action::ScrollToTop},
    {"scrolltobottom", Action::ScrollToBottom},
    {"bottom", Action::ScrollToBottom},
    {"increasefontsize", Action::IncreaseFontSize},
    {"zoomin", Action::IncreaseFontSize},
    {"fontup", Action::IncreaseFontSize},
    {"decreasefontsize", Action::DecreaseFontSize},
    {"zoomout", Action::DecreaseFontSize},
    {"fontdown", Action::DecreaseFontSize},
    {"resetfontsize", Action::ResetFontSize},
    {"zoomreset", Action::ResetFontSize},
    {"fontreset", Action::ResetFontSize},
    {"searchforward", Action::SearchForward},
    {"search", Action::SearchForward},
    {"searchbackward", Action::SearchBackward},
    {"reloadconfig", Action::ReloadConfig},
    {"reload", Action::ReloadConfig},
    {"togglefullscreen", Action::ToggleFullscreen},
    {"fullscreen", Action::ToggleFullscreen},
    {"resetterminal", Action::ResetTerminal},
    {"reset", Action::ResetTerminal},
    {"clearscrollback", Action::ClearScrollback},
    {"clear", Action::ClearScrollback},
    {"none", Action::None},
    {"noop", Action::None},
    {"disabled", Action::None},
};

}  // namespace

Action Action::with_number(Kind kind, std::uint64_t number) {
    // The check runs only in builds with assertions enabled; without it, any kind gets the number.
    assert(kind == Tab || kind == ScrollUp || kind == ScrollDown || kind == LuaCallback);
    Action a(kind);
    a.number_ = number;
    return a;
}

Action Action::resize(Kind kind, std::uint32_t amount) {
    assert(kind == ResizeUp || kind == ResizeDown || kind == ResizeLeft || kind == ResizeRight);
    Action a(kind);
    // The amount is widened into the same number_ field that with_number uses, so number() reads
    // it back.
    a.number_ = amount;
    return a;
}

Action Action::send_bytes(std::vector<std::uint8_t> bytes) {
    Action a(SendBytes);
    a.bytes_ = std::move(bytes);
    return a;
}

Action Action::send_text(std::string text) {
    Action a(SendText);
    a.text_ = std::move(text);
    return a;
}

Action Action::load_session(std::string name) {
    Action a(LoadSession);
    a.text_ = std::move(name);
    return a;
}

std::optional<Action> Action::from_str_loose(std::string_view text) {
    // Shorter text cannot start with any prefix below, because the shortest, "tab_", has four
    // characters. Such text goes straight to the name table.
    if (text.size() >= 4) {
        struct Prefix {
            std::string_view prefix;
            Kind kind;
        };
        for (auto [prefix, kind] : {Prefix{"tab_", Tab}, Prefix{"scroll_up_", ScrollUp},
                                    Prefix{"scroll_down_", ScrollDown}}) {
            // Prefixes match case-sensitively on the raw text, unlike the name table: "Tab_3"
            // normalises to "tab3", which is no name, so it yields nothing. Once a prefix matches,
            // a bad number ends the search instead of falling through, so "tab_x" yields nothing.
            if (text.starts_with(prefix)) {
                auto n = parse_u64(text.substr(prefix.size()));
                if (!n) return std::nullopt;
                return with_number(kind, *n);
            }
        }
        constexpr std::string_view session = "load_session:";
        // Everything after the colon becomes the session name, unaltered and possibly empty.
        if (text.starts_with(session)) {
            return load_session(std::string(text.substr(session.size())));
        }
    }
    // Lower-cases and drops '-' and '_', so "Zoom-In", "zoom_in" and "ZOOMIN" all become "zoomin".
    std::string normalised;
    for (char c : lowercase(text)) {
        if (c != '-' && c != '_') normalised.push_back(c);
    }
    for (const auto& name : action_names) {
        if (name.text == normalised) {
            // A bare "scroll_up" or "scrolldown" gets the default of 3 lines; "scroll_up_10" was
            // already handled by the prefix loop.
            if (name.kind == ScrollUp || name.kind == ScrollDown) return with_number(name.kind, 3);
            return Action(name.kind);
        }
    }
    return std::nullopt;
}

std::string Action::log_form() const {
    // The enum value indexes kind_names directly, which relies on the two lists sharing their
    // order.
    std::string_view name = kind_names[kind_];
    switch (kind_) {
        case Tab:
        case ResizeUp:
        case ResizeDown:
        case ResizeLeft:
        case ResizeRight:
        case ScrollUp:
        case ScrollDown:
        case LuaCallback:
            return fmt::format("{}({})", name, number_);
        case SendText:
        case LoadSession:
            return fmt::format("{}({})", name, quote_text(text_));
        case SendBytes:
            return fmt::format("{}([{}])", name, fmt::join(bytes_, ", "));
        default:
            return std::string(name);
    }
}

std::optional<std::pair<KeybindModifiers, std::string>> Keybind::parse_key_combo(std::string_view combo) {
    KeybindModifiers mods;
    std::optional<std::string> key;
    std::size_t start = 0;
    // Reads one '+'-separated part per pass; start moves past each '+', and the loop ends after
    // the part with no '+' following it.
    for (;;) {
        std::size_t plus = combo.find('+', start);
        std::string_view part = combo.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                                    : plus - start);
        std::string lower = lowercase(part);
        if (lower == "ctrl" || lower == "control") {
            mods.ctrl = true;
        } else if (lower == "alt" || lower == "meta" || lower == "mod1") {
            mods.alt = true;
        } else if (lower == "shift") {
            mods.shift = true;
        } else if (lower == "super" || lower == "win" || lower == "cmd" || lower == "mod4") {
            mods.super = true;
        } else {
            // Any part that is not a modifier word is the key, and a later one overwrites an
            // earlier, so "a+b" gives key "b". Empty parts count too: "" and "ctrl++" both give an
            // empty key rather than nothing.
            key = std::string(part);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A combo of modifiers only, such as "ctrl+shift", leaves no key.
    if (!key) return std::nullopt;
    return std::pair{mods, std::move(*key)};
}

// The first character is the mask byte (0 to 15), followed by the lowercased key. Ctrl+Shift (1 +
// 4 = 5) with "C" gives "\x05c", the same as with "c".
std::string KeybindSet::index_key(std::uint8_t mask, std::string_view key) {
    std::string k(1, static_cast<char>(mask));
    k += lowercase(key);
    return k;
}

std::optional<Keybind> KeybindSet::add(Keybind binding) {
    // The stored index is the position the binding takes if inserted, which keeps index_ and
    // bindings_ in step.
    auto [it, inserted] = index_.try_emplace(index_key(binding.modifiers.mask(), binding.key), bindings_.size());
    if (inserted) {
        bindings_.push_back(std::move(binding));
        return std::nullopt;
    }
    // A replacement keeps the old position in bindings_, so the order is that of the first binding
    // for the combination.
    Keybind old = std::move(bindings_[it->second]);
    bindings_[it->second] = std::move(binding);
    return old;
}

const Action* KeybindSet::get(KeybindModifiers modifiers, std::string_view key) const {
    auto it = index_.find(index_key(modifiers.mask(), key));
    // The pointer points into bindings_ and stays valid only until an add that appends, since
    // appending may reallocate the vector.
    return it == index_.end() ? nullptr : &bindings_[it->second].action;
}

std::vector<Keybind> default_keybinds() {
    constexpr KeybindModifiers none{};
    constexpr KeybindModifiers ctrl{.ctrl = true};
    constexpr KeybindModifiers alt{.alt = true};
    constexpr KeybindModifiers shift{.shift = true};
    constexpr KeybindModifiers ctrl_shift{.ctrl = true, .shift = true};
    constexpr KeybindModifiers ctrl_alt_shift{.ctrl = true, .alt = true, .shift = true};
    // Each combination here is distinct, so all 27 survive into a fresh set; "v" and "up" recur
    // only with different modifiers.
    return {
        {"c", Action::Copy, ctrl_shift},
        {"v", Action::Paste, ctrl_shift},
        {"t", Action::NewTab, alt},
        {"w", Action::ClosePane, alt},
        {"h", Action::SplitHorizontal, alt},
        {"v", Action::SplitVertical, alt},
        {"up", Action::FocusUp, alt},
        {"down", Action::FocusDown, alt},
        {"left", Action::FocusLeft, alt},
        {"right", Action::FocusRight, alt},
        {"page_up", Action::ScrollPageUp, shift},
        {"page_down", Action::ScrollPageDown, shift},
        {"home", Action::ScrollToTop, ctrl_shift},
        {"end", Action::ScrollToBottom, ctrl_shift},
        // Shift changes the character, so these name what the key really produces
        // on a US layout: Ctrl+Shift+= gives "+", Ctrl+Shift+- "_", Ctrl+Shift+0 ")".
        {"+", Action::IncreaseFontSize, ctrl_shift},
        {"=", Action::IncreaseFontSize, ctrl},
        {"_", Action::DecreaseFontSize, ctrl_shift},
        {")", Action::ResetFontSize, ctrl_shift},
        {"f", Action::SearchForward, ctrl_shift},
        {"r", Action::ReloadConfig, ctrl_shift},
        {"f11", Action::ToggleFullscreen, none},
        {"delete", Action::ResetTerminal, ctrl_shift},
        {"k", Action::ClearScrollback, ctrl_shift},
        {"left", Action::resize(Action::ResizeLeft, 5), ctrl_alt_shift},
        {"right", Action::resize(Action::ResizeRight, 5), ctrl_alt_shift},
        {"up", Action::resize(Action::ResizeUp, 5), ctrl_alt_shift},
        {"down", Action::resize(Action::ResizeDown, 5), ctrl_alt_shift},
    };
}

std::pair<KeybindSet, std::vector<std::string>> KeybindConfig::to_keybind_set() const {
    KeybindSet set;
    // Defaults go in first so that entries added afterwards replace them.
    for (auto& binding : default_keybinds()) {
        set.add(std::move(binding));
    }
    std::vector<std::string> errors;
    // std::map iterates in sorted order, so when two entries reach the same combination the later
    // one wins. "Ctrl+C" sorts before "ctrl+c" and is replaced by it; "alt+ctrl+x" and
    // "ctrl+alt+x" collide the same way.
    for (const auto& [combo, action_text] : entries) {
        auto parsed = Keybind::parse_key_combo(combo);
        if (!parsed) {
            errors.push_back(fmt::format("Invalid key combo: {}", combo));
            continue;
        }
        auto action = Action::from_str_loose(action_text);
        if (!action) {
            errors.push_back(fmt::format("Unknown action '{}' for key '{}'", action_text, combo));
            continue;
        }
        // An entry mapped to "none" still occupies its combination, so get returns a None action
        // rather than nullptr.
        auto replaced = set.add(Keybind{std::move(parsed->second), std::move(*action), parsed->first});
        // The replaced binding may be a default or an earlier entry; replacing a None binding is
        // not logged.
        if (replaced && replaced->action.kind() != Action::None) {
            KLOG_DEBUG("Keybind {} overriding default {}", combo, replaced->action);
        }
    }
    return {std::move(set), std::move(errors)};
}

}  // namespace kelvane::config::keybinds
