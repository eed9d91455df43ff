// Mouse input without a window: cells, click counting, reports by mode, wheel
// scrolling and the drag that scrolls at the edges.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/core/mouse.hpp"
#include "terminal/terminal.hpp"
#include "terminal/tests/helpers.hpp"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using input::selection::Point;
using input::selection::Selection;
using terminal::testing::scrolled_terminal;

// One pixel position relative to the window, the tab bar height in pixels, and the expected
// column, row and pixel y below the bar.
struct CellCase {
    const char* name;
    std::int16_t x, y;
    std::uint32_t offset;
    MouseCell expected;
};

TEST(MouseCell, FromWindowCoordinatesBelowTheTabBar) {
    const CellCase cases[] = {
        {"origin", 0, 0, 0, {0, 0, 0}},
        {"inside a cell", 20, 40, 0, {2, 2, 40}},
        {"cell edges belong to the next cell", 16, 34, 0, {2, 2, 34}},
        {"below a 24-pixel bar", 20, 40, 24, {2, 0, 16}},
        {"on the bar counts as row 0", 20, 10, 24, {2, 0, -14}},
        {"left of the window", -5, 50, 0, {0, 2, 50}},
        {"above the window", 3, -30, 0, {0, 0, -30}},
        // 16-bit arithmetic: -32768 - 24 wraps around to 32744.
        {"wrapping", 0, -32768, 24, {0, 32744 / 17, 32744}},
    };
    // Cells are 8 by 17 pixels. For example, (20, 40) below a 24-pixel bar is y 16 below the bar,
    // and 16 / 17 gives row 0 and 20 / 8 gives column 2. Negative coordinates give column or row
    // 0, but the pixel y keeps its sign.
    for (const auto& c : cases) {
        EXPECT_EQ(mouse_cell(c.x, c.y, c.offset, 8.0f, 17.0f), c.expected) << c.name;
    }
    // Fractional cell sizes divide as floats.
    EXPECT_EQ(mouse_cell(99, 99, 0, 8.25f, 16.5f).column, 12u);
    EXPECT_EQ(mouse_cell(99, 99, 0, 8.25f, 16.5f).row, 6u);
}

TEST(MouseCell, ViewRowsAsAbsoluteLines) {
    terminal::Terminal t = scrolled_terminal();
    ASSERT_EQ(t.grid.scrollback_size(), 20u);
    EXPECT_EQ(view_line(0, t.grid), 20u);
    EXPECT_EQ(view_line(4, t.grid), 24u);
    t.grid.display_offset = 5;
    EXPECT_EQ(view_line(0, t.grid), 15u);
    // An offset beyond the scrollback counts as all of it.
    t.grid.display_offset = 30;
    EXPECT_EQ(view_line(2, t.grid), 2u);
}

TEST(Clicks, CountedWhileLessThan400msApart) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    struct Case {
        std::uint32_t count;
        std::chrono::milliseconds gap;
        std::uint32_t expected;
    };
    // The count grows only when the gap is under 400 ms: 399 ms continues the count and 400 ms or
    // more restarts at 1. No upper limit shows here, since 3 goes to 4.
    const Case cases[] = {
        {0, 10s, 1}, {1, 399ms, 2}, {2, 100ms, 3}, {3, 100ms, 4}, {2, 400ms, 1}, {5, 401ms, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_click_count(c.count, t0, t0 + c.gap), c.expected) << c.count << " " << c.gap.count();
    }
    // The first press of the process: the last click is the clock's epoch.
    EXPECT_EQ(next_click_count(0, {}, std::chrono::steady_clock::now()), 1u);
}

struct ReportCase {
    const char* name;
    PointerEvent event;
    std::uint8_t detail;
    std::uint16_t state;
    std::uint8_t mode;
    std::uint8_t encoding;
    std::optional<std::string> expected;
};

// The mode values read 0 as off, 2 as press and release, 3 as drags too and 4 as any motion. In
// SGR, the wheel adds 64, state bits 1, 4 and 8 add 4, 16 and 8, motion adds 32, and a release
// ends in m.
TEST(MouseReport, WhichEventsReportInWhichMode) {
    constexpr std::uint8_t sgr = 2;
    constexpr std::uint8_t x10 = 0;
    using E = PointerEvent;
    const ReportCase cases[] = {
        {"reporting off", E::Press, 1, 0, 0, sgr, std::nullopt},
        {"left press", E::Press, 1, 0, 2, sgr, "\x1b[<0;5;3M"},
        {"left release", E::Release, 1, 0, 2, sgr, "\x1b[<0;5;3m"},
        {"middle press", E::Press, 2, 0, 2, sgr, "\x1b[<1;5;3M"},
        {"right release", E::Release, 3, 0, 2, sgr, "\x1b[<2;5;3m"},
        {"wheel up", E::Press, 4, 0, 2, sgr, "\x1b[<64;5;3M"},
        {"wheel down with Mod1", E::Press, 5, 8, 2, sgr, "\x1b[<73;5;3M"},
        {"wheel releases are not reported", E::Release, 4, 0, 2, sgr, std::nullopt},
        {"buttons beyond 5", E::Press, 6, 0, 2, sgr, std::nullopt},
        {"shift and control", E::Press, 3, 1 | 4, 2, sgr, "\x1b[<22;5;3M"},
        {"drag with button 1", E::Motion, 0, 256, 3, sgr, "\x1b[<32;5;3M"},
        {"drag with buttons 2 and 3 held: the middle", E::Motion, 0, 512 | 1024, 3, sgr, "\x1b[<33;5;3M"},
        {"drag with button 3", E::Motion, 0, 1024, 3, sgr, "\x1b[<34;5;3M"},
        {"drags in press-and-release mode", E::Motion, 0, 256, 2, sgr, std::nullopt},
        {"motion without a button", E::Motion, 0, 0, 4, sgr, "\x1b[<35;5;3M"},
        {"motion in drag mode", E::Motion, 0, 0, 3, sgr, std::nullopt},
        {"X10 press", E::Press, 1, 0, 2, x10, "\x1b[M\x20\x25\x23"},
        {"X10 release", E::Release, 1, 0, 2, x10, std::nullopt},
    };
    // A 0-based column 4 and row 2, which every report gives 1-based as 5;3.
    const MouseCell cell{4, 2, 40};
    for (const auto& c : cases) {
        terminal::TerminalModes modes;
        modes.mouse_mode = c.mode;
        modes.mouse_encoding = c.encoding;
        EXPECT_EQ(mouse_report(c.event, c.detail, c.state, cell, modes), c.expected) << c.name;
    }
}

