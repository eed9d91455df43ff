#pragma once

// The descriptors one main-loop iteration waits on, grouped by their owner, so that
// after the wait each step of the loop asks about its own entries. The entries are
// kept across iterations: once the set has grown to the loop's size, building it
// again allocates nothing.

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvane::app {

class WaitSet {
public:
    // The owners of the entries, in the order they are added.
    enum class Owner : std::uint8_t { Signals, X11, Control, PtyWrite, PtyRead, Fonts };
    static constexpr std::size_t owner_count = static_cast<std::size_t>(Owner::Fonts) + 1;

    // Empties the set for the next iteration, keeping its room.
    void clear();
    // `fd` waited on for `events` on behalf of `owner`. Entries are added owner by
    // owner in the order above; an owner may have any number, or none.
    void add(Owner owner, int fd, short events);

    // Waits up to `timeout_ms` (negative: without limit) for any entry. A signal
    // interrupting the wait leaves nothing ready; any other failure is returned.
    std::expected<std::size_t, Error> wait(int timeout_ms);

    // The entries of `owner` with what the wait reported for each (0: nothing).
    std::span<const pollfd> entries(Owner owner) const;
    // What the wait reported for any entry of `owner`, or'ed together.
    short revents(Owner owner) const;
    // Whether the wait reported anything (hang-ups and errors included) for `fd` among
    // the entries of `owner`.
    bool ready(Owner owner, int fd) const;

    std::size_t size() const { return fds_.size(); }

private:
    std::vector<pollfd> fds_;
    // Where each owner's entries end in `fds_`; they begin where the previous owner's end.
    std::array<std::size_t, owner_count> ends_{};
};

}  // namespace kelvane::app
