// The main loop: signals, X11 events, the pseudo-terminals, exited children, frames.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/core/actions.hpp"
#include "app/core/output.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

using tovik_x11::connection::Event;

namespace {

constexpr int frame_wait_ms = 16;

}  // namespace

std::expected<void, Error> App::run() {
    while (running_) {
        if (auto ok = iterate(); !ok) return ok;
    }
    KLOG_INFO("kelvane exiting");
    return {};
}

std::expected<void, Error> App::iterate() {
    // 1. Wait for the signal descriptor, the X11 socket, and the panes: their output,
    // and room for their queued writes. A master whose child side is closed reports a
    // hang-up on every poll; it is left out (and still read every iteration).
    std::vector<pollfd> fds;
    fds.push_back({signal_handler_->fd(), POLLIN, 0});
    fds.push_back({conn().fd(), POLLIN, 0});
    std::as_const(*tab_manager_).for_each_pane([&](const ui::pane::Pane& pane) {
        if (pane.pty.hung_up() || pane.pty.master() < 0) return;
        const short events = static_cast<short>(POLLIN | (pane.pty.wants_write() ? POLLOUT : 0));
        fds.push_back({pane.pty.master(), events, 0});
    });
    const int timeout = read_backlog_ ? 0 : pacer_.wait_ms(FramePacer::Clock::now(), frame_wait_ms);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) return std::unexpected(Error::io(errno));
        for (auto& fd : fds) fd.revents = 0;
    }
    // Masters with room for queued bytes; looked up again after the events, which may
    // have changed the panes.
    std::vector<int> writable;
    for (std::size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].events & POLLOUT) != 0 && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            writable.push_back(fds[i].fd);
        }
    }

    // 2. Signals.
    if ((fds[0].revents & POLLIN) != 0) {
        if (auto ok = handle_signals(); !ok) return ok;
    }

    // 3. X11 events, in arrival order. The client's queue is drained on every
    // iteration, so that events read while waiting for a reply are not held back; the
    // socket itself is read only when the poll found it readable.
    const bool x_readable = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    std::vector<Event> events;
    for (;;) {
        auto event = x_readable ? conn().poll_event() : conn().poll_queued_event();
        if (!event) return std::unexpected(event.error().to_error());
        if (!*event) break;
        events.push_back(std::move(**event));
    }
    for (const Event& event : events) {
        if (auto ok = handle_event(event); !ok) return ok;
    }

    // 4. Control connections.
    serve_control_connections();

    // 5. Pseudo-terminals: queued writes first, then output, replies and requests.
    if (auto flushed = flush_writes(writable); !flushed) return flushed;
    const bool output = read_ptys();

    // 6. Exited children.
    if (tab_manager_->handle_exits()) {
        if (tab_manager_->tabs.empty()) {
            running_ = false;
        } else {
            if (auto laid = tab_manager_->relayout(width_, height_); !laid) return laid;
            tab_manager_->mark_all_dirty();
        }
    }

    // 7. Frame, spaced at the display rate while output streams in.
    if (!tab_manager_->tabs.empty()) {
        const FrameWatch watch = FrameWatch::observe(*tab_manager_);
        // A font lookup that has ended needs a frame to show its glyph.
        const bool fonts_found = renderer_->collect_font_lookups();
        const bool due = frame_due(vsync_, fonts_found || active_tab_dirty(*tab_manager_), last_drawn_, watch);
        const auto now = FramePacer::Clock::now();
        if (pacer_.admit(due, output, now)) {
            if (auto drawn = draw_frame(); !drawn) return drawn;
            last_drawn_ = watch;
            pacer_.drawn(output, now, FramePacer::Clock::now() - now);
        }
    }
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
    return settle_write(pane->pty.write_all(bytes), pane->id, "a paste");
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

bool App::read_ptys() {
    read_backlog_ = false;
    bool output = false;
    tab_manager_->for_each_pane([&](ui::pane::Pane& pane) {
        ui::pane::Serviced done = pane.service();
        if (done.cap_hit) read_backlog_ = true;
        if (done.bytes_read != 0) output = true;
        for (const auto& event : done.clipboard_events) {
            auto update = clipboard_update(event, clipboard_write_);
            if (!update) continue;
            // Failed updates of the selections are dropped.
            if (update->clipboard) (void)clipboard_->copy_clipboard(conn(), update->text);
            if (update->primary) (void)clipboard_->copy_primary(conn(), update->text);
        }
    });
    return output;
}

std::optional<render::SelectionBounds> App::get_selection_bounds() const {
    const ui::pane::Pane* pane = tab_manager_->focused_pane();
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
