// Mouse input end to end: build/bin/kelvane on the test X server, driven by xdotool,
// with xclip as the other selection client.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/e2e.hpp"

namespace {

using namespace kelvane::e2e;

// Another selection client: xclip owns `selection` with `text` until it is dropped
// or another client takes the selection.
class XclipOwner {
public:
    XclipOwner(const std::string& display, const std::string& selection, const std::string& text) {
        int in[2];
        if (::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            // -quiet reports every request it serves.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execlp("xclip", "xclip", "-i", "-quiet", "-selection", selection.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        (void)::write(in[1], text.data(), text.size());
        ::close(in[1]);
    }
    ~XclipOwner() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

std::string selection_text(const std::string& display, const std::string& selection) {
    return capture("DISPLAY=" + display + " timeout 5 xclip -o -selection " + selection + " 2>/dev/null");
}

// Waits until `selection` holds `text`; returns what it held last.
std::string await_selection(const std::string& display, const std::string& selection, const std::string& text) {
    std::string last;
    eventually([&] { return (last = selection_text(display, selection)) == text; }, 60s);
    return last;
}

// The bytes of a file once it has at least `size` of them.
std::string await_bytes(const std::filesystem::path& path, std::size_t size) {
    std::string text;
    eventually([&] { return (text = read_file(path)).size() >= size; });
    return text;
}

// Shell lines that write the file `name` once kelvane has read everything the program
// printed before them: kelvane answers the status query only after the bytes before it.
std::string when_read(const std::string& name) {
    return "stty -icanon -echo\nprintf '\\033[5n'\nhead -c 4 >/dev/null\necho > $HOME/" + name + "\n";
}

// One control request and its reply line, empty when there was none within 20 s.
std::string control_request(const std::filesystem::path& socket, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// One kelvane running `script` in a window, with its cell size.
struct Session {
    // With `every_pane`, the script is the shell of every pane, else only the first
    // pane's program.
    Session(const std::string& script_body, const std::string& extra = "",
            std::map<std::string, std::string> env = {}, bool every_pane = false)
        : k(wm_display()) {
        const std::string program = k.script("program.sh", script_body);
        k.configure(every_pane ? program : "/bin/sh", extra);
        k.start(every_pane ? std::vector<std::string>{} : std::vector<std::string>{"-e", program}, std::move(env));
        window = k.window();
        std::tie(cell_width, cell_height) = k.cell_size();
    }

    bool ready() const { return window && cell_width > 0 && cell_height > 0; }

    // Pixel centre of a cell, below a tab bar of `offset` pixels.
    std::string at(int col, int row, int offset = 0) const {
        return std::to_string(static_cast<int>((col + 0.5f) * cell_width)) + " " +
               std::to_string(offset + static_cast<int>((row + 0.5f) * cell_height));
    }

    // xdotool commands; "move COL ROW" stands for a pointer move onto that cell.
    void pointer(const std::string& commands) { capture("DISPLAY=" + k.display() + " xdotool " + commands); }
    std::string move(int col, int row, int offset = 0) const {
        return "mousemove --window " + std::to_string(*window) + " " + at(col, row, offset) + " ";
    }
    // Returns once kelvane has handled every pointer event sent before: X events are
    // handled before the control requests of the same loop iteration, and the second
    // ping is accepted in a later iteration than the first.
    void settle() {
        const auto socket = std::filesystem::path(k.dir()) / "kelvane" / ("kelvane-" + std::to_string(k.pid()) + ".sock");
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(control_request(socket, "{\"cmd\":\"ping\"}\n"), "{\"success\":true}\n");
        }
    }
    // Pointer commands that kelvane takes in one batch: stopped while they are sent, it
    // handles them together, within the double-click interval however busy the machine is.
    void pointer_in_one_batch(const std::string& commands) {
        ASSERT_EQ(::kill(k.pid(), SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] {
            const std::string stat = read_file("/proc/" + std::to_string(k.pid()) + "/stat");
            const auto paren = stat.rfind(')');
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
        }));
        pointer(commands);
        ASSERT_EQ(::kill(k.pid(), SIGCONT), 0);
    }
    // Waits until the last press lies further back than the double-click interval.
    void after_click_interval() {
        settle();
        std::this_thread::sleep_for(450ms);
    }
    // A left-button drag between two cells, far enough from the last press not to
    // count as a double click; `modifier` is held throughout.
    void drag(int col0, int row0, int col1, int row1, int offset = 0, const std::string& modifier = "") {
        after_click_interval();
        const std::string down = modifier.empty() ? "" : "keydown " + modifier + " ";
        const std::string up = modifier.empty() ? "" : " keyup " + modifier;
        pointer(down + move(col0, row0, offset) + "mousedown 1 " + move(col1, row1, offset) + "mouseup 1" + up);
    }

    // The file `name` that the program writes once kelvane has read its output (see
    // `when_read`).
    bool await_ready(const std::string& name = "ready") { return k.wait_file(name).has_value(); }

    std::string path(const std::string& name) const { return k.dir() + "/" + name; }

    // Which of these columns of the window's top row are drawn selected, from the bottom
    // pixel row of each cell, where letters without descenders leave the background.
    std::vector<bool> selected(const std::vector<int>& columns) {
        const Rgb background{0x10, 0x20, 0x30};
        std::vector<bool> out;
        auto img = k.screenshot(*window);
        if (!img) return out;
        for (int col : columns) {
            const Rgb c = img->at(static_cast<int>((col + 0.5f) * cell_width), static_cast<int>(cell_height) - 1);
            out.push_back(!near(c, background));
        }
        return out;
    }

    Kelvane k;
    std::optional<std::uint32_t> window;
    float cell_width = 0;
    float cell_height = 0;
};

TEST(Mouse, DragsCopyToPrimaryBelowTheTabBar) {
    // The single tab's bar is 24 pixels high: cells start below it.
    Session s("printf 'hello mouse world\\nabcdef\\nghijkl\\n'\n" + when_read("ready") + "exec sleep 600\n",
              "\n[tab_bar]\nshow_single_tab = true\nheight = 24\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    const std::string display = s.k.display();

    s.drag(6, 0, 10, 0, 24);
    EXPECT_EQ(await_selection(display, "primary", "mouse"), "mouse");

    // Backwards across two lines: reading order, a line break between them.
    s.drag(2, 2, 12, 0, 24);
    EXPECT_EQ(await_selection(display, "primary", "world\nabcdef\nghi"), "world\nabcdef\nghi");

    // Control makes it a block.
    s.drag(1, 1, 3, 2, 24, "ctrl");
    EXPECT_EQ(await_selection(display, "primary", "bcd\nhij"), "bcd\nhij");
}

TEST(Mouse, DoubleAndTripleClicksSelectAWordAndALine) {
    Session s("printf 'hello mouse world\\n'\n" + when_read("ready") + "exec sleep 600\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    const std::string display = s.k.display();
    XclipOwner owner(display, "primary", "other");
    ASSERT_EQ(await_selection(display, "primary", "other"), "other");

    auto selected = [&](const std::vector<int>& columns) { return s.selected(columns); };
    const std::vector<int> columns = {1, 4, 6, 8, 10, 12, 14};
    std::vector<bool> seen;
    s.pointer_in_one_batch(s.move(8, 0) + "click --repeat 2 --delay 80 1");
    eventually([&] { return (seen = selected(columns)) == std::vector<bool>{0, 0, 1, 1, 1, 0, 0}; }, 60s);
    EXPECT_EQ(seen, (std::vector<bool>{0, 0, 1, 1, 1, 0, 0})) << "the word \"mouse\"";
    // Only drags are copied on release.
    s.after_click_interval();
    EXPECT_EQ(selection_text(display, "primary"), "other");

    s.pointer_in_one_batch(s.move(8, 0) + "click --repeat 3 --delay 80 1");
    eventually([&] { return (seen = selected(columns)) == std::vector<bool>(columns.size(), true); }, 60s);
    EXPECT_EQ(seen, std::vector<bool>(columns.size(), true)) << "the whole line";
    s.settle();
    EXPECT_EQ(selection_text(display, "primary"), "other");
}

TEST(Mouse, WheelScrollsTheView) {
    Session s("seq 1 100\n" + when_read("ready") + "exec sleep 600\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    const std::string display = s.k.display();

    // The number on the top row, through a drag over it.
    auto top_row = [&](const std::string& expected) {
        s.drag(0, 0, 3, 0);
        return await_selection(display, "primary", expected);
    };
    s.drag(0, 0, 3, 0);
    std::string live;
    eventually([&] {
        live = selection_text(display, "primary");
        return !live.empty() && live.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_FALSE(live.empty());
    const int first = std::stoi(live);
    ASSERT_GT(first, 6);
    s.pointer(s.move(5, 5) + "click 4");
    EXPECT_EQ(top_row(std::to_string(first - 3)), std::to_string(first - 3));
    s.pointer(s.move(5, 5) + "click 4 click 4 click 5");
    EXPECT_EQ(top_row(std::to_string(first - 6)), std::to_string(first - 6));
    s.pointer(s.move(5, 5) + "click 5 click 5 click 5");
    EXPECT_EQ(top_row(live), live);
}

TEST(Mouse, MiddleClickPastesPrimary) {
    // Reads five bytes as they are, then five more inside bracketed-paste markers.
    Session s("stty raw -echo\n" + when_read("ready") + "head -c 5 > $HOME/plain\nprintf '\\033[?2004h'\n" +
              when_read("bracketed_ready") + "head -c 17 > $HOME/bracketed\nexec sleep 600\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    const std::string display = s.k.display();
    {
        XclipOwner owner(display, "primary", "hello");
        ASSERT_EQ(await_selection(display, "primary", "hello"), "hello");
        s.pointer(s.move(3, 3) + "click 2");
        EXPECT_EQ(await_bytes(s.path("plain"), 5), "hello");
    }
    ASSERT_TRUE(s.await_ready("bracketed_ready"));
    {
        // A marker inside the text cannot end the paste early.
        XclipOwner owner(display, "primary", "he\x1b[201~llo");
        ASSERT_EQ(await_selection(display, "primary", "he\x1b[201~llo"), "he\x1b[201~llo");
        s.pointer(s.move(3, 3) + "click 2");
        EXPECT_EQ(await_bytes(s.path("bracketed"), 17), "\x1b[200~hello\x1b[201~");
    }
}

TEST(Mouse, ProgramsInSgrModeReceiveReports) {
    Session s("stty raw -echo\nprintf '\\033[?1000h\\033[?1006h'\n" + when_read("ready") +
              "head -c 28 > $HOME/reports\nexec sleep 600\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    // Press and release of the left button, one wheel step up (no release); motion
    // is not reported in this mode.
    s.pointer(s.move(4, 2) + "click 1 click 4");
    EXPECT_EQ(await_bytes(s.path("reports"), 28), "\x1b[<0;5;3M\x1b[<0;5;3m\x1b[<64;5;3M");
}

TEST(Mouse, Osc52SetsTheClipboardOnlyWhenAllowed) {
    // After the request, a word that a drag copies: once it is in PRIMARY, kelvane
    // has read the request before it.
    const std::string program = "printf '\\033]52;c;aGVsbG8=\\aafter\\n'\n" + when_read("ready") + "exec sleep 600\n";
    {
        Session s(program);
        ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
        EXPECT_EQ(await_selection(s.k.display(), "clipboard", "hello"), "hello");
    }
    XclipOwner owner(wm_display(), "clipboard", "before");
    ASSERT_EQ(await_selection(wm_display(), "clipboard", "before"), "before");
    Session s(program, "\n[terminal]\nclipboard_write = false\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    s.drag(0, 0, 4, 0);
    ASSERT_EQ(await_selection(wm_display(), "primary", "after"), "after");
    EXPECT_EQ(selection_text(wm_display(), "clipboard"), "before");
}

// A paste larger than xclip sends in one piece arrives whole, inside one pair of
// bracketed-paste markers.
TEST(Mouse, LargePasteArrivesWhole) {
    std::string text;
    for (int i = 0; text.size() < 3'900'000; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(3'900'000);
    const std::string framed = "\x1b[200~" + text + "\x1b[201~";
    Session s("stty raw -echo\nprintf '\\033[?2004h'\n" + when_read("ready") + "head -c " +
              std::to_string(framed.size()) + " > $HOME/pasted\nexec sleep 600\n");
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready());
    const std::string display = s.k.display();
    XclipOwner owner(display, "clipboard", text);
    ASSERT_TRUE(eventually([&] {
        return capture("DISPLAY=" + display + " timeout 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null")
                   .find("UTF8_STRING") != std::string::npos;
    }));
    s.pointer(s.move(3, 3) + "click 3");
    std::string got;
    eventually([&] { return (got = read_file(s.path("pasted"))).size() >= framed.size(); }, 60s);
    EXPECT_EQ(got.size(), framed.size()) << read_file(log_path);
    EXPECT_TRUE(got == framed) << "the text with one start and one end marker";
}

// A selection belongs to the pane it was made in: once another pane has the focus (a
// split, a focus key, its pane closed, a new tab and back) it is neither drawn nor copied.
TEST(Mouse, SelectionStaysWithItsPane) {
    // Every pane writes "PANE<n> HELLO", n counting the panes from 1.
    Session s("n=1\nwhile ! mkdir $HOME/pane$n 2>/dev/null; do n=$((n+1)); done\nprintf 'PANE%s HELLO\\n' $n\n" +
                  when_read("ready$n") + "exec sleep 600\n",
              "", {}, true);
    ASSERT_TRUE(s.ready()) << s.k.stderr_text() << read_file(log_path);
    ASSERT_TRUE(s.await_ready("ready1"));
    const std::string display = s.k.display();
    const std::vector<int> word = {0, 1, 2, 3, 4};

    // Ctrl+Shift+C while xclip owns CLIPBOARD: what CLIPBOARD holds afterwards.
    auto copy = [&] {
        XclipOwner owner(display, "clipboard", "before");
        EXPECT_EQ(await_selection(display, "clipboard", "before"), "before");
        s.k.press("ctrl+shift+c");
        s.settle();
        return selection_text(display, "clipboard");
    };
    auto select_word = [&](const std::string& expected) {
        s.drag(0, 0, 4, 0);
        EXPECT_EQ(await_selection(display, "primary", expected), expected);
    };

    select_word("PANE1");
    std::vector<bool> seen;
    eventually([&] { return (seen = s.selected(word)) == std::vector<bool>(5, true); });
    EXPECT_EQ(seen, std::vector<bool>(5, true)) << "drawn in its pane";
    EXPECT_EQ(copy(), "PANE1");

    // A split focuses the new pane on the right.
    s.k.press("alt+h");
    ASSERT_TRUE(s.await_ready("ready2"));
    EXPECT_EQ(copy(), "before") << "after a split";

    // Made in the right pane, not drawn on the same cells of the left one.
    select_word("PANE2");
    s.k.press("alt+Left");
    s.settle();
    eventually([&] { return (seen = s.selected(word)) == std::vector<bool>(5, false); });
    EXPECT_EQ(seen, std::vector<bool>(5, false)) << "after a focus key";
    EXPECT_EQ(copy(), "before") << "after a focus key";

    // Closing its pane focuses the other one, which then fills the tab.
    select_word("PANE1");
    s.k.press("alt+w");
    EXPECT_EQ(copy(), "before") << "after closing its pane";

    // A new tab and back: the selection is gone for good, not just hidden.
    select_word("PANE2");
    s.k.press("alt+t");
    ASSERT_TRUE(s.await_ready("ready3"));
    s.k.press("alt+1");
    EXPECT_EQ(copy(), "before") << "back in its tab";
    EXPECT_TRUE(s.k.running());
}

}  // namespace
