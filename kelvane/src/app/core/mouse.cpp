/*
 * Converts X11 pointer coordinates into terminal cells and then into what those cells drive:
 * either a report encoded for a program in mouse mode, or a selection whose end follows a drag.
 * view_line reads the grid's current scroll position. extend_selection therefore scrolls first and
 * only then computes the end point from the new view.
 */
#include "app/core/mouse.hpp"

#include <algorithm>

#include "input/mouse.hpp"
#include "platform/util/numeric.hpp"

namespace kelvane::app {

using input::mouse::MouseButton;
using input::mouse::MouseEventKind;
using input::mouse::MouseHandler;
using util::saturating_cast;

MouseCell mouse_cell(std::int16_t x, std::int16_t y, std::uint32_t tab_bar_offset, float cell_width,
                     float cell_height) {
    MouseCell cell;
    // 16-bit arithmetic, as the X11 coordinates are.
    cell.y = static_cast<std::int16_t>(static_cast<std::uint16_t>(y) - static_cast<std::uint16_t>(tab_bar_offset));
    cell.column = saturating_cast<std::uint32_t>(static_cast<float>(x) / cell_width);
    // The row uses y clamped at 0, so any point above the panes lands on row 0. cell.y keeps the
    // signed distance for extend_selection.
    const float below = static_cast<float>(std::max<std::int16_t>(cell.y, 0));
    cell.row = saturating_cast<std::uint32_t>(below / cell_height);
    return cell;
}

std::size_t view_line(std::size_t row, const terminal::Grid& grid) {
    const std::size_t s = grid.scrollback_size();
    return row + s - std::min(grid.display_offset, s);
}

std::uint32_t next_click_count(std::uint32_t count, std::chrono::steady_clock::time_point last,
                               std::chrono::steady_clock::time_point now) {
    // Nothing here caps the count, so rapid clicks keep raising it.
    return now - last < multi_click_interval ? count + 1 : 1;
}

std::optional<std::string> mouse_report(PointerEvent event, std::uint8_t detail, std::uint16_t state,
                                        const MouseCell& cell, const terminal::TerminalModes& modes) {
    if (modes.mouse_mode == 0) return std::nullopt;
    MouseEventKind kind = MouseEventKind::Press;
    MouseButton button = MouseButton::Left;
    switch (event) {
    case PointerEvent::Press:
        // X11 buttons 1 to 5 become MouseButton values 0 to 4 by subtracting one, so the enum's
        // order must follow X11's.
        if (detail < 1 || detail > 5) return std::nullopt;
        button = static_cast<MouseButton>(detail - 1);
        break;
    case PointerEvent::Release:
        // Wheel steps have no release to report.
        if (detail < 1 || detail > 3) return std::nullopt;
        kind = MouseEventKind::Release;
        button = static_cast<MouseButton>(detail - 1);
        break;
    case PointerEvent::Motion:
        kind = MouseEventKind::Drag;
        // Motion with a button held is a drag of the first button found in the order left, middle,
        // right.
        if ((state & state_button1) != 0) {
            button = MouseButton::Left;
        } else if ((state & state_button2) != 0) {
            button = MouseButton::Middle;
        } else if ((state & state_button3) != 0) {
            button = MouseButton::Right;
        } else {
            // With no button held the event is plain motion. encode receives the mode and decides
            // whether that motion is reported.
            kind = MouseEventKind::Motion;
            button = MouseButton::Right;
        }
        break;
    }
    return MouseHandler::encode(kind, button, cell.column, cell.row, (state & state_shift) != 0,
                                (state & state_mod1) != 0, (state & state_control) != 0, modes.mouse_mode,
                                modes.mouse_encoding);
}

void extend_selection(input::selection::Selection& selection, terminal::Grid& grid, std::size_t rows,
                      const MouseCell& cell, float cell_height) {
    constexpr std::int32_t max_step = 5;
    // The cell height is kept at least 1 so that the divisions below never divide by zero.
    const std::int32_t h = std::max(saturating_cast<std::int32_t>(cell_height), std::int32_t{1});
    // bottom is the pixel height of the pane's rows, saturated into the int16 range that the
    // event's y uses.
    const std::int32_t bottom = saturating_cast<std::int16_t>(static_cast<float>(rows) * cell_height);
    const std::int32_t y = cell.y;
    if (y < 0) {
        // Scrolls back one line per full cell height above the top edge, between 1 and 5 lines: y
        // -50 with h 20 gives 2 lines.
        grid.scroll_display(std::clamp(-y / h, std::int32_t{1}, max_step));
        // This runs after the scroll, so view_line(0) names the new top line.
        selection.end = input::selection::Point{view_line(0, grid), cell.column};
    } else if (y > bottom) {
        // The negated count scrolls the other way, forward toward the live screen.
        grid.scroll_display(-std::clamp((y - bottom) / h, std::int32_t{1}, max_step));
        selection.end = input::selection::Point{view_line(rows == 0 ? 0 : rows - 1, grid), cell.column};
    } else {
        selection.end = input::selection::Point{view_line(cell.row, grid), cell.column};
    }
}

}  // namespace kelvane::app
