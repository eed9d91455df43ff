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

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

Error x11(const X11Error& e) { return Error(e); }

std::expected<void, Error> checked_flush(const Connection& conn) {
    if (auto ok = conn.check(); !ok) {
        return std::unexpected(x11(ok.error()));
    }
    if (auto ok = conn.flush(); !ok) {
        return std::unexpected(x11(ok.error()));
    }
    return {};
}

// Our paste property's value (deleted by the read when it is read whole), of `type`.
std::expected<Reply<xcb_get_property_reply_t>, Error> read_property(const Connection& conn, xcb_window_t window,
                                                                    xcb_atom_t property, xcb_atom_t type,
                                                                    std::uint32_t units) {
    auto* c = conn.xcb();
    auto cookie = xcb_get_property(c, 1, window, property, type, 0, units);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &err));
    Reply<xcb_generic_error_t> err_owner(err);
    if (!reply) {
        return std::unexpected(x11(X11Error::from_reply(c, err)));
    }
    return reply;
}

// The bytes of the largest ChangeProperty value the server accepts in one request:
// the request's maximum length less its header (24 bytes, 28 as a big request).
std::uint64_t max_property_bytes(const Connection& conn) {
    std::uint64_t max_request = std::uint64_t{xcb_get_maximum_request_length(conn.xcb())} * 4;
    return max_request > 28 ? max_request - 28 : 0;
}

bool fits_in_request(const Connection& conn, std::size_t size) {
    std::uint64_t padded = (std::uint64_t{size} + 3) & ~std::uint64_t{3};
    return size <= std::numeric_limits<std::uint32_t>::max() && padded <= max_property_bytes(conn);
}

}  // namespace

