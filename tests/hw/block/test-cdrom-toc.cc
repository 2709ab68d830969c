// READ TOC answers of a one-track medium, formats 0 and 2, in block and in
// minute/second/frame addresses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "hw/block/cdrom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The answer's bytes; the buffer past them must stay untouched.
Bytes toc(int (*build)(int, std::span<uint8_t>, bool, int), int nb_sectors, bool msf, int arg,
          int *len)
{
    // Larger than the longest answer expected here, 48 bytes, so there is room to notice a write
    // past the end.
    uint8_t buf[64];
    // The filler 0xee occurs in none of the expected answers, so a byte left unwritten inside an
    // answer shows up as well.
    memset(buf, 0xee, sizeof(buf));
    *len = build(nb_sectors, std::span<uint8_t>(buf), msf, arg);
    // A negative length is a refusal and has no bytes to return; the caller tells it from an empty
    // answer by len.
    if (*len < 0) {
        return {};
    }
    for (size_t i = size_t(*len); i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], 0xee) << "byte " << i << " written past the answer";
    }
    return Bytes(buf, buf + *len);
}

TEST(CdromToc, FormatZeroListsTrackOneAndTheLeadOut)
{
    struct Case {
        const char *what;
        int nb_sectors;
        bool msf;
        int start_track;
        Bytes expect;
    };
    // The first two bytes hold the length of what follows them, so 20 bytes announce 0x12 = 18.
    // Start tracks 0 and 1 both list track 1 and the lead-out (0xaa), and 0xaa lists the lead-out
    // alone. At 75 frames a second, 1150 frames are 15 seconds and 25 frames: 0x0f, 0x19.
    const Case cases[] = {
        // 1000 blocks + 150 frames of pre-gap = 00:15:25; block 0 is 00:02:00.
        {"msf", 1000, true, 0, {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00,
                                0x02, 0x00, 0x00, 0x16, 0xaa, 0x00, 0x00, 0x00, 0x0f, 0x19}},
        {"lba", 1000, false, 1, {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x16, 0xaa, 0x00, 0x00, 0x00, 0x03, 0xe8}},
        {"lead-out only",
         1000,
         true,
         0xaa,
         {0x00, 0x0a, 0x01, 0x01, 0x00, 0x16, 0xaa, 0x00, 0x00, 0x00, 0x0f, 0x19}},
        // 300 minutes keep their low byte (0x2c); 1350150 frames = 300:02:00.
        {"minutes past 255",
         4500 * 300,
         true,
         0xaa,
         {0x00, 0x0a, 0x01, 0x01, 0x00, 0x16, 0xaa, 0x00, 0x00, 0x2c, 0x02, 0x00}},
        {"lba big-endian",
         0x01234567,
         false,
         0xaa,
         {0x00, 0x0a, 0x01, 0x01, 0x00, 0x16, 0xaa, 0x00, 0x01, 0x23, 0x45, 0x67}},
    };
    for (const Case &c : cases) {
        int len;
        EXPECT_EQ(toc(cdrom_build_toc, c.nb_sectors, c.msf, c.start_track, &len), c.expect)
            << c.what;
        EXPECT_EQ(len, int(c.expect.size())) << c.what;
    }
}

TEST(CdromToc, FormatZeroRefusesAStartTrackPastTheOnlyTrack)
{
    // Chosen around the accepted values: 2 is just past track 1, and 0xa9 and 0xab lie on either
    // side of the lead-out's 0xaa.
    for (int start : {2, 3, 0x63, 0xa9, 0xab, 0xff}) {
        int len;
        toc(cdrom_build_toc, 1000, false, start, &len);
        EXPECT_EQ(len, -1) << start;
    }
}

TEST(CdromToc, FormatTwoIsTheFullTocOfOneSession)
{
    // These entries hold track numbers and not addresses, so they are the same in both address
    // forms. The length 0x2e is 46, the 48 bytes less the length field itself.
    const Bytes head = {0x00, 0x2e, 0x01, 0x01,
                        // first track 1, disc type 0
                        0x01, 0x14, 0x00, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                        // last track 1
                        0x01, 0x14, 0x00, 0xa1, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    struct Case {
        bool msf;
        Bytes tail;
    };
    // Only the lead-out (0xa2) and the start of track 1 carry addresses: 00:15:25 and 00:02:00
    // with the pre-gap counted, or blocks 1000 and 0 without it.
    const Case cases[] = {
        {true, {0x01, 0x14, 0x00, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x19,
                0x01, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {false, {0x01, 0x14, 0x00, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8,
                 0x01, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes expect = head;
        expect.insert(expect.end(), c.tail.begin(), c.tail.end());
        int len;
        // The session number is not looked at.
        EXPECT_EQ(toc(cdrom_build_toc_raw, 1000, c.msf, 7, &len), expect) << c.msf;
        // A 4-byte header and four entries of 11 bytes each.
        EXPECT_EQ(len, 48);
    }
}

} // namespace
