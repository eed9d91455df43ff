// Search mode inside the key handling: the prompt's keys and the focused pane's view.

#include "app/app.hpp"
#include "app/core/search.hpp"

namespace kelvane::app {

void App::handle_search_key(Key key, const Modifiers& mods) {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (app::handle_search_key(search_, pane == nullptr ? nullptr : &pane->terminal, key, mods)) {
        tab_manager_->mark_all_dirty();
    }
}

void App::update_search_matches() {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    app::update_search_matches(search_, pane == nullptr ? nullptr : &pane->terminal);
}

void App::scroll_to_current_match() {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    app::scroll_to_current_match(search_, pane == nullptr ? nullptr : &pane->terminal);
}

}  // namespace kelvane::app
