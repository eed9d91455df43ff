/*
 * Renders the toolkit's X11 errors as text in two forms: `to_string` gives a sentence for people,
 * and `debug_string` gives a variant-name form such as "Reply(ConnectionError(StreamError))".
 * libxcb connection codes map through two switch tables, and protocol errors name their code from
 * a table of core error names. The wrapper errors `ReplyError` and `ReplyOrIdError` pass the work
 * to whichever alternative they hold. `X11Error` keeps a kind plus a payload or nested error.
 * `source_text` exposes the nested error's sentence, which `to_string` appends and `to_error`
 * attaches as a cause.
 */
#include "tovik_x11/error.hpp"

#include <array>

#include "platform/util/text.hpp"

namespace tovik_x11::error {

namespace {

// Unrecognised codes land on the default, so any int gives a name.
const char* connection_code_name(int code) {
    switch (code) {
    case XCB_CONN_ERROR: return "StreamError";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "UnsupportedExtension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "InsufficientMemory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "MaximumRequestLengthExceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "DisplayParsingError";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "InvalidScreen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "FdPassingFailed";
    default: return "UnknownError";
    }
}

// The sentence forms of the same codes, used by the `to_string` methods in this file.
const char* connection_code_text(int code) {
    switch (code) {
    case XCB_CONN_ERROR: return "the connection to the X server broke (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server does not support a needed extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "not enough memory for the X connection";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request exceeded the X server's maximum request length";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X server has no screen matching the display name";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor to the X server failed";
    default: return "unknown X connection error";
    }
}

// Indexed by the protocol error code. Slot 0 is empty because code 0 has no name here, and codes
// 18 and up have no entry.
constexpr std::array<const char*, 18> core_error_names = {
    "", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom", "BadCursor", "BadFont", "BadMatch",
    "BadDrawable", "BadAccess", "BadAlloc", "BadColormap", "BadGContext", "BadIDChoice", "BadName", "BadLength",
    "BadImplementation",
};

}  // namespace

std::string ConnectionError::to_string() const { return connection_code_text(code); }

std::string ConnectionError::debug_string() const { return connection_code_name(code); }

std::string ConnectError::to_string() const {
    switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
        // `Connection::connect` leaves the display empty when neither a name nor DISPLAY was
        // given, so an empty display here means there was nothing to parse.
        if (display.empty()) {
            return "no display name given and DISPLAY is empty or not set";
        }
        return fmt::format("cannot parse display name \"{}\"", display);
    case XCB_CONN_ERROR:
        return fmt::format("cannot open display \"{}\": no X server answered or it refused the connection", display);
    default: return fmt::format("cannot open display \"{}\": {}", display, connection_code_text(code));
    }
}

std::string ConnectError::debug_string() const {
    return fmt::format("ConnectError {{ kind: {}, display: {} }}", connection_code_name(code), kelvane::util::quote_text(display));
}

XProtocolError XProtocolError::from(const xcb_generic_error_t& e) {
    return XProtocolError{e.error_code, e.sequence, e.resource_id, e.minor_code, e.major_code};
}

std::string XProtocolError::to_string() const {
    // Code 0 and codes beyond the table print as the number: code 3 gives "BadWindow", while code
    // 150 gives "error 150".
    std::string name = error_code < core_error_names.size() && error_code != 0
                           ? core_error_names[error_code]
                           : fmt::format("error {}", error_code);
    // For example "X11 error BadWindow (3) for request 12.0 on resource 0x400001 (sequence 7)",
    // with the major and minor codes joined by a dot.
    return fmt::format("X11 error {} ({}) for request {}.{} on resource 0x{:x} (sequence {})", name, error_code,
                       major_code, minor_code, resource_id, sequence);
}

std::string XProtocolError::debug_string() const {
    return fmt::format("X11Error {{ error_code: {}, sequence: {}, resource_id: {}, major_code: {}, minor_code: {} }}",
                       error_code, sequence, resource_id, major_code, minor_code);
}

std::string ReplyError::to_string() const {
    // Both alternatives have `to_string`, so the visit needs no branch per type.
    return std::visit([](const auto& e) { return e.to_string(); }, error);
}

std::string ReplyError::debug_string() const {
    // A connection error is wrapped in its alternative's name, while a protocol error prints its
    // own "X11Error { ... }" form.
    if (const auto* c = std::get_if<ConnectionError>(&error)) {
        return "ConnectionError(" + c->debug_string() + ")";
    }
    return std::get<XProtocolError>(error).debug_string();
}

std::string ReplyOrIdError::to_string() const {
    if (const auto* c = std::get_if<ConnectionError>(&error)) {
        return c->to_string();
    }
    // The only other alternative is `IdsExhausted`, which carries no data.
    return "X11 resource ids are exhausted";
}

std::string ReplyOrIdError::debug_string() const {
    if (const auto* c = std::get_if<ConnectionError>(&error)) {
        return "ConnectionError(" + c->debug_string() + ")";
    }
    return "IdsExhausted";
}

