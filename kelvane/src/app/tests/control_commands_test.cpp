// Control commands, queued Lua commands, sessions and the window-free key actions
// against a bare TabManager.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/core/actions.hpp"
#include "app/core/commands.hpp"
#include "tests/support/log_file.hpp"
#include "ui/tests/panes_helpers.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using kelvane_ipc::Command;
using kelvane_ipc::Response;
using config::runtime::Session;
using config::runtime::SessionSplit;
using config::runtime::SessionTab;
using config::runtime::TerminalCommand;
using config::keybinds::Action;
using pty::unix::max_queued_input;
using pty::unix::WriteError;
using ui::manager::TabManager;
using ui::split::Direction;
using ui::split::SplitDirection;

bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CommandsTest : public ui::testing::ShellTest {
protected:
    CommandsTest() {
        // Every pane appends its start directory to `dirs`, then sleeps without
        // reading its input.
        shell = home.script("sleeper", "pwd >> '" + (home.path() / "dirs").string() + "'\nexec sleep 60");
        auto made = TabManager::create(shell, 80, width, 8.0f, 16.0f, height, std::nullopt);
        if (!made) throw std::runtime_error(made.error().message());
        tabs.emplace(std::move(*made));
        tabs->relayout(width, height).value();
    }

    CommandTarget target() {
        return CommandTarget{
            .tabs = *tabs,
            .width = width,
            .height = height,
            .working_directory = working_directory,
            .load_session = [this](const std::string& name) -> std::expected<void, Error> {
                sessions_asked.push_back(name);
                if (name == "bad") return std::unexpected(Error("boom", Error("inner cause")));
                return {};
            },
            .reload = [this] { ++reloads; },
            .running = running,
        };
    }

    Response run(Command command) {
        CommandTarget t = target();
        return execute_command(t, command);
    }

    std::expected<void, Error> apply(std::vector<TerminalCommand> commands) {
        CommandTarget t = target();
        return apply_terminal_commands(t, std::move(commands));
    }

    // The start directories of the panes made so far, in order.
    std::vector<std::string> dirs(std::size_t count) {
        std::vector<std::string> lines;
        eventually([&] {
            lines.clear();
            std::istringstream in(home.read("dirs"));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= count;
        });
        return lines;
    }

    ui::tab::Tab& active() { return tabs->tabs.at(tabs->active_tab); }

    // A new tab whose program takes raw input and never reads it, so that the kernel
    // stops taking bytes once its buffer is full; its pane is focused.
    ui::pane::Pane& deaf_pane() {
        const std::string ready = (home.path() / "deaf.ready").string();
        const std::string previous = std::exchange(tabs->shell, home.script("deaf", "stty raw -echo\n: > '" + ready + "'\nexec sleep 60"));
        std::filesystem::remove(ready);
        EXPECT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
        tabs->shell = previous;
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
        return *tabs->focused_pane_mut();
    }

    // Queues input for a pane that does not read until `queued` bytes wait.
    static void fill(pty::unix::Pty& pty, std::size_t queued) {
        ASSERT_TRUE(pty.write_all(std::string(1 << 20, 'x')));
        // The kernel moves a little more into the line discipline shortly after.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(pty.flush_pending());
        ASSERT_TRUE(pty.write_all(std::string(queued - pty.pending_input(), 'x')));
        ASSERT_EQ(pty.pending_input(), queued);
    }

    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::string shell;
    std::optional<std::string> working_directory;
    std::optional<TabManager> tabs;
    std::vector<std::string> sessions_asked;
    int reloads = 0;
    bool running = true;
};

TEST(DirectionWords, ControlAndLuaReadings) {
    struct Case {
        std::string_view word;
        std::optional<SplitDirection> control;
        SplitDirection lua;
    };
    for (const Case& c : {Case{"h", SplitDirection::Horizontal, SplitDirection::Horizontal},
                          Case{"Horizontal", SplitDirection::Horizontal, SplitDirection::Horizontal},
                          Case{"V", SplitDirection::Vertical, SplitDirection::Vertical},
                          Case{"vertical", SplitDirection::Vertical, SplitDirection::Vertical},
                          Case{"down", std::nullopt, SplitDirection::Vertical},
                          Case{"diagonal", std::nullopt, SplitDirection::Vertical}}) {
        EXPECT_EQ(control_split_direction(c.word), c.control) << c.word;
        EXPECT_EQ(lua_split_direction(c.word), c.lua) << c.word;
    }
    struct Focus {
        std::string_view word;
        std::optional<Direction> control;
        Direction lua;
    };
    for (const Focus& c : {Focus{"UP", Direction::Up, Direction::Up}, Focus{"down", Direction::Down, Direction::Down},
                           Focus{"Left", Direction::Left, Direction::Left},
                           Focus{"right", Direction::Right, Direction::Right},
                           Focus{"north", std::nullopt, Direction::Right}, Focus{"", std::nullopt, Direction::Right}}) {
        EXPECT_EQ(control_focus_direction(c.word), c.control) << c.word;
        EXPECT_EQ(lua_focus_direction(c.word), c.lua) << c.word;
    }
}

