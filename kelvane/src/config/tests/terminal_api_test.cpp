/*
 * Checks the orvo.terminal functions as a key-binding callback uses them: which TerminalCommand
 * each call queues, how arguments are coerced or refused, and the byte bound on the queue. The
 * call helper loads the code as the body of a super+a binding and runs that callback. Each test
 * then drains the queue with take_pending_commands, which leaves it empty. The counters that
 * new_tab and split return start again at 1 in each fresh load.
 */
#include <gtest/gtest.h>

#include "config/tests/runtime_support.hpp"

namespace kelvane::config::runtime {
namespace {

using C = TerminalCommand;
using testing_support::RuntimeTest;

class TerminalApi : public RuntimeTest {
protected:
    // Runs `code` inside a key-binding callback, with `t` naming orvo.terminal.
    std::expected<void, LuaError> call(std::string_view code, const lua::Limits& limits = {}) {
        auto& rt = load(fmt::format("local t = orvo.terminal\n"
                                    "orvo.terminal.keybinds = {{ ['super+a'] = function()\n{}\nend }}\n",
                                    code),
                        limits);
        EXPECT_TRUE(result_.has_value());
        // The only binding is callback 0. The load itself is expected to succeed, and only the
        // callback's outcome is returned.
        return rt.execute_callback(0);
    }
};

// new_tab and split keep separate counters, and split defaults to vertical. A number option
// becomes text, other non-strings are dropped, and extra arguments are ignored. A send_text pane
// id wraps into 32 bits: -1 gives 4294967295 and 4294967298 gives 2. Index arguments accept
// numeric strings such as ' 0x10 ' (16) and truncate fractions (2.9 gives 2, -0.5 gives 0).
// focus_tab takes 64-bit values such as 2^63.
TEST_F(TerminalApi, QueuesCommands) {
    struct Case {
        const char* code;
        std::vector<TerminalCommand> queued;
    } cases[] = {
        {"assert(t.new_tab() == 1); assert(t.new_tab(nil) == 2); assert(t.split() == 1)",
         {C::NewTab{}, C::NewTab{}, C::Split{"vertical"}}},
        {"t.new_tab({cwd = 5, cmd = {}, title = 'build'})", {C::NewTab{"5", std::nullopt, "build"}}},
        {"t.new_tab({cwd = '~/src', cmd = 'make', title = 1.5}, 'ignored')", {C::NewTab{"~/src", "make", "1.5"}}},
        // a failing call changes no counter
        {"assert(not pcall(t.new_tab, 'x')); assert(t.new_tab() == 1)", {C::NewTab{}}},
        {"t.split({}); t.split({direction = 'h', cwd = '~', cmd = 'top'}); t.split({direction = true})",
         {C::Split{"vertical"}, C::Split{"h", "~", "top"}, C::Split{"vertical"}}},
        {"t.send_text('ls\\n'); t.send_text(nil, 'ls\\n'); t.send_text(2, 'x'); t.send_text(-1, 'y')",
         {C::SendText{std::nullopt, "ls\n"}, C::SendText{std::nullopt, "ls\n"}, C::SendText{2, "x"},
          C::SendText{4294967295u, "y"}}},
        {"t.send_text(4294967298, '')", {C::SendText{2, ""}}},
        {"t.close_tab(); t.close_tab(nil); t.close_tab(3); t.close_tab('4'); t.close_tab(2.9); t.close_tab(' 0x10 ')",
         {C::CloseTab{}, C::CloseTab{}, C::CloseTab{3}, C::CloseTab{4}, C::CloseTab{2}, C::CloseTab{16}}},
        {"t.close_pane(); t.close_pane(4294967295); t.close_pane(-0.5)",
         {C::ClosePane{}, C::ClosePane{4294967295u}, C::ClosePane{0}}},
        {"t.focus_tab(0); t.focus_tab(2^63); t.focus_tab(math.maxinteger)",
         {C::FocusTab{0}, C::FocusTab{9223372036854775808u}, C::FocusTab{9223372036854775807u}}},
        {"t.focus_pane(7); t.focus_pane('8.7')", {C::FocusPane{7}, C::FocusPane{8}}},
        {"t.focus_direction('UP'); t.focus_direction(7)", {C::FocusDirection{"UP"}, C::FocusDirection{"7"}}},
        {"t.next_tab(1, 2, 3); t.prev_tab({}); t.load_session('work'); t.load_session(1)",
         {C::NextTab{}, C::PrevTab{}, C::LoadSession{"work"}, C::LoadSession{"1"}}},
        // option lookups run Lua code; they happen before the lock is taken
        {"t.new_tab(setmetatable({}, {__index = function(_, k) if k == 'cwd' then t.next_tab() end end}))",
         {C::NextTab{}, C::NewTab{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto ran = call(c.code);
        EXPECT_TRUE(ran.has_value()) << ran.error().message();
        // Draining after each case keeps the cases apart.
        EXPECT_EQ(runtime_->take_pending_commands(), c.queued);
    }
}

// Messages from send_text are matched whole, with no place. Lua-style bad-argument errors must end
// with the place of the call, and a leading ~ asks only for a substring. As a pane id, send_text
// refuses a float 2.0 and a string '2'. close_tab refuses -1, where send_text wraps it.
TEST_F(TerminalApi, ArgumentErrorsQueueNothing) {
    struct Case {
        const char* code;
        const char* error;  // the whole message (argument errors after the place), or a part after '~'
    } cases[] = {
        {"t.send_text(2.0, 'x')", "expected pane_id or nil"},
        {"t.send_text('2', 'x')", "expected pane_id or nil"},
        {"t.send_text(5)", "expected string"},
        {"t.send_text(nil, 5)", "expected string"},
        {"t.send_text()", "expected 1 or 2 arguments"},
        {"t.send_text(1, 'a', 'b')", "expected 1 or 2 arguments"},
        {"t.send_text('\\xff')", "~invalid UTF-8"},
        {"t.new_tab('x')", "bad argument #1 to 'new_tab' (table or nil expected, got string)"},
        {"t.split(5)", "bad argument #1 to 'split' (table or nil expected, got number)"},
        {"t.close_tab(-1)", "bad argument #1 to 'close_tab' (out of range)"},
        {"t.close_pane(4294967296)", "bad argument #1 to 'close_pane' (out of range)"},
        {"t.focus_tab(0/0)", "bad argument #1 to 'focus_tab' (out of range)"},
        {"t.focus_tab(-1)", "bad argument #1 to 'focus_tab' (out of range)"},
        {"t.close_tab({})", "bad argument #1 to 'close_tab' (expected number or string coercible to number)"},
        {"t.focus_pane('x')", "bad argument #1 to 'focus_pane' (expected number or string coercible to number)"},
        {"t.focus_pane()", "bad argument #1 to 'focus_pane' (expected number or string coercible to number)"},
        {"t.focus_direction()", "bad argument #1 to 'focus_direction' (string expected, got no value)"},
        {"t.focus_direction({})", "bad argument #1 to 'focus_direction' (string expected, got table)"},
        {"t.load_session(nil)", "bad argument #1 to 'load_session' (string expected, got nil)"},
        // Names Lua cannot find itself: through pcall and in a tail call.
        {"local ok, e = pcall(t.focus_tab, -1); error(e, 0)", "~bad argument #1 to 'focus_tab' (out of range)"},
        {"return t.load_session({})", "bad argument #1 to 'load_session' (string expected, got table)"},
        {"t.load_session('\\xc3')", "~invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto ran = call(c.code);
        ASSERT_FALSE(ran.has_value());
        std::string_view expected = c.error;
        if (expected.starts_with('~')) {
            EXPECT_NE(ran.error().message().find(expected.substr(1)), std::string::npos) << ran.error().message();
        } else if (expected.starts_with("bad argument")) {
            // After the place of the call, as Lua's own argument errors.
            EXPECT_TRUE(ran.error().message().ends_with(fmt::format(":3: {}", expected))) << ran.error().message();
        } else {
            EXPECT_EQ(ran.error().message(), expected);
        }
        // A failing call leaves no command behind.
        EXPECT_TRUE(runtime_->take_pending_commands().empty());
    }
}

TEST_F(TerminalApi, QueueIsBoundedInBytes) {
    // Lua holds one copy of a string however often it is sent; each queued command
    // holds its own, outside the memory cap, until the shell takes the queue.
    const lua::Limits limits{.time = std::chrono::minutes(1), .queued = std::size_t{1} << 20};
    const std::string error = "queue limit of 1 MiB exceeded";
    // s is 300 KiB, so three sends fit in 1 MiB (900 KiB) and the fourth (1200 KiB) is refused.
    // The first run therefore ends in the error with three queued. The global calls survives
    // between callbacks of one state, so the second run sends only once.
    auto ran = call("local s = string.rep('x', 300 * 1024); calls = (calls or 0) + 1\n"
                    "if calls == 1 then for i = 1, 1000 do t.send_text(s) end else t.send_text(s) end",
                    limits);
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().message().ends_with(error)) << ran.error().message();
    auto queued = runtime_->take_pending_commands();
    EXPECT_EQ(queued, std::vector<TerminalCommand>(3, C::SendText{std::nullopt, std::string(300 * 1024, 'x')}));
    // Taking the queue gives the room back.
    EXPECT_TRUE(runtime_->execute_callback(0).has_value());
    // The single send fits because the three earlier copies are gone.
    EXPECT_EQ(runtime_->take_pending_commands().size(), 1u);

    // A text of 2 << 20 bytes, 2 MiB, exceeds the cap on its own. In the last case the two refused
    // calls leave both counters at 1. Only the bare new_tab and split are queued, and the final
    // new_tab is refused.
    struct Case {
        const char* code;
        std::size_t queued;
    } cases[] = {
        // A text that could never fit is refused before it is copied, in every text argument.
        {"t.send_text(string.rep('x', 2 << 20))", 0},
        {"t.load_session(string.rep('x', 2 << 20))", 0},
        {"t.focus_direction(string.rep('x', 2 << 20))", 0},
        // ... and a refused call changes no counter.
        {"assert(not pcall(t.new_tab, {cmd = string.rep('x', 2 << 20)})); assert(t.new_tab() == 1)\n"
         "assert(not pcall(t.split, {cwd = string.rep('x', 2 << 20)})); assert(t.split() == 1)\n"
         "t.new_tab({title = string.rep('x', 2 << 20)})",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto refused = call(c.code, limits);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().message().ends_with(error)) << refused.error().message();
        EXPECT_EQ(runtime_->take_pending_commands().size(), c.queued);
    }
    // Commands without text count too.
    auto many = call("for i = 1, 1e7 do t.next_tab() end", limits);
    ASSERT_FALSE(many.has_value());
    EXPECT_TRUE(many.error().message().ends_with(error)) << many.error().message();
    auto next_tabs = runtime_->take_pending_commands();
    EXPECT_GT(next_tabs.size(), 1000u);
    EXPECT_LE(next_tabs.size() * sizeof(TerminalCommand), limits.queued);
}

// Commands queued before a Lua error stay queued, and the error is still reported. One take
// empties the queue.
TEST_F(TerminalApi, CommandsBeforeAnErrorStayQueued) {
    auto ran = call("t.next_tab(); t.new_tab(); error('boom')");
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().message().find("boom"), std::string::npos);
    EXPECT_EQ(runtime_->take_pending_commands(), (std::vector<TerminalCommand>{C::NextTab{}, C::NewTab{}}));
    EXPECT_TRUE(runtime_->take_pending_commands().empty());
}

}  // namespace
}  // namespace kelvane::config::runtime
