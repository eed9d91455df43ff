#pragma once

// The parts of the key actions that are plain arithmetic: the view scrolls, the
// font-size steps and the split-ratio steps.

#include <optional>

#include "config/keybinds.hpp"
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

}  // namespace kelvane::app
