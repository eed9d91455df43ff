/*
 * Turns argv into a Cli value or an exit status using CLI11, and maps each parsed subcommand to
 * the request it sends. parse_cli first rejects invalid UTF-8 and option words CLI11 would
 * misread, then runs the CLI11 parse and rewrites any error as one "error: ...; try '... --help'"
 * line on err. Only after that does it act on -h, -V and the help subcommand. Once the parse
 * succeeds, the bound locals are read back and the chosen subcommand fills one alternative of
 * Commands. to_request turns that alternative into a kelvane_ipc::Command, or into none for list.
 */
#include "kelvanectl/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include "kelvane_ipc/runtime.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvanectl {
namespace {

// One description is shared by every -h flag added through add_help, at program and subcommand
// level.
const std::string help_description = "Print this help message and exit";
const std::string version_description = "Display program version information and exit";

// Merges the lambdas given to it into one visitor, so std::visit in to_request can pick the lambda
// matching each alternative.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// Builds a CLI11 check that accepts text only when parse_decimal_u64 yields a value no greater
// than max. A non-empty returned string is the error message, and an empty one means the value
// passes. parse_cli later dereferences the same parse without checking, relying on this validator
// having passed.
CLI::Validator decimal_validator(std::uint64_t max, const char* what) {
    return CLI::Validator(
        [max, what](std::string& text) -> std::string {
            auto value = kelvane::util::parse_decimal_u64(text);
            if (!value || *value > max) {
                return "invalid value '" + text + "': not a decimal " + what;
            }
            return {};
        },
        "");
}

// A word before "--" that starts with "-" is an option; CLI11 would take "-5" for a
// positional value and "=x" for the value of "-w=x".
bool option_word_cli11_misreads(std::string_view word) {
    // For example, "-5" and "-w=x" are caught here, while "--all", "-", "-a" and "-w5" are left to
    // CLI11.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    return (word[1] >= '0' && word[1] <= '9') || (word.size() >= 3 && word[2] == '=');
}

void usage_error(std::ostream& err, const std::string& message, const std::string& context) {
    err << "error: " << message << "; try '" << context << " --help' for more information\n";
}

// Yields the bound string only when the option appeared on the line. This tells a value the user
// gave apart from the empty default of an unset variable.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::expected<Cli, int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Control kelvane terminal emulator", "kelvanectl"};
    // Help and version are plain flags, acted on only after the parse: a usage error
    // anywhere on the line wins over them (a missing argument does not).
    app.set_help_flag();
    // Pairs each app with its own -h flag in the order they are added: the program first, then
    // each subcommand. The reverse walk after parsing relies on this order to find the innermost
    // help.
    std::vector<std::pair<CLI::App*, CLI::Option*>> help_flags;
    auto add_help = [&help_flags](CLI::App* on) {
        help_flags.emplace_back(on, on->add_flag("-h,--help", help_description));
        return on;
    };
    add_help(&app);
    auto* version = app.add_flag("-V,--version", version_description);
    // Exactly one subcommand is required, so a line without one fails the parse. Help or version
    // may still override that failure below.
    app.require_subcommand(1);

    std::string window;
    bool all = false;
    // Bounding the value to UINT32_MAX here is what keeps the later static_cast to uint32_t from
    // truncating.
    auto* window_opt = app.add_option("-w,--window", window, "Target a specific window by PID")
                           ->type_name("WINDOW")
                           ->check(decimal_validator(UINT32_MAX, "unsigned 32-bit integer"));
    app.add_flag("-a,--all", all, "Send command to all running kelvane instances");

    auto* list = add_help(app.add_subcommand("list", "List all running kelvane instances"));

    std::string new_tab_cwd, new_tab_exec, new_tab_title;
    auto* new_tab = add_help(app.add_subcommand("new-tab", "Create a new tab"));
    auto* new_tab_cwd_opt = new_tab->add_option("--cwd", new_tab_cwd, "Working directory")->type_name("CWD");
    auto* new_tab_exec_opt =
        new_tab->add_option("-e,--exec", new_tab_exec, "Command to run after shell starts")->type_name("EXEC");
    auto* new_tab_title_opt = new_tab->add_option("-t,--title", new_tab_title, "Tab title")->type_name("TITLE");

    auto* close_tab = add_help(app.add_subcommand("close-tab", "Close the current tab"));
    auto* next_tab = add_help(app.add_subcommand("next-tab", "Switch to next tab"));
    auto* prev_tab = add_help(app.add_subcommand("prev-tab", "Switch to previous tab"));

    std::string index;
    auto* tab = add_help(app.add_subcommand("tab", "Switch to a specific tab (1-indexed)"));
    tab->add_option("INDEX", index, "Tab number (1-indexed)")
        ->required()
        ->type_name("")
        ->check(decimal_validator(UINT64_MAX, "unsigned 64-bit integer"));

