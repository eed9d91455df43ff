// The bound key actions that need the window, the font-size change and the
// fullscreen request; the others are in core/actions.

#include <algorithm>
#include <cstdint>

#include <xcb/xcb.h>

#include "app/core/actions.hpp"
#include "app/app.hpp"
#include "app/core/search.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using config::Action;

std::expected<void, Error> App::execute_action(const Action& action) {
    CommandTarget target = command_target();
    auto done = execute_pane_action(target, action);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};

    switch (action.kind()) {
    case Action::Copy: {
        const ui::pane::Pane* pane = tab_manager_->focused_pane();
        if (selection_.empty() || pane == nullptr) return {};
        std::string text = selection_.get_text(pane->terminal.grid, pane->terminal.cols);
        if (text.empty()) return {};
        return clipboard_->copy_clipboard(conn(), std::move(text));
    }
    case Action::Paste: return clipboard_->paste_clipboard(conn());
    case Action::PastePrimary: return clipboard_->paste_primary(conn());

    case Action::IncreaseFontSize:
    case Action::DecreaseFontSize:
    case Action::ResetFontSize:
        return change_font_size(*font_size_for(action, renderer_->font_cache().font_size(), font_size_));

    case Action::SearchForward:
    case Action::SearchBackward:
        KLOG_INFO("{}", action.kind() == Action::SearchForward ? "Starting forward search" : "Starting backward search");
        start_search(search_);
        tab_manager_->mark_all_dirty();
        return {};

    case Action::ReloadConfig:
        reload_action();
        return {};
    case Action::ToggleFullscreen:
        KLOG_INFO("Toggling fullscreen");
        return toggle_fullscreen();

    case Action::LuaCallback: return run_lua_callback(action.number());
    case Action::LoadSession: return load_session(action.text());

    default: return {};
    }
}

std::expected<void, Error> App::change_font_size(float size) {
    KLOG_INFO("Changing font size to {}", size);
    renderer_->set_font_size(size);
    tab_manager_->set_cell_size(renderer_->font_cache().cell_width(), renderer_->font_cache().cell_height());
    return tab_manager_->relayout_and_mark(width_, height_);
}

std::expected<void, Error> App::toggle_fullscreen() {
    fullscreen_ = !fullscreen_;
    // The window manager's _NET_WM_STATE request: add (1) or remove (0) fullscreen,
    // from a normal application (source 1).
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.sequence = 0;
    event.window = window_->id();
    event.type = net_wm_state_;
    event.data.data32[0] = fullscreen_ ? 1 : 0;
    event.data.data32[1] = net_wm_state_fullscreen_;
    event.data.data32[2] = 0;
    event.data.data32[3] = 1;
    event.data.data32[4] = 0;
    xcb_send_event(conn().xcb(), 0, conn().screen().root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    if (auto ok = conn().check(); !ok) return std::unexpected(ok.error().to_error());
    if (auto ok = conn().flush(); !ok) return std::unexpected(ok.error().to_error());
    return {};
}

}  // namespace kelvane::app
