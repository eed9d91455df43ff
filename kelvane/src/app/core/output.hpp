#pragma once

// What the application does with a pane's output beyond the pane itself: the
// clipboard requests of OSC 52.

#include <optional>
#include <string>

#include "terminal/terminal.hpp"

namespace kelvane::app {

// The selections one clipboard event sets, and to what.
struct ClipboardUpdate {
    bool clipboard = false;
    bool primary = false;
    std::string text;
};

// None for a query, when `clipboard_write` is off, or for a set whose bytes are not
// valid UTF-8; a clear sets empty text. Logs a set at DEBUG (selection and size only).
std::optional<ClipboardUpdate> clipboard_update(const terminal::ClipboardEvent& event, bool clipboard_write);

}  // namespace kelvane::app
