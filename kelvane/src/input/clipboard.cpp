/*
 * Copies text to the X PRIMARY and CLIPBOARD selections and pastes text from them over xcb. It
 * serves other clients' requests and receives their answers, including the ICCCM incremental
 * (INCR) transfer. Each paste uses a slot from a fixed array, each slot with its own property on
 * our window. A slot goes from Free to Asked, then to Receiving for INCR; a replaced or abandoned
 * transfer goes to Draining or Dropped, so late chunks are consumed without being pasted. current_
 * names the one paste whose result is wanted. create must run first; afterwards the caller feeds X
 * events to the handle_ methods and calls expire at next_deadline.
 */
#include "input/clipboard.hpp"

#include "platform/util/utf8.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/log/log.hpp"

namespace kelvane::input::clipboard {

namespace {

constexpr std::string_view log_target = "kelvane::input::clipboard";

using tovik_x11::error::X11Error;

// xcb hands out replies and errors allocated with malloc, which the caller must free, so Reply
// releases them with free.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

Error x11(const X11Error& e) { return Error(e); }

// Every request sender in this file ends with this call, so queued requests reach the server
// before the caller goes back to waiting for events.
std::expected<void, Error> checked_flush(const Connection& conn) {
    if (auto ok = conn.check(); !ok) {
        return std::unexpected(x11(ok.error()));
    }
    if (auto ok = conn.flush(); !ok) {
        return std::unexpected(x11(ok.error()));
    }
    return {};
}

// A paste property's value of `type`, deleted by the read when `remove` and it is read whole.
std::expected<Reply<xcb_get_property_reply_t>, Error> read_property(const Connection& conn, xcb_window_t window,
                                                                    xcb_atom_t property, xcb_atom_t type,
                                                                    std::uint32_t units, bool remove = true) {
    // units counts 4-byte units, and 0 reads no value but still reports the type and bytes_after.
    // When remove is set, the server deletes the property only if the type matched (or was ANY)
    // and nothing is left unread.
    auto* c = conn.xcb();
    auto cookie = xcb_get_property(c, remove ? 1 : 0, window, property, type, 0, units);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &err));
    // The error is owned too, so it is freed on both the success and the failure path.
    Reply<xcb_generic_error_t> err_owner(err);
    if (!reply) {
        return std::unexpected(x11(X11Error::from_reply(c, err)));
    }
    return reply;
}

// An atom's name, for log lines; its number when the server does not know it.
std::string atom_name(const Connection& conn, xcb_atom_t atom) {
    // The error is ignored: all a failure changes is the fallback text.
    auto* c = conn.xcb();
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) {
        return fmt::format("atom {}", atom);
    }
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The bytes of the largest ChangeProperty value the server accepts in one request:
// the request's maximum length less its header (24 bytes, 28 as a big request).
std::uint64_t max_property_bytes(const Connection& conn) {
    // The maximum request length is given in 4-byte units, so 65535 units are 262140 bytes, less
    // 28 gives 262112. The 28-byte big-request header is always subtracted, the larger of the two
    // headers.
    std::uint64_t max_request = std::uint64_t{xcb_get_maximum_request_length(conn.xcb())} * 4;
    return max_request > 28 ? max_request - 28 : 0;
}

bool fits_in_request(const Connection& conn, std::size_t size) {
    // The data is padded to a multiple of 4, so 5 bytes count as 8. The size must also fit the
    // request's 32-bit length field.
    std::uint64_t padded = (std::uint64_t{size} + 3) & ~std::uint64_t{3};
    return size <= std::numeric_limits<std::uint32_t>::max() && padded <= max_property_bytes(conn);
}

}  // namespace

