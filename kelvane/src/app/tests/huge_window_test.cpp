// kelvane end to end with a window resized far beyond the screen while a program
// streams output: build/bin/kelvane on an X server of the test's own, resized with
// xdotool, asked with build/bin/kelvanectl, its memory read from /proc.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/e2e.hpp"
#include "tests/support/x_server.hpp"

namespace {

using namespace kelvane::e2e;
using kelvane::test::OwnXServer;

// The resident memory of `pid` in bytes (0 once it is gone), without AddressSanitizer's
// shadow of it, which a sanitizer build keeps for memory long given back.
std::uint64_t resident_bytes(pid_t pid) {
    constexpr std::uint64_t shadow_begin = 0x7fff8000, shadow_end = 0x10007fff8000;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::uint64_t total = 0;
    bool shadow = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.starts_with("Rss:")) {
            if (!shadow) total += std::stoull(line.substr(4)) * 1024;
        } else if (const auto dash = line.find('-'); dash != std::string::npos && dash < 17 &&
                                                     std::isxdigit(static_cast<unsigned char>(line[0]))) {
            const std::uint64_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
            shadow = begin >= shadow_begin && begin < shadow_end;
        }
    }
    return total;
}

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// While the window is that large, control requests are answered in time and the window
// size they report follows it; back at an ordinary size, typed keys reach the shell and
// what only the large size needed is given back.
TEST(HugeWindow, AnswersWhileLargeAndLetsGoAfter) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    // The allocator's freed memory goes back to the system soon, as the C library's does
    // once asked, so that the process's resident memory says what it holds.
    const std::string asan = "detect_leaks=0:quarantine_size_mb=16:allocator_release_to_os_interval_ms=0";
    const Case cases[] = {
        {"Vulkan, shared memory", {{"ASAN_OPTIONS", asan}}},
        {"Vulkan, swapchain", {{"ASAN_OPTIONS", asan}, {"KELVANE_GPU_SWAPCHAIN", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnXServer x(150, "1280x1024x24");
        ASSERT_FALSE(x.display().empty()) << "no X server could be started";
        Kelvane k(x.display());
        k.configure("/bin/sh");
        // Output all the while, and a shell that reads what is typed.
        const std::string stream = k.script(
            "stream.sh",
            "( i=0; while :; do i=$((i+1)); echo \"line $i abcdefghijklmnopqrstuvwxyz 0123456789 "
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ\"; done ) &\nexec sh\n");
        k.start({"-e", stream}, c.env);
        ASSERT_TRUE(k.wait_listed()) << k.stderr_text();
        const auto window = k.window();
        ASSERT_TRUE(window) << k.stderr_text();
        const std::string id = std::to_string(*window);

        // The scrollback fills at the ordinary size first.
        std::this_thread::sleep_for(5s);
        const std::uint64_t before = resident_bytes(k.pid());
        ASSERT_GT(before, 0u);

        // A control request's time: kelvanectl connects, sends and reads the reply.
        auto answered_within = [&](std::chrono::milliseconds limit, std::string& out) {
            const auto start = std::chrono::steady_clock::now();
            const CtlRun run = k.ctl({"info"});
            out = run.out;
            return run.status == 0 && std::chrono::steady_clock::now() - start < limit;
        };
        for (const char* size : {"32000 32000", "16384 16384"}) {
            SCOPED_TRACE(size);
            capture("DISPLAY=" + x.display() + " xdotool windowsize " + id + " " + size);
            const std::string width = "\"width\": " + std::string(size).substr(0, std::string(size).find(' '));
            std::string out;
            EXPECT_TRUE(eventually([&] { return k.ctl({"info"}).out.find(width) != std::string::npos; }, 60s))
                << k.stderr_text();
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(answered_within(2s, out)) << out;
                std::this_thread::sleep_for(500ms);
            }
        }

        capture("DISPLAY=" + x.display() + " xdotool windowsize " + id + " 900 600");
        EXPECT_TRUE(eventually([&] { return k.ctl({"info"}).out.find("\"width\": 900") != std::string::npos; }))
            << k.stderr_text();
        k.type_line(*window, "echo typed > \"$HOME/typed\"");
        EXPECT_EQ(k.wait_file("typed"), "typed");
        std::string out;
        EXPECT_TRUE(answered_within(2s, out)) << out;
        std::uint64_t after = 0;
        EXPECT_TRUE(eventually([&] {
            after = resident_bytes(k.pid());
            return after <= before + 100 * 1024 * 1024;
        }))
            << size_text(after) << " resident after the large window, " << size_text(before) << " before";
        EXPECT_TRUE(k.running()) << k.stderr_text();
    }
}

}  // namespace
