#pragma once

// Configured colours, the 22-entry palette, the seven presets and the overrides.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvane::config::colors {

// A configured colour: text as written (normally "#rrggbb") or three bytes.
class Color {
public:
    struct Hex {
        std::string text;
        bool operator==(const Hex&) const = default;
    };
    struct Rgb {
        std::uint8_t r = 0, g = 0, b = 0;
        bool operator==(const Rgb&) const = default;
    };

    // Empty text, which reads as black.
    Color() : value(Hex{}) {}
    Color(Hex hex) : value(std::move(hex)) {}
    Color(Rgb rgb) : value(rgb) {}
    static Color hex(std::string text) { return Color(Hex{std::move(text)}); }
    static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color(Rgb{r, g, b}); }

    // Red, green, blue. Text that does not read (see colors.cpp) is black.
    std::array<std::uint8_t, 3> to_rgb() const;

    bool operator==(const Color&) const = default;

    std::variant<Hex, Rgb> value;
};

// The 22 entry names in palette order; also the colour keys of the configuration.
inline constexpr std::array<std::string_view, 22> color_names = {
    "foreground", "background", "cursor",       "cursor_text",  "selection",    "selection_text",
    "black",      "red",        "green",        "yellow",       "blue",         "magenta",
    "cyan",       "white",      "bright_black", "bright_red",   "bright_green", "bright_yellow",
    "bright_blue", "bright_magenta", "bright_cyan", "bright_white",
};

// The renderer's 16 ANSI colours as red, green, blue, alpha.
using RenderPalette = std::array<std::array<float, 4>, 16>;

struct ColorPalette {
    Color foreground, background, cursor, cursor_text, selection, selection_text;
    Color black, red, green, yellow, blue, magenta, cyan, white;
    Color bright_black, bright_red, bright_green, bright_yellow, bright_blue, bright_magenta, bright_cyan,
        bright_white;

    static ColorPalette tokyo_night();
    static ColorPalette dracula();
    static ColorPalette nord();
    static ColorPalette solarized_dark();
    static ColorPalette one_dark();
    // The name lower-cased with '-' and '_' removed, matched exactly; gruvbox and
    // catppuccin are only reachable here.
    static std::optional<ColorPalette> from_preset(std::string_view name);

    // Entry `index` in the order of `color_names`.
    Color& entry(std::size_t index);
    const Color& entry(std::size_t index) const;

    // Entries 6 to 21 (black .. bright_white) as floats, alpha 1.0.
    RenderPalette to_render_palette() const;

    bool operator==(const ColorPalette&) const = default;
};

struct ColorOverrides {
    std::optional<Color> foreground, background, cursor, cursor_text, selection, selection_text;
    std::optional<Color> black, red, green, yellow, blue, magenta, cyan, white;
    std::optional<Color> bright_black, bright_red, bright_green, bright_yellow, bright_blue, bright_magenta,
        bright_cyan, bright_white;

    std::optional<Color>& entry(std::size_t index);
    const std::optional<Color>& entry(std::size_t index) const;

    bool any() const;

    // Each present override replaces the palette entry of the same name.
    void apply_to(ColorPalette& palette) const;

    bool operator==(const ColorOverrides&) const = default;
};

}  // namespace kelvane::config::colors
