#include "kelvanectl/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include "kelvane_ipc/runtime.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvanectl {
namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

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

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::expected<Cli, int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Control kelvane terminal emulator", "kelvanectl"};
    app.set_version_flag("-V,--version", "kelvanectl 0.1.2");
    app.require_subcommand(1);

    std::string window;
    bool all = false;
    auto* window_opt = app.add_option("-w,--window", window, "Target a specific window by PID")
                           ->type_name("WINDOW")
                           ->check(decimal_validator(UINT32_MAX, "unsigned 32-bit integer"));
    app.add_flag("-a,--all", all, "Send command to all running kelvane instances");

    auto* list = app.add_subcommand("list", "List all running kelvane instances");

    std::string new_tab_cwd, new_tab_exec, new_tab_title;
    auto* new_tab = app.add_subcommand("new-tab", "Create a new tab");
    auto* new_tab_cwd_opt = new_tab->add_option("--cwd", new_tab_cwd, "Working directory")->type_name("CWD");
    auto* new_tab_exec_opt =
        new_tab->add_option("-e,--exec", new_tab_exec, "Command to run after shell starts")->type_name("EXEC");
    auto* new_tab_title_opt = new_tab->add_option("-t,--title", new_tab_title, "Tab title")->type_name("TITLE");

    auto* close_tab = app.add_subcommand("close-tab", "Close the current tab");
    auto* next_tab = app.add_subcommand("next-tab", "Switch to next tab");
    auto* prev_tab = app.add_subcommand("prev-tab", "Switch to previous tab");

    std::string index;
    auto* tab = app.add_subcommand("tab", "Switch to a specific tab (1-indexed)");
    tab->add_option("INDEX", index, "Tab number (1-indexed)")
        ->required()
        ->type_name("")
        ->check(decimal_validator(UINT64_MAX, "unsigned 64-bit integer"));

    bool horizontal = false;
    std::string split_cwd, split_exec;
    auto* split = app.add_subcommand("split", "Split the focused pane");
    split->add_flag("-H,--horizontal", horizontal, "Split horizontally (side-by-side)");
    auto* split_cwd_opt = split->add_option("--cwd", split_cwd, "Working directory")->type_name("CWD");
    auto* split_exec_opt =
        split->add_option("-e,--exec", split_exec, "Command to run after shell starts")->type_name("EXEC");

    std::string session;
    auto* load_session = app.add_subcommand("load-session", "Load a named session from config");
    load_session->add_option("NAME", session, "Session name")->required()->type_name("");

    auto* close_pane = app.add_subcommand("close-pane", "Close the focused pane");

    std::string direction;
    auto* focus = app.add_subcommand("focus", "Focus pane in direction");
    focus->add_option("DIRECTION", direction, "Direction: up, down, left, right")->required()->type_name("");

    std::string text;
    auto* send = app.add_subcommand("send", "Send text to the focused pane");
    send->add_option("TEXT", text, "Text to send")->required()->type_name("");

    auto* info = app.add_subcommand("info", "Get terminal info");
    auto* reload = app.add_subcommand("reload", "Reload configuration");
    auto* quit = app.add_subcommand("quit", "Quit kelvane");

    std::vector<std::string> help_topic;
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic, "The subcommand whose help to print")->type_name("");

    if (argc <= 1) {
        err << app.help();
        return std::unexpected(2);
    }
    try {
        for (int i = 1; i < argc; ++i) {
            if (!kelvane::util::is_valid_utf8(argv[i])) {
                throw CLI::ConversionError("invalid UTF-8 was detected in one or more arguments");
            }
        }
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e, out, err);
        return std::unexpected(status == 0 ? 0 : 2);
    }

    if (*help) {
        CLI::App* topic = &app;
        std::string usage_name = app.get_name();
        for (const auto& name : help_topic) {
            try {
                topic = topic->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                err << "error: unrecognized subcommand '" << name << "'\nRun with --help for more information.\n";
                return std::unexpected(2);
            }
            usage_name += " " + name;
        }
        // Straight to the formatter: App::help would describe the "help" subcommand itself.
        out << topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
        return std::unexpected(0);
    }

    Cli cli;
    cli.all = all;
    if (window_opt->count() > 0) {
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
