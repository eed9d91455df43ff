/*
 * Gives tests of the Lua configuration runtime readable failure output and a shared fixture. The
 * two PrintTo overloads let gtest print TerminalCommand variants and Session values in assertion
 * messages, with "-" for any absent optional. RuntimeTest points XDG_CONFIG_HOME at a fresh
 * temporary directory and SHELL at /bin/sh for each test and captures log lines. It keeps the
 * latest runtime and load result, so a test calls load and then inspects runtime_, result_ and the
 * log.
 */
#pragma once

// A Lua runtime over a temporary configuration directory holding orvo/init.lua.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "config/runtime.hpp"
#include "config/tests/support.hpp"

namespace kelvane::config::runtime {

// gtest finds this overload by argument-dependent lookup in the runtime namespace; a NewTab with
// only cmd set to "ls" prints as NewTab(-, "ls", -).
inline void PrintTo(const TerminalCommand& command, std::ostream* os) {
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    // Generic so it takes any optional whose value std::to_string accepts; an empty one prints
    // "-".
    auto number = [](const auto& n) { return n ? std::to_string(*n) : std::string("-"); };
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            // Each branch is chosen at compile time per alternative; the final else prints
            // LoadSession and would also receive any alternative that has no branch of its own.
            if constexpr (std::is_same_v<T, TerminalCommand::NewTab>) {
                *os << "NewTab(" << text(c.cwd) << ", " << text(c.cmd) << ", " << text(c.title) << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::Split>) {
                *os << "Split(" << c.direction << ", " << text(c.cwd) << ", " << text(c.cmd) << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::SendText>) {
                *os << "SendText(" << number(c.pane_id) << ", " << text(c.text) << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::CloseTab>) {
                *os << "CloseTab(" << number(c.id) << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::ClosePane>) {
                *os << "ClosePane(" << number(c.id) << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::FocusTab>) {
                *os << "FocusTab(" << c.index << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::FocusPane>) {
                *os << "FocusPane(" << c.id << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::FocusDirection>) {
                *os << "FocusDirection(" << c.direction << ")";
            } else if constexpr (std::is_same_v<T, TerminalCommand::NextTab>) {
                *os << "NextTab";
            } else if constexpr (std::is_same_v<T, TerminalCommand::PrevTab>) {
                *os << "PrevTab";
            } else {
                *os << "LoadSession(" << c.name << ")";
            }
        },
        command);
}

// A session "w" with one tab whose title, cwd and cmd are all unset and which has no splits prints
// as "w: [- - -]".
inline void PrintTo(const Session& session, std::ostream* os) {
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    *os << session.name << ":";
    // Each tab is bracketed and each of its splits is parenthesised inside that bracket.
    for (const auto& tab : session.tabs) {
        *os << " [" << text(tab.title) << " " << text(tab.cwd) << " " << text(tab.cmd);
        for (const auto& split : tab.splits) {
            *os << " (" << split.direction << " " << text(split.cwd) << " " << text(split.cmd) << ")";
        }
        *os << "]";
    }
}

namespace testing_support {

class RuntimeTest : public ::testing::Test {
protected:
    // A runtime whose orvo/init.lua holds `script` (no file when nullopt), loaded.
    LuaRuntime& load(std::optional<std::string_view> script, const lua::Limits& limits = {}) {
        // With nullopt nothing is written, so a file the test wrote itself, or one left by an
        // earlier load, is what the runtime reads.
        if (script) dir_.write("orvo/init.lua", *script);
        auto created = LuaRuntime::create(limits);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(created.has_value());
        // emplace destroys any runtime from an earlier load first, so each load starts from fresh
        // state and an empty queue.
        runtime_.emplace(std::move(*created));
        // Only failures such as a non-table orvo come back as an error here; script errors are
        // logged and give success without a config.
        result_ = runtime_->load();
        return *runtime_;
    }

    // Whether a log line at `level` says exactly `message`.
    bool logged(std::string_view level, std::string_view message) const {
        auto lines = log_.lines();
        return std::ranges::any_of(lines, [&](const std::string& l) {
            // The message is everything after the first ": ", so a message that itself contains ":
            // " still compares whole.
            auto colon = l.find(": ");
            return l.starts_with(level) && colon != std::string::npos && l.substr(colon + 2) == message;
        });
    }
    // An empty prefix matches every line at that level, which tests use to assert that no WARN or
    // ERROR was logged.
    bool logged_prefix(std::string_view level, std::string_view prefix) const {
        auto lines = log_.lines();
        return std::ranges::any_of(lines, [&](const std::string& l) {
            auto colon = l.find(": ");
            return l.starts_with(level) && colon != std::string::npos && l.substr(colon + 2).starts_with(prefix);
        });
    }

    test::TempDir dir_;
    // Initialised from dir_, so dir_ must stay declared before this member; members are built in
    // declaration order.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};
    test::ScopedEnv shell_{"SHELL", "/bin/sh"};
    test::LogCapture log_;
    std::optional<LuaRuntime> runtime_;
    // Starts as success without a config, so a test that never calls load sees no error.
    std::expected<std::optional<Config>, LuaError> result_ = std::optional<Config>();
};

}  // namespace testing_support
}  // namespace kelvane::config::runtime
