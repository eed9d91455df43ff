#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/process/reaper.hpp"
#include "pty/signals.hpp"
#include "pty/tests/pty_helpers.hpp"

namespace kelvane::pty::testing {
namespace {

using unix::PtyError;

TEST(PtyProgram, ResolutionAndLoginName) {
    struct Case {
        std::string shell;
        std::string program;
        bool fell_back;
        std::string argv0;
    } cases[] = {
        {"bash", "bash", false, "-bash"},  // relative: never looked up before PATH
        {"/bin/sh", "/bin/sh", false, "-sh"},
        {"/usr/local/bin/kelvane-no-fish", "kelvane-no-fish", true, "-kelvane-no-fish"},
        {"/kelvane-nowhere/zsh/", "zsh", true, "-zsh"},
        {"/kelvane-nowhere/zsh/.", "zsh", true, "-zsh"},
        {"/kelvane-nowhere/..", "/kelvane-nowhere/..", true, "/kelvane-nowhere/.."},  // no last component
        {"/kelvane-nowhere/\xff", "/kelvane-nowhere/\xff", true, "/kelvane-nowhere/\xff"},  // not UTF-8
        {std::string("/bin/s\0h", 8), std::string("s\0h", 3), true, std::string("-s\0h", 4)},
        {"/", "/", false, "/"},
        {"sub/dir/fish", "sub/dir/fish", false, "-fish"},
    };
    for (const auto& c : cases) {
        bool fell_back = false;
        std::string program = unix::detail::resolve_program(c.shell, &fell_back);
        EXPECT_EQ(program, c.program) << c.shell;
        EXPECT_EQ(fell_back, c.fell_back) << c.shell;
        EXPECT_EQ(unix::detail::login_argv0(program), c.argv0) << c.shell;
    }
}

TEST(PtyErrorForms, DisplayDebugAndConversion) {
    struct Case {
        PtyError error;
        const char* display;
        const char* debug;
        const char* report;
    } cases[] = {
        {PtyError::OpenPty(ENOENT), "failed to open pty: ENOENT: No such file or directory", "OpenPty(ENOENT)",
         "Error: failed to open pty: ENOENT: No such file or directory\n\nCaused by:\n"
         "    ENOENT: No such file or directory\n"},
        {PtyError::Fork(EAGAIN), "fork failed: EAGAIN: Resource temporarily unavailable", "Fork(EAGAIN)",
         "Error: fork failed: EAGAIN: Resource temporarily unavailable\n"},
        {PtyError::Exec(EACCES), "exec failed: EACCES: Permission denied", "Exec(EACCES)",
         "Error: exec failed: EACCES: Permission denied\n"},
        {PtyError::Io(kelvane::Error("write zero")), "io error: write zero", "Io(write zero)",
         "Error: io error: write zero\n\nCaused by:\n    write zero\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        kelvane::Error converted = c.error;
        EXPECT_EQ(converted.message(), c.display);
        EXPECT_EQ(converted.report(), c.report);
    }
}

class LoginShell : public ShellTest, public ::testing::WithParamInterface<const char*> {};

// Runs the shell as a login shell on a pty: argument zero, environment, directory,
// window size before and after a resize, and the exit status.
TEST_P(LoginShell, RunsOnThePty) {
    ScopedEnv term("TERM", "dumb");
    ScopedEnv colorterm("COLORTERM", std::nullopt);
    std::string name = GetParam();
    Pty pty = spawn(name, home.path());

    ASSERT_TRUE(pty.write_all("printf '<%s|%s|%s|%s>\\n' \"$0\" \"$TERM\" \"$COLORTERM\" \"$(pwd)\"\n"));
    std::string expected = "<-" + name + "|xterm-256color|truecolor|" + home.path().string() + ">";
    EXPECT_NE(read_until(pty, expected).find(expected), std::string::npos);

    ASSERT_TRUE(pty.write_all("stty size\n"));
    EXPECT_NE(read_until(pty, "24 80").find("24 80"), std::string::npos);
    ASSERT_TRUE(pty.resize({30, 100, 800, 600}));
    ASSERT_TRUE(pty.write_all("stty size\n"));
    EXPECT_NE(read_until(pty, "30 100").find("30 100"), std::string::npos);

    ASSERT_TRUE(pty.write_all("exit 3\n"));
    ChildState state = wait_exit(pty);
    ASSERT_EQ(state.kind, ChildState::Kind::Exited);
    EXPECT_TRUE(WIFEXITED(state.status));
    EXPECT_EQ(WEXITSTATUS(state.status), 3);
    EXPECT_EQ(pty.try_wait().kind, ChildState::Kind::Gone);
}

INSTANTIATE_TEST_SUITE_P(Shells, LoginShell, ::testing::Values("bash", "dash"));

using PtySpawn = ShellTest;

TEST_F(PtySpawn, MissingShellPathFallsBackToPath) {
    auto log_file = home.path() / "log";
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("warn")));
    // A directory that does not exist leaves the child in ours.
    Pty pty = spawn("/kelvane-nowhere/bin/dash", "/kelvane-nowhere/dir");
    kelvane::log::uninstall();

