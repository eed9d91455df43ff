// kelvane end to end: build/bin/kelvane in a window on the test X servers, with a
// configuration in a temporary home, driven by xdotool and by X11 client messages.

#include <gtest/gtest.h>

#include "tests/support/e2e.hpp"
#include "tests/support/x_server.hpp"

namespace {

using namespace kelvane::e2e;

// The program's output drawn at its cells: a red background run, two green full blocks.
// `log_lines` are looked for while the instance runs: other kelvane processes on the
// machine (outside this test run) may truncate the shared log file at any time.
void expect_output_drawn(const std::string& display, std::vector<std::string> args = {},
                         std::map<std::string, std::string> env = {}, std::vector<std::string> log_lines = {}) {
    Kelvane k(display);
    k.configure("/bin/sh");
    const std::string drawn = k.dir() + "/drawn";
    const std::string script = k.script(
        "show.sh", "printf '\\033[48;2;255;0;0m     \\033[0m \\033[38;2;0;255;0m\\342\\226\\210\\342\\226\\210\\033[0m\\n'\n"
                   "echo $$ > " + drawn + "\nexec sleep 600\n");
    args.insert(args.end(), {"-e", script});
    k.start(std::move(args), std::move(env));
    auto window = k.window();
    ASSERT_TRUE(window) << k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(k.wait_file("drawn"));
    for (const auto& line : log_lines) EXPECT_TRUE(k.log_line(line)) << line << "\n" << read_file(log_path);
    const auto [cw, ch] = k.cell_size();
    ASSERT_GT(cw, 0);
    auto red_at = [&](const Image& img) { return img.at(static_cast<int>(cw * 2.5f), static_cast<int>(ch * 0.5f)); };
    std::optional<Image> img;
    // The frame after the output may still be on its way.
    eventually([&] {
        img = k.screenshot(*window);
        return img && near(red_at(*img), {255, 0, 0});
    });
    ASSERT_TRUE(img);
    EXPECT_TRUE(near(red_at(*img), {255, 0, 0})) << show(red_at(*img));
    const Rgb block = img->at(static_cast<int>(cw * 6.5f), static_cast<int>(ch * 0.5f));
    EXPECT_TRUE(near(block, {0, 255, 0})) << "glyph " << show(block);
    const Rgb empty = img->at(static_cast<int>(cw * 20.5f), static_cast<int>(ch * 3.5f));
    EXPECT_TRUE(near(empty, {0x10, 0x20, 0x30})) << "background " << show(empty);
    EXPECT_TRUE(k.running());
}

TEST(Window, ProgramOutputIsDrawnUnderAWindowManager) { expect_output_drawn(wm_display()); }

TEST(Window, ProgramOutputIsDrawnWithoutAWindowManager) {
    // No window manager configures the window: the size is the estimate, taken from
    // the window's geometry after the bounded wait. Dirty-only rendering draws it too.
    expect_output_drawn(bare_display(), {"--vsync"}, {},
                        {"INFO kelvane::app: Created window 640x384", "INFO kelvane::app: Window configured: 640x384"});
}

TEST(Window, ProgramOutputIsDrawnWithTheGlBackEnd) {
    expect_output_drawn(bare_display(), {}, {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}}, {"(backend: Gl)"});
}

