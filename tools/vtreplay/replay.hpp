#pragma once

#include <nlohmann/json.hpp>

#include "terminal/terminal.hpp"

namespace kelvane::vtreplay {

// The terminal's state as the JSON object that vtreplay prints; `cells` adds every
// screen cell that differs from the blank cell.
nlohmann::ordered_json state(const terminal::Terminal& term, bool cells);

}  // namespace kelvane::vtreplay
