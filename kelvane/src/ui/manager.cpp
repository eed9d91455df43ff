/*
 * Keeps the window's tabs in a map keyed by tab id, plus a vector giving their display order, with
 * `active_tab` naming the current one; every navigation method finds the active id in `tab_order`
 * and moves from there. Pixel sizes become cell counts by dividing by the cell size, and whenever
 * the bar shows, its height is taken off the window height. Because of this, tab creation, focus
 * movement and relayout all measure the same pane area. `relayout` passes fresh rectangles to each
 * pane's terminal and pseudo-terminal, and `handle_exits` polls children before closing their
 * panes in a second pass.
 */
#include "ui/manager.hpp"

#include <algorithm>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/util/numeric.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::ui::manager";
}

namespace kelvane::ui::manager {

using split::SplitDirection;
using util::saturating_cast;

namespace {

// The number of whole cells in a pixel span: the float quotient is converted through
// `saturating_cast`, so the fraction is dropped; e.g. 805 pixels at 8.0 per cell gives 100.
std::uint32_t cells(std::uint32_t pixels, float cell) {
    return saturating_cast<std::uint32_t>(static_cast<float>(pixels) / cell);
}

// Unsigned subtraction that stops at 0 instead of wrapping; e.g. a 24-pixel bar taken from a
// 15-pixel window leaves 0.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::expected<TabManager, kelvane::Error> TabManager::create(std::string shell, std::uint32_t columns,
                                                             std::uint32_t width, float cell_width, float cell_height,
                                                             std::uint32_t height,
                                                             const std::optional<std::string>& working_directory) {
    // At least one row, so the first terminal never gets a zero-row grid.
    const std::uint32_t rows = std::max<std::uint32_t>(1, cells(height, cell_height));
    auto first = Tab::new_with_command(0, shell, std::max<std::uint32_t>(1, columns), rows, width, height,
                                       working_directory, std::nullopt);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    TabManager manager;
    manager.tabs.emplace(0, std::move(*first));
    manager.tab_order = {0};
    manager.active_tab = 0;
    // Id 0 is already taken by the first tab, so new tabs count from 1.
    manager.next_tab_id = 1;
    manager.shell = std::move(shell);
    manager.cell_width = cell_width;
    manager.cell_height = cell_height;
    return manager;
}

void TabManager::set_tab_bar_config(const TabBarConfig& config) {
    tab_bar.config = config;
    tab_bar.enabled = true;
}

Tab* TabManager::active() {
    auto it = tabs.find(active_tab);
    return it == tabs.end() ? nullptr : &it->second;
}

const Tab* TabManager::active() const {
    auto it = tabs.find(active_tab);
    return it == tabs.end() ? nullptr : &it->second;
}

const Pane* TabManager::focused_pane() const {
    const Tab* t = active();
    return t == nullptr ? nullptr : t->focused_pane();
}

Pane* TabManager::focused_pane_mut() {
    Tab* t = active();
    return t == nullptr ? nullptr : t->focused_pane();
}

std::uint32_t TabManager::pane_area_height(std::uint32_t height) const {
    // Whether the bar shows depends on the tab count, so the same window height can give a
    // different pane area after a tab opens or closes.
    return tab_bar.visible(tabs.size()) ? saturating_sub(height, tab_bar.config.height) : height;
}

std::expected<TabId, kelvane::Error> TabManager::new_tab_with_command(
    std::uint32_t width, std::uint32_t height, const std::optional<std::string>& working_directory,
    const std::optional<std::string>& command) {
    // The bar as it will be with the new tab counted.
    const bool bar_shown = tab_bar.enabled && (!tabs.empty() || tab_bar.config.show_single_tab);
    // Once the new tab is counted there are at least two tabs exactly when `tabs` is non-empty
    // now, so a bar hidden for a lone tab is already accounted for here; e.g. 800x600 with a
    // 24-pixel bar and 8x16 cells gives 100 columns and 576/16 = 36 rows.
    const std::uint32_t pane_height = bar_shown ? saturating_sub(height, tab_bar.config.height) : height;
    // The id is taken before creation, so it is consumed even if the tab fails to start.
    const TabId id = next_tab_id++;
    auto made = Tab::new_with_command(id, shell, cells(width, cell_width), cells(pane_height, cell_height), width,
                                      pane_height, working_directory, command);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    tabs.emplace(id, std::move(*made));
    tab_order.push_back(id);
    active_tab = id;
    return id;
}

bool TabManager::close_tab() {
    // The last remaining tab is never closed here.
    if (tabs.size() <= 1) {
        return false;
    }
    auto pos = std::find(tab_order.begin(), tab_order.end(), active_tab);
    if (pos == tab_order.end()) {
        return false;
    }
    // The index is taken before erasing, because erasing invalidates `pos`.
    const auto index = static_cast<std::size_t>(pos - tab_order.begin());
    tabs.erase(active_tab);
    tab_order.erase(pos);
    // Picks the tab that slid into the closed slot, or the new last one; e.g. order [0,3,5]
    // closing 5 at index 2 leaves [0,3] and min(2,1)=1 selects 3, while closing 3 at index 1
    // selects 5.
    active_tab = tab_order[std::min(index, tab_order.size() - 1)];
    return true;
}

void TabManager::next_tab() {
    // If the active id is not in the order, nothing changes.
    auto pos = std::find(tab_order.begin(), tab_order.end(), active_tab);
    if (pos == tab_order.end()) {
        return;
    }
    ++pos;
    // After the last tab it wraps to the first.
    active_tab = pos == tab_order.end() ? tab_order.front() : *pos;
}

void TabManager::prev_tab() {
    auto pos = std::find(tab_order.begin(), tab_order.end(), active_tab);
    if (pos == tab_order.end()) {
        return;
    }
    // Before the first tab it wraps to the last.
    active_tab = pos == tab_order.begin() ? tab_order.back() : *(pos - 1);
}

void TabManager::switch_to_tab(std::uint32_t index) {
    // Index 1 selects `tab_order[0]`; 0 and anything past the count are ignored.
    if (index >= 1 && index <= tab_order.size()) {
        active_tab = tab_order[index - 1];
    }
}

std::expected<std::optional<PaneId>, kelvane::Error> TabManager::split_with_command(
    SplitDirection direction, const std::optional<std::string>& working_directory,
    const std::optional<std::string>& command) {
    Tab* t = active();
    if (t == nullptr) {
        // No active tab is a success with no pane id, not an error.
        return std::nullopt;
    }
    // The tab does the split using the manager's shell and current cell size.
    auto id = t->split_with_command(direction, shell, working_directory, cell_width, cell_height, command);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    return *id;
}

std::expected<std::optional<PaneId>, kelvane::Error> TabManager::split_horizontal_with_command(
    const std::optional<std::string>& working_directory, const std::optional<std::string>& command) {
    return split_with_command(SplitDirection::Horizontal, working_directory, command);
}

std::expected<std::optional<PaneId>, kelvane::Error> TabManager::split_vertical_with_command(
    const std::optional<std::string>& working_directory, const std::optional<std::string>& command) {
    return split_with_command(SplitDirection::Vertical, working_directory, command);
}

bool TabManager::close_pane() {
    Tab* t = active();
    if (t == nullptr) {
        return false;
    }
    // A single-pane tab goes through `close_tab`, which returns false when this is also the only
    // tab.
    if (t->panes.size() < 2) {
        return close_tab();
    }
    t->close_pane(t->focused);
    return true;
}

void TabManager::focus_direction(Direction direction, std::uint32_t width, std::uint32_t height) {
    Tab* t = active();
    if (t == nullptr) {
        return;
    }
    // The layout is rebuilt in pane-area coordinates so the neighbour search uses the same
    // rectangles as `relayout`; with no neighbour, focus stays where it is.
    const auto layouts = t->root.layout(0, 0, width, pane_area_height(height));
    if (auto next = split::SplitNode::find_neighbor(t->focused, direction, layouts)) {
        t->focus(*next);
    }
}

std::expected<void, kelvane::Error> TabManager::relayout(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t pane_height = pane_area_height(height);
    for (auto& [tab_id, t] : tabs) {
        // Every tab is laid out, not just the active one, so a tab that is switched to later
        // already has the right size.
        for (const auto& rect : t.root.layout(0, 0, width, pane_height)) {
            auto it = t.panes.find(rect.pane_id);
            // Rectangles whose id has no pane in the map are skipped.
            if (it == t.panes.end()) {
                continue;
            }
            Pane& p = it->second;
            p.x = rect.x;
            p.y = rect.y;
            p.width = rect.width;
            p.height = rect.height;
            const std::uint32_t cols = std::max<std::uint32_t>(1, cells(rect.width, cell_width));
            const std::uint32_t rows = std::max<std::uint32_t>(1, cells(rect.height, cell_height));
            // If the cell grid is unchanged, the pixel geometry above is still updated, but the
            // terminal and the pseudo-terminal are not resized.
            if (cols == p.terminal.cols && rows == p.terminal.rows) {
                continue;
            }
            p.terminal.resize(cols, rows);
            // Fields are rows, columns, pixel width, pixel height.
            const pty::unix::WindowSize size{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols),
                                             static_cast<std::uint16_t>(rect.width),
                                             static_cast<std::uint16_t>(rect.height)};
            if (auto resized = p.pty.resize(size); !resized) {
                // Returning early leaves the remaining panes and tabs with their old sizes.
                return resized;
            }
        }
    }
    return {};
}

