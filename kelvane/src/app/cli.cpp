/*
 * Turns the program's arguments into a Cli value with CLI11, or into an exit status once help, the
 * version or a usage error has been printed. Cli::parse registers each option so that its callback
 * writes straight into the Cli being built. It then pre-scans the raw words for the short-option
 * "=" form that CLI11 would misread, parses, and acts on help and version only after a clean
 * parse. parse_float supplies the strict float grammar behind --font-size. The text options are
 * checked as UTF-8, while the config path is not.
 */
#include "app/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "platform/util/utf8.hpp"

namespace kelvane {

namespace {

const std::string help_description = "Print this help message and exit";
const std::string version_description = "Display program version information and exit";

// Only a is folded, and only ASCII A-Z, so b must already be lower case; the callers pass
// lower-case literals such as "inf".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

// Counts the run of ASCII digits starting at i: 0 when s[i] is not a digit or i is at the end. The
// caller advances i by the result.
std::size_t digits(std::string_view s, std::size_t i) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
}

// An empty returned string tells CLI11 the value passed; any other text is the error reported for
// the option.
CLI::Validator utf8_text() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return util::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
        },
        "");
}

// An optional value: the option keeps a text copy, the callback fills the field.
template <typename T, typename Convert>
CLI::Option* add_value(CLI::App& app, std::string_view names, std::string_view value_name, std::string_view help,
                       std::optional<T>& field, Convert convert) {
    // The callback captures field by reference, so the Cli holding it must outlive the parse; here
    // it is the local Cli being filled.
    auto* option = app.add_option_function<std::string>(
        std::string(names), [&field, convert](const std::string& value) { field = convert(value); },
        std::string(help));
    option->type_name(std::string(value_name));
    return option;
}

// "-c=x": CLI11 would take "=x" as the value; the "=" form is for long options only.
bool short_option_with_equals(std::string_view word) {
    // Matches "-c=x" and "-e=", but not "--config=x" (its second character is '-') or a bare "-c"
    // (too short).
    return word.size() >= 3 && word[0] == '-' && word[1] != '-' && word[2] == '=';
}

}  // namespace

// The text is checked against a strict grammar before strtof sees it, so forms strtof would
// otherwise accept, such as leading blanks, hexadecimal or trailing junk after a number, come back
// empty.
std::optional<float> parse_float(std::string_view text) {
    std::string_view s = text;
    // At most one sign is stripped for the checks; the full text, sign included, still goes to
    // strtof.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    bool special = equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity") ||
                   equals_ignoring_case(s, "nan");
    if (!special) {
        std::size_t i = 0;
        std::size_t whole = digits(s, i);
        i += whole;
        std::size_t fraction = 0;
        if (i < s.size() && s[i] == '.') {
            ++i;
            fraction = digits(s, i);
            i += fraction;
        }
        // Rejects input with no digit on either side of the point: "", ".", "+" and "e5" all fail
        // here.
        if (whole + fraction == 0) return std::nullopt;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            std::size_t exponent = digits(s, i);
            // An 'e' needs digits after its optional sign: "1e" and "1e+" fail, while "1e3"
            // passes.
            if (exponent == 0) return std::nullopt;
            i += exponent;
        }
        // Anything left over fails. For "-1.5e3" the checks stop exactly at the end of "1.5e3",
        // and strtof then gives -1500.
        if (i != s.size()) return std::nullopt;
    }
    std::string copy(text);
    return std::strtof(copy.c_str(), nullptr);  // correctly rounded; overflow gives infinity
}

std::expected<Cli, int> Cli::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Cli cli;
    CLI::App app("GPU-accelerated terminal emulator for hollin", "kelvane");
    // Help and version are plain flags, acted on only after a clean parse: a usage
    // error anywhere on the line wins over them.
    app.set_help_flag();
    auto* help = app.add_flag("-h,--help", help_description);
    auto* version = app.add_flag("-V,--version", version_description);

    // The configuration path may be any bytes; the texts must be UTF-8.
    add_value(app, "-c,--config", "CONFIG", "Path to config file (default: ~/.config/kelvane/config.toml)",
              cli.config, [](const std::string& v) { return std::filesystem::path(v); });
    add_value(app, "-e,--command", "COMMAND", "Command to execute instead of shell", cli.command,
              [](const std::string& v) { return v; })
        ->check(utf8_text());
    add_value(app, "--working-directory", "WORKING_DIRECTORY", "Working directory", cli.working_directory,
              [](const std::string& v) { return v; })
        ->check(utf8_text());
    add_value(app, "--title", "TITLE", "Window title", cli.title, [](const std::string& v) { return v; })
        ->check(utf8_text());
    // The conversion dereferences parse_float's result; the check attached below is what keeps
    // text parse_float refuses out.
    add_value(app, "--font-size", "FONT_SIZE", "Font size in points", cli.font_size,
              [](const std::string& v) { return *parse_float(v); })
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return parse_float(value) ? std::string() : std::string("invalid float literal");
            },
            ""));
    // disable_flag_override makes the flag refuse an attached value, so --vsync=false is an error
    // rather than a way to turn it off.
    app.add_flag("--vsync", cli.vsync, "Use VSync-based rendering (may not work on Asahi Linux)")
        ->disable_flag_override();
    app.add_flag("--print-config", cli.print_config, "Print loaded configuration and exit")->disable_flag_override();

    // Prints the message, a blank line and the full usage to err, and yields exit status 2.
    auto usage_error = [&](const std::string& message) {
        err << "error: " << message << "\n\n" << app.help();
        return std::unexpected(2);
    };
    // Runs before CLI11, so "-c=x" is reported with its own message even when other words are also
    // wrong. Words after "--" are positional and are not checked.
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") break;
        if (short_option_with_equals(word)) {
            return usage_error(fmt::format("unexpected argument '{}' found: a short option takes its value as the "
                                           "next word (-{} VALUE)",
                                           word, word[1]));
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // remaining(true) lists the words CLI11 could not assign. The first of them names the
        // error; when there are none, CLI11's own message is used.
        auto extras = app.remaining(true);
        if (!extras.empty()) {
            return usage_error(fmt::format("unexpected argument '{}' found", extras.front()));
        }
        return usage_error(e.what());
    }
    // Help is checked before version, so when both are given only the help is printed; both exit
    // with status 0.
    if (*help) {
        out << app.help();
        return std::unexpected(0);
    }
    if (*version) {
        out << "kelvane 0.1.2\n";
        return std::unexpected(0);
    }
    return cli;
}

}  // namespace kelvane
