#pragma once

// OSC 52 clipboard requests (`ClipboardEvent`) that a terminal queues for the shell, and
// the X11 selections they name.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::terminal {

// Which X11 selection an OSC 52 request names.
enum class ClipboardSelection : std::uint8_t { Clipboard = 0, Primary = 1, Both = 2 };

std::string_view to_string(ClipboardSelection selection);

// An OSC 52 request, queued for the shell.
struct ClipboardEvent {
    enum class Kind : std::uint8_t { Set, Query, Clear };

    Kind kind;
    ClipboardSelection selection;
    std::vector<std::uint8_t> data;  // the decoded bytes of Set (not necessarily UTF-8)

    static ClipboardEvent Set(std::vector<std::uint8_t> bytes, ClipboardSelection s) {
        return {Kind::Set, s, std::move(bytes)};
    }
    static ClipboardEvent Query(ClipboardSelection s) { return {Kind::Query, s, {}}; }
    static ClipboardEvent Clear(ClipboardSelection s) { return {Kind::Clear, s, {}}; }

    bool operator==(const ClipboardEvent&) const = default;
};

}  // namespace kelvane::terminal
