/*
 * Tests cover parsing key-combo text into modifiers and a key, the loose mapping from action names
 * to Action values, and their log text. They also cover KeybindSet's replace-in-place and
 * case-insensitive lookup, and how KeybindConfig layers user entries over the 27 built-in
 * bindings. Entries are applied in the sorted order of their map, so errors, DEBUG lines and which
 * of two case variants wins all follow that order. Config::keybindings returns the set from
 * to_keybind_set and turns each error into a WARN log line.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/keybinds.hpp"
#include "config/tests/support.hpp"

namespace kelvane::config::keybinds {

// GoogleTest finds PrintTo by argument-dependent lookup in Action's namespace, so failed Action
// comparisons print log_form text instead of raw bytes.
void PrintTo(const Action& a, std::ostream* os) { *os << a.log_form(); }

namespace {

// Designated initializers leave unnamed flags false, so each constant sets exactly the flags it
// lists, and none sets no flag at all.
constexpr KeybindModifiers none{};
constexpr KeybindModifiers ctrl{.ctrl = true};
constexpr KeybindModifiers alt{.alt = true};
constexpr KeybindModifiers ctrl_shift{.ctrl = true, .shift = true};
constexpr KeybindModifiers super{.super = true};

// The text is split on '+'. Modifier words and their aliases (control, meta, Mod1, win, cmd, mod4)
// match without regard to case, and repeats collapse. The last part that is not a modifier word
// becomes the key with its case kept, and earlier such parts are dropped. Parsing fails only when
// no key part is left, as in "ctrl+shift" or "alt". "ctrl++" and "" give an empty key instead.
TEST(KeyCombo, Parse) {
    struct Case {
        const char* combo;
        std::optional<std::pair<KeybindModifiers, std::string>> result;
    } cases[] = {
        {"ctrl+shift+c", std::pair{ctrl_shift, "c"}},
        {"Ctrl+Shift+C", std::pair{ctrl_shift, "C"}},  // key case kept
        {"CONTROL+a", std::pair{ctrl, "a"}},
        {"meta+x", std::pair{alt, "x"}},
        {"Mod1+x", std::pair{alt, "x"}},
        {"super+Return", std::pair{super, "Return"}},
        {"win+return", std::pair{super, "return"}},
        {"cmd+mod4+k", std::pair{super, "k"}},
        {"ctrl+ctrl+c", std::pair{ctrl, "c"}},
        {"a+b", std::pair{none, "b"}},  // the last key part wins
        {"ctrl + c", std::pair{none, " c"}},  // blanks make "ctrl " no modifier word
        {"ctrl++", std::pair{ctrl, ""}},
        {"", std::pair{none, ""}},
        {"ctrl+shift", std::nullopt},
        {"alt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Keybind::parse_key_combo(c.combo), c.result) << c.combo;
    }
}

// Plain action names ignore case, '-' and '_' ("V_Split", "Zoom-In", "zoomreset") but not a
// leading blank. Numbered forms use case-sensitive prefixes. "tab_" takes an unsigned 64-bit
// number with at most one leading '+': UINT64_MAX passes, one more overflows, and empty, negative
// or non-digit text fails. "scroll_up" and "scroll_down" without a number default to 3.
// "load_session:" takes everything after the colon, even nothing. "noop" and "disabled" give None.
TEST(Action, FromText) {
    struct Case {
        const char* text;
        std::optional<Action> action;
    } cases[] = {
        {"copy", Action::Copy},
        {"Paste", Action::Paste},
        {"paste_primary", Action::PastePrimary},
        {"new-tab", Action::NewTab},
        {"hsplit", Action::SplitHorizontal},
        {"V_Split", Action::SplitVertical},
        {"tab_3", Action::with_number(Action::Tab, 3)},
        {"tab_+4", Action::with_number(Action::Tab, 4)},
        {"tab_18446744073709551615", Action::with_number(Action::Tab, UINT64_MAX)},
        {"tab_18446744073709551616", std::nullopt},
        {"tab_", std::nullopt},
        {"tab_x", std::nullopt},
        {"tab_-1", std::nullopt},
        {"tab_++1", std::nullopt},
        {"Tab_3", std::nullopt},  // prefixes are case-sensitive; "tab3" is no name
        {"scroll_up_10", Action::with_number(Action::ScrollUp, 10)},
        {"scroll_down_2", Action::with_number(Action::ScrollDown, 2)},
        {"scroll_up_", std::nullopt},
        {"scroll-up", Action::with_number(Action::ScrollUp, 3)},
        {"ScrollUp", Action::with_number(Action::ScrollUp, 3)},
        {"scrolldown", Action::with_number(Action::ScrollDown, 3)},
        {"load_session:", Action::load_session("")},
        {"load_session:work", Action::load_session("work")},
        {"load_session", std::nullopt},
        {"Zoom-In", Action::IncreaseFontSize},
        {"font_down", Action::DecreaseFontSize},
        {"zoomreset", Action::ResetFontSize},
        {"search", Action::SearchForward},
        {"search_backward", Action::SearchBackward},
        {"reload", Action::ReloadConfig},
        {"fullscreen", Action::ToggleFullscreen},
        {"reset", Action::ResetTerminal},
        {"clear", Action::ClearScrollback},
        {"page_up", Action::ScrollPageUp},
        {"bottom", Action::ScrollToBottom},
        {"noop", Action::None},
        {"DISABLED", Action::None},
        {" copy", std::nullopt},
        {"resize_up", std::nullopt},
        {"send_text", std::nullopt},
        {"lua_callback", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Action::from_str_loose(c.text), c.action) << c.text;
    }
}

// log_form prints the variant name, then any argument in parentheses. Numbers appear in decimal
// and bytes as a bracketed comma list. Text is quoted, with '"', '\' and newline escaped. A
// default-constructed Action is None, and fmt formatting produces the same text.
TEST(Action, LogForm) {
    EXPECT_EQ(Action(Action::Copy).log_form(), "Copy");
    EXPECT_EQ(Action().log_form(), "None");
    EXPECT_EQ(Action::with_number(Action::Tab, 3).log_form(), "Tab(3)");
    EXPECT_EQ(Action::resize(Action::ResizeLeft, 5).log_form(), "ResizeLeft(5)");
    EXPECT_EQ(Action::with_number(Action::LuaCallback, 0).log_form(), "LuaCallback(0)");
    EXPECT_EQ(Action::send_bytes({27, 91, 65}).log_form(), "SendBytes([27, 91, 65])");
    EXPECT_EQ(Action::send_text("ls").log_form(), "SendText(\"ls\")");
    EXPECT_EQ(Action::send_text("a\"b\\\n").log_form(), "SendText(\"a\\\"b\\\\\\n\")");
    EXPECT_EQ(Action::load_session("work").log_form(), "LoadSession(\"work\")");
    EXPECT_EQ(fmt::format("{}", Action(Action::ClearScrollback)), "ClearScrollback");
}

// add returns the binding it displaced, or nothing for a new combo, and the new binding takes the
// old one's position. Lookup lower-cases keys on both sides, but the modifier set must be equal: a
// subset or superset of the stored modifiers misses.
TEST(KeybindSet, AddReplacesInPlaceAndGetIgnoresCase) {
    KeybindSet set;
    EXPECT_FALSE(set.add({"c", Action::Copy, ctrl_shift}));
    EXPECT_FALSE(set.add({"x", Action::Paste, alt}));
    auto replaced = set.add({"C", Action::None, ctrl_shift});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->action, Action(Action::Copy));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.bindings()[0].key, "C");  // the new binding at the old position
    // get returns a pointer into the set, and nullptr when nothing matches.
    EXPECT_EQ(*set.get(ctrl_shift, "c"), Action(Action::None));
    EXPECT_EQ(set.get(ctrl, "c"), nullptr);  // modifiers match exactly
    EXPECT_EQ(set.get({.ctrl = true, .alt = true, .shift = true}, "c"), nullptr);
    // Unicode lower-casing on both sides.
    set.add({"\xc3\x84", Action::NewTab, alt});  // Ä
    ASSERT_NE(set.get(alt, "\xc3\xa4"), nullptr);
}

TEST(KeybindSet, BuiltInBindings) {
    auto [set, errors] = KeybindConfig{}.to_keybind_set();
    EXPECT_TRUE(errors.empty());
    // The override tests below derive their sizes from this count: 27 built-ins plus one new combo
    // gives 28.
    ASSERT_EQ(set.size(), 27u);
    struct Case {
        KeybindModifiers mods;
        const char* key;
        Action action;
    } cases[] = {
        {ctrl_shift, "C", Action::Copy},
        {ctrl_shift, "v", Action::Paste},
        {alt, "v", Action::SplitVertical},
        {alt, "w", Action::ClosePane},
        {{.shift = true}, "page_up", Action::ScrollPageUp},
        {none, "F11", Action::ToggleFullscreen},
        // The font-size keys as they arrive: Shift turns "=" into "+", "-" into "_", "0" into ")".
        {ctrl_shift, "+", Action::IncreaseFontSize},
        {ctrl, "=", Action::IncreaseFontSize},
        {ctrl_shift, "_", Action::DecreaseFontSize},
        {ctrl_shift, ")", Action::ResetFontSize},
        {{.ctrl = true, .alt = true, .shift = true}, "up", Action::resize(Action::ResizeUp, 5)},
        {{.ctrl = true, .alt = true, .shift = true}, "right", Action::resize(Action::ResizeRight, 5)},
    };
    for (const auto& c : cases) {
        const Action* a = set.get(c.mods, c.key);
        ASSERT_NE(a, nullptr) << c.key;
        EXPECT_EQ(*a, c.action) << c.key;
    }
    // No built-in uses super, so a user entry with super always adds a binding rather than
    // replacing one.
    for (const auto& b : set.bindings()) EXPECT_FALSE(b.modifiers.super) << b.key;
}

// Two of the five entries fail and are reported instead of applied. "Ctrl+Shift+C" and "alt+t"
// replace built-ins in place, each logging the action it overrides. Only "super+Return" is new, so
// the size becomes 27 + 1 = 28.
TEST(KeybindConfig, EntriesOverrideAndReport) {
    test::LogCapture log;
    KeybindConfig config;
    config.entries = {
        {"Ctrl+Shift+C", "copy"},     // replaces built-in 1 in place
        {"alt+x", "frobnicate"},
        {"ctrl+shift", "paste"},
        {"alt+t", "none"},            // replaces NewTab with None
        {"super+Return", "new_tab"},
    };
    auto [set, errors] = config.to_keybind_set();
    // In the map's (sorted) order.
    EXPECT_EQ(errors, (std::vector<std::string>{"Unknown action 'frobnicate' for key 'alt+x'",
                                                 "Invalid key combo: ctrl+shift"}));
    EXPECT_EQ(set.size(), 28u);
    // The replaced Copy binding keeps position 0, so an override leaves the built-ins' order
    // intact.
    EXPECT_EQ(set.bindings()[0].key, "C");
    EXPECT_EQ(*set.get(alt, "t"), Action(Action::None));
    // Stored as "Return", the key is found as "return" through the case-insensitive lookup.
    EXPECT_EQ(*set.get(super, "return"), Action(Action::NewTab));
    EXPECT_EQ(log.matching("DEBUG"),
              (std::vector<std::string>{
                  "DEBUG kelvane::config::keybinds: Keybind Ctrl+Shift+C overriding default Copy",
                  "DEBUG kelvane::config::keybinds: Keybind alt+t overriding default NewTab",
              }));
}

// "ALT+X" sorts before "alt+x", so it is added first as a new binding without a log line. "alt+x"
// then replaces it, logging the Copy it overrides, and the set grows only to 28. Replacing the
// built-in Copy with None still logs.
TEST(KeybindConfig, ReplacingNoneLogsNothingAndCaseVariantsShareOneBinding) {
    test::LogCapture log;
    KeybindConfig config;
    config.entries = {{"ALT+X", "copy"}, {"alt+x", "paste"}, {"ctrl+shift+c", "none"}};
    auto [set, errors] = config.to_keybind_set();
    EXPECT_EQ(set.size(), 28u);
    EXPECT_EQ(*set.get(alt, "X"), Action(Action::Paste));  // sorted map: "ALT+X" comes first
    EXPECT_EQ(log.matching("DEBUG"),
              (std::vector<std::string>{
                  "DEBUG kelvane::config::keybinds: Keybind alt+x overriding default Copy",
                  "DEBUG kelvane::config::keybinds: Keybind ctrl+shift+c overriding default Copy",
              }));
    KeybindConfig again;
    again.entries = {{"ctrl+shift+c", "none"}, {"Ctrl+Shift+C", "none"}};
    test::LogCapture quiet;
    again.to_keybind_set();
    // Whichever entry comes first replaces the built-in Copy and logs. The other replaces that
    // None binding and logs nothing, which leaves one line.
    EXPECT_EQ(quiet.matching("DEBUG").size(), 1u);  // the second replaces a None binding
}

// "b+" parses to no modifiers and an empty key, like "ctrl++", so it is added rather than
// rejected, which gives 28. "ctrl" has no key part and "nope" is no action, so each becomes a WARN
// line prefixed "Keybind config: ", in the map's sorted order.
TEST(Config, KeybindingsLogRejectedEntries) {
    test::LogCapture log;
    Config config;
    config.keybinds.entries = {{"b+", "copy"}, {"alt+q", "nope"}, {"ctrl", "copy"}};
    auto set = config.keybindings();
    EXPECT_EQ(set.size(), 28u);
    EXPECT_EQ(log.matching("WARN"), (std::vector<std::string>{
                                        "WARN kelvane::config: Keybind config: Unknown action 'nope' for key 'alt+q'",
                                        "WARN kelvane::config: Keybind config: Invalid key combo: ctrl",
                                    }));
}

}  // namespace
}  // namespace kelvane::config::keybinds