std::expected<Clipboard, Error> Clipboard::create(const Connection& conn, std::uint32_t window) {
    Clipboard c;
    c.window_ = window;
    const std::array<std::pair<std::string_view, std::uint32_t*>, 7> names = {{
        {"PRIMARY", &c.primary_},
        {"CLIPBOARD", &c.clipboard_},
        {"UTF8_STRING", &c.utf8_string_},
        {"TARGETS", &c.targets_},
        {"ATOM", &c.atom_},
        {"_KELVANE_SELECTION", &c.selection_property_},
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
    primary_text_ = std::move(text);
    return claim(conn, primary_);
}

std::expected<void, Error> Clipboard::copy_clipboard(const Connection& conn, std::string text) {
    KLOG_DEBUG("Clipboard: copy_clipboard called with {} bytes", text.size());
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
    if (transfer_) {
        abandon_transfer("replaced by a new paste");
    }
    xcb_convert_selection(conn.xcb(), window_, selection, utf8_string_, selection_property_, XCB_CURRENT_TIME);
    if (auto ok = checked_flush(conn); !ok) {
        return ok;
    }
    std::uint32_t* pending = pending_for(selection);
    if (*pending < std::numeric_limits<std::uint32_t>::max()) {
        ++*pending;
    }
    return {};
}

std::uint32_t* Clipboard::pending_for(std::uint32_t selection) {
    if (selection == primary_) {
        return &pending_primary_;
    }
    if (selection == clipboard_) {
        return &pending_clipboard_;
    }
    return nullptr;
}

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

    if (event.target == targets_) {
        const std::array<std::uint32_t, 2> offered = {targets_, utf8_string_};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, event.requestor, property, atom_, 32, offered.size(),
                            offered.data());
        answer = property;
    } else if (event.target == utf8_string_) {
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
    std::uint32_t* pending = pending_for(event.selection);
    bool ours = event.requestor == window_ && event.target == utf8_string_ && pending != nullptr && *pending > 0 &&
                (event.property == XCB_ATOM_NONE || event.property == selection_property_);
    if (!ours) {
        KLOG_DEBUG("Clipboard: ignoring a SelectionNotify that answers no paste request");
        return std::nullopt;
    }
    --*pending;
    if (transfer_) {
        abandon_transfer("replaced by the answer to another paste");
    }
    if (event.property == XCB_ATOM_NONE) {
        return std::nullopt;
    }

    auto* c = conn.xcb();
    auto got = read_property(conn, window_, selection_property_, utf8_string_, max_paste_units);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    const Reply<xcb_get_property_reply_t> reply = std::move(*got);
    if (reply->type == incr_) {
        // Deleting the property asks the owner for the first chunk (ICCCM 2.7.2).
        KLOG_DEBUG("Clipboard: incremental transfer started");
        transfer_ = Transfer{.last_chunk = std::chrono::steady_clock::now()};
        xcb_delete_property(c, window_, selection_property_);
        if (auto ok = checked_flush(conn); !ok) {
            return std::unexpected(ok.error());
        }
        return std::nullopt;
    }
    if (reply->type != utf8_string_) {
        return std::nullopt;
    }
    if (reply->bytes_after > 0) {
        // The server kept the value because it was not read whole; it goes too.
        const auto read = static_cast<std::uint64_t>(xcb_get_property_value_length(reply.get()));
        KLOG_ERROR("Clipboard: paste of {} bytes exceeds the paste bound of {} bytes; nothing pasted",
                   read + reply->bytes_after, max_paste_bytes);
        xcb_delete_property(c, window_, selection_property_);
        if (auto ok = checked_flush(conn); !ok) {
            return std::unexpected(ok.error());
        }
        return std::nullopt;
    }
    const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return util::lossy_utf8(std::string_view(value, length));
}

std::expected<std::optional<std::string>, Error> Clipboard::handle_property_notify(
    const Connection& conn, const xcb_property_notify_event_t& event) {
    // Only the server's own announcement of a new value on our property, while a
    // transfer of ours runs: deletions (ours) and events other clients send are not chunks.
    constexpr std::uint8_t sent_event = 0x80;
    if (!transfer_ || (event.response_type & sent_event) != 0 || event.window != window_ ||
        event.atom != selection_property_ || event.state != XCB_PROPERTY_NEW_VALUE) {
        return std::nullopt;
    }
    auto* c = conn.xcb();
    auto got = read_property(conn, window_, selection_property_, XCB_GET_PROPERTY_TYPE_ANY, max_paste_units);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    const Reply<xcb_get_property_reply_t> reply = std::move(*got);
    if (reply->type == XCB_ATOM_NONE) {
        return std::nullopt;  // already gone: no chunk
    }
    if (reply->type != utf8_string_) {
        abandon_transfer("a chunk that is not UTF8_STRING");
        return std::nullopt;
    }
    Transfer& t = *transfer_;
    t.last_chunk = std::chrono::steady_clock::now();
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (length == 0 && reply->bytes_after == 0) {
        // The empty chunk: the transfer is complete.
        Transfer done = std::move(t);
        transfer_.reset();
        if (done.too_large) {
            KLOG_ERROR("Clipboard: paste of {} bytes exceeds the paste bound of {} bytes; nothing pasted", done.size,
                       max_paste_bytes);
            return std::nullopt;
        }
        KLOG_DEBUG("Clipboard: incremental transfer of {} bytes complete", done.size);
        return util::lossy_utf8(done.data);
    }
    t.size += length + std::uint64_t{reply->bytes_after};
    if (reply->bytes_after > 0) {
        // Not read whole, so not deleted by the read: deleted here, for the next chunk.
        xcb_delete_property(c, window_, selection_property_);
        if (auto ok = checked_flush(conn); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (!t.too_large && t.size > max_paste_bytes) {
        t.too_large = true;
        std::string().swap(t.data);
    }
    if (!t.too_large) {
        t.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    }
    return std::nullopt;
}

void Clipboard::expire_transfer(std::chrono::steady_clock::time_point now) {
    if (transfer_ && now - transfer_->last_chunk >= transfer_timeout) {
        abandon_transfer(fmt::format("no chunk for {} s", transfer_timeout.count()));
    }
}

void Clipboard::abandon_transfer(std::string_view why) {
    KLOG_ERROR("Clipboard: incremental paste incomplete after {} bytes ({}); nothing pasted", transfer_->size, why);
    transfer_.reset();
}

void Clipboard::handle_selection_clear(const xcb_selection_clear_event_t& event) {
    if (event.owner != window_) {
        return;
    }
    if (std::optional<std::string>* text = text_for(event.selection)) {
        text->reset();
    }
}

std::string sanitize_paste(std::string_view text) {
    constexpr std::string_view start = "\x1b[200~";
    constexpr std::string_view end = "\x1b[201~";
    // Output never holds a marker: one can only appear as a suffix once a byte is
    // appended, and is then taken off again.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        out += ch;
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
