// Modified UTF-8 decoding.
#include "util/osdep.h"

#include "util/unicode.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>

namespace {

struct Utf8Case {
    const char *bytes;
    size_t n;        // the length given to the decoder
    int cp;          // expected code point or -1
    size_t consumed; // where *end must point, from the start
};

const Utf8Case utf8_cases[] = {
    {"A", 1, 'A', 1},
    {"\x7f", 1, 0x7f, 1},
    {"", 1, -1, 0},           // NUL byte: nothing consumed
    {"A", 0, -1, 0},          // no bytes at all
    {"\xc0\x80", 2, 0, 2},    // the two-byte form of U+0000
    {"\xc2\x80", 2, 0x80, 2},
    {"\xdf\xbf", 2, 0x7ff, 2},
    {"\xe0\xa0\x80", 3, 0x800, 3},
    {"\xe2\x82\xac", 3, 0x20ac, 3},
    {"\xef\xbf\xbd", 3, 0xfffd, 3},
    {"\xf0\x90\x80\x80", 4, 0x10000, 4},
    {"\xf4\x8f\xbf\xbd", 4, 0x10fffd, 4},
    // Overlong forms.
    {"\xc1\x81", 2, -1, 2},
    {"\xc1\xbf", 2, -1, 2},
    {"\xe0\x80\x80", 3, -1, 3},
    {"\xe0\x9f\xbf", 3, -1, 3},
    {"\xf0\x8f\xbf\xbf", 4, -1, 4},
    {"\xf8\x80\x80\x80\x80", 5, -1, 5},
    {"\xfc\x80\x80\x80\x80\x80", 6, -1, 6},
    // Above U+10FFFF, even in a well-formed longer sequence.
    {"\xf4\x90\x80\x80", 4, -1, 4},
    {"\xf8\x88\x80\x80\x80", 5, -1, 5},
    {"\xfd\xbf\xbf\xbf\xbf\xbf", 6, -1, 6},
    // Surrogates and noncharacters.
    {"\xed\xa0\x80", 3, -1, 3},
    {"\xed\xbf\xbf", 3, -1, 3},
    {"\xed\x9f\xbf", 3, 0xd7ff, 3},
    {"\xef\xb7\x90", 3, -1, 3}, // U+FDD0
    {"\xef\xb7\xaf", 3, -1, 3}, // U+FDEF
    {"\xef\xb7\xb0", 3, 0xfdf0, 3},
    {"\xef\xbf\xbe", 3, -1, 3}, // U+FFFE
    {"\xef\xbf\xbf", 3, -1, 3}, // U+FFFF
    {"\xf0\x9f\xbf\xbe", 4, -1, 4}, // U+1FFFE
    {"\xf4\x8f\xbf\xbf", 4, -1, 4}, // U+10FFFF
    // Bad first bytes: one byte consumed.
    {"\x80", 1, -1, 1},
    {"\xbf\x80", 2, -1, 1},
    {"\xfe\x80", 2, -1, 1},
    {"\xff", 1, -1, 1},
    // A missing continuation byte: stopped at it.
    {"\xe2\x82", 2, -1, 2},     // ends at the given length
    {"\xe2\x82\xac", 2, -1, 2}, // the third byte lies past the length
    {"\xe2\x41\xac", 3, -1, 1},
    {"\xc3", 1, -1, 1},
    {"\xc3\xc3", 2, -1, 1},
    {"\xf0\x90\x80", 3, -1, 3},
    // Only one code point is read.
    {"\xc3\xa9xyz", 5, 0xe9, 2},
};

TEST(ModUtf8Codepoint, Table)
{
    for (const Utf8Case &c : utf8_cases) {
        std::string hex;
        for (size_t i = 0; c.bytes[i]; i++) {
            char b[4];
            snprintf(b, sizeof(b), "%02x ", static_cast<uint8_t>(c.bytes[i]));
            hex += b;
        }
        const char *end = nullptr;
        EXPECT_EQ(mod_utf8_codepoint(c.bytes, c.n, &end), c.cp) << hex << "n=" << c.n;
        EXPECT_EQ(static_cast<size_t>(end - c.bytes), c.consumed) << hex << "n=" << c.n;
    }
}

// Every code point that glib encodes decodes back, except the ones that
// modified UTF-8 as read here refuses.
TEST(ModUtf8Codepoint, DecodesEveryCodePointGlibEncodes)
{
    for (gunichar cp = 1; cp <= 0x10ffff; cp++) {
        char buf[8] = {};
        int len = g_unichar_to_utf8(cp, buf);
        bool refused = (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xfdd0 && cp <= 0xfdef) ||
                       (cp & 0xfffe) == 0xfffe;
        const char *end = nullptr;
        int got = mod_utf8_codepoint(buf, len, &end);
        ASSERT_EQ(got, refused ? -1 : static_cast<int>(cp)) << std::hex << cp;
        ASSERT_EQ(end, buf + len) << std::hex << cp;
    }
}

} // namespace
