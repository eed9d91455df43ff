// Commands queued by the Lua runtime, and Lua sessions, applied to the tabs and panes.

#include <type_traits>
#include <variant>

#include "app/core/commands.hpp"
#include "platform/log/log.hpp"
#include "platform/util/unicode.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using config::runtime::Session;
using config::runtime::TerminalCommand;
using ui::split::Direction;
using ui::split::SplitDirection;

// The match is case-insensitive. Only "h" or "horizontal" gives Horizontal; every other word,
// including an empty or misspelt one, gives Vertical.
SplitDirection lua_split_direction(std::string_view word) {
    const std::string w = util::lowercase(word);
    return w == "h" || w == "horizontal" ? SplitDirection::Horizontal : SplitDirection::Vertical;
}

// Any unrecognised word falls back to Right.
Direction lua_focus_direction(std::string_view word) {
    const std::string w = util::lowercase(word);
    if (w == "up") return Direction::Up;
    if (w == "down") return Direction::Down;
    if (w == "left") return Direction::Left;
    return Direction::Right;
}

namespace {

// Tilde expansion is applied only to cwds given in Lua commands; open_session passes its cwds as
// they are.
std::optional<std::string> expanded(const std::optional<std::string>& cwd) {
    if (!cwd) return std::nullopt;
    return config::runtime::expand_tilde(*cwd);
}

// Discards the new pane's value and keeps only the error, so that callers can return it as
// std::expected<void>.
std::expected<void, Error> split(ui::manager::TabManager& tabs, SplitDirection direction,
                                 const std::optional<std::string>& cwd, const std::optional<std::string>& cmd) {
    auto made = tabs.split_with_command(direction, cwd, cmd);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
}

// Visitor for std::visit, with one overload per TerminalCommand alternative. Each overload acts on
// the target's tabs using the target's width and height.
struct Applier {
    CommandTarget& t;
    // A refused write ends the batch without an error: the terminal is not at fault.
    bool stopped = false;

    // The title is set only after the tab was created, and the result of relayout_and_mark becomes
    // the command's result.
    std::expected<void, Error> operator()(const TerminalCommand::NewTab& c) {
        auto tab = t.tabs.new_tab_with_command(t.width, t.height, expanded(c.cwd), c.cmd);
        if (!tab) return std::unexpected(std::move(tab.error()));
        if (c.title) t.tabs.set_tab_title(*tab, *c.title);
        return t.tabs.relayout_and_mark(t.width, t.height);
    }

    std::expected<void, Error> operator()(const TerminalCommand::Split& c) {
        if (auto made = split(t.tabs, lua_split_direction(c.direction), expanded(c.cwd), c.cmd); !made) return made;
        return t.tabs.relayout_and_mark(t.width, t.height);
    }

    std::expected<void, Error> operator()(const TerminalCommand::SendText& c) {
        // With a pane id the text goes to that pane, otherwise to the focused pane. A pane that
        // does not exist makes the command do nothing.
        ui::pane::Pane* pane = c.pane_id ? t.tabs.get_pane_mut(*c.pane_id) : t.tabs.focused_pane_mut();
        if (pane == nullptr) return {};
        auto written = pane->pty.write_all(c.text, pty::unix::Writer::Lua);
        if (written) return {};
        // An Io failure aborts the batch with an error. Any other write error sets stopped, and
        // apply_terminal_commands then drops the remaining commands without an error.
        if (written.error().kind == pty::unix::WriteError::Kind::Io) return std::unexpected(written.error().to_error());
        stopped = true;
        // Queued long before it is carried out: the log is where a refusal shows, once per burst.
        if (!written.error().first) return {};
        KLOG_ERROR("Lua send_text to pane {} refused ({} bytes): {}; the commands after it are dropped", pane->id,
                   c.text.size(), written.error().message());
        return {};
    }

    // The id is not used: the active tab is closed.
    std::expected<void, Error> operator()(const TerminalCommand::CloseTab&) {
        t.tabs.close_tab();
        return t.tabs.relayout_and_mark(t.width, t.height);
    }

    // The id is not used: the focused pane is closed.
    std::expected<void, Error> operator()(const TerminalCommand::ClosePane&) {
        // When close_pane reports that nothing was closed, the relayout is skipped.
        if (!t.tabs.close_pane()) return {};
        return t.tabs.relayout_and_mark(t.width, t.height);
    }

    std::expected<void, Error> operator()(const TerminalCommand::FocusTab& c) {
        // The index is 1-based. An index out of range changes no tab, but every pane is still
        // marked dirty.
        if (c.index >= 1 && c.index <= t.tabs.tab_order.size()) {
            t.tabs.switch_to_tab(static_cast<std::uint32_t>(c.index));
        }
        t.tabs.mark_all_dirty();
        return {};
    }

    std::expected<void, Error> operator()(const TerminalCommand::FocusPane& c) {
        // Panes are marked dirty only when focus actually moved to the given id.
        if (t.tabs.focus_pane(c.id)) t.tabs.mark_all_dirty();
        return {};
    }

    std::expected<void, Error> operator()(const TerminalCommand::FocusDirection& c) {
        t.tabs.focus_direction(lua_focus_direction(c.direction), t.width, t.height);
        t.tabs.mark_all_dirty();
        return {};
    }

    std::expected<void, Error> operator()(const TerminalCommand::NextTab&) {
        t.tabs.next_tab();
        t.tabs.mark_all_dirty();
        return {};
    }

    std::expected<void, Error> operator()(const TerminalCommand::PrevTab&) {
        t.tabs.prev_tab();
        t.tabs.mark_all_dirty();
        return {};
    }

    std::expected<void, Error> operator()(const TerminalCommand::LoadSession& c) {
        // The result of the target's load_session becomes the command's result.
        return t.load_session(c.name);
    }
};

}  // namespace

// Commands run in order. The first error is returned at once and leaves the earlier commands
// applied, while a refused write ends the loop with success.
std::expected<void, Error> apply_terminal_commands(CommandTarget& target, std::vector<TerminalCommand> commands) {
    Applier applier{target};
    for (const TerminalCommand& command : commands) {
        // TerminalCommand is cast to its variant base so that std::visit can dispatch on the
        // alternatives.
        const auto& variant = static_cast<const TerminalCommand::variant&>(command);
        if (auto applied = std::visit(applier, variant); !applied) return applied;
        if (applier.stopped) break;
    }
    return {};
}

// Each session tab becomes a new tab with its cwd and command, and its splits follow in order. Any
// failure stops the loading and leaves the tabs made so far open.
std::expected<void, Error> open_session(CommandTarget& t, const Session& session) {
    KLOG_INFO("Loading session '{}' with {} tabs", session.name, session.tabs.size());
    for (const auto& tab : session.tabs) {
        auto id = t.tabs.new_tab_with_command(t.width, t.height, tab.cwd, tab.cmd);
        if (!id) return std::unexpected(std::move(id.error()));
        if (tab.title) t.tabs.set_tab_title(*id, *tab.title);
        // Each split divides the pane the previous one made.
        for (const auto& s : tab.splits) {
            if (auto made = split(t.tabs, lua_split_direction(s.direction), s.cwd, s.cmd); !made) return made;
        }
    }
    // A single relayout runs after all the tabs and splits have been created, not one per step.
    if (auto laid = t.tabs.relayout_and_mark(t.width, t.height); !laid) return laid;
    // The first tab is activated whenever any tab exists, including tabs that were open before the
    // session loaded.
    if (!t.tabs.tab_order.empty()) t.tabs.switch_to_tab(1);
    return {};
}

}  // namespace kelvane::app
