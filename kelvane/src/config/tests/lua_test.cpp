/*
 * Tests load_from_lua and parse_terminal_table, which turn the orvo.terminal table of a Lua
 * settings script into a Config. The LuaFile fixture writes each script to orvo/init.lua in a
 * temporary directory and loads it, optionally under Limits on time and memory. Each test then
 * compares the result with a default Config edited by hand, and checks the lines captured by
 * test::LogCapture. The cases cover how each key is converted or rejected, the placeholder
 * functions of the orvo table, failures that yield no Config, and the sandbox: time and memory
 * bounds, text-only chunks, refused __gc and refused C modules. TerminalTable instead calls
 * parse_terminal_table and parse_color_array directly on a plain Lua state that the fixture opens
 * and closes itself.
 */
#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <functional>

#include <fmt/ranges.h>

#include "config/lua_settings.hpp"
#include "config/tests/support.hpp"

namespace kelvane::config::lua {
namespace {

// Each test gets its own temporary directory, so scripts written to the same relative path within
// one test replace each other and never reach another test.
class LuaFile : public ::testing::Test {
protected:
    // Loads under the default limits; an empty optional means the load failed, and the reason is
    // found only in the log.
    std::optional<Config> run(std::string_view script) {
        return load_from_lua(dir_.write("orvo/init.lua", script));
    }

    // The settings of a file that sets orvo.terminal to `table`.
    Config terminal(std::string_view table) {
        auto config = run(fmt::format("orvo.terminal = {}\n", table));
        // Streaming the table text into the failure names the case that did not load.
        EXPECT_TRUE(config.has_value()) << table;
        // value_or keeps the test going after a failed load: the defaults are compared instead, so
        // the failure also shows as a mismatch.
        return config.value_or(Config{});
    }

    test::TempDir dir_;
    // Pins SHELL to one value for each test, so every Config compared here is built under the same
    // environment.
    test::ScopedEnv shell_{"SHELL", "/bin/bash"};
};

// Each case pairs a table literal with the edits that turn a default Config into the expected one;
// an empty edit means every key was rejected or unknown. Padding takes x and y keys or a two-entry
// array, and a lone x with two array entries gives the array 5, 6. It truncates 2.9 to 2, and
// rejects an x alone, a plain number, -1, 4294967296 (2^32), NaN, infinity and strings. A wrongly
// typed value, such as a number for shell or a string for font, leaves its default.
TEST_F(LuaFile, SettingsTable) {
    struct Case {
        const char* table;
        std::function<void(Config&)> change;  // applied to the defaults
    } cases[] = {
        {"{ shell = '/bin/zsh' }", [](Config& c) { c.general.shell = "/bin/zsh"; }},
        {"{ vsync = 0, working_directory = '/srv' }",
         [](Config& c) {
             // Any value but nil and false is true, so the number 0 turns vsync on.
             c.general.vsync = true;  // Lua truthiness
             c.general.working_directory = "/srv";
         }},
        {"{ font = { family = 'Iosevka', size = 12.5, bold_is_bright = '', ligatures = false } }",
         [](Config& c) {
             c.font.family = "Iosevka";
             c.font.size = 12.5f;
             // An empty string is true as well; ligatures = false leaves that field equal to the
             // defaults.
             c.font.bold_is_bright = true;
         }},
        {"{ font = { size = 'big' }, title = {}, shell = 5 }", [](Config&) {}},
        {"{ font = 'Iosevka', mouse = 1, bell = true }", [](Config&) {}},  // not tables: skipped
        {"{ padding = { x = 4, y = 8 } }", [](Config& c) { c.window.padding = {4, 8}; }},
        {"{ padding = { 4, 8 } }", [](Config& c) { c.window.padding = {4, 8}; }},
        {"{ padding = { x = 4, 5, 6 } }", [](Config& c) { c.window.padding = {5, 6}; }},
        {"{ padding = { x = 4 } }", [](Config&) {}},
        {"{ padding = 4 }", [](Config&) {}},
        {"{ padding = { 2.9, 0 } }", [](Config& c) { c.window.padding = {2, 0}; }},  // truncated
        {"{ padding = { -1, 0 } }", [](Config&) {}},
        {"{ padding = { 4294967296, 0 } }", [](Config&) {}},
        {"{ padding = { 0/0, 0 } }", [](Config&) {}},
        {"{ padding = { math.huge, 0 } }", [](Config&) {}},
        {"{ padding = { '4', '8' } }", [](Config&) {}},
        {"{ title = 'T', opacity = 0.5, scrollback_lines = 500 }",
         [](Config& c) {
             c.window.title = "T";
             c.window.opacity = 0.5f;
             // The three cases after this one probe the count's range: 1e19 still fits an unsigned
             // 64-bit value, whose largest is about 1.8e19, while 2^64 is one past it and -5 is
             // negative, so those two keep the default.
             c.terminal.scrollback_lines = 500;
         }},
        {"{ scrollback_lines = 1e19 }", [](Config& c) { c.terminal.scrollback_lines = 10000000000000000000ull; }},
        {"{ scrollback_lines = 2^64 }", [](Config&) {}},
        {"{ scrollback_lines = -5 }", [](Config&) {}},
        {"{ colors = { preset = 'nord', background = '#101010', foreground = { r = 1, g = 2, b = 3 } } }",
         [](Config& c) {
             c.colors.preset = "nord";
             // Only the hex string becomes an override; foreground given as an r, g, b table is
             // not taken, so it stays as in the defaults.
             c.colors.overrides.background = Color::hex("#101010");
         }},
        {"{ mouse = { right_click = 'menu' } }", [](Config& c) { c.mouse.right_click = "menu"; }},
        {"{ mouse = { copy_on_select = false } }", [](Config& c) { c.mouse.copy_on_select = false; }},
        {"{ bell = { visual = false, audio = 1 } }",
         [](Config& c) {
             c.bell.visual = false;
             // Any true value counts for audio, here the number 1.
             c.bell.audio = true;
         }},
        {"{ tab_bar = { height = 30 } }", [](Config& c) { c.tab_bar.height = 30; }},
        {"{ tab_bar = { position = 'bottom', show_single_tab = true, max_tab_width = 150, tab_padding = 8,"
         " shorten_paths = false } }",
         [](Config& c) {
             c.tab_bar.position = "bottom";
             c.tab_bar.show_single_tab = true;
             c.tab_bar.max_tab_width = 150.0f;
             c.tab_bar.tab_padding = 8.0f;
             // These widths are floats, so the integers 150 and 8 from Lua compare equal as 150.0f
             // and 8.0f.
             c.tab_bar.shorten_paths = false;
         }},
        {"{ tab_bar = { active_bg = { 0.2, 0.2, 0.3 }, inactive_bg = { r = 1, g = 0, b = 0, a = 0.5 },"
         " background = { 1, 2 }, active_fg = 'white', inactive_fg = { 1, 2, 3, 'x' } } }",
         [](Config& c) {
             // A three-entry array gets alpha 1. background, with only two entries, and active_fg,
             // given as a name, are rejected and keep their defaults.
             c.tab_bar.active_bg = {0.2f, 0.2f, 0.3f, 1.0f};
             c.tab_bar.inactive_bg = {1.0f, 0.0f, 0.0f, 0.5f};
             // The fourth entry is a string, so it is dropped and alpha falls back to 1.
             c.tab_bar.inactive_fg = {1.0f, 2.0f, 3.0f, 1.0f};  // no range limiting
         }},
        // Keys the reader does not know keep their defaults.
        {"{ columns = 10, rows = 5, class = 'x', term = 'vt100', shell_args = { '-l' } }", [](Config&) {}},
    };
    // Every case starts from a fresh default Config, so edits never carry over from one case to
    // the next; SCOPED_TRACE tags any failure with the table text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        Config expected;
        c.change(expected);
        EXPECT_EQ(terminal(c.table), expected);
    }
}

// Keys become strings in a sorted map, so the integer key 7 reads as "7" and sorts before "alt+c".
// A string value is the action itself. A table gives its action, and load_session joins its
// session as "load_session:work". A table without action (alt+z) or a number (alt+1) is dropped
// silently, a load_session without session is dropped with one WARN, and a Lua function is dropped
// with a DEBUG line.
TEST_F(LuaFile, Keybinds) {
    test::LogCapture log;
    Config c = terminal(R"({ keybinds = {
        ["alt+n"] = "new_tab",
        ["alt+s"] = { action = "load_session", session = "work" },
        ["alt+m"] = { action = "load_session" },
        ["alt+c"] = { action = "copy" },
        ["alt+z"] = { session = "x" },
        ["alt+f"] = function() end,
        ["alt+1"] = 5,
        [7] = "paste",
    } })");
    EXPECT_EQ(c.keybinds.entries, (std::map<std::string, std::string>{{"7", "paste"},
                                                                      {"alt+c", "copy"},
                                                                      {"alt+n", "new_tab"},
                                                                      {"alt+s", "load_session:work"}}));
    EXPECT_EQ(log.matching("WARN"),
              std::vector<std::string>{
                  "WARN kelvane::config::lua: load_session action missing 'session' parameter for alt+m"});
    EXPECT_EQ(log.matching("DEBUG kelvane::config::lua: Lua function"),
              std::vector<std::string>{"DEBUG kelvane::config::lua: Lua function keybind 'alt+f' requires LuaRuntime"});
}

