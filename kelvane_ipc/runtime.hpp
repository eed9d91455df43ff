#pragma once

// Where kelvane and kelvanectl meet: the runtime directory, the socket file of each
// process and the focus marker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane_ipc {

// "XDG_RUNTIME_DIR" joined with "kelvane" when it is an absolute path of valid UTF-8,
// else "/tmp/kelvane". An empty or relative value counts as unset, so the directory
// never depends on the current directory. Read afresh at every call.
std::filesystem::path runtime_dir();

// "kelvane-4242.sock"
std::string socket_file_name(std::uint32_t pid);

// runtime_dir() / socket_file_name(pid)
std::filesystem::path socket_path(std::uint32_t pid);

inline constexpr std::string_view focus_marker_name = "focused";

// runtime_dir() / "focused"
std::filesystem::path focus_marker_path();

// What the focus marker holds for a process: its id in decimal digits, nothing else.
std::string focus_marker_text(std::uint32_t pid);

// A decimal unsigned 32-bit number: optionally one "+", then at least one digit.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The process id of a socket file name "kelvane-" + parse_pid text + ".sock".
std::optional<std::uint32_t> parse_socket_file_name(std::string_view name);

}  // namespace kelvane_ipc
