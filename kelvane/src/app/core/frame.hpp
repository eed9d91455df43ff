#pragma once

// The per-frame records built from the tabs, the mouse selection and the search, and
// the decision whether a frame is due. Pure functions over the shell's state, so that
// they can be checked without a window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/search.hpp"
#include "input/selection.hpp"
#include "render/records.hpp"
#include "terminal/terminal.hpp"
#include "ui/manager.hpp"
#include "ui/tab.hpp"
#include "ui/tabbar.hpp"

namespace kelvane::app {

// The mouse selection mapped to the viewport rows of `focused` (the active tab's
// focused terminal); none without a terminal, without both points, for a selection of
// one cell, or when the selection lies wholly above or below the view.
std::optional<render::SelectionBounds> selection_bounds(const input::selection::Selection& selection,
                                                        const terminal::Terminal* focused);

// The height added to every pane's y: the bar's height when it is shown at the top.
std::uint32_t tab_bar_offset(const ui::tabbar::TabBar& bar, std::size_t tab_count);

// One record per pane of `tab`, in pane-map order; only the focused pane carries the selection.
std::vector<render::PaneRenderData> pane_render_data(const ui::tab::Tab& tab, std::uint32_t offset,
                                                     const std::optional<render::SelectionBounds>& selection);

// The search bar's record while search mode is on or matches are kept; the record
// refers to `search`'s query.
std::optional<render::SearchRenderData> search_render_data(const input::search::SearchState& search);

// What dirty-only rendering compares between frames besides the dirty flags: changes
// of the cursor and of the titles do not mark a terminal dirty.
struct FrameWatch {
    bool has_focus = false;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 0;
    bool cursor_visible = false;
    std::vector<std::string> titles;  // per tab in tab order, as the next frame shows them

    static FrameWatch observe(const ui::manager::TabManager& tabs);

    bool operator==(const FrameWatch&) const = default;
};

// Whether the active tab has a dirty pane.
bool active_tab_dirty(const ui::manager::TabManager& tabs);

// Whether something visible changed since the last frame: a pane of the active tab is
// `dirty` or what `FrameWatch` observes changed. Without vsync frames are drawn without
// a change too (the pacer spaces those).
bool frame_changed(bool dirty, const FrameWatch& last_drawn, const FrameWatch& now);

}  // namespace kelvane::app
