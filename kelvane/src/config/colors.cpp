/*
 * Converts configured colours to bytes and floats, builds the preset palettes, and lays overrides
 * onto a palette. Two tables of member pointers, one for ColorPalette and one for ColorOverrides,
 * both in the order of color_names, let code reach any of the 22 entries by index. Each preset is
 * a list of 22 six-digit strings that make turns into Hex colours entry by entry. Because both
 * tables share one order, apply_to can copy override i straight into palette entry i, and
 * to_render_palette can take the ANSI colours as palette entries 6 to 21.
 */
#include "config/colors.hpp"

#include <cassert>

#include "config/text.hpp"

namespace kelvane::config::colors {

namespace {

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for any other character, which
// read_pair treats as unreadable.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits, or "+" and one digit; -1 when the pair does not read.
int read_pair(char a, char b) {
    // The second character is always a digit; with a leading '+' the pair is that one digit alone.
    // For example, "+a" gives 10 and "1f" gives 1*16+15 = 31.
    int lo = hex_digit(b);
    if (lo < 0) return -1;
    if (a == '+') return lo;
    int hi = hex_digit(a);
    return hi < 0 ? -1 : hi * 16 + lo;
}

// Must keep the order of color_names, because entry(i) and ColorOverrides::apply_to rely on index
// i naming the same colour in both structs.
constexpr std::array<Color ColorPalette::*, 22> palette_fields = {
    &ColorPalette::foreground,    &ColorPalette::background,     &ColorPalette::cursor,
    &ColorPalette::cursor_text,   &ColorPalette::selection,      &ColorPalette::selection_text,
    &ColorPalette::black,         &ColorPalette::red,            &ColorPalette::green,
    &ColorPalette::yellow,        &ColorPalette::blue,           &ColorPalette::magenta,
    &ColorPalette::cyan,          &ColorPalette::white,          &ColorPalette::bright_black,
    &ColorPalette::bright_red,    &ColorPalette::bright_green,   &ColorPalette::bright_yellow,
    &ColorPalette::bright_blue,   &ColorPalette::bright_magenta, &ColorPalette::bright_cyan,
    &ColorPalette::bright_white,
};

// Same order as palette_fields, so index i here and index i there name the same colour.
constexpr std::array<std::optional<Color> ColorOverrides::*, 22> override_fields = {
    &ColorOverrides::foreground,    &ColorOverrides::background,     &ColorOverrides::cursor,
    &ColorOverrides::cursor_text,   &ColorOverrides::selection,      &ColorOverrides::selection_text,
    &ColorOverrides::black,         &ColorOverrides::red,            &ColorOverrides::green,
    &ColorOverrides::yellow,        &ColorOverrides::blue,           &ColorOverrides::magenta,
    &ColorOverrides::cyan,          &ColorOverrides::white,          &ColorOverrides::bright_black,
    &ColorOverrides::bright_red,    &ColorOverrides::bright_green,   &ColorOverrides::bright_yellow,
    &ColorOverrides::bright_blue,   &ColorOverrides::bright_magenta, &ColorOverrides::bright_cyan,
    &ColorOverrides::bright_white,
};

using Preset = std::array<const char*, 22>;

// Red, green, blue digits per entry, in palette order.
constexpr Preset tokyo_night_hex = {
    "c0caf5", "1a1b26", "c0caf5", "1a1b26", "33467c", "c0caf5", "15161e", "f7768e", "9ece6a", "e0af68", "7aa2f7",
    "bb9af7", "7dcfff", "a9b1d6", "414868", "f7768e", "9ece6a", "e0af68", "7aa2f7", "bb9af7", "7dcfff", "c0caf5",
};
constexpr Preset dracula_hex = {
    "f8f8f2", "282a36", "f8f8f2", "282a36", "44475a", "f8f8f2", "21222c", "ff5555", "50fa7b", "f1fa8c", "bd93f9",
    "ff79c6", "8be9fd", "f8f8f2", "6272a4", "ff6e6e", "69ff94", "ffffa5", "d6acff", "ff92df", "a4ffff", "ffffff",
};
constexpr Preset nord_hex = {
    "d8dee9", "2e3440", "d8dee9", "2e3440", "434c5e", "d8dee9", "3b4252", "bf616a", "a3be8c", "ebcb8b", "81a1c1",
    "b48ead", "88c0d0", "e5e9f0", "4c566a", "bf616a", "a3be8c", "ebcb8b", "81a1c1", "b48ead", "8fbcbb", "eceff4",
};
constexpr Preset solarized_dark_hex = {
    "839496", "002b36", "839496", "002b36", "073642", "93a1a1", "073642", "dc322f", "859900", "b58900", "268bd2",
    "d33682", "2aa198", "eee8d5", "002b36", "cb4b16", "586e75", "657b83", "839496", "6c71c4", "93a1a1", "fdf6e3",
};
constexpr Preset one_dark_hex = {
    "abb2bf", "282c34", "528bff", "282c34", "3e4451", "abb2bf", "282c34", "e06c75", "98c379", "e5c07b", "61afef",
    "c678dd", "56b6c2", "abb2bf", "5c6370", "e06c75", "98c379", "e5c07b", "61afef", "c678dd", "56b6c2", "ffffff",
};
constexpr Preset gruvbox_hex = {
    "ebdbb2", "282828", "ebdbb2", "282828", "504945", "ebdbb2", "282828", "cc241d", "98971a", "d79921", "458588",
    "b16286", "689d6a", "a89984", "928374", "fb4934", "b8bb26", "fabd2f", "83a598", "d3869b", "8ec07c", "ebdbb2",
};
constexpr Preset catppuccin_hex = {
    "cdd6f4", "1e1e2e", "f5e0dc", "1e1e2e", "45475a", "cdd6f4", "45475a", "f38ba8", "a6e3a1", "f9e2af", "89b4fa",
    "f5c2e7", "94e2d5", "bac2de", "585b70", "f38ba8", "a6e3a1", "f9e2af", "89b4fa", "f5c2e7", "94e2d5", "a6adc8",
};

// Prepends '#' so each entry is stored as "#rrggbb" text; to_rgb later strips the '#' and reads
// the six digits.
ColorPalette make(const Preset& hex) {
    ColorPalette p;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        p.entry(i) = Color::hex(std::string("#") + hex[i]);
    }
    return p;
}

}  // namespace

