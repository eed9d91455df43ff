// Control commands against a bare TabManager, and the direction words of control and
// Lua commands side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/core/actions.hpp"
#include "app/tests/commands_fixture.hpp"
#include "tests/support/log_file.hpp"

namespace kelvane::app {
namespace {

// Each word gets both readings. The control reading gives nullopt for a word it does not know, so
// the caller can reply with a failure. The Lua reading always gives a direction: Vertical for an
// unknown split word and Right for an unknown focus word, the empty word included. Case does not
// matter on either side, as 'V', 'Horizontal', 'UP' and 'Left' show.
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

// The fixture starts with one tab. That is why the first CloseTab replies ok and leaves the tab in
// place, while the last CloseTab, with two tabs open, goes through.
TEST_F(CommandsTest, TabCommandsAndInfo) {
    // A single tab is never closed.
    EXPECT_EQ(run(Command::CloseTab{}), Response::ok());
    EXPECT_EQ(tabs->tabs.size(), 1u);

    // NewTab's title is dropped. The new tab becomes active and is second in tab_order, yet it
    // carries no custom title.
    EXPECT_EQ(run(Command::NewTab{.cwd = std::nullopt, .exec = std::nullopt, .title = "ignored"}), Response::ok());
    ASSERT_EQ(tabs->tab_order.size(), 2u);
    EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]);
    EXPECT_FALSE(active().custom_title.has_value());

    const Response info = run(Command::GetInfo{});
    // The info data carries the fixture's window size, 1280 by 720, and the tab count. Here the
    // keys come out in alphabetical order.
    EXPECT_EQ(kelvane_ipc::encode_response(info).value(),
              R"({"success":true,"data":{"height":720,"tabs":2,"width":1280}})");

    // SwitchTab counts from one. Index 0, an index past the end (3 with two tabs) and one beyond
    // 32 bits are all answered ok and leave the second tab active.
    for (std::uint64_t index : {0ull, 3ull, 1ull << 33}) {
        EXPECT_EQ(run(Command::SwitchTab{index}), Response::ok()) << index;
        EXPECT_EQ(tabs->active_tab, tabs->tab_order[1]) << index;
    }
    // Index 1 is the first tab, tab_order[0].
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
    // An unknown direction is refused before any pane is made, so the tab keeps its single pane.
    EXPECT_EQ(run(Command::Split{.direction = "diagonal", .cwd = {}, .exec = {}}),
              Response::failure("Invalid direction: diagonal"));
    EXPECT_EQ(active().panes.size(), 1u);

    // 'Horizontal' puts the new pane beside the old one, with the same y and a larger x. Focus
    // moves to the new pane, index 1.
    EXPECT_EQ(run(Command::Split{.direction = "Horizontal", .cwd = {}, .exec = {}}), Response::ok());
    ASSERT_EQ(active().panes.size(), 2u);
    const auto& left = active().panes.at(0);
    const auto& right = active().panes.at(1);
    EXPECT_EQ(left.y, right.y);
    EXPECT_LT(left.x, right.x);
    EXPECT_EQ(active().focused, 1u);
    // Laid out at once: the new pane has its half of the window.
    EXPECT_EQ(right.terminal.cols, left.terminal.cols);

    // A refused focus word leaves focus where it was. 'LEFT' then shows that control focus words
    // ignore case.
    EXPECT_EQ(run(Command::FocusPaneDirection{"north"}), Response::failure("Invalid direction: north"));
    EXPECT_EQ(active().focused, 1u);
    EXPECT_EQ(run(Command::FocusPaneDirection{"LEFT"}), Response::ok());
    EXPECT_EQ(active().focused, 0u);

    // The focused left pane is closed, and the survivor takes the whole width from x 0.
    EXPECT_EQ(run(Command::ClosePane{}), Response::ok());
    ASSERT_EQ(active().panes.size(), 1u);
    EXPECT_EQ(active().panes.begin()->second.x, 0u);
    EXPECT_EQ(active().panes.begin()->second.width, width);
}

TEST_F(CommandsTest, WorkingDirectoriesOfNewTabsAndSplits) {
    const std::filesystem::path a = home.path() / "a", b = home.path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    // working_directory plays the configured directory. Splits without a cwd of their own must
    // start in a, while new tabs without one must not.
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
    // The starting pane gives the first line. Each case adds one pane, so after case i there are i
    // + 2 lines, and the last one is that case's directory.
    ASSERT_EQ(dirs(1).size(), 1u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(run(cases[i].first), Response::ok()) << i;
        const auto lines = dirs(i + 2);
        ASSERT_EQ(lines.size(), i + 2) << i;
        EXPECT_EQ(lines.back(), cases[i].second) << i;
    }
}

TEST_F(CommandsTest, OtherCommands) {
    // Both commands get the same refusal reply.
    EXPECT_EQ(run(Command::NewWindow{}), Response::failure("Not implemented"));
    EXPECT_EQ(run(Command::ResizePane{.direction = "up", .amount = 3}), Response::failure("Not implemented"));
    EXPECT_EQ(run(Command::Ping{}), Response::ok());

    EXPECT_EQ(run(Command::LoadSession{"work"}), Response::ok());
    // Only the outermost message of the error.
    EXPECT_EQ(run(Command::LoadSession{"bad"}), Response::failure("Failed to load session: boom"));
    // Both names reach the fixture's loader in order, the failing one included.
    EXPECT_EQ(sessions_asked, (std::vector<std::string>{"work", "bad"}));

    // The fixture's reload succeeds the first time and fails the second. Both calls are counted,
    // and neither failure stops the program.
    EXPECT_EQ(run(Command::Reload{}), Response::ok());
    EXPECT_EQ(run(Command::Reload{}), Response::failure("Failed to reload: Failed to parse config.toml: bad"));
    EXPECT_EQ(reloads, 2);
    EXPECT_TRUE(running);
    // Quit replies ok and clears running.
    EXPECT_EQ(run(Command::Quit{}), Response::ok());
    EXPECT_FALSE(running);
}

