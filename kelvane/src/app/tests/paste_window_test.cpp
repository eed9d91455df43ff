// Pastes end to end: build/bin/kelvane on the window manager's display, with vsync off
// and on, its pane's program writing every byte pasted into a file, and test selection
// owners that answer in chunks, without end or with another type.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/tests/selection_owner.hpp"
#include "tests/support/e2e.hpp"

namespace {

using namespace kelvane::e2e;
using kelvane::test::SelectionOwner;

constexpr std::size_t kib = 1024;

std::string framed(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

// Whether `value` has stayed the same for half a second, checked every 50 ms.
bool settles(const std::function<std::size_t()>& value) {
    std::size_t last = value();
    auto since = std::chrono::steady_clock::now();
    return eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (const std::size_t v = value(); v != last) {
                last = v;
                since = now;
            }
            return now - since >= 500ms;
        },
        60s);
}

class Paste : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Raw and in bracketed-paste mode: once kelvane has answered the status query
        // after the mode, everything pasted goes whole into the file.
        const std::string program = k_.script(
            "program.sh", "stty raw -echo\nprintf '\\033[?2004h\\033[5n'\nhead -c 4 >/dev/null\n"
                          "echo > $HOME/ready\nexec cat > $HOME/pasted\n");
        k_.configure("/bin/sh");
        std::vector<std::string> args = {"-e", program};
        if (GetParam()) args.insert(args.begin(), "--vsync");
        k_.start(args);
        window_ = k_.window();
        ASSERT_TRUE(window_) << k_.stderr_text() << read_file(log_path);
        ASSERT_TRUE(k_.wait_file("ready")) << read_file(log_path);
    }

    SelectionOwner::Options owner(SelectionOwner::Options options) const {
        options.display = k_.display();
        return options;
    }
    void paste_clipboard() { k_.key(*window_, "ctrl+shift+v"); }
    void paste_primary() {
        capture("DISPLAY=" + k_.display() + " xdotool mousemove --window " + std::to_string(*window_) +
                " 20 20 click 2");
    }
    std::string pasted() const { return read_file(k_.home().path() / "pasted"); }

    // Pastes a last short text from a new owner; once it has arrived, kelvane has handled
    // every event before it. What the file holds then.
    std::string finish() {
        SelectionOwner last(owner({.text = "end"}));
        paste_clipboard();
        std::string got;
        eventually([&] { return (got = pasted()).ends_with(framed("end")); }, 60s);
        return got;
    }

    Kelvane k_{wm_display()};
    std::optional<std::uint32_t> window_;
};

// The later of two pastes wins: its text arrives whole in one bracketed-paste pair, and
// nothing of the first, whether another owner or the same one answers both.
TEST_P(Paste, ALaterPasteWinsWhole) {
    const std::string a(1'000'000, 'a');
    const std::string b(1'000'000, 'b');
    const std::string c(1'000'000, 'c');
    {
        SelectionOwner first(owner({.selection = "PRIMARY", .text = a, .chunk = 64 * kib, .pause = 200ms}));
        SelectionOwner second(owner({.text = b, .chunk = 64 * kib}));
        paste_primary();
        ASSERT_TRUE(eventually([&] { return !first.requests().empty() && first.requests()[0].chunks >= 2; }, 60s))
            << read_file(log_path);
        paste_clipboard();
        // The first owner is let come to its end.
        ASSERT_TRUE(eventually(
            [&] {
                return !first.requests().empty() && first.requests()[0].done && !second.requests().empty() &&
                       second.requests()[0].done;
            },
            60s))
            << read_file(log_path);
    }
    {
        SelectionOwner same(owner({.text = c, .chunk = 64 * kib, .pause = 50ms}));
        k_.key(*window_, "ctrl+shift+v ctrl+shift+v");
        ASSERT_TRUE(eventually(
            [&] {
                auto requests = same.requests();
                return requests.size() == 2 && requests[0].done && requests[1].done;
            },
            60s))
            << read_file(log_path);
    }
    const std::string expected = framed(b) + framed(c) + framed("end");
    const std::string got = finish();
    EXPECT_EQ(got.size(), expected.size()) << read_file(log_path);
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(k_.log_line("bytes (replaced by a new paste); nothing pasted", 0ms)) << read_file(log_path);
}

// An owner that sends without end is given up as soon as the paste passes its bound,
// and left alone: it stops, and the next paste arrives alone.
TEST_P(Paste, AnOwnerWithoutEndIsGivenUpAtTheBound) {
    {
        SelectionOwner endless(owner({.text = std::string(256 * kib, 'z'), .chunk = 256 * kib, .endless = true}));
        paste_clipboard();
        EXPECT_TRUE(k_.log_line("ERROR kelvane::input::clipboard: Clipboard: incremental paste incomplete after "
                                "4456448 bytes (over the paste bound of 4194304 bytes); nothing pasted",
                                60s))
            << read_file(log_path);
        ASSERT_TRUE(settles([&] { return endless.chunks(); }));
        EXPECT_LE(endless.chunks(), 4 * 1024 * kib / (256 * kib) + 2);
    }
    EXPECT_EQ(finish(), framed("end"));
}

// An owner that keeps sending, one byte every 2 s, is given up at the paste's deadline.
TEST_P(Paste, AnOwnerThatTricklesIsGivenUpAtTheDeadline) {
    SelectionOwner trickle(owner({.text = "t", .chunk = 1, .pause = 2s, .endless = true}));
    paste_clipboard();
    EXPECT_TRUE(k_.log_line("bytes (not complete within 20 s); nothing pasted", 60s)) << read_file(log_path);
    ASSERT_TRUE(settles([&] { return trickle.chunks(); }));
    EXPECT_EQ(finish(), framed("end"));
}

// Only UTF8_STRING is asked for; an answer of another type is named in a WARN.
TEST_P(Paste, AnAnswerOfAnotherTypeIsNamed) {
    for (const std::string type : {"STRING", "COMPOUND_TEXT"}) {
        SelectionOwner old(owner({.text = "abc", .type = type}));
        paste_clipboard();
        EXPECT_TRUE(k_.log_line("WARN kelvane::input::clipboard: Clipboard: the selection owner answered with " +
                                    type + ", not UTF8_STRING; nothing pasted",
                                60s))
            << read_file(log_path);
        ASSERT_EQ(old.requests().size(), 1u);
        EXPECT_EQ(old.requests()[0].target, atom(*Connection::connect(k_.display()), "UTF8_STRING"));
    }
    EXPECT_EQ(finish(), framed("end"));
}

INSTANTIATE_TEST_SUITE_P(Vsync, Paste, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "VsyncOn" : "VsyncOff"; });

}  // namespace
