#pragma once

// The settings of each section, declared once: TOML key, member and whether the Lua
// file's settings table is read for it. The TOML reader, the TOML writer and the Lua
// reader walk these tables; a field's value kind is its member's type.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace kelvane::config::fields {

template <typename S>
using Member = std::variant<std::string S::*, std::optional<std::string> S::*,
                            std::optional<std::filesystem::path> S::*, std::vector<std::string> S::*, bool S::*,
                            float S::*, std::uint32_t S::*, std::uint64_t S::*,
                            std::pair<std::uint32_t, std::uint32_t> S::*, Rgba S::*>;

template <typename S>
struct Field {
    std::string_view name;  // the TOML key, and the Lua key when Lua reads the field
    Member<S> member;
    // 0: not read from Lua; otherwise the field's place in the order in which the Lua
    // reader takes the section's fields.
    int lua = 0;
    // A number from Lua must be finite and above zero; otherwise it is dropped with a
    // WARN that names it so ("Font size"). Empty: no such check.
    std::string_view lua_positive = {};
};

// Where the Lua settings table holds a section's fields.
enum class LuaPlace {
    Top,       // the settings table itself
    OwnTable,  // its sub-table of the section's name
};

template <typename S>
struct Section {
    std::string_view name;      // the TOML table
    std::string_view expected;  // what the reader says it expected for a value of the wrong type
    S Config::* member;
    LuaPlace lua;
    // In printing order, which is also the order of a section given as an array.
    std::span<const Field<S>> fields;
};

inline constexpr Field<GeneralConfig> general_fields[] = {
    {"shell", &GeneralConfig::shell, 1},
    {"shell_args", &GeneralConfig::shell_args},
    {"working_directory", &GeneralConfig::working_directory, 3},
    {"vsync", &GeneralConfig::vsync, 2},
    {"log_level", &GeneralConfig::log_level},
};

inline constexpr Field<FontConfig> font_fields[] = {
    {"family", &FontConfig::family, 1},
    {"size", &FontConfig::size, 2, "Font size"},
    {"bold_family", &FontConfig::bold_family},
    {"italic_family", &FontConfig::italic_family},
    {"bold_is_bright", &FontConfig::bold_is_bright, 3},
    {"ligatures", &FontConfig::ligatures, 4},
    {"letter_spacing", &FontConfig::letter_spacing},
    {"line_spacing", &FontConfig::line_spacing},
};

inline constexpr Field<WindowConfig> window_fields[] = {
    {"title", &WindowConfig::title, 2},
    {"class", &WindowConfig::class_},
    {"padding", &WindowConfig::padding, 1},
    {"columns", &WindowConfig::columns},
    {"rows", &WindowConfig::rows},
    {"opacity", &WindowConfig::opacity, 3},
    {"fullscreen", &WindowConfig::fullscreen},
};

inline constexpr Field<TerminalConfig> terminal_fields[] = {
    {"scrollback_lines", &TerminalConfig::scrollback_lines, 1},
    {"scroll_lines", &TerminalConfig::scroll_lines},
    {"bracketed_paste", &TerminalConfig::bracketed_paste},
    {"clipboard_write", &TerminalConfig::clipboard_write},
    {"clipboard_read", &TerminalConfig::clipboard_read},
    {"close_on_exit", &TerminalConfig::close_on_exit},
    {"hold_on_exit", &TerminalConfig::hold_on_exit},
    {"term", &TerminalConfig::term},
};

// The colour overrides follow `preset`, by the names of colors::color_names.
inline constexpr Field<ColorsConfig> colors_fields[] = {
    {"preset", &ColorsConfig::preset, 1},
};

inline constexpr Field<MouseConfig> mouse_fields[] = {
    {"copy_on_select", &MouseConfig::copy_on_select, 1},
    {"middle_click_paste", &MouseConfig::middle_click_paste},
    {"right_click", &MouseConfig::right_click, 2},
    {"word_chars", &MouseConfig::word_chars},
    {"url_detection", &MouseConfig::url_detection},
    {"url_modifier", &MouseConfig::url_modifier},
};

