#pragma once

// Every tab of the window and every pane in them: creation, closing, focus,
// layout and the reaping of ended children.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/error/error.hpp"
#include "render/records.hpp"
#include "ui/pane.hpp"
#include "ui/split.hpp"
#include "ui/tab.hpp"
#include "ui/tabbar.hpp"

namespace kelvane::ui::manager {

using pane::Pane;
using split::Direction;
using split::PaneId;
using tab::Tab;
using tab::TabId;

// The configuration's `tab_bar` section.
using TabBarConfig = config::TabBarConfig;

class TabManager {
public:
    // The first tab (id 0) with one pane of max(1, columns) columns running `shell`.
    // No tab-bar strip is subtracted: the caller relayouts once the bar is configured.
    static std::expected<TabManager, kelvane::Error> create(std::string shell, std::uint32_t columns,
                                                            std::uint32_t width, float cell_width, float cell_height,
                                                            std::uint32_t height,
                                                            const std::optional<std::string>& working_directory);

    // Takes the section's values; the bar is enabled. Nothing is relaid out.
    void set_tab_bar_config(const TabBarConfig& config);

    // The active tab; null when there is none.
    Tab* active();
    const Tab* active() const;
    // `f` on every pane of every tab, in map order.
    template <typename F>
    void for_each_pane(F&& f) {
        for (auto& [tab_id, tab] : tabs) {
            for (auto& [pane_id, pane] : tab.panes) f(pane);
        }
    }
    template <typename F>
    void for_each_pane(F&& f) const {
        for (const auto& [tab_id, tab] : tabs) {
            for (const auto& [pane_id, pane] : tab.panes) f(pane);
        }
    }

    // A pane's place in the order of `for_each_pane`.
    struct PaneKey {
        TabId tab = 0;
        PaneId pane = 0;
        auto operator<=>(const PaneKey&) const = default;
    };
    // `f(key, pane)` on every pane in map order, going round from the first pane at or
    // after `start`.
    template <typename F>
    void for_each_pane_from(PaneKey start, F&& f) {
        for (auto& [tab_id, tab] : tabs) {
            for (auto& [pane_id, pane] : tab.panes) {
                if (PaneKey{tab_id, pane_id} >= start) f(PaneKey{tab_id, pane_id}, pane);
            }
        }
        for (auto& [tab_id, tab] : tabs) {
            for (auto& [pane_id, pane] : tab.panes) {
                if (PaneKey{tab_id, pane_id} < start) f(PaneKey{tab_id, pane_id}, pane);
            }
        }
    }

    // The active tab's focused pane.
    const Pane* focused_pane() const;
    Pane* focused_pane_mut();

    // Opens a tab at the end of the tab order and makes it active. A failed
    // attempt still uses up its tab id.
    std::expected<TabId, kelvane::Error> new_tab_with_command(std::uint32_t width, std::uint32_t height,
                                                              const std::optional<std::string>& working_directory,
                                                              const std::optional<std::string>& command);
    // Closes the active tab unless it is the only one; its neighbour in the tab
    // order (the next, else the new last) becomes active.
    bool close_tab();
    void next_tab();
    void prev_tab();
    // `index` counts from 1; out of range changes nothing.
    void switch_to_tab(std::uint32_t index);

    // Splits the active tab's focused pane; none when there is no tab.
    std::expected<std::optional<PaneId>, kelvane::Error> split_with_command(
        split::SplitDirection direction, const std::optional<std::string>& working_directory,
        const std::optional<std::string>& command);
    std::expected<std::optional<PaneId>, kelvane::Error> split_horizontal_with_command(
        const std::optional<std::string>& working_directory, const std::optional<std::string>& command);
    std::expected<std::optional<PaneId>, kelvane::Error> split_vertical_with_command(
        const std::optional<std::string>& working_directory, const std::optional<std::string>& command);

    // Closes the active tab's focused pane; a tab's last pane closes the tab.
    bool close_pane();
    void focus_direction(Direction direction, std::uint32_t width, std::uint32_t height);

    // Lays every tab out in the pane area and resizes the terminals and the
    // pseudo-terminals whose cell size changed. A failing resize ends it.
    std::expected<void, kelvane::Error> relayout(std::uint32_t width, std::uint32_t height);
    // After a change of tabs or panes: relayout, then every pane of the active tab
    // marked dirty (also when the relayout failed); the relayout's result.
    std::expected<void, kelvane::Error> relayout_and_mark(std::uint32_t width, std::uint32_t height);
    // The cell size of the current font, for every layout from now on.
    void set_cell_size(float width, float height);

    render::TabBarRenderData render_tab_bar(std::uint32_t width, std::uint32_t height) const;
    // Whether a click at window coordinates landed in the tab bar; it activates that tab.
    bool handle_click(std::int16_t x, std::int16_t y, std::uint32_t width, std::uint32_t height);
    // Reaps ended children: such a pane shows its primary screen and is closed
    // unless it is its tab's last one. True when any ended child was found; a
    // tab's last pane with an ended child is found on every call.
    bool handle_exits();

    void mark_all_dirty();
    void update_titles();
    void set_tab_title(TabId tab, std::string title);
    // The first pane found with this id; ids repeat across tabs.
    Pane* get_pane_mut(PaneId pane);
    bool focus_pane(PaneId pane);
    // Moves the root split's ratio by `delta` towards the side of the focused pane.
    bool resize_focused_pane(float delta);

    // The height left to the panes below or above a shown tab bar.
    std::uint32_t pane_area_height(std::uint32_t height) const;

    std::vector<TabId> tab_order;
    std::map<TabId, Tab> tabs;
    TabId active_tab = 0;
    TabId next_tab_id = 1;
    std::string shell;
    float cell_width = 0;
    float cell_height = 0;
    tabbar::TabBar tab_bar;

private:
    TabManager() = default;
};

}  // namespace kelvane::ui::manager
