// Header parsers over I/O vectors, against frames that scapy built and
// dissected, and IPv4 fragment headers as tshark decodes them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command-output.h"
#include "net/eth.h"
#include "util/iov.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The frame cut into pieces of 1, 5, 13, 7 ... bytes, so that every field
// may straddle two elements.
struct Pieces {
    explicit Pieces(const Bytes &f) : frame(f)
    {
        static constexpr size_t sizes[] = {1, 5, 13, 7, 3, 11};
        for (size_t off = 0, i = 0; off < frame.size(); i++) {
            const size_t n = std::min(sizes[i % 6], frame.size() - off);
            iov.push_back({frame.data() + off, n});
            off += n;
        }
    }
    unsigned cnt() const { return unsigned(iov.size()); }
    Bytes frame;
    std::vector<struct iovec> iov;
};

std::vector<std::vector<std::string>> scapy_lines(const char *kind)
{
    std::istringstream in(command_output(PYTHON3 " '" ETH_FRAMES "'"));
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string x;
        while (words >> x) {
            w.push_back(x);
        }
        if (!w.empty() && w[0] == kind) {
            out.emplace_back(w.begin() + 1, w.end());
        }
    }
    return out;
}

TEST(NetEth, ProtocolsAndOffsetsMatchScapy)
{
    auto lines = scapy_lines("parse");
    ASSERT_GT(lines.size(), 0u) << "scapy produced no frames";
    for (const auto &w : lines) {
        ASSERT_EQ(w.size(), 15u);
        const std::string &name = w[0];
        Pieces v(unhex(w[1]));
        EthProtocols p = eth_get_protocols(v.iov.data(), v.cnt());
        EXPECT_EQ(p.isip4, w[2] == "1") << name;
        EXPECT_EQ(p.isip6, w[3] == "1") << name;
        EXPECT_EQ(p.istcp, w[4] == "1") << name;
        EXPECT_EQ(p.isudp, w[5] == "1") << name;
        EXPECT_EQ(p.l3hdr_off, std::stoul(w[6])) << name;
        EXPECT_EQ(p.l4hdr_off, std::stoul(w[7])) << name;
        EXPECT_EQ(p.l5hdr_off, std::stoul(w[8])) << name;
        const bool frag = w[11] == "1";
        if (p.isip6) {
            EXPECT_EQ(p.ip6.full_hdr_len, std::stoul(w[9])) << name;
            EXPECT_EQ(p.ip6.l4proto, std::stoi(w[10])) << name;
            EXPECT_EQ(p.ip6.fragment, frag) << name;
            EXPECT_EQ(p.ip6.has_ext_hdrs, p.ip6.full_hdr_len > IP6_HDR_LEN) << name;
            EXPECT_EQ(p.ip6.rss_ex_dst_valid, w[12] != "-") << name;
            if (p.ip6.rss_ex_dst_valid) {
                EXPECT_EQ(hex(p.ip6.rss_ex_dst, 16), w[12]) << name;
            }
            EXPECT_EQ(p.ip6.rss_ex_src_valid, w[13] != "-") << name;
            if (p.ip6.rss_ex_src_valid) {
                EXPECT_EQ(hex(p.ip6.rss_ex_src, 16), w[13]) << name;
            }
            // The header walk alone gives the same answer.
            EthIp6HdrInfo info;
            ASSERT_TRUE(eth_parse_ipv6_hdr(v.iov.data(), v.cnt(), p.l3hdr_off, &info)) << name;
            EXPECT_EQ(info.full_hdr_len, p.ip6.full_hdr_len) << name;
        } else {
            EXPECT_EQ(p.ip4.fragment, frag) << name;
        }
        EXPECT_EQ(p.l4.has_tcp_data, w[14] == "1") << name;
        const Bytes zero(TCP_HDR_MIN_LEN, 0);
        if (frag) {
            // No transport header is read from a fragment.
            EXPECT_EQ(Bytes(p.l4.hdr, p.l4.hdr + TCP_HDR_MIN_LEN), zero) << name;
        } else {
            const size_t n = p.istcp ? TCP_HDR_MIN_LEN : UDP_HDR_LEN;
            EXPECT_EQ(Bytes(p.l4.hdr, p.l4.hdr + n), Bytes(v.frame.begin() + long(p.l4hdr_off),
                                                           v.frame.begin() + long(p.l4hdr_off + n)))
                << name;
        }
    }
}

