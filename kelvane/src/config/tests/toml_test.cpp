/*
 * Tests reading and writing Config as TOML. from_toml fills absent keys with defaults and skips
 * unknown ones. Its error text has a line and column head, a source excerpt and a caret line under
 * the offending value. default_toml is the exact serialization of the defaults when SHELL is
 * /bin/zsh, and tests that compare against it pin SHELL first because the default shell comes from
 * the environment. The read helper turns a parse failure into a test failure that shows the input.
 * It then returns a default Config so the test can go on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "config/config.hpp"
#include "config/tests/support.hpp"
#include "config/toml.hpp"

namespace kelvane::config {
namespace {

// Floats appear as the float value widened to double, which gives the tab bar colours their long
// digit tails. The text ends at an empty [keybinds] header, and unset optional fields such as
// working_directory have no line.
constexpr std::string_view default_toml = R"([general]
shell = "/bin/zsh"
shell_args = []
vsync = false
log_level = "info"

[font]
family = "monospace"
size = 14.0
bold_is_bright = false
ligatures = false
letter_spacing = 0.0
line_spacing = 0.0

[window]
title = "kelvane"
class = "kelvane"
padding = [
    0,
    0,
]
columns = 80
rows = 24
opacity = 1.0
fullscreen = false

[terminal]
scrollback_lines = 10000
scroll_lines = 3
bracketed_paste = true
clipboard_write = true
clipboard_read = false
close_on_exit = true
hold_on_exit = false
term = "xterm-256color"

[colors]
preset = "tokyo-night"

[mouse]
copy_on_select = true
middle_click_paste = true
right_click = "paste"
word_chars = "-_"
url_detection = true
url_modifier = "ctrl"

[bell]
visual = true
visual_duration_ms = 100
audio = false

[tab_bar]
height = 24
position = "top"
show_single_tab = false
max_tab_width = 200.0
tab_padding = 16.0
shorten_paths = true
background = [
    0.07999999821186066,
    0.07999999821186066,
    0.11999999731779099,
    1.0,
]
active_bg = [
    0.15000000596046448,
    0.15000000596046448,
    0.20000000298023224,
    1.0,
]
inactive_bg = [
    0.10000000149011612,
    0.10000000149011612,
    0.14000000059604645,
    1.0,
]
active_fg = [
    1.0,
    1.0,
    1.0,
    1.0,
]
inactive_fg = [
    0.699999988079071,
    0.699999988079071,
    0.699999988079071,
    1.0,
]

[keybinds]
)";

Config read(std::string_view text) {
    auto config = from_toml(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error()) << "\n--- for:\n" << text;
    return config ? *config : Config{};
}

// The default shell is SHELL when it is set and holds UTF-8, otherwise /bin/sh. An empty SHELL is
// kept as the empty string.
TEST(ConfigDefaults, Shell) {
    {
        test::ScopedEnv shell("SHELL", std::nullopt);
        EXPECT_EQ(Config{}.general.shell, "/bin/sh");
    }
    {
        test::ScopedEnv shell("SHELL", "\xff\xfe");
        EXPECT_EQ(Config{}.general.shell, "/bin/sh");
    }
    {
        test::ScopedEnv shell("SHELL", "");
        EXPECT_EQ(Config{}.general.shell, "");
    }
}

// The writer's output for the defaults must match default_toml byte for byte.
TEST(TomlWriter, DefaultConfiguration) {
    test::ScopedEnv shell("SHELL", "/bin/zsh");
    auto text = Config::default_config().serialize();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, default_toml);
}

// A string with double quotes but no single quote is written as a single-quoted literal.
// word_chars holds a quote, a backslash and a newline, so it gets a basic string with escapes.
// Floats keep their exact value (0.08f as 0.07999999821186066, 1e20f as all its digits plus .0),
// and nan, inf and -inf are written bare. A reset optional such as preset or url_modifier gets no
// line. Hex colours stay in [colors] and rgb colours follow as sub-tables. Keybinds are sorted by
// bytes, so F11 comes before a"b, and keys that need quotes get them.
TEST(TomlWriter, Layout) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    Config c;
    c.general.shell_args = {"-l"};
    c.general.working_directory = "/srv/work";
    c.font.bold_family = "Bold \"Family\"";
    c.font.size = 0.08f;
    c.colors.preset.reset();
    c.colors.overrides.background = Color::rgb(1, 2, 3);
    c.colors.overrides.foreground = Color::hex("#ffffff");
    c.colors.overrides.bright_white = Color::rgb(255, 255, 254);
    c.mouse.url_modifier.reset();
    c.mouse.word_chars = "it's \\ \"x\"\n";
    c.bell.audio_command = "paplay";
    c.tab_bar.max_tab_width = std::numeric_limits<float>::infinity();
    c.tab_bar.tab_padding = -std::numeric_limits<float>::infinity();
    c.window.opacity = std::nanf("");
    c.font.letter_spacing = 1e20f;
    c.keybinds.entries = {{"ctrl+shift+c", "copy"}, {"F11", "fullscreen"}, {"a\"b", "x"}};
    auto text = c.serialize();
    ASSERT_TRUE(text);
    auto has = [&](std::string_view part) { EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text; };
    has("[general]\nshell = \"/bin/sh\"\nshell_args = [\"-l\"]\nworking_directory = \"/srv/work\"\nvsync = false\n");
    has("size = 0.07999999821186066\nbold_family = 'Bold \"Family\"'\nbold_is_bright");
    has("letter_spacing = 100000002004087734272.0\n");
    has("opacity = nan\n");
    has("max_tab_width = inf\ntab_padding = -inf\n");
    // No preset line; byte colours as sub-tables after the colours table.
    has("\n[colors]\nforeground = \"#ffffff\"\n\n[colors.background]\nr = 1\ng = 2\nb = 3\n\n"
        "[colors.bright_white]\nr = 255\ng = 255\nb = 254\n\n[mouse]\n");
    has("word_chars = \"it's \\\\ \\\"x\\\"\\n\"\nurl_detection = true\n\n[bell]");
    has("audio = false\naudio_command = \"paplay\"\n");
    has("[keybinds]\nF11 = \"fullscreen\"\n\"a\\\"b\" = \"x\"\n\"ctrl+shift+c\" = \"copy\"\n");
    EXPECT_EQ(text->find("url_modifier"), std::string::npos);

    // One argument is written inline. Two switch to one element per line with a trailing comma.
    c.general.shell_args = {"-l", "-i"};
    has("");
    auto two = c.serialize();
    ASSERT_TRUE(two);
    EXPECT_NE(two->find("shell_args = [\n    \"-l\",\n    \"-i\",\n]\n"), std::string::npos);
}

// A path that is not UTF-8 cannot be written. TOML integers are signed 64-bit, so a u64 of 2^63 is
// refused while 2^63 - 1 is written.
TEST(TomlWriter, Failures) {
    Config c;
    c.general.working_directory = std::filesystem::path("/tmp/\xff");
    ASSERT_FALSE(c.serialize());
    EXPECT_EQ(c.serialize().error(), "path contains invalid UTF-8 characters");
    Config big;
    big.terminal.scrollback_lines = 9223372036854775808ull;
    ASSERT_FALSE(big.serialize());
    EXPECT_EQ(big.serialize().error(), "out-of-range value for u64 type");
    big.terminal.scrollback_lines = 9223372036854775807ull;
    EXPECT_TRUE(big.serialize());
}

// Edge values must survive a write and a read unchanged. They include control characters and tabs
// in arguments, a non-ASCII title and an empty term and url_modifier. They also include the
// largest writable u64, colour text that is not a hex colour, and keybinds with an empty key or
// quotes in the key.
TEST(TomlWriter, WriteThenReadGivesTheSameConfiguration) {
    Config c;
    c.general.shell = "/usr/bin/fish";
    c.general.shell_args = {"-l", "it's", "tab\there", "\x01"};
    c.general.working_directory = "/home/u/src";
    c.general.vsync = true;
    c.font = {"Fira Code", 11.5f, "Fira Bold", std::nullopt, true, true, 0.3f, -1.25f};
    c.window = {"tïtle 'q'", "cls", {4, 4294967295u}, 120, 40, 0.9f, true};
    c.terminal.scrollback_lines = 9223372036854775807ull;
    c.terminal.term = "";
    c.colors.preset = "nord";
    c.colors.overrides.cursor = Color::rgb(0, 128, 255);
    c.colors.overrides.red = Color::hex("not-a-colour");
    c.mouse.url_modifier = "";
    c.bell.visual_duration_ms = 0;
    c.tab_bar.background = {0.1f, 0.2f, 0.3f, 0.4f};
    c.tab_bar.position = "bottom";
    c.keybinds.entries = {{"ctrl+shift+c", "copy"}, {"", "none"}, {"alt+\"", "new_tab"}, {"x'y", "y\\z"}};
    auto text = c.serialize();
    ASSERT_TRUE(text);
    EXPECT_EQ(read(*text), c) << *text;

    // Reading default_toml gives the defaults back. SHELL is pinned because both sides depend on
    // it.
    test::ScopedEnv shell("SHELL", "/bin/zsh");
    EXPECT_EQ(read(default_toml), Config::default_config());
}

// Each case starts from the defaults and applies its change. An integer is accepted where a float
// is expected, and a float is rounded to float precision, overflowing to inf. A section given as
// an array fills its fields in order. A date or time in place of a section is accepted and leaves
// that section at its defaults. Colour text is not validated, and array elements past the expected
// count are dropped.
TEST(TomlReader, AcceptedDocuments) {
    test::ScopedEnv shell("SHELL", "/bin/zsh");
    const Config defaults;
    struct Case {
        const char* name;
        const char* text;
        std::function<void(Config&)> change;  // applied to the defaults
    } cases[] = {
        {"empty", "", [](Config&) {}},
        {"unknown table", "[plugins]\nx = 1\ny = [1, \"a\"]\n", [](Config&) {}},
        {"unknown keys everywhere", "top = 1\n[font]\nweight = 'bold'\n[colors]\nsomething = [1]\n"
                                    "Foreground = 5\n[colors.cursor]\nr = 1\ng = 2\nb = 3\nalpha = 'x'\n",
         [](Config& c) { c.colors.overrides.cursor = Color::rgb(1, 2, 3); }},
        {"integer size", "[font]\nsize = 14\n", [](Config&) {}},
        {"float size rounded", "[font]\nsize = 0.1\n", [](Config& c) { c.font.size = 0.1f; }},
        {"special floats", "[window]\nopacity = nan\n[font]\nline_spacing = -inf\n",
         [](Config& c) {
             c.window.opacity = std::nanf("");
             c.font.line_spacing = -std::numeric_limits<float>::infinity();
         }},
        {"huge float", "[font]\nsize = 1e300\n", [](Config& c) { c.font.size = std::numeric_limits<float>::infinity(); }},
        {"bell with audio", "[bell]\naudio = true\n", [](Config& c) { c.bell.audio = true; }},
        {"tab bar height", "[tab_bar]\nheight = 30\n", [](Config& c) { c.tab_bar.height = 30; }},
        {"window as array", "window = [\"T\", \"C\"]\n",
         [](Config& c) {
             c.window.title = "T";
             c.window.class_ = "C";
         }},
        {"general as long array", "general = [\"/bin/fish\", [], \"/w\", true, \"debug\", 1, 2]\n",
         [](Config& c) {
             c.general.shell = "/bin/fish";
             c.general.working_directory = "/w";
             c.general.vsync = true;
             c.general.log_level = "debug";
         }},
        {"inline and dotted", "font = { family = \"Mono\" }\nwindow.rows = 50\n",
         [](Config& c) {
             c.font.family = "Mono";
             c.window.rows = 50;
         }},
        {"section as date-time", "font = 1979-05-27T07:32:00Z\ncolors = 1979-05-27\nbell = 07:32:00\n",
         [](Config&) {}},
        {"colors without preset", "[colors]\nbackground = \"#000000\"\n",
         [](Config& c) { c.colors.overrides.background = Color::hex("#000000"); }},
        {"inline rgb with extra key", "[colors]\nforeground = { r = 255, g = 0, b = 0, a = 7 }\n",
         [](Config& c) { c.colors.overrides.foreground = Color::rgb(255, 0, 0); }},
        {"colour text unvalidated", "[colors]\npreset = \"bogus\"\nred = \"zz\"\n",
         [](Config& c) {
             c.colors.preset = "bogus";
             c.colors.overrides.red = Color::hex("zz");
         }},
        {"five-element colour", "[tab_bar]\nbackground = [1, 0.5, 0, 1, 9]\n",
         [](Config& c) { c.tab_bar.background = {1.0f, 0.5f, 0.0f, 1.0f}; }},
        {"padding with extra", "[window]\npadding = [3, 4, 5]\n", [](Config& c) { c.window.padding = {3, 4}; }},
        {"limits", "[window]\ncolumns = 4294967295\n[terminal]\nscroll_lines = 9223372036854775807\n",
         [](Config& c) {
             c.window.columns = 4294967295u;
             c.terminal.scroll_lines = 9223372036854775807ull;
         }},
        {"keybinds kept unvalidated", "[keybinds]\n\"ctrl+shift+c\" = \"frobnicate\"\nx = \"\"\n",
         [](Config& c) { c.keybinds.entries = {{"ctrl+shift+c", "frobnicate"}, {"x", ""}}; }},
        {"crlf", "[font]\r\nfamily = \"A\"\r\n", [](Config& c) { c.font.family = "A"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config expected = defaults;
        c.change(expected);
        Config got = read(c.text);
        // NaN never equals itself. A NaN opacity is therefore checked with isnan, and both sides
        // are set to 0 before the whole Config is compared.
        if (std::isnan(expected.window.opacity)) {
            EXPECT_TRUE(std::isnan(got.window.opacity));
            got.window.opacity = expected.window.opacity = 0;
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(TomlReader, RejectedDocuments) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[window]\ncolumns = 80.0\n",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | columns = 80.0\n"
         "  |           ^^^^\n"
         "invalid type: floating point `80.0`, expected u32\n"},
        {"[terminal]\nscrollback_lines = -1\n",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | scrollback_lines = -1\n"
         "  |                    ^^\n"
         "invalid value: integer `-1`, expected u64\n"},
        {"font = \"big\"\n",
         "TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | font = \"big\"\n"
         "  |        ^^^^^\n"
         "invalid type: string \"big\", expected struct FontConfig\n"},
        // Columns count characters, not bytes.
        {"[window]\ntitle = \"é\"; rows = 1\n",
         "TOML parse error at line 2, column 12\n"
         "  |\n"
         "2 | title = \"é\"; rows = 1\n"
         "  |            ^\n"},
        {"colors = [1, 2]\n",
         "TOML parse error at line 1, column 10\n"
         "  |\n"
         "1 | colors = [1, 2]\n"
         "  |          ^^^^^^\n"
         "invalid type: sequence, expected struct ColorsConfig\n"},
        {"[colors]\nforeground = [255, 0, 0]\n",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | foreground = [255, 0, 0]\n"
         "  |              ^^^^^^^^^^^\n"
         "data did not match any variant of untagged enum Color\n"},
        {"\n\n\n\n\n\n\n\n\n[colors]\ncursor = { r = 1, g = 2 }\n",
         "TOML parse error at line 11, column 10\n"
         "   |\n"
         "11 | cursor = { r = 1, g = 2 }\n"
         "   |          ^^^^^^^^^^^^^^^^\n"
         "data did not match any variant of untagged enum Color\n"},
        {"[tab_bar]\nactive_fg = [1, 1, 1]\n",
         "TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | active_fg = [1, 1, 1]\n"
         "  |             ^^^^^^^^^\n"
         "invalid length 3, expected an array of length 4\n"},
        {"[general]\nshell_args = [\"a\", 2]\n",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | shell_args = [\"a\", 2]\n"
         "  |                    ^\n"
         "invalid type: integer `2`, expected a string\n"},
        {"[window]\npadding = [1]\n",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | padding = [1]\n"
         "  |           ^^^\n"
         "invalid length 1, expected a tuple of size 2\n"},
        {"[bell]\nvisual_duration_ms = 4294967296\n",
         "TOML parse error at line 2, column 22\n"
         "  |\n"
         "2 | visual_duration_ms = 4294967296\n"
         "  |                      ^^^^^^^^^^\n"
         "invalid value: integer `4294967296`, expected u32\n"},
        {"window = [\"t\", 5]\n",
         "TOML parse error at line 1, column 16\n"
         "  |\n"
         "1 | window = [\"t\", 5]\n"
         "  |                ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"[keybinds]\nx = 1\n",
         "TOML parse error at line 2, column 5\n"
         "  |\n"
         "2 | x = 1\n"
         "  |     ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"[mouse]\ncopy_on_select = \"yes\"\n",
         "TOML parse error at line 2, column 18\n"
         "  |\n"
         "2 | copy_on_select = \"yes\"\n"
         "  |                  ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        // A value spanning lines is marked to the end of its first line.
        {"[tab_bar]\nbackground = [\n  1,\n]\n",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | background = [\n"
         "  |              ^\n"
         "invalid length 1, expected an array of length 4\n"},
    };
    for (const auto& c : cases) {
        auto config = from_toml(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_TRUE(config.error().starts_with(c.message)) << config.error() << "--- for:\n" << c.text;
    }
}

// For syntax errors only the head, the final newline and a caret are checked. Each known section
// set to true must name its struct in the reason, for example font and FontConfig.
TEST(TomlReader, SyntaxErrorsAndSectionTexts) {
    struct Case {
        const char* text;
        const char* head;  // the position lines
    } cases[] = {
        {"[font]\nsize = 1\nsize = 2\n", "TOML parse error at line 3, column "},     // duplicate key
        {"[font]\n[font]\n", "TOML parse error at line 2, column "},                  // table twice
        {"a = \"unterminated\n", "TOML parse error at line 1, column "},
        {"[window\n", "TOML parse error at line 1, column "},
    };
    for (const auto& c : cases) {
        auto config = from_toml(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_TRUE(config.error().starts_with(c.head)) << config.error();
        EXPECT_TRUE(config.error().ends_with("\n")) << config.error();
        EXPECT_NE(config.error().find("^"), std::string::npos) << config.error();
    }
    for (auto [section, text] : {std::pair{"general", "GeneralConfig"}, {"font", "FontConfig"},
                                 {"window", "WindowConfig"}, {"terminal", "TerminalConfig"},
                                 {"colors", "ColorsConfig"}, {"mouse", "MouseConfig"}, {"bell", "BellConfig"},
                                 {"tab_bar", "TabBarConfig"}}) {
        auto config = from_toml(fmt::format("{} = true\n", section));
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().ends_with(fmt::format("invalid type: boolean `true`, expected struct {}\n", text)))
            << config.error();
    }
}

TEST(TomlReader, FirstBadValueInDocumentOrderIsReported) {
    auto config = from_toml("[window]\nrows = 'x'\ncolumns = 'y'\n");
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("line 2"), std::string::npos) << config.error();
    // In colors the preset is read before any colour, wherever it stands.
    config = from_toml("[colors]\nred = 5\npreset = 5\n");
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("line 3"), std::string::npos) << config.error();
}

// Writing again drops unknown keys and tables. The integer size 18 comes back as 18.0, so the text
// differs from default_toml in that line only.
TEST(TomlReader, PrintingAFileShowsOnlyKnownKeys) {
    test::ScopedEnv shell("SHELL", "/bin/zsh");
    Config c = read("[font]\nsize = 18\nweight = 3\n[extra]\nx = 1\n");
    auto text = c.serialize();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("weight"), std::string::npos);
    EXPECT_EQ(text->find("extra"), std::string::npos);
    std::string expected(default_toml);
    // 11 is the length of "size = 14.0".
    expected.replace(expected.find("size = 14.0"), 11, "size = 18.0");
    EXPECT_EQ(*text, expected);
}

// Files that stopped toml++ in an assertion or an unreachable path: each is an ordinary
// parse error with the place of the offending character.
TEST(TomlReader, LibraryChecksBecomeParseErrors) {
    // Each input is read as raw bytes from the malformed directory under KELVANE_SOURCE_DIR. Where
    // a column is given it points at the offending character. Some cases check only the line, or
    // just the head.
    struct Case {
        const char* file;
        const char* first_line;
    };
    const Case cases[] = {
        {"dollar-key.toml", "TOML parse error at line 1, column 2\n"},
        {"dollar-key-fuzzed.toml", "TOML parse error at line 1, column 2\n"},
        {"triple-bracket.toml", "TOML parse error at line 1, column 3\n"},
        {"nonascii-after-float.toml", "TOML parse error at line 2, column "},
        {"nonascii-after-integer.toml", "TOML parse error at line 1, column "},
        {"nonascii-after-string.toml", "TOML parse error at line 2, column "},
        {"nonascii-after-value-fuzzed.toml", "TOML parse error at line "},
    };
    auto dir = std::filesystem::path(std::getenv("KELVANE_SOURCE_DIR")) / "kelvane/src/config/tests/malformed";
    for (const auto& c : cases) {
        std::ifstream in(dir / c.file, std::ios::binary);
        ASSERT_TRUE(in) << c.file;
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto config = from_toml(text);
        ASSERT_FALSE(config) << c.file;
        EXPECT_TRUE(config.error().starts_with(c.first_line)) << c.file << "\n" << config.error();
    }
    // The full message for a small case: the caret under $ at column 2, and the character named in
    // the reason.
    EXPECT_EQ(from_toml("[$x]\n").error(),
              "TOML parse error at line 1, column 2\n"
              "  |\n"
              "1 | [$x]\n"
              "  |  ^\n"
              "unexpected character '$'\n");
}

}  // namespace
}  // namespace kelvane::config
