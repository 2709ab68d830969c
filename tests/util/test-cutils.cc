// Bounded strings, prefix tests, the number and size parsers, size text and
// the small helpers of util/cutils.cc.
#include "util/osdep.h"

#include "util/cutils.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <ctime>
#include <random>
#include <string>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Bounded strings

TEST(StrcpyBounded, TruncatesTerminatesAndLeavesTheRestAlone)
{
    struct Case {
        int size;
        const char *src;
        const char *expect; // the buffer's first size bytes; "" for none
    };
    static const Case cases[] = {
        {8, "abc", "abc"},
        {4, "abc", "abc"},
        {3, "abc", "ab"},
        {1, "abc", ""},
        {8, "", ""},
    };
    for (const Case &c : cases) {
        char buf[16];
        // The filler makes stray writes visible. For size 3 and "abc", two characters and the
        // terminator fill bytes 0 to 2, so the check below starts at byte 3 and expects 'X' up to
        // byte 15.
        memset(buf, 'X', sizeof(buf));
        strcpy_bounded(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.expect) << "size " << c.size << " src " << c.src;
        // Nothing past the terminator is touched.
        for (size_t i = strlen(c.expect) + 1; i < sizeof(buf); i++) {
            EXPECT_EQ(buf[i], 'X') << "size " << c.size << " byte " << i;
        }
    }
}

TEST(StrcpyBounded, NonPositiveSizeWritesNothing)
{
    // INT_MIN is included because subtracting one from it, to leave room for a terminator, would
    // overflow a signed int; the sign has to be tested first.
    for (int size : {0, -1, INT_MIN}) {
        char buf[4] = {'X', 'X', 'X', 'X'};
        strcpy_bounded(buf, size, "abc");
        // The buffer holds no terminator, so it is compared as raw bytes rather than as a string.
        EXPECT_EQ(memcmp(buf, "XXXX", 4), 0) << size;
    }
}

TEST(StrcatBounded, AppendsIntoTheRoomLeft)
{
    struct Case {
        // The size is that of the whole buffer, not of the room left. With size 6 and "abc" in
        // place, 6 - 3 - 1 leaves two characters, which gives "abcde".
        int size;
        const char *start;
        const char *add;
        const char *expect;
    };
    static const Case cases[] = {
        {16, "abc", "def", "abcdef"},
        {6, "abc", "def", "abcde"},
        {4, "abc", "def", "abc"},  // already full
        {16, "", "def", "def"},
        {16, "abc", "", "abc"},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        // The start text must be in place with its terminator, since that is where appending
        // begins.
        strcpy(buf, c.start);
        EXPECT_EQ(strcat_bounded(buf, c.size, c.add), buf);
        EXPECT_STREQ(buf, c.expect) << "size " << c.size;
        // The longest result, "abcdef", takes seven bytes with its terminator, so byte 15 must
        // keep its filler even in the rows that pass the full size of 16.
        EXPECT_EQ(buf[15], 'X');
    }
}

TEST(StrcatBounded, UnterminatedBufferCountsAsFull)
{
    // Four characters fill the array and leave no terminator, so there is no append point within
    // the size given. The call must then leave the bytes alone and not force a terminator into the
    // last one.
    char buf[4] = {'a', 'b', 'c', 'd'};
    strcat_bounded(buf, sizeof(buf), "xyz");
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
}

TEST(Strpadcpy, FillsTheFieldWithoutTerminator)
{
    struct Case {
        int size;
        const char *src;
        char pad;
        const char *expect; // exactly size bytes
    };
    static const Case cases[] = {
        {6, "abc", ' ', "abc   "},
        {3, "abc", ' ', "abc"},
        {2, "abc", ' ', "ab"},
        {4, "", '\0', "\0\0\0\0"},
    };
    for (const Case &c : cases) {
        // Eight bytes leave at least one past the widest field in the table, which is 6, so
        // reading buf[c.size] below stays in bounds.
        char buf[8];
        memset(buf, 'X', sizeof(buf));
        strpadcpy(buf, c.size, c.src, c.pad);
        // The field may hold zero bytes or have no terminator, so a string compare would not do.
        // "abc" in a field of 6 becomes three characters and three pads; in a field of 2 it is cut
        // to "ab".
        EXPECT_EQ(memcmp(buf, c.expect, c.size), 0) << c.src << "/" << c.size;
        EXPECT_EQ(buf[c.size], 'X') << "no terminator after the field";
    }
}

// The result is the smaller of the string's length and the limit, so a result equal to the limit
// does not tell whether the string goes on: "abc" gives 3 with limit 3, and 2 with limit 2.
TEST(StrlenBounded, StopsAtTheLimit)
{
    EXPECT_EQ(strlen_bounded("abc", 10), 3);
    EXPECT_EQ(strlen_bounded("abc", 3), 3);
    EXPECT_EQ(strlen_bounded("abc", 2), 2);
    EXPECT_EQ(strlen_bounded("abc", 0), 0);
    EXPECT_EQ(strlen_bounded("", 5), 0);
    // The limit keeps it from reading an unterminated buffer past its end.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(strlen_bounded(unterminated, 3), 3);
}

