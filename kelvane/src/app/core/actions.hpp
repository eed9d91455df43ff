#pragma once

// The key actions that need no window: tabs, panes, the focused pane's view and
// input; their arithmetic (view scrolls, font-size and split-ratio steps); and what
// a write to a pane means for the main loop.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands.hpp"
#include "config/keybinds.hpp"
#include "platform/error/error.hpp"
#include "pty/unix.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::app {

// The font sizes the size actions keep to, in points.
inline constexpr float min_font_size = 6.0f;
inline constexpr float max_font_size = 72.0f;

// Applies a scroll action to the terminal's shown grid and marks it dirty. False
// (and nothing changed) for an action that is not a scroll.
bool scroll_view(const config::keybinds::Action& action, terminal::Terminal& terminal);

// The size an increase, decrease or reset action asks for; none for other actions.
std::optional<float> font_size_for(const config::keybinds::Action& action, float current, float configured);

// The signed change of the split ratio for a resize action: at least 0.01, negative
// towards up and left; none for other actions.
std::optional<float> resize_delta(const config::keybinds::Action& action);

// Runs an action on the tabs and panes (tabs, splits, focus, pane sizes, scrolling,
// terminal reset, clearing the scrollback, sending bytes or text). False, and
// nothing done, for the actions that need the window, the search or Lua.
std::expected<bool, Error> execute_pane_action(CommandTarget& target, const config::keybinds::Action& action);

// What a write of `what` (typed input, a paste, ...) to pane `pane` means for the main
// loop. A refusal (the pane's queue is full, or its program has ended) is no fault of
// the terminal: it is logged at ERROR once per burst and the loop goes on. Any other
// failure of the write is returned and ends the loop.
std::expected<void, Error> settle_write(const pty::unix::Pty::Written& written, ui::split::PaneId pane,
                                        std::string_view what);

// The bytes of a paste: the text without paste markers, between the start and end
// markers in bracketed-paste mode. One write, so that it is admitted or refused whole.
std::string paste_bytes(std::string_view text, bool bracketed);

}  // namespace kelvane::app