std::expected<Clipboard, Error> Clipboard::create(const Connection& conn, std::uint32_t window) {
    Clipboard c;
    c.window_ = window;
    // Only slot 0's property is interned here; the other slots get theirs in take_slot the first
    // time they are used.
    const std::array<std::pair<std::string_view, std::uint32_t*>, 7> names = {{
        {"PRIMARY", &c.primary_},
        {"CLIPBOARD", &c.clipboard_},
        {"UTF8_STRING", &c.utf8_string_},
        {"TARGETS", &c.targets_},
        {"ATOM", &c.atom_},
        {"_KELVANE_SELECTION", &c.slots_[0].property},
        {"INCR", &c.incr_},
    }};
    for (auto [name, slot] : names) {
        auto atom = conn.intern_atom(name, false);
        if (!atom) {
            return std::unexpected(x11(atom.error()));
        }
        *slot = *atom;
    }
    // The chunks of an incremental transfer are announced by PropertyNotify.
    auto* x = conn.xcb();
    // Reading the current event mask first matters because setting the mask replaces this client's
    // whole mask. The existing bits are kept and only PropertyChange is added.
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), &err));
    Reply<xcb_generic_error_t> err_owner(err);
    if (!attributes) {
        return std::unexpected(x11(X11Error::from_reply(x, err)));
    }
    const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x, window, XCB_CW_EVENT_MASK, &mask);
    if (auto ok = checked_flush(conn); !ok) {
        return std::unexpected(ok.error());
    }
    return c;
}

std::expected<void, Error> Clipboard::copy_primary(const Connection& conn, std::string text) {
    // The text is stored before ownership is claimed, so a SelectionRequest that arrives right
    // after can already be served.
    primary_text_ = std::move(text);
    return claim(conn, primary_);
}

std::expected<void, Error> Clipboard::copy_clipboard(const Connection& conn, std::string text) {
    KLOG_DEBUG("Clipboard: copy_clipboard called with {} bytes", text.size());
    // The new text replaces the old; claim then takes ownership of CLIPBOARD for our window.
    clipboard_text_ = std::move(text);
    return claim(conn, clipboard_);
}

std::expected<void, Error> Clipboard::paste_primary(const Connection& conn) { return request(conn, primary_); }

std::expected<void, Error> Clipboard::paste_clipboard(const Connection& conn) { return request(conn, clipboard_); }

std::expected<void, Error> Clipboard::claim(const Connection& conn, std::uint32_t selection) {
    xcb_set_selection_owner(conn.xcb(), window_, selection, XCB_CURRENT_TIME);
    return checked_flush(conn);
}

std::expected<void, Error> Clipboard::request(const Connection& conn, std::uint32_t selection) {
    const auto now = Clock::now();
    if (current_) {
        // A new paste replaces the current one. An Asked slot only leaves current_ and stays
        // Asked, so its late answer is found by answered and discarded. A Receiving slot becomes
        // Draining instead.
        Slot& replaced = slots_[*current_];
        current_.reset();
        if (replaced.use == Use::Receiving) {
            // Its owner goes on sending: deleted unread, its chunks let it come to its end.
            KLOG_ERROR("Clipboard: incremental paste incomplete after {} bytes (replaced by a new paste); "
                       "nothing pasted",
                       replaced.size);
            replaced.use = Use::Draining;
            replaced.deadline = now + paste_deadline;
            // Swapping with an empty string frees the buffer's memory, which clear would keep.
            std::string().swap(replaced.data);
        }
    }
    auto index = take_slot(conn);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    Slot& slot = slots_[*index];
    // The slot is reset to its defaults except for its property atom, which stays interned from
    // one use to the next.
    slot = Slot{.property = slot.property, .use = Use::Asked, .selection = selection, .asked = now,
                .deadline = now + paste_deadline};
    // Asks the owner to convert the selection to UTF8_STRING and put it into this slot's property
    // on our window.
    xcb_convert_selection(conn.xcb(), window_, selection, utf8_string_, slot.property, XCB_CURRENT_TIME);
    if (auto ok = checked_flush(conn); !ok) {
        // After a failed flush the slot is freed again and current_ stays empty.
        slot.use = Use::Free;
        return ok;
    }
    current_ = *index;
    return {};
}

