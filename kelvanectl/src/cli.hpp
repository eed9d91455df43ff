#pragma once

// kelvanectl's command line: the options, the subcommands (`Commands`) and the request
// each one sends.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "kelvane_ipc/protocol.hpp"

namespace kelvanectl {

struct Commands {
    struct List {};
    struct NewTab {
        std::optional<std::string> cwd;
        std::optional<std::string> exec;
        std::optional<std::string> title;
    };
    struct CloseTab {};
    struct NextTab {};
    struct PrevTab {};
    struct Tab {
        std::uint64_t index = 0;
    };
    struct Split {
        bool horizontal = false;
        std::optional<std::string> cwd;
        std::optional<std::string> exec;
    };
    struct LoadSession {
        std::string name;
    };
    struct ClosePane {};
    struct Focus {
        std::string direction;
    };
    struct Send {
        std::string text;
    };
    struct Info {};
    struct Reload {};
    struct Quit {};

    using Variant = std::variant<List, NewTab, CloseTab, NextTab, PrevTab, Tab, Split, LoadSession, ClosePane, Focus,
                                 Send, Info, Reload, Quit>;
    Variant value;
};

struct Cli {
    std::optional<std::uint32_t> window;
    bool all = false;
    Commands command;
};

// Parses the whole command line (argv[0] included). Help and version go to `out`;
// usage errors, and the help for an empty command line, go to `err`. On anything but
// a command to run, the result is the exit status: 0 for help and version, 2 else.
std::expected<Cli, int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The request a subcommand sends; none for "list", which makes its own.
std::optional<kelvane_ipc::Command> to_request(const Commands& command);

}  // namespace kelvanectl
