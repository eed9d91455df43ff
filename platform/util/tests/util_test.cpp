/*
 * Tests the util helpers against fixed inputs: float-to-integer saturation, UTF-8 validation,
 * encoding, decoding and lossy repair, Unicode classes and lower-casing, the config and home
 * directory rules, and the quoted text form. The table-driven tests print the input on failure,
 * because the bytes themselves are often unprintable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/util/env.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/text.hpp"
#include "platform/util/utf8.hpp"

using namespace kelvane::util;

TEST(SaturatingCast, EdgeValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ((saturating_cast<std::int32_t>(std::nan(""))), 0);
    EXPECT_EQ((saturating_cast<std::int32_t>(inf)), INT32_MAX);
    EXPECT_EQ((saturating_cast<std::int32_t>(-inf)), INT32_MIN);
    // -3.5 is at or below the uint16_t minimum of 0, so it saturates to 0 rather than truncating
    // to -3.
    EXPECT_EQ((saturating_cast<std::uint16_t>(-3.5)), 0);
    EXPECT_EQ((saturating_cast<std::uint16_t>(70000.0)), 65535);
    EXPECT_EQ((saturating_cast<std::int64_t>(1e300)), INT64_MAX);
    EXPECT_EQ((saturating_cast<std::int32_t>(-2.9)), -2);
    EXPECT_EQ((saturating_cast<std::uint32_t>(14.0f)), 14u);
}

TEST(Utf8, Validity) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x98\x83", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x98", false},          // truncated
        {"\x80", false},              // lone continuation
        {"\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, Encode) {
    EXPECT_EQ(to_utf8(U'a'), "a");
    EXPECT_EQ(to_utf8(U'\u00e9'), "\xc3\xa9");
    EXPECT_EQ(to_utf8(U'\u2603'), "\xe2\x98\x83");
    EXPECT_EQ(to_utf8(U'\U0001F600'), "\xf0\x9f\x98\x80");
    // 0xD800 is a surrogate, so append_utf8 replaces it with U+FFFD before encoding.
    EXPECT_EQ(to_utf8(char32_t{0xD800}), "\xef\xbf\xbd");
}

// Changes HOME and XDG_CONFIG_HOME for the whole test process and does not restore them.
TEST(Env, ConfigDirRules) {
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_CONFIG_HOME", "/etc/xdg-ann", 1);
    EXPECT_EQ(config_dir(), std::filesystem::path("/etc/xdg-ann"));
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    EXPECT_EQ(config_dir(), std::filesystem::path("/home/ann/.config"));
    // An empty value does not start with '/', so it falls back to HOME just as a relative one
    // does.
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(config_dir(), std::filesystem::path("/home/ann/.config"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(home_dir(), std::filesystem::path("/home/ann"));
    // An empty HOME falls back to the user database.
    setenv("HOME", "", 1);
    // The entry comes from the user database, which is not known in advance, so only that a
    // non-empty path is present is checked.
    auto home = home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
}

#include "platform/util/unicode.hpp"

TEST(Unicode, ClassesAndLowerCase) {
    EXPECT_TRUE(is_alphanumeric(U'a'));
    EXPECT_TRUE(is_alphanumeric(U'7'));
    EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
    EXPECT_TRUE(is_alphanumeric(U'\u0436'));  // Cyrillic
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_FALSE(is_alphanumeric(U'.'));
    EXPECT_TRUE(is_whitespace(U' '));
    EXPECT_TRUE(is_whitespace(U'\t'));
    EXPECT_TRUE(is_whitespace(U'\u00a0'));
    EXPECT_TRUE(is_whitespace(U'\u3000'));
    EXPECT_FALSE(is_whitespace(U'x'));
    EXPECT_EQ(to_lower(U'F'), U'f');
    EXPECT_EQ(to_lower(U'\u00c9'), U'\u00e9');
    // to_lower maps one character to one; the two-character form with the combining dot comes only
    // from append_lowercase.
    EXPECT_EQ(to_lower(U'\u0130'), U'i');  // two bytes in UTF-8 become one
    EXPECT_EQ(to_lower(U'1'), U'1');
}

TEST(Utf8, DecodeReplacesMalformed) {
    EXPECT_EQ(decode_utf8("a\xc3\xa9\xe2\x98\x83"), U"a\u00e9\u2603");
    EXPECT_EQ(decode_utf8("a\xff" "b"), U"a\uFFFDb");
    // decode_next consumes both bytes before it runs out of input, so the truncated sequence gives
    // one U+FFFD, not two.
    EXPECT_EQ(decode_utf8("\xe2\x98"), U"\uFFFD");  // one truncated sequence
    EXPECT_EQ(utf8_char_length("\xe2\x98\x83x"), 3u);
    // A lead byte that expects three bytes still gives 1 here, because the length is capped by
    // bytes.size().
    EXPECT_EQ(utf8_char_length("\xe2"), 1u);
}

using namespace std::string_literals;

TEST(Utf8, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Each case follows decode_next: a byte that fails the first range check is consumed alone, so
    // F4 90 80 80 gives four replacements, while a valid prefix cut short gives one.
    const std::vector<Case> cases = {
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                          // overlong lead is never valid
        {"\xE0\x80\x80", r + r + r},                  // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},                  // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
        {"\xF0\x9F\x98" "x", r + "x"},                // truncated, then ASCII
        {"\xE2\x82", r},                              // truncated at the end
        {"\x80\x80", r + r},                          // stray continuation bytes
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},
        {"nul\0in"s, "nul\0in"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(Unicode, Lowercase) {
    EXPECT_EQ(lowercase("FoO \xc3\x89"), "foo \xc3\xa9");
    // The U+0130 special case of append_lowercase inside text: one character becomes two.
    EXPECT_EQ(lowercase("\xc4\xb0x"), "i\xcc\x87x");
    // 0xFF decodes to U+FFFD without being the encoded replacement, so lowercase copies the byte
    // through instead of replacing it.
    EXPECT_EQ(lowercase("A\xff"), "a\xff");  // malformed bytes kept
}

TEST(Text, QuoteText) {
    EXPECT_EQ(quote_text("llvmpipe (LLVM 15.0.6, 256 bits)"), "\"llvmpipe (LLVM 15.0.6, 256 bits)\"");
    // 0x1b has no short escape, so it takes the braced hex form, while the newline takes \n.
    EXPECT_EQ(quote_text("a \"b\" \\ c\n\x1b"), "\"a \\\"b\\\" \\\\ c\\n\\u{1b}\"");
    EXPECT_EQ(quote_text("Gr\xc3\xa4t"), "\"Gr\xc3\xa4t\"");
}
