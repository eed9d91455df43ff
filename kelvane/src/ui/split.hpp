#pragma once

// The layout tree of one tab: leaves are panes, inner nodes split a rectangle in two
// at a ratio. The tree knows pane ids only; the tab owns the panes.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kelvane::ui::split {

using PaneId = std::uint32_t;

// Horizontal: side by side, first on the left. Vertical: stacked, first on top.
enum class SplitDirection : std::uint8_t { Horizontal = 0, Vertical = 1 };

enum class Direction : std::uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

struct PaneLayout {
    PaneId pane_id = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PaneLayout&) const = default;
};

class SplitNode {
public:
    struct Leaf {
        PaneId pane;
    };
    struct Split {
        SplitDirection direction;
        float ratio;  // share of the first child
        std::unique_ptr<SplitNode> first;
        std::unique_ptr<SplitNode> second;
    };

    explicit SplitNode(PaneId pane) : node_(Leaf{pane}) {}

    bool is_leaf() const { return std::holds_alternative<Leaf>(node_); }
    Leaf* as_leaf() { return std::get_if<Leaf>(&node_); }
    const Leaf* as_leaf() const { return std::get_if<Leaf>(&node_); }
    Split* as_split() { return std::get_if<Split>(&node_); }
    const Split* as_split() const { return std::get_if<Split>(&node_); }

    // Replaces this node by a split at ratio 0.5 of the old node and a new leaf
    // (the new leaf second when new_second, else first).
    void split(SplitDirection direction, PaneId new_pane, bool new_second);

    // The leaf holding `pane`, depth first, first subtree before second.
    const SplitNode* find(PaneId pane) const;

    // Removes the leaf of `pane`; its sibling takes the parent's place. Returns the
    // pane that should get the focus, none when nothing was removed.
    std::optional<PaneId> remove(PaneId pane);

    // The leftmost leaf.
    PaneId first_pane() const;

    // One rectangle per leaf, in tree order; no gaps, borders or minimum sizes.
    std::vector<PaneLayout> layout(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) const;

    // The neighbour of `focused` in `direction`: among rectangles wholly beyond its
    // edge, the one with the largest overlap on the other axis; ties go to the later one.
    static std::optional<PaneId> find_neighbor(PaneId focused, Direction direction,
                                               const std::vector<PaneLayout>& layouts);

private:
    void layout_into(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                     std::vector<PaneLayout>& out) const;

    std::variant<Leaf, Split> node_;
};

}  // namespace kelvane::ui::split
