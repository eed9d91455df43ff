/*
 * Tests pin down how hex colour text becomes RGB bytes, how preset names map to palettes, how a
 * palette expands into render colours, and how ColorsConfig combines a preset with overrides.
 * Color::hex keeps its text as given and only judges it in to_rgb, so malformed text can still be
 * stored and compared, and converts to black. ColorsConfig::resolve is checked together with the
 * log lines it emits. Each block uses its own test::LogCapture, so one case's messages never reach
 * the next.
 */
#include <gtest/gtest.h>

#include "config/colors.hpp"
#include "config/config.hpp"
#include "config/tests/support.hpp"

namespace kelvane::config {
namespace {

using colors::Color;
using colors::ColorPalette;
using Rgb3 = std::array<std::uint8_t, 3>;

// Leading '#' characters are dropped, one or two of them as the table shows, and hex digits match
// in either case. Anything but exactly six remaining valid bytes, including a trailing blank or
// '#', yields {0, 0, 0}. "#+f0000" giving 15 shows that each pair goes through a number parser
// that accepts a leading '+' but not '-'.
TEST(Color, ToRgb) {
    struct Case {
        std::string text;
        Rgb3 rgb;
    } cases[] = {
        {"#c0caf5", {192, 202, 245}},
        {"c0caf5", {192, 202, 245}},
        {"##c0caf5", {192, 202, 245}},
        {"#C0CAF5", {192, 202, 245}},
        {"#c0caf", {0, 0, 0}},
        {"#c0caf5 ", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"#", {0, 0, 0}},
        {"#c0cag5", {0, 0, 0}},  // no component survives a bad pair
        {"#+f0000", {15, 0, 0}},
        {"#-f0000", {0, 0, 0}},
        {"#a\xc3\xa9" "123", {0, 0, 0}},  // six bytes with a two-byte character
        {"#c0caf5#", {0, 0, 0}},
    };
    // Streaming c.text puts the failing input into the failure message.
    for (const auto& c : cases) {
        EXPECT_EQ(Color::hex(c.text).to_rgb(), c.rgb) << c.text;
    }
    EXPECT_EQ(Color::rgb(1, 2, 3).to_rgb(), (Rgb3{1, 2, 3}));
}

// Preset lookup ignores case and treats '-', '_' and no separator alike, as the three tokyo-night
// spellings show. A blank is not removed, so "tokyo night" finds nothing. Several aliases, such as
// "solarized" and "atom", lead to one palette.
TEST(ColorPalette, PresetNames) {
    struct Case {
        const char* name;
        std::optional<ColorPalette> palette;
    } cases[] = {
        {"tokyo-night", ColorPalette::tokyo_night()},
        {"Tokyo_Night", ColorPalette::tokyo_night()},
        {"TOKYONIGHT", ColorPalette::tokyo_night()},
        {"dracula", ColorPalette::dracula()},
        {"nord", ColorPalette::nord()},
        {"solarized", ColorPalette::solarized_dark()},
        {"solarized-dark", ColorPalette::solarized_dark()},
        {"one-dark", ColorPalette::one_dark()},
        {"atom", ColorPalette::one_dark()},
        {"tokyo night", std::nullopt},  // blanks stay
        {"", std::nullopt},
        {"solarized light", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorPalette::from_preset(c.name), c.palette) << c.name;
    }
    // Gruvbox and catppuccin have no constructor of their own.
    auto gruvbox = ColorPalette::from_preset("gruvbox_dark");
    // ASSERT stops the test before gruvbox-> would dereference an empty optional.
    ASSERT_TRUE(gruvbox);
    // Comparing the two optionals shows that "gruvbox_dark" and "gruvbox" name one palette.
    EXPECT_EQ(gruvbox, ColorPalette::from_preset("gruvbox"));
    EXPECT_EQ(gruvbox->red, Color::hex("#cc241d"));
    auto catppuccin = ColorPalette::from_preset("Catppuccin-Mocha");
    ASSERT_TRUE(catppuccin);
    EXPECT_EQ(catppuccin->cursor, Color::hex("#f5e0dc"));
    EXPECT_EQ(catppuccin->bright_white, Color::hex("#a6adc8"));
}

TEST(ColorPalette, PresetEntriesArePlacedInOrder) {
    // One column per preset, checked at its ends and at the cursor entry, which
    // differs from the foreground in some presets.
    auto tokyo = ColorPalette::tokyo_night();
    EXPECT_EQ(tokyo.foreground, Color::hex("#c0caf5"));
    EXPECT_EQ(tokyo.selection, Color::hex("#33467c"));
    EXPECT_EQ(tokyo.black, Color::hex("#15161e"));
    EXPECT_EQ(tokyo.bright_black, Color::hex("#414868"));
    auto one = ColorPalette::one_dark();
    EXPECT_EQ(one.cursor, Color::hex("#528bff"));
    EXPECT_EQ(one.bright_white, Color::hex("#ffffff"));
    auto solarized = ColorPalette::solarized_dark();
    EXPECT_EQ(solarized.selection_text, Color::hex("#93a1a1"));
    EXPECT_EQ(solarized.bright_red, Color::hex("#cb4b16"));
    EXPECT_EQ(ColorPalette::nord().bright_cyan, Color::hex("#8fbcbb"));
    EXPECT_EQ(ColorPalette::dracula().bright_blue, Color::hex("#d6acff"));
    // Every named entry of tokyo_night, reached by index through entry(i), is stored as Hex text
    // of seven bytes ('#' plus six digits). std::get throws if an entry holds another alternative,
    // which fails the test.
    for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
        EXPECT_EQ(std::get<Color::Hex>(tokyo.entry(i).value).text.size(), 7u) << colors::color_names[i];
    }
}

// Each palette entry becomes RGBA floats, byte / 255 with alpha 1. The first element is
// tokyo_night's black (0x15, 0x16, 0x1e = 21, 22, 30), index 1 is red, and the last is the
// foreground (0xc0caf5 = 192, 202, 245).
TEST(ColorPalette, RenderPalette) {
    auto p = ColorPalette::tokyo_night().to_render_palette();
    EXPECT_EQ(p.front(), (std::array<float, 4>{21 / 255.0f, 22 / 255.0f, 30 / 255.0f, 1.0f}));
    EXPECT_EQ(p.back(), (std::array<float, 4>{192 / 255.0f, 202 / 255.0f, 245 / 255.0f, 1.0f}));
    EXPECT_EQ(p[1], (std::array<float, 4>{0xf7 / 255.0f, 0x76 / 255.0f, 0x8e / 255.0f, 1.0f}));  // red
}

// With a known preset and no overrides, resolve logs nothing. Any override logs one DEBUG line and
// replaces only that field. An unknown preset warns and falls back to tokyo_night while still
// applying the overrides. A missing preset gives tokyo_night silently, and preset names match
// without regard to case.
TEST(ColorsConfig, Resolve) {
    ColorsConfig nord;
    nord.preset = "nord";
    {
        test::LogCapture log;
        EXPECT_EQ(nord.resolve(), ColorPalette::nord());
        // Empty means nothing at any level, DEBUG included.
        EXPECT_TRUE(log.lines().empty());
    }
    {
        test::LogCapture log;
        nord.overrides.foreground = Color::hex("#ffffff");
        auto expected = ColorPalette::nord();
        expected.foreground = Color::hex("#ffffff");
        EXPECT_EQ(nord.resolve(), expected);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"DEBUG kelvane::config: Applying color overrides on top of preset"});
    }
    {
        test::LogCapture log;
        ColorsConfig unknown;
        unknown.preset = "Tokyo Night";
        // The invalid text is stored as given, so the expected palette must carry the same text
        // for the comparison to hold.
        unknown.overrides.red = Color::hex("not a colour");  // kept, black when converted
        auto expected = ColorPalette::tokyo_night();
        expected.red = Color::hex("not a colour");
        EXPECT_EQ(unknown.resolve(), expected);
        // matching("WARN") filters out the DEBUG override line that this case also logs.
        EXPECT_EQ(log.matching("WARN"),
                  std::vector<std::string>{"WARN kelvane::config: Unknown color preset 'Tokyo Night', using default"});
    }
    {
        test::LogCapture log;
        ColorsConfig none;
        // Having no preset is not an unknown name, so no warning is logged here, unlike the case
        // above.
        none.preset.reset();
        EXPECT_EQ(none.resolve(), ColorPalette::tokyo_night());
        ColorsConfig capitals;
        capitals.preset = "DRACULA";
        EXPECT_EQ(capitals.resolve(), ColorPalette::dracula());
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
}  // namespace kelvane::config
