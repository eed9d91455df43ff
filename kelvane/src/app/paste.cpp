// Receiving a paste: the owner's answer (SelectionNotify), the chunks of an incremental
// transfer (PropertyNotify), their deadline, and the text written into the focused pane.

#include <chrono>

#include "app/app.hpp"
#include "app/core/actions.hpp"

namespace kelvane::app {

std::expected<void, Error> App::handle_selection_notify(const xcb_selection_notify_event_t& event) {
    auto text = clipboard_->handle_selection_notify(conn(), event);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return {};
    return handle_paste(std::move(**text));
}

std::expected<void, Error> App::handle_property_notify(const xcb_property_notify_event_t& event) {
    auto text = clipboard_->handle_property_notify(conn(), event);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return {};
    return handle_paste(std::move(**text));
}

std::expected<void, Error> App::expire_paste() {
    if (!clipboard_->next_deadline()) return {};
    return clipboard_->expire(conn(), std::chrono::steady_clock::now());
}

std::expected<void, Error> App::handle_paste(std::string text) {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (pane == nullptr) return {};
    const std::string bytes = paste_bytes(text, pane->terminal.modes.bracketed_paste);
    return settle_write(pane->pty.write_all(bytes, pty::unix::Writer::Paste), pane->id, "a paste");
}

}  // namespace kelvane::app
