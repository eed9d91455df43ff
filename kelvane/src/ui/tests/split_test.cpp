/*
 * Checks the split tree: how layout divides a rectangle among the leaves in tree order, where
 * split places the new leaf, how find_neighbor picks an adjacent pane from a list of layouts, and
 * how remove collapses a split by moving the sibling subtree up. Each PaneLayout is written as
 * pane, x, y, width, height.
 */
#include <gtest/gtest.h>

#include "ui/split.hpp"

using namespace kelvane::ui::split;

TEST(SplitNode, LayoutOfLeafAndOddWidth) {
    SplitNode root(1);
    EXPECT_EQ(root.layout(0, 0, 800, 600), (std::vector<PaneLayout>{{1, 0, 0, 800, 600}}));
    root.split(SplitDirection::Horizontal, 2, true);
    // The first child gets 400 of the 801 pixels and the second the remaining 401, so no pixel is
    // lost to rounding.
    EXPECT_EQ(root.layout(0, 0, 801, 600), (std::vector<PaneLayout>{{1, 0, 0, 400, 600}, {2, 400, 0, 401, 600}}));
    // A zero-sized area gives every leaf zero size at the area's origin.
    EXPECT_EQ(root.layout(10, 20, 0, 0), (std::vector<PaneLayout>{{1, 10, 20, 0, 0}, {2, 10, 20, 0, 0}}));
}

TEST(SplitNode, NestedLayoutInTreeOrder) {
    // 1 left; right half is 2 over 3.
    SplitNode root(1);
    root.split(SplitDirection::Horizontal, 2, true);
    // Passing true makes the new pane the second child.
    root.as_split()->second->split(SplitDirection::Vertical, 3, true);
    // The vertical split halves the right side's 600 height into 300 and 300, the lower pane
    // starting at 24 + 300 = 324.
    EXPECT_EQ(root.layout(0, 24, 800, 600),
              (std::vector<PaneLayout>{{1, 0, 24, 400, 600}, {2, 400, 24, 400, 300}, {3, 400, 324, 400, 300}}));
    root.split(SplitDirection::Vertical, 4, false);  // new leaf first
    // Splitting the root with false places 4 before the whole former tree, so it becomes the first
    // pane.
    EXPECT_EQ(root.first_pane(), 4u);
}

TEST(SplitNode, NeighbourByOverlapNotDistance) {
    // A over (B over C): each a third high.
    std::vector<PaneLayout> stacked{{1, 0, 0, 90, 30}, {2, 0, 30, 90, 30}, {3, 0, 60, 90, 30}};
    EXPECT_EQ(SplitNode::find_neighbor(1, Direction::Down, stacked), 3u);  // later of equal candidates
    EXPECT_EQ(SplitNode::find_neighbor(3, Direction::Up, stacked), 2u);
    // An id absent from the list has no neighbour.
    EXPECT_EQ(SplitNode::find_neighbor(9, Direction::Up, stacked), std::nullopt);

    std::vector<PaneLayout> side{{1, 0, 0, 400, 600}, {2, 400, 0, 400, 600}};
    // A side-by-side pair has nothing above either pane.
    EXPECT_EQ(SplitNode::find_neighbor(1, Direction::Up, side), std::nullopt);
    EXPECT_EQ(SplitNode::find_neighbor(1, Direction::Right, side), 2u);
    EXPECT_EQ(SplitNode::find_neighbor(2, Direction::Left, side), 1u);

    // Without overlap a candidate still wins; with overlap the larger one wins.
    std::vector<PaneLayout> offset{{1, 0, 0, 100, 100}, {2, 200, 150, 50, 50}, {3, 0, 300, 10, 10}, {4, 50, 400, 100, 10}};
    // Below pane 1 (x 0..100), pane 3 (x 0..10) overlaps by 10 and pane 4 (x 50..150) by 50, so 4
    // wins though 3 is nearer; pane 2 (x 200..250) does not overlap at all.
    EXPECT_EQ(SplitNode::find_neighbor(1, Direction::Down, offset), 4u);
    std::vector<PaneLayout> none{{1, 0, 0, 100, 100}, {2, 200, 150, 50, 50}};
    // With only the non-overlapping pane below, it is still returned.
    EXPECT_EQ(SplitNode::find_neighbor(1, Direction::Down, none), 2u);
}

TEST(SplitNode, RemoveMovesSiblingUp) {
    SplitNode leaf(7);
    // A lone leaf is never removed, whether or not the id matches.
    EXPECT_EQ(leaf.remove(7), std::nullopt);
    EXPECT_EQ(leaf.remove(8), std::nullopt);
    EXPECT_TRUE(leaf.is_leaf());

    SplitNode pair(1);
    pair.split(SplitDirection::Horizontal, 2, true);
    // remove returns the pane from the sibling's side: 2 here, and 2 again in the nested case
    // below, where 2 is the first leaf of the moved subtree.
    EXPECT_EQ(pair.remove(1), 2u);
    ASSERT_TRUE(pair.is_leaf());
    EXPECT_EQ(pair.as_leaf()->pane, 2u);

    // 1 | (2 / 3) with the inner ratio changed: removing 1 moves the subtree up whole.
    SplitNode root(1);
    root.split(SplitDirection::Horizontal, 2, true);
    root.as_split()->second->split(SplitDirection::Vertical, 3, true);
    root.as_split()->second->as_split()->ratio = 0.25f;
    EXPECT_EQ(root.remove(1), 2u);
    ASSERT_NE(root.as_split(), nullptr);
    EXPECT_EQ(root.as_split()->direction, SplitDirection::Vertical);
    EXPECT_EQ(root.as_split()->ratio, 0.25f);
    EXPECT_EQ(root.remove(99), std::nullopt);
    // Removing 3 collapses the last split, leaving only 2 in the tree.
    EXPECT_EQ(root.remove(3), 2u);
    EXPECT_NE(root.find(2), nullptr);
    EXPECT_EQ(root.find(3), nullptr);
}
