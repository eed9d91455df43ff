#pragma once

// The per-frame records the shell builds and the renderer only reads. They live for
// one render call and own nothing but the tab labels and the match-count text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::terminal {
class Terminal;
}

namespace kelvane::render {

using Rgba = std::array<float, 4>;
using TabId = std::uint32_t;

// The mouse selection mapped to viewport rows of the focused pane.
struct SelectionBounds {
    std::uint64_t start_row = 0;
    std::uint64_t start_col = 0;
    std::uint64_t end_row = 0;
    std::uint64_t end_col = 0;
    bool block = false;

    bool operator==(const SelectionBounds&) const = default;
};

struct PaneRenderData {
    const terminal::Terminal* terminal = nullptr;
    std::uint32_t x = 0;
    std::uint32_t y = 0;  // includes the tab-bar offset
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool focused = false;
    std::optional<SelectionBounds> selection;  // only on the focused pane
};

struct SearchRenderData {
    std::string_view query;
    std::string match_text;  // "{}/{}", "No match" or empty
    bool active = false;
    bool ignore_case = false;
};

struct TabRenderData {
    std::string label;
    Rgba bg_color{};
    float x = 0, y = 0, width = 0, height = 0;
    Rgba text_color{};
    TabId tab_id = 0;
    float text_x = 0, text_y = 0;
    bool active = false;
};

struct TabBarBackground {
    Rgba color{};
    float x = 0, y = 0, width = 0, height = 0;
};

struct TabBarRenderData {
    std::vector<TabRenderData> tabs;  // empty when the bar is hidden
    std::optional<TabBarBackground> background;
};

}  // namespace kelvane::render
