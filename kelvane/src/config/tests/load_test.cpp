/*
 * Tests pin down where Config::load and Config::reload look for configuration and what they log.
 * The Loading fixture gives each test a temporary home and points HOME, XDG_CONFIG_HOME and SHELL
 * into it, so the orvo/init.lua and kelvane/config.toml paths resolve there. load tries the Lua
 * file's orvo.terminal table, then the TOML file, then the defaults, and logs any error it skips.
 * reload uses the same order but returns a failing TOML file as its error. load_from_file is
 * checked on its own for its exact error texts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/text.hpp"
#include "config/tests/support.hpp"

namespace kelvane::config {
namespace {

// A configuration directory of its own for each test, named by XDG_CONFIG_HOME.
class Loading : public ::testing::Test {
protected:
    // Dropping DEBUG and TRACE lines leaves INFO, WARN and ERROR, so the assertions do not depend
    // on debug output.
    std::vector<std::string> info_and_above(const test::LogCapture& log) {
        std::vector<std::string> out;
        for (auto& l : log.lines()) {
            if (!l.starts_with("DEBUG") && !l.starts_with("TRACE")) out.push_back(l);
        }
        return out;
    }

    // Members are initialized in declaration order, so home_ exists before the ScopedEnv members
    // read its path. They are destroyed in reverse order, before home_.
    test::TempDir home_;
    test::ScopedEnv shell_{"SHELL", "/bin/bash"};
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / "xdg").string()};
    // Nothing here creates the directory, so each test starts with no configuration file.
    std::filesystem::path xdg_dir_ = home_.path() / "xdg";
    std::string lua_path_ = (xdg_dir_ / "orvo/init.lua").string();
    std::string toml_path_ = (xdg_dir_ / "kelvane/config.toml").string();
};

TEST_F(Loading, DefaultsWhenNoFileExists) {
    test::LogCapture log;
    // With no file present, load returns exactly a default-constructed Config.
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_EQ(info_and_above(log), std::vector<std::string>{"INFO kelvane::config: Using default configuration"});
}

TEST_F(Loading, LuaBeforeTomlBeforeDefaults) {
    home_.write("xdg/kelvane/config.toml", "[window]\ntitle = \"from toml\"\n");
    {
        test::LogCapture log;
        EXPECT_EQ(Config::load().window.title, "from toml");
        EXPECT_EQ(info_and_above(log),
                  std::vector<std::string>{fmt::format("INFO kelvane::config: Loaded config from {}", toml_path_)});
    }
    // A Lua file without orvo.terminal leaves the choice to the TOML file.
    home_.write("xdg/orvo/init.lua", "orvo.set('gaps', 4)\n");
    EXPECT_EQ(Config::load().window.title, "from toml");
    // With the table, the TOML file is not even read: its syntax error goes unreported.
    home_.write("xdg/orvo/init.lua", "orvo.terminal = { title = 'from lua' }\n");
    // Broken TOML next to a Lua table proves the TOML file is skipped rather than read and
    // ignored.
    home_.write("xdg/kelvane/config.toml", "[window\n");
    test::LogCapture log;
    EXPECT_EQ(Config::load().window.title, "from lua");
    EXPECT_EQ(info_and_above(log), std::vector<std::string>{fmt::format(
                                       "INFO kelvane::config: Loaded config from orvo.terminal in {}", lua_path_)});
}

// `size = "x"` puts a string where a number is expected. "size = " is seven bytes, so the error
// points at column 8, the opening quote.
TEST_F(Loading, BrokenTomlFallsBackToDefaults) {
    home_.write("xdg/kelvane/config.toml", "[font]\nsize = \"x\"\n");
    test::LogCapture log;
    EXPECT_EQ(Config::load(), Config{});
    auto lines = info_and_above(log);
    // Only the first line of the report is compared; the rest of the multi-line parse message
    // arrives as further captured lines.
    ASSERT_GE(lines.size(), 2u);  // the message spans lines of its own
    EXPECT_EQ(lines[0], fmt::format("ERROR kelvane::config: Config error: Failed to parse {}: "
                                    "TOML parse error at line 2, column 8",
                                    toml_path_));
    EXPECT_EQ(info_and_above(log).back(), "INFO kelvane::config: Using default configuration");
}

TEST_F(Loading, TomlThatStopsTheLibraryFallsBackToDefaults) {
    home_.write("xdg/kelvane/config.toml", "[font]\nsize = 12\xe3\x80\x81\n[[[\n");
    test::LogCapture log;
    EXPECT_EQ(Config::load(), Config{});
    auto lines = info_and_above(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("ERROR kelvane::config: Config error: Failed to parse {}: "
                                    "TOML parse error at line 2, column 10",
                                    toml_path_));
    EXPECT_EQ(lines.back(), "INFO kelvane::config: Using default configuration");
}

// A directory at the TOML path counts as present, so load logs a read error instead of treating
// the file as missing, then falls back to defaults.
TEST_F(Loading, TomlDirectoryIsAnIoError) {
    std::filesystem::create_directories(xdg_dir_ / "kelvane/config.toml");
    test::LogCapture log;
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_EQ(info_and_above(log),
              (std::vector<std::string>{
                  fmt::format("ERROR kelvane::config: Config error: Failed to read {}: Is a directory (os error 21)",
                              toml_path_),
                  "INFO kelvane::config: Using default configuration"}));
}

// A reload takes the same sources, but a TOML file that is there and fails is the
// reload's failure, not a reason for the defaults; only the source used is logged.
TEST_F(Loading, ReloadFailsWhereLoadFallsBack) {
    const std::string good_toml = "[window]\ntitle = \"from toml\"\n";
    // An empty error means reload must succeed with the given title and log exactly one line at
    // INFO or above, naming the source. Otherwise reload must fail with error text that begins
    // with error and log nothing at INFO or above.
    struct Case {
        const char* name;
        std::optional<std::string> lua;  // nullopt: no Lua file; "/": a directory
        std::optional<std::string> toml;
        // The reload's title, or how its error's text begins.
        std::string title;
        std::string error;
    } cases[] = {
        {"toml", std::nullopt, good_toml, "from toml", ""},
        {"no file", std::nullopt, std::nullopt, "kelvane", ""},
        {"lua without the table", "orvo.set('gaps', 4)\n", good_toml, "from toml", ""},
        {"lua", "orvo.terminal = { title = 'from lua' }\n", "[window\n", "from lua", ""},
        {"toml syntax", std::nullopt, "[font]\nsize = \"x\"\n", "",
         fmt::format("Failed to parse {}: TOML parse error at line 2, column 8\n", toml_path_)},
        {"toml directory", std::nullopt, "/", "", fmt::format("Failed to read {}: Is a directory", toml_path_)},
        // Judged by the Lua runtime, where orvo.terminal exists: here, the next source.
        {"lua error", "orvo.terminal.sessions = {}\n", good_toml, "from toml", ""},
        {"lua directory", "/", good_toml, "from toml", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the XDG directory keeps files from the previous case out of this one.
        std::filesystem::remove_all(xdg_dir_);
        // The "/" marker makes a directory at the path; other text is written as the file's
        // content.
        auto place = [&](const std::optional<std::string>& text, const char* path) {
            if (!text) return;
            if (*text == "/") {
                std::filesystem::create_directories(xdg_dir_ / path);
            } else {
                home_.write(std::string("xdg/") + path, *text);
            }
        };
        place(c.lua, "orvo/init.lua");
        place(c.toml, "kelvane/config.toml");
        test::LogCapture log;
        auto reloaded = Config::reload();
        if (c.error.empty()) {
            // GoogleTest streams the message only on failure, so error() is never called on a
            // successful result.
            ASSERT_TRUE(reloaded) << reloaded.error().to_string();
            EXPECT_EQ(reloaded->window.title, c.title);
            EXPECT_EQ(info_and_above(log).size(), 1u);
        } else {
            ASSERT_FALSE(reloaded);
            EXPECT_TRUE(reloaded.error().to_string().starts_with(c.error)) << reloaded.error().to_string();
            EXPECT_EQ(info_and_above(log), std::vector<std::string>{});
        }
    }
}

// An empty or relative XDG_CONFIG_HOME is ignored and $HOME/.config is used instead. The inner
// ScopedEnv shadows the fixture's value only for one loop pass.
TEST_F(Loading, RelativeOrEmptyXdgConfigHomeIsIgnored) {
    home_.write(".config/kelvane/config.toml", "[window]\ntitle = \"home\"\n");
    for (const char* value : {"", "relative/dir"}) {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", value);
        EXPECT_EQ(Config::load().window.title, "home") << value;
    }
}

TEST_F(Loading, NoHomeReadsNoFile) {
    // Needs a user without a home directory: a child switches to an unused user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unused user id";
    test::TempDir cwd;
    ::chmod(cwd.path().c_str(), 0755);
    // "~/.config" below the working directory must not be used.
    cwd.write("~/.config/kelvane/config.toml", "[window]\ntitle = \"relative\"\n");
    // The capture starts before the fork, and the parent expects the child's WARN and INFO lines
    // in it.
    test::LogCapture log;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        // Exit codes tell apart a failed setup (3), a non-empty from_environment result (4) and a
        // wrong title (1). _exit skips atexit handlers and stdio flushing in the child.
        if (::chdir(cwd.path().c_str()) != 0 || ::setuid(59999) != 0) ::_exit(3);
        if (ConfigLoader::from_environment()) ::_exit(4);
        ::_exit(Config::load().window.title == "kelvane" ? 0 : 1);
    }
    int status = 0;
    // waitpid reaps the child, and the status macros then confirm a normal exit with code 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(info_and_above(log),
              (std::vector<std::string>{"WARN kelvane::config: No home directory found: not reading any configuration file",
                                        "INFO kelvane::config: Using default configuration"}));
}

// Read failures have kind Io and TOML errors have kind Parse. to_string reads "Failed to read
// <path>: <detail>" or "Failed to parse <path>: <report>". An Error built from a ConfigError
// carries the same text as its message.
TEST(LoadFromFile, Errors) {
    test::TempDir dir;
    auto missing = dir.path() / "missing.toml";
    auto result = Config::load_from_file(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigError::Io);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("Failed to read {}: No such file or directory (os error 2)", missing.string()));
    EXPECT_EQ(Error(result.error()).message(), result.error().to_string());

    struct Case {
        std::string name;
        std::string content;
        std::string detail;
    } cases[] = {
        {"latin1.toml", "title = \"\xe9\"\n", "stream did not contain valid UTF-8"},
        {"big.toml", std::string(max_config_size + 1, '#'), "file is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = Config::load_from_file(dir.write(c.name, c.content));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), fmt::format("Failed to read {}: {}", (dir.path() / c.name).string(), c.detail));
    }
    // Exactly the limit is fine.
    EXPECT_TRUE(Config::load_from_file(dir.write("limit.toml", std::string(max_config_size, '#'))));

    // A FIFO without a writer must not block.
    auto fifo = dir.path() / "fifo.toml";
    // Opening a FIFO with no writer could block, yet load_from_file is expected to return at once
    // with "not a regular file".
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = Config::load_from_file(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Failed to read {}: not a regular file", fifo.string()));

    // A boolean where f32 is expected yields the full report: the source line, carets under
    // columns 8 to 11, and the type message.
    auto bad = Config::load_from_file(dir.write("bad.toml", "[font]\nsize = true\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ConfigError::Parse);
    EXPECT_EQ(bad.error().to_string(), fmt::format("Failed to parse {}: TOML parse error at line 2, column 8\n"
                                                   "  |\n"
                                                   "2 | size = true\n"
                                                   "  |        ^^^^\n"
                                                   "invalid type: boolean `true`, expected f32\n",
                                                   (dir.path() / "bad.toml").string()));
    // Paths that are not UTF-8 are shown with replacement characters.
    auto odd = Config::load_from_file(dir.path() / "\xff.toml");
    ASSERT_FALSE(odd);
    // Searching for the replacement bytes plus ".toml: " shows the invalid name byte was replaced
    // in the message rather than copied.
    EXPECT_NE(odd.error().to_string().find("/\xef\xbf\xbd.toml: "), std::string::npos);
}

}  // namespace
}  // namespace kelvane::config
