// The bound key actions that need the window, the font-size change and the fullscreen
// request; the others are in core/actions.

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

std::expected<void, Error> App::execute_action(const Action& action) {
    CommandTarget target = command_target();
    // Pane, tab and focus actions are tried first: an error ends here, true means handled, and
    // false falls through to the window-level switch below.
    auto done = execute_pane_action(target, action);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) {
        // A tab, pane or focus change drops a selection made in another pane.
        keep_selection_in_focus();
        return {};
    }

    switch (action.kind()) {
    case Action::Copy: {
        const ui::pane::Pane* pane = tab_manager_->focused_pane();
        // Copies only when the selection survives the focus check and a pane is focused. An empty
        // text copies nothing and leaves the clipboard as it was.
        if (!keep_selection_in_focus() || pane == nullptr) return {};
        std::string text = selection_.get_text(pane->terminal.grid, pane->terminal.cols);
        if (text.empty()) return {};
        return clipboard_->copy_clipboard(conn(), std::move(text));
    }
    case Action::Paste: return clipboard_->paste_clipboard(conn());
    case Action::PastePrimary: return clipboard_->paste_primary(conn());

    case Action::IncreaseFontSize:
    case Action::DecreaseFontSize:
    case Action::ResetFontSize:
        // font_size_for returns a size for each of these three kinds, so the optional is set here.
        // The current size comes from the renderer's font cache, and a reset returns to
        // font_size_.
        return change_font_size(*font_size_for(action, renderer_->font_cache().font_size(), font_size_));

    case Action::SearchForward:
    case Action::SearchBackward:
        KLOG_INFO("{}", action.kind() == Action::SearchForward ? "Starting forward search" : "Starting backward search");
        start_search(search_);
        // Every pane is marked, so the next frame redraws all of them with search mode on.
        tab_manager_->mark_all_dirty();
        return {};

    case Action::ReloadConfig:
        reload_action();
        return {};
    case Action::ToggleFullscreen:
        KLOG_INFO("Toggling fullscreen");
        return toggle_fullscreen();

    case Action::LuaCallback:
    case Action::LoadSession: {
        // The number picks the Lua callback and the text names the session. Either one may change
        // tabs or panes, so the selection is checked against the focused pane afterwards.
        auto ran = action.kind() == Action::LuaCallback ? run_lua_callback(action.number())
                                                        : load_session(action.text());
        keep_selection_in_focus();
        return ran;
    }

    default: return {};
    }
}

std::expected<void, Error> App::change_font_size(float size) {
    KLOG_INFO("Changing font size to {}", size);
    // The order matters: the new fonts come first, so the cell size read on the next line is the
    // new one, and the relayout then uses the current window size.
    renderer_->set_font_size(size);
    tab_manager_->set_cell_size(renderer_->font_cache().cell_width(), renderer_->font_cache().cell_height());
    return tab_manager_->relayout_and_mark(width_, height_);
}

std::expected<void, Error> App::toggle_fullscreen() {
    fullscreen_ = !fullscreen_;
    if (auto ok = window_->set_fullscreen(fullscreen_); !ok) return std::unexpected(ok.error().to_error());
    // Sends the fullscreen request to the X server now instead of leaving it buffered until a
    // later flush.
    if (auto ok = conn().flush(); !ok) return std::unexpected(ok.error().to_error());
    return {};
}

}  // namespace kelvane::app