X11Error X11Error::from_reply(xcb_connection_t* conn, const xcb_generic_error_t* e) {
    if (e != nullptr) {
        return Reply(ReplyError{XProtocolError::from(*e)});
    }
    int code = ConnectionError::code_of(conn);
    // A missing reply with no X error and no recorded connection code is still reported as a
    // stream error, so the result always carries a nonzero code.
    return Reply(ReplyError{ConnectionError{code != 0 ? code : XCB_CONN_ERROR}});
}

std::optional<std::uint64_t> X11Error::screen() const {
    // The payload is a variant. This gives a value only when the variant holds a `uint64_t`, which
    // `to_string` and `debug_string` expect for `InvalidScreen`.
    if (const auto* s = std::get_if<std::uint64_t>(&payload_)) {
        return *s;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> X11Error::depth() const {
    if (const auto* d = std::get_if<std::uint8_t>(&payload_)) {
        return *d;
    }
    return std::nullopt;
}

const char* kind_name(X11Error::Kind kind) {
    switch (kind) {
    case X11Error::Kind::ConnectionFailed: return "ConnectionFailed";
    case X11Error::Kind::Connection: return "Connection";
    case X11Error::Kind::Reply: return "Reply";
    case X11Error::Kind::ReplyOrId: return "ReplyOrId";
    case X11Error::Kind::NoScreens: return "NoScreens";
    case X11Error::Kind::InvalidScreen: return "InvalidScreen";
    case X11Error::Kind::WindowCreationFailed: return "WindowCreationFailed";
    case X11Error::Kind::ColormapCreationFailed: return "ColormapCreationFailed";
    case X11Error::Kind::NoVisual: return "NoVisual";
    case X11Error::Kind::KeyboardGrabFailed: return "KeyboardGrabFailed";
    case X11Error::Kind::PointerGrabFailed: return "PointerGrabFailed";
    case X11Error::Kind::RandRNotAvailable: return "RandRNotAvailable";
    case X11Error::Kind::AtomNotFound: return "AtomNotFound";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "?";
}

std::optional<std::string> X11Error::source_text() const {
    // Only the four kinds that wrap another error have source text. `to_string` dereferences it
    // for three of them without a check.
    switch (kind_) {
    case Kind::ConnectionFailed: return connect_error()->to_string();
    case Kind::Connection: return connection_error()->to_string();
    case Kind::Reply: return reply_error()->to_string();
    case Kind::ReplyOrId: return reply_or_id_error()->to_string();
    default: return std::nullopt;
    }
}

std::string X11Error::to_string() const {
    switch (kind_) {
    // Unlike the other wrapping kinds, this sentence leaves the cause out; the cause reaches the
    // reader through `to_error`.
    case Kind::ConnectionFailed: return "failed to connect to X11 display";
    case Kind::Connection: return "X11 connection error: " + *source_text();
    case Kind::Reply: return "X11 reply error: " + *source_text();
    case Kind::ReplyOrId: return "X11 reply or ID error: " + *source_text();
    case Kind::NoScreens: return "no screens available";
    case Kind::InvalidScreen: return fmt::format("invalid screen number: {}", *screen());
    case Kind::WindowCreationFailed: return "failed to create window";
    case Kind::ColormapCreationFailed: return "failed to create colormap";
    case Kind::NoVisual: return fmt::format("no visual found with depth {}", *depth());
    case Kind::KeyboardGrabFailed: return "failed to grab keyboard";
    case Kind::PointerGrabFailed: return "failed to grab pointer";
    case Kind::RandRNotAvailable: return "RandR extension not available";
    case Kind::AtomNotFound: return "atom not found: " + *atom_name();
    }
    return "?";
}

std::string X11Error::debug_string() const {
    std::string name = kind_name(kind_);
    switch (kind_) {
    case Kind::ConnectionFailed: return name + "(" + connect_error()->debug_string() + ")";
    case Kind::Connection: return name + "(" + connection_error()->debug_string() + ")";
    case Kind::Reply: return name + "(" + reply_error()->debug_string() + ")";
    case Kind::ReplyOrId: return name + "(" + reply_or_id_error()->debug_string() + ")";
    // Kinds with a payload print it in parentheses, as "InvalidScreen(2)" or "NoVisual(24)". Kinds
    // without data print the bare name.
    case Kind::InvalidScreen: return fmt::format("{}({})", name, *screen());
    case Kind::NoVisual: return fmt::format("{}({})", name, *depth());
    case Kind::AtomNotFound: return name + "(" + kelvane::util::quote_text(*atom_name()) + ")";
    default: return name;
    }
}

kelvane::Error X11Error::to_error() const {
    // With a source, two messages are chained: this kind's sentence on top and the nested error's
    // sentence as its cause. For `Reply`, `Connection` and `ReplyOrId` the top sentence already
    // contains the cause text as well.
    if (auto source = source_text()) {
        return kelvane::Error(to_string(), kelvane::Error(*source));
    }
    return kelvane::Error(to_string());
}

}  // namespace tovik_x11::error
