/*
 * Turns OSC sequences into changes of Terminal state. osc_dispatch takes the split parameters,
 * picks a handler by the first one, and ends with the debug-build invariant check. It handles
 * titles (0, 2), the working directory (7), the hyperlink on the pen (8), clipboard requests
 * queued in clipboard_events (52) and prompt marks (133); it only traces any other command.
 * url_decode turns the percent escapes of the OSC 7 path back into characters.
 */
#include <charconv>

#include "platform/base64/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/util/utf8.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";

// An empty selection or "s" gives Both and "p" gives Primary. Any other letters, such as "c" or
// "pc", give Clipboard.
ClipboardSelection selection_of(std::string_view letters) {
    if (letters == "p") return ClipboardSelection::Primary;
    if (letters.empty() || letters == "s") return ClipboardSelection::Both;
    return ClipboardSelection::Clipboard;
}

// OSC 7: file://host/path keeps the path; anything else is the path itself.
void set_cwd(Terminal& t, std::string_view uri) {
    // Text that is not valid UTF-8 leaves the previous cwd unchanged.
    if (!util::is_valid_utf8(uri)) return;
    std::string_view path = uri;
    constexpr std::string_view scheme = "file://";
    if (uri.size() >= scheme.size() && uri.starts_with(scheme)) {
        const auto slash = uri.find('/', scheme.size());
        if (slash != std::string_view::npos) path = uri.substr(slash);
    }
    t.cwd = url_decode(path);
    if (t.trace_enabled()) KLOG_TRACE("CWD set to: Some({})", debug::quote_str(*t.cwd));
}

void hyperlink(Terminal& t, std::span<const std::string_view> params) {
    // Two parameters ("8;params" with no URI part) end the current link by setting the pen's id to
    // 0.
    if (params.size() == 2) {
        t.pen_attrs.hyperlink = 0;
        return;
    }
    if (params.size() < 3) return;
    const std::string_view uri = params[2];
    if (!util::is_valid_utf8(uri)) return;
    // An empty URI also ends the link. Any other URI is registered, and its id goes on the pen, so
    // the cells printed afterwards carry it until it changes.
    t.pen_attrs.hyperlink = uri.empty() ? 0 : t.register_hyperlink(std::string(uri));
}

// OSC 52. Logged by selection and byte count only: the payload may be a secret.
void clipboard(Terminal& t, std::string_view letters, std::string_view payload) {
    const ClipboardSelection selection = selection_of(letters);
    // "!" and "?" are requests rather than base64: they clear or query the selection.
    if (payload == "!") {
        t.clipboard_events.push_back(ClipboardEvent::Clear(selection));
        return;
    }
    if (payload == "?") {
        t.clipboard_events.push_back(ClipboardEvent::Query(selection));
        return;
    }
    KLOG_DEBUG("OSC 52: received base64 payload of {} bytes", payload.size());
    auto decoded = base64::decode(payload);
    // Bad base64 queues nothing, and the log gives only the size, never the text.
    if (!decoded) {
        KLOG_WARN("OSC 52: base64 decode failed ({} bytes payload): {}", payload.size(), decoded.error());
        return;
    }
    KLOG_DEBUG("OSC 52: decoded {} bytes of clipboard text", decoded->size());
    t.clipboard_events.push_back(ClipboardEvent::Set(std::move(*decoded), selection));
}

void prompt_mark(Terminal& t, std::span<const std::string_view> params) {
    // The caller has already checked that params[1] is exactly one character, so reading its first
    // byte stays in range. Only A changes state; B, C, D and other letters are at most traced.
    switch (params[1][0]) {
        case 'A':
            if (t.trace_enabled()) KLOG_TRACE("OSC 133;A - prompt ready");
            t.prompt_ready = true;
            break;
        case 'B':
            if (t.trace_enabled()) KLOG_TRACE("OSC 133;B - command start");
            break;
        case 'C':
            if (t.trace_enabled()) KLOG_TRACE("OSC 133;C - output start");
            break;
        case 'D':
            if (params.size() > 2 && util::is_valid_utf8(params[2]) && t.trace_enabled()) {
                KLOG_TRACE("OSC 133;D - command finished with code {}", params[2]);
            }
            break;
        default: break;
    }
}

}  // namespace

