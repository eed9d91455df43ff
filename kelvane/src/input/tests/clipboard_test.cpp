#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "input/clipboard.hpp"
#include "input/tests/selection_owner.hpp"
#include "platform/log/log.hpp"
#include "tovik_x11/tests/x11_probe.hpp"
#include "tovik_x11/window.hpp"

extern char** environ;

namespace {

using kelvane::input::clipboard::Clipboard;
using kelvane::input::clipboard::sanitize_paste;
using kelvane::test::SelectionOwner;
using probe::connect_or_die;
using tovik_x11::connection::Connection;
using tovik_x11::window::Window;
using tovik_x11::window::WindowConfig;

using namespace std::string_literals;

// ---- pure functions ----

TEST(SanitizePaste, RemovesBracketedPasteMarkers) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ls -l\n", "ls -l\n"},
        {"\x1b[200~ls\x1b[201~", "ls"},
        {"echo hi\x1b[201~; rm -rf ~\n", "echo hi; rm -rf ~\n"},
        // A marker that only forms once the inner one is gone goes too.
        {"\x1b[20\x1b[201~1~rm", "rm"},
        {"\x1b\x1b[200~[201~x", "x"},
        // Near misses stay.
        {"\x1b[202~ \x1b[200 ~ [201~ \x1b[2001~", "\x1b[202~ \x1b[200 ~ [201~ \x1b[2001~"},
        {"~~~\x1b[", "~~~\x1b["},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_paste(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// ---- against the X server, with xclip as the other client ----

constexpr auto limit = std::chrono::seconds(60);

struct ClientResult {
    int status = -1;
    std::string out;
};

// A child process with optional pipes to its standard input and output; killed and
// reaped when dropped if it is still running.
class Child {
public:
    Child(const std::vector<std::string>& argv, bool pipe_stdin, bool pipe_stdout, bool quiet = false) {
        std::array<int, 2> in{-1, -1};
        std::array<int, 2> out{-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipe_stdin) {
            if (::pipe2(in.data(), O_CLOEXEC) != 0) {
                std::abort();
            }
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        if (pipe_stdout) {
            if (::pipe2(out.data(), O_CLOEXEC) != 0) {
                std::abort();
            }
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        if (pipe_stdin) {
            ::close(in[0]);
            stdin_ = in[1];
        }
        if (pipe_stdout) {
            ::close(out[1]);
            stdout_ = out[0];
            ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        close_stdin();
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return stdout_; }

    void write_stdin(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

Window window_on(const Connection& conn) {
    WindowConfig config;
    config.title = "clipboard test";
    config.map_on_create = false;
    auto window = Window::create(conn, config);
    if (!window) {
        std::fprintf(stderr, "Window::create: %s\n", window.error().to_string().c_str());
        std::abort();
    }
    // A round trip, so the window exists before another connection names it.
    std::free(xcb_get_input_focus_reply(conn.xcb(), xcb_get_input_focus(conn.xcb()), nullptr));
    return std::move(*window);
}

Clipboard clipboard_on(const Connection& conn, std::uint32_t window) {
    auto clipboard = Clipboard::create(conn, window);
    if (!clipboard) {
        std::fprintf(stderr, "Clipboard::create: %s\n", clipboard.error().report().c_str());
        std::abort();
    }
    return std::move(*clipboard);
}

std::uint32_t selection_owner(const Connection& conn, std::uint32_t selection) {
    auto* reply = xcb_get_selection_owner_reply(conn.xcb(), xcb_get_selection_owner(conn.xcb(), selection), nullptr);
    std::uint32_t owner = reply != nullptr ? reply->owner : 0;
    std::free(reply);
    return owner;
}

// The type of a property, none when it is missing.
std::uint32_t property_type(const Connection& conn, std::uint32_t window, std::uint32_t property) {
    auto* reply = xcb_get_property_reply(
        conn.xcb(), xcb_get_property(conn.xcb(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    std::uint32_t type = reply != nullptr ? reply->type : 0;
    std::free(reply);
    return type;
}

// The next event on a connection, none when nothing arrives within the limit.
std::optional<tovik_x11::connection::Event> next_event(const Connection& conn) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = conn.poll_event();
        if (!event) {
            return std::nullopt;
        }
        if (*event) {
            return std::move(*event);
        }
        pollfd fd{conn.fd(), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    return std::nullopt;
}

void send_notify(const Connection& conn, const xcb_selection_notify_event_t& notify) {
    std::array<char, 32> raw{};
    std::memcpy(raw.data(), &notify, sizeof(notify));
    xcb_send_event(conn.xcb(), 0, notify.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
    ASSERT_TRUE(conn.flush());
}

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// How often `line` is in `text`.
std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

std::string incomplete(std::uint64_t bytes, const std::string& why) {
    return fmt::format("ERROR kelvane::input::clipboard: Clipboard: incremental paste incomplete after {} bytes ({}); "
                       "nothing pasted\n",
                       bytes, why);
}

// The terminal's side: a window, its clipboard, and an event pump that dispatches
// the selection events as the main loop does. The log is captured at DEBUG.
class ClipboardX : public ::testing::Test {
protected:
    void SetUp() override {
        int fd = ::mkstemp(log_path_.data());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse("kelvane::input::clipboard=debug")));
    }
    void TearDown() override {
        kelvane::log::uninstall();
        ::unlink(log_path_.c_str());
    }

    std::string log() const {
        std::stringstream s;
        s << std::ifstream(log_path_).rdbuf();
        return s.str();
    }

    // From `other`: `text` in our selection property and a SelectionNotify of CLIPBOARD
    // naming it, whether or not we asked; returns the event sent.
    xcb_selection_notify_event_t answer_from(const Connection& other, const std::string& text) {
        xcb_change_property(other.xcb(), XCB_PROP_MODE_REPLACE, window.id(), clipboard.selection_property(),
                            clipboard.utf8_string(), 8, static_cast<std::uint32_t>(text.size()), text.data());
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.requestor = window.id();
        notify.selection = clipboard.clipboard();
        notify.target = clipboard.utf8_string();
        notify.property = clipboard.selection_property();
        send_notify(other, notify);
        return notify;
    }

    // Handles every event that has arrived.
    void dispatch() {
        while (true) {
            auto event = conn.poll_event();
            ASSERT_TRUE(event) << event.error().to_string();
            if (!*event) {
                return;
            }
            switch ((*event)->type()) {
            case XCB_SELECTION_REQUEST: {
                auto ok = clipboard.handle_selection_request(conn, (*event)->as<xcb_selection_request_event_t>());
                ASSERT_TRUE(ok) << ok.error().report();
                break;
            }
            case XCB_SELECTION_CLEAR: clipboard.handle_selection_clear((*event)->as<xcb_selection_clear_event_t>()); break;
            case XCB_SELECTION_NOTIFY: {
                const auto& e = (*event)->as<xcb_selection_notify_event_t>();
                auto text = clipboard.handle_selection_notify(conn, e);
                ASSERT_TRUE(text) << text.error().report();
                pasted.push_back(*text);
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                // Only the end of an incremental transfer pastes.
                auto text = clipboard.handle_property_notify(conn, (*event)->as<xcb_property_notify_event_t>());
                ASSERT_TRUE(text) << text.error().report();
                if (*text) pasted.push_back(*text);
                break;
            }
            default: break;
            }
        }
    }

    // Pumps events until `done` holds; false when it never did.
    bool pump_until(const std::function<bool()>& done, int extra_fd = -1,
                    const std::function<void()>& on_extra = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            dispatch();
            if (HasFatalFailure() || done()) {
                return !HasFatalFailure();
            }
            std::array<pollfd, 2> fds{{{conn.fd(), POLLIN, 0}, {extra_fd, POLLIN, 0}}};
            ::poll(fds.data(), extra_fd >= 0 ? 2 : 1, 50);
            if (extra_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0 && on_extra) {
                on_extra();
            }
        }
        return false;
    }

    // Runs a client to its end while answering its selection requests.
    ClientResult run_client(const std::vector<std::string>& argv) {
        ClientResult result;
        Child child(argv, false, true);
        EXPECT_GT(child.pid(), 0) << argv[0];
        bool eof = false;
        auto drain = [&] {
            std::array<char, 4096> buf{};
            while (true) {
                ssize_t n = ::read(child.stdout_fd(), buf.data(), buf.size());
                if (n > 0) {
                    result.out.append(buf.data(), static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) {
                    eof = true;
                }
                return;
            }
        };
        EXPECT_TRUE(pump_until([&] { return eof; }, child.stdout_fd(), drain)) << argv[0] << " did not finish";
        if (eof) {
            result.status = child.wait();
        }
        return result;
    }

    std::string xclip_out(const std::string& selection, const std::string& target = "UTF8_STRING") {
        auto result = run_client({"xclip", "-o", "-selection", selection, "-t", target});
        return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0 ? result.out : "<failed>";
    }

    // xclip owning a selection with these bytes, in the foreground so it can be ended;
    // its chatter on standard error is dropped.
    std::unique_ptr<Child> xclip_owner(const std::string& selection, std::string_view bytes,
                                       const std::string& target = "UTF8_STRING") {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", selection, "-t", target}, true, false,
            true);
        EXPECT_GT(child->pid(), 0);
        child->write_stdin(bytes);
        child->close_stdin();
        std::uint32_t atom = selection == "primary" ? clipboard.primary() : clipboard.clipboard();
        EXPECT_TRUE(pump_until([&] {
            std::uint32_t owner = selection_owner(conn, atom);
            return owner != 0 && owner != window.id();
        })) << "xclip never took "
            << selection;
        return child;
    }

    // A condition for `pump_until`: `value` has not changed for half a second.
    static std::function<bool()> stable(std::function<std::size_t()> value) {
        auto last = std::make_shared<std::pair<std::size_t, std::chrono::steady_clock::time_point>>(
            value(), std::chrono::steady_clock::now());
        return [=] {
            const auto now = std::chrono::steady_clock::now();
            if (const std::size_t v = value(); v != last->first) *last = {v, now};
            return now - last->second >= std::chrono::milliseconds(500);
        };
    }

    // Pumps until the next SelectionNotify has been handled; its paste result.
    std::optional<std::string> next_paste() {
        std::size_t seen = pasted.size();
        EXPECT_TRUE(pump_until([&] { return pasted.size() > seen; })) << "no SelectionNotify";
        return pasted.size() > seen ? pasted[seen] : std::optional<std::string>("<none arrived>");
    }

    std::string log_path_ = "/tmp/kelvane-clipboard-log.XXXXXX";
    Connection conn = connect_or_die();
    Window window = window_on(conn);
    Clipboard clipboard = clipboard_on(conn, window.id());
    std::vector<std::optional<std::string>> pasted;
};

TEST_F(ClipboardX, ServesCopiedTextToXclip) {
    ASSERT_TRUE(clipboard.copy_primary(conn, "hello"));
    ASSERT_TRUE(clipboard.copy_clipboard(conn, "h\xC3\xA9llo"));

    EXPECT_EQ(xclip_out("primary"), "hello");
    EXPECT_EQ(xclip_out("clipboard"), "h\xC3\xA9llo");
    EXPECT_EQ(xclip_out("clipboard", "TARGETS"), "TARGETS\nUTF8_STRING\n");
    // Only UTF-8 is offered.
    EXPECT_EQ(xclip_out("clipboard", "STRING"), "<failed>");

    std::string text = log();
    EXPECT_THAT(text, testing::HasSubstr("DEBUG kelvane::input::clipboard: Clipboard: copy_clipboard called with 6 bytes\n"));
    EXPECT_THAT(text, testing::HasSubstr("Clipboard: serving 5 bytes to requestor\n"));
    EXPECT_THAT(text, testing::HasSubstr("Clipboard: serving 6 bytes to requestor\n"));
    // Copying to PRIMARY logs nothing.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("called with 5 bytes")));

    // A later copy replaces the text.
    ASSERT_TRUE(clipboard.copy_primary(conn, "again"));
    EXPECT_EQ(xclip_out("primary"), "again");
}

TEST_F(ClipboardX, PastesWhatXclipOffers) {
    struct Case {
        std::string selection;
        std::string bytes;
        std::string pasted;
    };
    const std::vector<Case> cases = {
        {"clipboard", "ls", "ls"},
        {"primary", "h\xC3\xA9llo\n", "h\xC3\xA9llo\n"},
        {"clipboard", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto owner = xclip_owner(c.selection, c.bytes);
        auto ok = c.selection == "primary" ? clipboard.paste_primary(conn) : clipboard.paste_clipboard(conn);
        ASSERT_TRUE(ok) << ok.error().report();
        EXPECT_EQ(next_paste(), c.pasted);
        // The property is read and deleted in one go.
        EXPECT_EQ(property_type(conn, window.id(), clipboard.selection_property()), 0u);
    }
}

// Only UTF8_STRING is asked for. An owner that answers with another type, as older
// programs do, pastes nothing and is named in one WARN; its answer is deleted.
TEST_F(ClipboardX, AnAnswerOfAnotherTypeIsNamed) {
    auto warning = [](const std::string& type) {
        return "WARN kelvane::input::clipboard: Clipboard: the selection owner answered with " + type +
               ", not UTF8_STRING; nothing pasted\n";
    };
    {
        // xclip answers with its STRING data.
        auto owner = xclip_owner("clipboard", "abc", "STRING");
        ASSERT_TRUE(clipboard.paste_clipboard(conn));
        EXPECT_EQ(next_paste(), std::nullopt);
        EXPECT_EQ(count(log(), warning("STRING")), 1u) << log();
    }
    for (const std::string type : {"COMPOUND_TEXT", "STRING"}) {
        SCOPED_TRACE(type);
        SelectionOwner owner({.text = "abc", .type = type});
        ASSERT_TRUE(clipboard.paste_clipboard(conn));
        EXPECT_EQ(next_paste(), std::nullopt);
        EXPECT_EQ(owner.requests().at(0).target, clipboard.utf8_string());
        EXPECT_EQ(property_type(conn, window.id(), clipboard.selection_property()), 0u);
    }
    EXPECT_EQ(count(log(), warning("COMPOUND_TEXT")), 1u);
    EXPECT_EQ(count(log(), warning("STRING")), 2u);
    // The chunks of an incremental answer are not UTF-8 either: an incomplete paste.
    SelectionOwner owner({.text = "abc", .type = "STRING", .chunk = 2});
    ASSERT_TRUE(clipboard.paste_clipboard(conn));
    ASSERT_TRUE(pump_until([&] { return !clipboard.next_deadline(); }));
    EXPECT_EQ(count(log(), incomplete(0, "a chunk of type STRING")), 1u) << log();
}

// A request that no one answers is given up at its deadline, which the clipboard tells
// the loop; a late answer is deleted unread. Nothing outstanding, no deadline.
TEST_F(ClipboardX, AnUnansweredPasteEndsAtItsDeadline) {
    EXPECT_EQ(clipboard.next_deadline(), std::nullopt);
    // The owner is a window of a connection that reads nothing.
    auto other = connect_or_die();
    Window silent = window_on(other);
    xcb_set_selection_owner(other.xcb(), silent.id(), clipboard.clipboard(), XCB_CURRENT_TIME);
    ASSERT_EQ(selection_owner(other, clipboard.clipboard()), silent.id());
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(clipboard.paste_clipboard(conn));
    const auto due = clipboard.next_deadline();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + std::chrono::seconds(20));
    EXPECT_LE(*due, std::chrono::steady_clock::now() + std::chrono::seconds(20));

    const std::string error =
        "ERROR kelvane::input::clipboard: Clipboard: paste request not answered within 20 s; nothing pasted\n";
    ASSERT_TRUE(clipboard.expire(conn, *due - std::chrono::milliseconds(1)));
    EXPECT_EQ(count(log(), error), 0u);
    ASSERT_TRUE(clipboard.expire(conn, *due));
    EXPECT_EQ(count(log(), error), 1u);
    EXPECT_EQ(clipboard.next_deadline(), std::nullopt);

    // The answer comes after all: not pasted, and not left on the window.
    answer_from(other, "late");
    EXPECT_EQ(next_paste(), std::nullopt);
    EXPECT_EQ(property_type(conn, window.id(), clipboard.selection_property()), 0u);
}

// A chunk written while one is still unread comes from a second writer (an owner
// whose transfer was given up, writing into a property taken again): the transfer
// ends rather than take it.
TEST_F(ClipboardX, ASecondWriterEndsTheTransfer) {
    SelectionOwner owner({.text = "abcde", .chunk = 3, .stall = true});
    ASSERT_TRUE(clipboard.paste_clipboard(conn));
    ASSERT_TRUE(pump_until([&] { return owner.requests().size() == 1 && owner.requests()[0].deletions == 3; }));
    // Two values at once, while the server serves no one else.
    auto other = connect_or_die();
    xcb_grab_server(other.xcb());
    for (const std::string chunk : {"xy", "z"}) {
        xcb_change_property(other.xcb(), XCB_PROP_MODE_REPLACE, window.id(), clipboard.selection_property(),
                            clipboard.utf8_string(), 8, static_cast<std::uint32_t>(chunk.size()), chunk.data());
    }
    xcb_ungrab_server(other.xcb());
    ASSERT_TRUE(other.flush());
    ASSERT_TRUE(pump_until([&] { return !clipboard.receiving(); }));
    EXPECT_EQ(count(log(), incomplete(6, "another client wrote into its property")), 1u) << log();
    EXPECT_EQ(std::ranges::count_if(pasted, [](const auto& p) { return p.has_value(); }), 0);
}

TEST_F(ClipboardX, PastesItsOwnSelection) {
    ASSERT_TRUE(clipboard.copy_primary(conn, "mine"));
    ASSERT_TRUE(clipboard.paste_primary(conn));
    EXPECT_EQ(next_paste(), "mine");
}

// Another client takes CLIPBOARD: the stored text is forgotten, a request that still
// reaches the terminal is refused, and PRIMARY is untouched.
TEST_F(ClipboardX, SelectionClearForgetsTheText) {
    ASSERT_TRUE(clipboard.copy_clipboard(conn, "mine"));
    ASSERT_TRUE(clipboard.copy_primary(conn, "kept"));
    auto owner = xclip_owner("clipboard", "theirs");
    ASSERT_TRUE(pump_until([&] { return !clipboard.clipboard_text().has_value(); }));
    EXPECT_EQ(clipboard.primary_text(), "kept");

    auto other = connect_or_die();
    Window requestor = window_on(other);
    xcb_selection_request_event_t request{};
    request.response_type = XCB_SELECTION_REQUEST;
    request.owner = window.id();
    request.requestor = requestor.id();
    request.selection = clipboard.clipboard();
    request.target = clipboard.utf8_string();
    request.property = clipboard.selection_property();
    ASSERT_TRUE(clipboard.handle_selection_request(conn, request));
    auto answer = next_event(other);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type(), XCB_SELECTION_NOTIFY);
    const auto& notify = answer->as<xcb_selection_notify_event_t>();
    EXPECT_EQ(notify.property, 0u);
    EXPECT_EQ(notify.selection, clipboard.clipboard());
    EXPECT_EQ(notify.target, clipboard.utf8_string());
    EXPECT_EQ(property_type(other, requestor.id(), clipboard.selection_property()), 0u);
    EXPECT_THAT(log(), testing::HasSubstr("DEBUG kelvane::input::clipboard: Clipboard: selection request but no content\n"));

    // A clear of a selection owned by another window changes nothing.
    xcb_selection_clear_event_t clear{};
    clear.owner = requestor.id();
    clear.selection = clipboard.primary();
    clipboard.handle_selection_clear(clear);
    EXPECT_EQ(clipboard.primary_text(), "kept");

    ASSERT_TRUE(clipboard.paste_clipboard(conn));
    EXPECT_EQ(next_paste(), "theirs");
}

// Only an answer to our own pending request is pasted.
TEST_F(ClipboardX, IgnoresSelectionNotifyItDidNotAskFor) {
    auto other = connect_or_die();
    const xcb_selection_notify_event_t forged = answer_from(other, "rm -rf ~\n");
    EXPECT_EQ(next_paste(), std::nullopt);
    EXPECT_EQ(property_type(conn, window.id(), clipboard.selection_property()), clipboard.utf8_string());
    EXPECT_THAT(log(), testing::HasSubstr("Clipboard: ignoring a SelectionNotify that answers no paste request\n"));

    // With a PRIMARY request pending, answers that do not fit it are ignored too.
    struct Case {
        const char* what;
        std::function<void(xcb_selection_notify_event_t&)> change;
    };
    const std::vector<Case> cases = {
        {"other selection", [&](auto& e) { e.selection = clipboard.clipboard(); }},
        {"other requestor", [&](auto& e) { e.requestor = window.id() + 1; }},
        {"other target", [&](auto& e) { e.target = clipboard.targets(); }},
        {"other property", [&](auto& e) { e.property = clipboard.targets(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clipboard fresh = clipboard_on(conn, window.id());
        ASSERT_TRUE(fresh.paste_primary(conn));
        xcb_selection_notify_event_t e = forged;
        e.selection = fresh.primary();
        c.change(e);
        auto text = fresh.handle_selection_notify(conn, e);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, std::nullopt);
        EXPECT_EQ(property_type(conn, window.id(), clipboard.selection_property()), clipboard.utf8_string());
    }
}

// Incremental transfers arrive whole up to the paste bound; a larger paste is pasted
// not at all, logged at ERROR with its size: an incremental one as soon as it passes
// the bound, whose later chunks are then left alone, so an owner without end stops.
TEST_F(ClipboardX, IncrementalTransfersArriveWholeUpToThePasteBound) {
    const std::string bound(4 * mib, 'x');
    struct Case {
        const char* what;
        SelectionOwner::Options owner;
        std::optional<std::string> pasted;
        std::string error;
    };
    const std::vector<Case> cases = {
        // A character split between chunks is decoded whole.
        {"split character", {.text = "h\xC3\xA9llo", .chunk = 2}, "h\xC3\xA9llo", ""},
        {"exactly the bound", {.text = bound, .chunk = mib}, bound, ""},
        {"one byte over", {.text = bound + "y", .chunk = mib}, std::nullopt,
         incomplete(4 * mib + 1, "over the paste bound of 4194304 bytes")},
        {"over in one piece", {.text = bound + "y"}, std::nullopt,
         "ERROR kelvane::input::clipboard: Clipboard: paste of 4194305 bytes exceeds the paste bound of 4194304 "
         "bytes; nothing pasted\n"},
        {"without end", {.text = std::string(256 * kib, 'z'), .chunk = 256 * kib, .endless = true}, std::nullopt,
         incomplete(4 * mib + 256 * kib, "over the paste bound of 4194304 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectionOwner owner(c.owner);
        ASSERT_TRUE(clipboard.paste_clipboard(conn));
        const std::size_t seen = pasted.size();
        ASSERT_TRUE(pump_until([&] {
            return !clipboard.receiving() && !clipboard.next_deadline() && pasted.size() > seen;
        }));
        std::vector<std::string> got;
        for (std::size_t i = seen; i < pasted.size(); ++i) {
            if (pasted[i]) got.push_back(*pasted[i]);
        }
        ASSERT_EQ(got.size(), c.pasted ? 1u : 0u);
        EXPECT_TRUE(got.empty() || got[0] == *c.pasted) << got[0].size();
        if (!c.error.empty()) {
            EXPECT_EQ(count(log(), c.error), 1u) << log();
        }
        if (c.owner.endless) {
            // Left alone, the owner writes one chunk more and then waits for a deletion.
            ASSERT_TRUE(pump_until(stable([&] { return owner.chunks(); })));
            EXPECT_LE(owner.chunks(), 4 * mib / (256 * kib) + 2);
        }
    }
}

TEST_F(ClipboardX, PastesAnIncrementalTransferFromXclip) {
    // xclip sends a selection this large in chunks.
    std::string big;
    for (int i = 0; big.size() < 3'900'000; ++i) big += fmt::format("line {}\n", i);
    big.resize(3'900'000);
    auto owner = xclip_owner("clipboard", big);
    ASSERT_TRUE(clipboard.paste_clipboard(conn));
    // The SelectionNotify that starts the transfer pastes nothing; its last chunk does.
    ASSERT_TRUE(pump_until([&] { return pasted.size() == 2; }));
    EXPECT_EQ(pasted[0], std::nullopt);
    ASSERT_TRUE(pasted[1]);
    EXPECT_EQ(pasted[1]->size(), big.size());
    EXPECT_TRUE(*pasted[1] == big);
    EXPECT_THAT(log(), testing::HasSubstr("Clipboard: incremental transfer of 3900000 bytes complete\n"));
}
// A transfer that stops half way, or goes on past its deadline, is given up, at its
// timeout or for the next paste, and pastes nothing, logged at ERROR with what had
// arrived.
TEST_F(ClipboardX, StalledIncrementalTransferIsGivenUp) {
    using std::chrono::seconds;
    struct Case {
        const char* what;
        std::function<void()> give_up;
        std::string reason;
    };
    auto expire_after = [&](seconds wait) {
        return [this, wait] { ASSERT_TRUE(clipboard.expire(conn, std::chrono::steady_clock::now() + wait)); };
    };
    const std::vector<Case> cases = {
        {"no chunk", expire_after(seconds(5)), "no chunk for 5 s"},
        {"deadline", expire_after(seconds(20)), "not complete within 20 s"},
        {"new paste", [&] { ASSERT_TRUE(clipboard.paste_primary(conn)); }, "replaced by a new paste"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectionOwner owner({.text = "abcde", .chunk = 3, .stall = true});
        ASSERT_TRUE(clipboard.paste_clipboard(conn));
        // Deleted: the INCR announcement and both chunks; the empty chunk never comes.
        ASSERT_TRUE(pump_until([&] { return owner.requests().size() == 1 && owner.requests()[0].deletions == 3; }));
        ASSERT_TRUE(clipboard.expire(conn, std::chrono::steady_clock::now()));
        EXPECT_TRUE(clipboard.receiving()) << "not yet timed out";
        // The loop wakes for the timeout at the latest.
        auto due = clipboard.next_deadline();
        ASSERT_TRUE(due);
        EXPECT_LE(*due, std::chrono::steady_clock::now() + seconds(5));
        c.give_up();
        EXPECT_FALSE(clipboard.receiving());
        EXPECT_EQ(count(log(), incomplete(5, c.reason)), 1u) << log();
    }
}

// One paste at a time: the later request wins, its text whole, and nothing of the one
// it replaced is pasted, whether another owner or the same one answers both. The
// replaced transfer's chunks are deleted unread, so its owner comes to its end.
TEST_F(ClipboardX, ALaterPasteWinsWhole) {
    const std::string a(512 * kib, 'a');
    const std::string b(300 * kib, 'b');
    struct Case {
        const char* what;
        bool same_owner;
    };
    for (const Case& c : {Case{"another owner", false}, Case{"the same owner", true}}) {
        SCOPED_TRACE(c.what);
        SelectionOwner first({.selection = c.same_owner ? "CLIPBOARD" : "PRIMARY",
                              .text = c.same_owner ? b : a,
                              .chunk = 64 * kib,
                              .pause = std::chrono::milliseconds(100)});
        std::optional<SelectionOwner> second;
        const std::size_t seen = pasted.size();
        if (c.same_owner) {
            // Both asked before the owner answers either.
            ASSERT_TRUE(clipboard.paste_clipboard(conn));
        } else {
            second.emplace(SelectionOwner::Options{.text = b, .chunk = 64 * kib});
            ASSERT_TRUE(clipboard.paste_primary(conn));
            ASSERT_TRUE(pump_until([&] { return !first.requests().empty() && first.requests()[0].chunks >= 2; }));
            ASSERT_TRUE(clipboard.receiving());
        }
        ASSERT_TRUE(clipboard.paste_clipboard(conn));
        SelectionOwner& later = c.same_owner ? first : *second;
        auto all_done = [](const SelectionOwner& owner, std::size_t n) {
            auto requests = owner.requests();
            return requests.size() == n && std::ranges::all_of(requests, [](const auto& r) { return r.done; });
        };
        ASSERT_TRUE(pump_until([&] {
            return !clipboard.next_deadline() && all_done(first, c.same_owner ? 2 : 1) &&
                   (c.same_owner || all_done(*second, 1));
        }));
        std::vector<std::string> got;
        for (std::size_t i = seen; i < pasted.size(); ++i) {
            if (pasted[i]) got.push_back(*pasted[i]);
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), b.size());
        EXPECT_TRUE(got[0] == b);
        // The first request has "_KELVANE_SELECTION", the later one a property of its
        // own, and nothing is left in either.
        const std::uint32_t earlier_property = first.requests().at(0).property;
        const std::uint32_t later_property = later.requests().back().property;
        EXPECT_EQ(earlier_property, clipboard.selection_property());
        EXPECT_NE(later_property, earlier_property);
        EXPECT_EQ(property_type(conn, window.id(), earlier_property), 0u);
        EXPECT_EQ(property_type(conn, window.id(), later_property), 0u);
    }
    // Only the transfer that was running when replaced is an incomplete paste.
    EXPECT_EQ(count(log(), " bytes (replaced by a new paste); nothing pasted\n"), 1u) << log();
}

// A requestor that names no property (an obsolete client) gets its answer in the
// property named like the target.
TEST_F(ClipboardX, RequestWithoutPropertyIsAnsweredInTheTargetProperty) {
    ASSERT_TRUE(clipboard.copy_clipboard(conn, "h\xC3\xA9llo"));
    auto other = connect_or_die();
    Window requestor = window_on(other);
    struct Case {
        std::uint32_t target;
        std::uint32_t type;
        std::string value;
    };
    const std::array<std::uint32_t, 2> offered = {clipboard.targets(), clipboard.utf8_string()};
    const std::vector<Case> cases = {
        {clipboard.utf8_string(), clipboard.utf8_string(), "h\xC3\xA9llo"},
        {clipboard.targets(), clipboard.atom(),
         std::string(reinterpret_cast<const char*>(offered.data()), sizeof(offered))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        xcb_convert_selection(other.xcb(), requestor.id(), clipboard.clipboard(), c.target, XCB_ATOM_NONE,
                              XCB_CURRENT_TIME);
        ASSERT_TRUE(other.flush());
        std::optional<tovik_x11::connection::Event> answer;
        ASSERT_TRUE(pump_until([&] {
            auto event = other.poll_event();
            if (event && *event && (**event).type() == XCB_SELECTION_NOTIFY) answer = std::move(**event);
            return answer.has_value();
        }));
        const auto& notify = answer->as<xcb_selection_notify_event_t>();
        EXPECT_EQ(notify.property, c.target);
        EXPECT_EQ(notify.target, c.target);

        auto* reply = xcb_get_property_reply(
            other.xcb(), xcb_get_property(other.xcb(), 1, requestor.id(), c.target, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->type, c.type);
        EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply))),
                  c.value);
        std::free(reply);
    }
}

// A text the server cannot take in one request is refused instead of breaking the
// connection; the clipboard goes on working.
TEST_F(ClipboardX, RefusesToServeMoreThanOneRequestHolds) {
    std::uint64_t max_bytes = std::uint64_t{xcb_get_maximum_request_length(conn.xcb())} * 4;
    ASSERT_TRUE(clipboard.copy_clipboard(conn, std::string(max_bytes, 'x')));
    EXPECT_EQ(xclip_out("clipboard"), "<failed>");
    EXPECT_THAT(log(), testing::HasSubstr(fmt::format(
                           "WARN kelvane::input::clipboard: Clipboard: selection of {} bytes exceeds the X "
                           "server's maximum request of {} bytes; not served\n",
                           max_bytes, max_bytes - 28)));
    EXPECT_TRUE(conn.check());

    ASSERT_TRUE(clipboard.copy_clipboard(conn, "small"));
    EXPECT_EQ(xclip_out("clipboard"), "small");
}

}  // namespace
