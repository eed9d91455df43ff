// pixelwait: watches a terminal window's pixels for the side-by-side benchmark.
//
//   pixelwait startup [--timeout S] -- COMMAND [ARGS...]
//       Starts COMMAND in its own session and prints, once its first top-level window
//       is mapped and shows more than one colour (a cursor or text):
//         pid=P window=0xW map_ms=M frame_ms=F size=WxH
//       Then keeps COMMAND running until standard input closes, ends its process
//       group (SIGTERM, then SIGKILL after 2 s) and reaps it.
//   pixelwait keypix --window ID [--count N] [--timeout S]
//       Types N keys (alternately "a" and BackSpace) with XTest and prints, per key,
//       the milliseconds from the key to the first changed pixel of the window.
//   pixelwait keypipe --window ID --fifo PATH [--count N] [--timeout S]
//       Types N "z" keys and prints, per key, the milliseconds until a line arrives on
//       PATH (written by a program in the terminal for each "z" it reads). Waits for a
//       first line ("ready") before the first key.
// keypix also prints "poll_ms=X", the mean time of one window read (its resolution).
// Keys go through XTest, as `xdotool key` does, sent by this process so that the
// time of the key is the time of the request. Each timing line is "ms=X" or "lost";
// in keypipe mode it also gives "at=T", the key's CLOCK_MONOTONIC time in seconds;
// a summary line "median=X p90=X max=X lost=N" ends the keypix and keypipe modes.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "pixelwait: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    std::string mode;
    xcb_window_t window = 0;
    std::string fifo;
    int count = 20;
    double timeout = 10.0;
    std::vector<char*> command;
};

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
    return value;
}

Options parse(int argc, char** argv) {
    if (argc < 2) fail("usage: pixelwait startup|keypix|keypipe ...");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) fail("missing value for " + std::string(arg));
        std::string_view value = argv[++i];
        if (arg == "--window") {
            o.window = static_cast<xcb_window_t>(std::strtoul(std::string(value).c_str(), nullptr, 0));
        } else if (arg == "--fifo") {
            o.fifo = value;
        } else if (arg == "--count") {
            auto n = parse_number(value);
            if (!n || *n < 1) fail("bad --count");
            o.count = static_cast<int>(*n);
        } else if (arg == "--timeout") {
            auto n = parse_number(value);
            if (!n) fail("bad --timeout");
            o.timeout = *n;
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    o.command.push_back(nullptr);
    return o;
}

class Display {
public:
    Display() {
        int screen_number = 0;
        c_ = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(c_)) fail("cannot connect to the X server");
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
    }
    ~Display() { xcb_disconnect(c_); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return root_; }

    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    std::optional<std::pair<std::uint16_t, std::uint16_t>> size(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (g == nullptr) return std::nullopt;
        std::pair<std::uint16_t, std::uint16_t> s{g->width, g->height};
        std::free(g);
        return s;
    }

    // The window's pixels (32 bits each, the pad byte cleared), empty when it cannot be read.
    std::vector<std::uint32_t> image(xcb_window_t w, std::uint16_t width, std::uint16_t height) {
        xcb_generic_error_t* error = nullptr;
        auto* r = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0U), &error);
        std::free(error);
        if (r == nullptr) return {};
        std::vector<std::uint32_t> pixels;
        int length = xcb_get_image_data_length(r);
        if (r->depth >= 24 && length >= static_cast<int>(width) * height * 4) {
            pixels.resize(static_cast<std::size_t>(width) * height);
            std::memcpy(pixels.data(), xcb_get_image_data(r), pixels.size() * 4);
            for (auto& p : pixels) p &= 0x00ffffffU;
        }
        std::free(r);
        return pixels;
    }

    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        int count = setup->max_keycode - setup->min_keycode + 1;
        auto* r = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
        if (r == nullptr) fail("no keyboard mapping");
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        xcb_keycode_t found = 0;
        for (int k = 0; k < count && found == 0; ++k) {
            if (syms[k * r->keysyms_per_keycode] == keysym) found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        }
        std::free(r);
        if (found == 0) fail("no key for keysym " + std::to_string(keysym));
        return found;
    }

    void focus(xcb_window_t w, std::uint16_t width, std::uint16_t height) {
        xcb_warp_pointer(c_, XCB_NONE, w, 0, 0, 0, 0, static_cast<std::int16_t>(width / 2),
                         static_cast<std::int16_t>(height / 2));
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        sync();
    }

    // Press and release; returns the time the requests left.
    double key(xcb_keycode_t code) {
        xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        double t = now();
        xcb_flush(c_);
        return t;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

bool uniform(const std::vector<std::uint32_t>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p == pixels.front(); });
}

