/*
 * Tests `Window` against three X servers. On the bare display, a second client reads back
 * properties, attributes and geometry, the optional window types and the state list. Transient
 * activation and fullscreen requests are caught as client messages on the root, and the display
 * also covers stacking after raise and destruction through ownership. A private Xvfb without
 * Composite covers the ARGB fallback, and the DISPLAY server, which runs a window manager, covers
 * mapping and WM_DELETE_WINDOW delivery. `centred` is also checked on its own for rounding toward
 * zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log/log.hpp"

#include "tovik_x11/window.hpp"
#include "x11_probe.hpp"

using tovik_x11::connection::Connection;
using tovik_x11::connection::Event;
using tovik_x11::window::centred;
using tovik_x11::window::Position;
using tovik_x11::window::Window;
using tovik_x11::window::WindowConfig;
using tovik_x11::window::WindowType;

namespace {

// Aborts with the creation error on stderr instead of returning an expected, so tests can work
// with a plain `Window`.
Window create(const Connection& conn, WindowConfig config) {
    auto window = Window::create(conn, std::move(config));
    if (!window) {
        std::fprintf(stderr, "Window::create: %s\n", window.error().to_string().c_str());
        std::abort();
    }
    return std::move(*window);
}

// Runs a shell command and returns everything it printed on standard output. A failed popen leaves
// the string empty, and the pclose deleter waits for the child.
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::array<char, 256> buf{};
    while (pipe && std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) {
        out += buf.data();
    }
    return out;
}

// Each test in this fixture has two clients on the bare display. `conn` is the connection under
// test, and `other` is an independent probe that reads properties, attributes and geometry as the
// server holds them.
class BareWindow : public ::testing::Test {
protected:
    Connection conn = probe::connect_or_die(probe::bare_display());
    probe::Probe other{probe::bare_display()};
};

}  // namespace

TEST_F(BareWindow, CreateSetsTheWindowManagerProperties) {
    WindowConfig config;
    // A non-ASCII title checks that the same bytes land unchanged in both WM_NAME and
    // _NET_WM_NAME.
    config.title = "kelvane – tést";
    config.class_ = "kelv";
    config.background_pixel = 0x1a1b26;
    config.map_on_create = false;
    Window window = create(conn, config);
    // Each read by `other` comes after a probe::sync of conn, so it sees what conn's requests have
    // set.
    probe::sync(conn);
    auto id = window.id();

    auto wm_name = other.property(id, "WM_NAME");
    EXPECT_EQ(wm_name.type, other.atom("STRING"));
    EXPECT_EQ(wm_name.format, 8);
    EXPECT_EQ(wm_name.bytes, config.title);
    auto net_wm_name = other.property(id, "_NET_WM_NAME");
    EXPECT_EQ(net_wm_name.type, other.atom("UTF8_STRING"));
    EXPECT_EQ(net_wm_name.format, 8);
    EXPECT_EQ(net_wm_name.bytes, config.title);

    auto wm_class = other.property(id, "WM_CLASS");
    EXPECT_EQ(wm_class.type, other.atom("STRING"));
    // WM_CLASS holds instance then class, each NUL-terminated, so two copies of "kelv" make 10
    // bytes.
    EXPECT_EQ(wm_class.bytes, std::string("kelv\0kelv\0", 10));

    auto type = other.property(id, "_NET_WM_WINDOW_TYPE");
    EXPECT_EQ(type.type, other.atom("ATOM"));
    EXPECT_EQ(type.format, 32);
    EXPECT_EQ(type.values32(), std::vector<std::uint32_t>{other.atom("_NET_WM_WINDOW_TYPE_NORMAL")});

    auto protocols = other.property(id, "WM_PROTOCOLS");
    EXPECT_EQ(protocols.type, other.atom("ATOM"));
    EXPECT_EQ(protocols.format, 32);
    EXPECT_EQ(protocols.values32(),
              (std::vector<std::uint32_t>{other.atom("WM_DELETE_WINDOW"), other.atom("WM_TAKE_FOCUS")}));

    // A property type of 0 means the property is absent: no transient parent and no state were
    // asked for.
    EXPECT_EQ(other.property(id, "WM_TRANSIENT_FOR").type, 0U);
    EXPECT_EQ(other.property(id, "_NET_WM_STATE").type, 0U);

    auto attrs = other.attributes(id);
    EXPECT_EQ(attrs.all_event_masks, 0x22807FU);
    EXPECT_FALSE(attrs.override_redirect);
    // map_on_create is false here, so the window stays unmapped until the map() call below.
    EXPECT_EQ(attrs.map_state, XCB_MAP_STATE_UNMAPPED);
    EXPECT_EQ(attrs.visual, conn.screen().root_visual);
    EXPECT_EQ(window.visual(), conn.screen().root_visual);
    EXPECT_EQ(window.depth(), 24);
    // Without argb, the window takes the root visual and depth and needs no colormap of its own.
    EXPECT_FALSE(window.colormap());

    // Centred on the 1280x1024 screen.
    auto geometry = other.geometry(id);
    // The default 400x300 is centred on the screen: (1280 - 400) / 2 = 440 and (1024 - 300) / 2 =
    // 362.
    EXPECT_EQ(geometry.x, 440);
    EXPECT_EQ(geometry.y, 362);
    EXPECT_EQ(geometry.width, 400);
    EXPECT_EQ(geometry.height, 300);
    EXPECT_EQ(geometry.border_width, 0);
    EXPECT_EQ(window.x(), 440);
    EXPECT_EQ(window.y(), 362);

    // Another client sees the same through xprop.
    auto xprop = run("xprop -display " + probe::bare_display() + " -id " + std::to_string(id) +
                     " WM_CLASS _NET_WM_NAME");
    // xprop, a separate program, decodes WM_CLASS into its two strings and shows _NET_WM_NAME as
    // UTF-8 text.
    EXPECT_NE(xprop.find("WM_CLASS(STRING) = \"kelv\", \"kelv\""), std::string::npos) << xprop;
    EXPECT_NE(xprop.find("_NET_WM_NAME(UTF8_STRING) = \"kelvane – tést\""), std::string::npos) << xprop;

    ASSERT_TRUE(window.map());
    probe::sync(conn);
    EXPECT_EQ(other.attributes(id).map_state, XCB_MAP_STATE_VIEWABLE);
}

TEST_F(BareWindow, OptionalPropertiesAndAttributes) {
    struct Case {
        WindowType type;
        const char* atom;
    };
    const Case cases[] = {
        {WindowType::Dialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
        {WindowType::Utility, "_NET_WM_WINDOW_TYPE_UTILITY"},
        {WindowType::PopupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU"},
        {WindowType::Splash, "_NET_WM_WINDOW_TYPE_SPLASH"},
    };
    // Each of these types is combined with override_redirect, an explicit position and a width
    // past the screen edge.
    for (const auto& c : cases) {
        WindowConfig config;
        config.window_type = c.type;
        config.override_redirect = true;
        // An explicit position replaces centring and is kept as given, negative y included.
        config.position = Position{10, -20};
        config.width = 2000;
        config.border_width = 3;
        Window window = create(conn, config);
        probe::sync(conn);
        EXPECT_EQ(other.property(window.id(), "_NET_WM_WINDOW_TYPE").values32(),
                  std::vector<std::uint32_t>{other.atom(c.atom)});
        // An empty class sets no WM_CLASS; an empty title sets empty names.
        EXPECT_EQ(other.property(window.id(), "WM_CLASS").type, 0U);
        EXPECT_EQ(other.property(window.id(), "WM_NAME").type, other.atom("STRING"));
        EXPECT_EQ(other.property(window.id(), "WM_NAME").bytes, "");
        auto attrs = other.attributes(window.id());
        EXPECT_TRUE(attrs.override_redirect);
        EXPECT_EQ(attrs.map_state, XCB_MAP_STATE_VIEWABLE);  // map_on_create defaults to true
        auto g = other.geometry(window.id());
        EXPECT_EQ(g.x, 10);
        EXPECT_EQ(g.y, -20);
        EXPECT_EQ(g.width, 2000);
        EXPECT_EQ(g.border_width, 3);
    }
    // Wider than the screen: a negative x.
    WindowConfig wide;
    // With no position given, centring a window wider than the screen goes negative: (1280 - 2000)
    // / 2 = -360.
    wide.width = 2000;
    wide.map_on_create = false;
    Window window = create(conn, wide);
    probe::sync(conn);
    EXPECT_EQ(other.geometry(window.id()).x, -360);
    EXPECT_EQ(window.x(), -360);
}

TEST(Centred, HalvesTowardsZero) {
    struct Case {
        std::uint32_t sw, sh, w, h;
        std::int32_t x, y;
    };
    // Worked cases: (1280 - 401) / 2 = 879 / 2 truncates to 439, and (1024 - 301) / 2 = 723 / 2
    // truncates to 361.
    const Case cases[] = {
        {1920, 1080, 400, 300, 760, 390},
        {1920, 1080, 2000, 300, -40, 390},
        {1920, 1080, 1923, 1083, -1, -1},  // -3 / 2 truncates to -1
        {1280, 1024, 401, 301, 439, 361},
        {100, 100, 100, 100, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = centred(c.sw, c.sh, c.w, c.h);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

TEST_F(BareWindow, ModalAndAddStateAppend) {
    WindowConfig config;
    // modal puts MODAL then ABOVE into _NET_WM_STATE. add_state then appends STICKY after them
    // rather than replacing the list.
    config.modal = true;
    config.map_on_create = false;
    Window window = create(conn, config);
    ASSERT_TRUE(window.add_state(window.atoms().net_wm_state_sticky));
    probe::sync(conn);
    auto state = other.property(window.id(), "_NET_WM_STATE");
    EXPECT_EQ(state.type, other.atom("ATOM"));
    EXPECT_EQ(state.values32(),
              (std::vector<std::uint32_t>{other.atom("_NET_WM_STATE_MODAL"), other.atom("_NET_WM_STATE_ABOVE"),
                                          other.atom("_NET_WM_STATE_STICKY")}));
}

TEST_F(BareWindow, TransientWindowIsRaisedAndActivated) {
    // Watch the root as the window manager would; SubstructureNotify is shareable.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // `other` selects SubstructureNotify on the root, so client messages sent to the root reach it
    // the way they would reach a window manager.
    xcb_change_window_attributes(other.c(), other.conn().screen().root, XCB_CW_EVENT_MASK, &mask);
    probe::sync(other.conn());

    Window parent = create(conn, WindowConfig{});
    WindowConfig config;
    config.transient_for = parent.id();
    config.map_on_create = false;
    // The dialog is left unmapped, yet the _NET_ACTIVE_WINDOW message about it is still expected
    // below.
    Window dialog = create(conn, config);

    auto transient = other.property(dialog.id(), "WM_TRANSIENT_FOR");
    EXPECT_EQ(transient.type, other.atom("WINDOW"));
    EXPECT_EQ(transient.values32(), std::vector<std::uint32_t>{parent.id()});

    // The predicate picks out the client message whose window is the dialog from whatever else
    // arrives on other's connection.
    auto active = probe::next_event(other.conn(), [&](const Event& e) {
        return e.type() == XCB_CLIENT_MESSAGE && e.as<xcb_client_message_event_t>().window == dialog.id();
    });
    ASSERT_TRUE(active);
    const auto& msg = active->as<xcb_client_message_event_t>();
    // sent() is true because the message came through SendEvent rather than from the server
    // itself.
    EXPECT_TRUE(active->sent());
    EXPECT_EQ(active->name(), "ClientMessage");
    EXPECT_EQ(msg.type, other.atom("_NET_ACTIVE_WINDOW"));
    EXPECT_EQ(msg.format, 32);
    EXPECT_EQ((std::array<std::uint32_t, 5>{msg.data.data32[0], msg.data.data32[1], msg.data.data32[2],
                                            msg.data.data32[3], msg.data.data32[4]}),
              (std::array<std::uint32_t, 5>{1, 0, 0, 0, 0}));
}

TEST_F(BareWindow, FullscreenIsAskedOfTheWindowManager) {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(other.c(), other.conn().screen().root, XCB_CW_EVENT_MASK, &mask);
    probe::sync(other.conn());
    Window window = create(conn, WindowConfig{});

    // Turning fullscreen on and then off must each produce a _NET_WM_STATE message. The flush
    // pushes the request out before `other` waits for it.
    for (bool on : {true, false}) {
        ASSERT_TRUE(window.set_fullscreen(on));
        ASSERT_TRUE(conn.flush());
        auto sent = probe::next_event(other.conn(), [&](const Event& e) {
            return e.type() == XCB_CLIENT_MESSAGE && e.as<xcb_client_message_event_t>().type == other.atom("_NET_WM_STATE");
        });
        ASSERT_TRUE(sent) << on;
        const auto& msg = sent->as<xcb_client_message_event_t>();
        EXPECT_EQ(msg.window, window.id());
        EXPECT_EQ(msg.format, 32);
        // Add or remove, the fullscreen state, no second state, from an application.
        EXPECT_EQ((std::array<std::uint32_t, 5>{msg.data.data32[0], msg.data.data32[1], msg.data.data32[2],
                                                msg.data.data32[3], msg.data.data32[4]}),
                  (std::array<std::uint32_t, 5>{on ? 1u : 0u, other.atom("_NET_WM_STATE_FULLSCREEN"), 0, 1, 0}));
    }
}

TEST_F(BareWindow, RaiseStacksAboveSiblings) {
    Window lower = create(conn, WindowConfig{});
    Window upper = create(conn, WindowConfig{});
    // Returns the window's index in other's stacking order, where a higher index is higher in the
    // stack. The window created later starts above the earlier one.
    auto position = [&](std::uint32_t id) {
        auto order = other.stacking();
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    probe::sync(conn);
    ASSERT_LT(position(lower.id()), position(upper.id()));
    ASSERT_TRUE(lower.raise());
    probe::sync(conn);
    EXPECT_GT(position(lower.id()), position(upper.id()));
}

TEST_F(BareWindow, DropDestroysTheWindowAndItsColormap) {
    WindowConfig config;
    config.argb = true;
    // argb asks for a 32-bit visual. The window then gets depth 32, a visual other than the
    // root's, and a colormap it owns.
    auto window = std::make_optional(create(conn, config));
    probe::sync(conn);
    std::uint32_t id = window->id();
    ASSERT_TRUE(window->colormap());
    std::uint32_t colormap = *window->colormap();
    EXPECT_EQ(window->depth(), 32);
    EXPECT_NE(window->visual(), conn.screen().root_visual);
    EXPECT_EQ(other.geometry(id).depth, 32);
    EXPECT_EQ(other.attributes(id).colormap, colormap);
    // colormap_error gives 0 while the colormap exists and the X error code once it is gone.
    EXPECT_EQ(other.colormap_error(colormap), 0);

    // Moving keeps one owner: only the last value destroys.
    Window moved = std::move(*window);
    window.reset();
    probe::sync(conn);
    EXPECT_EQ(other.attributes(id).error, 0);

    { Window gone = std::move(moved); }
    probe::sync(conn);
    // Destroying the last owner removes both resources, so the window query fails with BadWindow
    // and the colormap query with BadColormap.
    EXPECT_EQ(other.attributes(id).error, XCB_WINDOW);
    EXPECT_EQ(other.colormap_error(colormap), XCB_COLORMAP);
}

TEST_F(BareWindow, WindowOwnsItsConnection) {
    std::uint32_t id = 0;
    {
        // The window holds a clone, so while it lives the shared connection has two holders.
        // Destroying the window drops that hold and destroys the window on the server.
        auto window = create(conn.clone(), WindowConfig{});
        id = window.id();
        EXPECT_EQ(conn.use_count(), 2);
        EXPECT_EQ(window.conn().xcb(), conn.xcb());
    }
    EXPECT_EQ(conn.use_count(), 1);
    probe::sync(conn);
    EXPECT_EQ(other.attributes(id).error, XCB_WINDOW);
}

namespace {

// A private Xvfb without the Composite extension, which is what offers 32-bit visuals.
class ServerWithoutArgb {
public:
    // With -displayfd, Xvfb writes the display number it picked, ended by a newline, to the given
    // descriptor, which is the pipe's write end.
    ServerWithoutArgb() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-extension", "COMPOSITE", "-nolisten", "tcp",
                              "-noreset", "-screen", "0", "320x240x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the read end is closed and stderr goes to /dev/null.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        // The parent has closed its copy of the write end. If the spawn failed, the read sees end
        // of file at once and display_ stays empty, which the test asserts against.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    // Only a spawned server is stopped: it is sent SIGTERM and then reaped with waitpid.
    ~ServerWithoutArgb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace

TEST(ArgbWindow, FallsBackToTheRootVisualWithoutA32BitVisual) {
    ServerWithoutArgb server;
    ASSERT_FALSE(server.display().empty());
    auto conn = Connection::connect(server.display());
    ASSERT_TRUE(conn) << conn.error().to_string();

    char path[] = "/tmp/tovik-x11-log.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Warnings are captured to a temporary file for the duration of Window::create only.
    ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("tovik_x11=warn")));
    WindowConfig config;
    config.argb = true;
    auto window = Window::create(*conn, config);
    kelvane::log::uninstall();
    std::stringstream log;
    log << std::ifstream(path).rdbuf();
    ::unlink(path);

    ASSERT_TRUE(window) << window.error().to_string();
    // Without Composite there is no 32-bit visual. The argb request therefore logs a warning and
    // still succeeds, using the root depth and visual and no colormap.
    EXPECT_NE(log.str().find(" WARN tovik_x11::window: No ARGB visual found, falling back to default\n"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(window->depth(), conn->screen().root_depth);
    EXPECT_EQ(window->visual(), conn->screen().root_visual);
    EXPECT_FALSE(window->colormap());
}

// On the display with a window manager: the window appears and is configured, and
// WM_DELETE_WINDOW from another client arrives as a ClientMessage.
TEST(ManagedWindow, AppearsAndReceivesDeleteWindow) {
    // Connects through DISPLAY, which for this test names the display with a window manager rather
    // than the bare one.
    auto conn = Connection::connect();
    ASSERT_TRUE(conn) << conn.error().to_string();
    WindowConfig config;
    config.title = "tovik test";
    config.class_ = "tovik";
    config.map_on_create = false;
    Window window = create(*conn, config);
    ASSERT_TRUE(window.map());
    ASSERT_TRUE(conn->flush());

    // The window's ConfigureNotify is awaited before the map state is checked.
    auto configured = probe::next_event(*conn, [&](const Event& e) {
        return e.type() == XCB_CONFIGURE_NOTIFY && e.as<xcb_configure_notify_event_t>().window == window.id();
    });
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->name(), "ConfigureNotify");
    probe::Probe other(std::getenv("DISPLAY"));
    // The window manager may map its frame a little after the first configure.
    auto map_state = [&] { return other.attributes(window.id()).map_state; };
    // Polls up to 250 times at 20 ms, about five seconds, for the map state to become viewable.
    for (int i = 0; i < 250 && map_state() != XCB_MAP_STATE_VIEWABLE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(map_state(), XCB_MAP_STATE_VIEWABLE);

    xcb_client_message_event_t msg{};
    msg.response_type = XCB_CLIENT_MESSAGE;
    msg.format = 32;
    msg.window = window.id();
    msg.type = other.atom("WM_PROTOCOLS");
    msg.data.data32[0] = other.atom("WM_DELETE_WINDOW");
    // An empty event mask sends the event to the client that created the window, which is `conn`.
    xcb_send_event(other.c(), 0, window.id(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
    ASSERT_TRUE(other.conn().flush());

    auto received = probe::next_event(*conn, [](const Event& e) { return e.type() == XCB_CLIENT_MESSAGE; });
    ASSERT_TRUE(received);
    const auto& got = received->as<xcb_client_message_event_t>();
    // sent() marks delivery through SendEvent, and formatting the event prints its name.
    EXPECT_TRUE(received->sent());
    EXPECT_EQ(got.window, window.id());
    EXPECT_EQ(got.type, window.atoms().wm_protocols);
    EXPECT_EQ(got.data.data32[0], window.atoms().wm_delete_window);
    EXPECT_EQ(fmt::format("{}", *received), "ClientMessage");
}