// The cursor table changes nothing in the Config: its two keys only produce DEBUG lines, style
// first and blink second.
TEST_F(LuaFile, CursorIsOnlyLogged) {
    test::LogCapture log;
    EXPECT_EQ(terminal("{ cursor = { style = 'beam', blink = false } }"), Config{});
    EXPECT_EQ(log.matching("DEBUG kelvane::config::lua: Cursor"),
              (std::vector<std::string>{"DEBUG kelvane::config::lua: Cursor style from Lua: beam",
                                        "DEBUG kelvane::config::lua: Cursor blink from Lua: false"}));
}

// Each rejected size keeps the default of 14 and logs exactly one WARN. 1e39 is finite in Lua but
// beyond the largest float, about 3.4e38, so it is refused together with zero, negatives, NaN and
// infinity.
TEST_F(LuaFile, FontSizeMustBeFiniteAndPositive) {
    for (const char* size : {"0", "-3", "0/0", "math.huge", "1e39"}) {
        test::LogCapture log;
        // Doubled braces in the format string yield the literal braces of the Lua table around the
        // size.
        EXPECT_EQ(terminal(fmt::format("{{ font = {{ size = {} }} }}", size)).font.size, 14.0f) << size;
        EXPECT_EQ(log.matching("WARN").size(), 1u) << size;
    }
}

// The placeholders never fail the load. bind and exec_once take any arguments, set returns no
// values, focus("left") returns one value and focus() returns nil, so the title becomes "1nil".
// Setting orvo.terminal.shell after the table has been assigned shows that later writes to the
// table are read too.
TEST_F(LuaFile, PlaceholderFunctions) {
    auto c = run(R"(
        orvo.bind("mod4+Return", function() end)
        orvo.exec_once("picom", 1, {}, nil)
        assert(select('#', orvo.set("gaps", 4)) == 0)
        local n = select('#', orvo.focus("left"))
        local f = orvo.focus()
        orvo.terminal = { title = tostring(n) .. tostring(f) }
        local names = 0
        for _ in pairs(orvo) do names = names + 1 end
        orvo.terminal.shell = tostring(names)
    )");
    // ASSERT stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->window.title, "1nil");
    EXPECT_EQ(c->general.shell, "23");  // 22 placeholders and terminal
}

