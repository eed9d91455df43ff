// The main loop: signals, X11 events, the pseudo-terminals, exited children, frames.

#include <malloc.h>
#include <poll.h>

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
#include "platform/process/reaper.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using tovik_x11::connection::Event;

std::expected<void, Error> App::run() {
    while (running_) {
        if (auto ok = iterate(); !ok) return ok;
    }
    KLOG_INFO("kelvane exiting");
    return {};
}

// Build the wait set, wait once, then the steps in their fixed order: signals, X11
// events, control requests, queued pane input, pane output, exited children, the
// frame. The first failure ends the iteration.
std::expected<void, Error> App::iterate() {
    using Owner = WaitSet::Owner;
    build_wait_set();
    if (auto woke = wait_.wait(next_wake_ms(FramePacer::Clock::now())); !woke) {
        return std::unexpected(std::move(woke.error()));
    }
    // Signals: only input counts, other conditions are ignored.
    if ((wait_.revents(Owner::Signals) & POLLIN) != 0) {
        if (auto ok = handle_signals(); !ok) return ok;
    }
    if (auto ok = handle_x_events(wait_.revents(Owner::X11) != 0); !ok) return ok;
    // While connections are held, a deadline, a close for room, a retried accept or a
    // counted log line is pending: the server is served on every iteration, and woken
    // for it.
    if (ipc_server_ && (wait_.revents(Owner::Control) != 0 || ipc_server_->next_deadline())) {
        serve_control_connections();
    }
    if (auto ok = flush_writes(); !ok) return ok;
    const bool output = read_ptys();
    if (auto ok = handle_children(); !ok) return ok;
    return frame_step(output, wait_.revents(Owner::Fonts) != 0);
}

void App::build_wait_set() {
    using Owner = WaitSet::Owner;
    wait_.clear();
    wait_.add(Owner::Signals, signal_handler_->fd(), POLLIN);
    // The X11 socket, read when it has input or has failed; the client's own queue is
    // drained on every iteration.
    wait_.add(Owner::X11, conn().fd(), POLLIN);
    if (ipc_server_) ipc_server_->for_each_poll_fd([this](int fd) { wait_.add(Owner::Control, fd, POLLIN); });
    // The panes: room for their queued writes, and their output. A master whose child
    // side is closed reports a hang-up on every poll; it is left out and still read
    // on every iteration.
    const ui::manager::TabManager& tabs = *tab_manager_;
    tabs.for_each_pane([this](const ui::pane::Pane& pane) {
        if (!pane.pty.hung_up() && pane.pty.master() >= 0 && pane.pty.wants_write()) {
            wait_.add(Owner::PtyWrite, pane.pty.master(), POLLOUT);
        }
    });
    tabs.for_each_pane([this](const ui::pane::Pane& pane) {
        if (!pane.pty.hung_up() && pane.pty.master() >= 0) wait_.add(Owner::PtyRead, pane.pty.master(), POLLIN);
    });
    // A font lookup that ends wakes the loop, so that its glyph is drawn at once.
    for (int fd : renderer_->font_lookup_fds()) wait_.add(Owner::Fonts, fd, POLLIN);
}

// The pacer's wait, shortened to a font lookup to be tried again, to the control
// server's next deadline, to the paste's and to the reaper's (a closed pane's SIGKILL).
int App::next_wake_ms(FramePacer::Clock::time_point now) const {
    int timeout = pacer_.timeout_ms(now);
    const auto control_due = ipc_server_ ? ipc_server_->next_deadline() : std::nullopt;
    for (const auto& due : {renderer_->next_font_retry(), control_due, clipboard_->next_deadline(),
                            process::reaper().next_deadline()}) {
        if (!due) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, timeout));
    }
    return timeout;
}

