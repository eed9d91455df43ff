#pragma once

// The command line of kelvane.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

struct Cli {
    std::optional<std::filesystem::path> config;        // -c, --config CONFIG
    std::optional<std::string> command;                 // -e, --command COMMAND
    std::optional<std::string> working_directory;       // --working-directory WORKING_DIRECTORY
    std::optional<std::string> title;                   // --title TITLE (read, no effect)
    std::optional<float> font_size;                     // --font-size FONT_SIZE
    bool vsync = false;                                 // --vsync
    bool print_config = false;                          // --print-config

    // The parsed arguments, or the exit status once the parser has printed: 0 for
    // help and version (to `out`), 2 for a usage error (error and usage to `err`).
    static std::expected<Cli, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
};

// A 32-bit float in the usual decimal forms ("18", "-1.5", ".5", "5.", "1e3") or
// inf, infinity, nan in any case; nothing for anything else (blanks included).
std::optional<float> parse_float(std::string_view text);

}  // namespace kelvane
