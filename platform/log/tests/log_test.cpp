/*
 * Tests the logging library through its public functions: the directive filter on a table of
 * cases, the layout of one formatted line at a fixed instant, and the process-wide writer
 * installed on a temporary file. The sink test installs the writer, logs through both the macros
 * and the log function, and uninstalls before reading the file back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"

using kelvane::log::Filter;
using kelvane::log::Level;

TEST(LogFilter, DirectiveSemantics) {
    struct Case {
        const char* directives;
        const char* target;
        Level level;
        bool enabled;
    } cases[] = {
        {"", "kelvane", Level::Warn, false},
        {"", "kelvane", Level::Error, true},
        {"info", "kelvane::terminal", Level::Info, true},
        {"info", "kelvane::terminal", Level::Debug, false},
        {"kelvane=debug", "kelvane::terminal", Level::Debug, true},  // sub-module
        {"kelvane=debug", "kelvane", Level::Debug, true},
        {"kelvane=debug", "kelvanectl", Level::Debug, false},  // not a sub-module
        {"kelvane=debug", "other", Level::Warn, false},
        {"kelvane=debug", "other", Level::Error, true},
        {"kelvane=trace,kelvane::terminal=warn", "kelvane::terminal", Level::Info, false},  // most specific
        {"kelvane::terminal=warn,kelvane=trace", "kelvane::terminal::osc", Level::Info, false},
        {"kelvane::terminal=warn,kelvane=trace", "kelvane::render", Level::Trace, true},
        {"warn,kelvane=trace", "x", Level::Info, false},
        {"WARN", "x", Level::Warn, true},
        {"bogus,info", "x", Level::Info, true},  // invalid skipped
        {"kelvane=off", "kelvane", Level::Error, false},
    };
    // Each case parses its directives afresh, so no filter carries over to the next case, and the
    // failure message names the directives, target and level of the case that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.target, c.level), c.enabled)
            << c.directives << " / " << c.target << " / " << kelvane::log::level_name(c.level);
    }
}

TEST(LogFilter, ReportsInvalidDirectives) {
    std::vector<std::string> invalid;
    // Empty entries between commas and spaces around a target or level are accepted without a
    // report; only the three malformed entries are reported, in the order they appear.
    Filter::parse("info,,nonsense,a=loud,=debug, kelvane = debug ", &invalid);
    EXPECT_EQ(invalid, (std::vector<std::string>{"nonsense", "a=loud", "=debug"}));
}

TEST(LogFormat, LineLayout) {
    using namespace std::chrono;
    // 2026-12-16T03:29:24.000042Z
    sys_time<microseconds> t = sys_days{year{2026} / 12 / 16} + hours{3} + minutes{29} + seconds{24} + microseconds{42};
    // The two spaces before INFO and the single one before ERROR show the level name right-aligned
    // to five characters, and the 42 microseconds print as six digits with leading zeros.
    EXPECT_EQ(kelvane::log::format_line(t, Level::Info, "kelvane", "kelvane starting"),
              "2026-12-16T03:29:24.000042Z  INFO kelvane: kelvane starting\n");
    EXPECT_EQ(kelvane::log::format_line(t, Level::Error, "kelvane::ipc", "x"),
              "2026-12-16T03:29:24.000042Z ERROR kelvane::ipc: x\n");
}

TEST(LogSink, WritesOnlyWhatPasses) {
    char path[] = "/tmp/kelvane-log-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kelvane::log::install(fd, Filter::parse("kelvane::terminal=debug")).has_value());
    // A second install must fail while a writer is installed.
    EXPECT_FALSE(kelvane::log::install(dup(fd), Filter{}).has_value());
    // The macros read a name log_target from the calling scope, so a local constant gives this
    // test its target.
    constexpr std::string_view log_target = "kelvane::terminal";
    KLOG_DEBUG("resize to {}x{}", 80, 24);
    KLOG_TRACE("dropped {}", 1);
    // No directive matches kelvane::render and there is no bare level, so only ERROR passes for it
    // and this Info line is dropped.
    kelvane::log::log(Level::Info, "kelvane::render", "dropped too");
    // Uninstalling closes the descriptor, so every write has reached the file before it is read.
    kelvane::log::uninstall();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    std::string text = ss.str();
    EXPECT_NE(text.find("DEBUG kelvane::terminal: resize to 80x24\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    // Exactly one newline: only the DEBUG event passed, since TRACE is below the debug level set
    // for kelvane::terminal.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}