// Every cut of an IPv6 frame with extension headers parses without reading
// past the vector; a cut inside the chain fails the walk.
TEST(NetEth, ShortFramesNeverReadPastTheVector)
{
    for (const auto &w : scapy_lines("parse")) {
        const Bytes frame = unhex(w[1]);
        for (size_t n = 0; n < frame.size(); n++) {
            // Exactly n bytes on the heap, so a sanitizer sees overreads.
            Pieces v(Bytes(frame.begin(), frame.begin() + long(n)));
            EthProtocols p = eth_get_protocols(v.iov.data(), v.cnt());
            if (p.isip6 && n < p.l3hdr_off + IP6_HDR_LEN) {
                EXPECT_FALSE(p.istcp || p.isudp) << w[0] << " cut at " << n;
            }
        }
    }
}

TEST(NetEth, L2LengthAndL3Protocol)
{
    Bytes f(60, 0);
    Pieces plain(f);
    plain.frame[12] = 0x86;
    plain.frame[13] = 0xdd;
    EXPECT_EQ(eth_get_l2_hdr_length_iov(plain.iov.data(), plain.cnt()), 14u);
    EXPECT_EQ(eth_get_l3_proto(plain.iov.data(), plain.cnt(), 14), ETH_P_IPV6);
    // Past the vector, or fewer than 18 bytes.
    EXPECT_EQ(eth_get_l3_proto(plain.iov.data(), plain.cnt(), 61), ETH_P_UNKNOWN);
    Pieces tiny(Bytes(15, 0));
    EXPECT_EQ(eth_get_l2_hdr_length_iov(tiny.iov.data(), tiny.cnt()), 15u);
    EXPECT_EQ(eth_get_l3_proto(tiny.iov.data(), tiny.cnt(), 18), ETH_P_UNKNOWN);
}

TEST(NetEth, VlanStripAndSetupMatchScapy)
{
    auto lines = scapy_lines("vlan");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &w : lines) {
        const std::string &name = w[0];
        Pieces tagged(unhex(w[1]));
        const Bytes untagged = unhex(w[2]);
        const uint16_t want_tci = uint16_t(std::stoi(w[3]));
        uint8_t hdr[18] = {};
        uint16_t payload = 0, tci = 0;
        const size_t n = eth_strip_vlan(tagged.iov.data(), tagged.cnt(), 0, hdr, &payload, &tci);
        const bool inner_stays = name == "qinq";
        ASSERT_EQ(n, inner_stays ? 18u : 14u) << name;
        EXPECT_EQ(hex(hdr, n), hex(untagged.data(), n)) << name;
        EXPECT_EQ(tci, want_tci) << name;
        EXPECT_EQ(payload, inner_stays ? 22 : 18) << name;
        // The payload behind the new header is the untagged frame's.
        EXPECT_EQ(Bytes(tagged.frame.begin() + payload, tagged.frame.end()),
                  Bytes(untagged.begin() + long(n), untagged.end()))
            << name;
        if (inner_stays) {
            continue;
        }
        // Putting the tag back gives scapy's tagged header.
        uint8_t ehdr[18] = {};
        memcpy(ehdr, untagged.data(), 14);
        bool is_new = false;
        const uint16_t vet = uint16_t(tagged.frame[12] << 8 | tagged.frame[13]);
        eth_setup_vlan_header(ehdr, want_tci, vet, &is_new);
        EXPECT_TRUE(is_new) << name;
        EXPECT_EQ(hex(ehdr, 18), hex(tagged.frame.data(), 18)) << name;
        // On a tagged header only the tag control information changes.
        eth_setup_vlan_header(ehdr, 0x0123, ETH_P_VLAN, &is_new);
        EXPECT_FALSE(is_new) << name;
        EXPECT_EQ(ehdr[14], 0x01);
        EXPECT_EQ(ehdr[15], 0x23);
        EXPECT_EQ(hex(ehdr, 14), hex(tagged.frame.data(), 14)) << name;
        // The _ex form takes the one tag of the given type only.
        memset(hdr, 0, sizeof(hdr));
        EXPECT_EQ(eth_strip_vlan_ex(tagged.iov.data(), tagged.cnt(), 0, vet, hdr, &payload, &tci),
                  14u)
            << name;
        EXPECT_EQ(hex(hdr, 14), hex(untagged.data(), 14)) << name;
        const uint16_t other = vet == ETH_P_VLAN ? ETH_P_DVLAN : ETH_P_VLAN;
        EXPECT_EQ(eth_strip_vlan_ex(tagged.iov.data(), tagged.cnt(), 0, other, hdr, &payload, &tci),
                  0u)
            << name;
    }
}

