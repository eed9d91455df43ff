#pragma once

// Reading the panes' output so that they share the loop fairly: one pass reads at most
// `pass_limit` bytes in all, going round the panes a chunk at a time, and the next pass
// starts after the pane that was read last. A pass therefore lasts about as long
// however many panes stream, and every pane gets its turn.

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "terminal/terminal.hpp"
#include "ui/manager.hpp"

namespace kelvane::app {

class PaneReader {
public:
    using PaneKey = ui::manager::TabManager::PaneKey;
    static constexpr std::size_t pass_limit = 1024 * 1024;

    struct Pass {
        std::size_t bytes = 0;
        // Reading stopped at the pass limit or a pane's cap: output may be left.
        bool backlog = false;
        // The panes' clipboard requests, pane by pane in the pass's order.
        std::vector<terminal::ClipboardEvent> clipboard_events;
    };

    explicit PaneReader(std::size_t limit = pass_limit, std::size_t pane_cap = ui::pane::Pane::read_cap)
        : limit_(limit), pane_cap_(pane_cap) {}

    // Reads the panes for which `readable` holds, round by round, one chunk from each
    // pane still giving output, until none gives more, each has reached its cap, or the
    // pass has read `limit` bytes; then finishes the pass of every pane (replies, bell,
    // start-up command, clipboard requests).
    Pass pass(ui::manager::TabManager& tabs, const std::function<bool(const ui::pane::Pane&)>& readable,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Where the next pass starts.
    PaneKey next() const { return next_; }

private:
    struct Reading {
        PaneKey key;
        ui::pane::Pane* pane;
        std::size_t bytes;
    };

    std::size_t limit_;
    std::size_t pane_cap_;
    PaneKey next_{};
    std::vector<ui::pane::Pane*> order_;
    std::vector<Reading> active_;
};

}  // namespace kelvane::app
