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
//   once per iteration:         clipboard->expire(conn, now);
//   the loop's wait:            no longer than clipboard->next_deadline()
//
// A large selection may arrive incrementally (ICCCM INCR): its chunks come through
// PropertyNotify events on the window, and the text is pasted once the last one has
// arrived, or not at all.
//
// One paste at a time: a paste request replaces the one before it, whose answer is then
// never pasted. Each request has a property of its own on the window, "_KELVANE_SELECTION"
// unless an earlier request's owner may still write into that one, so the chunks of a
// replaced transfer never join the next. Those chunks are deleted unread until their
// owner ends; a transfer given up for its size or its time is left alone (its owner,
// sending without end, then waits for a deletion that never comes).

#include <array>
#include <chrono>
#include <cstddef>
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
// A paste not complete this long after its request is given up, however its owner sends.
inline constexpr std::chrono::seconds paste_deadline{20};
// Properties for paste requests whose owners may still write: "_KELVANE_SELECTION" and
// "_KELVANE_SELECTION_1" up to "_KELVANE_SELECTION_7", each interned when first needed.
inline constexpr std::size_t paste_properties = 8;

class Clipboard {
public:
    using Clock = std::chrono::steady_clock;

    // Interns the selection atoms on `conn`; `window` owns and requests every selection,
    // and has PropertyChange added to the events it selects on `conn`.
    static std::expected<Clipboard, Error> create(const Connection& conn, std::uint32_t window);

    // Stores the text and claims the selection.
    std::expected<void, Error> copy_primary(const Connection& conn, std::string text);
    std::expected<void, Error> copy_clipboard(const Connection& conn, std::string text);

    // Asks the selection's owner for UTF8_STRING into a property of the window; the text
    // comes with the SelectionNotify that answers. The request before it is replaced: an
    // incremental transfer still running is given up.
    std::expected<void, Error> paste_primary(const Connection& conn);
    std::expected<void, Error> paste_clipboard(const Connection& conn);

    // Answers another client's request for TARGETS or UTF8_STRING; anything else is refused.
    std::expected<void, Error> handle_selection_request(const Connection& conn,
                                                        const xcb_selection_request_event_t& event);

    // The pasted text, or none when the owner refused or answered another type, the text
    // is larger than the paste bound, the event answers no current paste request of ours,
    // or the owner starts an incremental transfer (its text comes with the PropertyNotify
    // of its last chunk). The answer to a replaced request is deleted unread.
    std::expected<std::optional<std::string>, Error> handle_selection_notify(
        const Connection& conn, const xcb_selection_notify_event_t& event);

    // One chunk of an incremental transfer: read and deleted, which asks the owner for
    // the next. The text once the empty chunk that ends the transfer arrives; none
    // before, and for events that are no new chunk of the current transfer. A transfer
    // past the paste bound, or written into by a second client, is given up at once.
    std::expected<std::optional<std::string>, Error> handle_property_notify(
        const Connection& conn, const xcb_property_notify_event_t& event);

    // Gives up the paste whose time is out at `now`: no chunk for `transfer_timeout`, or
    // not complete `paste_deadline` after its request (an unanswered request too). A
    // replaced transfer is no longer deleted past its deadline.
    std::expected<void, Error> expire(const Connection& conn, Clock::time_point now);
    // When `expire` next has something to do; none while no paste is outstanding.
    std::optional<Clock::time_point> next_deadline() const;

    // An incremental transfer for the current paste request is running.
    bool receiving() const;

    // Another client owns the selection now: forget what we served for it.
    void handle_selection_clear(const xcb_selection_clear_event_t& event);

    const std::optional<std::string>& primary_text() const { return primary_text_; }
    const std::optional<std::string>& clipboard_text() const { return clipboard_text_; }

    std::uint32_t primary() const { return primary_; }
    std::uint32_t clipboard() const { return clipboard_; }
    std::uint32_t utf8_string() const { return utf8_string_; }
    std::uint32_t targets() const { return targets_; }
    std::uint32_t atom() const { return atom_; }
    // "_KELVANE_SELECTION", the property of a paste request when no other is outstanding.
    std::uint32_t selection_property() const { return slots_[0].property; }
    std::uint32_t window() const { return window_; }

private:
    Clipboard() = default;

    // What one paste property is in use for.
    enum class Use : std::uint8_t {
        Free,       // nothing: taken by the next request
        Asked,      // a request sent and not yet answered
        Receiving,  // the current request's incremental transfer
        Draining,   // a replaced request's incremental transfer: chunks deleted unread
        Dropped,    // given up for its size or its time: later chunks are left alone
    };
    struct Slot {
        std::uint32_t property = 0;  // none until first needed
        Use use = Use::Free;
        std::uint32_t selection = 0;
        Clock::time_point asked;
        // Asked or receiving for the current request: when its paste is given up;
        // draining: when its chunks are no longer deleted.
        Clock::time_point deadline;
        Clock::time_point last_chunk;
        std::string data;
        std::uint64_t size = 0;  // bytes received
        // A deletion of ours whose PropertyNotify has not come yet: the owner writes
        // the next chunk only after it, so a value before it is another client's.
        bool deletion_pending = false;
    };

    std::expected<void, Error> claim(const Connection& conn, std::uint32_t selection);
    std::expected<void, Error> request(const Connection& conn, std::uint32_t selection);
    std::optional<std::string>* text_for(std::uint32_t selection);
    // The slot for a new request: the first free one, else the one asked longest ago.
    std::expected<std::size_t, Error> take_slot(const Connection& conn);
    // The request that `event` answers: by its property, or for a refusal the oldest
    // request for its selection.
    Slot* answered(const xcb_selection_notify_event_t& event);
    Slot* slot_of(std::uint32_t property);
    bool is_current(const Slot& slot) const { return current_ && &slots_[*current_] == &slot; }
    std::expected<void, Error> delete_property(const Connection& conn, Slot& slot);
    // The answer to a replaced request, deleted unread; an incremental one is drained.
    std::expected<void, Error> discard_answer(const Connection& conn, Slot& slot, bool has_value);
    std::expected<std::optional<std::string>, Error> receive_chunk(const Connection& conn, Slot& slot);
    std::expected<void, Error> drain_chunk(const Connection& conn, Slot& slot);
    // Gives up the current transfer, logged at ERROR with what it had received; its
    // property is deleted unless a deletion is on its way, and later chunks left alone.
    std::expected<void, Error> give_up(const Connection& conn, Slot& slot, std::string_view why);

    std::array<Slot, paste_properties> slots_{};
    // The slot of the latest request, while it may still paste.
    std::optional<std::size_t> current_;

    std::optional<std::string> primary_text_;
    std::optional<std::string> clipboard_text_;

    std::uint32_t primary_ = 0;
    std::uint32_t clipboard_ = 0;
    std::uint32_t utf8_string_ = 0;
    std::uint32_t targets_ = 0;
    std::uint32_t atom_ = 0;
    std::uint32_t incr_ = 0;
    std::uint32_t window_ = 0;
};

// Pasted text with every bracketed-paste start and end marker (ESC "[200~", ESC "[201~")
// removed, including markers that only form once an inner one is gone, so the text
// cannot end a bracketed paste early.
std::string sanitize_paste(std::string_view text);

}  // namespace kelvane::input::clipboard
