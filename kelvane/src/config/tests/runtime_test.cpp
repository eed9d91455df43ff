/*
 * Exercises LuaRuntime end to end: each test writes orvo/init.lua through the fixture, loads it,
 * and checks the returned Config, the log, the queued TerminalCommands, named sessions, keybinds
 * merged over the defaults, and the Lua callbacks those keybinds point to. Script errors are
 * logged and leave the result without a config, while a non-table orvo or a bad keybind table
 * comes back as a LuaError. Several tests probe the safe-mode sandbox and show that time and
 * memory limits end a load or a callback while the runtime keeps working. The last test runs the
 * README example and opens its session in a real TabManager.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/commands.hpp"
#include "config/lua_settings.hpp"
#include "config/tests/runtime_support.hpp"
#include "ui/manager.hpp"

namespace kelvane::config::runtime {
namespace {

using keybinds::Action;
using keybinds::KeybindModifiers;
using keybinds::KeybindSet;
using testing_support::RuntimeTest;
using C = TerminalCommand;

// Designated initialisers leave every flag not named false.
constexpr KeybindModifiers none{};
constexpr KeybindModifiers alt{.alt = true};
constexpr KeybindModifiers super{.super = true};
constexpr KeybindModifiers ctrl_shift{.ctrl = true, .shift = true};

// Rebuilt on each call because merge_keybinds changes the set it is given, so comparisons need an
// untouched copy.
KeybindSet default_set() {
    KeybindSet set;
    for (auto& b : keybinds::default_keybinds()) set.add(std::move(b));
    return set;
}

using Runtime = RuntimeTest;

// create alone reads no file: it only fixes the path under XDG_CONFIG_HOME and starts with nothing
// queued, no sessions and no callbacks.
TEST_F(Runtime, NewRuntimeIsEmpty) {
    auto created = LuaRuntime::create();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->config_path(), dir_.path() / "orvo" / "init.lua");
    EXPECT_TRUE(created->take_pending_commands().empty());
    EXPECT_FALSE(created->get_session("work").has_value());
    // Callback numbers start at 0, so 0 is the first id a script would get; with no script it is
    // unknown.
    auto missing = created->execute_callback(0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "callback 0 not found");
    auto set = default_set();
    // Merging nothing still logs, with a count of 0, and leaves the defaults as they were.
    created->merge_keybinds(set);
    EXPECT_EQ(set.bindings(), default_set().bindings());
    EXPECT_TRUE(logged("INFO", "Merged 0 Lua keybinds"));
}

// A missing file is not an error: success without a config, and only DEBUG lines so nothing shows
// at normal log levels.
TEST_F(Runtime, NoFileLogsOnlyDebug) {
    load(std::nullopt);
    ASSERT_TRUE(result_.has_value());
    EXPECT_FALSE(result_->has_value());
    EXPECT_TRUE(logged("DEBUG", "No Lua config at " + (dir_.path() / "orvo" / "init.lua").string()));
    for (auto& line : log_.lines()) EXPECT_TRUE(line.starts_with("DEBUG")) << line;
}

// The checks run inside Lua: a failing assert becomes a logged script error and leaves no config,
// which the second ASSERT below catches. The script requires orvo.terminal to hold 11 functions.
TEST_F(Runtime, ScriptSeesApiAndSettingsAreRead) {
    load("local n = 0\n"
         "for k, v in pairs(orvo.terminal) do if type(v) == 'function' then n = n + 1 end end\n"
         "assert(n == 11, n)\n"
         "assert(orvo.focus() == nil and select('#', orvo.set()) == 0)\n"
         "orvo.terminal.shell = '/bin/zsh'\n");
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value());
    EXPECT_EQ((*result_)->general.shell, "/bin/zsh");
    EXPECT_TRUE(logged("INFO", "Loaded Lua config from " + runtime_->config_path().string()));
}

// Each failing script records a keybind before its error, yet merging afterwards gives exactly the
// defaults, so nothing from a failed run is kept.
TEST_F(Runtime, ScriptErrorsAreLoggedAndKeepTheRuntime) {
    struct Case {
        const char* script;
        const char* error_part;
    } cases[] = {
        {"orvo.terminal.keybinds = { ['super+a'] = 'copy' }\nlocal x = = 1\n", "unexpected symbol"},
        {"orvo.terminal.keybinds = { ['super+a'] = 'copy' }\nerror('boom')\n", "init.lua:2: boom"},
        {"\x1bLua", "binary chunk"},  // text only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A capture of its own per case, so a match cannot come from lines logged by an earlier
        // case.
        test::LogCapture log;
        load(c.script);
        ASSERT_TRUE(result_.has_value());
        EXPECT_FALSE(result_->has_value());
        bool found = false;
        for (auto& line : log.lines()) {
            if (line.starts_with("ERROR") && line.find(": Lua config error: ") != std::string::npos &&
                line.find(c.error_part) != std::string::npos) {
                found = true;
            }
        }
        EXPECT_TRUE(found);
        auto set = default_set();
        runtime_->merge_keybinds(set);
        EXPECT_EQ(set.bindings(), default_set().bindings());
    }
}

// The file is written here and load gets nullopt so it is not overwritten; the read fails with a
// warning and no command is queued, so the new_tab on its first line never ran.
TEST_F(Runtime, UnreadableFileWarns) {
    dir_.write("orvo/init.lua", "orvo.terminal.new_tab()\n\xff\n");
    load(std::nullopt);
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(logged_prefix("WARN", "Failed to read " + runtime_->config_path().string() + ": "));
    EXPECT_TRUE(runtime_->take_pending_commands().empty());
}

TEST_F(Runtime, TopLevelCommandsStayQueued) {
    // The asserts require new_tab to return 1 at top level and 2 in the callback, with the first
    // command still queued.
    auto& rt = load("assert(orvo.terminal.new_tab() == 1)\n"
                    "orvo.terminal.keybinds = { ['super+a'] = function() assert(orvo.terminal.new_tab() == 2) end }\n");
    ASSERT_TRUE(result_.has_value());
    // A callback that uses the API while the runtime runs it: no self-deadlock.
    ASSERT_TRUE(rt.execute_callback(0).has_value());
    // Commands from the top level and from the callback share one queue, in call order.
    EXPECT_EQ(rt.take_pending_commands(), (std::vector<TerminalCommand>{C::NewTab{}, C::NewTab{}}));
    // What a failing file queued before its error stays too.
    load("orvo.terminal.next_tab()\nerror('late')\n");
    EXPECT_EQ(runtime_->take_pending_commands(), (std::vector<TerminalCommand>{C::NextTab{}}));
}

TEST_F(Runtime, SafeMode) {
    dir_.write("lib/pure.lua", "return { answer = 42 }\n");
    dir_.write("lib/native.so", "not a library");
    // {0} is fmt's positional argument, the temporary directory; the doubled backslashes reach Lua
    // as escape sequences.
    load(fmt::format(
        "local ok, err = pcall(package.loadlib, '{0}/lib/native.so', 'luaopen_native')\n"
        "assert(not ok and err:find('package.loadlib is disabled in safe mode', 1, true), err)\n"
        "assert(package.cpath == '', package.cpath)\n"
        "for e in package.path:gmatch('[^;]+') do assert(e:sub(1, 1) == '/', package.path) end\n"
        "assert(package.searchers[4] == nil and debug == nil)\n"
        "package.cpath = '{0}/lib/?.so'\n"
        "local ok2, err2 = pcall(require, 'native')\n"
        "assert(not ok2 and err2:find(\"\\n\\tcan't load C modules in safe mode\", 1, true), err2)\n"
        "package.path = '{0}/lib/?.lua'\n"
        "assert(require('pure').answer == 42)\n"
        "orvo.terminal.send_text('checked')\n",
        dir_.path().string()));
    ASSERT_TRUE(result_.has_value());
    // Any failed assert in the script logs an ERROR; the queued send_text shows the last line ran.
    EXPECT_FALSE(logged_prefix("ERROR", "")) << "the checks in the script failed";
    EXPECT_EQ(runtime_->take_pending_commands(), (std::vector<TerminalCommand>{C::SendText{std::nullopt, "checked"}}));
}

// Unlike a script error, replacing orvo with a non-table makes load itself return a Conversion
// error.
TEST_F(Runtime, NonTableOrvoFailsLoad) {
    for (const char* script : {"orvo = 5\n", "orvo = nil\n"}) {
        SCOPED_TRACE(script);
        load(script);
        ASSERT_FALSE(result_.has_value());
        EXPECT_EQ(result_.error().kind(), LuaError::Conversion);
    }
}

// The whole terminal table is replaced: its shell, keybinds and sessions are still read, but the
// callback asserts that the API functions are gone from it.
TEST_F(Runtime, ReplacedTerminalTableIsRead) {
    load("orvo.terminal = { shell = '/bin/ksh', keybinds = { ['super+k'] = 'copy', ['super+f'] = function()"
         " assert(orvo.terminal.new_tab == nil) end }, sessions = { s = {} } }\n");
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value());
    EXPECT_EQ((*result_)->general.shell, "/bin/ksh");
    EXPECT_TRUE(runtime_->get_session("s").has_value());
    auto set = default_set();
    runtime_->merge_keybinds(set);
    ASSERT_NE(set.get(super, "k"), nullptr);
    EXPECT_EQ(*set.get(super, "k"), Action::Copy);
    const Action* callback = set.get(super, "f");
    ASSERT_NE(callback, nullptr);
    // The bound action carries the callback number that execute_callback takes.
    EXPECT_TRUE(runtime_->execute_callback(callback->number()).has_value());
}

TEST_F(Runtime, KeybindForms) {
    load("orvo.terminal.keybinds = {\n"
         "  'copy',\n"  // key 1: the key "1" without modifiers
         "  ['ctrl+shift+t'] = 'new_tab',\n"
         "  ['ctrl+shift+c'] = 'paste',\n"  // overrides the default Copy
         "  ['super+w'] = { session = 'work' },\n"
         "  ['super+b'] = { session = 's', action = 'copy' },\n"
         "  ['super+n'] = { action = 'paste' },\n"
         "  ['super+m'] = { action = 7 },\n"
         "  ['super+x'] = {},\n"
         "  ['super+y'] = true,\n"
         "  ['super+z'] = 'no_such_action',\n"
         "  ['ctrl+shift'] = 'copy',\n"
         "  ['super+F1'] = function() orvo.terminal.next_tab() end,\n"
         "  ['super+F2'] = function() orvo.terminal.prev_tab() end,\n"
         "}\n");
    ASSERT_TRUE(result_.has_value());
    // Thirteen entries give 11 loaded keybinds. Of those, ctrl+shift, super+z and super+m fail at
    // merge with a warning, ctrl+shift+c replaces a default, and seven are new, as counted below.
    EXPECT_TRUE(logged("INFO", "Loaded 11 Lua keybinds (2 callbacks)"));
    auto set = default_set();
    auto before = set.size();
    runtime_->merge_keybinds(set);
    EXPECT_TRUE(logged("INFO", "Merged 11 Lua keybinds"));
    EXPECT_TRUE(logged("WARN", "Invalid key combo from Lua: ctrl+shift"));
    EXPECT_TRUE(logged("WARN", "Unknown action 'no_such_action' for Lua keybind 'super+z'"));
    EXPECT_TRUE(logged("WARN", "Unknown action '7' for Lua keybind 'super+m'"));
    EXPECT_TRUE(logged("DEBUG", "Lua keybind ctrl+shift+c overrides Copy"));

    auto action = [&](KeybindModifiers m, const char* key) {
        const Action* a = set.get(m, key);
        return a ? std::optional(*a) : std::nullopt;
    };
    EXPECT_EQ(action(none, "1"), Action(Action::Copy));
    EXPECT_EQ(action(ctrl_shift, "t"), Action(Action::NewTab));
    EXPECT_EQ(action(ctrl_shift, "c"), Action(Action::Paste));
    // super+b also names action = 'copy', but the session is what gets bound.
    EXPECT_EQ(action(super, "w"), Action::load_session("work"));
    EXPECT_EQ(action(super, "b"), Action::load_session("s"));
    EXPECT_EQ(action(super, "n"), Action(Action::Paste));
    // None of these four yields a binding: an empty table, a boolean, an unknown name and a
    // number.
    for (const char* key : {"x", "y", "z", "m"}) EXPECT_EQ(action(super, key), std::nullopt) << key;
    // 1, super+w, super+b, super+n, super+F1, super+F2, ctrl+shift+t are new.
    EXPECT_EQ(set.size(), before + 7);

    // The callback numbers follow the traversal; each runs its own function.
    for (auto [key, queued] : {std::pair{"F1", C{C::NextTab{}}}, std::pair{"F2", C{C::PrevTab{}}}}) {
        auto bound = action(super, key);
        ASSERT_TRUE(bound && bound->kind() == Action::LuaCallback) << key;
        EXPECT_TRUE(logged("DEBUG", fmt::format("Registered Lua callback {} for super+{}", bound->number(), key)));
        ASSERT_TRUE(runtime_->execute_callback(bound->number()).has_value());
        EXPECT_EQ(runtime_->take_pending_commands(), (std::vector<TerminalCommand>{queued}));
    }
    // Only two callbacks were registered, numbered 0 and 1, so 2 does not exist.
    EXPECT_EQ(runtime_->execute_callback(2).error().message(), "callback 2 not found");
}

// The reader fails on the second entry, but the array entry 'copy' read before it is still merged,
// while super+q is never recorded.
TEST_F(Runtime, KeybindReaderErrorsKeepWhatWasRecorded) {
    struct Case {
        const char* keybinds;
    } cases[] = {
        {"{ 'copy', [true] = 'paste' }"},   // array part first, then the bad key
        {"{ 'copy', ['super+q'] = '\\xff' }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keybinds);
        load(fmt::format("orvo.terminal.keybinds = {}\n", c.keybinds));
        ASSERT_FALSE(result_.has_value());
        EXPECT_EQ(result_.error().kind(), LuaError::Conversion);
        auto set = default_set();
        runtime_->merge_keybinds(set);
        // Array index 1 becomes the key "1" with no modifiers.
        ASSERT_NE(set.get(none, "1"), nullptr);
        EXPECT_EQ(*set.get(none, "1"), Action::Copy);
        EXPECT_EQ(set.get(super, "q"), nullptr);
    }
}

// Assigning a fresh runtime drops everything: the command the callback queued and callback 0
// itself.
TEST_F(Runtime, ReplacedWhole) {
    load("local nt = orvo.terminal.new_tab\n"
         "orvo.terminal.keybinds = { ['super+a'] = function() nt() end }\n");
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(runtime_->execute_callback(0).has_value());
    auto fresh = LuaRuntime::create();
    ASSERT_TRUE(fresh.has_value());
    *runtime_ = std::move(*fresh);
    EXPECT_TRUE(runtime_->take_pending_commands().empty());
    EXPECT_FALSE(runtime_->execute_callback(0).has_value());
}

TEST_F(Runtime, CallbacksMakeNoFinalizers) {
    // A finalizer would run without the time limit and freeze the window for good.
    auto& rt = load(
        "orvo.terminal.keybinds = { ['super+a'] = function()\n"
        "  setmetatable({}, { __gc = function() while true do end end })\n"
        "  collectgarbage()\n"
        "end }\n");
    ASSERT_TRUE(result_.has_value());
    auto ran = rt.execute_callback(0);
    ASSERT_FALSE(ran.has_value());
    // ":2:" is the setmetatable line of the chunk, so the error comes when the finalizer is set,
    // not when collectgarbage runs.
    EXPECT_TRUE(ran.error().message().ends_with(":2: __gc metamethods are disabled in safe mode")) << ran.error().message();
}

TEST_F(Runtime, CallbackErrorsAreReturned) {
    auto& rt = load("orvo.terminal.keybinds = { ['super+a'] = function() local x = nil; return x.y end }\n");
    ASSERT_TRUE(result_.has_value());
    auto ran = rt.execute_callback(0);
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().message().find("attempt to index a nil value"), std::string::npos);
    // The runtime stays usable.
    EXPECT_FALSE(rt.execute_callback(0).has_value());
    EXPECT_EQ(rt.execute_callback(1).error().message(), "callback 1 not found");
    // The id is printed in full, as the unsigned 64-bit maximum.
    EXPECT_EQ(rt.execute_callback(UINT64_MAX).error().message(), "callback 18446744073709551615 not found");
}

TEST_F(Runtime, LoadAndCallbacksRunWithinTimeAndMemory) {
    // Each run meets one bound only (see LuaFile.RunsWithinTimeAndMemory).
    const lua::Limits time_bound{std::chrono::milliseconds(200)};
    // The second argument is the memory limit in bytes: 8 << 20 is 8 MiB, which the log message
    // reports; the one-minute time bound keeps time out of play.
    const lua::Limits memory_bound{std::chrono::minutes(1), std::size_t{8} << 20};
    load("while true do end\n", time_bound);
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(logged("ERROR", fmt::format("Lua config error: {}:1: time limit of 200 ms exceeded",
                                            (dir_.path() / "orvo/init.lua").string())));
    load("local t = {}\nwhile true do t[#t + 1] = {} end\n", memory_bound);
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(logged("ERROR", "Lua config error: not enough memory (memory limit of 8 MiB exceeded)"));

    // The first call meets its bound, the second runs within it: each call has a
    // deadline of its own, and the memory is given back.
    const char* script = R"(
        calls = 0
        orvo.terminal.keybinds = { ['super+a'] = function()
            calls = calls + 1
            if calls == 1 and endless == 'time' then while true do end end
            if calls == 1 and endless == 'memory' then kept = {} while true do kept[#kept + 1] = {} end end
            kept = nil
            collectgarbage()
            orvo.terminal.next_tab()
        end }
    )";
    struct Case {
        const char* endless;
        const lua::Limits& limits;
        const char* error;
    } cases[] = {
        {"time", time_bound, "time limit of 200 ms exceeded"},
        {"memory", memory_bound, "not enough memory (memory limit of 8 MiB exceeded)"},
    };
    for (const auto& c : cases) {
        // endless is set before the script so only the first call loops; setting kept to nil and
        // collecting lets the second call fit within 8 MiB.
        auto& rt = load(fmt::format("endless = '{}'\n{}", c.endless, script), c.limits);
        ASSERT_TRUE(result_.has_value()) << c.endless;
        auto first = rt.execute_callback(0);
        ASSERT_FALSE(first.has_value()) << c.endless;
        EXPECT_TRUE(first.error().message().ends_with(c.error)) << first.error().message();
        EXPECT_TRUE(rt.execute_callback(0).has_value()) << c.endless;
        EXPECT_EQ(rt.take_pending_commands(), std::vector<TerminalCommand>{C::NextTab{}}) << c.endless;
    }
}

TEST_F(Runtime, CallbacksRunNoCodePastTheTimeLimit) {
    // The cases of LuaFile.NoCodeRunsPastTheTimeLimit and its neighbours from a key:
    // each call fails within the limit, and the runtime goes on working.
    auto marker = dir_.path() / "marker";
    auto pids = dir_.path() / "pids";
    // The __close handler loops forever, so unwinding a coroutine that holds x would run past the
    // limit if it were allowed to.
    const std::string endless_close = "local x <close> = setmetatable({}, { __close = function() while true do end end })";
    struct Case {
        std::string body;
        const char* error;  // how the error message ends
    } cases[] = {
        {"xpcall(error, function(e) while true do end end)", "time limit of 200 ms exceeded"},
        {fmt::format("xpcall(function() while true do end end, function(e) io.open('{}', 'w'):close() return e end)",
                     marker.string()),
         "time limit of 200 ms exceeded"},
        {"xpcall(error, function(e) return tostring(e) end, setmetatable({}, { __tostring = function() while true do end end }))",
         "time limit of 200 ms exceeded"},
        {fmt::format("local co = coroutine.create(function() {} while true do end end) coroutine.resume(co) coroutine.close(co)",
                     endless_close),
         "time limit of 200 ms exceeded"},
        {fmt::format("coroutine.wrap(function() {} while true do end end)()", endless_close),
         "time limit of 200 ms exceeded"},
        // A coroutine that the limit ended, closed in a later run: its __close never runs.
        {fmt::format("stuck = coroutine.create(function() local x <close> = setmetatable({{}}, {{ __close = function() "
                     "io.open('{}', 'w'):close() end }}) while true do end end) coroutine.resume(stuck)",
                     marker.string()),
         "time limit of 200 ms exceeded"},
        {"error(select(2, coroutine.close(stuck)), 0)", "time limit of 200 ms exceeded"},
        {"table.move({}, 1, math.maxinteger - 1, 2)", "time limit of 200 ms exceeded"},
        {"table.remove(setmetatable({}, { __len = function() return math.maxinteger end }), 1)",
         "time limit of 200 ms exceeded"},
        {"table.insert(setmetatable({}, { __len = function() return math.maxinteger - 1 end }), 1, 'x')",
         "time limit of 200 ms exceeded"},
        {"assert(load(string.dump(function() end)))", "attempt to load a binary chunk (mode is 't')"},
        {"error('rep gave ' .. #(string.rep('', math.maxinteger) .. string.rep('', 2^40, '')), 0)", "rep gave 0"},
        // Closing a handle waits for its program until the deadline only.
        {"local f = io.popen('echo $$; exec sleep 30') pids:write(f:read('l'), '\\n') pids:flush() f:close()",
         "time limit of 200 ms exceeded"},
        {"keep = io.popen('echo $$; exec sleep 30') pids:write(keep:read('l'), '\\n') pids:flush() error('kept', 0)",
         "kept"},
    };
    // Each body becomes one element of a Lua array of functions.
    std::string bodies;
    for (const auto& c : cases) bodies += fmt::format("    function() {} end,\n", c.body);
    // Odd calls run a case, even ones show that the runtime still works.
    auto& rt = load(fmt::format("pids = io.open('{}', 'w')\nlocal cases = {{\n{}}}\ncalls = 0\n"
                                "orvo.terminal.keybinds = {{ ['super+a'] = function()\n"
                                "    calls = calls + 1\n"
                                "    if calls % 2 == 0 then orvo.terminal.next_tab() return end\n"
                                "    cases[(calls + 1) // 2]()\n"
                                "end }}\n",
                                pids.string(), bodies),
                    lua::Limits{std::chrono::milliseconds(200)});
    ASSERT_TRUE(result_.has_value());
    for (const auto& c : cases) {
        auto ran = rt.execute_callback(0);
        ASSERT_FALSE(ran.has_value()) << c.body;
        EXPECT_TRUE(ran.error().message().ends_with(c.error)) << c.body << ": " << ran.error().message();
        EXPECT_TRUE(rt.execute_callback(0).has_value()) << c.body;
        EXPECT_EQ(rt.take_pending_commands(), std::vector<TerminalCommand>{C::NextTab{}}) << c.body;
    }
    // No marker file means neither the message handler of the second case nor the __close of the
    // stuck coroutine ever ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The state closes (a reload, the exit) without waiting for the kept program.
    runtime_.reset();
    std::ifstream in(pids);
    pid_t closed = 0;
    pid_t kept = 0;
    in >> closed >> kept;
    test::expect_left_running_and_end(closed);
    test::expect_left_running_and_end(kept);
}

// The orvo/init.lua example of the README, read from there, works as it says: its
// session opens with the tab and its split in ~/src.
TEST_F(Runtime, ReadmeExample) {
    const test::TempDir home_dir;
    // HOME points at a temporary directory, so the example's ~/src resolves inside it.
    const test::ScopedEnv home_env("HOME", home_dir.path().string());
    const std::string home = home_dir.path().string();
    std::filesystem::create_directory(home_dir.path() / "src");
    std::ifstream in(std::filesystem::path(std::getenv("KELVANE_SOURCE_DIR")) / "README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string text = readme.str();
    const std::string open = "```lua\n-- orvo/init.lua\n";
    const auto start = text.find(open);
    ASSERT_NE(start, std::string::npos);
    const auto end = text.find("```\n", start + open.size());
    ASSERT_NE(end, std::string::npos);
    // Skipping six characters drops the "```lua" fence but keeps the following newline and the
    // header comment line; the length stops just before the closing fence.
    const std::string example = text.substr(start + 6, end - start - 6);

    load(example);
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value());
    // Both runs of the file: the settings read at start-up and the runtime's.
    auto settings = lua::load_from_lua(dir_.path() / "orvo" / "init.lua");
    ASSERT_TRUE(settings.has_value());
    for (const Config& config : {*settings, **result_}) {
        EXPECT_EQ(config.general.shell, "/bin/bash");
        EXPECT_EQ(config.font.family, "DejaVu Sans Mono");
        EXPECT_EQ(config.font.size, 13.0f);
        EXPECT_EQ(config.colors.preset, "nord");
    }
    EXPECT_FALSE(logged_prefix("WARN", "")) << example;
    EXPECT_FALSE(logged_prefix("ERROR", "")) << example;

    auto work = runtime_->get_session("work");
    ASSERT_TRUE(work.has_value());
    ASSERT_EQ(work->tabs.size(), 2u);
    EXPECT_EQ(work->tabs[0], (SessionTab{"code", home + "/src", std::nullopt,
                                         {SessionSplit{"horizontal", home + "/src", "git status"}}}));
    EXPECT_EQ(work->tabs[1], (SessionTab{"logs", std::nullopt, "tail -f /tmp/kelvane.log", {}}));

    // Opened, the tab's pane and its split start in ~/src (their shells do not read
    // the commands, which wait for the main loop).
    const std::string shell = home_dir.script("idle", "exec sleep 60");
    auto tabs = ui::manager::TabManager::create(shell, 80, 640, 8.0f, 16.0f, 480, std::nullopt);
    ASSERT_TRUE(tabs.has_value()) << tabs.error().message();
    const std::optional<std::string> no_directory;
    bool running = true;
    app::CommandTarget target{
        .tabs = *tabs, .width = 640, .height = 480, .working_directory = no_directory, .running = running};
    ASSERT_TRUE(app::open_session(target, *work).has_value());
    // The manager's initial tab plus the session's two gives three, and the session's first tab
    // sits at index 1.
    ASSERT_EQ(tabs->tab_order.size(), 3u);
    const auto& code = tabs->tabs.at(tabs->tab_order[1]);
    ASSERT_EQ(code.panes.size(), 2u);
    for (const auto& [id, pane] : code.panes) {
        // On Linux this symlink gives the working directory of the pane's process.
        const auto cwd = "/proc/" + std::to_string(pane.pty.pid()) + "/cwd";
        std::error_code ec;
        // Retried, because the pane's process may not have started in its directory yet when first
        // checked.
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::read_symlink(cwd, ec) == home + "/src"; }))
            << "pane " << id << ": " << std::filesystem::read_symlink(cwd, ec);
    }

    auto set = default_set();
    runtime_->merge_keybinds(set);
    ASSERT_NE(set.get(ctrl_shift, "w"), nullptr);
    EXPECT_EQ(*set.get(ctrl_shift, "w"), Action::load_session("work"));
    ASSERT_NE(set.get(ctrl_shift, "d"), nullptr);
    EXPECT_EQ(*set.get(ctrl_shift, "d"), Action::SplitHorizontal);
    const Action* scratch = set.get(ctrl_shift, "g");
    ASSERT_TRUE(scratch != nullptr && scratch->kind() == Action::LuaCallback);
    ASSERT_TRUE(runtime_->execute_callback(scratch->number()).has_value());
    EXPECT_EQ(runtime_->take_pending_commands(),
              (std::vector<TerminalCommand>{C::NewTab{"~", std::nullopt, "scratch"}, C::SendText{std::nullopt, "ls\n"}}));
}

}  // namespace
}  // namespace kelvane::config::runtime
