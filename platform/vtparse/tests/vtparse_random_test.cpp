// Bounded random input: no crash, the limits hold, memory stays bounded, the parser
// returns to the ground state after CAN, and the fast paths of advance() give the
// same callbacks as the state table alone.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/vtparse/tests/recorder.hpp"
#include "platform/vtparse/vtparse.hpp"

namespace {

struct Checker {
    std::size_t events = 0;
    void print(char32_t c) {
        ASSERT_TRUE(c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF));
        ++events;
    }
    void execute(std::uint8_t b) { ASSERT_LT(b, 0x20); }
    void csi_dispatch(const kelvane::vtparse::Params& p, std::span<const std::uint8_t> inter, bool, std::uint8_t) {
        check(p, inter);
    }
    void esc_dispatch(std::span<const std::uint8_t> inter, bool, std::uint8_t) {
        ASSERT_LE(inter.size(), kelvane::vtparse::max_intermediates);
    }
    void osc_dispatch(std::span<const std::string_view> params, bool) {
        ASSERT_GE(params.size(), 1u);
        ASSERT_LE(params.size(), kelvane::vtparse::max_osc_params);
    }
    void hook(const kelvane::vtparse::Params& p, std::span<const std::uint8_t> inter, bool, std::uint8_t) {
        check(p, inter);
    }
    void put(std::uint8_t) {}
    void unhook() {}
    void check(const kelvane::vtparse::Params& p, std::span<const std::uint8_t> inter) {
        ASSERT_GE(p.size(), 1u);
        std::size_t values = 0;
        for (auto group : p) {
            ASSERT_GE(group.size(), 1u);
            values += group.size();
        }
        ASSERT_LE(values, kelvane::vtparse::max_params);
        ASSERT_LE(inter.size(), kelvane::vtparse::max_intermediates);
        ++events;
    }
};

}  // namespace

TEST(VtParseRandom, ArbitraryBytes) {
    // Bytes weighted towards the ones that steer the state machine.
    const std::string alphabet = "\x1b\x1b\x1b[[]P_X^;;;::?>= !$#\x07\x18\x1a\x7f\x9c\xc3\xa9\xe2\x82\xf0\x9f\xff" "0123456789mHhJqc\\\n\r";
    std::mt19937 rng(12345);
    Checker checker;
    kelvane::vtparse::Parser parser;
    std::string chunk;
    for (int round = 0; round < 4000; ++round) {
        chunk.clear();
        const std::size_t len = rng() % 512;
        for (std::size_t i = 0; i < len; ++i) {
            chunk += (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        parser.advance(checker, chunk);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_LE(parser.osc_capacity(), kelvane::vtparse::max_osc_bytes + 1);
    }
    parser.advance(checker, std::string_view("\x18"));
    EXPECT_EQ(parser.state(), kelvane::vtparse::State::Ground);
}

TEST(VtParseRandom, FastPathsMatchTheTable) {
    // Mostly text, controls, CSI and ESC, cut into reads at random points, so that
    // every fast path starts and stops in the middle of a sequence too.
    const std::string alphabet = "\x1b\x1b\x1b[[[[;;;::?>? !#\x07\x18\x1a\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff"
                                 "0123456789012345mmHJqc\\\n\r\t\b abcdefghijklmnopqrstuvwxyzP]";
    std::mt19937 rng(777);
    kelvane::vtparse::testing::Recorder fast;
    kelvane::vtparse::testing::Recorder table;
    kelvane::vtparse::Parser fast_parser;
    kelvane::vtparse::Parser table_parser;
    std::string chunk;
    for (int round = 0; round < 3000; ++round) {
        chunk.clear();
        const std::size_t len = rng() % 256;
        for (std::size_t i = 0; i < len; ++i) {
            chunk += (rng() % 8 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        fast_parser.advance(fast, bytes);
        table_parser.advance_table(table, bytes);
        ASSERT_EQ(fast_parser.state(), table_parser.state()) << "round " << round;
        ASSERT_EQ(fast.take(), table.take()) << "round " << round;
    }
}

// The plain CSI path at its edges: no, empty and saturated parameters, values of one to
// seven digits, the most values one sequence keeps and one more, sequences that just
// fit the look-ahead window and just don't, and what leaves it for the general path
// (colons, private markers, intermediates, controls, a read that ends inside), whole and
// cut, with a short and a long text after them.
TEST(VtParseRandom, PlainCsiMatchesTheTable) {
    std::string many;
    for (int i = 0; i < 31; ++i) many += std::to_string(i) + ";";
    std::string ones;
    for (int i = 0; i < 15; ++i) ones += "1;";
    const std::vector<std::string> cases = {
        "\x1b[H", "\x1b[;H", "\x1b[5;H", "\x1b[;;7m", "\x1b[12;34H", "\x1b[99999;065536;0065535H",
        "\x1b[1;22;333;4444;55555;666666;7777777m", "\x1b[38;5;123;48;5;45m", "\x1b[" + ones + "1m",
        "\x1b[" + ones + "12m", "\x1b[" + ones + "1;m", "\x1b[" + std::string(31, ';') + "m",
        "\x1b[" + many + "31m", "\x1b[" + many + "31;32m", "\x1b[" + many + ";m", "\x1b[1:2m", "\x1b[?25h",
        "\x1b[1 q", "\x1b[1\n2H", "\x1b[1\x1b[2H", "\x1b[1\x18", "\x1b[1;2\x7fH", "\x1b[1;<H", "\x1b[1;2\xe9m",
    };
    const std::vector<std::string> afters = {"b", std::string(48, 'b')};
    for (const std::string& c : cases) {
        for (const std::string& after : afters) {
            for (std::size_t cut = 0; cut <= c.size(); ++cut) {
                kelvane::vtparse::testing::Recorder fast;
                kelvane::vtparse::testing::Recorder table;
                kelvane::vtparse::Parser fast_parser;
                kelvane::vtparse::Parser table_parser;
                const std::string input = "a" + c + after;
                for (const std::string_view part : {std::string_view(input).substr(0, cut + 1),
                                                    std::string_view(input).substr(cut + 1)}) {
                    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
                    fast_parser.advance(fast, bytes);
                    table_parser.advance_table(table, bytes);
                }
                ASSERT_EQ(fast_parser.state(), table_parser.state()) << c << " cut at " << cut;
                ASSERT_EQ(fast.take(), table.take()) << c << " cut at " << cut;
            }
        }
    }
}
