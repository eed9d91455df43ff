#pragma once

// The X11 PRIMARY and CLIPBOARD selections: the terminal window owns them to serve
// copied text and asks their owners for text to paste, UTF-8 only.
//
//   auto clipboard = Clipboard::create(conn, window.id());
//   clipboard->copy_clipboard(conn, text);          // Copy action
//   clipboard->paste_primary(conn);                 // middle button
//   // in the event loop:
//   case XCB_SELECTION_REQUEST: clipboard->handle_selection_request(conn, e); break;
//   case XCB_SELECTION_CLEAR:   clipboard->handle_selection_clear(e); break;
//   case XCB_SELECTION_NOTIFY:  if (auto text = clipboard->handle_selection_notify(conn, e); ...)
//                                   write sanitize_paste(**text), framed when bracketed paste is on
//   case XCB_PROPERTY_NOTIFY:   the same with clipboard->handle_property_notify(conn, e)
//   once per iteration:         clipboard->expire_transfer(now);
//
// A large selection may arrive incrementally (ICCCM INCR): its chunks come through
// PropertyNotify events on the window, and the text is pasted once the last one has
// arrived, or not at all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "platform/error/error.hpp"
#include "tovik_x11/connection.hpp"

namespace kelvane::input::clipboard {

using tovik_x11::connection::Connection;

// The largest paste read in one piece, in four-byte units (4 MiB).
inline constexpr std::uint32_t max_paste_units = 1'048'576;
// The largest paste, whole or incremental, in bytes; a larger one is pasted not at all.
inline constexpr std::uint64_t max_paste_bytes = std::uint64_t{max_paste_units} * 4;
// An incremental transfer that receives no chunk for this long is given up.
inline constexpr std::chrono::seconds transfer_timeout{5};

class Clipboard {
public:
    // Interns the selection atoms on `conn`; `window` owns and requests every selection,
    // and has PropertyChange added to the events it selects on `conn`.
    static std::expected<Clipboard, Error> create(const Connection& conn, std::uint32_t window);

    // Stores the text and claims the selection.
    std::expected<void, Error> copy_primary(const Connection& conn, std::string text);
    std::expected<void, Error> copy_clipboard(const Connection& conn, std::string text);

    // Asks the selection's owner for UTF8_STRING into the window's "_KELVANE_SELECTION";
    // the text comes with the SelectionNotify that answers. An incremental transfer
    // still running is given up.
    std::expected<void, Error> paste_primary(const Connection& conn);
    std::expected<void, Error> paste_clipboard(const Connection& conn);

    // Answers another client's request for TARGETS or UTF8_STRING; anything else is refused.
    std::expected<void, Error> handle_selection_request(const Connection& conn,
                                                        const xcb_selection_request_event_t& event);

    // The pasted text, or none when the owner refused, the text is larger than the
    // paste bound, the event answers no paste request of ours, or the owner starts an
    // incremental transfer (its text comes with the PropertyNotify of its last chunk).
    std::expected<std::optional<std::string>, Error> handle_selection_notify(
        const Connection& conn, const xcb_selection_notify_event_t& event);

    // One chunk of the running incremental transfer: read and deleted, which asks the
    // owner for the next. The text once the empty chunk that ends the transfer arrives;
    // none before, for a transfer over the paste bound (read to its end, then logged),
    // and for events that are no new chunk of ours.
    std::expected<std::optional<std::string>, Error> handle_property_notify(
        const Connection& conn, const xcb_property_notify_event_t& event);

    // Gives up an incremental transfer that has received nothing for `transfer_timeout`.
    void expire_transfer(std::chrono::steady_clock::time_point now);

    // An incremental transfer is running.
    bool receiving() const { return transfer_.has_value(); }

    // Another client owns the selection now: forget what we served for it.
    void handle_selection_clear(const xcb_selection_clear_event_t& event);

    const std::optional<std::string>& primary_text() const { return primary_text_; }
    const std::optional<std::string>& clipboard_text() const { return clipboard_text_; }

    std::uint32_t primary() const { return primary_; }
    std::uint32_t clipboard() const { return clipboard_; }
    std::uint32_t utf8_string() const { return utf8_string_; }
    std::uint32_t targets() const { return targets_; }
    std::uint32_t atom() const { return atom_; }
    std::uint32_t selection_property() const { return selection_property_; }
    std::uint32_t window() const { return window_; }

private:
    Clipboard() = default;

    std::expected<void, Error> claim(const Connection& conn, std::uint32_t selection);
    std::expected<void, Error> request(const Connection& conn, std::uint32_t selection);
    std::uint32_t* pending_for(std::uint32_t selection);
    std::optional<std::string>* text_for(std::uint32_t selection);
    // Drops the running transfer, logged at ERROR with what it had received.
    void abandon_transfer(std::string_view why);

    // An incremental transfer answering a paste request of ours.
    struct Transfer {
        std::string data;
        std::uint64_t size = 0;  // bytes received, kept or not
        bool too_large = false;  // past the paste bound: read to its end and dropped
        std::chrono::steady_clock::time_point last_chunk;
    };
    std::optional<Transfer> transfer_;

    std::optional<std::string> primary_text_;
    std::optional<std::string> clipboard_text_;

    std::uint32_t primary_ = 0;
    std::uint32_t clipboard_ = 0;
    std::uint32_t utf8_string_ = 0;
    std::uint32_t targets_ = 0;
    std::uint32_t atom_ = 0;
    std::uint32_t selection_property_ = 0;
    std::uint32_t incr_ = 0;
    std::uint32_t window_ = 0;

    // Paste requests sent per selection and not yet answered.
    std::uint32_t pending_primary_ = 0;
    std::uint32_t pending_clipboard_ = 0;
};

// Pasted text with every bracketed-paste start and end marker (ESC "[200~", ESC "[201~")
// removed, including markers that only form once an inner one is gone, so the text
// cannot end a bracketed paste early.
std::string sanitize_paste(std::string_view text);

}  // namespace kelvane::input::clipboard
