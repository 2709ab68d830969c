// String values: construction, appending and the growth rule.
#include "util/osdep.h"

#include <string>

#include "zobject/zstring.h"

#include <gtest/gtest.h>

namespace {

// Follows a growing string through its text, length and capacity. Capacity leaves out the
// terminating NUL, so an empty string has capacity 0 and still reads as "". When an append does
// not fit, the new capacity is twice the sum of the old capacity and the appended length;
// otherwise it stays the same. The later tests check that the text survives embedded NULs, many
// small appends and formatted output of various lengths.
TEST(ZStringTest, Construction)
{
    ZString *empty = zstring_new();
    EXPECT_STREQ(zstring_get_str(empty), "");
    EXPECT_EQ(zstring_get_length(empty), 0u);
    EXPECT_EQ(empty->capacity, 0u);

    ZString *s = zstring_from_str("hello");
    EXPECT_STREQ(zstring_get_str(s), "hello");
    EXPECT_EQ(zstring_get_length(s), 5u);
    EXPECT_EQ(s->capacity, 5u);

    // Inclusive of both ends.
    ZString *sub = zstring_from_substr("abcdef", 1, 3);
    // Indexes 1 to 3 select b, c and d, so the length is 3 - 1 + 1 = 3.
    EXPECT_STREQ(zstring_get_str(sub), "bcd");
    EXPECT_EQ(zstring_get_length(sub), 3u);
    EXPECT_EQ(sub->capacity, 3u);

    for (ZString *z : {empty, s, sub}) {
        zobject_unref(z);
    }
}

TEST(ZStringTest, AppendGrowsToTwiceCapacityPlusAppended)
{
    ZString *s = zstring_from_str("ab");
    zstring_append(s, "c");
    EXPECT_EQ(s->capacity, 6u);  // (2 + 1) * 2
    zstring_append(s, "def");
    EXPECT_EQ(s->capacity, 6u);  // fits exactly
    zstring_append_chr(s, 'g');
    EXPECT_EQ(s->capacity, 14u);  // (6 + 1) * 2
    zstring_append_int(s, INT64_MIN);
    zstring_append_int(s, 42);
    // The two numbers are joined without a separator: the 42 directly follows the final 808 of the
    // smallest integer.
    EXPECT_STREQ(zstring_get_str(s), "abcdefg-922337203685477580842");
    EXPECT_EQ(zstring_get_length(s), strlen(zstring_get_str(s)));
    EXPECT_LE(s->length, s->capacity);
    zobject_unref(s);
}

TEST(ZStringTest, AppendingNulCountsButEndsTheText)
{
    ZString *s = zstring_from_str("ab");
    zstring_append_chr(s, 0);
    EXPECT_EQ(zstring_get_length(s), 3u);
    EXPECT_STREQ(zstring_get_str(s), "ab");
    zstring_append(s, "cd");
    EXPECT_EQ(zstring_get_length(s), 5u);
    // Six bytes are compared: the five counted ones, including the embedded NUL, and the
    // terminator.
    EXPECT_EQ(memcmp(zstring_get_str(s), "ab\0cd", 6), 0);
    zobject_unref(s);
}

TEST(ZStringTest, LongAppendsKeepTheText)
{
    ZString *s = zstring_new();
    std::string expect;
    // Single characters force repeated growth: capacity goes from 0 to 2, 6, 14, 30 and so on.
    for (int i = 0; i < 5000; i++) {
        zstring_append_chr(s, 'a' + i % 26);
        expect += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(std::string(zstring_get_str(s)), expect);
    zobject_unref(s);
}

TEST(ZStringTest, FormattedAppendsOfEveryLengthKeepTheirText)
{
    // Either side of the 256-byte local buffer, and an empty result.
    for (size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 4000u}) {
        ZString *s = zstring_from_str("x");
        std::string body(n, 'q');
        // The "!" makes the output n + 1 characters long. For n = 254 that is 255 plus the NUL,
        // exactly 256 bytes; n = 255 is the first size that no longer fits.
        zstring_append_printf(s, "%s%s", body.c_str(), n ? "!" : "");
        EXPECT_EQ(std::string(zstring_get_str(s)), "x" + body + (n ? "!" : "")) << n;
        zobject_unref(s);
    }
    ZString *s = zstring_new_printf("c[%d] = %.1f;", 191, 0.5);
    EXPECT_STREQ(zstring_get_str(s), "c[191] = 0.5;");
    zobject_unref(s);
}

} // namespace
