/*
 * Keeps a tab's layout as a binary tree. Each SplitNode holds either a Leaf naming a pane or a
 * Split that owns two children and gives its first child a ratio of the space. split turns a node
 * in place into a Split whose children are the old node and a new leaf, and remove collapses the
 * removed leaf's parent onto the sibling. layout walks the tree, giving each first child its share
 * of the rectangle and the second child the rest, so the rectangles tile the area exactly.
 * find_neighbor works on that flat list of rectangles, not on the tree.
 */
#include "ui/split.hpp"

#include <algorithm>
#include <utility>

#include "platform/util/numeric.hpp"

namespace kelvane::ui::split {
namespace {

// ratio * extent in 32-bit float, truncated; never more than the extent.
std::uint32_t share(float ratio, std::uint32_t extent) {
    // The product is truncated, for example 0.5 × 801 = 400.5 becomes 400, leaving 401 for the
    // second child; the min keeps a ratio above 1 inside the extent.
    auto part = util::saturating_cast<std::uint32_t>(ratio * static_cast<float>(extent));
    return std::min(part, extent);
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    // Length of the intersection of two half-open spans, 0 when they only touch or are apart; for
    // example [0,400) and [400,801) give 0, while [0,600) and [300,600) give 300.
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// `node` must not be null; every Split built by split() has both children set.
bool is_leaf_of(const std::unique_ptr<SplitNode>& node, PaneId pane) {
    const auto* leaf = node->as_leaf();
    return leaf != nullptr && leaf->pane == pane;
}

}  // namespace

void SplitNode::split(SplitDirection direction, PaneId new_pane, bool new_second) {
    // The current node, whether leaf or whole subtree, is moved to the heap first; only then is
    // node_ overwritten, so the old content becomes one child of the new split.
    auto old = std::make_unique<SplitNode>(std::move(*this));
    auto leaf = std::make_unique<SplitNode>(new_pane);
    if (new_second) {
        node_ = Split{direction, 0.5f, std::move(old), std::move(leaf)};
    } else {
        node_ = Split{direction, 0.5f, std::move(leaf), std::move(old)};
    }
}

// Linear in the tree's size; if a pane id appeared twice, the first match in depth-first order
// would be returned.
const SplitNode* SplitNode::find(PaneId pane) const {
    if (const auto* leaf = as_leaf()) {
        return leaf->pane == pane ? this : nullptr;
    }
    const auto& s = *as_split();
    if (const auto* hit = s.first->find(pane)) {
        return hit;
    }
    return s.second->find(pane);
}

// When the root itself is a leaf this returns nothing, even if it holds `pane`, so the tree's last
// pane cannot be removed.
std::optional<PaneId> SplitNode::remove(PaneId pane) {
    auto* s = as_split();
    if (s == nullptr) {
        return std::nullopt;
    }
    if (is_leaf_of(s->first, pane) || is_leaf_of(s->second, pane)) {
        // Take the surviving subtree out of the split before it replaces it.
        std::unique_ptr<SplitNode> keep = is_leaf_of(s->first, pane) ? std::move(s->second) : std::move(s->first);
        *this = std::move(*keep);
        // The suggestion is the leftmost leaf of the surviving subtree; for example, removing A
        // from A | (B / C) leaves B / C and suggests B.
        return first_pane();
    }
    // If the pane is on neither side, the recursion into the second side ends at a leaf or a
    // subtree without it and returns nullopt.
    if (s->first->find(pane) != nullptr) {
        return s->first->remove(pane);
    }
    return s->second->remove(pane);
}

PaneId SplitNode::first_pane() const {
    const SplitNode* node = this;
    while (const auto* s = node->as_split()) {
        node = s->first.get();
    }
    // Following first children always ends at a leaf, so as_leaf is never null here.
    return node->as_leaf()->pane;
}

std::vector<PaneLayout> SplitNode::layout(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                          std::uint32_t height) const {
    std::vector<PaneLayout> out;
    layout_into(x, y, width, height, out);
    return out;
}

void SplitNode::layout_into(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                            std::vector<PaneLayout>& out) const {
    if (const auto* leaf = as_leaf()) {
        out.push_back({leaf->pane, x, y, width, height});
        return;
    }
    const auto& s = *as_split();
    if (s.direction == SplitDirection::Horizontal) {
        // Horizontal splits divide the width; with 801 pixels at ratio 0.5 the first child gets
        // 400 at x and the second gets 401 at x + 400.
        std::uint32_t w1 = share(s.ratio, width);
        s.first->layout_into(x, y, w1, height, out);
        s.second->layout_into(x + w1, y, width - w1, height, out);
    } else {
        std::uint32_t h1 = share(s.ratio, height);
        s.first->layout_into(x, y, width, h1, out);
        s.second->layout_into(x, y + h1, width, height - h1, out);
    }
}

std::optional<PaneId> SplitNode::find_neighbor(PaneId focused, Direction direction,
                                               const std::vector<PaneLayout>& layouts) {
    auto f = std::find_if(layouts.begin(), layouts.end(), [&](const PaneLayout& l) { return l.pane_id == focused; });
    if (f == layouts.end()) {
        return std::nullopt;
    }
    // The far edges are computed in 64 bits so that x + width cannot wrap at the 32-bit limit.
    const std::int64_t fx0 = f->x, fx1 = std::int64_t{f->x} + f->width;
    const std::int64_t fy0 = f->y, fy1 = std::int64_t{f->y} + f->height;
    std::optional<PaneId> best;
    // Starting at -1 lets a candidate that is beyond the edge but shares no span (overlap 0) still
    // be chosen when no better candidate exists.
    std::int64_t best_overlap = -1;
    for (const auto& c : layouts) {
        if (c.pane_id == focused) {
            continue;
        }
        const std::int64_t cx0 = c.x, cx1 = std::int64_t{c.x} + c.width;
        const std::int64_t cy0 = c.y, cy1 = std::int64_t{c.y} + c.height;
        bool beyond = false;
        std::int64_t ov = 0;
        switch (direction) {
            // Rectangles that touch count as beyond; for Up, a candidate whose bottom edge equals
            // the focused pane's top edge qualifies.
            case Direction::Up: beyond = cy1 <= fy0; ov = overlap(fx0, fx1, cx0, cx1); break;
            case Direction::Down: beyond = cy0 >= fy1; ov = overlap(fx0, fx1, cx0, cx1); break;
            case Direction::Left: beyond = cx1 <= fx0; ov = overlap(fy0, fy1, cy0, cy1); break;
            case Direction::Right: beyond = cx0 >= fx1; ov = overlap(fy0, fy1, cy0, cy1); break;
        }
        // >= so that the later of equal candidates wins.
        if (beyond && ov >= best_overlap) {
            best = c.pane_id;
            best_overlap = ov;
        }
    }
    return best;
}

}  // namespace kelvane::ui::split