TEST(Window, TypingResizingAndClosing) {
    Kelvane k(wm_display());
    k.configure("/bin/bash", "\n[tab_bar]\nshow_single_tab = true\nheight = 24\n");
    k.start();
    auto window = k.window();
    ASSERT_TRUE(window) << k.stderr_text() << read_file(log_path);
    const std::string d = k.dir();
    const auto [cw, ch] = k.cell_size();
    ASSERT_GT(cw, 0);

    // Typed text reaches the shell, shifted characters included.
    k.type_line(*window, "echo $$ typed $((6*7)) > " + d + "/typed");
    auto typed = k.wait_file("typed");
    ASSERT_TRUE(typed) << read_file(log_path);
    const pid_t shell = static_cast<pid_t>(std::stol(*typed));
    EXPECT_EQ(typed->substr(typed->find(' ')), " typed 42");
    EXPECT_EQ(read_file(log_path).find("Key press: Char('"), std::string::npos) << "typed characters are not logged";

    // Alt+5 is the built-in shortcut for a fifth tab: consumed, not sent (bash would
    // take ESC 5 as a repeat count for the next key). Ctrl+Shift+C is bound to Copy,
    // so no ^C cancels the line typed around it.
    k.key(*window, "alt+5");
    k.type_text(*window, "echo bound");
    k.key(*window, "ctrl+shift+c");
    k.type_line(*window, " > " + d + "/keys");
    auto keys = k.wait_file("keys");
    ASSERT_TRUE(keys) << read_file(log_path);
    EXPECT_EQ(*keys, "bound");

    // The first pane leaves room for the single tab's bar.
    k.type_line(*window, "stty size > " + d + "/first");
    auto first = k.wait_file("first");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::to_string(static_cast<int>((384 - 24) / ch)) + " " + std::to_string(static_cast<int>(640 / cw)));

    // A new window size reaches the shell's terminal.
    capture("DISPLAY=" + k.display() + " xdotool windowsize " + std::to_string(*window) + " 700 500");
    ASSERT_TRUE(k.log_line("Window resized to 700x500")) << read_file(log_path);
    k.type_line(*window, "stty size > " + d + "/size");
    auto size = k.wait_file("size");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size,
              std::to_string(static_cast<int>((500 - 24) / ch)) + " " + std::to_string(static_cast<int>(700 / cw)));

    auto conn = Connection::connect(k.display());
    ASSERT_TRUE(conn);
    const std::uint32_t protocols = atom(*conn, "WM_PROTOCOLS");
    const std::uint32_t delete_window = atom(*conn, "WM_DELETE_WINDOW");

    // A close request of the wrong message type is ignored; once the shell has
    // answered a command typed after it, kelvane has handled it.
    send_client_message(*conn, *window, atom(*conn, "WM_NAME"), delete_window);
    k.type_line(*window, "echo after > " + d + "/after");
    ASSERT_TRUE(k.wait_file("after"));
    EXPECT_TRUE(k.running());

    send_client_message(*conn, *window, protocols, delete_window);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
    EXPECT_TRUE(process_gone(shell)) << "the shell was ended with its pane";
    EXPECT_TRUE(k.log_line("kelvane exiting", 1s));
    EXPECT_EQ(k.stderr_text(), "");
}

// Replies to a program that does not read its input wait in the pane's queue without
// holding the loop, and reach the program once it reads.
TEST(Window, RepliesWaitForAProgramThatDoesNotRead) {
    Kelvane k(bare_display());
    k.configure("/bin/sh");
    // 10000 primary device-attribute queries: 260000 bytes of replies, far more than
    // the pseudo-terminal buffers (about 70 KB). The program then reads them all.
    const std::string d = k.dir();
    k.start({"-e", k.script("late.sh", "stty -icanon -echo\nprintf '\\033[c%.0s' $(seq 10000)\nsleep 1\n"
                                       "head -c 260000 > " + d + "/replies\nwc -c < " + d +
                                       "/replies > " + d + "/count\nexec sleep 600\n")});
    auto window = k.window();
    ASSERT_TRUE(window) << k.stderr_text();
    auto count = k.wait_file("count");
    ASSERT_TRUE(count);
    EXPECT_EQ(std::stoul(*count), 260000u) << "the queued replies were not written";
    EXPECT_EQ(read_file(k.home().path() / "replies").substr(0, 26), "\x1b[?64;1;2;6;9;15;18;21;22c");
    EXPECT_TRUE(k.running());

    auto conn = Connection::connect(k.display());
    ASSERT_TRUE(conn);
    send_client_message(*conn, *window, atom(*conn, "WM_PROTOCOLS"), atom(*conn, "WM_DELETE_WINDOW"));
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
}