std::expected<std::size_t, Error> Clipboard::take_slot(const Connection& conn) {
    std::size_t index = 0;
    // Picks the first Free slot. Asked, Receiving, Draining and Dropped slots are all passed over.
    while (index < slots_.size() && slots_[index].use != Use::Free) {
        ++index;
    }
    if (index == slots_.size()) {
        // Every property may still be written to by an owner that never ended: the one
        // asked longest ago is taken. A chunk its old owner still writes while the new
        // transfer runs is caught as a second writer and ends that transfer.
        index = 0;
        // Picks the slot with the earliest asked time.
        for (std::size_t i = 1; i < slots_.size(); ++i) {
            if (slots_[i].asked < slots_[index].asked) {
                index = i;
            }
        }
        KLOG_DEBUG("Clipboard: every paste property is in use; the one asked longest ago is taken");
    }
    Slot& slot = slots_[index];
    // A property of 0 marks a slot whose atom is not yet interned. The name carries the slot's
    // index, for example _KELVANE_SELECTION_2.
    if (slot.property == 0) {
        auto atom = conn.intern_atom(fmt::format("_KELVANE_SELECTION_{}", index), false);
        if (!atom) {
            return std::unexpected(x11(atom.error()));
        }
        slot.property = *atom;
    }
    return index;
}

Clipboard::Slot* Clipboard::answered(const xcb_selection_notify_event_t& event) {
    // Only answers addressed to our window, for the UTF8_STRING target that request asks for.
    if (event.requestor != window_ || event.target != utf8_string_) {
        return nullptr;
    }
    Slot* found = nullptr;
    for (Slot& slot : slots_) {
        // Only slots still waiting for an answer from this selection can match.
        if (slot.use != Use::Asked || slot.selection != event.selection) {
            continue;
        }
        // An answer that names a property must name a slot's own property exactly.
        if (event.property != XCB_ATOM_NONE) {
            if (slot.property == event.property) {
                return &slot;
            }
        } else if (found == nullptr || slot.asked < found->asked) {
            // A refusal names no property: owners answer in order.
            found = &slot;
        }
    }
    return found;
}

Clipboard::Slot* Clipboard::slot_of(std::uint32_t property) {
    for (Slot& slot : slots_) {
        // Slots with property 0 are skipped, so an atom of 0 never matches a slot not yet
        // interned.
        if (slot.property != 0 && slot.property == property) {
            return &slot;
        }
    }
    return nullptr;
}

bool Clipboard::receiving() const { return current_ && slots_[*current_].use == Use::Receiving; }

// Any other selection gives nullptr, and such requests are refused.
std::optional<std::string>* Clipboard::text_for(std::uint32_t selection) {
    if (selection == primary_) {
        return &primary_text_;
    }
    if (selection == clipboard_) {
        return &clipboard_text_;
    }
    return nullptr;
}

std::expected<void, Error> Clipboard::handle_selection_request(const Connection& conn,
                                                               const xcb_selection_request_event_t& event) {
    auto* c = conn.xcb();
    const std::optional<std::string>* text = text_for(event.selection);
    std::uint32_t answer = XCB_ATOM_NONE;

    // An obsolete requestor names no property: the answer goes into the property
    // named like the target (ICCCM 2.2).
    std::uint32_t property = event.property != XCB_ATOM_NONE ? event.property : event.target;

    // TARGETS gets a list of 32-bit ATOM values of the two targets offered. Targets other than
    // TARGETS and UTF8_STRING leave answer as None, which is a refusal.
    if (event.target == targets_) {
        const std::array<std::uint32_t, 2> offered = {targets_, utf8_string_};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, event.requestor, property, atom_, 32, offered.size(),
                            offered.data());
        answer = property;
    } else if (event.target == utf8_string_) {
        // With no text stored, answer stays None and the requestor is told of a refusal.
        if (text == nullptr || !text->has_value()) {
            KLOG_DEBUG("Clipboard: selection request but no content");
        } else if (!fits_in_request(conn, (*text)->size())) {
            // Sent anyway, the request would make libxcb shut the connection down.
            KLOG_WARN("Clipboard: selection of {} bytes exceeds the X server's maximum request of {} bytes; "
                      "not served",
                      (*text)->size(), max_property_bytes(conn));
        } else {
            const std::string& bytes = **text;
            KLOG_DEBUG("Clipboard: serving {} bytes to requestor", bytes.size());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, event.requestor, property, utf8_string_, 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
            answer = property;
        }
    }

    // The event is built in a 32-byte buffer because xcb_send_event sends exactly 32 bytes. With
    // an empty event mask the event goes to the client that created the requestor window.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = event.time;
    notify.requestor = event.requestor;
    notify.selection = event.selection;
    notify.target = event.target;
    notify.property = answer;
    std::array<char, 32> raw{};
    static_assert(sizeof(notify) <= raw.size());
    std::memcpy(raw.data(), &notify, sizeof(notify));
    xcb_send_event(c, 0, event.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
    return checked_flush(conn);
}

