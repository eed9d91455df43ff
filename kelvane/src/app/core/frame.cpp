/*
 * Builds each frame's render records from the shell state and decides whether a frame is due.
 * selection_bounds turns the selection's absolute grid lines into viewport rows of the focused
 * terminal and clamps ends that fall outside the view. pane_render_data then gives that result to
 * the focused pane only and moves every pane down by the tab_bar_offset. FrameWatch::observe
 * records the cursor and the tab titles. frame_changed compares that record with the one from the
 * last drawn frame and also takes the dirty flag that active_tab_dirty computes.
 */
#include "app/core/frame.hpp"

#include <algorithm>

namespace kelvane::app {

using input::selection::Point;
using input::selection::SelectionKind;

std::optional<render::SelectionBounds> selection_bounds(const input::selection::Selection& selection,
                                                        const terminal::Terminal* focused) {
    if (!selection.start || !selection.end || *selection.start == *selection.end || focused == nullptr) {
        return std::nullopt;
    }
    Point first = *selection.start;
    Point last = *selection.end;
    // A drag upward leaves the end before the start, so the points are ordered by line and then by
    // column. The clamping below then treats first as the top edge.
    if (last.line < first.line || (last.line == first.line && last.col < first.col)) {
        std::swap(first, last);
    }

    const terminal::Grid& grid = focused->grid;
    const std::size_t scrollback = grid.scrollback_size();
    // display_offset can exceed the scrollback. Clamping it keeps top = scrollback - offset from
    // wrapping below zero.
    const std::size_t offset = std::min(grid.display_offset, scrollback);
    const std::size_t screen_lines = grid.rows();
    const std::size_t rows = focused->rows;
    const std::size_t top = scrollback - offset;
    // With zero rows, last_row stays 0 instead of wrapping.
    const std::size_t last_row = rows == 0 ? 0 : rows - 1;

    // A screen line that the scrolled-back view pushes below its bottom is out of view;
    // scrolled back by more than a screen, everything from the top line down counts.
    auto in_view = [&](std::size_t line) {
        if (line < top) return false;
        if (line >= scrollback && offset <= screen_lines && line - scrollback >= screen_lines - offset) return false;
        return true;
    };

    const bool block = selection.kind == SelectionKind::Block;
    const bool first_in = in_view(first.line);
    const bool last_in = in_view(last.line);
    if (first_in && last_in) {
        return render::SelectionBounds{first.line - top, first.col, last.line - top, last.col, block};
    }
    // Only the start is visible, so the selection runs past the bottom: it ends on the last view
    // row and keeps its own end column.
    if (first_in) {
        return render::SelectionBounds{first.line - top, first.col, last_row, last.col, block};
    }
    // Only the end is visible, so the selection comes from above the view and starts on row 0.
    if (last_in) {
        return render::SelectionBounds{0, first.col, last.line - top, last.col, block};
    }
    // Neither end is in view. The selection either misses the view entirely or spans all of it,
    // and in the second case every row is covered.
    if (last.line < top || first.line >= top + rows) {
        return std::nullopt;
    }
    return render::SelectionBounds{0, first.col, last_row, last.col, block};
}

std::uint32_t tab_bar_offset(const ui::tabbar::TabBar& bar, std::size_t tab_count) {
    // A bar at the bottom, or a bar hidden for this tab count, does not move the panes.
    return bar.visible(tab_count) && bar.at_top() ? bar.config.height : 0;
}

std::vector<render::PaneRenderData> pane_render_data(const ui::tab::Tab& tab, std::uint32_t offset,
                                                     const std::optional<render::SelectionBounds>& selection) {
    std::vector<render::PaneRenderData> panes;
    panes.reserve(tab.panes.size());
    for (const auto& [id, pane] : tab.panes) {
        render::PaneRenderData data;
        data.terminal = &pane.terminal;
        data.x = pane.x;
        data.y = pane.y + offset;
        data.width = pane.width;
        data.height = pane.height;
        data.focused = pane.focused;
        // The bounds were computed against the focused terminal, so no other pane receives them.
        if (pane.focused) data.selection = selection;
        panes.push_back(std::move(data));
    }
    return panes;
}

std::optional<render::SearchRenderData> search_render_data(const input::search::SearchState& search) {
    // Matches kept after search mode ends still produce a record.
    if (!search.active && search.matches.empty()) return std::nullopt;
    return render::SearchRenderData{search.query, search.match_count_text(), search.active, search.ignore_case};
}

FrameWatch FrameWatch::observe(const ui::manager::TabManager& tabs) {
    FrameWatch watch;
    // Without a focused pane the cursor fields keep their defaults, and has_focus tells that case
    // apart from a cursor at 0,0.
    if (const ui::pane::Pane* pane = tabs.focused_pane()) {
        watch.has_focus = true;
        watch.cursor_row = pane->terminal.cursor_row;
        watch.cursor_col = pane->terminal.cursor_col;
        watch.cursor_visible = pane->terminal.modes.cursor_visible;
    }
    watch.titles.reserve(tabs.tab_order.size());
    for (auto id : tabs.tab_order) {
        auto it = tabs.tabs.find(id);
        // Ids in tab_order that are missing from the map are skipped, so titles can be shorter
        // than tab_order.
        if (it == tabs.tabs.end()) continue;
        const ui::tab::Tab& tab = it->second;
        // The title the frame's title update gives the tab.
        const ui::pane::Pane* focused = tab.focused_pane();
        // A custom title wins. Otherwise the focused terminal's title is used if it is non-empty,
        // and the tab's own title if not.
        if (!tab.custom_title && focused != nullptr && !focused->terminal.title.empty()) {
            watch.titles.push_back(focused->terminal.title);
        } else {
            watch.titles.push_back(tab.title);
        }
    }
    return watch;
}

bool active_tab_dirty(const ui::manager::TabManager& tabs) {
    const ui::tab::Tab* tab = tabs.active();
    if (tab == nullptr) return false;
    // Only the active tab is checked, so dirty panes in background tabs do not make a frame due.
    return std::any_of(tab->panes.begin(), tab->panes.end(),
                       [](const auto& entry) { return entry.second.terminal.dirty; });
}

bool frame_changed(bool dirty, const FrameWatch& last_drawn, const FrameWatch& now) {
    return dirty || !(last_drawn == now);
}

}  // namespace kelvane::app