TEST(NetEth, StripOfUntaggedOrShortFramesLeavesTheTag)
{
    Bytes f(60, 0);
    f[12] = 0x08;
    Pieces untagged(f);
    uint8_t hdr[18];
    uint16_t payload = 77, tci = 0x5555;
    EXPECT_EQ(eth_strip_vlan(untagged.iov.data(), untagged.cnt(), 0, hdr, &payload, &tci), 0u);
    EXPECT_EQ(tci, 0x5555);
    EXPECT_EQ(payload, 77);
    f[12] = 0x81;
    Pieces cut(Bytes(f.begin(), f.begin() + 16));
    EXPECT_EQ(eth_strip_vlan(cut.iov.data(), cut.cnt(), 0, hdr, &payload, &tci), 0u);
    EXPECT_EQ(tci, 0x5555);
}

TEST(NetEth, ChecksumOverVectorEqualsChecksumOverBytes)
{
    Bytes data(301);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 37 + 11);
    }
    Pieces v(data);
    for (size_t off : {0u, 1u, 6u, 19u}) {
        for (size_t size : {0u, 1u, 2u, 57u, 301u}) {
            const size_t n = std::min(size, data.size() - off);
            EXPECT_EQ(
                net_checksum_finish(net_checksum_add_iov(v.iov.data(), v.cnt(), off, size, 0)),
                net_raw_checksum(data.data() + off, n))
                << off << " " << size;
        }
    }
    // Odd parity as a continuation of an odd-length first chunk.
    const uint32_t whole = net_checksum_add(data.size(), data.data());
    EXPECT_EQ(net_checksum_finish(net_checksum_add(3, data.data()) +
                                  net_checksum_add_iov(v.iov.data(), v.cnt(), 3, 298, 3)),
              net_checksum_finish(whole));
}

TEST(NetEth, PseudoHeaderSumsMatchTheChecksumScapyStores)
{
    // A UDP/IPv4 and a TCP/IPv6 packet whose checksums scapy filled in:
    // the pseudo-header sum plus the transport bytes fold to 0.
    auto lines = scapy_lines("parse");
    int checked = 0;
    for (const auto &w : lines) {
        if (w[0] != "ip4-tcp-data" && w[0] != "ip6-udp") {
            continue;
        }
        const Bytes f = unhex(w[1]);
        const size_t l3 = std::stoul(w[6]), l4 = std::stoul(w[7]);
        const uint16_t csl = uint16_t(f.size() - l4);
        uint32_t cso = 0;
        uint32_t sum;
        if (w[0] == "ip6-udp") {
            sum = eth_calc_ip6_pseudo_hdr_csum(f.data() + l3, csl, IP_PROTO_UDP, &cso);
            EXPECT_EQ(cso, 40u);
        } else {
            sum = eth_calc_ip4_pseudo_hdr_csum(f.data() + l3, csl, &cso);
            EXPECT_EQ(cso, 12u);
        }
        sum += net_checksum_add(csl, f.data() + l4);
        EXPECT_EQ(net_checksum_finish(sum), 0) << w[0];
        checked++;
    }
    EXPECT_EQ(checked, 2);
}

