// IPv4 input checks, reassembly and its bounds, the fragmentation of
// packets to the guest, and time exceeded.  Echo requests to 10.0.2.2
// show what the input delivered: the stack answers only a whole datagram.
#include "util/osdep.h"

#include <map>
#include <vector>

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

// A slice of a message in bytes. The offset must be a multiple of 8, because the header can only
// carry it in units of eight bytes.
struct Piece {
    int off;
    int len;
    bool mf;
};

class IpTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        // The replies can only go out at once if the guest's hardware address is already known.
        learn_guest();
    }

    // Sends the echo message msg in the given pieces of datagram id.
    void send_pieces(const Bytes &msg, const std::vector<Piece> &pieces, uint16_t id = 7)
    {
        // The slices must lie within the message, as nothing checks the range here. Calls that use
        // the same id add to the same datagram, which lets a test send its pieces in several
        // steps.
        for (const Piece &p : pieces) {
            Ip4 h;
            h.proto = IPPROTO_ICMP_;
            h.id = id;
            // Offset and flag share one 16-bit field: a piece at byte 1000 with more to come is
            // 125 with IP_MF set.
            h.off = uint16_t((p.off / 8) | (p.mf ? IP_MF : 0));
            send_ip(h, Bytes(msg.begin() + p.off, msg.begin() + p.off + p.len));
        }
    }

    // The ICMP messages of the stack's replies, each joined from its
    // fragments by offset.
    std::vector<Bytes> replies()
    {
        // The inner map sorts the fragments by offset, whatever order they were sent in. The outer
        // one sorts by identification, so the order of first appearance is kept separately.
        std::map<uint16_t, std::map<int, Bytes>> by_id;
        std::vector<uint16_t> order;
        for (const Bytes &p : ip_packets_sent()) {
            if (p[9] != IPPROTO_ICMP_) {
                continue;
            }
            uint16_t id = get16(p, 4);
            if (!by_id.count(id)) {
                order.push_back(id);
            }
            int hlen = (p[0] & 15) * 4;
            // The field counts in eights, so 185 stands for byte 1480. The header length is read
            // from the packet and only the payload is kept.
            by_id[id][(get16(p, 6) & IP_OFFMASK) * 8] = Bytes(p.begin() + hlen, p.end());
        }
        std::vector<Bytes> out;
        for (uint16_t id : order) {
            Bytes whole;
            for (auto &[off, data] : by_id[id]) {
                // A fragment has to start where the bytes joined so far end. A gap or an overlap
                // in what the stack sent shows up here.
                EXPECT_EQ(size_t(off), whole.size());
                whole.insert(whole.end(), data.begin(), data.end());
            }
            out.push_back(whole);
        }
        frames.clear();
        return out;
    }

    static Bytes reply_of(Bytes msg)
    {
        // The echo reply is the request with another type and a new checksum. The checksum field
        // lies within the summed range, so it must be zero before the sum is taken.
        msg[0] = ICMP_ECHOREPLY;
        put16(msg, 2, 0);
        put16(msg, 2, cksum(msg, 0, msg.size()));
        return msg;
    }
};

// The word-at-a-time sum against the example of RFC 1071 and against the
// fixture's byte-pair sum, over every length to 70, every alignment within
// eight bytes, and data whose sums carry the most.
TEST(InetChecksum, MatchesTheByteWiseSumAtAnyLengthAndAlignment)
{
    const Bytes rfc = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // The four words add up to 0x2DDF0, the carry folds back to 0xDDF2, and its complement is
    // 0x220D. The function returns the sum in network order.
    EXPECT_EQ(ntohs(inet_cksum_bytes(rfc.data(), int(rfc.size()))), 0x220D);
    // Nothing to add gives zero, whose complement is 0xFFFF, the same in either byte order.
    EXPECT_EQ(inet_cksum_bytes(rfc.data(), 0), 0xFFFF);

    const struct {
        const char *name;
        uint8_t (*byte)(size_t i);
    } patterns[] = {
        {"ones", [](size_t) { return uint8_t(0xFF); }},
        {"zeros", [](size_t) { return uint8_t(0); }},
        {"mixed", [](size_t i) { return uint8_t(i * 151 + 7); }},
    };
    for (const auto &pat : patterns) {
        // The largest offset, 7, plus the largest length, 70, still ends inside these 78 bytes.
        Bytes buf(8 + 70);
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = pat.byte(i);
        }
        for (size_t off = 0; off < 8; off++) {
            for (size_t len = 0; len <= 70; len++) {
                EXPECT_EQ(ntohs(inet_cksum_bytes(buf.data() + off, int(len))), cksum(buf, off, len))
                    << pat.name << " offset " << off << " length " << len;
            }
        }
    }
}