TEST(MouseReport, CellsBeyondTheX10LimitAreHandledLocally) {
    terminal::TerminalModes modes;
    modes.mouse_mode = 2;
    // X10 sends each value as one byte of 32 plus the value, coordinates 1-based: wheel up 64
    // gives 0x60 and column 222 gives 255 (0xff). Column 223 would need 256, so no report is made.
    EXPECT_EQ(mouse_report(PointerEvent::Press, 4, 0, {222, 0, 0}, modes), "\x1b[M\x60\xff\x21");
    EXPECT_EQ(mouse_report(PointerEvent::Press, 4, 0, {223, 0, 0}, modes), std::nullopt);
}

TEST(Wheel, ScrollsTheViewWithinTheScrollback) {
    terminal::Terminal t = scrolled_terminal();
    // One wheel step moves 3 lines here. scroll_display keeps the offset between 0 and the
    // scrollback size: 19 + 3 stops at 20, and 2 - 3 stops at 0.
    t.grid.scroll_display(wheel_lines);
    EXPECT_EQ(t.grid.display_offset, 3u);
    t.grid.display_offset = 19;
    t.grid.scroll_display(wheel_lines);
    EXPECT_EQ(t.grid.display_offset, 20u);
    t.grid.display_offset = 2;
    t.grid.scroll_display(-wheel_lines);
    EXPECT_EQ(t.grid.display_offset, 0u);

    // A fresh terminal has no scrollback, so the view cannot move up at all.
    terminal::Terminal fresh(10, 5);
    fresh.grid.scroll_display(wheel_lines);
    EXPECT_EQ(fresh.grid.display_offset, 0u);
}

// The expected end Point is the absolute line, then the column. x 60 / 8 gives column 7 in every
// case.
struct DragCase {
    const char* name;
    std::int16_t y;  // below the tab bar
    std::size_t offset_before;
    std::size_t offset_after;
    Point end;
};

TEST(Drag, ExtendsTheSelectionAndScrollsAtTheEdges) {
    // Cell height 17, 5 rows: the pane area ends at y 85.
    const DragCase cases[] = {
        {"inside", 40, 0, 0, {22, 7}},
        {"inside a scrolled view", 40, 4, 4, {18, 7}},
        {"100 px above: 100 / 17 = 5 lines", -100, 0, 5, {15, 7}},
        {"20 px above: 1 line", -20, 0, 1, {19, 7}},
        {"1 px above: at least 1", -1, 0, 1, {19, 7}},
        {"far above: at most 5", -2000, 0, 5, {15, 7}},
        {"above with little scrollback left", -100, 18, 20, {0, 7}},
        {"at the bottom edge: no scrolling", 85, 3, 3, {17 + 5, 7}},
        {"1 px below", 86, 4, 3, {21, 7}},
        {"far below at the live screen", 3000, 2, 0, {24, 7}},
    };
    for (const auto& c : cases) {
        terminal::Terminal t = scrolled_terminal();
        t.grid.display_offset = c.offset_before;
        Selection s;
        s.start = Point{10, 1};
        s.end = s.start;
        s.selecting = true;
        const MouseCell cell = mouse_cell(60, c.y, 0, 8.0f, 17.0f);
        extend_selection(s, t.grid, t.rows, cell, 17.0f);
        EXPECT_EQ(t.grid.display_offset, c.offset_after) << c.name;
        EXPECT_EQ(s.end, c.end) << c.name;
        EXPECT_EQ(s.start, (Point{10, 1})) << c.name;
    }
}

TEST(Drag, CellHeightsBelowOnePixelStepOneLinePerPixel) {
    terminal::Terminal t = scrolled_terminal();
    Selection s;
    s.start = s.end = Point{20, 0};
    // Dividing 3 pixels by 0.5 would give 6 lines, but the result is 3, so each pixel counts as at
    // most one line.
    extend_selection(s, t.grid, t.rows, {0, 0, -3}, 0.5f);
    EXPECT_EQ(t.grid.display_offset, 3u);
}

}  // namespace
}  // namespace kelvane::app
