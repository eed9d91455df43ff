/*
 * Tests Cli::parse and parse_float by running the parser on argument vectors and checking either
 * the parsed fields or the exit status that comes back in the error, together with which captured
 * stream got text. A status of 0 means help or version was printed to the output stream. A status
 * of 2 means a usage error was printed to the error stream, with nothing on the output stream. The
 * cases cover option spellings, repeated or malformed options, byte checks on string values, and
 * the float syntax accepted for the font size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "app/cli.hpp"

namespace kelvane {
namespace {

// Holds one parse result along with everything Cli::parse wrote to each stream, so a test can
// check the status and the output together.
struct Parsed {
    std::expected<Cli, int> cli;
    std::string out, err;
};

// The vector is taken by value so the program name can be put in front; for example {"-h"} becomes
// an argc of 2.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kelvane");
    std::ostringstream out, err;
    auto cli = Cli::parse(static_cast<int>(args.size()), args.data(), out, err);
    // The stream contents are copied out here, before the local streams are destroyed.
    return {std::move(cli), out.str(), err.str()};
}

TEST(Cli, Options) {
    auto p = parse({"-c", "/etc/k.toml", "-e", "/bin/zsh", "--working-directory", "/srv", "--title", "T",
                    "--font-size", "18", "--vsync", "--print-config"});
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(p.cli->config, std::filesystem::path("/etc/k.toml"));
    EXPECT_EQ(p.cli->command, "/bin/zsh");
    EXPECT_EQ(p.cli->working_directory, "/srv");
    EXPECT_EQ(p.cli->title, "T");
    EXPECT_EQ(p.cli->font_size, 18.0f);
    EXPECT_TRUE(p.cli->vsync);
    EXPECT_TRUE(p.cli->print_config);

    // With no arguments, every optional field stays empty and both flags stay false.
    auto none = parse({});
    ASSERT_TRUE(none.cli);
    EXPECT_FALSE(none.cli->config || none.cli->command || none.cli->working_directory || none.cli->title ||
                 none.cli->font_size || none.cli->vsync || none.cli->print_config);

    // The '=' form takes its value as is, even a value starting with a dash such as "-x", and "0"
    // parses without any range check.
    auto forms = parse({"--config=/a", "--command=-x", "--font-size=0"});
    ASSERT_TRUE(forms.cli) << forms.err;
    EXPECT_EQ(forms.cli->config, std::filesystem::path("/a"));
    EXPECT_EQ(forms.cli->command, "-x");
    EXPECT_EQ(forms.cli->font_size, 0.0f);  // no range check here
}

TEST(Cli, HelpAndVersionExitZero) {
    for (const char* flag : {"-h", "--help"}) {
        auto p = parse({flag});
        ASSERT_FALSE(p.cli);
        EXPECT_EQ(p.cli.error(), 0);
        // Help and version text goes to the output stream, and the error stream must stay empty.
        EXPECT_NE(p.out.find("GPU-accelerated terminal emulator for hollin"), std::string::npos) << p.out;
        for (const char* text : {"-c,--config CONFIG", "Path to config file (default: ~/.config/kelvane/config.toml)",
                                 "-e,--command COMMAND", "--working-directory WORKING_DIRECTORY",
                                 "--font-size FONT_SIZE", "Use VSync-based rendering (may not work on Asahi Linux)",
                                 "Print loaded configuration and exit", "kelvane"}) {
            EXPECT_NE(p.out.find(text), std::string::npos) << text;
        }
        EXPECT_TRUE(p.err.empty());
    }
    for (const char* flag : {"-V", "--version"}) {
        auto p = parse({flag});
        ASSERT_FALSE(p.cli);
        EXPECT_EQ(p.cli.error(), 0);
        EXPECT_EQ(p.out, "kelvane 0.1.2\n");
    }
}

TEST(Cli, UsageErrorsExitTwo) {
    // Covers each case that must fail with status 2: an unknown option, a stray positional, a
    // missing or non-numeric value, a repeated -e, a value attached to a flag, and string values
    // whose bytes are rejected.
    std::vector<std::vector<const char*>> cases = {
        {"--bogus"},
        {"extra"},
        {"-c"},
        {"--font-size", "abc"},
        {"--font-size", "18px"},
        {"--font-size", " 18"},
        {"--font-size", "0x10"},
        {"--font-size", ""},
        {"-e", "a", "-e", "b"},
        {"--vsync=false"},
        {"--title", "\xff"},
        {"-e", "\xc3"},
        {"--working-directory", "\xed\xa0\x80"},  // a surrogate
    };
    for (const auto& args : cases) {
        auto p = parse(args);
        ASSERT_FALSE(p.cli) << args[0];
        EXPECT_EQ(p.cli.error(), 2) << args[0];
        EXPECT_NE(p.err.find("Usage:"), std::string::npos) << p.err;
        EXPECT_TRUE(p.out.empty());
    }
    // The configuration path may be any bytes.
    auto p = parse({"-c", "/tmp/\xff"});
    // A config value is a filesystem path, so bytes rejected for the title or command are accepted
    // here.
    ASSERT_TRUE(p.cli);
    EXPECT_EQ(p.cli->config, std::filesystem::path("/tmp/\xff"));
}

// A usage error anywhere on the line wins over help and version.
TEST(Cli, StatusOfArgumentVectors) {
    struct Case {
        std::vector<const char*> args;
        int status;  // -1: parsed
    } cases[] = {
        {{"--bogus", "-h"}, 2},
        {{"-h", "--bogus"}, 2},
        {{"--version", "--bogus"}, 2},
        {{"-h", "--font-size", "abc"}, 2},
        {{"-h", "-c"}, 2},
        {{"-V", "extra"}, 2},
        {{"-c=x"}, 2},
        {{"-e=/bin/sh", "-h"}, 2},
        {{"-5"}, 2},
        {{"--", "-h"}, 2},
        {{"-h", "-V"}, 0},
        {{"--print-config", "--help"}, 0},
        {{"-V", "-e", "/bin/sh"}, 0},
        {{"-cx"}, -1},
        {{"-c", "=x"}, -1},
        {{"--config==x"}, -1},
        {{"--font-size", "-3"}, -1},  // checked later, with the other sources
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        std::string what;
        for (const char* a : c.args) what += std::string(a) + " ";
        // Vectors marked -1 must parse; their values are checked after the loop.
        if (c.status < 0) {
            EXPECT_TRUE(p.cli) << what << p.err;
            continue;
        }
        ASSERT_FALSE(p.cli) << what;
        EXPECT_EQ(p.cli.error(), c.status) << what;
        // The stream that must stay empty depends on the status: the error stream for 0, the
        // output stream for 2.
        EXPECT_EQ(c.status == 0 ? p.err : p.out, "") << what;
    }
    // A short option takes an attached value ("-cx" gives "x"), but "-c=x" is rejected as a whole
    // argument.
    EXPECT_EQ(parse({"-cx"}).cli->config, std::filesystem::path("x"));
    EXPECT_EQ(parse({"-c", "=x"}).cli->config, std::filesystem::path("=x"));
    EXPECT_EQ(parse({"--config==x"}).cli->config, std::filesystem::path("=x"));
    EXPECT_EQ(parse({"--font-size", "-3"}).cli->font_size, -3.0f);
    // The error names the offending argument even when help came first on the line.
    EXPECT_NE(parse({"-h", "--bogus"}).err.find("error: unexpected argument '--bogus' found"), std::string::npos);
    EXPECT_NE(parse({"-c=x"}).err.find("'-c=x'"), std::string::npos);
}

TEST(Cli, FloatForms) {
    struct Case {
        const char* text;
        // An empty value means parse_float must reject the text.
        std::optional<float> value;
    } cases[] = {
        {"18", 18.0f},   {"+1.5", 1.5f},  {"-2", -2.0f},    {".5", 0.5f},   {"5.", 5.0f},
        {"1e3", 1000.0f}, {"1E-1", 0.1f}, {"2.5e+1", 25.0f}, {"0.1", 0.1f},  {"1e40", INFINITY},
        {"inf", INFINITY}, {"-Infinity", -INFINITY},
        {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
        {"1.2.3", std::nullopt}, {"0x1p3", std::nullopt}, {"18 ", std::nullopt}, {"--1", std::nullopt},
        {"infinit", std::nullopt}, {"nan(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Overflow such as "1e40" yields infinity rather than an error, while hex, trailing spaces
        // and partial words are rejected.
        EXPECT_EQ(parse_float(c.text), c.value) << c.text;
    }
    // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
    // pass.
    auto nan = parse_float("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kelvane
