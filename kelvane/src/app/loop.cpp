// The main loop: signals, X11 events, the pseudo-terminals, exited children, frames.

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/core/actions.hpp"
#include "app/core/output.hpp"
#include "app/core/reading.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using tovik_x11::connection::Event;

namespace {

// Processor time used by every thread of the process so far.
std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::expected<void, Error> App::run() {
    while (running_) {
        if (auto ok = iterate(); !ok) return ok;
    }
    KLOG_INFO("kelvane exiting");
    return {};
}

// Build, wait, dispatch: every owner adds its descriptors and what to do when they are
// ready; the steps then run in their fixed order.
std::expected<void, Error> App::iterate() {
    using Result = ReadySet::Result;
    bool x_readable = false;
    bool control_ready = false;
    std::optional<std::chrono::steady_clock::time_point> control_due;
    bool fonts_ready = false;
    std::vector<int> writable;
    std::vector<int> readable;
    bool output = false;

    ready_.clear();
    // Signals: only input counts, other conditions are ignored.
    ready_.add(signal_handler_->fd(), POLLIN, Step::Signals, [this](short revents) -> Result {
        if ((revents & POLLIN) == 0) return {};
        return handle_signals();
    });
    // The X11 socket, read when it has input or has failed; the client's own queue is
    // drained on every iteration.
    ready_.add(conn().fd(), POLLIN, Step::X11, [&](short) -> Result {
        x_readable = true;
        return {};
    });
    ready_.on_step(Step::X11, [&] { return handle_x_events(x_readable); });
    if (ipc_server_) {
        const std::vector<int> fds = ipc_server_->poll_fds();
        for (int fd : fds) {
            ready_.add(fd, POLLIN, Step::Control, [&](short) -> Result {
                control_ready = true;
                return {};
            });
        }
        // While connections are held, a deadline, a close for room or a counted log line
        // is pending: the server is served on every iteration, and woken for it.
        control_due = ipc_server_->next_deadline();
        ready_.on_step(Step::Control, [this, &control_ready, &control_due]() -> Result {
            if (control_ready || control_due) serve_control_connections();
            return {};
        });
    }
    // The panes: their output, and room for their queued writes. A master whose child
    // side is closed reports a hang-up on every poll; it is left out and still read
    // on every iteration.
    std::as_const(*tab_manager_).for_each_pane([&](const ui::pane::Pane& pane) {
        const int fd = pane.pty.master();
        if (pane.pty.hung_up() || fd < 0) return;
        if (pane.pty.wants_write()) {
            ready_.add(fd, POLLOUT, Step::PtyWrite, [&writable, fd](short) -> Result {
                writable.push_back(fd);
                return {};
            });
        }
        ready_.add(fd, POLLIN, Step::PtyRead, [&readable, fd](short) -> Result {
            readable.push_back(fd);
            return {};
        });
    });
    ready_.on_step(Step::PtyWrite, [&] { return flush_writes(writable); });
    ready_.on_step(Step::PtyRead, [&]() -> Result {
        output = read_ptys(readable);
        return {};
    });
    ready_.on_step(Step::Children, [this]() -> Result {
        if (!tab_manager_->handle_exits()) return {};
        if (tab_manager_->tabs.empty()) {
            running_ = false;
            return {};
        }
        return tab_manager_->relayout_and_mark(width_, height_);
    });
    // A font lookup that ends wakes the loop, so that its glyph is drawn at once.
    for (int fd : renderer_->font_lookup_fds()) {
        ready_.add(fd, POLLIN, Step::Frame, [&](short) -> Result {
            fonts_ready = true;
            return {};
        });
    }
    ready_.on_step(Step::Frame, [&] { return frame_step(output, fonts_ready); });

    const auto now = FramePacer::Clock::now();
    int timeout = pacer_.timeout_ms(now);
    // A font lookup to be tried again and the control server's next deadline wake the
    // loop at their time.
    for (const auto& due : {renderer_->next_font_retry(), control_due}) {
        if (!due) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, timeout));
    }
    if (auto woke = ready_.wait(timeout); !woke) {
        return std::unexpected(std::move(woke.error()));
    }
    return ready_.dispatch();
}