// Sizes from the command line and the file that used to give a 0x0 window or a
// GPU abort start with a size that works, and say so.
TEST(Window, FontSizesThatCannotWorkFallBack) {
    struct Case {
        const char* option;  // --font-size, or nullptr for the file's size
        const char* file_size;
        const char* warning;
        const char* geometry;  // without a window manager: the estimate
    } cases[] = {
        {"0", "14.0", "Font size 0 is not a positive number, using 14", "640x384"},
        {"nan", "14.0", "Font size nan is not a positive number, using 14", "640x384"},
        {nullptr, "1e-30", "Font size 1e-30 gives cells under one pixel, using 2", "80x48"},
        {"100000", "14.0", "Font size 100000 gives a window larger than 8192 pixels, using 171", "8160x4920"},
    };
    for (const auto& c : cases) {
        Kelvane k(bare_display());
        k.home().write("config/kelvane/config.toml", std::string("[general]\nshell = \"/bin/sh\"\n[font]\n"
                                                                 "family = \"DejaVu Sans Mono\"\nsize = ") +
                                                         c.file_size + "\n[window]\ntitle = \"" + k.title() + "\"\n");
        std::vector<std::string> args = {"--vsync", "-e", k.script("idle.sh", "exec sleep 600\n")};
        if (c.option != nullptr) args.insert(args.end(), {"--font-size", c.option});
        k.start(args);
        auto window = k.window();
        ASSERT_TRUE(window) << c.warning << "\n" << k.stderr_text();
        const std::string geometry =
            capture("DISPLAY=" + k.display() + " xdotool getwindowgeometry " + std::to_string(*window));
        EXPECT_NE(geometry.find(std::string("Geometry: ") + c.geometry), std::string::npos) << geometry;
        // The log file is shared with every kelvane on the machine: the line is looked
        // for while this instance runs.
        EXPECT_TRUE(k.log_line(std::string("WARN kelvane::app: ") + c.warning)) << read_file(log_path);
        EXPECT_TRUE(k.log_line("Terminal size: ")) << read_file(log_path);
        EXPECT_TRUE(k.running()) << c.warning << "\n" << k.stderr_text();
    }
}

// A settings file that never finishes is stopped at its time limit, by the settings
// reader and by the runtime, and the terminal starts with the defaults.
TEST(Window, EndlessLuaFileStillStarts) {
    Kelvane k(wm_display());
    k.configure("/bin/sh");
    k.home().write("config/orvo/init.lua", "while true do end\n");
    k.start({"-e", k.script("idle.sh", "exec sleep 600\n")});
    ASSERT_TRUE(k.window()) << k.stderr_text();
    auto line = k.log_line("ERROR kelvane::config::runtime: Lua config error: ", 30s);
    ASSERT_TRUE(line) << read_file(log_path);
    EXPECT_TRUE(line->ends_with("init.lua:1: time limit of 3 s exceeded")) << *line;
    EXPECT_TRUE(k.running()) << k.stderr_text();
}

using kelvane::test::OwnXServer;

// Losing the X server ends kelvane through its own error path: the report, the
// control socket removed, status 1.
TEST(Window, LosingTheXServerIsAnErrorReport) {
    for (const char* backend : {"Vulkan", "Gl"}) {
        OwnXServer x;
        ASSERT_FALSE(x.display().empty()) << "no X server could be started";
        Kelvane k(x.display());
        k.configure("/bin/sh");
        std::map<std::string, std::string> env;
        if (std::string(backend) == "Gl") env["VK_ICD_FILENAMES"] = "/nonexistent/icd.json";
        k.start({}, env);
        ASSERT_TRUE(k.window()) << k.stderr_text();
        const auto socket = std::filesystem::path(k.dir()) / "kelvane" / ("kelvane-" + std::to_string(k.pid()) + ".sock");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); })) << backend;

        x.kill();
        EXPECT_EQ(k.wait_exit(), 1) << backend << ": " << k.stderr_text();
        const std::string err = k.stderr_text();
        EXPECT_TRUE(err.starts_with("Error: ")) << backend << ": " << err;
        EXPECT_EQ(err.find("XIO"), std::string::npos) << backend << ": " << err;
        EXPECT_FALSE(std::filesystem::exists(socket)) << backend;
    }
}

TEST(Window, NoXServerIsAnErrorReport) {
    Kelvane k(":4719");
    k.configure("/bin/sh");
    k.start();
    EXPECT_EQ(k.wait_exit(), 1);
    const std::string err = k.stderr_text();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find("\n\nCaused by:\n    "), std::string::npos) << err;
}

}  // namespace
