#pragma once

// A selection owner for tests, with a connection and a thread of its own: it owns one
// selection and answers every request for it with its text, of the type it is given,
// in one piece or incrementally (ICCCM INCR): each chunk written once the requestor has
// deleted the one before, `pause` later, and the empty chunk last. An owner can also
// stop before the empty chunk, or send its text over and over without end.
//
//   SelectionOwner owner({.selection = "PRIMARY", .text = big, .chunk = 65536});
//   ... ask for PRIMARY ...
//   eventually([&] { return owner.requests().size() == 1 && owner.requests()[0].done; });

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace kelvane::test {

class SelectionOwner {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string selection = "CLIPBOARD";
        std::string text;
        // The type of the answer, whatever the target asked for.
        std::string type = "UTF8_STRING";
        // Incremental in chunks of this many bytes; 0 answers in one piece.
        std::size_t chunk = 0;
        // Between the requestor's deletion and the next chunk.
        std::chrono::milliseconds pause{0};
        // Never writes the empty chunk that ends the transfer.
        bool stall = false;
        // Sends the text again and again, never ending.
        bool endless = false;
        // The display; the one DISPLAY names when empty.
        std::string display;
    };

    // One request answered, as the owner saw it.
    struct Request {
        std::uint32_t requestor = 0;
        std::uint32_t property = 0;
        std::uint32_t target = 0;
        std::size_t chunks = 0;     // chunks of text written
        std::size_t deletions = 0;  // deletions of the property after the answer
        bool done = false;          // the empty chunk written
    };

    explicit SelectionOwner(Options options) : options_(std::move(options)) {
        conn_ = xcb_connect(options_.display.empty() ? nullptr : options_.display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_) != 0) fail("cannot connect");
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        selection_ = intern(options_.selection);
        type_ = intern(options_.type);
        incr_ = intern("INCR");
        xcb_set_selection_owner(conn_, window_, selection_, XCB_CURRENT_TIME);
        // A round trip: the server has made it the owner before anyone asks.
        auto* owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection_), nullptr);
        const bool owns = owner != nullptr && owner->owner == window_;
        std::free(owner);
        if (!owns) fail("did not become the owner");
        thread_ = std::thread([this] { run(); });
    }
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;
    ~SelectionOwner() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        std::vector<Request> out;
        for (const auto& t : transfers_) out.push_back(t.seen);
        return out;
    }
    // The chunks of text written for all requests together.
    std::size_t chunks() const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.chunks;
        return n;
    }

private:
    struct Transfer {
        Request seen;
        std::size_t offset = 0;
        bool incremental = false;
        std::optional<Clock::time_point> due;  // when the next chunk is written
    };

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "SelectionOwner: %s\n", what);
        std::abort();
    }

    std::uint32_t intern(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        if (reply == nullptr) fail("cannot intern an atom");
        const std::uint32_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    void run() {
        const int fd = xcb_get_file_descriptor(conn_);
        while (!stop_) {
            int wait = 20;
            {
                std::lock_guard lock(mutex_);
                for (const auto& t : transfers_) {
                    if (!t.due) continue;
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.due - Clock::now()).count();
                    wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, wait));
                }
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, wait);
            std::lock_guard lock(mutex_);
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                handle(event);
                std::free(event);
            }
            for (auto& t : transfers_) {
                if (t.due && *t.due <= Clock::now()) write_chunk(t);
            }
            xcb_flush(conn_);
        }
    }

    void handle(const xcb_generic_event_t* event) {
        switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto& e = *reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (e.state != XCB_PROPERTY_DELETE) break;
            for (auto& t : transfers_) {
                if (t.seen.requestor != e.window || t.seen.property != e.atom) continue;
                ++t.seen.deletions;
                if (t.incremental && !t.seen.done) t.due = Clock::now() + options_.pause;
            }
            break;
        }
        default: break;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        Transfer t;
        t.seen.requestor = request.requestor;
        t.seen.property = request.property;
        t.seen.target = request.target;
        t.incremental = options_.chunk > 0;
        if (t.incremental) {
            // Deletions of the property ask for the chunks.
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
            const auto lower_bound = static_cast<std::uint32_t>(options_.text.size());
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1,
                                &lower_bound);
        } else {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, type_, 8,
                                static_cast<std::uint32_t>(options_.text.size()), options_.text.data());
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = request.property;
        char raw[32] = {};
        std::memcpy(raw, &notify, sizeof notify);
        xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, raw);
        // A later request into the same property replaces the earlier one.
        std::erase_if(transfers_, [&](const Transfer& old) {
            return old.seen.requestor == t.seen.requestor && old.seen.property == t.seen.property;
        });
        transfers_.push_back(t);
    }

    void write_chunk(Transfer& t) {
        t.due.reset();
        const std::string& text = options_.text;
        if (options_.endless && t.offset >= text.size()) t.offset = 0;
        if (t.offset < text.size()) {
            const std::size_t n = std::min(options_.chunk, text.size() - t.offset);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, t.seen.requestor, t.seen.property, type_, 8,
                                static_cast<std::uint32_t>(n), text.data() + t.offset);
            t.offset += n;
            ++t.seen.chunks;
        } else if (!options_.stall) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, t.seen.requestor, t.seen.property, type_, 8, 0, "");
            t.seen.done = true;
        }
    }

    Options options_;
    xcb_connection_t* conn_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t selection_ = 0;
    std::uint32_t type_ = 0;
    std::uint32_t incr_ = 0;
    mutable std::mutex mutex_;
    std::vector<Transfer> transfers_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace kelvane::test