inline constexpr Field<BellConfig> bell_fields[] = {
    {"visual", &BellConfig::visual, 1},
    {"visual_duration_ms", &BellConfig::visual_duration_ms},
    {"audio", &BellConfig::audio, 2},
    {"audio_command", &BellConfig::audio_command},
};

inline constexpr Field<TabBarConfig> tab_bar_fields[] = {
    {"height", &TabBarConfig::height, 1},
    {"position", &TabBarConfig::position, 2},
    {"show_single_tab", &TabBarConfig::show_single_tab, 3},
    {"max_tab_width", &TabBarConfig::max_tab_width, 4},
    {"tab_padding", &TabBarConfig::tab_padding, 5},
    {"shorten_paths", &TabBarConfig::shorten_paths, 6},
    {"background", &TabBarConfig::background, 7},
    {"active_bg", &TabBarConfig::active_bg, 8},
    {"inactive_bg", &TabBarConfig::inactive_bg, 9},
    {"active_fg", &TabBarConfig::active_fg, 10},
    {"inactive_fg", &TabBarConfig::inactive_fg, 11},
};

inline constexpr Section<GeneralConfig> general{"general", "struct GeneralConfig", &Config::general, LuaPlace::Top,
                                                general_fields};
inline constexpr Section<FontConfig> font{"font", "struct FontConfig", &Config::font, LuaPlace::OwnTable, font_fields};
inline constexpr Section<WindowConfig> window{"window", "struct WindowConfig", &Config::window, LuaPlace::Top,
                                              window_fields};
inline constexpr Section<TerminalConfig> terminal{"terminal", "struct TerminalConfig", &Config::terminal,
                                                  LuaPlace::Top, terminal_fields};
inline constexpr Section<ColorsConfig> colors{"colors", "struct ColorsConfig", &Config::colors, LuaPlace::OwnTable,
                                              colors_fields};
inline constexpr Section<MouseConfig> mouse{"mouse", "struct MouseConfig", &Config::mouse, LuaPlace::OwnTable,
                                            mouse_fields};
inline constexpr Section<BellConfig> bell{"bell", "struct BellConfig", &Config::bell, LuaPlace::OwnTable, bell_fields};
inline constexpr Section<TabBarConfig> tab_bar{"tab_bar", "struct TabBarConfig", &Config::tab_bar,
                                               LuaPlace::OwnTable, tab_bar_fields};

// The map of key combinations to actions: entries, not fields.
inline constexpr std::string_view keybinds_table = "keybinds";

// The sections made of fields alone (`colors` adds its overrides), in printing order.
inline constexpr std::tuple plain_sections{general, font, window, terminal, mouse, bell, tab_bar};

// The field of `section` that the Lua reader takes in place `place`, if any.
template <typename S>
constexpr const Field<S>* lua_field(const Section<S>& section, int place) {
    for (const auto& field : section.fields) {
        if (field.lua == place) return &field;
    }
    return nullptr;
}

// Lua places 1 to n, each once; Lua reads no list; only numbers are checked for being positive.
template <typename S>
consteval bool lua_places_sound(const Section<S>& section) {
    int read = 0;
    for (const auto& field : section.fields) {
        if (field.lua < 0) return false;
        if (field.lua == 0) continue;
        ++read;
        if (std::holds_alternative<std::vector<std::string> S::*>(field.member)) return false;
        if (!field.lua_positive.empty() && !std::holds_alternative<float S::*>(field.member)) return false;
    }
    for (int place = 1; place <= read; ++place) {
        int found = 0;
        for (const auto& field : section.fields) found += field.lua == place ? 1 : 0;
        if (found != 1) return false;
    }
    return true;
}

static_assert(lua_places_sound(general) && lua_places_sound(font) && lua_places_sound(window) &&
              lua_places_sound(terminal) && lua_places_sound(colors) && lua_places_sound(mouse) &&
              lua_places_sound(bell) && lua_places_sound(tab_bar));

}  // namespace kelvane::config::fields