// Each script must yield no Config and at most one DEBUG line naming the reason. Calling
// orvo.spawn raises even though orvo.terminal is set afterwards. An unclosed table and an error
// with a table value are reported as execution errors as well. Setting orvo to nil fails with no
// DEBUG line at all. A string or absent orvo.terminal is reported as not found. A byte that is not
// valid UTF-8, even inside a comment, stops the file from being read.
TEST_F(LuaFile, FailuresGiveNothingAndSayWhy) {
    struct Case {
        const char* script;
        const char* log;  // the expected DEBUG line's start, or "" for none
    } cases[] = {
        {"orvo.spawn('x')\norvo.terminal = {}\n", "DEBUG kelvane::config::lua: Error executing "},
        {"orvo.terminal = {\n", "DEBUG kelvane::config::lua: Error executing "},
        {"error({})\n", "DEBUG kelvane::config::lua: Error executing "},
        {"orvo = nil\n", ""},
        {"orvo.terminal = 'x'\n", "DEBUG kelvane::config::lua: No orvo.terminal table found"},
        {"local x = 1\n", "DEBUG kelvane::config::lua: No orvo.terminal table found"},
        {"orvo.terminal = {} -- \xff\n", "DEBUG kelvane::config::lua: Could not read "},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_FALSE(run(c.script)) << c.script;
        auto lines = log.matching("DEBUG");
        // The empty string marks the cases that must leave no DEBUG line.
        if (*c.log == '\0') {
            EXPECT_TRUE(lines.empty()) << c.script;
        } else {
            // ASSERT rather than EXPECT, so lines[0] below is never read from an empty vector.
            ASSERT_EQ(lines.size(), 1u) << c.script;
            EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
        }
    }
    {
        // A huge error text is logged cut, on a character boundary.
        test::LogCapture log;
        // Each é is two bytes in UTF-8, so the error text is about two million bytes. The logged
        // line must stay under 1200 bytes and end in a whole é followed by the ellipsis, which
        // shows that the cut did not split a character.
        EXPECT_FALSE(run("error('x' .. string.rep('\\u{e9}', 1000000))\n"));
        auto lines = log.matching("DEBUG kelvane::config::lua: Error executing ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_LT(lines[0].size(), 1200u);
        EXPECT_TRUE(lines[0].ends_with("\u00e9…")) << lines[0].substr(lines[0].size() - 20);
    }
    test::LogCapture log;
    // A path that does not exist fails at reading; the DEBUG line carries the path and the
    // operating system's message with its error number.
    EXPECT_FALSE(load_from_lua(dir_.path() / "missing.lua"));
    EXPECT_EQ(log.matching("DEBUG"),
              std::vector<std::string>{fmt::format("DEBUG kelvane::config::lua: Could not read {}: "
                                                   "No such file or directory (os error 2)",
                                                   (dir_.path() / "missing.lua").string())});
}

TEST_F(LuaFile, RunsWithinTimeAndMemory) {
    // Each case meets one bound only: the time cases have memory to spare, the memory
    // cases time to spare, so that a slow machine cannot make the other bound come first.
    const Limits time_bound{std::chrono::milliseconds(200)};
    // The second value caps memory at 8 << 20 = 8388608 bytes, the 8 MiB named in the expected
    // messages, and the minute of time keeps the time limit from being reached first.
    const Limits memory_bound{std::chrono::minutes(1), std::size_t{8} << 20};
    struct Case {
        const char* script;
        // A reference is enough here, since time_bound and memory_bound outlive the loop.
        const Limits& limits;
        const char* error;
    } cases[] = {
        {"while true do end\n", time_bound, ":1: time limit of 200 ms exceeded"},
        // Catching the error does not buy more time.
        {"while true do pcall(function() while true do end end) end\n", time_bound, "time limit of 200 ms exceeded"},
        {"coroutine.wrap(function() while true do end end)()\n", time_bound, ":1: time limit of 200 ms exceeded"},
        {"local t = {}\nwhile true do t[#t + 1] = {} end\n", memory_bound,
         "not enough memory (memory limit of 8 MiB exceeded)"},
        {"local s = 'x'\nwhile true do s = s .. s end\n", memory_bound,
         "not enough memory (memory limit of 8 MiB exceeded)"},
    };
    // The time cases expect ":1:", the script position where the loop was stopped; the pcall case
    // checks only the message.
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_FALSE(load_from_lua(dir_.write("orvo/init.lua", c.script), c.limits)) << c.script;
        auto lines = log.matching("DEBUG kelvane::config::lua: Error executing ");
        ASSERT_EQ(lines.size(), 1u) << c.script;
        EXPECT_TRUE(lines[0].ends_with(c.error)) << lines[0];
    }
    // Reading the table is bounded too: keys whose reading ran out of time keep their defaults.
    auto endless_index = load_from_lua(
        dir_.write("orvo/init.lua", "orvo.terminal = setmetatable({}, { __index = function() while true do end end })\n"),
        time_bound);
    // The script itself finishes, so a Config is returned; only reading each key runs into the
    // looping __index and times out, which leaves every field at its default.
    ASSERT_TRUE(endless_index);
    EXPECT_EQ(*endless_index, Config{});
    // Work within the bounds is untouched.
    auto config = load_from_lua(dir_.write("orvo/init.lua", "local t = {}\nfor i = 1, 100000 do t[i] = i end\n"
                                                            "orvo.terminal = { title = tostring(#t) }\n"),
                                memory_bound);
    // 100000 integer entries stay well below 8 MiB and a minute, and #t reaches the title as
    // "100000".
    ASSERT_TRUE(config);
    EXPECT_EQ(config->window.title, "100000");
}

