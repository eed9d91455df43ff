/*
 * Turns a pane's OSC 52 clipboard event into the update the application applies. Queries, text
 * that is not valid UTF-8 and events arriving while clipboard_write is off are all filtered out.
 */
#include "app/core/output.hpp"

#include "platform/log/log.hpp"
#include "platform/util/utf8.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

std::optional<ClipboardUpdate> clipboard_update(const terminal::ClipboardEvent& event, bool clipboard_write) {
    using Kind = terminal::ClipboardEvent::Kind;
    using terminal::ClipboardSelection;
    if (event.kind == Kind::Query) return std::nullopt;
    ClipboardUpdate update;
    // Any kind other than Set, such as a clear, leaves the text empty.
    if (event.kind == Kind::Set) {
        KLOG_DEBUG("OSC 52 event: Set({}, {} bytes)", terminal::to_string(event.selection), event.data.size());
        update.text.assign(event.data.begin(), event.data.end());
        // Invalid UTF-8 is rejected before the clipboard_write check.
        if (!util::is_valid_utf8(update.text)) return std::nullopt;
    }
    if (!clipboard_write) return std::nullopt;
    // Anything other than Primary writes the clipboard and anything other than Clipboard writes
    // the primary selection, so a selection that is neither writes both.
    update.clipboard = event.selection != ClipboardSelection::Primary;
    update.primary = event.selection != ClipboardSelection::Clipboard;
    return update;
}

}  // namespace kelvane::app