std::expected<void, kelvane::Error> TabManager::relayout_and_mark(std::uint32_t width, std::uint32_t height) {
    auto laid = relayout(width, height);
    // Marking happens whether or not the relayout succeeded.
    mark_all_dirty();
    return laid;
}

// Nothing is relaid out here; the caller must call `relayout` for existing panes to pick up the
// new cell size.
void TabManager::set_cell_size(float width, float height) {
    cell_width = width;
    cell_height = height;
}

render::TabBarRenderData TabManager::render_tab_bar(std::uint32_t width, std::uint32_t height) const {
    std::vector<tabbar::TabBar::Tab> list;
    list.reserve(tab_order.size());
    // Ids in the order without a tab entry are skipped; each entry is flagged active by comparing
    // it with `active_tab`.
    for (TabId id : tab_order) {
        if (auto it = tabs.find(id); it != tabs.end()) {
            list.push_back({it->second.title, id, id == active_tab});
        }
    }
    return tab_bar.render(list, width, height, cell_width, cell_height);
}

bool TabManager::handle_click(std::int16_t x, std::int16_t y, std::uint32_t width, std::uint32_t height) {
    // With fewer than two tabs, clicks are never treated as tab-bar hits; negative x is rejected
    // before it is divided into an index.
    if (tabs.size() < 2 || x < 0) {
        return false;
    }
    // A bottom bar starts at height minus bar height, computed in 64-bit signed so a bar taller
    // than the window gives a negative top instead of wrapping; e.g. height 600 and bar 24 accept
    // y from 576 to 599.
    const std::int64_t bar_top = tab_bar.at_top() ? 0 : std::int64_t{height} - tab_bar.config.height;
    if (y < bar_top || y >= bar_top + tab_bar.config.height) {
        return false;
    }
    // Each tab gets an even share of the width, capped by the configured maximum; e.g. 800 pixels
    // over 3 tabs is 266.7, so with a cap of 200 a click at x=450 lands on index 2.
    const float tab_width =
        std::min(static_cast<float>(width) / static_cast<float>(tabs.size()), tab_bar.config.max_tab_width);
    // Written as a negation so that a NaN width is rejected along with zero or negative widths.
    if (!(tab_width > 0.0f)) {
        return false;
    }
    const auto index = saturating_cast<std::size_t>(static_cast<float>(x) / tab_width);
    // Clicks right of the last tab's slot, possible when the width is capped, are misses.
    if (index >= tab_order.size()) {
        return false;
    }
    // Redraws only when the active tab actually changes.
    if (tab_order[index] != active_tab) {
        active_tab = tab_order[index];
        mark_all_dirty();
    }
    return true;
}