// Keys whose reading raises or times out are logged as ERROR lines with the full setting path and
// keep their defaults, while the load itself succeeds. In the second case padding raises for every
// key, so both the keyed form x, y and the array form [1], [2] are tried and logged. font raises
// only for size, so its other keys read as nil. The keybind's error uses the default level, so its
// message carries the script position {0}:5.
TEST_F(LuaFile, UnreadableSettingsAreLogged) {
    struct Case {
        const char* script;
        Limits limits;
        std::function<void(Config&)> change;  // applied to the defaults
        std::vector<std::string> errors;      // after "ERROR kelvane::config::lua: ", "{0}" the file
    } cases[] = {
        // Stopped at the time limit: named once; what needs no Lua code is still read.
        {"orvo.terminal = setmetatable({ title = 'raw', font = { size = 20 } },\n"
         "  { __index = function(_, k) if k == 'shell' then while true do end end end })\n",
         Limits{std::chrono::milliseconds(200)},
         [](Config& c) {
             // title and font.size are plain fields that need no metamethod, so they are read
             // although shell timed out.
             c.window.title = "raw";
             c.font.size = 20.0f;
         },
         {"Setting orvo.terminal.shell could not be read: {0}:2: time limit of 200 ms exceeded"}},
        {"local function raising(f) return setmetatable({}, { __index = f }) end\n"
         "orvo.terminal = {\n"
         "  font = raising(function(_, k) if k == 'size' then error('no size', 0) end end),\n"
         "  padding = raising(function(_, k) error('no ' .. tostring(k), 0) end),\n"
         "  keybinds = { ['alt+x'] = raising(function() error('no action') end) },\n"
         "}\n",
         Limits{},
         [](Config&) {},
         {"Setting orvo.terminal.font.size could not be read: no size",
          "Setting orvo.terminal.padding.x could not be read: no x",
          "Setting orvo.terminal.padding.y could not be read: no y",
          "Setting orvo.terminal.padding[1] could not be read: no 1",
          "Setting orvo.terminal.padding[2] could not be read: no 2",
          "Setting orvo.terminal.keybinds[\"alt+x\"].action could not be read: {0}:5: no action"}},
    };
    for (const auto& c : cases) {
        const auto path = dir_.write("orvo/init.lua", c.script);
        test::LogCapture log;
        auto config = load_from_lua(path, c.limits);
        ASSERT_TRUE(config) << c.script;
        Config expected;
        c.change(expected);
        EXPECT_EQ(*config, expected) << c.script;
        std::vector<std::string> errors;
        // fmt::runtime is needed because the pattern is known only at run time; {0} becomes the
        // script's path.
        for (const auto& e : c.errors) {
            errors.push_back("ERROR kelvane::config::lua: " + fmt::format(fmt::runtime(e), path.string()));
        }
        EXPECT_EQ(log.matching("ERROR"), errors) << c.script;
    }
}

TEST_F(LuaFile, CCallPastTheDeadlineFails) {
    // One C call that blocks past the deadline, then allocates: it fails with the
    // time-limit error (without a position: the hook never saw the call end).
    std::string path = dir_.write("orvo/init.lua", "local data = io.popen('sleep 1.5; head -c 1048576 /dev/zero'):read('a')\n"
                                                   "orvo.terminal = { title = 'read' }\n")
                           .string();
    test::LogCapture log;
    // sleep 1.5 outlasts the one-second limit by half a second, and the 1048576 bytes read from
    // /dev/zero afterwards give the allocation at which the error is raised.
    EXPECT_FALSE(load_from_lua(path, Limits{std::chrono::seconds(1)}));
    EXPECT_EQ(log.matching("DEBUG kelvane::config::lua: Error executing "),
              std::vector<std::string>{
                  fmt::format("DEBUG kelvane::config::lua: Error executing {0}: time limit of 1 s exceeded", path)});
}

