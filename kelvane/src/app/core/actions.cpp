/*
 * Carries out the key actions that need no window against the tabs and panes of a CommandTarget,
 * along with the small arithmetic those actions use. execute_pane_action switches on the action
 * kind. Tab, split and size changes relayout and return the relayout's error. Tab and focus
 * switches fall through to a redraw of every pane; scroll, reset and clear act on the focused
 * pane's terminal. Sent bytes or text go through settle_write, which returns an I/O failure but
 * only logs a refused write. paste_bytes builds a single buffer for a paste, framed when bracketed
 * paste is on.
 */
#include <algorithm>
#include <cstdint>
#include <span>

#include "app/core/actions.hpp"
#include "input/clipboard.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using config::keybinds::Action;

namespace {

constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// Called only with the four focus kinds; any kind other than up, down or left maps to Right.
ui::split::Direction focus_direction_of(Action::Kind kind) {
    switch (kind) {
    case Action::FocusUp: return ui::split::Direction::Up;
    case Action::FocusDown: return ui::split::Direction::Down;
    case Action::FocusLeft: return ui::split::Direction::Left;
    default: return ui::split::Direction::Right;
    }
}

// Turns a void result into true on success, so a relayout error passes through unchanged.
std::expected<bool, Error> handled(std::expected<void, Error> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return true;
}

}  // namespace

bool scroll_view(const Action& action, terminal::Terminal& terminal) {
    terminal::Grid& grid = terminal.grid;
    // A page is one row less than the screen, so one line stays in view, and it is never below 1:
    // 24 rows scroll 23, while 1 or 0 rows scroll 1.
    const auto page = static_cast<std::int64_t>(std::max<std::size_t>(terminal.rows > 0 ? terminal.rows - 1 : 0, 1));
    // Counts beyond the scrollback scroll to its end; saturate before the sign flips.
    const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(action.number(), INT64_MAX));
    switch (action.kind()) {
    // A positive count moves the view up into the scrollback; a negative one moves it back towards
    // the live screen.
    case Action::ScrollUp: grid.scroll_display(count); break;
    case Action::ScrollDown: grid.scroll_display(-count); break;
    case Action::ScrollPageUp: grid.scroll_display(page); break;
    case Action::ScrollPageDown: grid.scroll_display(-page); break;
    // Top and bottom set the offset directly instead of scrolling by a count.
    case Action::ScrollToTop: grid.display_offset = grid.scrollback_size(); break;
    case Action::ScrollToBottom: grid.display_offset = 0; break;
    default: return false;
    }
    terminal.dirty = true;
    return true;
}

std::optional<float> font_size_for(const Action& action, float current, float configured) {
    switch (action.kind()) {
    // Each step is one point, clamped to 6..72: 71.5 increases to 72 and 6.5 decreases to 6. A
    // reset returns the configured size without clamping.
    case Action::IncreaseFontSize: return std::min(current + 1.0f, max_font_size);
    case Action::DecreaseFontSize: return std::max(current - 1.0f, min_font_size);
    case Action::ResetFontSize: return configured;
    default: return std::nullopt;
    }
}

std::optional<float> resize_delta(const Action& action) {
    // The action's number is hundredths of the ratio, with a floor of 0.01: 5 gives 0.05 and 0
    // gives 0.01.
    const float delta = std::max(static_cast<float>(action.number()) / 100.0f, 0.01f);
    switch (action.kind()) {
    case Action::ResizeUp:
    case Action::ResizeLeft: return -delta;
    case Action::ResizeDown:
    case Action::ResizeRight: return delta;
    default: return std::nullopt;
    }
}

}  // namespace kelvane::app