// X11 events in arrival order: the client's queue, and the socket when the poll found
// it readable.
std::expected<void, Error> App::handle_x_events(bool readable) {
    if (clipboard_->receiving()) clipboard_->expire_transfer(std::chrono::steady_clock::now());
    std::vector<Event> events;
    for (;;) {
        auto event = readable ? conn().poll_event() : conn().poll_queued_event();
        if (!event) return std::unexpected(event.error().to_error());
        if (!*event) break;
        events.push_back(std::move(**event));
    }
    for (const Event& event : events) {
        if (auto ok = handle_event(event); !ok) return ok;
    }
    return {};
}

// A frame when one is due, spaced at the display rate while output streams in.
std::expected<void, Error> App::frame_step(bool output, bool fonts_ready) {
    if (tab_manager_->tabs.empty()) return {};
    const FrameWatch watch = FrameWatch::observe(*tab_manager_);
    // A font lookup that has ended needs a frame to show its glyph.
    bool fonts_found = false;
    if (fonts_ready || renderer_->font_cache().lookups_pending() || renderer_->next_font_retry()) {
        fonts_found = renderer_->collect_font_lookups();
    }
    const bool changed = frame_changed(fonts_found || active_tab_dirty(*tab_manager_), last_drawn_, watch);
    const auto now = FramePacer::Clock::now();
    if (!pacer_.admit(changed, !vsync_, output, now)) return {};
    const auto cpu = process_cpu_time();
    if (auto drawn = draw_frame(); !drawn) return drawn;
    last_drawn_ = watch;
    // The frame's own work is the processor time it took, on this thread or in a
    // software driver's threads, and never more than it lasted: waiting for a vblank
    // or for the display's sync takes none.
    const auto took = FramePacer::Clock::now() - now;
    pacer_.drawn(output, now, std::min<FramePacer::Clock::duration>(took, process_cpu_time() - cpu));
    return {};
}

std::expected<void, Error> App::handle_signals() {
    auto signals = signal_handler_->read_signals();
    if (!signals) return std::unexpected(std::move(signals.error()));
    for (const auto& signal : *signals) {
        switch (signal.kind) {
        case pty::signals::SignalEvent::Kind::ChildExited:
            KLOG_INFO("child {} exited with status {}", static_cast<std::int32_t>(signal.pid),
                      static_cast<std::int32_t>(signal.status));
            // Children of closed panes that outlived their SIGKILL.
            pty::unix::reap_lingering();
            break;
        case pty::signals::SignalEvent::Kind::Resize:
            break;
        case pty::signals::SignalEvent::Kind::Reload:
            KLOG_INFO("Reloading configuration (SIGHUP)");
            reload_config();
            break;
        }
    }
    return {};
}

std::expected<void, Error> App::handle_event(const Event& event) {
    switch (event.type()) {
    case XCB_BUTTON_PRESS:
        return handle_button_press(event.as<xcb_button_press_event_t>());
    case XCB_BUTTON_RELEASE:
        return handle_button_release(event.as<xcb_button_release_event_t>());
    case XCB_MOTION_NOTIFY:
        return handle_motion_notify(event.as<xcb_motion_notify_event_t>());
    case XCB_KEY_PRESS: {
        const auto& e = event.as<xcb_key_press_event_t>();
        return handle_key_press(e.state, e.detail);
    }
    case XCB_CLIENT_MESSAGE: {
        const auto& e = event.as<xcb_client_message_event_t>();
        // Only the window manager's close request for our own window.
        if (e.format == 32 && e.type == wm_protocols_ && e.window == window_->id() &&
            e.data.data32[0] == wm_delete_window_) {
            KLOG_DEBUG("WM_DELETE_WINDOW received");
            running_ = false;
        }
        return {};
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& e = event.as<xcb_configure_notify_event_t>();
        return handle_configure(e.width, e.height);
    }
    case XCB_EXPOSE:
        if (auto* pane = tab_manager_->focused_pane_mut()) pane->terminal.dirty = true;
        return {};
    case XCB_FOCUS_IN:
        KLOG_DEBUG("FocusIn event");
        if (ipc_server_) (void)ipc_server_->mark_focused();
        if (auto* pane = tab_manager_->focused_pane_mut()) pane->terminal.dirty = true;
        return {};
    case XCB_FOCUS_OUT:
        KLOG_DEBUG("FocusOut event");
        return {};
    case XCB_SELECTION_CLEAR:
        clipboard_->handle_selection_clear(event.as<xcb_selection_clear_event_t>());
        return {};
    case XCB_SELECTION_REQUEST:
        return clipboard_->handle_selection_request(conn(), event.as<xcb_selection_request_event_t>());
    case XCB_PROPERTY_NOTIFY: return handle_property_notify(event.as<xcb_property_notify_event_t>());
    case XCB_SELECTION_NOTIFY: {
        auto text = clipboard_->handle_selection_notify(conn(), event.as<xcb_selection_notify_event_t>());
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return {};
        return handle_paste(std::move(**text));
    }
    default:
        KLOG_TRACE("Unhandled event: {}", event);
        return {};
    }
}