TEST_F(CommandsTest, TabCommandsAndInfo) {
    // A single tab is never closed.
    EXPECT_EQ(run(Command::CloseTab{}), Response::ok());
    EXPECT_EQ(tabs->tabs.size(), 1u);

    EXPECT_EQ(run(Command::NewTab{.cwd = std::nullopt, .exec = std::nullopt, .title = "ignored"}), Response::ok());
    ASSERT_EQ(tabs->tab_order.size(), 2u);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
    EXPECT_FALSE(active().custom_title.has_value());

    const Response info = run(Command::GetInfo{});
    EXPECT_EQ(kelvane_ipc::encode_response(info).value(),
              R"({"success":true,"data":{"height":720,"tabs":2,"width":1280}})");

    for (std::uint64_t index : {0ull, 3ull, 1ull << 33}) {
        EXPECT_EQ(run(Command::SwitchTab{index}), Response::ok()) << index;
        EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]) << index;
    }
    EXPECT_EQ(run(Command::SwitchTab{1}), Response::ok());
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);
    EXPECT_EQ(run(Command::PrevTab{}), Response::ok());  // wraps to the last
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
    EXPECT_EQ(run(Command::NextTab{}), Response::ok());  // wraps to the first
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);

    EXPECT_EQ(run(Command::CloseTab{}), Response::ok());
    EXPECT_EQ(tabs->tabs.size(), 1u);
}

TEST_F(CommandsTest, SplitFocusAndClosePanes) {
    EXPECT_EQ(run(Command::Split{.direction = "diagonal", .cwd = {}, .exec = {}}),
              Response::failure("Invalid direction: diagonal"));
    EXPECT_EQ(active().panes.size(), 1u);

    EXPECT_EQ(run(Command::Split{.direction = "Horizontal", .cwd = {}, .exec = {}}), Response::ok());
    ASSERT_EQ(active().panes.size(), 2u);
    const auto& left = active().panes.at(0);
    const auto& right = active().panes.at(1);
    EXPECT_EQ(left.y, right.y);
    EXPECT_LT(left.x, right.x);
    EXPECT_EQ(active().focused, 1u);
    // Laid out at once: the new pane has its half of the window.
    EXPECT_EQ(right.terminal.cols, left.terminal.cols);

    EXPECT_EQ(run(Command::FocusPaneDirection{"north"}), Response::failure("Invalid direction: north"));
    EXPECT_EQ(active().focused, 1u);
    EXPECT_EQ(run(Command::FocusPaneDirection{"LEFT"}), Response::ok());
    EXPECT_EQ(active().focused, 0u);

    EXPECT_EQ(run(Command::ClosePane{}), Response::ok());
    ASSERT_EQ(active().panes.size(), 1u);
    EXPECT_EQ(active().panes.begin()->second.x, 0u);
    EXPECT_EQ(active().panes.begin()->second.width, width);
}

TEST_F(CommandsTest, WorkingDirectoriesOfNewTabsAndSplits) {
    const std::filesystem::path a = home.path() / "a", b = home.path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    working_directory = a.string();

    // new_tab: its own cwd, else the process's directory (never the configured one);
    // split: its own cwd, else the configured one.
    // Each pane has written its line before the next one starts.
    const std::vector<std::pair<Command, std::string>> cases = {
        {Command::NewTab{.cwd = {}, .exec = {}, .title = {}}, std::filesystem::current_path().string()},
        {Command::NewTab{.cwd = b.string(), .exec = {}, .title = {}}, b.string()},
        {Command::Split{.direction = "v", .cwd = {}, .exec = {}}, a.string()},
        {Command::Split{.direction = "v", .cwd = b.string(), .exec = {}}, b.string()},
    };
    ASSERT_EQ(dirs(1).size(), 1u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(run(cases[i].first), Response::ok()) << i;
        const auto lines = dirs(i + 2);
        ASSERT_EQ(lines.size(), i + 2) << i;
        EXPECT_EQ(lines.back(), cases[i].second) << i;
    }
}