TEST_F(CommandsTest, SendTextReachesTheFocusedPaneUnchanged) {
    const std::string input = (home.path() / "input").string();
    // The recorder switches its terminal to raw mode without echo, so bytes pass unaltered. It
    // then creates the .ready file and copies all later input into the input file.
    const std::string recorder = home.script("recorder", "stty raw -echo\n: > '" + input + ".ready'\nexec cat > '" + input + "'");
    ASSERT_TRUE(tabs->new_tab_with_command(width, height, std::nullopt, std::nullopt).has_value());
    // The recorder runs in a split of the second tab; the first tab's pane must get nothing.
    tabs->shell = recorder;
    ASSERT_TRUE(tabs->split_vertical_with_command(std::nullopt, std::nullopt).has_value());
    // A send made before the .ready file exists could reach the terminal while it still echoes or
    // edits lines.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(input + ".ready"); }));

    EXPECT_EQ(run(Command::SendText{"ls"}), Response::ok());
    // An escape sequence passes as plain bytes, and the two sends arrive joined in order.
    EXPECT_EQ(run(Command::SendText{"\x1b[A|"}), Response::ok());
    EXPECT_TRUE(eventually([&] { return home.read("input") == "ls\x1b[A|"; })) << home.read("input");
}

TEST_F(CommandsTest, SendTextToAPaneThatDoesNotReadFailsOnceTheBoundIsReached) {
    // A program in line mode lets the kernel take and drop what it does not read, as
    // fast as the kernel gets to it; a raw one stops the kernel once its buffer is full.
    ui::pane::Pane& pane = deaf_pane();
    // The pane's program must still be running, or a refusal could come from an ended pane instead
    // of a full queue.
    ASSERT_FALSE(pane.pty.try_wait().ended());
    // The chunks are 60 KiB each and at most 100 are sent. The loop stops at the first refused
    // send.
    const std::string chunk(60 * 1024, 'x');
    Response last = Response::ok();
    int sent = 0;
    while (last.success && sent < 100) {
        last = run(Command::SendText{chunk});
        if (last.success) ++sent;
    }
    // The reply carries the byte count the pty reports as pending at that moment.
    EXPECT_EQ(last, Response::failure(fmt::format(
                        "Failed to send text: the pane is not reading its input ({} bytes are waiting)",
                        pane.pty.pending_bytes())));
    // Together these show the bound was reached: pending input is within max_queued_input, yet one
    // more chunk would pass it.
    EXPECT_LE(pane.pty.pending_input(), max_queued_input);
    EXPECT_GT(pane.pty.pending_input() + chunk.size(), max_queued_input);
    // At least 60 chunks, 3600 KiB, must have been taken before the first refusal.
    EXPECT_GE(sent, 60);
    // Refusing input does not end the pane's program.
    EXPECT_FALSE(pane.pty.try_wait().ended());
}

// Every writer of a full pane logs its own refusal once per burst: a control send
// refused first takes no other writer's line.
TEST_F(CommandsTest, EachWriterLogsItsOwnRefusalOncePerBurst) {
    test::LogFile log("error");
    ui::pane::Pane& pane = deaf_pane();
    // Filling to ten bytes below the bound makes any 11-byte write one byte too many.
    fill(pane.pty, max_queued_input - 10);
    const std::string text(11, 't');
    const std::string id = std::to_string(pane.id);
    // Each writer pairs the exact line it must log with a call that makes one refused write.
    struct Writer {
        std::string line;
        std::function<void()> write;
    };
    // Only the control send reports the refusal to its caller. The typed input, the paste and the
    // Lua send_text are each expected to come back true even when refused.
    const Writer writers[] = {
        {"Could not write control text (11 bytes) to pane " + id,
         [&] { EXPECT_FALSE(run(Command::SendText{text}).success); }},
        {"Could not write typed input (11 bytes) to pane " + id,
         [&] { EXPECT_TRUE(settle_write(pane.pty.write_all(text), pane.id, "typed input")); }},
        {"Could not write a paste (11 bytes) to pane " + id,
         [&] {
             EXPECT_TRUE(settle_write(pane.pty.write_all(text, pty::unix::Writer::Paste), pane.id, "a paste"));
         }},
        {"Lua send_text to pane " + id + " refused (11 bytes)",
         [&] { EXPECT_TRUE(apply({TerminalCommand::SendText{.pane_id = std::nullopt, .text = text}})); }},
    };
    std::size_t logged = 0;
    // Each writer writes twice in a row, yet its line must appear once. The ERROR count grows by
    // exactly one per writer, so an earlier writer's line never covers a later one.
    for (const Writer& w : writers) {
        w.write();
        w.write();
        EXPECT_EQ(log.count(w.line), 1u) << w.line << "\n" << log.text();
        EXPECT_EQ(log.count(" ERROR "), ++logged) << log.text();
    }
    // None of the refused writes left bytes in the queue.
    EXPECT_EQ(pane.pty.pending_input(), max_queued_input - 10);
}

}  // namespace
}  // namespace kelvane::app