void summary(std::vector<double> ms, int lost) {
    if (ms.empty()) {
        std::printf("median=nan p90=nan max=nan lost=%d\n", lost);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("median=%.2f p90=%.2f max=%.2f lost=%d\n", median, at(0.9), ms.back(), lost);
}

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    double deadline = now() + 2.0;
    while (now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        sleep_seconds(0.01);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int startup(const Options& o) {
    if (o.command.size() < 2) fail("startup needs a command after --");
    Display d;
    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(d.c(), d.root(), XCB_CW_EVENT_MASK, &mask);
    d.sync();

    double t0 = now();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        ::setsid();
        ::execvp(o.command[0], o.command.data());
        std::fprintf(stderr, "pixelwait: cannot run %s: %s\n", o.command[0], std::strerror(errno));
        ::_exit(127);
    }
    auto give_up = [&](const std::string& why) {
        end_group(pid);
        fail(why);
    };

    xcb_window_t window = 0;
    double mapped = 0;
    pollfd pfd{xcb_get_file_descriptor(d.c()), POLLIN, 0};
    while (window == 0) {
        if (now() - t0 > o.timeout) give_up("no window mapped");
        if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("the command ended before mapping a window");
        while (auto* e = xcb_poll_for_event(d.c())) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (m->event == d.root() && !m->override_redirect && window == 0) {
                    window = m->window;
                    mapped = now();
                }
            }
            std::free(e);
        }
        if (window == 0) ::poll(&pfd, 1, 10);
        if (xcb_connection_has_error(d.c())) give_up("lost the X server");
    }

    std::pair<std::uint16_t, std::uint16_t> size{0, 0};
    double frame = 0;
    while (frame == 0) {
        if (now() - t0 > o.timeout) give_up("the window never showed a frame");
        if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("the command ended before its first frame");
        auto s = d.size(window);
        if (!s) give_up("the window went away");
        size = *s;
        auto pixels = d.image(window, size.first, size.second);
        if (!pixels.empty() && !uniform(pixels)) frame = now();
    }
    std::printf("pid=%d window=0x%x map_ms=%.1f frame_ms=%.1f size=%ux%u\n", pid, window, (mapped - t0) * 1e3,
                (frame - t0) * 1e3, size.first, size.second);
    std::fflush(stdout);

    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    char buffer[256];
    while (stop_requested == 0) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    end_group(pid);
    return 0;
}

// A pause of 40-120 ms between keys, so that keys fall at every phase of a frame timer.
double gap(std::mt19937& rng) { return std::uniform_real_distribution<double>(0.04, 0.12)(rng); }

int keypix(const Options& o) {
    Display d;
    auto size = d.size(o.window);
    if (!size) fail("no such window");
    auto [width, height] = *size;
    d.focus(o.window, width, height);
    xcb_keycode_t keys[2] = {d.keycode('a'), d.keycode(0xff08)};
    std::mt19937 rng(7);
    std::vector<double> ms;
    int lost = 0;
    long polls = 0;
    double polling = 0;
    sleep_seconds(0.2);
    // The first two keys warm up the terminal's key path and are not counted.
    for (int i = -2; i < o.count; ++i) {
        auto before = d.image(o.window, width, height);
        if (before.empty()) fail("cannot read the window");
        double sent = d.key(keys[(i + 2) % 2]);
        double seen = 0;
        long n = 0;
        while (seen == 0 && now() - sent < o.timeout) {
            auto after = d.image(o.window, width, height);
            double t = now();
            ++n;
            if (after.empty()) fail("cannot read the window");
            if (after != before) seen = t;
        }
        if (i >= 0 && seen == 0) {
            ++lost;
            std::printf("lost\n");
        } else if (i >= 0) {
            ms.push_back((seen - sent) * 1e3);
            polls += n;
            polling += seen - sent;
            std::printf("ms=%.2f\n", ms.back());
        }
        sleep_seconds(gap(rng));
    }
    if (polls > 0) std::printf("poll_ms=%.3f\n", polling / static_cast<double>(polls) * 1e3);
    summary(ms, lost);
    return 0;
}

// Reads whatever is on the descriptor; returns the number of newlines.
int read_lines(int fd) {
    char buffer[4096];
    int lines = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return lines;
        lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
}

bool wait_line(int fd, double deadline) {
    while (now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        int wait_ms = std::max(1, static_cast<int>((deadline - now()) * 1e3));
        if (::poll(&pfd, 1, wait_ms) > 0) {
            if (read_lines(fd) > 0) return true;
            if (pfd.revents & POLLHUP) sleep_seconds(0.005);  // no writer yet
        }
    }
    return false;
}

int keypipe(const Options& o) {
    if (o.fifo.empty()) fail("keypipe needs --fifo");
    int fd = ::open(o.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + o.fifo + ": " + std::strerror(errno));
    Display d;
    auto size = d.size(o.window);
    if (!size) fail("no such window");
    d.focus(o.window, size->first, size->second);
    if (!wait_line(fd, now() + o.timeout)) fail("the reader in the terminal never said it was ready");
    xcb_keycode_t key = d.keycode('z');
    std::mt19937 rng(7);
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < o.count; ++i) {
        read_lines(fd);
        double sent = d.key(key);
        if (wait_line(fd, sent + o.timeout)) {
            ms.push_back((now() - sent) * 1e3);
            std::printf("ms=%.2f at=%.6f\n", ms.back(), sent);
        } else {
            ++lost;
            std::printf("lost at=%.6f\n", sent);
        }
        std::fflush(stdout);
        sleep_seconds(gap(rng));
    }
    summary(ms, lost);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.mode == "startup") return startup(o);
    if (o.mode == "keypix") return keypix(o);
    if (o.mode == "keypipe") return keypipe(o);
    fail("unknown mode " + o.mode);
}
