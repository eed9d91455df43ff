// Key presses of the window.

#include "app/app.hpp"
#include "app/core/actions.hpp"
#include "app/core/keys.hpp"
#include "input/keyboard.hpp"
#include "platform/log/log.hpp"
#include "tovik_x11/keyboard.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

namespace {

// Typed characters never reach the log.
std::string key_log_form(Key key) {
    // Pressing a letter logs Char(..); other keys, such as Escape, log their debug form.
    return key.kind() == Key::Kind::Char ? std::string("Char(..)") : key.debug_string();
}

}  // namespace

// A key goes to the first taker among search mode, a bound action, a tab shortcut and the focused
// pane's terminal.
std::expected<void, Error> App::handle_key_press(std::uint16_t state, std::uint8_t keycode) {
    const Modifiers mods = tovik_x11::keyboard::modifiers_from_state(state);
    const Key key = tovik_x11::keyboard::key_from_keycode(keycode, mods);
    KLOG_DEBUG("Key press: {}, modifiers: ctrl={}, shift={}, alt={}", key_log_form(key), mods.ctrl, mods.shift,
               mods.alt);

    // Search mode takes every key, including those the prompt ignores, so nothing reaches bindings
    // or the pane.
    if (search_.active) {
        handle_search_key(key, mods);
        return {};
    }

    // A binding to Action::None counts as no binding and lets the key fall through.
    if (const config::Action* action = keybinds_->get(keybind_modifiers(mods), key_name(key));
        action != nullptr && action->kind() != config::Action::None) {
        return execute_action(*action);
    }

    if (auto shortcut = tab_shortcut(key, mods)) {
        switch (shortcut->kind) {
        case TabShortcut::Kind::Select: tab_manager_->switch_to_tab(shortcut->index); break;
        case TabShortcut::Kind::Previous: tab_manager_->prev_tab(); break;
        case TabShortcut::Kind::Next: tab_manager_->next_tab(); break;
        }
        keep_selection_in_focus();
        tab_manager_->mark_all_dirty();
        return {};
    }

    ui::pane::Pane* pane = tab_manager_->focused_pane_mut();
    // Without a focused pane, default modes still translate the key, so a typed key clears the
    // selection below even though nothing is written.
    const terminal::TerminalModes modes = pane != nullptr ? pane->terminal.modes : terminal::TerminalModes{};
    auto bytes = input::keyboard::KeyboardHandler::translate(key, mods, modes);
    if (!bytes || bytes->empty()) return {};
    // The selection is dropped only when the key produces bytes and both of its ends are set.
    if (selection_.start && selection_.end) {
        selection_.clear();
        selection_.selecting = false;
        if (pane != nullptr) pane->terminal.dirty = true;
    }
    if (pane == nullptr) return {};
    return settle_write(pane->pty.write_all(*bytes), pane->id, "typed input");
}

}  // namespace kelvane::app
