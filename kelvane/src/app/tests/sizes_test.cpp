// Start-up font sizes, window estimates and terminal sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/core/sizes.hpp"

namespace kelvane::app {
namespace {

TEST(Sizes, FontSizesThatCannotWorkAreReplaced) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // Each case gives the requested size, the grid, the size expected back and the exact warning;
    // an empty warning means the size is kept.
    struct Case {
        float size;
        std::uint32_t columns, rows;
        float expected;
        const char* warning;
    } cases[] = {
        {14.0f, 80, 24, 14.0f, ""},
        {2.0f, 80, 24, 2.0f, ""},
        {171.0f, 80, 24, 171.0f, ""},  // 8160 x 4920
        {0.0f, 80, 24, 14.0f, "Font size 0 is not a positive number, using 14"},
        {-3.0f, 80, 24, 14.0f, "Font size -3 is not a positive number, using 14"},
        {nan, 80, 24, 14.0f, "Font size nan is not a positive number, using 14"},
        {inf, 80, 24, 14.0f, "Font size inf is not a positive number, using 14"},
        {-inf, 80, 24, 14.0f, "Font size -inf is not a positive number, using 14"},
        {0.5f, 80, 24, 2.0f, "Font size 0.5 gives cells under one pixel, using 2"},
        {1e-30f, 80, 24, 2.0f, "Font size 1e-30 gives cells under one pixel, using 2"},
        {172.0f, 80, 24, 171.0f, "Font size 172 gives a window larger than 8192 pixels, using 171"},
        {100000.0f, 80, 24, 171.0f, "Font size 100000 gives a window larger than 8192 pixels, using 171"},
        {3e38f, 80, 24, 171.0f, "Font size 3e+38 gives a window larger than 8192 pixels, using 171"},
        {300.0f, 10, 200, 34.0f, "Font size 300 gives a window larger than 8192 pixels, using 34"},  // rows bind
        {6827.0f, 1, 1, 6827.0f, ""},
        {7000.0f, 1, 1, 6827.0f, "Font size 7000 gives a window larger than 8192 pixels, using 6827"},
        // No size gives a window this wide: the smallest usable one is taken.
        {14.0f, 100000, 24, 2.0f, "Font size 14 gives a window larger than 8192 pixels, using 2"},
    };
    for (const auto& c : cases) {
        // 14 is the size used in place of one that is not a positive number, as the warnings show.
        const auto checked = check_font_size(c.size, 14.0f, c.columns, c.rows);
        EXPECT_EQ(checked.size, c.expected) << c.size;
        EXPECT_EQ(checked.warning, c.warning) << c.size;
        // With 100000 columns even the smallest size gives too wide a window, so the window bounds
        // are only checked below 8192 columns.
        if (c.columns < 8192) {
            const auto window = estimate_window_size(checked.size, c.columns, c.rows);
            EXPECT_LE(window.width, max_window_side) << c.size;
            EXPECT_LE(window.height, max_window_side) << c.size;
            // Integer division of each side by its cell count shows every cell keeps at least one
            // pixel each way.
            EXPECT_GE(std::min(window.width / c.columns, window.height / c.rows), 1u) << c.size;
        }
    }
}

TEST(Sizes, EstimatedWindowAndTerminalSize) {
    EXPECT_EQ(estimate_window_size(14.0f, 80, 24), (WindowEstimate{640, 384}));
    // A size that is not a positive number, NaN included, gives an empty estimate.
    EXPECT_EQ(estimate_window_size(-3.0f, 80, 24), (WindowEstimate{0, 0}));
    EXPECT_EQ(estimate_window_size(std::nanf(""), 80, 24), (WindowEstimate{0, 0}));
    // A huge size saturates each side at UINT32_MAX instead of wrapping.
    EXPECT_EQ(estimate_window_size(1e30f, 2, 2), (WindowEstimate{UINT32_MAX, UINT32_MAX}));

    const auto cells = terminal_size(640, 384, 8.4f, 17.0f);
    // 640 / 8.4 is 76.2 and 384 / 17 is 22.6: both round down to whole cells.
    EXPECT_EQ(cells.columns, 76u);
    EXPECT_EQ(cells.rows, 22u);
    // A window of no pixels holds no columns.
    EXPECT_EQ(terminal_size(0, 0, 8.4f, 17.0f).columns, 0u);
}

}  // namespace
}  // namespace kelvane::app
