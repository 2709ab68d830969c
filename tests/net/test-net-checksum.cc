// Internet checksums: partial sums and their parity, folding, and the TCP
// or UDP checksum filled into frames that scapy built and completed itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command-output.h"
#include "net/checksum.h"

namespace {

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(NetChecksum, PartialSumPutsOddOffsetBytesInTheOtherHalf)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(net_checksum_add_cont(3, bytes, 0), 0x0402u);
    EXPECT_EQ(net_checksum_add_cont(3, bytes, 1), 0x0204u);
    EXPECT_EQ(net_checksum_add(0, bytes), 0u);
    // Two chunks of one stream sum like the whole stream.
    const uint8_t stream[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40};
    EXPECT_EQ(net_checksum_add_cont(3, stream, 0) + net_checksum_add_cont(4, stream + 3, 1),
              net_checksum_add(7, stream));
}

// The word-at-a-time sum against the definition, at every alignment and
// across the lengths where its lanes are folded.
TEST(NetChecksum, PartialSumEqualsTheBytewiseDefinition)
{
    std::vector<uint8_t> data(9000);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    std::fill(data.begin() + 100, data.begin() + 4300, 0xff);
    for (size_t off = 0; off < 8; off++) {
        for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 2047u, 2048u, 2049u, 2056u, 4103u, 8990u}) {
            uint32_t even = 0, odd = 0;
            for (size_t i = 0; i < len; i++) {
                (i & 1 ? odd : even) += data[off + i];
            }
            EXPECT_EQ(net_checksum_add_cont(len, data.data() + off, 0), (even << 8) + odd)
                << off << " " << len;
            EXPECT_EQ(net_checksum_add_cont(len, data.data() + off, 1), even + (odd << 8))
                << off << " " << len;
        }
    }
}

TEST(NetChecksum, FinishFoldsAndComplements)
{
    EXPECT_EQ(net_checksum_finish(0x1fffe), 0x0000);
    EXPECT_EQ(net_checksum_finish(0), 0xffff);
    EXPECT_EQ(net_checksum_finish(0xffffffff), 0x0000);
    // The IPv4 header of RFC 1071's usual example sums to its own checksum.
    const uint8_t ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(net_raw_checksum(ip, sizeof(ip)), 0xb861);
}

TEST(NetChecksum, FramesGetTheChecksumScapyComputes)
{
    const std::string out = command_output(PYTHON3 " '" CHECKSUM_FRAMES "'");
    std::istringstream lines(out);
    std::string name, bad, good;
    int cases = 0;
    while (lines >> name >> bad >> good) {
        std::vector<uint8_t> frame = unhex(bad);
        net_checksum_calculate(frame.data(), frame.size());
        EXPECT_EQ(frame, unhex(good)) << name;
        cases++;
    }
    ASSERT_GT(cases, 0) << "scapy produced no frames: " << out;
}

// Frames the checksum must not touch, nor read beyond.
TEST(NetChecksum, UnparsableFramesAreLeftAlone)
{
    auto udp = [](size_t ip_total, size_t captured) {
        std::vector<uint8_t> f(captured, 0x5a);
        if (captured < 14) {
            return f;
        }
        f[12] = 0x08;
        f[13] = 0x00;
        if (captured > 17) {
            f[14] = 0x45;
            f[16] = uint8_t(ip_total >> 8);
            f[17] = uint8_t(ip_total);
        }
        if (captured > 23) {
            f[23] = IP_PROTO_UDP;
        }
        return f;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
    };
    std::vector<Case> cases = {
        {"13 bytes", udp(0, 13)},
        {"ip header cut", udp(28, 30)},
        {"total length beyond capture", udp(60, 14 + 40)},
        {"udp header cut", udp(27, 14 + 27)},
        {"header longer than total", udp(20, 14 + 28)},
    };
    std::vector<uint8_t> v6 = udp(28, 14 + 28);
    v6[14] = 0x65;
    cases.push_back({"version 6", v6});
    std::vector<uint8_t> tagged(16, 0);
    tagged[12] = 0x81;
    cases.push_back({"tag without room", tagged});
    std::vector<uint8_t> icmp = udp(28, 14 + 28);
    icmp[23] = 1;
    cases.push_back({"icmp", icmp});
    cases[4].frame[14] = 0x46; // 24-byte header in a 20-byte packet
    // A 16-byte header would put the UDP header inside the IP header.
    std::vector<uint8_t> short_hdr = udp(28, 14 + 28);
    short_hdr[14] = 0x44;
    cases.push_back({"header length 16", short_hdr});
    std::vector<uint8_t> no_hdr = udp(28, 14 + 28);
    no_hdr[14] = 0x40;
    cases.push_back({"header length 0", no_hdr});
    for (Case &c : cases) {
        // Copies of exactly the frame's size, so that a sanitizer sees reads past it.
        std::vector<uint8_t> before = c.frame;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size()]);
        std::copy(c.frame.begin(), c.frame.end(), exact.get());
        net_checksum_calculate(exact.get(), c.frame.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), exact.get())) << c.what;
    }
}

} // namespace