    bool horizontal = false;
    std::string split_cwd, split_exec;
    auto* split = add_help(app.add_subcommand("split", "Split the focused pane"));
    split->add_flag("-H,--horizontal", horizontal, "Split horizontally (side-by-side)");
    auto* split_cwd_opt = split->add_option("--cwd", split_cwd, "Working directory")->type_name("CWD");
    auto* split_exec_opt =
        split->add_option("-e,--exec", split_exec, "Command to run after shell starts")->type_name("EXEC");

    std::string session;
    auto* load_session = add_help(app.add_subcommand("load-session", "Load a named session from config"));
    load_session->add_option("NAME", session, "Session name")->required()->type_name("");

    auto* close_pane = add_help(app.add_subcommand("close-pane", "Close the focused pane"));

    std::string direction;
    auto* focus = add_help(app.add_subcommand("focus", "Focus pane in direction"));
    focus->add_option("DIRECTION", direction, "Direction: up, down, left, right")->required()->type_name("");

    std::string text;
    auto* send = add_help(app.add_subcommand("send", "Send text to the focused pane"));
    send->add_option("TEXT", text, "Text to send")->required()->type_name("");

    auto* info = add_help(app.add_subcommand("info", "Get terminal info"));
    auto* reload = add_help(app.add_subcommand("reload", "Reload configuration"));
    auto* quit = add_help(app.add_subcommand("quit", "Quit kelvane"));

    std::vector<std::string> help_topic;
    auto* help = add_help(app.add_subcommand("help", "Print this message or the help of the given subcommand(s)"));
    help->add_option("COMMAND", help_topic, "The subcommand whose help to print")->type_name("");

    // A bare "kelvanectl" prints the full help to err with status 2, as a usage error rather than
    // a help request.
    if (argc <= 1) {
        err << app.help();
        return std::unexpected(2);
    }
    // UTF-8 is checked over every word first, including words after "--". An invalid word anywhere
    // therefore wins over every other error.
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (!kelvane::util::is_valid_utf8(word)) {
            usage_error(err, "invalid UTF-8 was detected in one or more arguments", app.get_name());
            return std::unexpected(2);
        }
    }
    // The scan stops at "--", so later words such as "-5" can still reach a positional like send's
    // TEXT.
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") break;
        if (option_word_cli11_misreads(word)) {
            usage_error(err, "unexpected argument '" + std::string(word) + "' found", app.get_name());
            return std::unexpected(2);
        }
    }

    // chosen is set only on the error path, so context yields e.g. "kelvanectl tab" when tab was
    // selected and "kelvanectl" otherwise.
    CLI::App* chosen = nullptr;  // the subcommand given, if any
    auto context = [&] { return chosen ? app.get_name() + " " + chosen->get_name() : app.get_name(); };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // These are the subcommands CLI11 had selected before it failed; the first one decides
        // whose help the hint names.
        auto selected = app.get_subcommands();
        chosen = selected.empty() ? nullptr : selected.front();
        // The first word nobody took: CLI11 would name them all, last first.
        if (auto extras = app.remaining(); !extras.empty()) {
            // When no subcommand was chosen and the stray word does not start with '-', it is
            // taken as an unknown subcommand name, e.g. "kelvanectl frobnicate". Otherwise it is
            // reported as an unexpected argument.
            const std::string& word = extras.front();
            if (chosen == nullptr && !word.starts_with('-')) {
                usage_error(err, "unrecognized subcommand '" + word + "'", app.get_name());
            } else {
                usage_error(err, "unexpected argument '" + word + "' found", app.get_name());
            }
            return std::unexpected(2);
        }
        // These are words left over inside the chosen subcommand, e.g. a second positional given
        // to "tab".
        if (chosen != nullptr) {
            if (auto extras = chosen->remaining(); !extras.empty()) {
                usage_error(err, "unexpected argument '" + extras.front() + "' found", context());
                return std::unexpected(2);
            }
        }
        // Only a missing argument gives way to help or version.
        bool asked = version->count() > 0;
        // asked becomes true if -V or any -h was given, at any level.
        for (const auto& [on, flag] : help_flags) asked = asked || flag->count() > 0;
        // Help or version overrides only a RequiredError, e.g. "kelvanectl tab -h" without INDEX.
        // Any other parse error is reported even when --help was given.
        if (!asked || dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) {
            // A bad value of a program option ("--window: ...") belongs to the program's help.
            std::string message = e.what();
            bool program_option = false;
            for (const CLI::Option* option : app.get_options()) {
                // CLI11 starts an option's error with that option's name and a colon. A match
                // against any program-level option points the hint at "kelvanectl --help" rather
                // than at the subcommand.
                program_option = program_option || message.starts_with(option->get_name() + ":");
            }
            usage_error(err, message, program_option ? app.get_name() : context());
            return std::unexpected(2);
        }
    }

    // Help of the innermost command that asked for it.
    for (auto it = help_flags.rbegin(); it != help_flags.rend(); ++it) {
        // Subcommand flags were added after the program's, so walking backwards makes "kelvanectl
        // -h tab -h" print tab's help.
        if (it->second->count() == 0) continue;
        CLI::App* topic = it->first;
        // The usage line names the subcommand, e.g. "kelvanectl split".
        std::string usage_name = topic == &app ? app.get_name() : app.get_name() + " " + topic->get_name();
        out << topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
        // Help and version are not commands to run, so they come back as the unexpected value 0,
        // the exit status.
        return std::unexpected(0);
    }
    // Version is checked after every help flag, so "-h -V" prints help.
    if (*version) {
        out << "kelvanectl 0.1.2\n";
        return std::unexpected(0);
    }

    // Each topic name is resolved inside the previous one: "help split" shows split's help under
    // "kelvanectl split", while an unknown name fails with status 2 and names the path resolved so
    // far.
    if (*help) {
        CLI::App* topic = &app;
        std::string usage_name = app.get_name();
        for (const auto& name : help_topic) {
            try {
                topic = topic->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                usage_error(err, "unrecognized subcommand '" + name + "'", usage_name);
                return std::unexpected(2);
            }
            usage_name += " " + name;
        }
        // Straight to the formatter: App::help would describe the "help" subcommand itself.
        out << topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
        return std::unexpected(0);
    }

    // Reached only after a successful parse with exactly one subcommand other than help. Each
    // branch tests a subcommand by whether it was given.
    Cli cli;
    cli.all = all;
    if (window_opt->count() > 0) {
        // This dereference is safe only because the window validator already accepted the same
        // text.
        cli.window = static_cast<std::uint32_t>(*kelvane::util::parse_decimal_u64(window));
    }
    if (*list) {
        cli.command.value = Commands::List{};
    } else if (*new_tab) {
        cli.command.value = Commands::NewTab{given(new_tab_cwd_opt, new_tab_cwd), given(new_tab_exec_opt, new_tab_exec),
                                             given(new_tab_title_opt, new_tab_title)};
    } else if (*close_tab) {
        cli.command.value = Commands::CloseTab{};
    } else if (*next_tab) {
        cli.command.value = Commands::NextTab{};
    } else if (*prev_tab) {
        cli.command.value = Commands::PrevTab{};
    } else if (*tab) {
        // The index is not range-checked beyond 64 bits here; 0 and values past the tab count are
        // passed on as they are.
        cli.command.value = Commands::Tab{*kelvane::util::parse_decimal_u64(index)};
    } else if (*split) {
        cli.command.value =
            Commands::Split{horizontal, given(split_cwd_opt, split_cwd), given(split_exec_opt, split_exec)};
    } else if (*load_session) {
        cli.command.value = Commands::LoadSession{session};
    } else if (*close_pane) {
        cli.command.value = Commands::ClosePane{};
    } else if (*focus) {
        cli.command.value = Commands::Focus{direction};
    } else if (*send) {
        cli.command.value = Commands::Send{text};
    } else if (*info) {
        cli.command.value = Commands::Info{};
    } else if (*reload) {
        cli.command.value = Commands::Reload{};
    } else if (*quit) {
        cli.command.value = Commands::Quit{};
    }
    return cli;
}