bool TabManager::handle_exits() {
    // Ended panes are collected first and closed afterwards, because `close_pane` changes the pane
    // maps being walked.
    std::vector<std::pair<TabId, PaneId>> exited;
    for (auto& [tab_id, t] : tabs) {
        for (auto& [pane_id, p] : t.panes) {
            const auto state = p.pty.try_wait();
            // Only the `Exited` kind is logged; whether the pane is reaped is decided separately
            // by `ended()`.
            if (state.kind == pty::unix::ChildState::Kind::Exited) {
                KLOG_DEBUG("pane {} of tab {}: child {} ended with status {}", pane_id, tab_id, p.pty.pid(),
                           state.status);
            }
            if (state.ended()) {
                exited.emplace_back(tab_id, pane_id);
            }
        }
    }
    for (auto [tab_id, pane_id] : exited) {
        auto t = tabs.find(tab_id);
        if (t == tabs.end()) {
            continue;
        }
        auto p = t->second.panes.find(pane_id);
        if (p == t->second.panes.end()) {
            continue;
        }
        terminal::Terminal& term = p->second.terminal;
        // Leaves the alternate screen so that the primary screen's last output is what remains
        // visible.
        if (term.modes.alt_screen) {
            term.switch_to_primary_screen();
            term.modes.alt_screen = false;
        }
        term.dirty = true;
        // A tab's last pane stays open, showing its ended child's output.
        if (t->second.panes.size() >= 2) {
            t->second.close_pane(pane_id);
        }
    }
    return !exited.empty();
}

