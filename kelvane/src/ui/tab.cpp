/*
 * Keeps a tab's three pieces of state in step: a map of panes by id, the split tree naming those
 * ids, and the focused id, with next_pane_id handing out new ids. Creation makes pane 0, which
 * matches the root leaf and the focused id that both default to 0. A split spawns the new pane,
 * inserts it into the map, replaces the focused leaf in the tree and moves the focus to it.
 * Closing removes the pane from the tree and then from the map, and moves the focus if needed.
 * focus clears the flag on the old pane before setting it on the new one.
 */
#include "ui/tab.hpp"

#include <utility>

#include "platform/util/numeric.hpp"

namespace kelvane::ui::tab {

using split::SplitDirection;
using split::SplitNode;

// The first pane must have id 0, because `root` starts as leaf 0 and `focused` as 0;
// new_with_command makes sure of that.
Tab::Tab(TabId tab_id, Pane first) : id(tab_id) {
    first.focused = true;
    panes.emplace(first.id, std::move(first));
}

std::expected<Tab, kelvane::Error> Tab::new_with_command(TabId id, std::string_view shell, std::uint32_t cols,
                                                          std::uint32_t rows, std::uint32_t width,
                                                          std::uint32_t height,
                                                          const std::optional<std::string>& working_directory,
                                                          const std::optional<std::string>& command) {
    auto pane = Pane::new_with_command(0, shell, cols, rows, width, height, working_directory, command);
    if (!pane) {
        return std::unexpected(std::move(pane.error()));
    }
    return Tab(id, std::move(*pane));
}

std::expected<PaneId, kelvane::Error> Tab::split_with_command(SplitDirection direction, std::string_view shell,
                                                              const std::optional<std::string>& working_directory,
                                                              float cell_width, float cell_height,
                                                              const std::optional<std::string>& command) {
    // The new size comes from the focused pane's current size; for example, an 801-pixel-wide pane
    // split horizontally gives a 400-pixel pane and, with 8-pixel cells, 50 columns.
    const Pane* current = focused_pane();
    if (current == nullptr) {
        return std::unexpected(kelvane::Error("No focused pane"));
    }
    std::uint32_t width = current->width;
    std::uint32_t height = current->height;
    if (direction == SplitDirection::Horizontal) {
        width /= 2;
    } else {
        height /= 2;
    }
    const PaneId new_id = next_pane_id++;
    // The float division is truncated by the cast; for example, a 300-pixel height with 16-pixel
    // cells gives 18 rows.
    const auto cols = util::saturating_cast<std::uint32_t>(static_cast<float>(width) / cell_width);
    const auto rows = util::saturating_cast<std::uint32_t>(static_cast<float>(height) / cell_height);
    auto pane = Pane::new_with_command(new_id, shell, cols, rows, width, height, working_directory, command);
    if (!pane) {
        return std::unexpected(std::move(pane.error()));
    }
    // The pane enters the map only after the spawn succeeds, so a failure leaves the map and the
    // tree as they were.
    panes.emplace(new_id, std::move(*pane));

    // Descends into the side that holds the focused pane until it reaches that pane's leaf.
    SplitNode* node = &root;
    while (auto* s = node->as_split()) {
        node = s->first->find(focused) != nullptr ? s->first.get() : s->second.get();
    }
    // Passing true puts the new pane on the right or below, depending on the direction.
    node->split(direction, new_id, true);
    // The focus moves only after the insertion, because focus ignores ids that are not in the map.
    focus(new_id);
    return new_id;
}

void Tab::close_pane(PaneId pane) {
    if (panes.size() < 2) {
        return;
    }
    // The tree is changed before the erase; destroying the Pane in the erase ends its child.
    const auto suggested = root.remove(pane);
    panes.erase(pane);
    if (pane == focused) {
        // If the tree removed nothing, the focus falls back to the leftmost leaf.
        focus(suggested.value_or(root.first_pane()));
    }
}

void Tab::focus(PaneId pane) {
    auto it = panes.find(pane);
    if (it == panes.end()) {
        return;
    }
    if (Pane* old = focused_pane()) {
        old->focused = false;
    }
    focused = pane;
    it->second.focused = true;
    // Marked dirty so the newly focused pane is drawn again.
    it->second.terminal.dirty = true;
}

// Returns null only when `focused` names no pane in the map.
Pane* Tab::focused_pane() {
    auto it = panes.find(focused);
    return it == panes.end() ? nullptr : &it->second;
}

const Pane* Tab::focused_pane() const {
    auto it = panes.find(focused);
    return it == panes.end() ? nullptr : &it->second;
}

}  // namespace kelvane::ui::tab
