#pragma once

// The tab-bar settings (the configuration's section) and the per-frame tab-bar record
// built from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "render/records.hpp"

namespace kelvane::ui::tabbar {

using render::Rgba;
using render::TabId;
using TabBarConfig = config::TabBarConfig;

struct TabBar {
    TabBarConfig config;
    bool enabled = true;  // no setting clears it

    // `position` is exactly "top"; anything else is the bottom.
    bool at_top() const { return config.position == "top"; }

    // Whether the bar is drawn for this many tabs.
    bool visible(std::size_t tab_count) const {
        return enabled && (tab_count >= 2 || (tab_count == 1 && config.show_single_tab));
    }

    struct Tab {
        std::string title;
        TabId id = 0;
        bool active = false;
    };

    // `tabs` in tab-bar order.
    render::TabBarRenderData render(const std::vector<Tab>& tabs, std::uint32_t window_width,
                                    std::uint32_t window_height, float cell_width, float cell_height) const;
};

// The home directory as "~" (plain prefix), inner path components cut to their first character.
std::string shorten_path(std::string_view title, std::string_view home);

// At most max_chars Unicode characters, cut with "…".
std::string truncate_with_ellipsis(std::string_view text, std::uint32_t max_chars);

}  // namespace kelvane::ui::tabbar
