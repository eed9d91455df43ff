/*
 * Fills an `Atoms` record from the server. A fixed table pairs each atom name with the member it
 * goes into. `create` walks that table in order, interns each name over the given connection and
 * stores the returned id through the member pointer. The record is returned only once every name
 * has been interned.
 */
#include "tovik_x11/atoms.hpp"

namespace tovik_x11::atoms {

// The 50 in this type must match both the number of rows and the declaration in the header. Adding
// an atom means a new field, a new row here and a larger count in both places. Too few rows would
// leave trailing entries with an empty name and a null member pointer.
const std::array<Atoms::Entry, 50> Atoms::entries = {{
    {"WM_PROTOCOLS", &Atoms::wm_protocols},
    {"WM_DELETE_WINDOW", &Atoms::wm_delete_window},
    {"WM_TAKE_FOCUS", &Atoms::wm_take_focus},
    {"WM_NAME", &Atoms::wm_name},
    {"WM_CLASS", &Atoms::wm_class},
    {"WM_STATE", &Atoms::wm_state},
    {"WM_TRANSIENT_FOR", &Atoms::wm_transient_for},
    {"_NET_WM_NAME", &Atoms::net_wm_name},
    {"_NET_WM_WINDOW_TYPE", &Atoms::net_wm_window_type},
    {"_NET_WM_WINDOW_TYPE_NORMAL", &Atoms::net_wm_window_type_normal},
    {"_NET_WM_WINDOW_TYPE_DIALOG", &Atoms::net_wm_window_type_dialog},
    {"_NET_WM_WINDOW_TYPE_UTILITY", &Atoms::net_wm_window_type_utility},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", &Atoms::net_wm_window_type_popup_menu},
    {"_NET_WM_WINDOW_TYPE_SPLASH", &Atoms::net_wm_window_type_splash},
    {"_NET_WM_STATE", &Atoms::net_wm_state},
    {"_NET_WM_STATE_ABOVE", &Atoms::net_wm_state_above},
    {"_NET_WM_STATE_STICKY", &Atoms::net_wm_state_sticky},
    {"_NET_WM_STATE_FULLSCREEN", &Atoms::net_wm_state_fullscreen},
    {"_NET_WM_STATE_FOCUSED", &Atoms::net_wm_state_focused},
    {"_NET_WM_STATE_MODAL", &Atoms::net_wm_state_modal},
    {"_NET_ACTIVE_WINDOW", &Atoms::net_active_window},
    {"_NET_WM_PID", &Atoms::net_wm_pid},
    {"_NET_FRAME_EXTENTS", &Atoms::net_frame_extents},
    {"CLIPBOARD", &Atoms::clipboard},
    {"PRIMARY", &Atoms::primary},
    {"TARGETS", &Atoms::targets},
    {"UTF8_STRING", &Atoms::utf8_string},
    {"TEXT", &Atoms::text},
    {"text/uri-list", &Atoms::text_uri_list},
    {"x-special/gnome-copied-files", &Atoms::x_special_gnome_copied_files},
    {"text/plain", &Atoms::text_plain},
    {"text/plain;charset=utf-8", &Atoms::text_plain_charset_utf8},
    {"MULTIPLE", &Atoms::multiple},
    {"INCR", &Atoms::incr},
    {"application/x-kde-cutselection", &Atoms::application_x_kde_cutselection},
    {"x-special/URI", &Atoms::x_special_uri},
    {"TIMESTAMP", &Atoms::timestamp},
    {"CARDINAL", &Atoms::cardinal},
    {"STRING", &Atoms::string},
    {"ATOM", &Atoms::atom},
    {"WINDOW", &Atoms::window},
    {"XdndAware", &Atoms::xdnd_aware},
    {"XdndEnter", &Atoms::xdnd_enter},
    {"XdndPosition", &Atoms::xdnd_position},
    {"XdndStatus", &Atoms::xdnd_status},
    {"XdndLeave", &Atoms::xdnd_leave},
    {"XdndDrop", &Atoms::xdnd_drop},
    {"XdndFinished", &Atoms::xdnd_finished},
    {"XdndSelection", &Atoms::xdnd_selection},
    {"XdndActionCopy", &Atoms::xdnd_action_copy},
}};

std::expected<Atoms, error::X11Error> Atoms::create(const connection::Connection& conn) {
    Atoms atoms;
    for (const auto& entry : entries) {
        // Passing false asks the server to create any name it does not yet know, so a name no
        // client has used still gets an id.
        auto atom = conn.intern_atom(entry.name, false);
        if (!atom) {
            return std::unexpected(atom.error());
        }
        // Assigns through a pointer to member: for the first row this sets `atoms.wm_protocols`.
        atoms.*entry.field = *atom;
    }
    return atoms;
}

}  // namespace tovik_x11::atoms