TEST(NetEth, GsoTypes)
{
    uint8_t ip4[20] = {0x45};
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, ip4, IP_PROTO_TCP), VIRTIO_NET_HDR_GSO_TCPV4);
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, ip4, IP_PROTO_UDP), VIRTIO_NET_HDR_GSO_UDP);
    ip4[1] = 0x03; // congestion experienced
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, ip4, IP_PROTO_TCP),
              VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN);
    ip4[1] = 0x02;
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, ip4, IP_PROTO_UDP), VIRTIO_NET_HDR_GSO_UDP);
    uint8_t ip6[40] = {0x60, 0x30};
    EXPECT_EQ(eth_get_gso_type(ETH_P_IPV6, ip6, IP_PROTO_TCP),
              VIRTIO_NET_HDR_GSO_TCPV6 | VIRTIO_NET_HDR_GSO_ECN);
    ip6[1] = 0x10;
    EXPECT_EQ(eth_get_gso_type(ETH_P_IPV6, ip6, IP_PROTO_TCP), VIRTIO_NET_HDR_GSO_TCPV6);
    EXPECT_DEATH(eth_get_gso_type(ETH_P_IPV6, ip6, IP_PROTO_UDP), "");
}

TEST(NetEth, ExtensionHeaderTypes)
{
    for (int t = 0; t < 256; t++) {
        const bool ext = t == 0 || t == 43 || t == 44 || t == 50 || t == 51 || t == 60 || t == 135;
        EXPECT_EQ(eth_is_ip6_extension_header(uint8_t(t)), ext) << t;
    }
}

void put_le32(std::ofstream &o, uint32_t v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    o.write(b, 4);
}

// Three fragments of one IPv4 datagram as tshark reads them back.
TEST(NetEth, Ip4FragmentationAsTsharkDecodesIt)
{
    // 14-byte Ethernet header, 20-byte IPv4 header with don't-fragment set.
    Bytes base = unhex("525400123456525400abcdef0800"
                       "450000000001400040110000"
                       "0a00020f"
                       "0a000202");
    struct Frag {
        size_t offset;
        size_t len;
        bool more;
    };
    const Frag frags[] = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};
    const std::string path =
        ::testing::TempDir() + "ip4-frags-" + std::to_string(getpid()) + ".pcap";
    {
        std::ofstream o(path, std::ios::binary);
        put_le32(o, 0xa1b2c3d4);
        o.write("\x02\x00\x04\x00", 4);
        put_le32(o, 0);
        put_le32(o, 0);
        put_le32(o, 65535);
        put_le32(o, 1);
        for (const Frag &fr : frags) {
            Bytes f = base;
            f.resize(14 + 20 + fr.len, 0x61);
            eth_setup_ip4_fragmentation(f.data(), 14, f.data() + 14, 20, fr.len, fr.offset,
                                        fr.more);
            eth_fix_ip4_checksum(f.data() + 14, 20);
            put_le32(o, 0);
            put_le32(o, 0);
            put_le32(o, uint32_t(f.size()));
            put_le32(o, uint32_t(f.size()));
            o.write(reinterpret_cast<const char *>(f.data()), long(f.size()));
        }
    }
    const std::string out = command_output(
        "tshark -n -r '" + path +
        "' -o ip.check_checksum:TRUE -o ip.defragment:FALSE -T fields -e ip.flags.df "
        "-e ip.flags.mf -e ip.frag_offset -e ip.len -e ip.checksum.status 2>/dev/null");
    // Offsets in 8-byte units; checksum status 1 is "good".
    unlink(path.c_str());
    EXPECT_EQ(out, "1\t1\t0\t1500\t1\n"
                   "1\t1\t185\t1500\t1\n"
                   "1\t0\t370\t60\t1\n");
    // Not an IPv4 frame: untouched.
    Bytes v6 = base;
    v6[12] = 0x86;
    v6[13] = 0xdd;
    const Bytes before = v6;
    eth_setup_ip4_fragmentation(v6.data(), 14, v6.data() + 14, 20, 100, 8, true);
    EXPECT_EQ(v6, before);
}

} // namespace
