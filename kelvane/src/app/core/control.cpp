// Control commands against the tabs and panes, and their replies.

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "app/core/commands.hpp"
#include "platform/log/log.hpp"
#include "platform/util/unicode.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using kelvane_ipc::Command;
using kelvane_ipc::Response;
using ui::split::Direction;
using ui::split::SplitDirection;

std::optional<SplitDirection> control_split_direction(std::string_view word) {
    // Lower-cases first, so "H", "Horizontal" and "h" all give Horizontal. Anything else, such as
    // "diagonal", is empty, and the caller replies with an invalid-direction failure.
    const std::string w = util::lowercase(word);
    if (w == "h" || w == "horizontal") return SplitDirection::Horizontal;
    if (w == "v" || w == "vertical") return SplitDirection::Vertical;
    return std::nullopt;
}

std::optional<Direction> control_focus_direction(std::string_view word) {
    // The same rule applies to focus: exactly the four direction words in any case, with no
    // abbreviations.
    const std::string w = util::lowercase(word);
    if (w == "up") return Direction::Up;
    if (w == "down") return Direction::Down;
    if (w == "left") return Direction::Left;
    if (w == "right") return Direction::Right;
    return std::nullopt;
}

namespace {

// After a change of tabs or panes: a relayout whose failure is only logged (the
// next successful one catches up), then every pane redrawn.
void settle(CommandTarget& t) {
    if (auto laid = t.tabs.relayout_and_mark(t.width, t.height); !laid) {
        KLOG_WARN("Relayout after a control command failed: {}", laid.error().message());
    }
}

// A std::visit visitor with one overload per command alternative, so a command with no overload
// would stop the call in execute_command from compiling. Each overload returns its reply rather
// than passing an error on.
struct Executor {
    CommandTarget& t;

    Response operator()(const Command::NewWindow&) const { return Response::failure("Not implemented"); }

    Response operator()(const Command::NewTab& c) const {
        // The title is not applied: the tab shows its program's title.
        auto tab = t.tabs.new_tab_with_command(t.width, t.height, c.cwd, c.exec);
        if (!tab) return Response::failure(fmt::format("Failed to create tab: {}", tab.error().message()));
        settle(t);
        return Response::ok();
    }

    Response operator()(const Command::CloseTab&) const {
        t.tabs.close_tab();
        settle(t);
        return Response::ok();
    }

    Response operator()(const Command::NextTab&) const {
        t.tabs.next_tab();
        t.tabs.mark_all_dirty();
        return Response::ok();
    }

    Response operator()(const Command::PrevTab&) const {
        t.tabs.prev_tab();
        t.tabs.mark_all_dirty();
        return Response::ok();
    }

    Response operator()(const Command::SwitchTab& c) const {
        // Indexes are 1-based. With 3 tabs, an index of 0 or 4 switches nothing, yet the reply is
        // still ok and every pane is redrawn.
        if (c.index >= 1 && c.index <= t.tabs.tab_order.size()) {
            t.tabs.switch_to_tab(static_cast<std::uint32_t>(c.index));
        }
        t.tabs.mark_all_dirty();
        return Response::ok();
    }

    Response operator()(const Command::Split& c) const {
        const auto direction = control_split_direction(c.direction);
        if (!direction) return Response::failure(fmt::format("Invalid direction: {}", c.direction));
        // Binds a reference to whichever optional applies: the command's own directory wins, and
        // the target's directory is the fallback.
        const std::optional<std::string>& cwd = c.cwd ? c.cwd : t.working_directory;
        auto split = t.tabs.split_with_command(*direction, cwd, c.exec);
        if (!split) return Response::failure(fmt::format("Failed to split: {}", split.error().message()));
        settle(t);
        return Response::ok();
    }

    Response operator()(const Command::ClosePane&) const {
        // Closing nothing is not a failure: the reply is ok and no relayout runs.
        if (t.tabs.close_pane()) settle(t);
        return Response::ok();
    }

    Response operator()(const Command::FocusPaneDirection& c) const {
        const auto direction = control_focus_direction(c.direction);
        if (!direction) return Response::failure(fmt::format("Invalid direction: {}", c.direction));
        t.tabs.focus_direction(*direction, t.width, t.height);
        t.tabs.mark_all_dirty();
        return Response::ok();
    }

    Response operator()(const Command::ResizePane&) const { return Response::failure("Not implemented"); }

    Response operator()(const Command::SendText& c) const {
        ui::pane::Pane* pane = t.tabs.focused_pane_mut();
        if (pane == nullptr) return Response::ok();
        // Refused whole when the pane's queue is full: the reply says so, and the log
        // once per burst, as for every other writer of the pane.
        if (auto sent = pane->pty.write_all(c.text, pty::unix::Writer::Control); !sent) {
            const pty::unix::WriteError& error = sent.error();
            if (error.kind != pty::unix::WriteError::Kind::Io && error.first) {
                KLOG_ERROR("Could not write control text ({} bytes) to pane {}: {}", error.bytes, pane->id,
                           error.message());
            }
            return Response::failure(fmt::format("Failed to send text: {}", error.message()));
        }
        return Response::ok();
    }

    Response operator()(const Command::LoadSession& c) const {
        if (auto loaded = t.load_session(c.name); !loaded) {
            return Response::failure(fmt::format("Failed to load session: {}", loaded.error().message()));
        }
        return Response::ok();
    }

    Response operator()(const Command::GetInfo&) const {
        // The keys are height, tabs and width; tabs counts the entries of tabs.tabs, not of
        // tab_order.
        nlohmann::json data = nlohmann::json::object();
        data["height"] = t.height;
        data["tabs"] = static_cast<std::uint64_t>(t.tabs.tabs.size());
        data["width"] = t.width;
        return Response::information(std::move(data));
    }

    Response operator()(const Command::Reload&) const {
        // The reload's own error text is carried in the failure reply.
        if (auto reloaded = t.reload(); !reloaded) {
            return Response::failure(fmt::format("Failed to reload: {}", reloaded.error().message()));
        }
        return Response::ok();
    }

    Response operator()(const Command::Quit&) const {
        // Only clears the running flag that the target shares with the App; the reply is ok.
        t.running = false;
        return Response::ok();
    }

    Response operator()(const Command::Ping&) const { return Response::ok(); }
};

}  // namespace

Response execute_command(CommandTarget& target, const Command& command) {
    // Logs the command's wire name at debug level, then dispatches on the variant held in
    // command.value.
    KLOG_DEBUG("IPC command: {}", command.wire_name());
    return std::visit(Executor{target}, command.value);
}

}  // namespace kelvane::app