TEST(Strstart, MatchesPrefixesAndPointsPastThem)
{
    struct Case {
        const char *str;
        const char *prefix;
        int expect;
        int expect_i; // stristart
    };
    static const Case cases[] = {
        {"foobar", "foo", 1, 1},
        {"foobar", "", 1, 1},
        {"foobar", "foobar", 1, 1},
        {"foo", "foobar", 0, 0},
        {"FOObar", "foo", 0, 1},
        {"fooBar", "FOOB", 0, 1},
        {"barfoo", "foo", 0, 0},
        {"", "", 1, 1},
        {"", "a", 0, 0},
    };
    for (const Case &c : cases) {
        // A recognisable start value shows whether the call stored something. On a mismatch the
        // caller's pointer has to keep what it held.
        const char *rest = "untouched";
        EXPECT_EQ(strstart(c.str, c.prefix, &rest), c.expect) << c.str << " " << c.prefix;
        if (c.expect) {
            // This compares addresses, not text: the result must point into the string passed in.
            // "foobar" with prefix "foo" gives offset 3, and an empty prefix gives the start of
            // the string.
            EXPECT_EQ(rest, c.str + strlen(c.prefix));
        } else {
            EXPECT_STREQ(rest, "untouched");
        }
        // The first call may have moved the pointer, so it is set back to keep the check of the
        // case-insensitive call independent.
        rest = "untouched";
        EXPECT_EQ(stristart(c.str, c.prefix, &rest), c.expect_i) << c.str << " " << c.prefix;
        if (c.expect_i) {
            EXPECT_EQ(rest, c.str + strlen(c.prefix));
        } else {
            EXPECT_STREQ(rest, "untouched");
        }
        // The rest output is optional.
        EXPECT_EQ(strstart(c.str, c.prefix, nullptr), c.expect);
        EXPECT_EQ(stristart(c.str, c.prefix, nullptr), c.expect_i);
    }
}

TEST(ZyvaStrsep, SplitsTokensAndEndsWithNull)
{
    // This is a writable array and not a pointer to a literal, because cutting off a token puts a
    // terminator where the delimiter stood.
    char text[] = "a,b;;c";
    char *pos = text;
    EXPECT_STREQ(zyva_strsep(&pos, ",;"), "a");
    // The "a" is at offset 0 and its delimiter at offset 1, so the next scan starts at offset 2.
    EXPECT_EQ(pos, text + 2);
    EXPECT_STREQ(zyva_strsep(&pos, ",;"), "b");
    EXPECT_STREQ(zyva_strsep(&pos, ",;"), ""); // between the two delimiters
    EXPECT_STREQ(zyva_strsep(&pos, ",;"), "c");
    // A null position means that the last token has been handed out. The call after it returns
    // null and leaves the position null, so a loop can stop on the null result.
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(zyva_strsep(&pos, ",;"), nullptr);
    EXPECT_EQ(pos, nullptr);
}

// After the first token the position points at the string's terminator, not at null, so one more
// call succeeds with an empty token before the end is reached.
TEST(ZyvaStrsep, TrailingDelimiterGivesAnEmptyLastToken)
{
    char text[] = "a,";
    char *pos = text;
    EXPECT_STREQ(zyva_strsep(&pos, ","), "a");
    EXPECT_STREQ(zyva_strsep(&pos, ","), "");
    EXPECT_EQ(pos, nullptr);
}

TEST(ZyvaEtherNtoa, FormatsLowerCaseHexPairs)
{
    // The bytes cover the formatting cases: 0x00 must keep both digits, and the letters come out
    // in lower case however the constant was written.
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xCD, 0xff};
    EXPECT_STREQ(zyva_ether_ntoa(mac), "52:54:00:ab:cd:ff");
}