// Every row must give the same single reply, however the message was cut. The reply itself is
// longer than 1500 bytes, so it comes back in fragments that replies() has to join.
TEST_F(IpTest, FragmentsInAnyOrderAreJoinedOnce)
{
    // The echo header takes 8 bytes, so 2992 of data make a message of 3000, which is where the
    // last piece in each row ends.
    Bytes msg = icmp_echo(0x1234, 1, pattern(2992));
    ASSERT_EQ(msg.size(), 3000u);
    struct Case {
        const char *what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"in order", {{0, 1000, true}, {1000, 1000, true}, {2000, 1000, false}}},
        {"reversed", {{2000, 1000, false}, {1000, 1000, true}, {0, 1000, true}}},
        // The earlier arrival keeps its bytes at the front of an overlap,
        // the later one at the back.
        {"overlapping", {{0, 1200, true}, {1000, 1200, true}, {2000, 1000, false}}},
        {"overlapping backwards", {{2000, 1000, false}, {800, 1600, true}, {0, 1000, true}}},
        {"covered", {{0, 2000, true}, {1000, 800, true}, {2000, 1000, false}}},
        {"covering a later one", {{1000, 200, true}, {0, 2000, true}, {2000, 1000, false}}},
    };
    uint16_t id = 100;
    for (const Case &c : cases) {
        // A fresh identification for each row keeps anything left from one row out of the next.
        send_pieces(msg, c.pieces, id++);
        std::vector<Bytes> got = replies();
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], reply_of(msg)) << c.what;
        // A completed datagram must also give up its place among those waiting.
        EXPECT_EQ(slirp->ipq_count, 0) << c.what;
    }
}

TEST_F(IpTest, PaddingIsTrimmedAndMalformedPacketsAreDropped)
{
    Bytes msg = icmp_echo(1, 2, pattern(12));
    Ip4 h;
    h.proto = IPPROTO_ICMP_;
    Bytes good = ip_packet(h, msg);
    static constexpr uint8_t host_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
    Bytes padded = eth(ETH_P_IP, good, host_mac);
    // The real frame is 14 + 20 + 20 = 54 bytes and is stretched to 74. The stack has to go by the
    // packet's total length, or the 20 added zeros would be echoed as data.
    padded.resize(60 + 14, 0);
    input(padded);
    std::vector<Bytes> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], reply_of(msg));

    struct Case {
        const char *what;
        Bytes packet;
    } cases[] = {
        {"wrong checksum",
         [&] {
             Bytes p = good;
             p[10] ^= 1;
             return p;
         }()},
        {"header length 16",
         [&] {
             Bytes p = good;
             // Version 4 with a header of four words. The checksum is made right again over those
             // 16 bytes, so that only the length check can refuse the packet. The other rows that
             // alter the header do the same for their own check.
             p[0] = 0x44;
             put16(p, 10, 0);
             put16(p, 10, cksum(p, 0, 16));
             return p;
         }()},
        {"total below the header",
         [&] {
             Bytes p = good;
             // One byte less than the 20-byte header itself.
             put16(p, 2, 19);
             put16(p, 10, 0);
             put16(p, 10, cksum(p, 0, 20));
             return p;
         }()},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"version 6",
         [&] {
             Bytes p = good;
             p[0] = 0x65;
             put16(p, 10, 0);
             put16(p, 10, cksum(p, 0, 20));
             return p;
         }()},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 19)},
    };
    for (const Case &c : cases) {
        // replies() clears the frames it has read, so each case starts with none.
        input(eth(ETH_P_IP, c.packet, host_mac));
        EXPECT_TRUE(replies().empty()) << c.what;
    }
}

