#pragma once

// One tab: its panes and the split tree that places them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "ui/pane.hpp"
#include "ui/split.hpp"

namespace kelvane::ui::tab {

using TabId = std::uint32_t;
using pane::Pane;
using split::PaneId;

class Tab {
public:
    // A tab with pane 0 running `shell`; pane 0 is focused.
    static std::expected<Tab, kelvane::Error> new_with_command(TabId id, std::string_view shell, std::uint32_t cols,
                                                               std::uint32_t rows, std::uint32_t width,
                                                               std::uint32_t height,
                                                               const std::optional<std::string>& working_directory,
                                                               const std::optional<std::string>& command);

    // Splits the focused pane's leaf; the new pane, half the focused pane's size,
    // comes second and takes the focus. The pane id is used up even when the
    // pane cannot be made. Nothing is resized: the caller relayouts.
    std::expected<PaneId, kelvane::Error> split_with_command(split::SplitDirection direction, std::string_view shell,
                                                             const std::optional<std::string>& working_directory,
                                                             float cell_width, float cell_height,
                                                             const std::optional<std::string>& command);

    // Closes `pane` (its child is ended) unless it is the tab's only pane.
    void close_pane(PaneId pane);
    // Moves the focus to `pane`; an unknown id changes nothing.
    void focus(PaneId pane);

    Pane* focused_pane();
    const Pane* focused_pane() const;

    std::string title = "shell";
    std::optional<std::string> custom_title;
    split::SplitNode root{0};
    std::map<PaneId, Pane> panes;
    TabId id = 0;
    PaneId focused = 0;
    PaneId next_pane_id = 1;

private:
    Tab(TabId tab_id, Pane first);
};

}  // namespace kelvane::ui::tab
