// Pointer events of the window: tab-bar clicks, reports for programs in mouse mode,
// otherwise selection, paste and wheel scrolling. Every event acts on the focused
// pane, wherever it lies; clicking never moves the focus. The selection belongs to the
// pane it was made in: once another pane has the focus it is dropped.

#include <chrono>

#include "app/app.hpp"
#include "app/core/actions.hpp"
#include "app/core/frame.hpp"
#include "app/core/mouse.hpp"

namespace kelvane::app {

using input::selection::Point;
using input::selection::SelectionKind;

namespace {

constexpr std::uint8_t button_left = 1;
constexpr std::uint8_t button_middle = 2;
constexpr std::uint8_t button_right = 3;
constexpr std::uint8_t wheel_up = 4;
constexpr std::uint8_t wheel_down = 5;

std::optional<ui::manager::TabManager::PaneKey> focused_key(const ui::manager::TabManager& tabs) {
    const ui::pane::Pane* pane = tabs.focused_pane();
    if (pane == nullptr) return std::nullopt;
    return ui::manager::TabManager::PaneKey{tabs.active_tab, pane->id};
}

}  // namespace

// Tab and pane ids are never reused, so a closed pane's selection belongs to no other.
bool App::selection_in_focus() const {
    return selection_pane_.has_value() && selection_pane_ == focused_key(*tab_manager_);
}

bool App::keep_selection_in_focus() {
    if (selection_in_focus()) return !selection_.empty();
    selection_.clear();
    selection_.selecting = false;
    selection_pane_.reset();
    return false;
}

MouseCell App::cell_at(std::int16_t x, std::int16_t y) const {
    return mouse_cell(x, y, tab_bar_offset(tab_manager_->tab_bar, tab_manager_->tabs.size()),
                      tab_manager_->cell_width, tab_manager_->cell_height);
}

std::expected<void, Error> App::handle_button_press(const xcb_button_press_event_t& event) {
    // A bar that is not shown takes no clicks: the top row stays the pane's.
    if (event.detail == button_left && tab_manager_->tab_bar.visible(tab_manager_->tabs.size()) &&
        tab_manager_->handle_click(event.event_x, event.event_y, width_, height_)) {
        keep_selection_in_focus();
        return {};
    }
    if (event.detail < button_left || event.detail > wheel_down) return {};

    const MouseCell cell = cell_at(event.event_x, event.event_y);
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (pane != nullptr) {
        if (auto report = mouse_report(PointerEvent::Press, event.detail, event.state, cell, pane->terminal.modes)) {
            return settle_write(pane->pty.write_all(*report), pane->id, "a mouse report");
        }
    }

    switch (event.detail) {
    case button_left: {
        const auto now = std::chrono::steady_clock::now();
        click_count_ = next_click_count(click_count_, last_click_, now);
        last_click_ = now;
        if (pane == nullptr) return {};
        // A double click in a line that does not exist keeps the selection: it must be this pane's.
        keep_selection_in_focus();
        const terminal::Grid& grid = pane->terminal.grid;
        const std::size_t line = view_line(cell.row, grid);
        if (click_count_ == 1) {
            selection_.start = selection_.end = Point{line, cell.column};
            selection_.kind = (event.state & state_control) != 0 ? SelectionKind::Block : SelectionKind::Normal;
            selection_.selecting = true;
        } else if (click_count_ == 2) {
            selection_.select_word(line, cell.column, grid, pane->terminal.cols);
        } else {
            selection_.select_line(line, grid, pane->terminal.cols);
        }
        selection_pane_ = focused_key(*tab_manager_);
        pane->terminal.dirty = true;
        return {};
    }
    case button_middle:
        return clipboard_->paste_primary(conn());
    case button_right:
        return clipboard_->paste_clipboard(conn());
    case wheel_up:
    case wheel_down:
        if (pane == nullptr) return {};
        pane->terminal.grid.scroll_display(event.detail == wheel_up ? wheel_lines : -wheel_lines);
        pane->terminal.dirty = true;
        return {};
    default:
        return {};
    }
}

std::expected<void, Error> App::handle_button_release(const xcb_button_release_event_t& event) {
    if (event.detail < button_left || event.detail > button_right) return {};
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (pane != nullptr) {
        const MouseCell cell = cell_at(event.event_x, event.event_y);
        if (auto report =
                mouse_report(PointerEvent::Release, event.detail, event.state, cell, pane->terminal.modes)) {
            if (auto ok = settle_write(pane->pty.write_all(*report), pane->id, "a mouse report"); !ok) return ok;
        }
    }

    if (event.detail != button_left || !selection_.selecting || !keep_selection_in_focus()) return {};
    selection_.selecting = false;
    // A click without a drag, and double and triple clicks, leave PRIMARY alone.
    if (pane == nullptr || selection_.empty() || *selection_.start == *selection_.end) return {};
    std::string text = selection_.get_text(pane->terminal.grid, pane->terminal.cols);
    if (text.empty()) return {};
    return clipboard_->copy_primary(conn(), std::move(text));
}

std::expected<void, Error> App::handle_motion_notify(const xcb_motion_notify_event_t& event) {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (pane == nullptr) return {};
    const MouseCell cell = cell_at(event.event_x, event.event_y);
    if (auto report = mouse_report(PointerEvent::Motion, 0, event.state, cell, pane->terminal.modes)) {
        if (auto ok = settle_write(pane->pty.write_all(*report), pane->id, "a mouse report"); !ok) return ok;
    }
    if ((event.state & state_button1) == 0 || !selection_.selecting || !keep_selection_in_focus()) return {};
    extend_selection(selection_, pane->terminal.grid, pane->terminal.rows, cell, tab_manager_->cell_height);
    pane->terminal.dirty = true;
    return {};
}

}  // namespace kelvane::app