std::expected<void, Error> App::handle_configure(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_) return {};
    width_ = width;
    height_ = height;
    if (width != 0 && height != 0) renderer_->resize(width, height);
    tab_manager_->set_cell_size(renderer_->font_cache().cell_width(), renderer_->font_cache().cell_height());
    if (auto laid = tab_manager_->relayout(width, height); !laid) return laid;
    KLOG_INFO("Window resized to {}x{}", width, height);
    if (ui::tab::Tab* tab = tab_manager_->active()) {
        for (auto& [id, pane] : tab->panes) pane.terminal.dirty = true;
    }
    // Drawn at once, without the title update and the flush; the dirty flags stay,
    // so this iteration's frame is drawn as well.
    return render();
}

std::expected<void, Error> App::handle_paste(std::string text) {
    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    if (pane == nullptr) return {};
    const std::string bytes = paste_bytes(text, pane->terminal.modes.bracketed_paste);
    return settle_write(pane->pty.write_all(bytes, pty::unix::Writer::Paste), pane->id, "a paste");
}

std::expected<void, Error> App::flush_writes(const std::vector<int>& writable) {
    if (writable.empty()) return {};
    std::expected<void, Error> result;
    tab_manager_->for_each_pane([&](ui::pane::Pane& pane) {
        if (!result || !pane.pty.wants_write() ||
            std::find(writable.begin(), writable.end(), pane.pty.master()) == writable.end()) {
            return;
        }
        // A failed write of queued input ends the loop like a failed key write.
        result = settle_write(pane.pty.flush_pending(), pane.id, "queued input");
    });
    return result;
}

bool App::read_ptys(const std::vector<int>& readable) {
    auto wanted = [&](const ui::pane::Pane& pane) {
        return pane.pty.hung_up() || std::find(readable.begin(), readable.end(), pane.pty.master()) != readable.end();
    };
    PaneReader::Pass pass = reader_.pass(*tab_manager_, wanted);
    pacer_.read(pass.backlog);
    for (const auto& event : pass.clipboard_events) {
        auto update = clipboard_update(event, clipboard_write_);
        if (!update) continue;
        // Failed updates of the selections are dropped.
        if (update->clipboard) (void)clipboard_->copy_clipboard(conn(), update->text);
        if (update->primary) (void)clipboard_->copy_primary(conn(), update->text);
    }
    return pass.bytes != 0;
}

std::optional<render::SelectionBounds> App::get_selection_bounds() const {
    const ui::pane::Pane* pane = selection_in_focus() ? tab_manager_->focused_pane() : nullptr;
    return selection_bounds(selection_, pane == nullptr ? nullptr : &pane->terminal);
}

std::expected<void, Error> App::draw_frame() {
    if (ui::tab::Tab* tab = tab_manager_->active()) {
        for (auto& [id, pane] : tab->panes) pane.terminal.dirty = false;
    }
    tab_manager_->update_titles();
    if (auto drawn = render(); !drawn) return drawn;
    if (auto flushed = conn().flush(); !flushed) return std::unexpected(flushed.error().to_error());
    return {};
}

std::expected<void, Error> App::render() {
    const render::TabBarRenderData bar = tab_manager_->render_tab_bar(width_, height_);
    const ui::tab::Tab* tab = tab_manager_->active();
    if (tab == nullptr) return {};
    const std::uint32_t offset = tab_bar_offset(tab_manager_->tab_bar, tab_manager_->tabs.size());
    const auto panes = pane_render_data(*tab, offset, get_selection_bounds());
    if (panes.empty()) return {};
    const auto search = search_render_data(search_);
    if (auto drawn = renderer_->render_scene_with_search(bar, panes, search); !drawn) {
        return std::unexpected(drawn.error().to_error());
    }
    return {};
}

}  // namespace kelvane::app