TEST_F(CommandsTest, OtherCommands) {
    EXPECT_EQ(run(Command::NewWindow{}), Response::failure("Not implemented"));
    EXPECT_EQ(run(Command::ResizePane{.direction = "up", .amount = 3}), Response::failure("Not implemented"));
    EXPECT_EQ(run(Command::Ping{}), Response::ok());

    EXPECT_EQ(run(Command::LoadSession{"work"}), Response::ok());
    // Only the outermost message of the error.
    EXPECT_EQ(run(Command::LoadSession{"bad"}), Response::failure("Failed to load session: boom"));
    EXPECT_EQ(sessions_asked, (std::vector<std::string>{"work", "bad"}));

    EXPECT_EQ(run(Command::Reload{}), Response::ok());
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(running);
    EXPECT_EQ(run(Command::Quit{}), Response::ok());
    EXPECT_FALSE(running);
}

TEST_F(CommandsTest, SendTextReachesTheFocusedPaneUnchanged) {
    const std::string input = (home.path() / "input").string();
    const std::string recorder = home.script("recorder", "stty raw -echo\n: > '" + input + ".ready'\nexec cat > '" + input + "'");
    ASSERT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
    // The recorder runs in a split of the second tab; the first tab's pane must get nothing.
    tabs->shell = recorder;
    ASSERT_TRUE(tabs->split_vertical_with_command(std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(input + ".ready"); }));

    EXPECT_EQ(run(Command::SendText{"ls"}), Response::ok());
    EXPECT_EQ(run(Command::SendText{"\x1b[A|"}), Response::ok());
    EXPECT_TRUE(eventually([&] { return home.read("input") == "ls\x1b[A|"; })) << home.read("input");
}

TEST_F(CommandsTest, SendTextToAPaneThatDoesNotReadFailsOnceTheBoundIsReached) {
    ui::pane::Pane& pane = *tabs->focused_pane_mut();
    const std::string chunk(60 * 1024, 'x');
    Response last = Response::ok();
    int sent = 0;
    while (last.success && sent < 100) {
        last = run(Command::SendText{chunk});
        if (last.success) ++sent;
    }
    EXPECT_EQ(last, Response::failure(fmt::format(
                        "Failed to send text: the pane is not reading its input ({} bytes are waiting)",
                        pane.pty.pending_bytes())));
    EXPECT_LE(pane.pty.pending_input(), max_queued_input);
    EXPECT_GT(pane.pty.pending_input() + chunk.size(), max_queued_input);
    EXPECT_GE(sent, 60);
}

// A Lua send_text refused when it is carried out shows in the log, ends its batch,
// and is no error of the terminal's.
TEST_F(CommandsTest, RefusedLuaSendTextIsLoggedAndEndsTheBatch) {
    test::LogFile log("error");
    ui::pane::Pane& pane = deaf_pane();
    fill(pane.pty, max_queued_input - 10);
    const auto before = tabs->tabs.size();
    auto applied = apply({TerminalCommand::SendText{.pane_id = std::nullopt, .text = std::string(11, 'y')},
                          TerminalCommand::NewTab{}});
    EXPECT_TRUE(applied.has_value());
    EXPECT_EQ(tabs->tabs.size(), before) << "the rest of the batch is dropped";
    EXPECT_EQ(log.count("ERROR kelvane::app: Lua send_text to pane 0 refused (11 bytes): the pane is not reading"), 1u)
        << log.text();
    EXPECT_EQ(pane.pty.pending_input(), max_queued_input - 10);
}

// A refused write is logged once per burst and lets the loop go on; any other failed
// write ends it.
TEST(SettleWrite, RefusalsAreLoggedOtherFailuresReturned) {
    test::LogFile log("error");
    struct Case {
        WriteError::Kind kind;
        bool first;
        bool ends_loop;
        std::size_t logged;
    };
    for (const Case& c : {Case{WriteError::Kind::Refused, true, false, 1}, Case{WriteError::Kind::Refused, false, false, 0},
                          Case{WriteError::Kind::Closed, true, false, 1}, Case{WriteError::Kind::Io, true, true, 0}}) {
        const auto before = log.count("ERROR");
        const pty::unix::Pty::Written written = std::unexpected(WriteError{c.kind, Error("why"), 12, c.first});
        auto settled = settle_write(written, 3, "a paste");
        EXPECT_EQ(!settled.has_value(), c.ends_loop) << static_cast<int>(c.kind);
        if (!settled) {
            EXPECT_EQ(settled.error().message(), "why");
        }
        EXPECT_EQ(log.count("ERROR") - before, c.logged) << static_cast<int>(c.kind) << c.first;
    }
    EXPECT_EQ(log.count("Could not write a paste (12 bytes) to pane 3: why"), 2u) << log.text();
    EXPECT_TRUE(settle_write({}, 3, "a paste").has_value());
}

