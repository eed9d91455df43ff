#pragma once

// `Atoms`: the X11 atoms the toolkit interns, by name.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tovik_x11/connection.hpp"

namespace tovik_x11::atoms {

// The interned atoms of the toolkit, in interning order.
struct Atoms {
    std::uint32_t wm_protocols = 0;  // "WM_PROTOCOLS"
    std::uint32_t wm_delete_window = 0;  // "WM_DELETE_WINDOW"
    std::uint32_t wm_take_focus = 0;  // "WM_TAKE_FOCUS"
    std::uint32_t wm_name = 0;  // "WM_NAME"
    std::uint32_t wm_class = 0;  // "WM_CLASS"
    std::uint32_t wm_state = 0;  // "WM_STATE"
    std::uint32_t wm_transient_for = 0;  // "WM_TRANSIENT_FOR"
    std::uint32_t net_wm_name = 0;  // "_NET_WM_NAME"
    std::uint32_t net_wm_window_type = 0;  // "_NET_WM_WINDOW_TYPE"
    std::uint32_t net_wm_window_type_normal = 0;  // "_NET_WM_WINDOW_TYPE_NORMAL"
    std::uint32_t net_wm_window_type_dialog = 0;  // "_NET_WM_WINDOW_TYPE_DIALOG"
    std::uint32_t net_wm_window_type_utility = 0;  // "_NET_WM_WINDOW_TYPE_UTILITY"
    std::uint32_t net_wm_window_type_popup_menu = 0;  // "_NET_WM_WINDOW_TYPE_POPUP_MENU"
    std::uint32_t net_wm_window_type_splash = 0;  // "_NET_WM_WINDOW_TYPE_SPLASH"
    std::uint32_t net_wm_state = 0;  // "_NET_WM_STATE"
    std::uint32_t net_wm_state_above = 0;  // "_NET_WM_STATE_ABOVE"
    std::uint32_t net_wm_state_sticky = 0;  // "_NET_WM_STATE_STICKY"
    std::uint32_t net_wm_state_fullscreen = 0;  // "_NET_WM_STATE_FULLSCREEN"
    std::uint32_t net_wm_state_focused = 0;  // "_NET_WM_STATE_FOCUSED"
    std::uint32_t net_wm_state_modal = 0;  // "_NET_WM_STATE_MODAL"
    std::uint32_t net_active_window = 0;  // "_NET_ACTIVE_WINDOW"
    std::uint32_t net_wm_pid = 0;  // "_NET_WM_PID"
    std::uint32_t net_frame_extents = 0;  // "_NET_FRAME_EXTENTS"
    std::uint32_t clipboard = 0;  // "CLIPBOARD"
    std::uint32_t primary = 0;  // "PRIMARY"
    std::uint32_t targets = 0;  // "TARGETS"
    std::uint32_t utf8_string = 0;  // "UTF8_STRING"
    std::uint32_t text = 0;  // "TEXT"
    std::uint32_t text_uri_list = 0;  // "text/uri-list"
    std::uint32_t x_special_gnome_copied_files = 0;  // "x-special/gnome-copied-files"
    std::uint32_t text_plain = 0;  // "text/plain"
    std::uint32_t text_plain_charset_utf8 = 0;  // "text/plain;charset=utf-8"
    std::uint32_t multiple = 0;  // "MULTIPLE"
    std::uint32_t incr = 0;  // "INCR"
    std::uint32_t application_x_kde_cutselection = 0;  // "application/x-kde-cutselection"
    std::uint32_t x_special_uri = 0;  // "x-special/URI"
    std::uint32_t timestamp = 0;  // "TIMESTAMP"
    std::uint32_t cardinal = 0;  // "CARDINAL"
    std::uint32_t string = 0;  // "STRING"
    std::uint32_t atom = 0;  // "ATOM"
    std::uint32_t window = 0;  // "WINDOW"
    std::uint32_t xdnd_aware = 0;  // "XdndAware"
    std::uint32_t xdnd_enter = 0;  // "XdndEnter"
    std::uint32_t xdnd_position = 0;  // "XdndPosition"
    std::uint32_t xdnd_status = 0;  // "XdndStatus"
    std::uint32_t xdnd_leave = 0;  // "XdndLeave"
    std::uint32_t xdnd_drop = 0;  // "XdndDrop"
    std::uint32_t xdnd_finished = 0;  // "XdndFinished"
    std::uint32_t xdnd_selection = 0;  // "XdndSelection"
    std::uint32_t xdnd_action_copy = 0;  // "XdndActionCopy"

    // Interns the fifty names one after another, each waiting for its reply; the first
    // failure is returned and the rest are not requested.
    static std::expected<Atoms, error::X11Error> create(const connection::Connection& conn);

    // The names in interning order, and the field each one fills.
    struct Entry {
        std::string_view name;
        std::uint32_t Atoms::*field;
    };
    static const std::array<Entry, 50> entries;
};

}  // namespace tovik_x11::atoms
