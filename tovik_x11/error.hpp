#pragma once

// `X11Error`: the toolkit's failures (connecting, a lost connection, protocol errors,
// failed replies), each with its fixed text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "platform/error/error.hpp"

namespace tovik_x11::error {

// Why libxcb shut a connection down (its xcb_connection_has_error codes).
struct ConnectionError {
    int code = XCB_CONN_ERROR;

    // The error the connection is in; 0 when it is healthy.
    static int code_of(xcb_connection_t* conn) { return xcb_connection_has_error(conn); }

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const ConnectionError&) const = default;
};

// A failed connect: the code and the display name that was tried ("" when DISPLAY was unset).
struct ConnectError {
    int code = XCB_CONN_ERROR;
    std::string display;

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const ConnectError&) const = default;
};

// An X error reply.
struct XProtocolError {
    std::uint8_t error_code = 0;
    std::uint16_t sequence = 0;
    std::uint32_t resource_id = 0;
    std::uint16_t minor_code = 0;
    std::uint8_t major_code = 0;

    static XProtocolError from(const xcb_generic_error_t& e);

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const XProtocolError&) const = default;
};

// The failure of waiting for a reply: an X error reply or a broken connection.
struct ReplyError {
    std::variant<ConnectionError, XProtocolError> error;

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const ReplyError&) const = default;
};

// The failure of allocating a resource id: ids exhausted or a broken connection.
struct ReplyOrIdError {
    struct IdsExhausted {
        bool operator==(const IdsExhausted&) const = default;
    };
    std::variant<IdsExhausted, ConnectionError> error;

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const ReplyOrIdError&) const = default;
};

// The toolkit's failures, one fixed display text per variant; the wrapped client
// error, when there is one, is printed after the text and is the error's source.
class X11Error {
public:
    enum class Kind : std::uint8_t {
        ConnectionFailed,
        Connection,
        Reply,
        ReplyOrId,
        NoScreens,
        InvalidScreen,
        WindowCreationFailed,
        ColormapCreationFailed,
        NoVisual,
        KeyboardGrabFailed,
        PointerGrabFailed,
        RandRNotAvailable,
        AtomNotFound,
    };

    static X11Error ConnectionFailed(ConnectError e) { return X11Error(Kind::ConnectionFailed, std::move(e)); }
    static X11Error Connection(ConnectionError e) { return X11Error(Kind::Connection, e); }
    static X11Error Reply(ReplyError e) { return X11Error(Kind::Reply, e); }
    static X11Error ReplyOrId(ReplyOrIdError e) { return X11Error(Kind::ReplyOrId, e); }
    static X11Error NoScreens() { return X11Error(Kind::NoScreens, std::monostate{}); }
    static X11Error InvalidScreen(std::uint64_t screen) { return X11Error(Kind::InvalidScreen, screen); }
    static X11Error WindowCreationFailed() { return X11Error(Kind::WindowCreationFailed, std::monostate{}); }
    static X11Error ColormapCreationFailed() { return X11Error(Kind::ColormapCreationFailed, std::monostate{}); }
    static X11Error NoVisual(std::uint8_t depth) { return X11Error(Kind::NoVisual, depth); }
    static X11Error KeyboardGrabFailed() { return X11Error(Kind::KeyboardGrabFailed, std::monostate{}); }
    static X11Error PointerGrabFailed() { return X11Error(Kind::PointerGrabFailed, std::monostate{}); }
    static X11Error RandRNotAvailable() { return X11Error(Kind::RandRNotAvailable, std::monostate{}); }
    static X11Error AtomNotFound(std::string name) { return X11Error(Kind::AtomNotFound, std::move(name)); }

    // `Connection` with the error the connection is in.
    static X11Error from_connection(xcb_connection_t* conn) {
        int code = ConnectionError::code_of(conn);
        return Connection(ConnectionError{code != 0 ? code : XCB_CONN_ERROR});
    }
    // `Reply` for a reply that did not come: the X error when there is one, else the connection's state.
    static X11Error from_reply(xcb_connection_t* conn, const xcb_generic_error_t* e);

    Kind kind() const { return kind_; }

    // Payloads; null or none for the other variants.
    const ConnectError* connect_error() const { return std::get_if<ConnectError>(&payload_); }
    const ConnectionError* connection_error() const { return std::get_if<ConnectionError>(&payload_); }
    const ReplyError* reply_error() const { return std::get_if<ReplyError>(&payload_); }
    const ReplyOrIdError* reply_or_id_error() const { return std::get_if<ReplyOrIdError>(&payload_); }
    std::optional<std::uint64_t> screen() const;
    std::optional<std::uint8_t> depth() const;
    const std::string* atom_name() const { return std::get_if<std::string>(&payload_); }

    // "invalid screen number: 2", "X11 connection error: ...".
    std::string to_string() const;
    // "InvalidScreen(2)", "AtomNotFound(\"FOO\")", "NoScreens".
    std::string debug_string() const;
    // The wrapped client error's text, for the variants that wrap one.
    std::optional<std::string> source_text() const;

    kelvane::Error to_error() const;

    bool operator==(const X11Error&) const = default;

private:
    using Payload = std::variant<std::monostate, ConnectError, ConnectionError, ReplyError, ReplyOrIdError,
                                 std::uint64_t, std::uint8_t, std::string>;
    X11Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

const char* kind_name(X11Error::Kind kind);

}  // namespace tovik_x11::error

template <>
struct fmt::formatter<tovik_x11::error::X11Error> : fmt::formatter<std::string> {
    auto format(const tovik_x11::error::X11Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