namespace kelvane::app {

std::expected<bool, Error> execute_pane_action(CommandTarget& t, const Action& action) {
    ui::manager::TabManager& tabs = t.tabs;
    switch (action.kind()) {
    case Action::NewTab: {
        KLOG_INFO("Creating new tab");
        auto tab = tabs.new_tab_with_command(t.width, t.height, t.working_directory, std::nullopt);
        // A failed tab is returned before any relayout; a relayout that fails after a successful
        // tab is returned as well.
        if (!tab) return std::unexpected(std::move(tab.error()));
        return handled(tabs.relayout_and_mark(t.width, t.height));
    }
    case Action::CloseTab:
        tabs.close_tab();
        return handled(tabs.relayout_and_mark(t.width, t.height));
    case Action::NextTab: tabs.next_tab(); break;
    case Action::PrevTab: tabs.prev_tab(); break;
    case Action::Tab:
        // Counts beyond the 32-bit range are clamped before the switch.
        tabs.switch_to_tab(static_cast<std::uint32_t>(std::min<std::uint64_t>(action.number(), UINT32_MAX)));
        break;

    case Action::SplitHorizontal:
    case Action::SplitVertical: {
        const bool horizontal = action.kind() == Action::SplitHorizontal;
        KLOG_INFO("{}", horizontal ? "Horizontal split" : "Vertical split");
        auto pane = tabs.split_with_command(horizontal ? ui::split::SplitDirection::Horizontal
                                                       : ui::split::SplitDirection::Vertical,
                                            t.working_directory, std::nullopt);
        if (!pane) return std::unexpected(std::move(pane.error()));
        return handled(tabs.relayout_and_mark(t.width, t.height));
    }
    case Action::ClosePane:
        KLOG_INFO("Closing pane");
        // False from close_pane means nothing was closed, so no relayout is needed; the action
        // still counts as handled.
        if (!tabs.close_pane()) return true;
        return handled(tabs.relayout_and_mark(t.width, t.height));

    case Action::FocusUp:
    case Action::FocusDown:
    case Action::FocusLeft:
    case Action::FocusRight: tabs.focus_direction(focus_direction_of(action.kind()), t.width, t.height); break;

    case Action::ResizeUp:
    case Action::ResizeDown:
    case Action::ResizeLeft:
    case Action::ResizeRight:
        // The dereference holds because only resize kinds reach this line. A refused resize skips
        // the relayout.
        if (!tabs.resize_focused_pane(*resize_delta(action))) return true;
        return handled(tabs.relayout_and_mark(t.width, t.height));

    // The scroll actions change only the focused pane's view.
    case Action::ScrollUp:
    case Action::ScrollDown:
    case Action::ScrollPageUp:
    case Action::ScrollPageDown:
    case Action::ScrollToTop:
    case Action::ScrollToBottom:
        // With no focused pane the action is still reported as handled.
        if (ui::pane::Pane* pane = tabs.focused_pane_mut()) scroll_view(action, pane->terminal);
        return true;

    case Action::ResetTerminal: {
        KLOG_INFO("Resetting terminal");
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return true;
        // Everything of the screen goes; the pseudo-terminal and the child stay.
        pane->terminal = terminal::Terminal(pane->terminal.cols, pane->terminal.rows);
        pane->terminal.dirty = true;
        return true;
    }
    case Action::ClearScrollback: {
        KLOG_INFO("Clearing scrollback");
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return true;
        pane->terminal.grid.clear_scrollback();
        pane->terminal.dirty = true;
        return true;
    }

    case Action::SendBytes:
    case Action::SendText: {
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return true;
        auto written = action.kind() == Action::SendBytes
                           ? pane->pty.write_all(std::span<const std::uint8_t>(action.bytes()))
                           : pane->pty.write_all(std::string_view(action.text()));
        // A refused write still returns handled; only an I/O failure becomes the returned error.
        return handled(settle_write(written, pane->id, "sent text"));
    }

    default: return false;
    }
    // Tab and focus changes.
    tabs.mark_all_dirty();
    return true;
}

std::expected<void, Error> settle_write(const pty::unix::Pty::Written& written, ui::split::PaneId pane,
                                        std::string_view what) {
    if (written) return {};
    const pty::unix::WriteError& error = written.error();
    // Only an I/O failure ends the main loop; every other kind is treated as a refusal.
    if (error.kind == pty::unix::WriteError::Kind::Io) return std::unexpected(error.to_error());
    // first is set on the first refusal of a burst, so a full queue is logged once rather than on
    // every write.
    if (error.first) {
        KLOG_ERROR("Could not write {} ({} bytes) to pane {}: {}", what, error.bytes, pane, error.message());
    }
    return {};
}

std::string paste_bytes(std::string_view text, bool bracketed) {
    // Markers inside the text would end a bracketed paste early.
    std::string clean = input::clipboard::sanitize_paste(text);
    // Without bracketed paste, the sanitized text goes out alone.
    if (!bracketed) return clean;
    std::string framed;
    // Reserving the exact total lets the three appends fit in one allocation.
    framed.reserve(paste_start.size() + clean.size() + paste_end.size());
    framed.append(paste_start).append(clean).append(paste_end);
    return framed;
}

}  // namespace kelvane::app