void TabManager::mark_all_dirty() {
    // Only the active tab's panes are marked; panes in background tabs keep their flags.
    if (Tab* t = active()) {
        for (auto& [id, p] : t->panes) {
            p.terminal.dirty = true;
        }
    }
}

void TabManager::update_titles() {
    for (auto& [id, t] : tabs) {
        // A tab with a custom title is never renamed from its terminal.
        if (t.custom_title) {
            continue;
        }
        // An empty terminal title keeps the previous tab title.
        if (const Pane* p = t.focused_pane(); p != nullptr && !p->terminal.title.empty()) {
            t.title = p->terminal.title;
        }
    }
}

void TabManager::set_tab_title(TabId tab, std::string title) {
    if (auto it = tabs.find(tab); it != tabs.end()) {
        // The title is copied before the string is moved into `custom_title`.
        it->second.title = title;
        it->second.custom_title = std::move(title);
    }
}

Pane* TabManager::get_pane_mut(PaneId pane) {
    for (auto& [id, t] : tabs) {
        // Tabs are searched in ascending id order, so the lowest tab id holding this pane id wins.
        if (auto it = t.panes.find(pane); it != t.panes.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

bool TabManager::focus_pane(PaneId pane) {
    for (auto& [id, t] : tabs) {
        // Also makes the owning tab the active one.
        if (t.panes.contains(pane)) {
            active_tab = id;
            t.focus(pane);
            return true;
        }
    }
    return false;
}

bool TabManager::resize_focused_pane(float delta) {
    Tab* t = active();
    if (t == nullptr) {
        return false;
    }
    // Only the root split is adjusted; a tab whose root is a single pane reports false.
    auto* root = t->root.as_split();
    if (root == nullptr) {
        return false;
    }
    if (root->first->find(t->focused) != nullptr) {
        // Positive delta grows the side holding the focus; e.g. a ratio of 0.5 with delta 0.05
        // becomes 0.55 when focus is in the first child and 0.45 when it is in the second.
        root->ratio += delta;
    } else if (root->second->find(t->focused) != nullptr) {
        root->ratio -= delta;
    } else {
        return false;
    }
    // The ratio is kept between 0.1 and 0.9, so neither side can collapse.
    root->ratio = std::clamp(root->ratio, 0.1f, 0.9f);
    return true;
}

}  // namespace kelvane::ui::manager
