// Hex dumps: line layout, the partial last line and printable characters.
#include "util/osdep.h"

#include "util/cutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Checks zyva_hexdump by capturing what it prints and comparing the text. This helper gives it a
// memory stream in place of a file. The stream is closed before text and len are read, since only
// a flush or close brings them up to date, and the buffer is then freed by the caller.
std::string dump(const void *buf, size_t size, const char *prefix)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    zyva_hexdump(buf, fp, prefix, size);
    fclose(fp);
    std::string s(text, len);
    free(text);
    return s;
}

TEST(ZyvaHexdump, FullAndPartialLines)
{
    static const uint8_t buf[] = "Hello, world!\x00\x01\x7f~ AB";
    // The size leaves out the literal's terminator. The embedded zero byte rules out strlen, which
    // would stop at 13 instead of 20.
    EXPECT_EQ(dump(buf, sizeof(buf) - 1, "dev"),
              "dev: 0000:  48 65 6c 6c  6f 2c 20 77  6f 72 6c 64  21 00 01 7f Hello, world!...\n"
              "dev: 0010:  7e 20 41 42                                        ~ AB\n");
}

TEST(ZyvaHexdump, PrintableRangeIsSpaceToTilde)
{
    uint8_t buf[16];
    for (int i = 0; i < 16; i++) {
        buf[i] = 0x1e + i;
    }
    EXPECT_EQ(dump(buf, sizeof(buf), "x"),
              "x: 0000:  1e 1f 20 21  22 23 24 25  26 27 28 29  2a 2b 2c 2d .. !\"#$%&'()*+,-\n");
    const uint8_t high[3] = {0x7e, 0x7f, 0x80};
    // 0x80 must print as a dot even where char is signed.
    EXPECT_EQ(dump(high, sizeof(high), "x"),
              "x: 0000:  7e 7f 80                                           ~..\n");
}

TEST(ZyvaHexdump, ZeroBytesPrintNothing)
{
    EXPECT_EQ(dump("abc", 0, "p"), "");
}

TEST(ZyvaHexdump, OffsetsCountInSixteens)
{
    uint8_t buf[40] = {};
    std::string s = dump(buf, sizeof(buf), "p");
    EXPECT_NE(s.find("\np: 0010:"), std::string::npos);
    EXPECT_NE(s.find("\np: 0020:  00 00 00 00  00 00 00 00"), std::string::npos);
    // 40 bytes make two full lines and one of 8.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
}

} // namespace
