#include <algorithm>

#include "platform/log/log.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
}

// C0 controls.
void Performer::execute(std::uint8_t byte) {
    Terminal& t = term;
    if (t.trace_enabled()) KLOG_TRACE("execute: 0x{:02x}", byte);
    switch (byte) {
        case 0x07: t.bell = true; break;  // BEL
        case 0x08:                        // BS
            if (t.cursor_col >= t.cols) {
                t.cursor_col = t.cols == 0 ? 0 : t.cols - 1;
            } else if (t.cursor_col > 0) {
                --t.cursor_col;
            }
            break;
        case 0x09: {  // HT
            const std::size_t last = t.cols == 0 ? 0 : t.cols - 1;
            std::size_t col = last;
            if (t.cursor_col < t.cols) {
                for (std::size_t c = t.cursor_col + 1; c < t.tab_stops.size(); ++c) {
                    if (t.tab_stops[c]) {
                        col = std::min(c, last);
                        break;
                    }
                }
            }
            t.cursor_col = col;
            break;
        }
        case 0x0a:  // LF
        case 0x0b:  // VT
        case 0x0c:  // FF
            t.line_feed();
            break;
        case 0x0d: t.cursor_col = 0; break;  // CR
        default: break;
    }
}

}  // namespace kelvane::terminal
