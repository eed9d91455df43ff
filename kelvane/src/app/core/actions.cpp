#include <algorithm>
#include <cstdint>

#include "app/core/actions.hpp"

namespace kelvane::app {

using config::keybinds::Action;

bool scroll_view(const Action& action, terminal::Terminal& terminal) {
    terminal::Grid& grid = terminal.grid;
    const auto page = static_cast<std::int64_t>(std::max<std::size_t>(terminal.rows > 0 ? terminal.rows - 1 : 0, 1));
    // Counts beyond the scrollback scroll to its end; saturate before the sign flips.
    const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(action.number(), INT64_MAX));
    switch (action.kind()) {
    case Action::ScrollUp: grid.scroll_display(count); break;
    case Action::ScrollDown: grid.scroll_display(-count); break;
    case Action::ScrollPageUp: grid.scroll_display(page); break;
    case Action::ScrollPageDown: grid.scroll_display(-page); break;
    case Action::ScrollToTop: grid.display_offset = grid.scrollback_size(); break;
    case Action::ScrollToBottom: grid.display_offset = 0; break;
    default: return false;
    }
    terminal.dirty = true;
    return true;
}

std::optional<float> font_size_for(const Action& action, float current, float configured) {
    switch (action.kind()) {
    case Action::IncreaseFontSize: return std::min(current + 1.0f, max_font_size);
    case Action::DecreaseFontSize: return std::max(current - 1.0f, min_font_size);
    case Action::ResetFontSize: return configured;
    default: return std::nullopt;
    }
}

std::optional<float> resize_delta(const Action& action) {
    const float delta = std::max(static_cast<float>(action.number()) / 100.0f, 0.01f);
    switch (action.kind()) {
    case Action::ResizeUp:
    case Action::ResizeLeft: return -delta;
    case Action::ResizeDown:
    case Action::ResizeRight: return delta;
    default: return std::nullopt;
    }
}

}  // namespace kelvane::app