// Lua code that Lua itself would run without hooks: message handlers of errors raised
// by the time-limit hook, and the __close handlers of a coroutine that error ended.
// Shared with the runtime's tests, which run the same bodies from a key.
TEST_F(LuaFile, NoCodeRunsPastTheTimeLimit) {
    const Limits time_bound{std::chrono::milliseconds(200)};
    // mark creates this file. It is never removed between cases, so any case that leaves it behind
    // ran code after the limit, and only the final check run may create it.
    auto marker = dir_.path() / "marker";
    const std::string mark = fmt::format("io.open('{}', 'w'):close()", marker.string());
    // A to-be-closed variable whose __close loops forever; it runs when its scope is left by the
    // time-limit error, or when the coroutine holding it is closed.
    const std::string endless_close = "local x <close> = setmetatable({}, { __close = function() while true do end end })";
    const std::string cases[] = {
        "xpcall(error, function(e) while true do end end)",
        // A handler doing finite work does none past the limit.
        fmt::format("xpcall(function() while true do end end, function(e) {} return e end)", mark),
        "xpcall(error, function(e) return tostring(e) end, setmetatable({}, { __tostring = function() while true do end end }))",
        fmt::format("local co = coroutine.create(function() {} while true do end end)\n"
                    "coroutine.resume(co)\ncoroutine.close(co)", endless_close),
        fmt::format("coroutine.wrap(function() {} while true do end end)()", endless_close),
        fmt::format("do {} while true do end end", endless_close),
        // One C call that allocates nothing.
        "table.move({}, 1, math.maxinteger - 1, 2)",
        "table.remove(setmetatable({}, { __len = function() return math.maxinteger end }), 1)",
        "table.insert(setmetatable({}, { __len = function() return math.maxinteger - 1 end }), 1, 'x')",
        fmt::format("local co = coroutine.create(function() local x <close> = setmetatable({{}}, {{ __close = function() {} end }}) "
                    "while true do end end)\ncoroutine.resume(co)\nprint(coroutine.close(co))", mark),
    };
    // orvo.terminal is appended to every script, so a failed load comes from the script before it,
    // and the single DEBUG line must name the time limit.
    for (const auto& script : cases) {
        test::LogCapture log;
        EXPECT_FALSE(load_from_lua(dir_.write("orvo/init.lua", script + "\norvo.terminal = {}\n"), time_bound)) << script;
        auto lines = log.matching("DEBUG kelvane::config::lua: Error executing ");
        ASSERT_EQ(lines.size(), 1u) << script;
        EXPECT_TRUE(lines[0].ends_with("time limit of 200 ms exceeded")) << lines[0];
        EXPECT_FALSE(std::filesystem::exists(marker)) << script;
    }
    // Within the limit the replaced functions behave as the library's.
    test::LogCapture run_log;
    // Runs the same functions within the default limit, with the braces of the Lua text doubled
    // for fmt::format. Each assert compares a result with the standard library's, and the final
    // {0} runs mark, so the marker exists only if every assert before it passed. For example,
    // table.move(numbers(10000), 1, 10000, 3) shifts each value up two places: t[1] and t[2] are
    // unchanged, t[4098] holds 4096 and t[10002] holds 10000.
    auto c = run(fmt::format(R"lua(
        local function pack(...) return table.pack(...) end
        local r = pack(xpcall(function(a, b) return a + b, 'two' end, print, 1, 2))
        assert(r.n == 3 and r[1] == true and r[2] == 3 and r[3] == 'two')
        r = pack(xpcall(error, function(e) return 'handled ' .. e end, 'x'))
        assert(r.n == 2 and r[1] == false and r[2] == 'handled x', r[2])
        r = pack(xpcall(error, function(e) error('again', 0) end, 'x'))
        assert(r[1] == false and r[2] == 'again', r[2])
        assert(not pcall(xpcall, print))
        local co = coroutine.wrap(function(a)
            local ok, b = xpcall(function() return coroutine.yield(a + 1) end, print)
            return b * 10
        end)
        assert(co(1) == 2 and co(5) == 50)
        local closed = false
        local failing = coroutine.create(function()
            local x <close> = setmetatable({{}}, {{ __close = function() closed = true end }})
            error('failed', 0)
        end)
        assert(not coroutine.resume(failing))
        r = pack(coroutine.close(failing))
        assert(r[1] == false and r[2] == 'failed' and closed)
        closed = false
        local ok, err = pcall(coroutine.wrap(function()
            local x <close> = setmetatable({{}}, {{ __close = function() closed = true end }})
            error('wrapped')
        end))
        assert(not ok and err:find(':%d+: wrapped$') and closed, err)
        ok, err = pcall(coroutine.wrap(function() end))
        assert(ok)
        local dead = coroutine.wrap(function() end)
        dead()
        ok, err = pcall(dead)
        assert(not ok and err:find('cannot resume dead coroutine', 1, true), err)
        assert(coroutine.close(coroutine.create(print)) == true)
        assert(not pcall(coroutine.wrap, 1) and not pcall(coroutine.close, 1))
        local function numbers(n) local t = {{}} for i = 1, n do t[i] = i end return t end
        local t = table.move(numbers(10000), 1, 10000, 3)
        assert(t[1] == 1 and t[2] == 2 and t[3] == 1 and t[4098] == 4096 and t[10002] == 10000)
        t = table.move(numbers(10000), 1, 10000, 5001)
        assert(t[5000] == 5000 and t[5001] == 1 and t[9097] == 4097 and t[15000] == 10000)
        t = table.move(numbers(10000), 3, 10000, 1)
        assert(t[1] == 3 and t[9998] == 10000 and t[9999] == 9999 and t[10000] == 10000)
        local into = {{}}
        assert(table.move(t, 1, 9000, 2, into) == into and into[1] == nil and into[9001] == t[9000])
        assert(table.move(t, 5, 4, 1) == t and table.move(t, 1, 3, 1, into) == into and into[1] == 3)
        ok, err = pcall(table.move, {{}}, math.mininteger, math.maxinteger, 1)
        assert(not ok and err:find('too many elements to move', 1, true), err)
        ok, err = pcall(table.move, {{}}, 1, 10000, math.maxinteger)
        assert(not ok and err:find('destination wrap around', 1, true), err)
        ok, err = pcall(table.move, 1, 1, 10000, 1)
        assert(not ok and err:find('table expected', 1, true), err)
        t = numbers(10000)
        table.insert(t, 1, 0)
        table.insert(t, 'last')
        assert(t[1] == 0 and t[2] == 1 and t[10001] == 10000 and t[10002] == 'last' and #t == 10002)
        assert(table.remove(t, 1) == 0 and table.remove(t) == 'last' and t[1] == 1 and #t == 10000)
        assert(table.remove({{}}) == nil and table.remove({{}}, 1) == nil and table.remove({{}}, 0) == nil)
        ok, err = pcall(table.insert, t, 10002, 'x')
        assert(not ok and err:find("bad argument #2 to 'table.insert' (position out of bounds)", 1, true), err)
        ok, err = pcall(table.insert, t, 1, 2, 3)
        assert(not ok and err:find("wrong number of arguments to 'insert'", 1, true), err)
        ok, err = pcall(table.remove, t, 10002)
        assert(not ok and err:find("bad argument #2 to 'table.remove' (position out of bounds)", 1, true), err)
        ok, err = pcall(table.insert, 'text', 'x')
        assert(not ok and err:find('table expected', 1, true), err)
        local seen = {{}}
        local proxy = setmetatable({{}}, {{ __len = function() return 3 end, __index = function(_, k) return k * 10 end,
                                           __newindex = function(_, k, v) seen[#seen + 1] = k .. '=' .. tostring(v) end }})
        assert(table.remove(proxy, 2) == 20 and table.concat(seen, ' ') == '2=30 3=nil', table.concat(seen, ' '))
        {0}
        orvo.terminal = {{ title = 'checked' }}
    )lua",
                             mark));
    // On failure, the captured log joined by newlines shows which assert raised.
    ASSERT_TRUE(c) << fmt::format("{}", fmt::join(run_log.lines(), "\n"));
    EXPECT_EQ(c->window.title, "checked");
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// Under the 8 MiB cap of 8388608 bytes, a count of 8388609 copies of 'x' is one byte over and
// refused, while 1 MiB passes. Separators count toward the length: 3333 copies of 'a' joined by
// '--' give 3333 + 3332 * 2 = 9997 bytes, and string.rep('', 3, ',') is only its two separators,
// ',,'. A missing or fractional count raises as in the library.
TEST_F(LuaFile, StringRepIsBounded) {
    // Empty results come at once whatever the count; a result past the memory cap
    // fails before any work.
    auto c = load_from_lua(dir_.write("orvo/init.lua", R"lua(
        assert(string.rep('', math.maxinteger) == '')
        assert(string.rep('', 2^40, '') == '')
        assert(string.rep('x', 0) == '' and string.rep('x', -1, ',') == '' and string.rep('x', math.mininteger) == '')
        assert(string.rep('', 3, ',') == ',,')
        assert(string.rep('ab', 1) == 'ab' and string.rep('ab', 1, ',') == 'ab')
        assert(string.rep('ab', 3, ',') == 'ab,ab,ab')
        assert(('abc'):rep(7, '-') == 'abc-abc-abc-abc-abc-abc-abc')
        local long = ('xy'):rep(100000)
        assert(#long == 200000 and long:gsub('xy', '') == '')
        local joined = string.rep('a', 3333, '--')
        assert(#joined == 3333 + 3332 * 2 and select(2, joined:gsub('a%-%-', '')) == 3332)
        assert(#string.rep('x', 1024 * 1024) == 1024 * 1024)
        for _, args in ipairs({ { 'x', 2^40 }, { '', math.maxinteger, ',' }, { 'xy', math.maxinteger, 'z' },
                                { 'x', 8 * 1024 * 1024 + 1 } }) do
            local ok, err = pcall(string.rep, table.unpack(args))
            assert(not ok and err:find('resulting string too large (memory limit of 8 MiB)', 1, true), err)
        end
        assert(not pcall(string.rep, 'x') and not pcall(string.rep, 'x', 1.5))
        orvo.terminal = { title = 'checked' }
    )lua"),
                           Limits{std::chrono::minutes(1), std::size_t{8} << 20});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->window.title, "checked");
}

// $$ is printed before exec replaces the shell with sleep, so the pid read is the sleeping
// program's. keep is a global, so its handle is still open when the state closes, and the pid
// comes back through window.title. The other handles show what close returns: nil, 'exit', 3 for
// exit 3; nil, 'signal', 9 for kill -9; true for a zero exit. A 'w' handle feeds cat, and the
// modes 'rw' and 'x' are refused.
TEST_F(LuaFile, ClosingNeverWaitsForAProgram) {
    // A program kept open by the file runs on when the state closes; a handle closed in
    // the file still gives the status of a program that ended.
    auto c = run(fmt::format(R"lua(
        keep = io.popen('echo $$; exec sleep 30')
        local pid = keep:read('l')
        assert(io.type(keep) == 'file')
        local p = io.popen('echo out; exit 3')
        assert(p:read('a') == 'out\n')
        local r = table.pack(p:close())
        assert(r[1] == nil and r[2] == 'exit' and r[3] == 3)
        r = table.pack(io.popen('kill -9 $$'):close())
        assert(r[1] == nil and r[2] == 'signal' and r[3] == 9)
        assert(io.popen('true'):close() == true)
        local w = io.popen('cat > {0}/written', 'w')
        w:write('data')
        assert(w:close() == true)
        assert(io.open('{0}/written'):read('a') == 'data')
        for line in io.popen('printf "a\\nb\\n"'):lines() do r[#r + 1] = line end
        assert(r[#r - 1] == 'a' and r[#r] == 'b')
        assert(not pcall(io.popen, 'true', 'rw') and not pcall(io.popen, 'true', 'x'))
        orvo.terminal = {{ title = pid }}
    )lua",
                             dir_.path().string()));
    ASSERT_TRUE(c);
    // std::stol parses the pid back out of the title text.
    test::expect_left_running_and_end(static_cast<pid_t>(std::stol(c->window.title)));
}

TEST_F(LuaFile, OnlyTextChunksLoad) {
    // Every loader refuses the bytes of string.dump: a changed precompiled chunk could
    // crash the interpreter. Text loads as before.
    dir_.write("lib/textmod.lua", "return { title = 'text module' }");
    // The bytes of string.dump are refused on every path. load in default or 'bt' mode acts as
    // 't', mode 'b' alone gives the safe mode message, and loadfile, dofile and require on files
    // holding the bytes fail the same way. Text chunks still load, with or without an environment,
    // and require finds textmod once package.path points at the lib directory.
    auto c = run(fmt::format(R"lua(
        local bytes = string.dump(function() return 1 end)
        local function refused(f, err)
            assert(f == nil and err:find("attempt to load a binary chunk (mode is 't')", 1, true), err)
        end
        refused(load(bytes))
        refused(load(bytes, 'dumped', 'bt'))
        local sent = false
        refused(load(function() if not sent then sent = true return bytes end end))
        local f, err = load(bytes, 'dumped', 'b')
        assert(f == nil and err == 'binary chunks are disabled in safe mode', err)
        for _, name in ipairs({{ '{0}/bin.lua', '{0}/lib/binmod.lua' }}) do
            local out = io.open(name, 'wb')
            out:write(bytes)
            out:close()
        end
        refused(loadfile('{0}/bin.lua'))
        refused(loadfile('{0}/bin.lua', 'bt', {{}}))
        f, err = loadfile('{0}/bin.lua', 'b')
        assert(f == nil and err == 'binary chunks are disabled in safe mode', err)
        local ok
        ok, err = pcall(dofile, '{0}/bin.lua')
        assert(not ok and err:find("attempt to load a binary chunk (mode is 't')", 1, true), err)
        package.path = '{0}/lib/?.lua'
        ok, err = pcall(require, 'binmod')
        assert(not ok and err:find("error loading module 'binmod' from file '{0}/lib/binmod.lua'", 1, true)
               and err:find("attempt to load a binary chunk", 1, true), err)
        ok, err = pcall(require, 'missing')
        assert(not ok and err:find("no file '{0}/lib/missing.lua'", 1, true), err)
        assert(load('return 1 + 1')() == 2)
        assert(load('return x', 'c', 't', {{ x = 5 }})() == 5)
        assert(load('return x', 'c', nil, {{ x = 6 }})() == 6)
        assert(not pcall(load('return x', 'c', 't', nil)))  -- no environment at all
        local text = io.open('{0}/text.lua', 'w')
        text:write('return ...')
        text:close()
        assert(loadfile('{0}/text.lua')(7) == 7 and dofile('{0}/text.lua') == nil)
        assert(loadfile('{0}/text.lua', 't', {{}})(8) == 8)
        orvo.terminal = {{ title = require('textmod').title }}
    )lua",
                             dir_.path().string()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->window.title, "text module");
}

TEST_F(LuaFile, NoFinalizersInLua) {
    // Lua runs finalizers with hooks off: one that loops would hang the settings
    // state's close for good, so a metatable with __gc is refused.
    for (const char* script : {"setmetatable({}, { __gc = function() while true do end end })\n",
                               "setmetatable({}, { __gc = true })\n"}) {
        test::LogCapture log;
        EXPECT_FALSE(run(script)) << script;
        auto lines = log.matching("DEBUG kelvane::config::lua: Error executing ");
        ASSERT_EQ(lines.size(), 1u) << script;
        EXPECT_TRUE(lines[0].ends_with(":1: __gc metamethods are disabled in safe mode")) << lines[0];
    }
    // A __gc added later is never called, the file handles' metatable is out of reach,
    // and setmetatable is otherwise the base library's.
    auto c = run(R"lua(
        local mt = {}
        local t = setmetatable({}, mt)
        mt.__gc = function() while true do end end
        t = nil
        collectgarbage()
        assert(getmetatable(io.stdout) == false)
        assert(not pcall(function() getmetatable(io.stdout).__gc = function() while true do end end end))
        local o = setmetatable({}, { __index = function(_, k) return k .. "!" end })
        assert(o.x == "x!" and setmetatable(o, nil) == o and getmetatable(o) == nil)
        local locked = setmetatable({}, { __metatable = "locked" })
        local ok, err = pcall(setmetatable, locked, {})
        assert(not ok and err:find("cannot change a protected metatable", 1, true), err)
        ok, err = pcall(setmetatable, 1, {})
        assert(not ok and err:find("bad argument #1 to 'setmetatable' (table expected, got number)", 1, true), err)
        ok, err = pcall(setmetatable, {}, 1)
        assert(not ok and err:find("bad argument #2 to 'setmetatable' (nil or table expected", 1, true), err)
        orvo.terminal = { title = "checked" }
    )lua");
    // Getting here means no __gc ran during collectgarbage: Lua marks an object for finalization
    // only if its metatable already has __gc when setmetatable is called. io.stdout's metatable is
    // hidden as false, and the other asserts match the base library's errors.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->window.title, "checked");
}

TEST_F(LuaFile, CopiesOfTextsAreBounded) {
    // The settings copy their texts out of Lua: one large string named by many keys
    // is bounded by the size limit, past which texts keep their defaults.
    const Limits limits{.time = std::chrono::minutes(1), .queued = std::size_t{1} << 20};
    test::LogCapture log;
    auto c = load_from_lua(dir_.write("orvo/init.lua", "local s = string.rep('x', 600 * 1024)\n"
                                                       "local kb = {}\nfor i = 1, 1e5 do kb['k' .. i] = 'new_tab' end\n"
                                                       "orvo.terminal = { shell = s, title = s, keybinds = kb }\n"),
                           limits);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->general.shell, std::string(600 * 1024, 'x'));
    EXPECT_EQ(c->window.title, Config{}.window.title);
    EXPECT_TRUE(c->keybinds.entries.empty());
    EXPECT_EQ(log.matching("WARN"), std::vector<std::string>{"WARN kelvane::config::lua: Lua settings exceed the size "
                                                             "limit of 1 MiB: the texts past it keep their defaults"});
    // Many small entries are bounded too.
    auto many = load_from_lua(dir_.write("orvo/init.lua", "local kb = {}\nfor i = 1, 1e5 do kb['k' .. i] = 'new_tab' end\n"
                                                          "orvo.terminal = { keybinds = kb }\n"),
                              limits);
    ASSERT_TRUE(many);
    // Each entry copies a key such as k1 plus the text new_tab, so 100000 of them pass 1 MiB and
    // the copying stops partway.
    EXPECT_GT(many->keybinds.entries.size(), 1000u);
    EXPECT_LT(many->keybinds.entries.size(), 100000u);
}

TEST_F(LuaFile, PrecompiledChunkIsRefused) {
    // A chunk starting with the bytecode signature, in otherwise valid UTF-8.
    test::LogCapture log;
    // The explicit length, 23, keeps the zero byte and the text after it, where a C string would
    // end.
    EXPECT_FALSE(run(std::string_view("\x1bLuaT\x00orvo.terminal = {}", 23)));
    auto lines = log.matching("DEBUG");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("attempt to load a binary chunk"), std::string::npos) << lines[0];
}

TEST_F(LuaFile, SafeMode) {
    // Lua modules on an absolute search path entry still load; the current directory is not searched.
    dir_.write("lib/mymod.lua", "return { title = 'from module' }");
    dir_.write("cwdmod.lua", "return {}");
    auto cwd = std::filesystem::current_path();
    // The working directory becomes the temporary directory, which holds cwdmod.lua, so a search
    // of ./ would find it.
    std::filesystem::current_path(dir_.path());
    auto c = run(fmt::format(R"(
        local results = {{}}
        local ok, err = pcall(package.loadlib, "libc.so.6", "puts")
        results[#results + 1] = tostring(ok) .. ":" .. tostring(err)
        package.path = package.path .. ";{0}/lib/?.lua"
        package.cpath = "{0}/lib/?.so"
        ok, err = pcall(require, "nosuchmodule")
        results[#results + 1] = tostring(ok) .. ":" .. (err:find("can't load C modules in safe mode", 1, true) and "c-refused" or err)
        results[#results + 1] = tostring(#package.searchers)
        results[#results + 1] = tostring(debug)
        results[#results + 1] = require("mymod").title
        results[#results + 1] = tostring(pcall(require, "cwdmod"))
        orvo.terminal = {{ title = table.concat(results, "|"), shell = package.path }}
    )",
                                 dir_.path().string()));
    // Restored before the ASSERTs, because a failed ASSERT returns from the test and would leave
    // the process in the temporary directory.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(c);
    // In order: loadlib is refused, require of a missing module reports that C modules are
    // refused, three searchers remain, debug is nil, mymod loads from the absolute lib path, and
    // cwdmod is not found.
    EXPECT_EQ(c->window.title,
              "false:package.loadlib is disabled in safe mode|false:c-refused|3|nil|from module|false");
    // The initial path held no relative entry.
    EXPECT_EQ(c->general.shell.find("./"), std::string::npos) << c->general.shell;
    EXPECT_EQ(c->general.shell.find(";;"), std::string::npos) << c->general.shell;
}

TEST_F(LuaFile, OtherLibrariesAreOpen) {
    auto c = run(R"(orvo.terminal = { title = string.format("%d %s %s %s %s %s", math.floor(2.5),
        type(table.concat), type(io.open), type(os.getenv), type(utf8.char), type(coroutine.wrap)) })");
    ASSERT_TRUE(c);
    // math.floor(2.5) gives 2, and each library checked exposes a function.
    EXPECT_EQ(c->window.title, "2 function function function function function");
}

// parse_terminal_table on a state of the caller's, as the Lua runtime uses it.
class TerminalTable : public ::testing::Test {
protected:
    // A plain state from luaL_newstate with the standard libraries opened; it lives for one test
    // and is closed in the destructor.
    TerminalTable() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~TerminalTable() override { lua_close(L); }

    // Runs "return <expression>" so the value stays on top of the stack for the parser; on failure
    // the error message at the top is printed. ASSERT can be used here because the method returns
    // void.
    void push(std::string_view expression) {
        std::string chunk = fmt::format("return {}", expression);
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
    }

    lua_State* L;
    test::ScopedEnv shell_{"SHELL", "/bin/bash"};
};

// shell raises, font yields a table whose every lookup raises, and vsync is true. Only the
// readable keys change the defaults: title as a plain field and vsync through __index.
TEST_F(TerminalTable, RaisingMetamethodsMakeOnlyThatKeyUnreadable) {
    push(R"(setmetatable({ title = "T" }, { __index = function(t, k)
        if k == "shell" then error("boom") end
        if k == "font" then return setmetatable({}, { __index = function() error("deep") end }) end
        if k == "vsync" then return true end
    end }))");
    int top = lua_gettop(L);
    Config c = parse_terminal_table(L, -1);
    EXPECT_EQ(lua_gettop(L), top);  // the stack is left as it was
    Config expected;
    expected.window.title = "T";
    expected.general.vsync = true;
    EXPECT_EQ(c, expected);
}

// The parser only reads: neither function is called, new_tab and sessions change nothing, and the
// table's own called field still reads false afterwards.
TEST_F(TerminalTable, FunctionsInTheTableAreNotCalled) {
    push(R"({ called = false, new_tab = function() error("called") end,
              keybinds = { ["alt+x"] = function() error("called") end },
              sessions = { work = {} } })");
    EXPECT_EQ(parse_terminal_table(L, -1), Config{});
    // The table is still at index -1, because the parser leaves the stack as it found it.
    lua_getfield(L, -1, "called");
    EXPECT_FALSE(lua_toboolean(L, -1));
}

// A three-entry array gets alpha 1, the keyed form reads r, g, b and a, and of five entries only
// the first four are taken. Two entries, a string, a keyed table without b, and an absent key all
// give the error "Invalid color format".
TEST_F(TerminalTable, ColorArray) {
    push("{ a = { 0.5, 0.25, 1 }, b = { r = 1, g = 0, b = 0, a = 0.5 }, c = { 1, 2 }, d = 'x',"
         " e = { 1, 2, 3, 4, 5 }, f = { r = 1, g = 2 } }");
    EXPECT_EQ(parse_color_array(L, -1, "a"), (Rgba{0.5f, 0.25f, 1.0f, 1.0f}));
    EXPECT_EQ(parse_color_array(L, -1, "b"), (Rgba{1.0f, 0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(parse_color_array(L, -1, "e"), (Rgba{1.0f, 2.0f, 3.0f, 4.0f}));
    for (const char* key : {"c", "d", "f", "missing"}) {
        auto r = parse_color_array(L, -1, key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error(), "Invalid color format");
    }
}

}  // namespace
}  // namespace kelvane::config::lua
