#pragma once

// The tab-bar settings and the per-frame tab-bar record built from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/records.hpp"

namespace kelvane::ui::tabbar {

using render::Rgba;
using render::TabId;

struct TabBar {
    Rgba background{0.08f, 0.08f, 0.12f, 1.0f};
    Rgba active_bg{0.15f, 0.15f, 0.2f, 1.0f};
    Rgba inactive_bg{0.1f, 0.1f, 0.14f, 1.0f};
    Rgba active_fg{1.0f, 1.0f, 1.0f, 1.0f};
    Rgba inactive_fg{0.7f, 0.7f, 0.7f, 1.0f};
    std::uint32_t height = 24;
    float max_tab_width = 200.0f;
    float tab_padding = 16.0f;
    bool enabled = true;
    bool at_top = true;
    bool show_single_tab = false;
    bool shorten_paths = true;

    // Whether the bar is drawn for this many tabs.
    bool visible(std::size_t tab_count) const { return enabled && (tab_count >= 2 || (tab_count == 1 && show_single_tab)); }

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