    std::ifstream in(log_file);
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(line.ends_with(
        " WARN kelvane::pty::unix: Shell '/kelvane-nowhere/bin/dash' not found, resolving 'dash' via PATH"))
        << line;

    ASSERT_TRUE(pty.write_all("printf '<%s|%s>\\n' \"$0\" \"$(pwd)\"\n"));
    std::string expected = "<-dash|" + std::filesystem::current_path().string() + ">";
    EXPECT_NE(read_until(pty, expected).find(expected), std::string::npos);
}

TEST_F(PtySpawn, ExecFailureShowsInThePaneAndExits127) {
    Pty pty = spawn("kelvane-no-such-shell");
    // The line discipline turns the line's own "\r\n" into "\r\r\n".
    std::string expected = "kelvane: failed to exec 'kelvane-no-such-shell': ENOENT: No such file or directory\r\r\n";
    std::string out = read_until(pty, expected);
    EXPECT_EQ(out, expected);
    ChildState state = wait_exit(pty);
    ASSERT_EQ(state.kind, ChildState::Kind::Exited);
    EXPECT_EQ(WEXITSTATUS(state.status), 127);

    Pty nul = spawn(std::string("da\0sh", 5));
    state = wait_exit(nul);
    ASSERT_EQ(state.kind, ChildState::Kind::Exited);
    EXPECT_EQ(WEXITSTATUS(state.status), 127);
}

std::string proc_status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            std::string value = line.substr(field.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return {};
}

std::set<int> proc_fds(pid_t pid) {
    std::set<int> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Whether the process is blocked in its sleep: past the dynamic loader and the
// locale set-up, which open and close files of their own after the exec.
bool asleep(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (in >> number) {
        return number == SYS_clock_nanosleep || number == SYS_nanosleep;
    }
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    return std::getline(wchan, where) && where.find("nanosleep") != std::string::npos;
}

// The exec'd program gets no blocked or ignored signal and no descriptor of ours,
// and is the session leader with the pty as its controlling terminal.
TEST_F(PtySpawn, ExecdChildStartsClean) {
    auto handler = signals::SignalHandler::create();
    ASSERT_TRUE(handler);
    struct sigaction ignore {}, old_pipe {}, old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GT(leaked, 2);

    Pty pty = spawn(home.script("sleeper", "exec sleep 30"));
    ::close(leaked);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);

    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(proc_status_field(pty.pid(), "Name") == "sleep" && asleep(pty.pid())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(proc_status_field(pty.pid(), "Name"), "sleep");
    ASSERT_TRUE(asleep(pty.pid()));
    EXPECT_EQ(proc_status_field(pty.pid(), "SigBlk"), "0000000000000000");
    EXPECT_EQ(proc_status_field(pty.pid(), "SigIgn"), "0000000000000000");
    // Once sleep is asleep it opens nothing more; a leaked descriptor would be here.
    EXPECT_EQ(proc_fds(pty.pid()), (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(pty.pid()) + "/fd/0")
                    .string()
                    .starts_with("/dev/pts/"));
    EXPECT_EQ(::getsid(pty.pid()), pty.pid());
    EXPECT_EQ(::getpgid(pty.pid()), pty.pid());
    EXPECT_EQ(::tcgetsid(pty.master()), pty.pid());  // the pty's session: its controlling terminal

    // The parent keeps its own mask.
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGHUP));
}

std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>('a' + (i + static_cast<std::size_t>(seed)) % 26);
    }
    return data;
}

