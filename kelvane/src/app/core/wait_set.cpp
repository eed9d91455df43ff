/*
 * Entries are kept in one array sorted by owner, with one end index per owner, so each owner's
 * entries form a contiguous span found without searching the whole set.
 */
#include "app/core/wait_set.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace kelvane::app {

void WaitSet::clear() {
    fds_.clear();
    ends_.fill(0);
}

void WaitSet::add(Owner owner, int fd, short events) {
    const auto o = static_cast<std::size_t>(owner);
    // Added in owner order: no later owner has entries yet.
    assert(ends_[o] == fds_.size());
    fds_.push_back({fd, events, 0});
    // Later owners end here too, so those yet to add entries have empty spans: one Signals and one
    // X11 entry give ends 1, 2, 2, 2, 2, 2.
    for (std::size_t i = o; i < owner_count; ++i) ends_[i] = fds_.size();
}

std::expected<std::size_t, Error> WaitSet::wait(int timeout_ms) {
    const int ready = ::poll(fds_.data(), fds_.size(), timeout_ms);
    if (ready < 0) {
        if (errno != EINTR) return std::unexpected(Error::io(errno));
        for (auto& fd : fds_) fd.revents = 0;
        return 0;
    }
    return static_cast<std::size_t>(ready);
}

std::span<const pollfd> WaitSet::entries(Owner owner) const {
    const auto o = static_cast<std::size_t>(owner);
    const std::size_t begin = o == 0 ? 0 : ends_[o - 1];
    return std::span<const pollfd>(fds_).subspan(begin, ends_[o] - begin);
}

short WaitSet::revents(Owner owner) const {
    short all = 0;
    for (const pollfd& p : entries(owner)) all = static_cast<short>(all | p.revents);
    return all;
}

bool WaitSet::ready(Owner owner, int fd) const {
    const auto list = entries(owner);
    // Only entries of that owner count; the same descriptor under another owner is not looked at.
    return std::any_of(list.begin(), list.end(), [fd](const pollfd& p) { return p.fd == fd && p.revents != 0; });
}

}  // namespace kelvane::app