std::expected<std::optional<std::string>, Error> Clipboard::handle_selection_notify(
    const Connection& conn, const xcb_selection_notify_event_t& event) {
    // Only an answer to a request of ours is pasted: another client could send a
    // SelectionNotify at any time to type into the focused shell.
    Slot* found = answered(event);
    if (found == nullptr) {
        KLOG_DEBUG("Clipboard: ignoring a SelectionNotify that answers no paste request");
        return std::nullopt;
    }
    Slot& slot = *found;
    // The answer belongs to a replaced request: its value is deleted and not pasted.
    if (!is_current(slot)) {
        if (auto ok = discard_answer(conn, slot, event.property != XCB_ATOM_NONE); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    // The slot is freed and current_ cleared before the read. The INCR branch sets both again.
    slot.use = Use::Free;
    current_.reset();
    if (event.property == XCB_ATOM_NONE) {
        return std::nullopt;
    }

    // When the actual type is not UTF8_STRING, the server returns only the type and keeps the
    // property, so the INCR and other-type branches delete it themselves.
    auto got = read_property(conn, window_, slot.property, utf8_string_, max_paste_units);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    const Reply<xcb_get_property_reply_t> reply = std::move(*got);
    if (reply->type == incr_) {
        // Deleting the property asks the owner for the first chunk (ICCCM 2.7.2).
        KLOG_DEBUG("Clipboard: incremental transfer started");
        slot.use = Use::Receiving;
        slot.last_chunk = Clock::now();
        // current_ is recovered from the slot's position in the array.
        current_ = static_cast<std::size_t>(&slot - slots_.data());
        if (auto ok = delete_property(conn, slot); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    // Type None means the property does not exist, so there is nothing to paste or delete.
    if (reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    if (reply->type != utf8_string_) {
        // Only UTF-8 is asked for; older programs answer with what they have.
        KLOG_WARN("Clipboard: the selection owner answered with {}, not UTF8_STRING; nothing pasted",
                  atom_name(conn, reply->type));
        if (auto ok = delete_property(conn, slot); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    if (reply->bytes_after > 0) {
        // The server kept the value because it was not read whole; it goes too.
        const auto read = static_cast<std::uint64_t>(xcb_get_property_value_length(reply.get()));
        KLOG_ERROR("Clipboard: paste of {} bytes exceeds the paste bound of {} bytes; nothing pasted",
                   read + reply->bytes_after, max_paste_bytes);
        if (auto ok = delete_property(conn, slot); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    // The whole value was read and deleted by the server, so it is converted with lossy_utf8 and
    // returned for pasting.
    const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return util::lossy_utf8(std::string_view(value, length));
}

// Frees the slot, or marks it Draining when the owner started an INCR transfer, so its chunks are
// consumed until the end chunk or the deadline.
std::expected<void, Error> Clipboard::discard_answer(const Connection& conn, Slot& slot, bool has_value) {
    slot.use = Use::Free;
    if (!has_value) {
        return {};
    }
    // A read of length 0 without delete only learns the type. The property is then deleted through
    // delete_property, which also sets deletion_pending.
    auto got = read_property(conn, window_, slot.property, XCB_GET_PROPERTY_TYPE_ANY, 0, false);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    if ((*got)->type == incr_) {
        slot.use = Use::Draining;
        slot.deadline = Clock::now() + paste_deadline;
    }
    return delete_property(conn, slot);
}

std::expected<void, Error> Clipboard::delete_property(const Connection& conn, Slot& slot) {
    xcb_delete_property(conn.xcb(), window_, slot.property);
    // Stays set until the server's PropertyNotify Delete arrives, so a new value seen in the
    // meantime cannot be the owner's next chunk.
    slot.deletion_pending = true;
    return checked_flush(conn);
}

std::expected<std::optional<std::string>, Error> Clipboard::handle_property_notify(
    const Connection& conn, const xcb_property_notify_event_t& event) {
    // Only the server's own announcements on a paste property: events other clients
    // send are not chunks.
    constexpr std::uint8_t sent_event = 0x80;
    // The 0x80 bit of response_type marks events sent with SendEvent, so only events the server
    // generated pass.
    if ((event.response_type & sent_event) != 0 || event.window != window_) {
        return std::nullopt;
    }
    Slot* found = slot_of(event.atom);
    if (found == nullptr) {
        return std::nullopt;
    }
    Slot& slot = *found;
    // A deletion clears the pending flag whatever the slot's state.
    if (event.state == XCB_PROPERTY_DELETE) {
        slot.deletion_pending = false;
        return std::nullopt;
    }
    // Only a new value on a slot that is Receiving or Draining can be a chunk.
    if (event.state != XCB_PROPERTY_NEW_VALUE || (slot.use != Use::Receiving && slot.use != Use::Draining)) {
        return std::nullopt;
    }
    if (slot.deletion_pending) {
        // The owner writes only once we have deleted the last chunk.
        if (slot.use == Use::Draining) {
            slot.use = Use::Dropped;
            return std::nullopt;
        }
        if (auto ok = give_up(conn, slot, "another client wrote into its property"); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    if (slot.use == Use::Draining) {
        if (auto ok = drain_chunk(conn, slot); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }
    return receive_chunk(conn, slot);
}

std::expected<std::optional<std::string>, Error> Clipboard::receive_chunk(const Connection& conn, Slot& slot) {
    // Read with delete, so a chunk read whole is deleted by the server, which asks the owner for
    // the next one.
    auto got = read_property(conn, window_, slot.property, XCB_GET_PROPERTY_TYPE_ANY, max_paste_units);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    const Reply<xcb_get_property_reply_t> reply = std::move(*got);
    if (reply->type == XCB_ATOM_NONE) {
        return std::nullopt;  // already gone: no chunk
    }
    // Read whole, the value is gone; else it is deleted here, for the next chunk.
    slot.deletion_pending = reply->bytes_after == 0;
    // Ends the transfer through give_up and reports no paste; only a failure to talk to the server
    // is returned as an error.
    auto fail = [&](std::string_view why) -> std::expected<std::optional<std::string>, Error> {
        if (auto ok = give_up(conn, slot, why); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    };
    if (reply->type != utf8_string_) {
        return fail(fmt::format("a chunk of type {}", atom_name(conn, reply->type)));
    }
    slot.last_chunk = Clock::now();
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // A zero-length chunk with nothing after it marks the end of the transfer. The read above has
    // already deleted it.
    if (length == 0 && reply->bytes_after == 0) {
        // The empty chunk: the transfer is complete.
        std::string data = std::move(slot.data);
        KLOG_DEBUG("Clipboard: incremental transfer of {} bytes complete", slot.size);
        slot.use = Use::Free;
        current_.reset();
        return util::lossy_utf8(data);
    }
    // size counts the whole chunk, including the unread bytes_after, so a chunk larger than one
    // read fails the bound.
    slot.size += length + std::uint64_t{reply->bytes_after};
    if (slot.size > max_paste_bytes) {
        return fail(fmt::format("over the paste bound of {} bytes", max_paste_bytes));
    }
    if (reply->bytes_after > 0) {
        if (auto ok = delete_property(conn, slot); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    slot.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    return std::nullopt;
}

std::expected<void, Error> Clipboard::drain_chunk(const Connection& conn, Slot& slot) {
    // Past the deadline the slot is Dropped and the chunk is left in place.
    if (Clock::now() >= slot.deadline) {
        slot.use = Use::Dropped;
        return {};
    }
    // Nothing of the value is read: its length only tells the empty chunk, which the
    // server deletes with this read.
    auto got = read_property(conn, window_, slot.property, XCB_GET_PROPERTY_TYPE_ANY, 0);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    if ((*got)->type == XCB_ATOM_NONE) {
        return {};
    }
    // The empty end chunk was deleted by this read, which ends the drain. A non-empty chunk is
    // deleted below so the owner writes the next one.
    if ((*got)->bytes_after == 0) {
        slot.use = Use::Free;
        return {};
    }
    return delete_property(conn, slot);
}

std::expected<void, Error> Clipboard::give_up(const Connection& conn, Slot& slot, std::string_view why) {
    KLOG_ERROR("Clipboard: incremental paste incomplete after {} bytes ({}); nothing pasted", slot.size, why);
    // A Dropped slot is not Free, so take_slot only reuses it by falling back to the oldest asked
    // slot.
    slot.use = Use::Dropped;
    std::string().swap(slot.data);
    if (is_current(slot)) {
        current_.reset();
    }
    if (slot.deletion_pending) {
        return {};  // already gone: deleted again, the owner's next chunk would be too
    }
    xcb_delete_property(conn.xcb(), window_, slot.property);
    return checked_flush(conn);
}

std::expected<void, Error> Clipboard::expire(const Connection& conn, Clock::time_point now) {
    for (Slot& slot : slots_) {
        // Draining slots past their deadline are dropped. Of the other slots, only the current one
        // is checked.
        if (slot.use == Use::Draining && now >= slot.deadline) {
            slot.use = Use::Dropped;
        }
    }
    if (!current_) {
        return {};
    }
    Slot& slot = slots_[*current_];
    // The slot stays Asked after current_ is cleared, so a late answer goes to discard_answer.
    if (slot.use == Use::Asked && now >= slot.deadline) {
        // A late answer is still deleted unread.
        KLOG_ERROR("Clipboard: paste request not answered within {} s; nothing pasted", paste_deadline.count());
        current_.reset();
    } else if (slot.use == Use::Receiving && now >= slot.deadline) {
        return give_up(conn, slot, fmt::format("not complete within {} s", paste_deadline.count()));
    } else if (slot.use == Use::Receiving && now - slot.last_chunk >= transfer_timeout) {
        return give_up(conn, slot, fmt::format("no chunk for {} s", transfer_timeout.count()));
    }
    return {};
}

std::optional<Clipboard::Clock::time_point> Clipboard::next_deadline() const {
    std::optional<Clock::time_point> next;
    // Keeps the earliest time joined so far.
    auto join = [&](Clock::time_point due) { next = next ? std::min(*next, due) : due; };
    for (const Slot& slot : slots_) {
        if (slot.use == Use::Draining) {
            join(slot.deadline);
        }
    }
    if (current_) {
        const Slot& slot = slots_[*current_];
        if (slot.use == Use::Asked) {
            join(slot.deadline);
        } else if (slot.use == Use::Receiving) {
            // A Receiving slot is due at the earlier of its overall deadline and the timeout since
            // its last chunk.
            join(std::min(slot.deadline, slot.last_chunk + transfer_timeout));
        }
    }
    return next;
}

void Clipboard::handle_selection_clear(const xcb_selection_clear_event_t& event) {
    // Only a loss of ownership by our own window clears stored text.
    if (event.owner != window_) {
        return;
    }
    if (std::optional<std::string>* text = text_for(event.selection)) {
        // With its text gone, later requests for this selection are refused.
        text->reset();
    }
}

// Removes the bracketed-paste start and end sequences from text, including sequences formed once
// another one is removed. Both markers are 6 bytes long, so start.size() serves for both.
std::string sanitize_paste(std::string_view text) {
    constexpr std::string_view start = "\x1b[200~";
    constexpr std::string_view end = "\x1b[201~";
    // Output never holds a marker: one can only appear as a suffix once a byte is
    // appended, and is then taken off again.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        out += ch;
        // Example: "\x1b[20\x1b[201~0~" first loses the inner end marker, leaving "\x1b[20". Then
        // "0~" completes "\x1b[200~", which is removed as well, so the result is empty.
        if (ch == '~' && out.size() >= start.size()) {
            std::string_view tail = std::string_view(out).substr(out.size() - start.size());
            if (tail == start || tail == end) {
                out.resize(out.size() - start.size());
            }
        }
    }
    return out;
}

}  // namespace kelvane::input::clipboard
