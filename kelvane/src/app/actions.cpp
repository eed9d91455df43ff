// The bound key actions, the font-size change and the fullscreen request.

#include <algorithm>
#include <cstdint>

#include "app/core/actions.hpp"
#include "app/app.hpp"
#include "app/core/search.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using config::Action;

namespace {

ui::split::Direction focus_direction_of(Action::Kind kind) {
    switch (kind) {
    case Action::FocusUp: return ui::split::Direction::Up;
    case Action::FocusDown: return ui::split::Direction::Down;
    case Action::FocusLeft: return ui::split::Direction::Left;
    default: return ui::split::Direction::Right;
    }
}

}  // namespace

std::expected<void, Error> App::execute_action(const Action& action) {
    ui::manager::TabManager& tabs = *tab_manager_;
    auto relayout_and_mark = [&]() -> std::expected<void, Error> {
        if (auto laid = tabs.relayout(width_, height_); !laid) return laid;
        tabs.mark_all_dirty();
        return {};
    };

    switch (action.kind()) {
    case Action::Copy: {
        const ui::pane::Pane* pane = tabs.focused_pane();
        if (selection_.empty() || pane == nullptr) return {};
        std::string text = selection_.get_text(pane->terminal.grid, pane->terminal.cols);
        if (text.empty()) return {};
        return clipboard_->copy_clipboard(conn(), std::move(text));
    }
    case Action::Paste: return clipboard_->paste_clipboard(conn());
    case Action::PastePrimary: return clipboard_->paste_primary(conn());

    case Action::NewTab: {
        KLOG_INFO("Creating new tab");
        if (auto tab = tabs.new_tab_with_command(width_, height_, working_directory_, std::nullopt); !tab) {
            return std::unexpected(std::move(tab.error()));
        }
        return relayout_and_mark();
    }
    case Action::CloseTab:
        tabs.close_tab();
        return relayout_and_mark();
    case Action::NextTab:
        tabs.next_tab();
        tabs.mark_all_dirty();
        return {};
    case Action::PrevTab:
        tabs.prev_tab();
        tabs.mark_all_dirty();
        return {};
    case Action::Tab:
        tabs.switch_to_tab(static_cast<std::uint32_t>(std::min<std::uint64_t>(action.number(), UINT32_MAX)));
        tabs.mark_all_dirty();
        return {};

    case Action::SplitHorizontal:
    case Action::SplitVertical: {
        const bool horizontal = action.kind() == Action::SplitHorizontal;
        KLOG_INFO("{}", horizontal ? "Horizontal split" : "Vertical split");
        auto pane = tabs.split_with_command(horizontal ? ui::split::SplitDirection::Horizontal
                                                       : ui::split::SplitDirection::Vertical,
                                            working_directory_, std::nullopt);
        if (!pane) return std::unexpected(std::move(pane.error()));
        return relayout_and_mark();
    }
    case Action::ClosePane:
        KLOG_INFO("Closing pane");
        if (!tabs.close_pane()) return {};
        return relayout_and_mark();

    case Action::FocusUp:
    case Action::FocusDown:
    case Action::FocusLeft:
    case Action::FocusRight:
        tabs.focus_direction(focus_direction_of(action.kind()), width_, height_);
        tabs.mark_all_dirty();
        return {};

    case Action::ResizeUp:
    case Action::ResizeDown:
    case Action::ResizeLeft:
    case Action::ResizeRight:
        if (!tabs.resize_focused_pane(*resize_delta(action))) return {};
        return relayout_and_mark();

    case Action::ScrollUp:
    case Action::ScrollDown:
    case Action::ScrollPageUp:
    case Action::ScrollPageDown:
    case Action::ScrollToTop:
    case Action::ScrollToBottom:
        if (ui::pane::Pane* pane = tabs.focused_pane_mut()) scroll_view(action, pane->terminal);
        return {};

    case Action::IncreaseFontSize:
    case Action::DecreaseFontSize:
    case Action::ResetFontSize:
        return change_font_size(*font_size_for(action, renderer_->font_cache().font_size(), font_size_));

    case Action::SearchForward:
    case Action::SearchBackward:
        KLOG_INFO("{}", action.kind() == Action::SearchForward ? "Starting forward search" : "Starting backward search");
        start_search(search_);
        tabs.mark_all_dirty();
        return {};

    case Action::ReloadConfig:
        reload_action();
        return {};
    case Action::ToggleFullscreen:
        KLOG_INFO("Toggling fullscreen");
        return toggle_fullscreen();

    case Action::ResetTerminal: {
        KLOG_INFO("Resetting terminal");
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return {};
        // Everything of the screen goes; the pseudo-terminal and the child stay.
        pane->terminal = terminal::Terminal(pane->terminal.cols, pane->terminal.rows);
        pane->terminal.dirty = true;
        return {};
    }
    case Action::ClearScrollback: {
        KLOG_INFO("Clearing scrollback");
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return {};
        pane->terminal.grid.clear_scrollback();
        pane->terminal.dirty = true;
        return {};
    }

    case Action::SendBytes: {
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return {};
        return pane->pty.write_all(std::span<const std::uint8_t>(action.bytes()));
    }
    case Action::SendText: {
        ui::pane::Pane* pane = tabs.focused_pane_mut();
        if (pane == nullptr) return {};
        return pane->pty.write_all(std::string_view(action.text()));
    }

    case Action::LuaCallback: return run_lua_callback(action.number());
    case Action::LoadSession: return load_session(action.text());

    case Action::None: return {};
    }
    return {};
}

std::expected<void, Error> App::change_font_size(float size) {
    KLOG_INFO("Changing font size to {}", size);
    renderer_->set_font_size(size);
    tab_manager_->cell_width = renderer_->font_cache().cell_width();
    tab_manager_->cell_height = renderer_->font_cache().cell_height();
    if (auto laid = tab_manager_->relayout(width_, height_); !laid) return laid;
    tab_manager_->mark_all_dirty();
    return {};
}

std::expected<void, Error> App::toggle_fullscreen() {
    fullscreen_ = !fullscreen_;
    if (auto ok = window_->set_fullscreen(fullscreen_); !ok) return std::unexpected(ok.error().to_error());
    if (auto ok = conn().flush(); !ok) return std::unexpected(ok.error().to_error());
    return {};
}

}  // namespace kelvane::app
