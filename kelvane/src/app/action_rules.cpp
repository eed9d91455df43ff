/*
 * Pure rules that turn one bound Action into a value: a new display offset into the primary grid's
 * scrollback, a font size, or a signed resize fraction. Each function answers false or nothing for
 * any other kind of action, so a caller can try them in turn and fall through. None of them reads
 * the window or renderer; scroll_view alone changes state, the grid's offset and the terminal's
 * dirty flag.
 */
#include <algorithm>
#include <cstdint>

#include "app/actions.hpp"

namespace kelvane::app {

using config::keybinds::Action;

bool scroll_view(const Action& action, terminal::Terminal& terminal) {
    terminal::Grid& grid = terminal.grid;
    const std::uint64_t top = grid.scrollback_size();
    const std::uint64_t offset = grid.display_offset;
    // One row of overlap between pages: 24 rows give a page of 23 lines, and a single row, whose
    // rows - 1 is 0, still gives 1.
    const std::uint64_t page = std::max<std::uint64_t>(terminal.rows > 0 ? terminal.rows - 1 : 0, 1);
    // Both sides stay within the scrollback, so the sums cannot overflow past it.
    auto up = [&](std::uint64_t n) { return n >= top - std::min(offset, top) ? top : offset + n; };
    // Stops at the live screen: offset 5 scrolled down by 10 gives 0, not a wrapped value.
    auto down = [&](std::uint64_t n) { return n >= offset ? 0 : offset - n; };
    std::uint64_t next = 0;
    switch (action.kind()) {
    case Action::ScrollUp: next = up(action.number()); break;
    case Action::ScrollDown: next = down(action.number()); break;
    case Action::ScrollPageUp: next = up(page); break;
    case Action::ScrollPageDown: next = down(page); break;
    // The offset equal to the scrollback size shows its oldest line at the top.
    case Action::ScrollToTop: next = top; break;
    case Action::ScrollToBottom: next = 0; break;
    default: return false;
    }
    // Both lambdas clamp to the range 0 to top, so the narrowing cast only ever receives a value
    // up to scrollback_size.
    grid.display_offset = static_cast<std::size_t>(next);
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
    // The number is read as hundredths, with a floor of 0.01: 5 gives 0.05 and 0 gives 0.01. Up
    // and left return it negated.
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