// The fallback return is reached only by a value outside the three enumerators.
std::string_view to_string(ClipboardSelection selection) {
    switch (selection) {
        case ClipboardSelection::Clipboard: return "Clipboard";
        case ClipboardSelection::Primary: return "Primary";
        case ClipboardSelection::Both: return "Both";
    }
    return "Clipboard";
}

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Walk whole UTF-8 characters so that "%" can only be an ASCII byte.
        const char ch = text[i];
        if (ch != '%') {
            out += ch;
            ++i;
            continue;
        }
        // The next two characters (fewer at the end), as a hexadecimal number.
        std::size_t taken = 0;
        // Characters are counted rather than bytes, using the lead byte's length, and j is clamped
        // at the end of the text. For "%é4" the two characters taken are "é" and "4", so the hex
        // parse fails and the text is copied through.
        std::size_t j = i + 1;
        while (taken < 2 && j < text.size()) {
            auto b = static_cast<unsigned char>(text[j]);
            std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
            j = std::min(text.size(), j + len);
            ++taken;
        }
        const std::string_view digits = text.substr(i + 1, j - i - 1);
        std::string_view number = digits;
        if (number.starts_with('+')) number.remove_prefix(1);
        unsigned value = 0;
        // Both characters must have been taken, and all of them must be hex. "%41" gives 0x41,
        // which is 'A'. "%4" at the end, or "%zz", is copied through unchanged with its '%'.
        bool ok = taken == 2 && !number.empty();
        if (ok) {
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 16);
            ok = ec == std::errc{} && end == number.data() + number.size();
        }
        if (ok) {
            util::append_utf8(out, static_cast<char32_t>(value));
        } else {
            out += '%';
            out += digits;
        }
        // i moves past everything taken, so the characters of a malformed escape are not scanned
        // again. For example, in "%%41" the digits are "%4", which is copied, and the following
        // "1" stays literal.
        i = j;
    }
    return out;
}

void Performer::osc_dispatch(std::span<const std::string_view> params, bool bell_terminated) {
    Terminal& t = term;
    // With no parameters the command is empty, so it falls to the unhandled branch.
    const std::string_view command = params.empty() ? std::string_view{} : params[0];
    if (t.trace_enabled()) {
        if (command == "52") {
            // Clipboard contents stay out of the log: the selection and the size only.
            KLOG_TRACE("osc: 52 selection={} payload of {} bytes bell={}",
                       params.size() > 1 ? debug::quote_str(params[1]) : "none",
                       params.size() > 2 ? params[2].size() : 0, bell_terminated);
        } else {
            KLOG_TRACE("osc: {} bell={}", debug::osc_params(params), bell_terminated);
        }
    }
    // 0 and 2 both set the title. A title that is not valid UTF-8 is ignored.
    if (command == "0" || command == "2") {
        if (params.size() > 1 && util::is_valid_utf8(params[1])) t.title = std::string(params[1]);
    } else if (command == "1") {
        // The icon name is not used.
    } else if (command == "7") {
        if (params.size() > 1) set_cwd(t, params[1]);
    } else if (command == "8") {
        hyperlink(t, params);
    } else if (command == "52") {
        // OSC 52 needs both the selection letters and the payload; with fewer parameters it does
        // nothing.
        if (params.size() > 2) clipboard(t, params[1], params[2]);
    } else if (command == "133") {
        // Only a single-letter mark reaches prompt_mark, which reads params[1][0] without a check
        // of its own.
        if (params.size() > 1 && params[1].size() == 1) prompt_mark(t, params);
    } else if (t.trace_enabled()) {
        KLOG_TRACE("unhandled OSC: {}", debug::osc_params(params));
    }
    // Every command, handled or not, is followed by this check.
    t.check_invariants("OSC");
}

}  // namespace kelvane::terminal