// X11 events in arrival order: the client's queue, and the socket when the poll found
// it readable. Events read into the queue while a handler waited for a reply (the
// GetProperty of a paste chunk) are handled in the same pass, a few rounds at most.
std::expected<void, Error> App::handle_x_events(bool readable) {
    constexpr int max_rounds = 16;
    std::vector<Event> events;
    for (int round = 0; round < max_rounds; ++round) {
        events.clear();
        for (;;) {
            auto event = readable && round == 0 ? conn().poll_event() : conn().poll_queued_event();
            if (!event) return std::unexpected(event.error().to_error());
            if (!*event) break;
            events.push_back(std::move(**event));
        }
        if (events.empty()) break;
        // Of the size changes in a batch only the last counts: each one reconfigures the
        // surface and draws, and a drag or a program resizing the window queues many.
        std::size_t last_size = events.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].type() == XCB_CONFIGURE_NOTIFY) last_size = i;
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& event = events[i];
            if (event.type() == XCB_CONFIGURE_NOTIFY && i != last_size) continue;
            // What a key or a button makes the program print is drawn soon, even into a stream.
            if (event.type() == XCB_KEY_PRESS || event.type() == XCB_BUTTON_PRESS) pacer_.typed(FramePacer::Clock::now());
            if (auto ok = handle_event(event); !ok) return ok;
        }
    }
    return expire_paste();
}

// A frame when one is due, within the pacer's budget while output streams in.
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
    pacer_.begin(now);
    if (auto drawn = draw_frame(); !drawn) return drawn;
    last_drawn_ = watch;
    pacer_.end(output, FramePacer::Clock::now());
    return {};
}

std::expected<void, Error> App::handle_children() {
    process::Reaper& reaper = process::reaper();
    if (const auto due = reaper.next_deadline(); due && *due <= process::Reaper::Clock::now()) reaper.reap();
    if (!tab_manager_->handle_exits()) return {};
    if (tab_manager_->tabs.empty()) {
        running_ = false;
        return {};
    }
    return tab_manager_->relayout_and_mark(width_, height_);
}

std::expected<void, Error> App::handle_signals() {
    auto signals = signal_handler_->read_signals();
    if (!signals) return std::unexpected(std::move(signals.error()));
    for (const auto& signal : *signals) {
        switch (signal.kind) {
        case pty::signals::SignalEvent::Kind::ChildExited:
            KLOG_INFO("child {} exited with status {}", static_cast<std::int32_t>(signal.pid),
                      static_cast<std::int32_t>(signal.status));
            // The children let go of: of closed panes, programs of closed Lua states,
            // captured programs dropped unfinished.
            process::reaper().reap();
            break;
        case pty::signals::SignalEvent::Kind::Resize:
            break;
        case pty::signals::SignalEvent::Kind::Reload:
            KLOG_INFO("Reloading configuration (SIGHUP)");
            (void)reload_config();  // a failure is logged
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
    case XCB_SELECTION_NOTIFY: return handle_selection_notify(event.as<xcb_selection_notify_event_t>());
    case XCB_PROPERTY_NOTIFY: return handle_property_notify(event.as<xcb_property_notify_event_t>());
    default:
        KLOG_TRACE("Unhandled event: {}", event);
        return {};
    }
}

std::expected<void, Error> App::handle_configure(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_) return {};
    const bool smaller = std::uint64_t{width} * height < std::uint64_t{width_} * height_;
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
    // so this iteration's frame is drawn as well, when the pacer admits it after this one.
    pacer_.begin(FramePacer::Clock::now());
    auto drawn = draw_scene();
    pacer_.end(false, FramePacer::Clock::now());
    // What only the larger window needed (the panes' wider lines, the frame's lists and
    // buffers) is freed by now; the C library keeps freed memory unless asked.
    if (smaller) ::malloc_trim(0);
    return drawn;
}

std::expected<void, Error> App::flush_writes() {
    if (wait_.revents(WaitSet::Owner::PtyWrite) == 0) return {};
    std::expected<void, Error> result;
    tab_manager_->for_each_pane([&](ui::pane::Pane& pane) {
        if (!result || !pane.pty.wants_write() || !wait_.ready(WaitSet::Owner::PtyWrite, pane.pty.master())) {
            return;
        }
        // A failed write of queued input ends the loop like a failed key write.
        result = settle_write(pane.pty.flush_pending(), pane.id, "queued input");
    });
    return result;
}

bool App::read_ptys() {
    auto wanted = [this](const ui::pane::Pane& pane) {
        return pane.pty.hung_up() || wait_.ready(WaitSet::Owner::PtyRead, pane.pty.master());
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
    if (auto drawn = draw_scene(); !drawn) return drawn;
    if (auto flushed = conn().flush(); !flushed) return std::unexpected(flushed.error().to_error());
    return {};
}

std::expected<void, Error> App::draw_scene() {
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
