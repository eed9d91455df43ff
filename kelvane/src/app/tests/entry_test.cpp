/*
 * Runs the built kelvane binary as a child process with its own HOME and XDG_CONFIG_HOME. It
 * checks the exit status, stdout, stderr and log file for help, version, printed configuration,
 * configuration failures, usage errors, a closed stdout and log filtering. The fixture's run
 * forks, sends stdout and stderr to fresh files in a temporary directory (or stdout to a given
 * descriptor), execs the binary and waits. A death by signal is folded into 128 plus the signal.
 * The log is read from log_file_path after each run, and a last test calls open_log_file directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/entry.hpp"
#include "config/tests/support.hpp"

// The test process's own environment, copied as the base for each child.
extern char** environ;

namespace kelvane {
namespace {

using test::read_file;

// out stays empty when stdout went to a descriptor the caller passed.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs build/bin/kelvane with the given arguments in an environment of its own:
// HOME and XDG_CONFIG_HOME name `home`, KELVANE_LOG only when given.
class Kelvane : public ::testing::Test {
protected:
    // The child's environment is built in a map, one value per name. It starts as a copy of the
    // test's own, then HOME, XDG_CONFIG_HOME and SHELL are set, and finally the env entries are
    // applied, so a caller can override even those three.
    Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, int stdout_fd = -1) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // Without this, a KELVANE_LOG set where the tests run would change what the log filter
        // tests see.
        vars.erase("KELVANE_LOG");
        vars["HOME"] = home_.path().string();
        vars["XDG_CONFIG_HOME"] = (home_.path() / "xdg").string();
        vars["SHELL"] = "/bin/bash";
        for (auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> env_strings;
        for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);

        // KELVANE_BIN_DIR must be set in the test's environment. The binary path also becomes
        // argv[0].
        std::string bin = std::string(std::getenv("KELVANE_BIN_DIR")) + "/kelvane";
        args.insert(args.begin(), bin);
        std::vector<char*> argv, envp;
        // argv and envp point into args and env_strings, which stay alive until the exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        auto out_path = out_dir_.path() / "out", err_path = out_dir_.path() / "err";
        pid_t pid = ::fork();
        if (pid == 0) {
            // This runs in the child. Both files are created with mode 0600 and truncated, so each
            // run reads only its own output.
            int out = stdout_fd >= 0 ? stdout_fd : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(bin.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        Outcome r;
        // A normal exit gives its code, and a signal gives 128 plus its number.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = stdout_fd >= 0 ? "" : read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::string log() const { return read_file(log_file_path); }

    test::TempDir home_, out_dir_;
};

TEST_F(Kelvane, HelpEmptiesTheLogFile) {
    { std::ofstream(log_file_path, std::ios::app) << "old line\n"; }
    // An existing log line is there first, so an empty log after --help shows the run truncated
    // the file and left it at mode 0600.
    auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: kelvane"), std::string::npos);
    EXPECT_EQ(log(), "");
    struct stat st{};
    ASSERT_EQ(::stat(log_file_path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kelvane 0.1.2\n");
}

TEST_F(Kelvane, PrintConfigWithOverrides) {
    // -e sets the shell with an empty shell_args list, and --font-size prints as a float.
    // --working-directory and --vsync land in the general section. --title is accepted, but the
    // printed window title stays the default.
    auto r = run({"--print-config", "-e", "/bin/dash", "--font-size", "18", "--working-directory", "/srv",
                  "--vsync", "--title", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("[general]\nshell = \"/bin/dash\"\nshell_args = []\n"
                                  "working_directory = \"/srv\"\nvsync = true\n"))
        << r.out;
    EXPECT_NE(r.out.find("[font]\nfamily = \"monospace\"\nsize = 18.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("title = \"kelvane\"\n"), std::string::npos);
    // An empty keybinds table still prints its header, as the last section.
    EXPECT_TRUE(r.out.ends_with("\n[keybinds]\n\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

// The sources rise in precedence: defaults, then config.toml under XDG_CONFIG_HOME, then
// orvo/init.lua over it, and a file named with -c over both.
TEST_F(Kelvane, PrintConfigForEverySource) {
    EXPECT_NE(run({"--print-config"}).out.find("title = \"kelvane\"\n"), std::string::npos);
    home_.write("xdg/kelvane/config.toml", "[window]\ntitle = \"toml\"\n[keybinds]\n\"alt+x\" = \"copy\"\n");
    auto r = run({"--print-config"});
    EXPECT_NE(r.out.find("title = \"toml\"\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("[keybinds]\n\"alt+x\" = \"copy\"\n\n")) << r.out;
    home_.write("xdg/orvo/init.lua", "orvo.terminal = { title = 'lua' }\n");
    EXPECT_NE(run({"--print-config"}).out.find("title = \"lua\"\n"), std::string::npos);
    auto other = home_.write("other.toml", "[window]\ntitle = \"named\"\n");
    EXPECT_NE(run({"--print-config", "-c", other.string()}).out.find("title = \"named\"\n"), std::string::npos);
}

TEST_F(Kelvane, ConfigFileFailuresExitOne) {
    home_.write("xdg/orvo/init.lua", "orvo.terminal = { title = 'lua' }\n");  // never a fallback
    // A -c file that cannot be read ends the run with exit 1, even though init.lua exists and
    // nothing is printed.
    auto r = run({"--print-config", "-c", "/nonexistent/k.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error loading config: Failed to read /nonexistent/k.toml: No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out, "");

    auto bad = home_.write("bad.toml", "font = 1\n");
    r = run({"-c", bad.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("Error loading config: Failed to parse {}: TOML parse error at line 1",
                                              bad.string())))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("expected struct FontConfig\n\n")) << r.err;
}

// Files that stopped the TOML library in an assertion or an unreachable path.
TEST_F(Kelvane, MalformedTomlIsAParseError) {
    // KELVANE_SOURCE_DIR must name the source tree. Each file there must give exit 1 and a read or
    // parse error, and nothing on stdout.
    auto dir = std::filesystem::path(std::getenv("KELVANE_SOURCE_DIR")) / "kelvane/src/config/tests/malformed";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto file = entry.path().string();
        auto r = run({"-c", file, "--print-config"});
        EXPECT_EQ(r.status, 1) << file << "\n" << r.err;
        // One of them is not UTF-8 either, which the reading step refuses first.
        auto expected = entry.path().filename() == "dollar-key-fuzzed.toml"
                            ? fmt::format("Error loading config: Failed to read {}: stream did not contain valid UTF-8\n",
                                          file)
                            : fmt::format("Error loading config: Failed to parse {}: TOML parse error at line ", file);
        EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Usage errors give exit 2 with usage on stderr, apart from configuration failures, which give 1.
TEST_F(Kelvane, UsageErrorsExitTwo) {
    auto r = run({"--font-size", "big"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(run({"--no-such-option"}).status, 2);
}

TEST_F(Kelvane, ErrorsAreReported) {
    // A value that TOML cannot hold: the printing fails and nothing reaches stdout.
    home_.write("xdg/orvo/init.lua", "orvo.terminal = { scrollback_lines = 1e19 }\n");
    // 1e19 does not fit the integer type the printer needs, so the error comes at printing and no
    // partial TOML reaches stdout.
    auto r = run({"--print-config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: out-of-range value for u64 type\n");
    EXPECT_EQ(r.out, "");
    // Without --print-config the program stops before the window.
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST_F(Kelvane, WritingToAClosedPipeIsAnErrorNotADeath) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The read end is closed before the run, so writing the configuration to stdout fails with
    // EPIPE. The run must end with status 1 and a Broken pipe message, not 141 from SIGPIPE.
    auto r = run({"--print-config"}, {}, fds[1]);
    ::close(fds[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << r.err;
}

TEST_F(Kelvane, LogFilter) {
    // The broken TOML makes the run log a config error. With no KELVANE_LOG only ERROR lines
    // appear.
    home_.write("xdg/kelvane/config.toml", "[font\n");
    run({"--print-config"});
    std::string errors_only = log();
    EXPECT_NE(errors_only.find(" ERROR kelvane::config: Config error: Failed to parse "), std::string::npos);
    EXPECT_EQ(errors_only.find(" INFO "), std::string::npos) << errors_only;

    run({}, {{"KELVANE_LOG", "info"}});
    std::string info = log();
    auto first = info.substr(0, info.find('\n'));
    // The starting message must be the first line, which shows the log was emptied at start.
    EXPECT_TRUE(first.ends_with(" INFO kelvane: kelvane starting")) << info;
    EXPECT_NE(info.find(" INFO kelvane: Continuous rendering mode (60fps timer-based)\n"), std::string::npos) << info;
    run({"--vsync"}, {{"KELVANE_LOG", "info"}});
    EXPECT_NE(log().find(" INFO kelvane: VSync mode enabled (dirty-flag rendering)\n"), std::string::npos);
}

TEST(LogFile, OpenRefusesWhatIsNotOurRegularFile) {
    test::TempDir dir;
    auto file = dir.write("log", "old content\n");
    ::chmod(file.c_str(), 0644);
    // An existing regular file is opened truncated, and its mode changes from 0644 to 0600.
    auto fd = open_log_file(file.c_str());
    ASSERT_TRUE(fd) << fd.error();
    ::close(*fd);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto fresh = dir.path() / "fresh";
    // A missing file is created with mode 0600.
    fd = open_log_file(fresh.c_str());
    ASSERT_TRUE(fd);
    ::close(*fd);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto link = dir.path() / "link";
    std::filesystem::create_symlink(file, link);
    // A symbolic link, a FIFO and a directory are each refused.
    EXPECT_FALSE(open_log_file(link.c_str()));
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(open_log_file(fifo.c_str()));  // no reader: must not block
    std::filesystem::create_directory(dir.path() / "dir");
    EXPECT_FALSE(open_log_file((dir.path() / "dir").c_str()));

    // A hard link to another file of ours is refused, and that file keeps its content.
    auto precious = dir.write("precious", "keep me\n");
    auto hard = dir.path() / "hard";
    std::filesystem::create_hard_link(precious, hard);
    auto linked = open_log_file(hard.c_str());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "the file has more than one link");
    EXPECT_EQ(dir.read("precious"), "keep me\n");
}

}  // namespace
}  // namespace kelvane