// One lambda per Commands alternative. std::visit needs a callable for each alternative, so adding
// a Commands type without a lambda here fails to compile.
std::optional<kelvane_ipc::Command> to_request(const Commands& command) {
    using kelvane_ipc::Command;
    return std::visit(
        overloaded{
            [](const Commands::List&) -> std::optional<Command> { return std::nullopt; },
            [](const Commands::NewTab& c) -> std::optional<Command> { return Command::NewTab{c.cwd, c.exec, c.title}; },
            [](const Commands::CloseTab&) -> std::optional<Command> { return Command::CloseTab{}; },
            [](const Commands::NextTab&) -> std::optional<Command> { return Command::NextTab{}; },
            [](const Commands::PrevTab&) -> std::optional<Command> { return Command::PrevTab{}; },
            [](const Commands::Tab& c) -> std::optional<Command> { return Command::SwitchTab{c.index}; },
            [](const Commands::Split& c) -> std::optional<Command> {
                // The split direction travels as a string: -H gives "horizontal", and its absence
                // gives "vertical".
                return Command::Split{c.horizontal ? "horizontal" : "vertical", c.cwd, c.exec};
            },
            [](const Commands::LoadSession& c) -> std::optional<Command> { return Command::LoadSession{c.name}; },
            [](const Commands::ClosePane&) -> std::optional<Command> { return Command::ClosePane{}; },
            [](const Commands::Focus& c) -> std::optional<Command> { return Command::FocusPaneDirection{c.direction}; },
            [](const Commands::Send& c) -> std::optional<Command> { return Command::SendText{c.text}; },
            [](const Commands::Info&) -> std::optional<Command> { return Command::GetInfo{}; },
            [](const Commands::Reload&) -> std::optional<Command> { return Command::Reload{}; },
            [](const Commands::Quit&) -> std::optional<Command> { return Command::Quit{}; },
        },
        command.value);
}

}  // namespace kelvanectl