TEST(ZyvaEtherNtoa, EachThreadHasItsOwnBuffer)
{
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t b[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // This pointer is kept across the other thread's call. With one buffer shared by the process,
    // the text read at the end would be the other address.
    const char *mine = zyva_ether_ntoa(a);
    std::string other;
    // The text is copied into a std::string inside the thread, because a per-thread buffer does
    // not outlive its thread.
    std::thread t([&] { other = zyva_ether_ntoa(b); });
    // Joining first makes the write to other visible here and avoids a race on it.
    t.join();
    EXPECT_EQ(other, "ff:ff:ff:ff:ff:ff");
    EXPECT_STREQ(mine, "01:02:03:04:05:06");
}

// ---------------------------------------------------------------------------
// Number parsers

constexpr int NO_END = -1; // parse without an end-position output

// One row for the strto-style parsers, with T the type of the stored result. The expected value is
// checked for failures too: these parsers store a limit on overflow, the number read so far when
// text is left over, and 0 when there is no number.
template <typename T>
struct StrtoCase {
    const char *text;
    int base;
    int end; // expected end offset, or NO_END to pass no end output
    int ret;
    T value;
};

template <typename T>
using StrtoFn = int (*)(const char *, const char **, int, T *);

// Runs one row in the mode its end field selects. The modes differ in how they treat text left
// over: "12abc" in base 10 fails with -EINVAL when no end output is passed, but returns 0 with end
// offset 2 when one is. In both modes 12 is stored.
template <typename T>
void check_strto(StrtoFn<T> fn, const StrtoCase<T> &c)
{
    // The start value is not the expected result of a row, so a parser that forgets to store its
    // result fails the last check.
    T value = static_cast<T>(0x5a5a5a5a);
    // The trace adds the text and base to failures reported from this shared helper, which would
    // otherwise not tell which row was running.
    SCOPED_TRACE(std::string("text \"") + c.text + "\" base " + std::to_string(c.base));
    if (c.end == NO_END) {
        EXPECT_EQ(fn(c.text, nullptr, c.base, &value), c.ret);
    } else {
        const char *end = nullptr;
        EXPECT_EQ(fn(c.text, &end, c.base, &value), c.ret);
        // The offset counts from the start of the text, so skipped blanks and a sign are included.
        // It is 0 when no number was found.
        EXPECT_EQ(end - c.text, c.end);
    }
    EXPECT_EQ(value, c.value);
}

// zyva_strtoint and zyva_strtolong (a 32-bit long) share one set of rules.
const StrtoCase<int32_t> strto_int32_cases[] = {
    {"0", 10, NO_END, 0, 0},
    {"123", 10, NO_END, 0, 123},
    {"-123", 10, NO_END, 0, -123},
    {"+7", 10, NO_END, 0, 7},
    {"  42", 10, NO_END, 0, 42},
    {"2147483647", 10, NO_END, 0, INT32_MAX},
    {"-2147483648", 10, NO_END, 0, INT32_MIN},
    {"2147483648", 10, NO_END, -ERANGE, INT32_MAX},
    {"-2147483649", 10, NO_END, -ERANGE, INT32_MIN},
    {"99999999999999999999", 10, NO_END, -ERANGE, INT32_MAX},
    {"-99999999999999999999", 10, NO_END, -ERANGE, INT32_MIN},
    {"0x7fffffff", 0, NO_END, 0, INT32_MAX},
    {"0x80000000", 0, NO_END, -ERANGE, INT32_MAX},
    {"017", 0, NO_END, 0, 15},
    {"017", 10, NO_END, 0, 17},
    {"ff", 16, NO_END, 0, 255},
    {"z", 36, NO_END, 0, 35},
    {"", 10, NO_END, -EINVAL, 0},
    {"abc", 10, NO_END, -EINVAL, 0},
    {"-", 10, NO_END, -EINVAL, 0},
    {"12abc", 10, NO_END, -EINVAL, 12},
    {"12 ", 10, NO_END, -EINVAL, 12},
    // Text left over is reported before a range error.
    {"2147483648x", 10, NO_END, -EINVAL, INT32_MAX},
    {"12abc", 10, 2, 0, 12},
    {"abc", 10, 0, -EINVAL, 0},
    {"2147483648x", 10, 10, -ERANGE, INT32_MAX},
    {"0x", 0, 1, 0, 0}, // the "x" is not part of the number
    {"7", 1, 0, -EINVAL, 0}, // no such base
};

TEST(ZyvaStrtoint, Table)
{
    for (const auto &c : strto_int32_cases) {
        check_strto<int32_t>(zyva_strtoint, c);
    }
}

TEST(ZyvaStrtolong, TableAt32Bits)
{
    // The same table serves both functions, so a change to one row changes what is required of
    // zyva_strtoint as well.
    for (const auto &c : strto_int32_cases) {
        check_strto<int32_t>(zyva_strtolong, c);
    }
}

TEST(ZyvaStrtouint, Table)
{
    // The accepted range is -2^31 to 2^32 - 1, and negative input wraps into 32 bits:
    // "-2147483648" gives 0x80000000, while one less is a range error. zyva_strtoul is wider on
    // the negative side, so the two need separate tables.
    static const StrtoCase<uint32_t> cases[] = {
        {"0", 10, NO_END, 0, 0},
        {"4294967295", 10, NO_END, 0, UINT32_MAX},
        {"0xffffffff", 0, NO_END, 0, UINT32_MAX},
        {"4294967296", 10, NO_END, -ERANGE, UINT32_MAX},
        {"18446744073709551616", 10, NO_END, -ERANGE, UINT32_MAX},
        // Above INT64_MAX: negative when read as signed, so out of range.
        {"9223372036854775808", 10, NO_END, -ERANGE, UINT32_MAX},
        {"-1", 10, NO_END, 0, UINT32_MAX},
        {"-2147483648", 10, NO_END, 0, 0x80000000u},
        {"-2147483649", 10, NO_END, -ERANGE, UINT32_MAX},
        {"", 10, NO_END, -EINVAL, 0},
        {"7x", 10, NO_END, -EINVAL, 7},
        {"7x", 10, 1, 0, 7},
        {"4294967296 ", 10, 10, -ERANGE, UINT32_MAX},
    };
    for (const auto &c : cases) {
        check_strto<uint32_t>(zyva_strtouint, c);
    }
}

TEST(ZyvaStrtoul, TableAt32Bits)
{
    // "-4294967295" has a magnitude that just fits, and 2^32 - 4294967295 is 1. " -0x10" gives
    // 2^32 - 16. "-18446744073709551615" would wrap to 1 in 64 bits, so its row catches an
    // implementation that negates in the wider type and checks the range afterwards.
    static const StrtoCase<uint32_t> cases[] = {
        {"0", 10, NO_END, 0, 0},
        {"4294967295", 10, NO_END, 0, UINT32_MAX},
        {"4294967296", 10, NO_END, -ERANGE, UINT32_MAX},
        {"18446744073709551616", 10, NO_END, -ERANGE, UINT32_MAX},
        // A minus negates in 32 bits; the magnitude must fit 32 bits.
        {"-1", 10, NO_END, 0, UINT32_MAX},
        {"-4294967295", 10, NO_END, 0, 1},
        {"-4294967296", 10, NO_END, -ERANGE, UINT32_MAX},
        {"-18446744073709551615", 10, NO_END, -ERANGE, UINT32_MAX},
        {" -0x10", 0, NO_END, 0, 0xfffffff0u},
        {"-0", 10, NO_END, 0, 0},
        {"0x1234abcd", 16, NO_END, 0, 0x1234abcd},
        {"777", 8, NO_END, 0, 511},
        {"", 10, NO_END, -EINVAL, 0},
        {"-", 10, 0, -EINVAL, 0},
        {"12abc", 10, NO_END, -EINVAL, 12},
        {"12abc", 10, 2, 0, 12},
        {"99999999999", 10, 11, -ERANGE, UINT32_MAX},
        {"7", -1, 0, -EINVAL, 0}, // no such base
    };
    for (const auto &c : cases) {
        check_strto<uint32_t>(zyva_strtoul, c);
    }
}

TEST(ZyvaStrtoi64, Table)
{
    // The negative limit is one larger in magnitude than the positive one, so both are tested at
    // the limit and one beyond. For " x" the end offset is 0 and not 1: without digits the end
    // goes back to the start, before the blank.
    static const StrtoCase<int64_t> cases[] = {
        {"0", 10, NO_END, 0, 0},
        {"-42", 10, NO_END, 0, -42},
        {"9223372036854775807", 10, NO_END, 0, INT64_MAX},
        {"-9223372036854775808", 10, NO_END, 0, INT64_MIN},
        {"9223372036854775808", 10, NO_END, -ERANGE, INT64_MAX},
        {"-9223372036854775809", 10, NO_END, -ERANGE, INT64_MIN},
        {"0x7fffffffffffffff", 0, NO_END, 0, INT64_MAX},
        {"-0x10", 0, NO_END, 0, -16},
        {"010", 0, NO_END, 0, 8},
        {"", 10, NO_END, -EINVAL, 0},
        {"1 2", 10, NO_END, -EINVAL, 1},
        {"1 2", 10, 1, 0, 1},
        {" x", 10, 0, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        check_strto<int64_t>(zyva_strtoi64, c);
    }
}

TEST(ZyvaStrtou64, Table)
{
    // The base decides how far "12abc" reads. Base 10 stops after two characters with 12; base 16
    // takes the whole text as 0x12abc, and with a "g" added it stops at offset 5.
    static const StrtoCase<uint64_t> cases[] = {
        {"0x10", 0, NO_END, 0, 16},
        {"18446744073709551615", 10, NO_END, 0, UINT64_MAX},
        {"18446744073709551616", 10, NO_END, -ERANGE, UINT64_MAX},
        {"0x10000000000000000", 0, NO_END, -ERANGE, UINT64_MAX},
        // Unlike parse_uint, a leading minus negates in the unsigned type.
        {"-1", 10, NO_END, 0, UINT64_MAX},
        {"-18446744073709551615", 10, NO_END, 0, 1},
        {"-18446744073709551616", 10, NO_END, -ERANGE, UINT64_MAX},
        {"", 10, NO_END, -EINVAL, 0},
        {"12abc", 10, NO_END, -EINVAL, 12},
        {"12abc", 10, 2, 0, 12},
        {"12abc", 16, NO_END, 0, 0x12abc},
        {"12abcg", 16, 5, 0, 0x12abc},
        {"7", 37, 0, -EINVAL, 0}, // no such base
    };
    for (const auto &c : cases) {
        check_strto<uint64_t>(zyva_strtou64, c);
    }
}

TEST(ZyvaStrto, NullTextIsInvalidAndClearsTheEnd)
{
    // The pointer starts out non-null and is set again before each call that passes it, so every
    // null check shows that the call just made cleared it.
    const char *end = "set";
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    EXPECT_EQ(zyva_strtoint(nullptr, &end, 0, &i32), -EINVAL);
    EXPECT_EQ(end, nullptr);
    end = "set";
    EXPECT_EQ(zyva_strtouint(nullptr, &end, 0, &u32), -EINVAL);
    EXPECT_EQ(end, nullptr);
    end = "set";
    EXPECT_EQ(zyva_strtolong(nullptr, &end, 0, &i32), -EINVAL);
    EXPECT_EQ(end, nullptr);
    end = "set";
    EXPECT_EQ(zyva_strtoul(nullptr, &end, 0, &u32), -EINVAL);
    EXPECT_EQ(end, nullptr);
    end = "set";
    EXPECT_EQ(zyva_strtoi64(nullptr, &end, 0, &i64), -EINVAL);
    EXPECT_EQ(end, nullptr);
    end = "set";
    EXPECT_EQ(zyva_strtou64(nullptr, &end, 0, &u64), -EINVAL);
    EXPECT_EQ(end, nullptr);
    // With neither text nor an end output, the error return is the whole result.
    EXPECT_EQ(zyva_strtou64(nullptr, nullptr, 0, &u64), -EINVAL);
}

TEST(ParseUint, Table)
{
    struct Case {
        const char *text;
        int base;
        int ret;
        // On failure the value is 0, unlike the strto-style parsers, which store the nearest limit
        // on overflow.
        uint64_t value;
        // The end is past the number even when it is refused for its range: 20 for 2^64 and 3 for
        // " -1". It is 0 when no number was found, and that case comes first: "-x" is -EINVAL, not
        // -ERANGE.
        int end;
    };
    static const Case cases[] = {
        {"123", 10, 0, 123, 3},
        {"123abc", 10, 0, 123, 3},
        {"  7", 10, 0, 7, 3},
        {"0x1F", 0, 0, 31, 4},
        {"18446744073709551615", 10, 0, UINT64_MAX, 20},
        {"18446744073709551616", 10, -ERANGE, 0, 20},
        // Negative numbers are refused, even zero.
        {" -1", 10, -ERANGE, 0, 3},
        {"-0", 10, -ERANGE, 0, 2},
        {"", 10, -EINVAL, 0, 0},
        {"x", 10, -EINVAL, 0, 0},
        {"-x", 10, -EINVAL, 0, 0},
        {"7", 37, -EINVAL, 0, 0}, // no such base
    };
    for (const Case &c : cases) {
        // A nonzero start value makes the zero expected on failure a real store.
        uint64_t value = 0xdeadbeef;
        const char *end = nullptr;
        // Text after the number is left to the caller: "123abc" succeeds with end offset 3.
        EXPECT_EQ(parse_uint(c.text, &value, &end, c.base), c.ret) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
}

TEST(ParseUint, NullText)
{
    uint64_t value = 0xdeadbeef;
    const char *end = "set";
    EXPECT_EQ(parse_uint(nullptr, &value, &end, 0), -EINVAL);
    // Both outputs are cleared for null text, so a caller that ignores the return value does not
    // go on with old contents.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(end, nullptr);
}

TEST(ParseUintFull, Table)
{
    struct Case {
        const char *text;
        int base;
        int ret;
        // Text left over also clears the value: "12a" gives 0 here, while parse_uint would store
        // 12 and succeed.
        uint64_t value;
    };
    static const Case cases[] = {
        {"123", 0, 0, 123},
        {"0x10", 0, 0, 16},
        {"010", 0, 0, 8},
        {"123 ", 0, -EINVAL, 0},
        {"12a", 10, -EINVAL, 0},
        {"", 0, -EINVAL, 0},
        {"-5", 0, -ERANGE, 0},
        {"18446744073709551616", 0, -ERANGE, 0},
    };
    for (const Case &c : cases) {
        uint64_t value = 0xdeadbeef;
        EXPECT_EQ(parse_uint_full(c.text, &value, c.base), c.ret) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ZyvaParseFd, Table)
{
    struct Case {
        const char *text;
        // The failure value is -1, and negative numbers map to it too: "-5" gives -1, not -5. A
        // caller can therefore test for failure with a single comparison.
        int fd;
    };
    static const Case cases[] = {
        {"0", 0}, {"17", 17}, {"2147483647", INT32_MAX},
        {"-1", -1}, {"-5", -1}, {"abc", -1}, {"3x", -1}, {"", -1}, {"2147483648", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zyva_parse_fd(c.text), c.fd) << c.text;
    }
    EXPECT_EQ(zyva_parse_fd(nullptr), -1);
}

TEST(EnvIntInRange, Table)
{
    static const char name[] = "ZYVA_TEST_ENV_INT";
    struct Case {
        const char *value; // NULL: unset
        int expect;
        // A number outside the range is reported on stderr, but text with no number falls back to
        // the default silently.
        bool warns;
    };
    static const Case cases[] = {
        {nullptr, 7, false},
        {"5", 5, false},
        {"0", 0, false},
        {"10", 10, false},
        {"5abc", 5, false}, // text after the number is ignored
        {"abc", 7, false},  // no number at all
        {"", 7, false},
        {"11", 7, true},
        {"-1", 7, true},
        {"99999999999", 7, true},
    };
    for (const Case &c : cases) {
        if (c.value) {
            // The last argument allows overwriting, which is needed because the row before may
            // have left the variable set.
            setenv(name, c.value, 1);
        } else {
            unsetenv(name);
        }
        // Capture starts just before the call and ends just after it, so err holds the output of
        // this row alone.
        testing::internal::CaptureStderr();
        // The upper bound comes before the default: 10 is the largest value accepted and 7 is the
        // fallback. Swapping them would still compile.
        int got = env_int_in_range(name, 10, 7);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expect) << (c.value ? c.value : "(unset)");
        if (c.warns) {
            // The message is searched for its fixed part, so text around it may vary. Rows without
            // a warning require completely empty output.
            EXPECT_NE(err.find("warning: ZYVA_TEST_ENV_INT not in [0, 10]"), std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // The environment belongs to the whole process, so the last row's value must not stay behind
    // for later tests.
    unsetenv(name);
}

// ---------------------------------------------------------------------------
// Sizes

using StrtoszFn = int (*)(const char *, const char **, uint64_t *);

struct StrtoszCase {
    StrtoszFn fn;
    // Kept beside the pointer because a function pointer cannot be printed as a name in a failure
    // trace.
    const char *fn_name;
    const char *text;
    int end; // expected end offset, or NO_END
    int ret;
    uint64_t value; // UNTOUCHED: no result stored
};

// This must equal the start value that the test loop gives its result, and no row can use the same
// number as a real size, since the two would look alike.
constexpr uint64_t UNTOUCHED = 0xdeadbeef;

// Each of these macros fills the first two fields of a row, keeping the function and its printed
// name together.
#define SZ zyva_strtosz, "zyva_strtosz"
// Here a number without a suffix counts MiB, so "2" is 2 * 1048576. An explicit suffix overrides
// that: "1k" is still 1024.
#define SZ_MIB zyva_strtosz_MiB, "zyva_strtosz_MiB"
#define SZ_METRIC zyva_strtosz_metric, "zyva_strtosz_metric"

// A suffix multiplies the number, and the product must be below 2^64: "15E" is 15 * 2^60 and fits,
// while "16E" is exactly 2^64. Numbers pass through a double, whose values just below 2^64 are
// 2048 apart. In MiB, "0.1" is 104857.6 bytes and becomes 104857, but a fraction is refused when
// the unit is a single byte.
const StrtoszCase strtosz_cases[] = {
    {SZ, "0", NO_END, 0, 0},
    {SZ, "12345", NO_END, 0, 12345},
    {SZ, "1b", NO_END, 0, 1},
    {SZ, "1B", NO_END, 0, 1},
    {SZ, "1k", NO_END, 0, 1024},
    {SZ, "1K", NO_END, 0, 1024},
    {SZ, " 4k", NO_END, 0, 4096},
    {SZ, "0.5K", NO_END, 0, 512},
    {SZ, "1.5M", NO_END, 0, 1572864},
    {SZ, "1g", NO_END, 0, UINT64_C(1) << 30},
    {SZ, "1T", NO_END, 0, UINT64_C(1) << 40},
    {SZ, "1p", NO_END, 0, UINT64_C(1) << 50},
    {SZ, "1E", NO_END, 0, UINT64_C(1) << 60},
    {SZ, "15E", NO_END, 0, UINT64_C(15) << 60},
    {SZ, "1.0", NO_END, 0, 1},
    // The largest double below 2^64.
    {SZ, "18446744073709549568", NO_END, 0, UINT64_C(18446744073709549568)},
    {SZ, "16E", NO_END, -ERANGE, UNTOUCHED},
    {SZ, "18446744073709551616", NO_END, -ERANGE, UNTOUCHED},
    {SZ, "-1", NO_END, -ERANGE, UNTOUCHED},
    {SZ, "inf", NO_END, -ERANGE, UNTOUCHED},
    {SZ, "1.5", NO_END, -EINVAL, UNTOUCHED}, // a fraction of a byte
    {SZ, "0.5b", NO_END, -EINVAL, UNTOUCHED},
    {SZ, "", NO_END, -EINVAL, UNTOUCHED},
    {SZ, "abc", NO_END, -EINVAL, UNTOUCHED},
    {SZ, "nan", NO_END, -EINVAL, UNTOUCHED},
    {SZ, "1e-400", NO_END, -EINVAL, UNTOUCHED}, // the conversion's range error
    // Text left after a valid size fails, though the size is stored.
    {SZ, "1K2", NO_END, -EINVAL, 1024},
    {SZ, "1X", NO_END, -EINVAL, 1},
    {SZ, "1 K", NO_END, -EINVAL, 1},
    {SZ, "-1x", NO_END, -EINVAL, UNTOUCHED}, // text left over wins over -ERANGE
    {SZ, "1K2", 2, 0, 1024},
    {SZ, "1X", 1, 0, 1},
    {SZ, "8Mfoo", 2, 0, 8 << 20},
    {SZ, "-1x", 2, -ERANGE, UNTOUCHED},
    {SZ, "abc", 0, -EINVAL, UNTOUCHED},
    {SZ_MIB, "2", NO_END, 0, 2097152},
    {SZ_MIB, "0.5", NO_END, 0, 524288},
    {SZ_MIB, "0.1", NO_END, 0, 104857}, // truncated toward zero
    {SZ_MIB, "1k", NO_END, 0, 1024},
    {SZ_MIB, "1b", NO_END, 0, 1},
    {SZ_MIB, "1.5b", NO_END, -EINVAL, UNTOUCHED},
    {SZ_MIB, "16777216", NO_END, 0, UINT64_C(1) << 44},
    {SZ_MIB, "17592186044416", NO_END, -ERANGE, UNTOUCHED}, // 2^44 MiB = 2^64
    {SZ_METRIC, "1", NO_END, 0, 1},
    {SZ_METRIC, "1k", NO_END, 0, 1000},
    {SZ_METRIC, "1.5M", NO_END, 0, 1500000},
    {SZ_METRIC, "1G", NO_END, 0, 1000000000},
    {SZ_METRIC, "18E", NO_END, 0, UINT64_C(18000000000000000000)},
    {SZ_METRIC, "18.5E", NO_END, -ERANGE, UNTOUCHED},
    {SZ_METRIC, "1.5", NO_END, -EINVAL, UNTOUCHED},
};

TEST(ZyvaStrtosz, Table)
{
    for (const StrtoszCase &c : strtosz_cases) {
        SCOPED_TRACE(std::string(c.fn_name) + " \"" + c.text + "\"");
        uint64_t value = 0xdeadbeef;
        if (c.end == NO_END) {
            EXPECT_EQ(c.fn(c.text, nullptr, &value), c.ret);
        } else {
            // With an end output, text left over is no error: "1K2" returns 0 and stops at offset
            // 2. Without one the same text gives -EINVAL.
            const char *end = nullptr;
            EXPECT_EQ(c.fn(c.text, &end, &value), c.ret);
            EXPECT_EQ(end - c.text, c.end);
        }
        EXPECT_EQ(value, c.value);
    }
}

TEST(SizeToStr, Table)
{
    struct Case {
        uint64_t val;
        const char *text;
    };
    // Three significant digits are printed: 1000 / 1024 is 0.9766, shown as "0.977 KiB", and
    // 1023999 / 1024 is 999.999, which rounds to "1e+03". UINT64_MAX is one byte short of 16 EiB
    // and rounds up to it.
    static const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {1000, "0.977 KiB"},
        {1023, "0.999 KiB"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        // The unit moves up at 1000 of it; just below, the number printed
        // rounds up to 1000 in three digits.
        {1023999, "1e+03 KiB"},
        {1024000, "0.977 MiB"},
        {1047552, "0.999 MiB"},
        {1048576, "1 MiB"},
        {UINT64_C(1099511627776), "1 TiB"},
        {UINT64_C(1) << 60, "1 EiB"},
        {UINT64_MAX, "16 EiB"},
    };
    for (const Case &c : cases) {
        // The string is allocated for the caller, who releases it with g_free.
        char *s = size_to_str(c.val);
        EXPECT_STREQ(s, c.text) << c.val;
        g_free(s);
    }
}

// ---------------------------------------------------------------------------
// Miscellaneous

struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

TEST(MktimeUtc, KnownDates)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        int64_t expect;
    };
    // The rows surround the leap-year rules: 2000 has a February 29, 1900 and 2100 do not. Noon on
    // that day plus 43200 seconds is March 1, 951868800. -1 is a valid time here, one second
    // before the epoch, and 2147483648 is the first that does not fit a signed 32-bit number.
    static const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59, -1},
        {2000, 2, 29, 12, 0, 0, 951825600},
        {2000, 3, 1, 0, 0, 0, 951868800},
        {1900, 3, 1, 0, 0, 0, -2203891200},
        {2038, 1, 19, 3, 14, 8, INT64_C(2147483648)},
        {2100, 3, 1, 0, 0, 0, INT64_C(4107542400)},
        {1601, 1, 1, 0, 0, 0, INT64_C(-11644473600)},
    };
    for (const Case &c : cases) {
        struct tm tm = make_tm(c.year, c.mon, c.mday, c.hour, c.min, c.sec);
        EXPECT_EQ(mktime_utc(&tm), c.expect) << c.year << "-" << c.mon << "-" << c.mday;
    }
}

TEST(MktimeUtc, AgreesWithTheCLibrary)
{
    // The fixed seed gives the same sequence on each run with a given library, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    // Days stop at 28 so that they exist in every month, and months are already counted from 0.
    // Second 60 is allowed as a leap second; it must count as the first second of the next minute.
    std::uniform_int_distribution<int> year(1601, 9999), mon(0, 11), mday(1, 28), hour(0, 23),
        min(0, 59), sec(0, 60);
    for (int i = 0; i < 20000; i++) {
        struct tm tm = {};
        tm.tm_year = year(rng) - 1900;
        tm.tm_mon = mon(rng);
        tm.tm_mday = mday(rng);
        tm.tm_hour = hour(rng);
        tm.tm_min = min(rng);
        tm.tm_sec = sec(rng);
        // timegm takes a writable struct and may normalise its fields. Working on a copy keeps the
        // drawn date intact for the failure message.
        struct tm copy = tm;
        ASSERT_EQ(mktime_utc(&tm), static_cast<int64_t>(timegm(&copy)))
            << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday << " "
            << tm.tm_hour << ":" << tm.tm_min << ":" << tm.tm_sec;
    }
}

TEST(Uleb128, RoundTripsEverySmallValue)
{
    // 0x3fff is the largest value that fits two bytes of seven payload bits each, so this covers
    // the encoder's whole range.
    for (uint32_t n = 0; n <= 0x3fff; n++) {
        uint8_t buf[2] = {0xee, 0xee};
        int len = uleb128_encode_small(buf, n);
        // A wrong length stops the test, since the decode below compares against it.
        ASSERT_EQ(len, n < 0x80 ? 1 : 2) << n;
        if (len == 1) {
            EXPECT_EQ(buf[1], 0xee) << "second byte untouched";
        }
        // The start value is outside the encodable range, so a decoder that reports success
        // without storing is caught.
        uint32_t back = 0xffffffff;
        ASSERT_EQ(uleb128_decode_small(buf, &back), len) << n;
        ASSERT_EQ(back, n);
    }
}

TEST(Uleb128, Encodings)
{
    struct Case {
        uint32_t n;
        int len;
        uint8_t bytes[2];
    };
    // The low seven bits come first, with the top bit set when another byte follows. For 0x1234
    // the low bits are 0x34, stored as 0xb4, and 0x1234 >> 7 is 0x24.
    static const Case cases[] = {
        {0, 1, {0x00}}, {0x7f, 1, {0x7f}}, {0x80, 2, {0x80, 0x01}},
        {0x1234, 2, {0xb4, 0x24}}, {0x3fff, 2, {0xff, 0x7f}},
    };
    for (const Case &c : cases) {
        uint8_t buf[2] = {};
        ASSERT_EQ(uleb128_encode_small(buf, c.n), c.len);
        EXPECT_EQ(memcmp(buf, c.bytes, c.len), 0) << c.n;
    }
}

TEST(Uleb128, DecodeRefusesAThirdByte)
{
    // The second byte still has its top bit set, which asks for a third. Decoded in full, this
    // would be 1 << 14, or 0x4000, one above the supported range.
    const uint8_t in[3] = {0x80, 0x80, 0x01};
    uint32_t n = 0x1234;
    EXPECT_EQ(uleb128_decode_small(in, &n), -1);
    // A refused input leaves the caller's number as it was.
    EXPECT_EQ(n, 0x1234u);
}

TEST(Uleb128DeathTest, EncodeAssertsOnLargeValues)
{
    uint8_t buf[3];
    // 0x4000 is the first value that needs 15 bits. The call runs in a child process, which must
    // die with the text of the failed condition on stderr, so rewording that assertion means
    // changing this pattern too.
    EXPECT_DEATH(uleb128_encode_small(buf, 0x4000), "n <= 0x3fff");
}

TEST(ZyvaSyncFileData, SyncsAFileAndRejectsABadDescriptor)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_GE(fputs("data", f), 0);
    // The text is still in the stdio buffer until this flush; syncing the descriptor covers what
    // has already been handed to the kernel.
    ASSERT_EQ(fflush(f), 0);
    EXPECT_EQ(zyva_sync_file_data(fileno(f)), 0);
    fclose(f);

    // Clearing errno first shows that EBADF comes from the call below and is not left over from an
    // earlier failure.
    errno = 0;
    EXPECT_EQ(zyva_sync_file_data(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
