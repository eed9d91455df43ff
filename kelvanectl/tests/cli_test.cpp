/*
 * Tests parse_cli on argument lists: the wire form of each subcommand's request, the --all and
 * --window target options, and the status and text of usage errors, help and version output. Each
 * case goes through parse, which prepends the program name and captures both output streams, so a
 * test checks what was printed as well as the result.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kelvanectl/src/cli.hpp"

using kelvanectl::Cli;
using kelvanectl::parse_cli;

namespace {

// The result of one parse: the Cli, or the exit status parse_cli returned instead of one, plus
// what it wrote to each stream.
struct Parsed {
    std::expected<Cli, int> cli;
    std::string out, err;
};

// words is taken by value so the program name can be inserted. The c_str pointers stay valid
// because words outlives the call to parse_cli.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kelvanectl");
    std::vector<const char*> argv;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    std::ostringstream out, err;
    auto cli = parse_cli(static_cast<int>(argv.size()), argv.data(), out, err);
    return {std::move(cli), out.str(), err.str()};
}

}  // namespace

TEST(KelvanectlCli, RequestsSentForEachSubcommand) {
    struct Case {
        std::vector<std::string> words;
        const char* wire;
    } cases[] = {
        {{"new-tab"}, R"({"cmd":"new_tab","cwd":null,"exec":null,"title":null})"},
        {{"new-tab", "--cwd", "~/x", "-e", "ls -l", "-t", "T"}, R"({"cmd":"new_tab","cwd":"~/x","exec":"ls -l","title":"T"})"},
        {{"new-tab", "--title=a b"}, R"({"cmd":"new_tab","cwd":null,"exec":null,"title":"a b"})"},
        {{"close-tab"}, R"({"cmd":"close_tab"})"},
        {{"next-tab"}, R"({"cmd":"next_tab"})"},
        {{"prev-tab"}, R"({"cmd":"prev_tab"})"},
        {{"tab", "0"}, R"({"cmd":"switch_tab","index":0})"},
        {{"tab", "18446744073709551615"}, R"({"cmd":"switch_tab","index":18446744073709551615})"},
        {{"split"}, R"({"cmd":"split","direction":"vertical","cwd":null,"exec":null})"},
        {{"split", "-H", "--cwd", "/tmp"}, R"({"cmd":"split","direction":"horizontal","cwd":"/tmp","exec":null})"},
        {{"split", "--horizontal", "-e", ""}, R"({"cmd":"split","direction":"horizontal","cwd":null,"exec":""})"},
        {{"load-session", "dev"}, R"({"cmd":"load_session","name":"dev"})"},
        {{"close-pane"}, R"({"cmd":"close_pane"})"},
        {{"focus", "sideways"}, R"({"cmd":"focus_pane_direction","direction":"sideways"})"},
        {{"send", "ls\\n"}, R"({"cmd":"send_text","text":"ls\\n"})"},
        {{"send", "--", "-x"}, R"({"cmd":"send_text","text":"-x"})"},
        {{"send", "--", "-5"}, R"({"cmd":"send_text","text":"-5"})"},
        {{"send", "-"}, R"({"cmd":"send_text","text":"-"})"},
        {{"new-tab", "-tx=y"}, R"({"cmd":"new_tab","cwd":null,"exec":null,"title":"x=y"})"},
        {{"send", " a\"\x01 "}, R"({"cmd":"send_text","text":" a\"\u0001 "})"},
        {{"info"}, R"({"cmd":"get_info"})"},
        {{"reload"}, R"({"cmd":"reload"})"},
        {{"quit"}, R"({"cmd":"quit"})"},
    };
    // value_or("?") turns a failed encoding into a plain mismatch instead of an exception from
    // dereferencing.
    for (const auto& c : cases) {
        auto p = parse(c.words);
        ASSERT_TRUE(p.cli.has_value()) << c.words[0] << ": " << p.err;
        auto request = kelvanectl::to_request(p.cli->command);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(kelvane_ipc::encode_command(*request).value_or("?"), c.wire);
    }
    // list parses, but to_request gives it no request to send.
    EXPECT_FALSE(kelvanectl::to_request(parse({"list"}).cli->command).has_value());
}

// Target options come before the subcommand. --window=042 reads as 42, and 0 and 4294967295 are
// accepted here even though no running instance can have them.
TEST(KelvanectlCli, TargetOptions) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::uint32_t> window;
        bool all;
    } cases[] = {
        {{"info"}, std::nullopt, false},
        {{"-a", "list"}, std::nullopt, true},
        {{"--all", "-w", "7", "quit"}, 7, true},
        {{"-w", "0", "info"}, 0, false},
        {{"--window", "4294967295", "info"}, 4294967295u, false},
        {{"--window=042", "info"}, 42, false},
    };
    for (const auto& c : cases) {
        auto p = parse(c.words);
        ASSERT_TRUE(p.cli.has_value()) << c.words[0] << ": " << p.err;
        EXPECT_EQ(p.cli->window, c.window);
        EXPECT_EQ(p.cli->all, c.all);
    }
}

// No case yields a Cli. Status 2 is a usage error written to standard error, and status 0 is help
// or version written to standard output; the other stream must stay empty. An unknown option is
// reported even when -h, -V or --help stands before or after it. An empty expected text checks
// only the status and the empty stream.
TEST(KelvanectlCli, UsageErrorsHelpAndVersion) {
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* out;  // expected in standard output, or in standard error for status 2
    } cases[] = {
        {{}, 2, "Usage: kelvanectl"},
        {{"-a"}, 2, "subcommand"},
        {{"list", "-a"}, 2, "-a"},
        {{"info", "--window", "42"}, 2, "--window"},
        {{"-w", "-5", "info"}, 2, "'-5'"},
        {{"-w=5", "info"}, 2, "'-w=5'"},
        {{"send", "-5"}, 2, "'-5'"},
        {{"split", "-e=ls"}, 2, "'-e=ls'"},
        {{"--bogus", "-h"}, 2, "'--bogus'"},
        {{"-h", "--bogus"}, 2, "'--bogus'"},
        {{"--bogus", "-V"}, 2, "'--bogus'"},
        {{"info", "--bogus", "--help"}, 2, "'--bogus'"},
        {{"tab", "x", "--help"}, 2, "INDEX"},
        {{"tab", "--help"}, 0, "Tab number (1-indexed)"},
        {{"-w", "4294967296", "info"}, 2, "not a decimal unsigned 32-bit integer"},
        {{"-w", "0x10", "info"}, 2, "not a decimal"},
        {{"-w", " 5", "info"}, 2, "not a decimal"},
        {{"-w"}, 2, "--window"},
        {{"tab", "x"}, 2, "INDEX"},
        {{"tab", "-1"}, 2, ""},
        {{"tab", "18446744073709551616"}, 2, "not a decimal unsigned 64-bit integer"},
        {{"tab"}, 2, "INDEX"},
        {{"send", "-x"}, 2, ""},
        {{"send", "a", "b"}, 2, "b"},
        {{"focus"}, 2, "DIRECTION"},
        {{"load-session"}, 2, "NAME"},
        {{"nope"}, 2, ""},
        {{"inf"}, 2, ""},
        {{"new-tab", "--cw", "/x"}, 2, "--cw"},
        {{"send", "\xff"}, 2, "UTF-8"},
        {{"help", "nope"}, 2, "nope"},
        {{"--help"}, 0, "Subcommands:"},
        {{"-h"}, 0, "Control kelvane terminal emulator"},
        {{"help"}, 0, "Send command to all running kelvane instances"},
        {{"help", "split"}, 0, "Usage: kelvanectl split"},
        {{"split", "--help"}, 0, "Split horizontally (side-by-side)"},
        {{"-V"}, 0, "kelvanectl 0.1.2"},
        {{"--version"}, 0, "0.1.2"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.words);
        // Label for failure messages: the first one or two words, or "(none)" for an empty
        // argument list.
        std::string what = c.words.empty() ? "(none)" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        ASSERT_FALSE(p.cli.has_value()) << what;
        EXPECT_EQ(p.cli.error(), c.status) << what;
        // Status decides which stream must hold the expected text: standard output for 0, standard
        // error otherwise.
        const std::string& text = c.status == 0 ? p.out : p.err;
        EXPECT_NE(text.find(c.out), std::string::npos) << what << ": " << text;
        EXPECT_EQ(c.status == 0 ? p.err : p.out, "") << what;
    }
}

// One line that names the first word nobody took, with the hint.
TEST(KelvanectlCli, UsageErrorNamesTheUnexpectedWord) {
    // The whole standard error is compared here. The hint points at the subcommand's help when the
    // unexpected word came after a subcommand, and at the top-level help otherwise.
    struct Case {
        std::vector<std::string> words;
        const char* err;
    } cases[] = {
        {{"lst"}, "error: unrecognized subcommand 'lst'; try 'kelvanectl --help' for more information\n"},
        {{"info", "--window", "42"},
         "error: unexpected argument '--window' found; try 'kelvanectl info --help' for more information\n"},
        {{"-a", "--bogus", "info", "42"},
         "error: unexpected argument '--bogus' found; try 'kelvanectl --help' for more information\n"},
        {{"info", "reload"},
         "error: unexpected argument 'reload' found; try 'kelvanectl info --help' for more information\n"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.words);
        ASSERT_FALSE(p.cli.has_value()) << c.words[0];
        EXPECT_EQ(p.cli.error(), 2);
        EXPECT_EQ(p.err, c.err);
    }
}
