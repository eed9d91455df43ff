/*
 * Checks each `X11Error` variant's display text, debug form and whether it carries a source. Fmt
 * formatting and the conversion to the general error must agree with `to_string`. The other tests
 * check how reports print the wrapped cause through added context, and how `from_reply` builds a
 * Reply from a raw xcb error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "tovik_x11/error.hpp"

using namespace tovik_x11::error;

namespace {

// `has_source` says whether the general error carries a cause. It is true for just the variants
// that wrap a client error.
struct Case {
    X11Error error;
    const char* text;
    const char* debug;
    bool has_source;
};

}  // namespace

TEST(X11Error, DisplayAndDebugForms) {
    // The fields are given in declaration order: error 5, sequence 12, resource 0x1234, minor 0,
    // major 16. The text prints the request as major.minor "16.0" and the resource in hex, while
    // the debug form shows 0x1234 as decimal 4660.
    const XProtocolError bad_atom{5, 12, 0x1234, 0, 16};
    const Case cases[] = {
        {X11Error::ConnectionFailed(ConnectError{XCB_CONN_ERROR, ":7"}), "failed to connect to X11 display",
         "ConnectionFailed(ConnectError { kind: StreamError, display: \":7\" })", true},
        {X11Error::Connection(ConnectionError{XCB_CONN_ERROR}),
         "X11 connection error: the connection to the X server broke (socket, pipe or stream error)",
         "Connection(StreamError)", true},
        {X11Error::Reply(ReplyError{bad_atom}),
         "X11 reply error: X11 error BadAtom (5) for request 16.0 on resource 0x1234 (sequence 12)",
         "Reply(X11Error { error_code: 5, sequence: 12, resource_id: 4660, major_code: 16, minor_code: 0 })", true},
        {X11Error::Reply(ReplyError{ConnectionError{XCB_CONN_CLOSED_MEM_INSUFFICIENT}}),
         "X11 reply error: not enough memory for the X connection", "Reply(ConnectionError(InsufficientMemory))",
         true},
        {X11Error::ReplyOrId(ReplyOrIdError{ReplyOrIdError::IdsExhausted{}}),
         "X11 reply or ID error: X11 resource ids are exhausted", "ReplyOrId(IdsExhausted)", true},
        {X11Error::NoScreens(), "no screens available", "NoScreens", false},
        {X11Error::InvalidScreen(2), "invalid screen number: 2", "InvalidScreen(2)", false},
        {X11Error::WindowCreationFailed(), "failed to create window", "WindowCreationFailed", false},
        {X11Error::ColormapCreationFailed(), "failed to create colormap", "ColormapCreationFailed", false},
        {X11Error::NoVisual(32), "no visual found with depth 32", "NoVisual(32)", false},
        {X11Error::KeyboardGrabFailed(), "failed to grab keyboard", "KeyboardGrabFailed", false},
        {X11Error::PointerGrabFailed(), "failed to grab pointer", "PointerGrabFailed", false},
        {X11Error::RandRNotAvailable(), "RandR extension not available", "RandRNotAvailable", false},
        {X11Error::AtomNotFound("MY_ATOM"), "atom not found: MY_ATOM", "AtomNotFound(\"MY_ATOM\")", false},
    };
    // Four views of one error are compared: to_string, fmt formatting, the debug form and the
    // general error's message.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        kelvane::Error general = c.error;
        EXPECT_EQ(general.message(), c.text);
        EXPECT_EQ(general.source() != nullptr, c.has_source) << c.debug;
    }
}

TEST(X11Error, WrappedErrorIsPrintedAndIsTheSource) {
    // An empty display with the parse-error code gives the unset-DISPLAY text as the cause.
    kelvane::Error failed = X11Error::ConnectionFailed(ConnectError{XCB_CONN_CLOSED_PARSE_ERR, ""});
    EXPECT_EQ(failed.report(),
              "Error: failed to connect to X11 display\n\nCaused by:\n"
              "    no display name given and DISPLAY is empty or not set\n");

    kelvane::Error lost = X11Error::Connection(ConnectionError{XCB_CONN_ERROR});
    ASSERT_NE(lost.source(), nullptr);
    // The message is the fixed prefix followed by the wrapped cause's own message.
    EXPECT_EQ(lost.message(), "X11 connection error: " + lost.source()->message());

    // Wrapping again keeps the whole chain.
    auto report = lost.context("main loop failed").report();
    // Adding context makes the X11 error the first numbered cause in the report.
    EXPECT_NE(report.find("Caused by:\n    0: X11 connection error: "), std::string::npos) << report;
}

TEST(X11Error, ReplyFromXcbError) {
    xcb_generic_error_t e{};
    e.error_code = 3;
    e.resource_id = 0x400001;
    e.major_code = 4;
    // A null connection is enough here because an X error is present. The zeroed struct leaves
    // sequence 0 and minor 0, which prints as request 4.0.
    auto err = X11Error::from_reply(nullptr, &e);
    ASSERT_EQ(err.kind(), X11Error::Kind::Reply);
    const auto* x = std::get_if<XProtocolError>(&err.reply_error()->error);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->error_code, 3);
    EXPECT_EQ(err.to_string(), "X11 reply error: X11 error BadWindow (3) for request 4.0 on resource 0x400001 (sequence 0)");
}
