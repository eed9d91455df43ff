/*
 * Each pass lists the panes from the saved position, reads the readable ones a chunk at a time in
 * rounds, and then finishes every listed pane's pass. The pane read last decides where the next
 * pass starts.
 */
#include "app/core/reading.hpp"

#include <utility>

namespace kelvane::app {

PaneReader::Pass PaneReader::pass(ui::manager::TabManager& tabs,
                                  const std::function<bool(const ui::pane::Pane&)>& readable,
                                  std::chrono::steady_clock::time_point now) {
    // Kept across passes, so that a pass allocates nothing once they have grown.
    std::vector<ui::pane::Pane*>& order = order_;
    std::vector<Reading>& active = active_;
    order.clear();
    active.clear();
    tabs.for_each_pane_from(next_, [&](PaneKey key, ui::pane::Pane& pane) {
        order.push_back(&pane);
        if (readable(pane)) active.push_back({key, &pane, 0});
    });

    Pass done;
    // A round reads one chunk from each pane still active; panes that gave nothing or reached
    // their cap are dropped by compacting the list in place.
    while (!active.empty() && done.bytes < limit_) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < active.size(); ++i) {
            if (done.bytes >= limit_) break;
            Reading& r = active[i];
            const std::size_t n = r.pane->read_chunk();
            if (n == 0) continue;
            r.bytes += n;
            done.bytes += n;
            // After pane {tab 2, pane 3} is read, the next pass starts at {2, 4}.
            next_ = PaneKey{r.key.tab, r.key.pane + 1};
            if (r.bytes >= pane_cap_) {
                done.backlog = true;
                continue;
            }
            active[kept++] = r;
        }
        active.resize(kept);
    }
    if (!active.empty()) done.backlog = true;
    if (done.bytes >= limit_) done.backlog = true;

    for (ui::pane::Pane* pane : order) {
        for (auto& event : pane->finish_pass(now)) done.clipboard_events.push_back(std::move(event));
    }
    return done;
}

}  // namespace kelvane::app