TEST_F(PtySpawn, WritesToAChildThatNeverReadsReturn) {
    Pty pty = spawn(home.script("deaf", "stty raw -echo; echo ready; exec sleep 30"));
    read_until(pty, "ready");
    ASSERT_TRUE(pty.write_all(pattern(1 << 20, 0)));
    // The kernel moves a little more into the line discipline shortly after: wait until
    // it takes no more.
    for (std::size_t before = 0; before != pty.pending_bytes();) {
        before = pty.pending_bytes();
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(pty.flush_pending());
    }
    std::size_t queued = pty.pending_bytes();
    EXPECT_GT(queued, 0U);
    EXPECT_TRUE(pty.wants_write());
    ASSERT_TRUE(pty.write_all("more"));
    EXPECT_EQ(pty.pending_bytes(), queued + 4);
    ASSERT_TRUE(pty.flush_pending());
    EXPECT_EQ(pty.pending_bytes(), queued + 4);
}

// Bytes queued in many writes reach the child whole and in order once it reads,
// while its output keeps being read.
TEST_F(PtySpawn, QueueDrainsInOrderWhenWritable) {
    constexpr std::size_t chunk = 4096;
    constexpr int chunks = 256;
    auto received = home.path() / "received";
    Pty pty = spawn(home.script("sink", "stty raw -echo -iexten; echo ready; head -c " +
                                            std::to_string(chunk * chunks) + " > \"$HOME/received\"; echo done"));
    std::string out = read_until(pty, "ready");
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < chunks; ++i) {
        auto data = pattern(chunk, i);
        sent.insert(sent.end(), data.begin(), data.end());
        ASSERT_TRUE(pty.write_all(data));
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.find("done") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty.master(), static_cast<short>(POLLIN | (pty.wants_write() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        if (p.revents & POLLOUT) {
            ASSERT_TRUE(pty.flush_pending());
        }
        std::uint8_t buf[4096];
        auto n = pty.read(buf);
        ASSERT_TRUE(n);
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_FALSE(pty.wants_write());
    std::ifstream in(received, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A write that would pass its bound is refused whole and reported, once per burst;
// replies have room of their own, so a full input queue never costs a query its answer.
TEST_F(PtySpawn, WritesPastTheBoundAreRefusedWhole) {
    using unix::max_queued_input;
    using unix::max_queued_replies;
    using unix::WriteError;
    Pty pty = spawn(home.script("deaf", "stty raw -echo; echo ready; exec sleep 30"));
    read_until(pty, "ready");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pty.write_all(pattern(1 << 20, i)));
    // The kernel moves a little more into the line discipline shortly after.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(pty.flush_pending());
    const std::size_t queued = pty.pending_input();
    ASSERT_GT(queued, 2u << 20);

    const auto too_big = pattern(max_queued_input - queued + 1, 0);
    auto refused = pty.write_all(too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriteError::Kind::Refused);
    EXPECT_EQ(refused.error().bytes, too_big.size());
    EXPECT_TRUE(refused.error().first);
    EXPECT_EQ(refused.error().message(),
              "the pane is not reading its input (" + std::to_string(queued) + " bytes are waiting)");
    EXPECT_EQ(pty.pending_input(), queued) << "nothing of it queued";
    refused = pty.write_all(too_big);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().first) << "the same burst";
    for (auto writer : {unix::Writer::Paste, unix::Writer::Control, unix::Writer::Lua}) {
        refused = pty.write_all(too_big, writer);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().first) << "each writer has bursts of its own";
    }

    ASSERT_TRUE(pty.write_all(pattern(max_queued_input - queued, 0)));
    EXPECT_EQ(pty.pending_input(), max_queued_input) << "input fills its bound exactly";
    ASSERT_FALSE(pty.write_all("x"));

    const std::string reply(max_queued_replies - 4, 'r');
    ASSERT_TRUE(pty.write_reply(reply));
    ASSERT_TRUE(pty.write_reply("\x1b[0n"));
    EXPECT_EQ(pty.pending_replies(), max_queued_replies);
    refused = pty.write_reply("\x1b[0n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriteError::Kind::Refused);
    EXPECT_TRUE(refused.error().first) << "replies have bursts of their own";
    EXPECT_EQ(pty.pending_bytes(), max_queued_input + max_queued_replies);
}

// Nothing is written to a pane whose child was reaped: the write fails, nothing is queued.
TEST_F(PtySpawn, WritesAfterTheChildWasReapedFail) {
    Pty pty = spawn(home.script("quick", "exit 0"));
    ASSERT_EQ(wait_exit(pty).kind, ChildState::Kind::Exited);
    // Its side of the pseudo-terminal is closed: the master is hung up.
    std::uint8_t buf[64];
    EXPECT_FALSE(pty.hung_up());
    EXPECT_EQ(pty.read(buf), 0U);
    EXPECT_TRUE(pty.hung_up());
    // More than the pty's buffer takes, which would otherwise stay queued for ever.
    auto written = pty.write_all(pattern(1 << 20, 0));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, unix::WriteError::Kind::Closed);
    EXPECT_EQ(written.error().message(), "the pane's program has ended");
    EXPECT_TRUE(written.error().first);
    EXPECT_FALSE(pty.write_all("x").error().first);
    EXPECT_TRUE(pty.write_all("x", unix::Writer::Control).error().first);
    EXPECT_TRUE(pty.write_reply("x").error().first) << "replies apart from every writer";
    EXPECT_FALSE(pty.wants_write());
    EXPECT_TRUE(pty.flush_pending());
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Reaps through the process-wide reaper, at `at` for its deadlines, until `pid` is no
// longer held or a minute passes.
void reap_until_gone(pid_t pid, process::Reaper::Clock::time_point at) {
    auto& reaper = process::reaper();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reaper.holds(pid) && std::chrono::steady_clock::now() < deadline) {
        reaper.reap(std::max(at, process::Reaper::Clock::now()));
        std::this_thread::sleep_for(5ms);
    }
}

// Dropping hands the child over without waiting: hung up at once, killed at the
// reaper's deadline, reaped either way.
TEST_F(PtySpawn, DropHangsUpAtOnceAndTheReaperKills) {
    auto& reaper = process::reaper();
    pid_t shell_pid = 0;
    {
        Pty shell = spawn("dash");
        shell_pid = shell.pid();
        ASSERT_TRUE(shell.write_all("echo rea''dy\n"));
        read_until(shell, "ready");
    }
    // The shell ends on SIGHUP, long before any deadline.
    reap_until_gone(shell_pid, process::Reaper::Clock::now());
    EXPECT_FALSE(reaper.holds(shell_pid));
    EXPECT_EQ(::waitpid(shell_pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    pid_t stubborn_pid = 0;
    auto dropped = process::Reaper::Clock::now();
    {
        Pty stubborn = spawn(home.script("stubborn", "trap '' HUP; echo ready; exec sleep 30"));
        stubborn_pid = stubborn.pid();
        read_until(stubborn, "ready");
        dropped = process::Reaper::Clock::now();
    }
    // Still running: the drop did not wait for it, and the kill is the reaper's, later.
    EXPECT_TRUE(alive(stubborn_pid));
    EXPECT_TRUE(reaper.holds(stubborn_pid));
    // Other tests' children may hold earlier deadlines of the same reaper.
    ASSERT_TRUE(reaper.next_deadline());
    reaper.reap(dropped + 1900ms);
    EXPECT_TRUE(alive(stubborn_pid)) << "killed before its deadline";
    // At the deadline: killed, and reaped once the kill has taken.
    reap_until_gone(stubborn_pid, process::Reaper::Clock::now() + 2s);
    EXPECT_FALSE(reaper.holds(stubborn_pid));
    EXPECT_EQ(::waitpid(stubborn_pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// After the owner reaped the child, its process id may be someone else's: nothing is
// signalled, nothing handed to the reaper.
TEST_F(PtySpawn, DropSignalsNothingOnceReaped) {
    pid_t pid = 0;
    {
        Pty pty = spawn(home.script("stubborn", "trap '' HUP; echo ready; exec sleep 30"));
        pid = pty.pid();
        read_until(pty, "ready");
        pty.mark_reaped();
        EXPECT_EQ(pty.try_wait().kind, ChildState::Kind::Gone);
    }
    EXPECT_FALSE(process::reaper().holds(pid));
    // Still running and not killed: our SIGTERM is what ends it.
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace kelvane::pty::testing