// An Rgb value is returned unchanged. Hex text is read only when exactly six characters remain
// after the leading '#'s are removed, and it reads as black otherwise.
std::array<std::uint8_t, 3> Color::to_rgb() const {
    if (const auto* rgb = std::get_if<Rgb>(&value)) {
        return {rgb->r, rgb->g, rgb->b};
    }
    std::string_view text = std::get<Hex>(value).text;
    // Strips every leading '#', not only one, so "##a0b0c0" reads the same as "#a0b0c0".
    while (!text.empty() && text.front() == '#') {
        text.remove_prefix(1);
    }
    // Empty text, which the default Color holds, fails this check and is black. So is "#fff",
    // which has three digits.
    if (text.size() != 6) {
        return {0, 0, 0};
    }
    int r = read_pair(text[0], text[1]);
    int g = read_pair(text[2], text[3]);
    int b = read_pair(text[4], text[5]);
    // One bad pair blackens the whole colour. For example, "#0a+fzz" reads 10 and 15, then fails
    // on "zz", and gives {0, 0, 0}.
    if (r < 0 || g < 0 || b < 0) {
        return {0, 0, 0};
    }
    return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
}

Color& ColorPalette::entry(std::size_t index) {
    // Index must be below 22; assert checks this only when NDEBUG is not defined.
    assert(index < palette_fields.size());
    return this->*palette_fields[index];
}

const Color& ColorPalette::entry(std::size_t index) const {
    assert(index < palette_fields.size());
    return this->*palette_fields[index];
}

ColorPalette ColorPalette::tokyo_night() { return make(tokyo_night_hex); }
ColorPalette ColorPalette::dracula() { return make(dracula_hex); }
ColorPalette ColorPalette::nord() { return make(nord_hex); }
ColorPalette ColorPalette::solarized_dark() { return make(solarized_dark_hex); }
ColorPalette ColorPalette::one_dark() { return make(one_dark_hex); }

// "Tokyo_Night" lower-cases to "tokyo_night" and, with '_' removed, becomes "tokyonight", the same
// as the default "tokyo-night". Names that match none of the lines below give nullopt, and the
// caller decides the fallback.
std::optional<ColorPalette> ColorPalette::from_preset(std::string_view name) {
    std::string normalised;
    for (char c : lowercase(name)) {
        if (c != '-' && c != '_') normalised.push_back(c);
    }
    if (normalised == "tokyonight") return tokyo_night();
    if (normalised == "dracula") return dracula();
    if (normalised == "nord") return nord();
    if (normalised == "solarized" || normalised == "solarizeddark") return solarized_dark();
    if (normalised == "onedark" || normalised == "atom") return one_dark();
    if (normalised == "gruvbox" || normalised == "gruvboxdark") return make(gruvbox_hex);
    if (normalised == "catppuccin" || normalised == "catppuccinmocha") return make(catppuccin_hex);
    return std::nullopt;
}

RenderPalette ColorPalette::to_render_palette() const {
    RenderPalette out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The render palette's 16 slots start at palette entry 6, so i = 0 takes black and i = 15
        // takes bright_white. Each byte is divided by 255, so 128 becomes about 0.502.
        auto [r, g, b] = entry(6 + i).to_rgb();
        out[i] = {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                  1.0f};
    }
    return out;
}

std::optional<Color>& ColorOverrides::entry(std::size_t index) {
    assert(index < override_fields.size());
    return this->*override_fields[index];
}

const std::optional<Color>& ColorOverrides::entry(std::size_t index) const {
    assert(index < override_fields.size());
    return this->*override_fields[index];
}

// Stops at the first present override; an object with none returns false, and resolve then skips
// apply_to.
bool ColorOverrides::any() const {
    for (auto field : override_fields) {
        if ((this->*field).has_value()) return true;
    }
    return false;
}

void ColorOverrides::apply_to(ColorPalette& palette) const {
    for (std::size_t i = 0; i < override_fields.size(); ++i) {
        // Absent overrides leave the palette entry as it was; present ones replace it whole.
        if (const auto& o = entry(i)) {
            palette.entry(i) = *o;
        }
    }
}

}  // namespace kelvane::config::colors
