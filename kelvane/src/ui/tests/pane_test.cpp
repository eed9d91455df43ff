/*
 * Drives real child processes through Pane over a pseudo-terminal and checks the geometry handed
 * to the pty, the one-shot start-up command and where shell output lands in the grid. Each test
 * builds a Pane through make, often with a recorder script as the shell so that every byte the
 * pane writes to the child ends up in $HOME/input. The tests then pump the pty with the helpers
 * until a condition holds. The start-up command is sent at most once: on a prompt after the
 * device-attributes query has been answered, or when check_startup_deadline reaches its deadline.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "tests/support/log_file.hpp"
#include "ui/tests/panes_helpers.hpp"

namespace kelvane::ui::testing {
namespace {

using pane::Pane;

// Exact bytes the terminal writes back to the child after a device-attributes query; the recorder
// stores them ahead of the start-up command, so the expected input file is this reply followed by
// the command and a newline.
constexpr std::string_view da1_reply = "\x1b[?64;1;2;6;9;15;18;21;22c";

class PaneTest : public ShellTest {
protected:
    // Builds pane 3 with the given shell and optional start-up command, by default an 80x24 grid
    // in a 640x384 pixel area. A failed construction becomes an exception carrying the error
    // message, so a test stops instead of dereferencing an empty result.
    Pane make(const std::string& shell, std::optional<std::string> command, std::uint32_t cols = 80,
              std::uint32_t rows = 24, std::uint32_t width = 640, std::uint32_t height = 384) {
        auto p = Pane::new_with_command(3, shell, cols, rows, width, height, std::nullopt, std::move(command));
        if (!p) {
            throw std::runtime_error(p.error().message());
        }
        return std::move(*p);
    }

    // A "shell" that records every byte it receives in $HOME/input.
    std::string recorder(const std::string& before) {
        // Turning echo off stops the tty from copying received bytes back as output, and exec
        // makes cat the process reading the pty, so the file holds exactly what the pane wrote
        // after the before commands ran.
        return home.script("recorder", "stty -echo\n" + before + "\nexec cat > \"$HOME/input\"");
    }
};

// A width of 70000 does not fit the 16-bit ws_xpixel field, so the pty sees 70000 - 65536 = 4464
// while the pane keeps the full value.
TEST_F(PaneTest, NewPaneGeometryGoesToThePty) {
    // 0 columns stay 0 until a relayout; pixel sizes are cut to 16 bits.
    Pane p = make("/bin/true", std::nullopt, 0, 24, 70000, 384);
    EXPECT_EQ(p.id, 3u);
    EXPECT_EQ(p.terminal.cols, 0u);
    EXPECT_EQ(p.terminal.rows, 24u);
    EXPECT_EQ(p.width, 70000u);
    EXPECT_EQ(p.x, 0u);
    EXPECT_FALSE(p.focused);
    EXPECT_FALSE(p.startup_command.has_value());
    winsize ws{};
    ASSERT_EQ(::ioctl(p.pty.master(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 24);
    EXPECT_EQ(ws.ws_col, 0);
    EXPECT_EQ(ws.ws_xpixel, 70000 - 65536);
    EXPECT_EQ(ws.ws_ypixel, 384);
    // Polls every 2 ms until /bin/true has ended, so the test does not finish with the child still
    // running.
    while (!p.pty.try_wait().ended()) {
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(PaneTest, StartupCommandOnPromptAfterDeviceAttributesArrivesOnce) {
    const auto before = std::chrono::steady_clock::now();
    // The script sends a device-attributes query and then a prompt mark, so both the pane's reply
    // and the command reach the input file.
    Pane p = make(recorder(R"(printf '\033[c\033]133;A\007')"), "ls");
    ASSERT_TRUE(p.startup_command.has_value());
    EXPECT_EQ(p.startup_command->text, "ls");
    // The deadline lies at least one second after the pane was made.
    EXPECT_GE(p.startup_command->deadline, before + 1s);

    // A prompt before the device-attributes answer sends nothing.
    p.terminal.input("\x1b]133;A\x07");
    p.on_prompt_ready();
    ASSERT_TRUE(p.startup_command.has_value());

    // Pumping reads the query, writes the reply, sees the prompt and only then sends ls.
    ASSERT_TRUE(pump_until(p, [&] { return home.read("input").ends_with("ls\n"); }));
    EXPECT_TRUE(p.terminal.da1_seen);
    EXPECT_FALSE(p.startup_command.has_value());
    // Later prompts and the passed deadline send nothing more.
    const auto later = std::chrono::steady_clock::now() + 5s;
    p.terminal.input("\x1b]133;A\x07");
    for (int i = 0; i < 10; ++i) {
        // A time five seconds ahead puts every pass past the deadline, which must not send the
        // command again.
        pump(p, later);
        std::this_thread::sleep_for(20ms);
    }
    // One reply and one ls, in that order, prove the command went exactly once.
    EXPECT_EQ(home.read("input"), std::string(da1_reply) + "ls\n");
}

// At the deadline the command goes whether or not a device-attributes query came;
// the log says which.
TEST_F(PaneTest, StartupCommandAtTheDeadline) {
    struct Case {
        const char* before;
        bool da1;
        const char* logged;
    };
    // One case gives a prompt without any query, the other a query without any prompt; neither
    // meets both conditions, so only the deadline can send the command.
    const Case cases[] = {
        {R"(printf '\033]133;A\007')", false, "Sent startup command at the deadline, without a DA1 query"},
        {R"(printf '\033[c')", true, "Sent startup command after DA1 + deadline"},
    };
    for (const Case& c : cases) {
        // Captures debug-level log lines for this case so the sending path can be counted.
        test::LogFile log("debug");
        Pane p = make(recorder(c.before), "echo hi");
        std::string out;
        // Waits for the script's first output so that da1_seen reflects what it sent.
        ASSERT_TRUE(pump_until(p, [&] { return !out.empty(); }, &out)) << c.before;
        EXPECT_EQ(p.terminal.da1_seen, c.da1);
        ASSERT_TRUE(p.startup_command.has_value()) << "the prompt alone did not send it";

        const auto deadline = p.startup_command->deadline;
        // One millisecond early keeps the command pending; at the deadline itself it is sent, so
        // reaching the deadline exactly counts as passed.
        p.check_startup_deadline(deadline - 1ms);
        ASSERT_TRUE(p.startup_command.has_value());
        p.check_startup_deadline(deadline);
        EXPECT_FALSE(p.startup_command.has_value());
        ASSERT_TRUE(pump_until(p, [&] { return home.read("input").ends_with("echo hi\n"); })) << c.before;
        // Each case logs its own message exactly once and no other send message.
        EXPECT_EQ(log.count(c.logged), 1u) << log.text();
        EXPECT_EQ(log.count("Sent startup command"), 1u) << log.text();
    }
}

// A reset of the terminal (the reset action, or ESC c from the program) starts a
// fresh Terminal; the pane still knows that the query was answered.
TEST_F(PaneTest, ResetKeepsTheAnsweredDeviceAttributesQuery) {
    for (const bool from_program : {false, true}) {
        Pane p = make(recorder(R"(printf '\033[c')"), "ls");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Repeats pump's steps by hand until the query is answered, handing finish_pass a time
        // just before the start-up deadline so the command cannot go out by timeout.
        while (!p.terminal.da1_seen && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{p.pty.master(), POLLIN, 0};
            ::poll(&fd, 1, 100);
            // Drains every chunk currently readable before the pass is finished.
            while (p.read_chunk() > 0) {
            }
            (void)p.finish_pass(p.startup_command->deadline - 1ms);
        }
        ASSERT_TRUE(p.terminal.da1_seen);
        if (from_program) {
            p.terminal.input("\x1b" "c");
        } else {
            // Simulates the reset action by replacing the terminal with a fresh one of the same
            // size.
            p.terminal = terminal::Terminal(p.terminal.cols, p.terminal.rows);
        }
        // The new terminal has forgotten the query, so only the pane can still know it was
        // answered.
        EXPECT_FALSE(p.terminal.da1_seen);
        p.terminal.input("\x1b]133;A\x07");
        pump(p);
        // The prompt alone now sends the command, just as with the original terminal.
        EXPECT_FALSE(p.startup_command.has_value()) << from_program;
        // Exactly one reply and one command reach the child, so the reset did not cause a second
        // answer.
        ASSERT_TRUE(pump_until(p, [&] { return home.read("input") == std::string(da1_reply) + "ls\n"; }));
    }
}

// Forcing the deadline types the command into /bin/sh; 42mark appears only if the shell evaluated
// the arithmetic, since the echoed line itself contains 6*7.
TEST_F(PaneTest, StartupCommandRunsInARealShell) {
    Pane p = make("/bin/sh", "echo $((6*7))mark");
    p.check_startup_deadline(p.startup_command->deadline);
    std::string out;
    ASSERT_TRUE(pump_until(p, [&] { return out.find("42mark") != std::string::npos; }, &out)) << out;
    for (int i = 0; i < 10; ++i) {
        out += pump(p, std::chrono::steady_clock::now() + 5s);
        std::this_thread::sleep_for(20ms);
    }
    // find and rfind agree only when the marker occurs once, so the later passes past the deadline
    // did not resend.
    EXPECT_EQ(out.find("42mark"), out.rfind("42mark")) << out;
}

// Output of a real login shell lands in the pane's grid with its colours, for bash and dash.
TEST_F(PaneTest, ShellOutputLandsInTheGrid) {
    // In each shell the command prints red in colour index 1, resets, then prints ok.
    for (const char* shell : {"/bin/bash", "/bin/dash"}) {
        Pane p = make(shell, "printf '\\033[31mred\\033[0m ok\\n'");
        p.check_startup_deadline(p.startup_command->deadline);
        // The output may follow a prompt on the same row when the typed line was echoed first.
        auto find_red = [&]() -> const terminal::Cell* {
            for (std::size_t r = 0; r < p.terminal.grid.rows(); ++r) {
                const auto& cells = p.terminal.grid.line(r).cells;
                // Scans each row for the six cells r, e, d, space, o, k; the bound c + 6 <= size
                // keeps c + 5 in range.
                for (std::size_t c = 0; c + 6 <= cells.size(); ++c) {
                    if (cells[c].c == U'r' && cells[c + 1].c == U'e' && cells[c + 2].c == U'd' &&
                        cells[c + 3].c == U' ' && cells[c + 4].c == U'o' && cells[c + 5].c == U'k') {
                        return &cells[c];
                    }
                }
            }
            return nullptr;
        };
        std::string out;
        ASSERT_TRUE(pump_until(p, [&] { return find_red() != nullptr; }, &out)) << shell << ": " << out;
        const terminal::Cell* red = find_red();
        // Cells 0 and 2 hold r and d inside the coloured run; cell 4 holds o after the reset, so
        // it must have the default colour.
        EXPECT_EQ(red[0].fg, terminal::CellColor::Indexed(1)) << shell;
        EXPECT_EQ(red[2].fg, terminal::CellColor::Indexed(1)) << shell;
        EXPECT_EQ(red[4].fg, terminal::CellColor::Default) << shell;
    }
}

}  // namespace
}  // namespace kelvane::ui::testing
