/*
 * Builds the per-user meeting paths: a runtime directory holding one socket file per process id
 * and a focus marker file. It also parses socket file names back into process ids.
 */
#include "kelvane_ipc/runtime.hpp"

#include <cstdlib>

#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane_ipc {

std::filesystem::path runtime_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value != nullptr) {
        std::string_view text(value);
        if (!text.empty() && text.front() == '/' && kelvane::util::is_valid_utf8(text)) {
            return std::filesystem::path(text) / "kelvane";
        }
    }
    return "/tmp/kelvane";
}

std::string socket_file_name(std::uint32_t pid) { return "kelvane-" + std::to_string(pid) + ".sock"; }

std::filesystem::path socket_path(std::uint32_t pid) { return runtime_dir() / socket_file_name(pid); }

std::filesystem::path focus_marker_path() { return runtime_dir() / focus_marker_name; }

std::string focus_marker_text(std::uint32_t pid) { return std::to_string(pid); }

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    auto value = kelvane::util::parse_decimal_u64(text);
    // Ids beyond 32 bits, such as 4294967296, are rejected rather than truncated.
    if (!value || *value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> parse_socket_file_name(std::string_view name) {
    constexpr std::string_view prefix = "kelvane-";
    constexpr std::string_view suffix = ".sock";
    // The length test keeps the middle's length from underflowing. "kelvane-.sock" passes it with
    // an empty middle, which is left to parse_pid.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    return parse_pid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace kelvane_ipc