// A paste goes in whole with its markers or not at all: with about 3 MiB queued for
// a program that stopped reading, a paste that fits only without its end marker is
// refused, one that fits with both is queued.
TEST_F(CommandsTest, APasteIsAdmittedOrRefusedWithItsMarkers) {
    EXPECT_EQ(paste_bytes("a\x1b[201~b", true), "\x1b[200~ab\x1b[201~");
    EXPECT_EQ(paste_bytes("a\x1b[200~b", false), "ab");

    pty::unix::Pty& pty = deaf_pane().pty;
    fill(pty, 3 << 20);
    const std::size_t room = max_queued_input - pty.pending_input();
    const std::size_t markers = 12;

    auto refused = pty.write_all(paste_bytes(std::string(room - markers / 2, 'p'), true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriteError::Kind::Refused);
    EXPECT_EQ(pty.pending_input(), max_queued_input - room) << "not even its start marker";
    ASSERT_TRUE(pty.write_all(paste_bytes(std::string(room - markers, 'p'), true)));
    EXPECT_EQ(pty.pending_input(), max_queued_input);
}

// The key actions on tabs and panes need no window; the others are left to the App.
TEST_F(CommandsTest, PaneActionsRunAgainstTheTabs) {
    auto act = [&](const Action& action) {
        CommandTarget t = target();
        return execute_pane_action(t, action);
    };
    EXPECT_EQ(act(Action::Copy), false);
    EXPECT_EQ(act(Action::IncreaseFontSize), false);

    EXPECT_EQ(act(Action::SplitHorizontal), true);
    ASSERT_EQ(active().panes.size(), 2u);
    EXPECT_EQ(active().panes.at(1).width + active().panes.at(0).width, width) << "laid out";
    EXPECT_EQ(act(Action::FocusLeft), true);
    EXPECT_EQ(active().focused, 0u);
    const auto left = active().panes.at(0).width;
    EXPECT_EQ(act(Action::resize(Action::ResizeRight, 10)), true);
    EXPECT_GT(active().panes.at(0).width, left);
    EXPECT_EQ(act(Action::ClosePane), true);
    EXPECT_EQ(active().panes.size(), 1u);

    EXPECT_EQ(act(Action::NewTab), true);
    EXPECT_EQ(tabs->tabs.size(), 2u);
    EXPECT_EQ(act(Action::with_number(Action::Tab, 1)), true);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);
    EXPECT_EQ(act(Action::CloseTab), true);
    EXPECT_EQ(tabs->tabs.size(), 1u);

    // A refused send is logged, not an error.
    ui::pane::Pane& pane = deaf_pane();
    fill(pane.pty, max_queued_input);
    EXPECT_EQ(act(Action::send_text("more")), true);
    EXPECT_EQ(pane.pty.pending_input(), max_queued_input);
}

