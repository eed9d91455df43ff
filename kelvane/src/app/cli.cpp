#include "app/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/util/utf8.hpp"

namespace kelvane {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

std::size_t digits(std::string_view s, std::size_t i) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
}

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
    auto* option = app.add_option_function<std::string>(
        std::string(names), [&field, convert](const std::string& value) { field = convert(value); },
        std::string(help));
    option->type_name(std::string(value_name));
    return option;
}

}  // namespace

std::optional<float> parse_float(std::string_view text) {
    std::string_view s = text;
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
        if (whole + fraction == 0) return std::nullopt;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            std::size_t exponent = digits(s, i);
            if (exponent == 0) return std::nullopt;
            i += exponent;
        }
        if (i != s.size()) return std::nullopt;
    }
    std::string copy(text);
    return std::strtof(copy.c_str(), nullptr);  // correctly rounded; overflow gives infinity
}

std::expected<Cli, int> Cli::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Cli cli;
    CLI::App app("GPU-accelerated terminal emulator for hollin", "kelvane");
    app.set_version_flag("-V,--version", "kelvane 0.1.2");
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return std::string("error: ") + e.what() + "\n\n" + a->help();
    });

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
    add_value(app, "--font-size", "FONT_SIZE", "Font size in points", cli.font_size,
              [](const std::string& v) { return *parse_float(v); })
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return parse_float(value) ? std::string() : std::string("invalid float literal");
            },
            ""));
    app.add_flag("--vsync", cli.vsync, "Use VSync-based rendering (may not work on Asahi Linux)")
        ->disable_flag_override();
    app.add_flag("--print-config", cli.print_config, "Print loaded configuration and exit")->disable_flag_override();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e, out, err);
        return std::unexpected(0);
    } catch (const CLI::CallForAllHelp& e) {
        app.exit(e, out, err);
        return std::unexpected(0);
    } catch (const CLI::CallForVersion& e) {
        app.exit(e, out, err);
        return std::unexpected(0);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return std::unexpected(2);
    }
    return cli;
}

}  // namespace kelvane
