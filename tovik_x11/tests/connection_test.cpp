/*
 * Exercises `Connection` against live X servers. The tests cover connect failures with and without
 * DISPLAY, screen-number checks, the screen record and the logged request limit, and atom
 * interning. They also cover shared ownership through `clone` and the errors a connection gives
 * once its socket is shut. Most tests use `probe::bare_display()`, and some also use a separate
 * `probe` client to see the server's state independently. `EnvOverride` changes DISPLAY for one
 * scope so the no-argument `connect()` path can be driven.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"
#include "tovik_x11/atoms.hpp"
#include "tovik_x11/connection.hpp"
#include "tovik_x11/window.hpp"
#include "x11_probe.hpp"

using tovik_x11::atoms::Atoms;
using tovik_x11::connection::Connection;
using tovik_x11::error::X11Error;

namespace {

// Sets or unsets an environment variable for one scope.
class EnvOverride {
public:
    // The old value is captured before the change so the destructor can put it back. A null
    // `value` unsets the variable instead of setting it.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the override; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Connect, FailuresGiveConnectionFailed) {
    {
        EnvOverride no_display("DISPLAY", nullptr);
        auto conn = Connection::connect();
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind(), X11Error::Kind::ConnectionFailed);
        // Converting to the general error makes the variant's fixed text the message and puts the
        // wrapped cause under "Caused by" in the report.
        kelvane::Error general = conn.error();
        EXPECT_EQ(general.report(),
                  "Error: failed to connect to X11 display\n\nCaused by:\n"
                  "    no display name given and DISPLAY is empty or not set\n");
    }
    struct Case {
        const char* display;
        const char* source;
    };
    const Case cases[] = {
        // No server listens on this display.
        {":59999", "cannot open display \":59999\": no X server answered or it refused the connection"},
        {"not a display", "cannot parse display name \"not a display\""},
    };
    // Each failing display yields the same fixed text, and only the wrapped source text tells the
    // cases apart.
    for (const auto& c : cases) {
        auto conn = Connection::connect(c.display);
        ASSERT_FALSE(conn) << c.display;
        EXPECT_EQ(conn.error().to_string(), "failed to connect to X11 display");
        EXPECT_EQ(conn.error().source_text(), c.source);
    }
    {
        // DISPLAY names the unreachable display when no name is given.
        EnvOverride unreachable("DISPLAY", ":59999");
        auto conn = Connection::connect();
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind(), X11Error::Kind::ConnectionFailed);
        EXPECT_NE(conn.error().source_text()->find("\":59999\""), std::string::npos);
    }
}

TEST(Connect, ScreenBeyondTheServersIsInvalid) {
    // The bare display is expected to have only screen 0, so screens 1 and 7 are rejected. The
    // number is taken from the display string's last character, which works because both are
    // single digits.
    for (const std::string& display : {probe::bare_display() + ".1", probe::bare_display() + ".7"}) {
        auto conn = Connection::connect(display);
        ASSERT_FALSE(conn) << display;
        EXPECT_EQ(conn.error().kind(), X11Error::Kind::InvalidScreen);
        std::string number = display.substr(display.size() - 1);
        EXPECT_EQ(conn.error().to_string(), "invalid screen number: " + number);
        EXPECT_EQ(conn.error().debug_string(), "InvalidScreen(" + number + ")");
    }
    EnvOverride env("DISPLAY", (probe::bare_display() + ".1").c_str());
    auto conn = Connection::connect();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().to_string(), "invalid screen number: 1");
}

TEST(Connect, HoldsTheScreenRecordAndLogsTheRequestLimit) {
    // The log goes to a private temporary file. Logging is uninstalled before the file is read
    // back, so no later output mixes in.
    char path[] = "/tmp/tovik-x11-log.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("tovik_x11=debug")));
    auto conn = Connection::connect(probe::bare_display() + ".0");
    kelvane::log::uninstall();
    std::stringstream log;
    log << std::ifstream(path).rdbuf();
    ::unlink(path);
    ASSERT_TRUE(conn) << conn.error().to_string();

    // Xvfb offers BIG-REQUESTS: 4194303 four-byte units.
    EXPECT_NE(log.str().find("DEBUG tovik_x11::connection: X11 maximum request bytes: 16777212 (16.777212 MB)\n"),
              std::string::npos)
        << log.str();

    // These values assume the bare display is an Xvfb screen of 1280x1024 at depth 24 that also
    // offers a 32-bit TrueColor visual.
    const auto& screen = conn->screen();
    EXPECT_EQ(conn->screen_num(), 0U);
    EXPECT_EQ(screen.width_in_pixels, 1280);
    EXPECT_EQ(screen.height_in_pixels, 1024);
    EXPECT_EQ(screen.root_depth, 24);
    EXPECT_NE(screen.root, 0U);
    EXPECT_NE(screen.root_visual, 0U);
    bool root_visual_listed = false;
    bool argb = false;
    // Scans every allowed depth: the root visual must appear under depth 24, and some depth-32
    // visual must be TrueColor.
    for (const auto& depth : screen.allowed_depths) {
        for (const auto& v : depth.visuals) {
            root_visual_listed |= depth.depth == 24 && v.visual_id == screen.root_visual;
            argb |= depth.depth == 32 && v.class_ == XCB_VISUAL_CLASS_TRUE_COLOR;
        }
    }
    EXPECT_TRUE(root_visual_listed);
    EXPECT_TRUE(argb);
}

TEST(Connection, InternAtom) {
    auto conn = probe::connect_or_die(probe::bare_display());
    std::string name = "_TOVIK_TEST_" + std::to_string(::getpid());

    // The name includes the process id so it is not already interned. Asked for with the second
    // argument true, the lookup must fail with AtomNotFound.
    auto missing = conn.intern_atom(name, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), X11Error::Kind::AtomNotFound);
    EXPECT_EQ(missing.error().to_string(), "atom not found: " + name);

    auto created = conn.intern_atom(name, false);
    ASSERT_TRUE(created);
    EXPECT_NE(*created, 0U);
    EXPECT_EQ(conn.intern_atom(name, true), created);
    EXPECT_EQ(conn.intern_atom("WM_NAME", false), std::uint32_t{XCB_ATOM_WM_NAME});

    // A name too long for the request is refused, not interned cut short.
    std::string huge(0x10000 + 4, 'A');
    auto refused = conn.intern_atom(huge, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), X11Error::Kind::Connection);
    EXPECT_EQ(conn.intern_atom(huge.substr(0, 4), true).error().kind(), X11Error::Kind::AtomNotFound);
    EXPECT_TRUE(conn.check());
}

TEST(Connection, CloneOutlivesTheOriginal) {
    // Held in an optional so the original can be destroyed partway through while the clone carries
    // on.
    auto original = std::make_optional(probe::connect_or_die(probe::bare_display()));
    Connection clone = original->clone();
    EXPECT_EQ(clone.xcb(), original->xcb());
    // Both values share one xcb connection, so the count stays 2 until the original is reset.
    EXPECT_EQ(clone.use_count(), 2);
    EXPECT_EQ(clone.screen().root, original->screen().root);
    original.reset();
    EXPECT_EQ(clone.use_count(), 1);
    EXPECT_TRUE(clone.intern_atom("PRIMARY", false));
    EXPECT_TRUE(clone.flush());
}

TEST(Connection, PollOnAnIdleConnectionReturnsNone) {
    auto conn = probe::connect_or_die(probe::bare_display());
    // The outer result succeeds and holds an empty optional, meaning no event was queued.
    auto event = conn.poll_event();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->has_value());
}

TEST(Connection, LostConnectionGivesConnectionAndReplyErrors) {
    auto conn = probe::connect_or_die(probe::bare_display());
    // Shutting the socket down under libxcb breaks the connection without closing the descriptor.
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_RDWR), 0);

    // The first request that needs a reply meets the break while waiting for it. The failure is
    // therefore a Reply error wrapping a ConnectionError.
    auto atom = conn.intern_atom("WM_NAME", false);
    ASSERT_FALSE(atom);
    EXPECT_EQ(atom.error().kind(), X11Error::Kind::Reply);
    EXPECT_TRUE(std::holds_alternative<tovik_x11::error::ConnectionError>(atom.error().reply_error()->error));

    // From here on the connection is already in error, so calls report Connection directly,
    // including the second intern_atom. generate_id reports through ReplyOrId instead.
    EXPECT_EQ(conn.flush().error().kind(), X11Error::Kind::Connection);
    EXPECT_EQ(conn.poll_event().error().kind(), X11Error::Kind::Connection);
    EXPECT_EQ(conn.wait_event().error().kind(), X11Error::Kind::Connection);
    EXPECT_EQ(conn.generate_id().error().kind(), X11Error::Kind::ReplyOrId);
    EXPECT_EQ(conn.intern_atom("WM_NAME", false).error().kind(), X11Error::Kind::Connection);

    auto atoms = Atoms::create(conn);
    ASSERT_FALSE(atoms);
    EXPECT_EQ(atoms.error().kind(), X11Error::Kind::Connection);
    auto window = tovik_x11::window::Window::create(conn, {});
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().kind(), X11Error::Kind::Connection);
}

TEST(Atoms, FiftyNamesInTheirOrder) {
    auto conn = probe::connect_or_die(probe::bare_display());
    auto atoms = Atoms::create(conn);
    ASSERT_TRUE(atoms) << atoms.error().to_string();

    const char* first = "WM_PROTOCOLS";
    const char* last = "XdndActionCopy";
    // Checks both ends of the table's order. Then each field, reached through its member pointer,
    // is compared with the atom a separate client interns for the same name.
    EXPECT_EQ(Atoms::entries.front().name, first);
    EXPECT_EQ(Atoms::entries.back().name, last);
    probe::Probe other(probe::bare_display());
    for (const auto& entry : Atoms::entries) {
        EXPECT_EQ((*atoms).*entry.field, other.atom(std::string(entry.name))) << entry.name;
    }
    // Predefined atoms keep their protocol numbers.
    EXPECT_EQ(atoms->wm_name, std::uint32_t{XCB_ATOM_WM_NAME});
    EXPECT_EQ(atoms->wm_class, std::uint32_t{XCB_ATOM_WM_CLASS});
    EXPECT_EQ(atoms->wm_transient_for, std::uint32_t{XCB_ATOM_WM_TRANSIENT_FOR});
    EXPECT_EQ(atoms->primary, std::uint32_t{XCB_ATOM_PRIMARY});
    EXPECT_EQ(atoms->string, std::uint32_t{XCB_ATOM_STRING});
    EXPECT_EQ(atoms->atom, std::uint32_t{XCB_ATOM_ATOM});
    EXPECT_EQ(atoms->cardinal, std::uint32_t{XCB_ATOM_CARDINAL});
    EXPECT_EQ(atoms->window, std::uint32_t{XCB_ATOM_WINDOW});
    EXPECT_EQ(atoms->net_wm_state_fullscreen, other.atom("_NET_WM_STATE_FULLSCREEN"));
    EXPECT_EQ(atoms->text_plain_charset_utf8, other.atom("text/plain;charset=utf-8"));
}
