#include <gtest/gtest.h>

#include "terminal/tests/helpers.hpp"

using namespace kelvane::terminal;

namespace {

Terminal osc(std::string_view body, const char* terminator = "\x07") {
    Terminal t(10, 2);
    t.input("\x1b]" + std::string(body) + terminator);
    return t;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Osc, Title) {
    // Only the field after the first ';' is the title.
    EXPECT_EQ(osc("0;a;b").title, "a");
    EXPECT_EQ(osc("2;tab title", "\x1b\\").title, "tab title");
    Terminal t(5, 1);
    t.input("\x1b]2;x\x07\x1b]2;\x07");
    EXPECT_EQ(t.title, "");
    // An empty OSC 2 clears the title; a non-UTF-8 title, OSC 1 and OSC 2 without ';' all leave
    // "keep".
    t.input("\x1b]2;keep\x07\x1b]2;\xff\x07\x1b]1;icon\x07\x1b]2\x07");
    EXPECT_EQ(t.title, "keep");
}

TEST(Osc, WorkingDirectory) {
    struct Case {
        const char* body;
        std::optional<std::string> cwd;
    };
    // A file URL loses its host and is percent-decoded; one with no path, or bad escapes, stays as
    // sent; non-UTF-8 or no ';' sets nothing.
    for (const auto& c : std::vector<Case>{
             {"7;file://host/home/u%20v", "/home/u v"},
             {"7;file://host", "file://host"},
             {"7;/tmp%C3%A9", "/tmp\xC3\x83\xC2\xA9"},
             {"7;/a%zz%4", "/a%zz%4"},
             {"7;/a%+A", "/a\n"},
             {"7;/\xff", std::nullopt},
             {"7", std::nullopt},
         }) {
        EXPECT_EQ(osc(c.body).cwd, c.cwd) << c.body;
    }
    EXPECT_EQ(url_decode("%41%6a%%"), "Aj%%");
    EXPECT_EQ(url_decode("%\xC3\xA9x"), "%\xC3\xA9x");
}

TEST(Osc, Hyperlinks) {
    Terminal t(10, 1);
    t.input("a\x1b]8;;http://x\x07" "bc\x1b]8;;\x07" "d\x1b]8;id=2;http://y\x07" "e\x1b]8;\x07" "f");
    std::vector<int> ids;
    for (const Cell& c : t.grid.line(0).cells) ids.push_back(c.attrs.hyperlink);
    // Cells keep the id in force when printed: 1 for "bc", 2 for "e", 0 once closed.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 1, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(t.hyperlinks.at(1), "http://x");
    EXPECT_EQ(t.hyperlinks.at(2), "http://y");
    t.input("\x1b]8\x07\x1b]8;;\xff\x07");
    EXPECT_EQ(t.hyperlinks.size(), 2u);

    t.next_hyperlink_id = 65535;
    // Ids wrap from 65535 to 1, skipping 0, and replace the old entry at 1.
    EXPECT_EQ(t.register_hyperlink("u"), 65535);
    EXPECT_EQ(t.register_hyperlink("v"), 1);
    EXPECT_EQ(t.hyperlinks.at(1), "v");
}

TEST(Osc, Clipboard) {
    using E = ClipboardEvent;
    using S = ClipboardSelection;
    struct Case {
        const char* body;
        std::vector<E> events;
    };
    // Selection "s" or none clears both, "p" is primary, other letters the clipboard; a payload of
    // bad length gives no event.
    for (const auto& c : std::vector<Case>{
             {"52;c;?", {E::Query(S::Clipboard)}},
             {"52;;!", {E::Clear(S::Both)}},
             {"52;s;!", {E::Clear(S::Both)}},
             {"52;p;aGk=", {E::Set(bytes("hi"), S::Primary)}},
             {"52;x;aGk=", {E::Set(bytes("hi"), S::Clipboard)}},
             {"52;c;aGk", {}},
             {"52;c;", {E::Set({}, S::Clipboard)}},
             {"52;c", {}},
         }) {
        Terminal t = osc(c.body);
        EXPECT_EQ(std::vector<E>(t.clipboard_events.begin(), t.clipboard_events.end()), c.events) << c.body;
    }
}

TEST(Osc, PromptMarksAndOthers) {
    EXPECT_TRUE(osc("133;A").prompt_ready);
    EXPECT_FALSE(osc("133;AB").prompt_ready);
    EXPECT_FALSE(osc("133").prompt_ready);
    EXPECT_FALSE(osc("133;D;0").prompt_ready);
    Terminal t = osc("9;text");
    EXPECT_EQ(t.title, "");
    t.dirty = false;
    t.input("\x1b]133;A\x07\x1b]2;x\x07\x1b]52;c;aGk=\x07");
    // OSC 133, 2 and 52 leave dirty unset.
    EXPECT_FALSE(t.dirty);
}
