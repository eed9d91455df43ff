/*
 * Table-driven checks of the decoder. Valid inputs must decode to the expected bytes, and
 * non-strict inputs must fail with exactly the expected message, so the message text is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include "platform/base64/base64.hpp"

namespace b64 = kelvane::base64;

TEST(Base64, DecodesValidInput) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGVsbG8=", "hello"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AA==", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        auto r = b64::decode(c.in);
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
        // Bytes are compared as a string, so "AA==" must give one zero byte, built with an
        // explicit length.
        EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
    }
}

TEST(Base64, RejectsNonStrictInput) {
    struct Case {
        std::string_view in;
        std::string_view error;
    } cases[] = {
        {"aGk", "Invalid input length."},               // padding required
        {"aGk=\n", "Invalid symbol 10, offset 4."},     // no line breaks
        {"aG k=", "Invalid symbol 32, offset 2."},      // no whitespace
        {"aGl=", "Invalid last symbol 108, offset 2."},  // non-zero trailing bits
        {"aR==", "Invalid last symbol 82, offset 1."},
        {"a===", "Invalid symbol 61, offset 1."},
        {"aG=k", "Invalid padding"},
        {"aGk=aGk=", "Invalid symbol 61, offset 3."},  // padding only at the end
        {"aGk-", "Invalid symbol 45, offset 3."},      // URL-safe alphabet refused
    };
    for (const auto& c : cases) {
        auto r = b64::decode(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        // In "aGk=aGk=", the '=' in the first group fails at offset 3 before the second group is
        // read.
        EXPECT_EQ(r.error(), c.error) << c.in;
    }
}
