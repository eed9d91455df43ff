/*
 * Builds the tab bar for one frame. When the bar is visible, it makes a background strip
 * config.height tall at the top or the bottom of the window and lays equal-width tab cells from
 * the left edge. Each label is the tab's title, optionally shortened as a path, then cut to the
 * number of character cells that fit inside the cell minus its padding. shorten_path and
 * truncate_with_ellipsis are free functions that can also be used on their own.
 */
#include "ui/tabbar.hpp"

#include <cmath>

#include "platform/util/env.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::ui::tabbar {
namespace {

// A single character that takes three bytes in UTF-8.
constexpr std::string_view ellipsis = "\u2026";

// Byte offset after the first `count` characters, or npos when the text is shorter.
std::size_t prefix_bytes(std::string_view s, std::uint32_t count) {
    // Advances one UTF-8 sequence per character. A count of 0 gives 0, and text exactly `count`
    // characters long gives s.size(), not npos.
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos >= s.size()) {
            return std::string_view::npos;
        }
        pos += util::utf8_char_length(s.substr(pos));
    }
    return pos;
}

// Empty pieces are kept: "/a//b" gives "", "a", "", "b", and a trailing slash gives a final empty
// piece.
std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = s.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
}

// Returns an empty string when there is no home directory or its path is not valid UTF-8; an empty
// home turns the "~" replacement off.
std::string home_text() {
    auto home = util::home_dir();
    if (!home) {
        return {};
    }
    std::string text = home->native();
    return util::is_valid_utf8(text) ? text : std::string{};
}

}  // namespace

// Example with home "/home/u": "/home/u/src/kelvane/ui" becomes "~/src/kelvane/ui", splits into
// "~", "src", "kelvane", "ui", and comes out as "~/s/k/ui". A title with no slash is returned
// unchanged.
std::string shorten_path(std::string_view title, std::string_view home) {
    if (title.find('/') == std::string_view::npos) {
        return std::string(title);
    }
    std::string text(title);
    if (!home.empty() && title.starts_with(home)) {
        text = "~" + std::string(title.substr(home.size()));
    }
    auto parts = split_slash(text);
    // Two pieces or fewer, such as "~/src" or "/usr", need no shortening.
    if (parts.size() < 3) {
        return text;
    }
    std::string label;
    if (text.starts_with("~/")) {
        label = "~/";
    } else if (text.starts_with("/")) {
        label = "/";
    } else {
        // Relative paths such as "a/b/c" are left whole.
        return text;
    }
    // Skips the first piece (the "~", or the empty piece before a leading slash) and the last;
    // empty inner pieces from doubled slashes are dropped along with their slash.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) {
            continue;
        }
        // The first character is kept whole by taking the full byte length of its UTF-8 sequence.
        label += parts[i].substr(0, util::utf8_char_length(parts[i]));
        label += '/';
    }
    label += parts.back();
    return label;
}

// Example: "abcdef" with max_chars 4 has a 4-character prefix shorter than the text, so the result
// is "abc…", 4 characters. With max_chars 3 or less, any longer text becomes "…" alone; empty text
// is always returned as it is.
std::string truncate_with_ellipsis(std::string_view text, std::uint32_t max_chars) {
    if (auto end = prefix_bytes(text, max_chars); end == std::string_view::npos || end >= text.size()) {
        return std::string(text);
    }
    if (max_chars > 3) {
        return std::string(text.substr(0, prefix_bytes(text, max_chars - 1))) + std::string(ellipsis);
    }
    return std::string(ellipsis);
}

render::TabBarRenderData TabBar::render(const std::vector<Tab>& tabs, std::uint32_t window_width,
                                        std::uint32_t window_height, float cell_width, float cell_height) const {
    render::TabBarRenderData out;
    if (!visible(tabs.size())) {
        return out;
    }
    const float h = static_cast<float>(config.height);
    // At the bottom the strip starts at window_height - h; for example, a 600-pixel window with a
    // 24-pixel bar puts it at 576.
    const float y = at_top() ? 0.0f : static_cast<float>(window_height) - h;
    out.background = render::TabBarBackground{config.background, 0.0f, y, static_cast<float>(window_width), h};

    // tabs.size() is at least 1 here, because visible() requires that.
    float per_tab = static_cast<float>(window_width) / static_cast<float>(tabs.size());
    // A NaN share falls back to max_tab_width; otherwise the cell width is capped by it, so with
    // 800 pixels, 2 tabs and a cap of 200 each cell is 200 wide.
    const float w = std::isnan(per_tab) ? config.max_tab_width : std::min(config.max_tab_width, per_tab);
    // For example, a 200-pixel cell with padding 8 and 8-pixel cells gives floor(192 / 8) = 24
    // characters.
    const auto max_chars = util::saturating_cast<std::uint32_t>(std::floor((w - config.tab_padding) / cell_width));
    // Centres one cell-high line of text vertically inside the bar.
    const float text_y = y + (h - cell_height) / 2.0f;
    // The home directory is read once per render, not once per tab.
    const std::string home = config.shorten_paths ? home_text() : std::string{};

    float x = 0.0f;
    for (const auto& tab : tabs) {
        std::string label = config.shorten_paths ? shorten_path(tab.title, home) : tab.title;
        out.tabs.push_back(render::TabRenderData{
            .label = truncate_with_ellipsis(label, max_chars),
            .bg_color = tab.active ? config.active_bg : config.inactive_bg,
            .x = x,
            .y = y,
            .width = w,
            .height = h,
            .text_color = tab.active ? config.active_fg : config.inactive_fg,
            .tab_id = tab.id,
            .text_x = x + config.tab_padding / 2.0f,
            .text_y = text_y,
            .active = tab.active,
        });
        // Cells are placed back to back; when capped, they may end before the window's right edge.
        x += w;
    }
    return out;
}

}  // namespace kelvane::ui::tabbar
