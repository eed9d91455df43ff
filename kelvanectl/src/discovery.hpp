#pragma once

// Finding kelvane instances: the runtime directory, the socket files, the focus marker,
// and the targets of a request.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvanectl/src/cli.hpp"

namespace kelvanectl {

std::filesystem::path runtime_dir();

// Whether a process id names one live process: kill(pid, 0) succeeds or is only
// refused for permission. Ids that reach the system as 0 or negative (a process
// group, every process) never count.
bool is_running(std::uint32_t pid);

// The instances whose socket files are in the runtime directory, in listing order.
// Deletes the socket files of processes that no longer exist, when they are sockets
// of this user; every other file is left alone.
std::vector<std::uint32_t> list_instances();

// The process named by the focus marker, when it is running.
std::optional<std::uint32_t> get_focused_pid();

// The targets of a request, or the message (without "Error: ") why there are none.
// Without --all and --window the target is the focused instance, else the first
// listed one: `try_target` makes the exchange with a candidate and answers false when
// nobody listens at its socket, which is then no instance, and the next is tried.
std::expected<std::vector<std::uint32_t>, std::string> select_targets(
    const Cli& cli, const std::function<bool(std::uint32_t)>& try_target);

}  // namespace kelvanectl