TEST_F(IpTest, TimeToLiveZeroIsAnsweredWithTimeExceeded)
{
    Ip4 h;
    h.dst = ip4("10.0.2.77");
    h.ttl = 0;
    Bytes payload = udp(1000, 2000, pattern(10));
    send_ip(h, payload);
    std::vector<Bytes> sent = ip_packets_sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &p = sent[0];
    EXPECT_EQ(p[9], IPPROTO_ICMP_);
    EXPECT_EQ(p[8], 255);
    EXPECT_EQ(get32(p, 12), ntohl(ip4("10.0.2.2")));
    EXPECT_EQ(get32(p, 16), ntohl(ip4("10.0.2.15")));
    EXPECT_EQ(p[20], ICMP_TIMXCEED);
    EXPECT_EQ(p[21], ICMP_TIMXCEED_INTRANS);
    // A sum that includes a correct checksum comes to zero, so this checks the field without
    // knowing its value.
    EXPECT_EQ(cksum(p, 20, p.size() - 20), 0);
    // The whole offending packet, its header as the guest sent it.
    EXPECT_EQ(Bytes(p.begin() + 28, p.end()), ip_packet(h, payload));
    EXPECT_EQ(cksum(p, 0, 20), 0);
}

TEST_F(IpTest, AnIncompleteDatagramLivesSixtySlowTicks)
{
    Bytes msg = icmp_echo(1, 1, pattern(100));
    send_pieces(msg, {{0, 64, true}});
    EXPECT_EQ(slirp->ipq_count, 1);
    // One tick less than the lifetime keeps the datagram, and the next one frees it.
    for (int i = 0; i < IPFRAG_TTL - 1; i++) {
        ip_frag_timer(slirp);
    }
    EXPECT_EQ(slirp->ipq_count, 1);
    ip_frag_timer(slirp);
    EXPECT_EQ(slirp->ipq_count, 0);
    // The message is 108 bytes, so this piece would complete it had the first 64 been kept.
    send_pieces(msg, {{64, 44, false}});
    EXPECT_TRUE(replies().empty());
}

TEST_F(IpTest, AtMostSixtyFourDatagramsWaitAndTheOldestGivesWay)
{
    Bytes msg = icmp_echo(1, 1, pattern(100));
    for (uint16_t id = 1; id <= 65; id++) {
        send_pieces(msg, {{0, 64, true}}, id);
    }
    EXPECT_EQ(slirp->ipq_count, IPFRAG_MAX_QUEUES);
    // The first was freed: its last piece starts a new queue.
    send_pieces(msg, {{64, 44, false}}, 1);
    EXPECT_TRUE(replies().empty());
    // The newest datagram must have survived both the overflow and the new queue just started, so
    // its last piece completes it.
    send_pieces(msg, {{64, 44, false}}, 65);
    std::vector<Bytes> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], reply_of(msg));
}

TEST_F(IpTest, ADatagramOfMoreThan256PiecesIsDropped)
{
    // With the echo header the message is 2064 bytes. 256 pieces of 8 cover 2048 of them and the
    // last piece brings the other 16.
    Bytes msg = icmp_echo(1, 1, pattern(257 * 8 + 8 - 8));
    std::vector<Piece> pieces;
    for (int i = 0; i < 256; i++) {
        pieces.push_back({i * 8, 8, true});
    }
    send_pieces(msg, pieces);
    // Exactly 256 pieces are still accepted, so it is the next one that crosses the bound.
    EXPECT_EQ(slirp->ipq_count, 1);
    // The 257th would complete it; the queue goes instead.
    send_pieces(msg, {{256 * 8, int(msg.size()) - 256 * 8, false}});
    EXPECT_EQ(slirp->ipq_count, 0);
    EXPECT_TRUE(replies().empty());
}

