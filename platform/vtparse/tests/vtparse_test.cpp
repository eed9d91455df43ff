/*
 * Tests the escape-sequence parser by feeding it bytes and comparing the events a Recorder writes
 * down as strings with expected lists. Most tests pass a table of Case entries to run, which
 * parses each case with a fresh Parser. Other tests keep one Parser across several advance calls.
 * They check that pending UTF-8, CSI parameters and OSC text carry over between calls, and that an
 * oversized OSC is dropped and its buffer released.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vtparse/tests/recorder.hpp"
#include "platform/vtparse/vtparse.hpp"

using kelvane::vtparse::Parser;
using kelvane::vtparse::testing::Recorder;
using Events = std::vector<std::string>;

namespace {

// Each call gets a new Parser and Recorder, so every input starts in the ground state with nothing
// pending.
Events parse(std::string_view bytes) {
    Parser parser;
    Recorder rec;
    parser.advance(rec, bytes);
    return rec.take();
}

// Builds "1;2;...;n". For example, n = 3 gives "1;2;3", and sep ':' gives "1:2:3".
std::string repeat_params(int n, char sep = ';') {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += sep;
        s += std::to_string(i);
    }
    return s;
}

struct Case {
    const char* name;
    std::string bytes;
    Events expected;
};

// EXPECT_EQ does not stop the test, so every case runs, and the streamed name tells failures
// apart.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.expected) << c.name;
}

}  // namespace

// Each maximal invalid prefix prints one U+FFFD. In "\xE0\x80\x80", the E0 lead accepts only
// A0..BF next, so the first 80 ends it with one U+FFFD, and each 80 then gives its own, three in
// all.
TEST(VtParse, PrintAndUtf8) {
    run({
        {"ascii and C0", "ab\r\ncd\x7f", {"print ab", "execute 13", "execute 10", "print cd"}},
        {"two and four bytes", "a\xC3\xA9\xF0\x9F\x98\x80", {"print a<U+00E9><U+1F600>"}},
        {"cut short by ASCII", "\xC3(", {"print <U+FFFD>("}},
        {"cut short by ESC", "\xE2\x82\x1b[m", {"print <U+FFFD>", "csi [0]m"}},
        {"lone continuation", "\x80x", {"print <U+FFFD>x"}},
        {"overlong two bytes", "\xC0\xAF", {"print <U+FFFD><U+FFFD>"}},
        {"overlong three bytes", "\xE0\x80\x80", {"print <U+FFFD><U+FFFD><U+FFFD>"}},
        {"surrogate", "\xED\xA0\x80", {"print <U+FFFD><U+FFFD><U+FFFD>"}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {"print <U+FFFD><U+FFFD><U+FFFD><U+FFFD>"}},
        {"invalid lead", "\xFF\xF5", {"print <U+FFFD><U+FFFD>"}},
        {"lead after lead", "\xE2\xC3\xA9", {"print <U+FFFD><U+00E9>"}},
        {"highest scalar", "\xF4\x8F\xBF\xBF", {"print <U+10FFFF>"}},
        {"C1 bytes are not controls", "\xC2\x9B" "1m", {"print <U+009B>1m"}},
    });
}

// The first two bytes of U+20AC stay pending in the parser and are completed by the next call.
TEST(VtParse, Utf8AcrossCalls) {
    Parser parser;
    Recorder rec;
    parser.advance(rec, std::string_view("\xE2\x82"));
    parser.advance(rec, std::string_view("\xAC!"));
    EXPECT_EQ(rec.take(), Events{"print <U+20AC>!"});
}

// Once 32 values are stored, a further value only sets ignore. In "trailing separator makes 33",
// the last ";" stores value 32 and the final byte pushes an empty 0 as the thirty-third.
TEST(VtParse, CsiParameters) {
    run({
        {"no parameters is one 0", "\x1b[m", {"csi [0]m"}},
        {"omitted parameters are 0", "\x1b[;5;H", {"csi [0;5;0]H"}},
        {"sub-parameters", "\x1b[4:3;38::2m", {"csi [4:3;38:0:2]m"}},
        {"private marker", "\x1b[?1049h", {"csi ?[1049]h"}},
        {"space intermediate", "\x1b[4 q", {"csi  [4]q"}},
        {"two intermediates", "\x1b[>1$!p", {"csi >$[1]p ignore"}},
        {"saturating value", "\x1b[99999999;65535;65536m", {"csi [65535;65535;65535]m"}},
        {"32 values", "\x1b[" + repeat_params(32) + "m", {"csi [" + repeat_params(32) + "]m"}},
        {"33 values", "\x1b[" + repeat_params(33) + "m", {"csi [" + repeat_params(32) + "]m ignore"}},
        {"trailing separator makes 33", "\x1b[" + repeat_params(32) + ";m", {"csi [" + repeat_params(32) + "]m ignore"}},
        {"sub-parameters share the slots", "\x1b[" + repeat_params(33, ':') + "m",
         {"csi [" + repeat_params(32, ':') + "]m ignore"}},
        {"three intermediates", "\x1b[!!!p", {"csi !![0]p ignore"}},
        {"C0 inside executes", "\x1b[1\n2m", {"execute 10", "csi [12]m"}},
        {"CAN aborts", "\x1b[1\x18m", {"execute 24", "print m"}},
        {"SUB aborts", "\x1b[1\x1am", {"execute 26", "print m"}},
        {"ESC restarts", "\x1b[1\x1b[2m", {"csi [2]m"}},
        {"marker after digits is malformed", "\x1b[1?mx", {"print x"}},
        {"DEL is ignored", "\x1b[1\x7f;2m", {"csi [1;2]m"}},
    });
}

TEST(VtParse, NumbersOfEveryLengthAndCut) {
    // A parameter's digits are taken up to three at a time while the input at hand
    // holds them, saturating at 65535 after each step (the ":" keeps these sequences
    // off the digit-by-digit path for whole ";"-only ones): every length, leading
    // zeros, saturation, and the input cut at every byte.
    const std::vector<std::pair<std::string, std::string>> numbers = {
        {"7", "7"},          {"42", "42"},       {"00000009", "9"},         {"12345678", "65535"},
        {"000000001", "1"},  {"000065535", "65535"}, {"0000065536", "65535"}, {"000000000000123", "123"},
        {"65534", "65534"},  {"1", "1"},
    };
    // Worked example: "000065535" read three digits at a time gives 0, then 65, then 65535.
    for (const auto& [digits, value] : numbers) {
        const std::string bytes = "\x1b[" + digits + ";" + digits + ":" + digits + "Hx" + std::string(8, 'y');
        const Events want = {"csi [" + value + ";" + value + ":" + value + "]H", "print x" + std::string(8, 'y')};
        EXPECT_EQ(parse(bytes), want) << digits;
        // Every cut splits the input between two advance calls. The events must equal the
        // whole-input parse, so the partial value, counts and state must carry over at each split.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            Parser parser;
            Recorder rec;
            parser.advance(rec, std::string_view(bytes).substr(0, cut));
            parser.advance(rec, std::string_view(bytes).substr(cut));
            EXPECT_EQ(rec.take(), want) << digits << " cut at " << cut;
        }
    }
}

// After ESC "_", every byte up to the next ESC is ignored, BEL included. Only the closing ESC "\"
// dispatches.
TEST(VtParse, EscSequences) {
    run({
        {"plain", "\x1b" "7\x1b" "c", {"esc 7", "esc c"}},
        {"charset designation", "\x1b(B", {"esc (B"}},
        {"DECALN", "\x1b#8", {"esc #8"}},
        {"three intermediates", "\x1b!!!x", {"esc !!x ignore"}},
        {"SOS/PM/APC strings are skipped", "\x1b_app\x07x\x1b\\y", {"esc \\", "print y"}},
    });
}

TEST(VtParse, OscStrings) {
    // Seventeen parameters have sixteen ";". After the sixteenth the OSC is full, so "17" is
    // dropped.
    std::string seventeen = "\x1b]" + repeat_params(17) + "\x07";
    Events sixteen{"osc"};
    for (int i = 1; i <= 16; ++i) sixteen[0] += " [" + std::to_string(i) + "]";
    sixteen[0] += " bel";
    run({
        {"BEL terminated", "\x1b]0;title\x07", {"osc [0] [title] bel"}},
        {"ST terminated", "\x1b]2;a b\x1b\\", {"osc [2] [a b] st", "esc \\"}},
        {"empty", "\x1b]\x07", {"osc [] bel"}},
        {"empty parameters", "\x1b]8;;\x07", {"osc [8] [] [] bel"}},
        {"UTF-8 kept raw", "\x1b]2;\xC3\xA9\x07", {"osc [2] [\xC3\xA9] bel"}},
        {"C0 other than BEL ignored", "\x1b]2;a\nb\x07", {"osc [2] [ab] bel"}},
        {"text after the sixteenth separator dropped", seventeen, sixteen},
        {"CAN cancels", "\x1b]2;x\x18y", {"execute 24", "print y"}},
    });
}

TEST(VtParse, OscLongerThanCapIsDropped) {
    Parser parser;
    Recorder rec;
    std::string big = "\x1b]52;c;";
    parser.advance(rec, big);
    // Nine 1 MiB chunks exceed max_osc_bytes (8 MiB), so the BEL dispatches nothing.
    std::string chunk(1 << 20, 'A');
    for (int i = 0; i < 9; ++i) parser.advance(rec, chunk);
    parser.advance(rec, std::string_view("\x07"));
    EXPECT_TRUE(rec.take().empty());
    EXPECT_LE(parser.osc_capacity(), 64u * 1024);  // the big buffer is let go
    parser.advance(rec, std::string_view("\x1b]2;ok\x07"));
    EXPECT_EQ(rec.take(), Events{"osc [2] [ok] bel"});

    // Exactly at the cap it is still delivered.
    std::string at_cap = "\x1b]" + std::string(kelvane::vtparse::max_osc_bytes, 'x') + "\x07";
    parser.advance(rec, at_cap);
    auto events = rec.take();
    ASSERT_EQ(events.size(), 1u);
    // The event is "osc [", then the text, then "] bel": 5 + max_osc_bytes + 5 characters.
    EXPECT_EQ(events[0].size(), kelvane::vtparse::max_osc_bytes + 10);
}

// unhook comes as passthrough is left, before the leaving byte's own action, so it precedes
// "execute 24".
TEST(VtParse, DcsStrings) {
    run({
        {"hook put unhook", "\x1b" "P1$qm\x1b\\", {"hook $[1]q", "put m", "unhook", "esc \\"}},
        {"CAN unhooks", "\x1bPqab\x18", {"hook [0]q", "put a", "put b", "unhook", "execute 24"}},
        {"malformed header is skipped", "\x1bP1?qab\x1b\\z", {"esc \\", "print z"}},
        {"too many parameters", "\x1bP" + repeat_params(33) + "q\x1b\\",
         {"hook [" + repeat_params(32) + "]q ignore", "unhook", "esc \\"}},
    });
}
