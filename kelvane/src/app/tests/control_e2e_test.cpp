// kelvane end to end with kelvanectl: build/bin/kelvane in a window on the test X
// server, with HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a temporary directory,
// driven through its control socket.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/e2e.hpp"

namespace {

using namespace kelvane::e2e;

// kelvane with /bin/sh on the window manager's display.
class Instance : public Kelvane {
public:
    Instance() : Kelvane(wm_display()) {
        home().write(".profile", "PS1='$ '\n");
        configure("/bin/sh");
    }
};

std::string tabs_line(std::size_t n) { return "\"tabs\": " + std::to_string(n); }

TEST(ControlEndToEnd, ListNewTabSendAndQuit) {
    Instance k;
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
    const auto socket = std::filesystem::path(k.dir()) / "kelvane" / ("kelvane-" + std::to_string(k.pid()) + ".sock");

    CtlRun info = k.ctl({"info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find(tabs_line(1)), std::string::npos) << info.out;

    EXPECT_EQ(k.ctl({"new-tab"}).status, 0);
    info = k.ctl({"info"});
    EXPECT_NE(info.out.find(tabs_line(2)), std::string::npos) << info.out;

    // The text goes to the new tab's shell as typed.
    const CtlRun sent = k.ctl({"send", "echo sent > \"$HOME/sent\"\n"});
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(k.wait_file("sent"), "sent");

    // Failures come back as replies.
    const CtlRun bad = k.ctl({"focus", "north"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Invalid direction: north"), std::string::npos) << bad.out;

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(ControlEndToEnd, SessionsFromTheLuaFileAndTheirReload) {
    Instance k;
    const std::string work =
        "orvo.terminal.sessions = { work = { tabs = {\n"
        "  { title = 'one', cwd = '~/w', cmd = 'pwd > \"$HOME/s1\"',\n"
        "    splits = { { direction = 'horizontal', cmd = 'echo two > \"$HOME/s2\"' } } },\n"
        "} } }\n";
    k.home().write("config/orvo/init.lua", work);
    std::filesystem::create_directory(k.dir() + "/w");
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();

    EXPECT_EQ(k.ctl({"load-session", "work"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(2)), std::string::npos);
    EXPECT_EQ(k.wait_file("s1"), k.dir() + "/w");
    EXPECT_EQ(k.wait_file("s2"), "two");

    // A session added to the file is unknown (no failure) until a full reload reads
    // the file into a new runtime: the control command, then SIGHUP.
    k.home().write("config/orvo/init.lua", work + "orvo.terminal.sessions.second = { tabs = { {} } }\n");
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(2)), std::string::npos);
    EXPECT_EQ(k.ctl({"reload"}).status, 0);
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(3)), std::string::npos);

    k.home().write("config/orvo/init.lua", work + "orvo.terminal.sessions.third = { tabs = { {} } }\n");
    ASSERT_EQ(::kill(k.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
        return k.ctl({"load-session", "third"}).status == 0 && k.ctl({"info"}).out.find(tabs_line(4)) != std::string::npos;
    }));
    // The runtime was replaced, not added to: the earlier session is gone.
    EXPECT_EQ(k.ctl({"load-session", "second"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(4)), std::string::npos);

    // A Lua file that fails keeps the running runtime with its sessions, and the reply
    // says why: one that raises only in the runtime (where orvo.terminal is the API
    // table), then one that does not compile.
    const std::string lua_path = k.dir() + "/config/orvo/init.lua";
    for (const char* script : {"local api = orvo.terminal\norvo.terminal = {}\nif api then error('in the runtime') end\n",
                               "orvo.terminal = {\n"}) {
        k.home().write("config/orvo/init.lua", script);
        const CtlRun failed = k.ctl({"reload"});
        EXPECT_EQ(failed.status, 1) << script;
        EXPECT_NE(failed.out.find("Error: Failed to reload: Failed to run " + lua_path + ": "), std::string::npos)
            << failed.out;
    }
    EXPECT_EQ(k.ctl({"load-session", "third"}).status, 0);
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(5)), std::string::npos);

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
}

TEST(ControlEndToEnd, LuaKeyBindingAppliesTheQueuedCommands) {
    Instance k;
    // The top-level call waits in the queue until the first callback has run.
    k.home().write("config/orvo/init.lua",
                   "orvo.terminal.new_tab({ title = 'early' })\n"
                   "orvo.terminal.keybinds = { ['ctrl+shift+y'] = function()\n"
                   "  orvo.terminal.new_tab({ cwd = '~/w', cmd = 'pwd > \"$HOME/k\"', title = 'build' })\n"
                   "end }\n");
    std::filesystem::create_directory(k.dir() + "/w");
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
    EXPECT_NE(k.ctl({"info"}).out.find(tabs_line(1)), std::string::npos);

    ASSERT_TRUE(k.press("ctrl+shift+y"));
    EXPECT_TRUE(eventually([&] { return k.ctl({"info"}).out.find(tabs_line(3)) != std::string::npos; }));
    EXPECT_EQ(k.wait_file("k"), k.dir() + "/w");

    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 once the process is
// gone (reaped).
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A pane's program that ignores SIGHUP: closing its pane answers at once and the other
// pane is served meanwhile; the kill comes later, and the child is reaped. At exit such
// a child is still ended before kelvane returns.
TEST(ControlEndToEnd, ClosingAPaneNeverWaitsForItsChild) {
    Instance k;
    k.start();
    ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
    auto stubborn = [&](const std::string& name) -> pid_t {
        const std::string command = "trap '' HUP; echo $$ > \"$HOME/" + name + "\"; exec sleep 600";
        EXPECT_EQ(k.ctl({"split", "-e", command}).status, 0);
        const auto pid = k.wait_file(name);
        return pid ? static_cast<pid_t>(std::stol(*pid)) : -1;
    };
    const pid_t closed = stubborn("closed");
    ASSERT_GT(closed, 0);

    const auto before = std::chrono::steady_clock::now();
    const CtlRun answer = k.ctl({"close-pane"});
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(answer.status, 0) << answer.out;
    EXPECT_LT(took, 1s) << "close-pane waited for the child";
    EXPECT_EQ(process_state(closed), 'S') << "still running: the kill comes 2 s after the hang-up";
    // The remaining pane's shell is read and written while the closed one's child runs on.
    EXPECT_EQ(k.ctl({"send", "echo after > \"$HOME/after\"\n"}).status, 0);
    EXPECT_EQ(k.wait_file("after"), "after");
    EXPECT_EQ(process_state(closed), 'S') << "the other pane was served only after the kill";
    EXPECT_TRUE(eventually([&] { return process_state(closed) == 0; })) << "killed and reaped, no zombie";

    const pid_t left = stubborn("left");
    ASSERT_GT(left, 0);
    EXPECT_EQ(k.ctl({"quit"}).status, 0);
    EXPECT_EQ(k.wait_exit(), 0) << k.stderr_text();
    EXPECT_EQ(process_state(left), 0) << "ended and reaped before kelvane returned";
    if (process_state(left) != 0) ::kill(left, SIGKILL);
}

}  // namespace