TEST_F(IpTest, EmptyPiecesAndPiecesPastTheLargestDatagramAreRefused)
{
    Bytes msg = icmp_echo(1, 1, pattern(100));
    // Empty pieces that are not the last hold nothing and pile up nowhere.
    std::vector<Piece> empty(300, Piece{0, 0, true});
    send_pieces(msg, empty);
    EXPECT_EQ(slirp->ipq_count, 0);
    send_pieces(msg, {{0, 64, true}});
    send_pieces(msg, empty);
    EXPECT_EQ(slirp->ipq_count, 1);

    // A piece ending past 65535 - 20 frees the whole datagram.
    Ip4 h;
    h.proto = IPPROTO_ICMP_;
    // The same identification as the default of send_pieces(), so this piece belongs to the
    // datagram already waiting.
    h.id = 7;
    // 65512 + 24 is 65536, past the limit of 65515. The later piece of 3 bytes at the same offset
    // ends on 65515 exactly.
    h.off = uint16_t(65512 / 8) | IP_MF;
    send_ip(h, Bytes(24, 0));
    EXPECT_EQ(slirp->ipq_count, 0);
    send_pieces(msg, {{64, 44, false}});
    EXPECT_TRUE(replies().empty());
    // One that ends exactly there is kept.
    h.off = uint16_t(65512 / 8);
    send_ip(h, Bytes(3, 0));
    EXPECT_EQ(slirp->ipq_count, 1);
}

TEST_F(IpTest, LongPacketsToTheGuestAreFragmentedAt1500)
{
    auto out = [&](int total, bool df) {
        Ip4 h;
        h.src = ip4("10.0.2.2");
        h.dst = ip4("10.0.2.15");
        Bytes p = ip_packet(h, pattern(total - 20));
        mbuf *m = mbuf_get(slirp);
        mbuf_grow(m, total + 64);
        memcpy(m->data, p.data(), p.size());
        m->len = total;
        auto *ip = reinterpret_cast<IpHeader *>(m->data);
        // ip_output() takes length and offset in host order, whereas ip_packet() wrote them as
        // they appear on the wire, so both are set again.
        ip->ip_len = uint16_t(total);
        ip->ip_off = df ? IP_DF : 0;
        return ip_output(nullptr, m);
    };
    EXPECT_EQ(out(4000, false), 0);
    std::vector<Bytes> sent = ip_packets_sent();
    ASSERT_EQ(sent.size(), 3u);
    struct Expect {
        int payload;
        int off;
        // 1500 less the header leaves 1480 bytes per fragment, a multiple of 8. The offsets are
        // 1480 / 8 = 185 and 2960 / 8 = 370, and 3980 - 2960 leaves 1020 for the last.
        bool mf;
    } expect[] = {{1480, 0, true}, {1480, 185, true}, {1020, 370, false}};
    Bytes joined;
    for (int i = 0; i < 3; i++) {
        const Bytes &p = sent[i];
        EXPECT_EQ(p.size(), size_t(20 + expect[i].payload));
        EXPECT_EQ(get16(p, 2), 20 + expect[i].payload);
        EXPECT_EQ(get16(p, 6) & IP_OFFMASK, expect[i].off);
        EXPECT_EQ(bool(get16(p, 6) & IP_MF), expect[i].mf);
        // All fragments must carry the same identification, or the guest couldn't put them
        // together.
        EXPECT_EQ(get16(p, 4), get16(sent[0], 4));
        EXPECT_EQ(cksum(p, 0, 20), 0);
        joined.insert(joined.end(), p.begin() + 20, p.end());
    }
    EXPECT_EQ(joined, pattern(3980));
    frames.clear();

    // A packet that may not be fragmented is refused when it is one byte too long and goes out
    // whole at 1500. The single packet counted afterwards shows that the refused one sent nothing.
    EXPECT_EQ(out(1501, true), -1);
    EXPECT_EQ(out(1500, true), 0);
    EXPECT_EQ(ip_packets_sent().size(), 1u);
}

} // namespace
