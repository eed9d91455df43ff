/*
 * Checks how the Lua runtime turns orvo.terminal.sessions into Session values, and how
 * expand_tilde rewrites paths. Each Sessions test loads a script, then checks result_, looks
 * sessions up by name, drains queued terminal commands or searches the log. HOME is fixed to
 * /home/kel for the fixture, so an expanded cwd such as ~/src can be written as /home/kel/src. A
 * failed load leaves what the previous load stored.
 */
#include <gtest/gtest.h>

#include "config/tests/runtime_support.hpp"

namespace kelvane::config::runtime {
namespace {

using testing_support::RuntimeTest;

class Sessions : public RuntimeTest {
protected:
    test::ScopedEnv home_{"HOME", "/home/kel"};

    // Puts the table text after the assignment and loads it. The text goes in as a format
    // argument, so its braces need no escaping. The outcome lands in result_, which callers check
    // before they query the returned runtime.
    LuaRuntime& sessions(std::string_view table) {
        return load(fmt::format("orvo.terminal.sessions = {}\n", table));
    }
};

// A tab whose cwd gets its tilde expanded, and a bare tab with one split. The split's absent
// fields stay nullopt.
TEST_F(Sessions, ExampleLayout) {
    auto& rt = sessions(
        "{ dev = { tabs = {\n"
        "  { title = 'code', cwd = '~/src', cmd = 'nvim' },\n"
        "  { splits = { { direction = 'horizontal' } } },\n"
        "} } }");
    ASSERT_TRUE(result_.has_value());
    Session expected{"dev",
                     {SessionTab{"code", "/home/kel/src", "nvim", {}},
                      SessionTab{std::nullopt, std::nullopt, std::nullopt, {SessionSplit{"horizontal"}}}}};
    EXPECT_EQ(rt.get_session("dev"), expected);
    // Names are matched exactly, so a different case finds nothing.
    EXPECT_EQ(rt.get_session("Dev"), std::nullopt);
    EXPECT_TRUE(logged("DEBUG", "Parsed session: dev"));
    EXPECT_TRUE(logged("INFO", "Loaded 1 sessions"));
}

// Bad values inside a session are skipped or coerced and do not fail the load. A non-table tabs
// gives no tabs. A number title becomes text (42 gives "42"), while a table cwd and a boolean cmd
// are dropped. A nil hole is skipped and the later tabs close up. Non-table tabs and splits are
// skipped, and a split whose direction is not a string keeps no direction.
TEST_F(Sessions, LenientBelowASession) {
    struct Case {
        const char* session;
        std::vector<SessionTab> tabs;
    } cases[] = {
        {"{}", {}},
        {"{ tabs = 'x' }", {}},
        {"{ tabs = { { title = 42, cwd = {}, cmd = true } } }", {SessionTab{"42", std::nullopt, std::nullopt, {}}}},
        {"{ tabs = { { title = 'a' }, nil, { title = 'c' } } }",  // a hole at 2 within the length
         {SessionTab{"a"}, SessionTab{"c"}}},
        {"{ tabs = { 'x', { splits = { {}, { direction = {} }, 5, { direction = 'H', cwd = '~', cmd = 'top' } } } } }",
         {SessionTab{std::nullopt, std::nullopt, std::nullopt,
                     {SessionSplit{}, SessionSplit{}, SessionSplit{"H", "/home/kel", "top"}}}}},
        {"{ tabs = { { cwd = '~other/x' }, { cwd = '/tmp/~' } } }", {SessionTab{std::nullopt, "~other/x"},
                                                                    SessionTab{std::nullopt, "/tmp/~"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        // Each case becomes a session named s. The doubled braces are literal braces of the outer
        // table.
        auto& rt = sessions(fmt::format("{{ s = {} }}", c.session));
        ASSERT_TRUE(result_.has_value()) << result_.error().message();
        EXPECT_EQ(rt.get_session("s"), (Session{"s", c.tabs}));
    }
}

// A raising __len on tabs, or a __len that returns text on splits, drops only the session it sits
// in. The load still succeeds and good is kept, so the count is 1.
TEST_F(Sessions, LengthErrorDropsOnlyThatSession) {
    auto& rt = sessions(
        "{ bad = { tabs = setmetatable({}, { __len = function() error('no length') end }) },\n"
        "  bad_splits = { tabs = { { splits = setmetatable({}, { __len = function() return 'x' end }) } } },\n"
        "  good = { tabs = { {} } } }");
    ASSERT_TRUE(result_.has_value());
    EXPECT_FALSE(rt.get_session("bad").has_value());
    EXPECT_FALSE(rt.get_session("bad_splits").has_value());
    EXPECT_TRUE(rt.get_session("good").has_value());
    EXPECT_FALSE(logged("DEBUG", "Parsed session: bad"));
    EXPECT_TRUE(logged("INFO", "Loaded 1 sessions"));
}

TEST_F(Sessions, MetamethodsMayUseTheApi) {
    // Reading a session runs Lua code; the reader holds no lock meanwhile.
    auto& rt = sessions(
        "{ s = { tabs = setmetatable({}, { __len = function() orvo.terminal.next_tab() return 1 end,\n"
        "                                  __index = function() orvo.terminal.prev_tab() return { title = 't' } end }) } }");
    ASSERT_TRUE(result_.has_value());
    // __len gives 1, so one tab is read through __index, which yields the title t.
    EXPECT_EQ(rt.get_session("s"), (Session{"s", {SessionTab{"t"}}}));
    // Both calls made inside the metamethods reach the queue in the order the reader triggered
    // them: the length first, then the element.
    EXPECT_EQ(rt.take_pending_commands(),
              (std::vector<TerminalCommand>{TerminalCommand::NextTab{}, TerminalCommand::PrevTab{}}));
}

TEST_F(Sessions, NamesAndFailures) {
    // The number 1 (array part, traversed first) and the text "1" are one name.
    auto& rt = sessions("{ { tabs = { { title = 'a' } } }, ['1'] = { tabs = { { title = 'b' } } } }");
    ASSERT_TRUE(result_.has_value());
    // Both keys become the name "1". The string key is traversed after the array part, so it
    // overwrites the first session and leaves tab b.
    EXPECT_EQ(rt.get_session("1"), (Session{"1", {SessionTab{"b"}}}));

    // A value that is not a table fails the load; what came before stays and key
    // bindings are not read.
    load("orvo.terminal.keybinds = { ['super+a'] = 'copy' }\n"
         "orvo.terminal.sessions = { { tabs = {} }, work = 'x' }\n");
    ASSERT_FALSE(result_.has_value());
    EXPECT_EQ(result_.error().kind(), LuaError::Conversion);
    EXPECT_TRUE(runtime_->get_session("1").has_value());
    keybinds::KeybindSet set;
    runtime_->merge_keybinds(set);
    EXPECT_EQ(set.size(), 0u);
}

// An empty table still logs a count of 0. A script that never assigns sessions logs nothing about
// them.
TEST_F(Sessions, LoggingOfEmptyAndMissingTables) {
    sessions("{}");
    EXPECT_TRUE(logged("INFO", "Loaded 0 sessions"));
    // Created after the first load: its constructor reinstalls the log writer on a fresh file, so
    // lines() holds only the second load's output.
    test::LogCapture log;
    load("orvo.terminal.shell = '/bin/sh'\n");
    ASSERT_TRUE(result_.has_value());
    for (auto& line : log.lines()) EXPECT_EQ(line.find("sessions"), std::string::npos) << line;
}

TEST_F(Sessions, CopiesAreBounded) {
    // One string named by many sessions or bindings is one string to Lua, and a copy
    // per name outside its cap: what sessions and key bindings keep shares one bound.
    const lua::Limits limits{.time = std::chrono::minutes(1), .queued = std::size_t{1} << 20};
    const std::string error = "the sessions and key bindings exceed the size limit of 1 MiB";
    // s is 300 KiB and the cap is 1 MiB, so three copies fit (900 KiB) and a fourth would need
    // 1200 KiB. Ten tabs of s store no session. Ten bindings of s, plain or as session names,
    // merge at most three. Bindings without text are bounded by entry size: the cap divided by the
    // size of one stored pair.
    struct Case {
        const char* script;
        bool work_stored;
        std::size_t keybinds_at_most;
    } cases[] = {
        {"local tabs = {}\nfor i = 1, 10 do tabs[i] = { cmd = s } end\n"
         "orvo.terminal.sessions = { work = { tabs = tabs } }\n",
         false, 0},
        {"orvo.terminal.sessions = { work = { tabs = { { title = 'w' } } } }\n"
         "local kb = {}\nfor i = 1, 10 do kb['ctrl+' .. i] = s end\norvo.terminal.keybinds = kb\n",
         true, 3},
        {"local kb = {}\nfor i = 1, 10 do kb['ctrl+' .. i] = { session = s } end\norvo.terminal.keybinds = kb\n", false,
         3},
        {"local kb = {}\nfor i = 1, 1e5 do kb['k' .. i] = function() end end\norvo.terminal.keybinds = kb\n", false,
         limits.queued / sizeof(std::pair<std::string, LuaKeybind>)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto& rt = load(fmt::format("local s = string.rep('x', 300 * 1024)\n{}", c.script), limits);
        ASSERT_FALSE(result_.has_value());
        EXPECT_EQ(result_.error().message(), error);
        EXPECT_EQ(rt.get_session("work").has_value(), c.work_stored);
        config::KeybindSet set;
        rt.merge_keybinds(set);
        auto merged = log_.matching("INFO kelvane::config::runtime: Merged ");
        ASSERT_FALSE(merged.empty());
        // Takes N from the last "Merged N" line. 7 is the length of "Merged ", and stoul stops at
        // the first non-digit.
        std::size_t count = std::stoul(merged.back().substr(merged.back().find("Merged ") + 7));
        EXPECT_LE(count, c.keybinds_at_most);
    }
}

// A leading ~ alone or before / is replaced by HOME. ~user forms, a ~ elsewhere and the empty
// string come back unchanged.
TEST(ExpandTilde, Cases) {
    test::ScopedEnv home("HOME", "/home/kel");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"~", "/home/kel"},
        {"~/", "/home/kel/"},
        {"~/a/b", "/home/kel/a/b"},
        {"~//etc", "/etc"},  // an absolute rest replaces the home directory
        {"~other/x", "~other/x"},
        {"/tmp/~", "/tmp/~"},
        {"", ""},
        {"x~/y", "x~/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
    // A HOME that ends in a slash does not double it: ~/src still gives /home/kel/src.
    test::ScopedEnv slash("HOME", "/home/kel/");
    EXPECT_EQ(expand_tilde("~/src"), "/home/kel/src");
}

}  // namespace
}  // namespace kelvane::config::runtime