TEST_F(CommandsTest, LuaCommandsApplyInOrder) {
    std::filesystem::create_directories(home.path() / "src");
    const auto first = tabs->tab_order[0];
    ASSERT_TRUE(apply({
                          TerminalCommand::NewTab{.cwd = "~/src", .cmd = std::nullopt, .title = "build"},
                          TerminalCommand::Split{.direction = "H", .cwd = std::nullopt, .cmd = std::nullopt},
                          TerminalCommand::Split{.direction = "down", .cwd = std::nullopt, .cmd = std::nullopt},
                      })
                    .has_value());
    ASSERT_EQ(tabs->tab_order.size(), 2u);
    EXPECT_EQ(active().custom_title, "build");
    // The tab starts in ~/src, its splits in the process's directory (the panes start
    // in any order).
    const auto lines = dirs(4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), (home.path() / "src").string()), 1) << home.read("dirs");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::filesystem::current_path().string()), 3) << home.read("dirs");
    // Left pane, and the right one stacked in two.
    ASSERT_EQ(active().panes.size(), 3u);
    const auto& p0 = active().panes.at(0);
    const auto& p1 = active().panes.at(1);
    const auto& p2 = active().panes.at(2);
    EXPECT_LT(p0.x, p1.x);
    EXPECT_EQ(p1.x, p2.x);
    EXPECT_LT(p1.y, p2.y);
    EXPECT_EQ(active().focused, 2u);

    // "north" reads as right: from pane 2 nothing lies to the right, so the focus stays;
    // "left" reaches pane 0.
    ASSERT_TRUE(apply({TerminalCommand::FocusDirection{"north"}}).has_value());
    EXPECT_EQ(active().focused, 2u);
    ASSERT_TRUE(apply({TerminalCommand::FocusDirection{"left"}}).has_value());
    EXPECT_EQ(active().focused, 0u);

    // Out-of-range tab positions and unknown panes change nothing; a send to an
    // unknown pane is skipped.
    ASSERT_TRUE(apply({TerminalCommand::FocusTab{0}, TerminalCommand::FocusTab{9}, TerminalCommand::FocusPane{42},
                       TerminalCommand::SendText{.pane_id = 42, .text = "x"}})
                    .has_value());
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
    EXPECT_EQ(active().focused, 0u);
    ASSERT_TRUE(apply({TerminalCommand::FocusPane{1}}).has_value());
    EXPECT_EQ(active().focused, 1u);

    // close_pane and close_tab act on the focus, whatever id they carry.
    ASSERT_TRUE(apply({TerminalCommand::ClosePane{7}}).has_value());
    EXPECT_EQ(active().panes.size(), 2u);
    ASSERT_TRUE(apply({TerminalCommand::CloseTab{7}}).has_value());
    EXPECT_EQ(tabs->tab_order, (std::vector<ui::tab::TabId>{first}));

    ASSERT_TRUE(apply({TerminalCommand::NewTab{}, TerminalCommand::PrevTab{}}).has_value());
    EXPECT_EQ(tabs->active_tab, first);
    ASSERT_TRUE(apply({TerminalCommand::NextTab{}}).has_value());
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
}

TEST_F(CommandsTest, LuaSendTextTargetsAPaneByNumber) {
    const std::string input = (home.path() / "input").string();
    // Pane 1 of the first tab records; the focused pane of the second tab does not read.
    tabs->shell = home.script("recorder", "stty raw -echo\n: > '" + input + ".ready'\nexec cat > '" + input + "'");
    ASSERT_TRUE(tabs->split_vertical_with_command(std::nullopt, std::nullopt).has_value());
    tabs->shell = shell;
    ASSERT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(input + ".ready"); }));
    ASSERT_TRUE(apply({TerminalCommand::SendText{.pane_id = 1, .text = "x"}}).has_value());
    EXPECT_TRUE(eventually([&] { return home.read("input") == "x"; })) << home.read("input");
}

TEST_F(CommandsTest, TheFirstLuaErrorDropsTheRest) {
    auto result = apply({TerminalCommand::NextTab{}, TerminalCommand::LoadSession{"bad"}, TerminalCommand::NewTab{}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_EQ(tabs->tabs.size(), 1u);
    EXPECT_EQ(sessions_asked, std::vector<std::string>{"bad"});
}

TEST_F(CommandsTest, SessionOpensItsTabsAndKeepsTheFirstTabActive) {
    const Session session{
        .name = "dev",
        .tabs = {SessionTab{.title = "editor",
                            .cwd = home.path().string(),
                            .cmd = std::nullopt,
                            .splits = {SessionSplit{.direction = "horizontal", .cwd = {}, .cmd = {}},
                                       SessionSplit{.direction = "vertical", .cwd = {}, .cmd = {}}}},
                 SessionTab{}},
    };
    CommandTarget t = target();
    ASSERT_TRUE(open_session(t, session).has_value());
    ASSERT_EQ(tabs->tab_order.size(), 3u);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[0]);

    const auto& editor = tabs->tabs.at(tabs->tab_order[1]);
    EXPECT_EQ(editor.custom_title, "editor");
    EXPECT_FALSE(tabs->tabs.at(tabs->tab_order[2]).custom_title.has_value());
    ASSERT_EQ(editor.panes.size(), 3u);
    const auto& left = editor.panes.at(0);
    const auto& top = editor.panes.at(1);
    const auto& bottom = editor.panes.at(2);
    EXPECT_LT(left.x, top.x);
    EXPECT_EQ(top.x, bottom.x);
    EXPECT_LT(top.y, bottom.y);
    // Laid out once at the end: the panes fill the window between them.
    EXPECT_EQ(left.height, top.height + bottom.height);
    EXPECT_EQ(left.width + top.width, width);
}

}  // namespace
}  // namespace kelvane::app
