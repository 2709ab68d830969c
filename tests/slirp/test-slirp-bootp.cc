// The DHCP server: offers and acknowledgements from the pool, refusals,
// plain BOOTP, short requests, restricted mode, and the domain-search
// option's encoding with its warnings.
#include "util/osdep.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "slirp-fixture.h"
#include "util/error-report.h"

using namespace slirp_test;

namespace {

struct Request {
    int type = 1; // 0: no option 53
    bool cookie = true;
    uint32_t requested = 0; // option 50 when non-zero
    uint32_t ciaddr = 0;
    uint8_t mac_last = 0x56;
    size_t size = 300;
};

Bytes bootp_request(const Request &r)
{
    Bytes b(std::max<size_t>(r.size, 240), 0);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    put16(b, 4, 0x1234);
    put16(b, 6, 0x5678);
    memcpy(&b[12], &r.ciaddr, 4);
    memcpy(&b[28], kGuestMac, 6);
    b[33] = r.mac_last;
    if (r.cookie) {
        Bytes opts = {99, 130, 83, 99};
        if (r.type) {
            opts.insert(opts.end(), {53, 1, uint8_t(r.type)});
        }
        if (r.requested) {
            opts.insert(opts.end(), {50, 4});
            const auto *a = reinterpret_cast<const uint8_t *>(&r.requested);
            opts.insert(opts.end(), a, a + 4);
        }
        opts.push_back(255);
        if (b.size() < 236 + opts.size()) {
            b.resize(236 + opts.size());
        }
        std::copy(opts.begin(), opts.end(), b.begin() + 236);
    }
    b.resize(r.size);
    return b;
}

struct Reply {
    uint32_t yiaddr;
    uint32_t siaddr;
    std::string file;
    std::map<int, Bytes> options;
};

class BootpTest : public StackTest {
protected:
    void request(const Request &r)
    {
        Ip4 h;
        h.src = 0;
        h.dst = 0xFFFFFFFF;
        h.tos = 0;
        send_ip(h, udp(68, 67, bootp_request(r)));
    }
    std::vector<Reply> replies()
    {
        std::vector<Reply> out;
        for (const Bytes &p : ip_packets_sent()) {
            EXPECT_EQ(p.size(), 576u);
            EXPECT_EQ(get32(p, 12), ntohl(ip4("10.0.2.2")));
            EXPECT_EQ(get32(p, 16), 0xFFFFFFFFu);
            EXPECT_EQ(get16(p, 20), 67);
            EXPECT_EQ(get16(p, 22), 68);
            EXPECT_EQ(p[1], IPTOS_LOWDELAY);
            Bytes b(p.begin() + 28, p.end());
            EXPECT_EQ(b[0], 2);
            EXPECT_EQ(get16(b, 4), 0x1234);
            Reply r;
            r.yiaddr = get32(b, 16);
            r.siaddr = get32(b, 20);
            r.file = std::string(reinterpret_cast<const char *>(&b[108]));
            EXPECT_EQ(Bytes(b.begin() + 236, b.begin() + 240), (Bytes{99, 130, 83, 99}));
            for (size_t i = 240; i < b.size() && b[i] != 255;) {
                if (b[i] == 0) {
                    i++;
                    continue;
                }
                r.options[b[i]] = Bytes(b.begin() + i + 2, b.begin() + i + 2 + b[i + 1]);
                i += 2 + b[i + 1];
            }
            out.push_back(r);
        }
        frames.clear();
        return out;
    }

    // The last bytes of the addresses offered to up to clients new clients
    // in turn, until one gets no offer.
    std::vector<uint32_t> offers(int clients)
    {
        std::vector<uint32_t> offered;
        for (int i = 0; i < clients; i++) {
            Request r;
            r.mac_last = uint8_t(i);
            request(r);
            std::vector<Reply> got = replies();
            if (got.empty()) {
                break;
            }
            offered.push_back(got[0].yiaddr & 0xff);
        }
        return offered;
    }
};

Bytes addr_bytes(const char *a)
{
    uint32_t v = ip4(a);
    return Bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}

TEST_F(BootpTest, AnOfferCarriesTheLeaseAndTheNetworksSettings)
{
    const char *search[] = {"example.com", "a.example.com", nullptr};
    make_stack(0, "zg", search, "pxe.bin");
    request({});
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    const Reply &r = got[0];
    EXPECT_EQ(r.yiaddr, ntohl(ip4("10.0.2.15")));
    EXPECT_EQ(r.siaddr, ntohl(ip4("10.0.2.2")));
    EXPECT_EQ(r.file, "pxe.bin");
    std::map<int, Bytes> expect = {
        {53, {2}},
        {54, addr_bytes("10.0.2.2")},
        {1, addr_bytes("255.255.255.0")},
        {3, addr_bytes("10.0.2.2")},
        {6, addr_bytes("10.0.2.3")},
        {51, {0, 1, 0x51, 0x80}},
        {12, {'z', 'g'}},
        // example.com's labels, then "a" and a pointer to offset 0.
        {119, {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 1, 'a', 0xC0, 0x00}},
    };
    EXPECT_EQ(r.options, expect);
    // The lease is also the guest's ARP entry.
    uint8_t mac[6];
    EXPECT_TRUE(arp_table_search(slirp, ip4("10.0.2.15"), mac));

    Request req;
    req.type = 3;
    req.requested = ip4("10.0.2.15");
    request(req);
    got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].options[53], Bytes{5});
    EXPECT_EQ(got[0].yiaddr, ntohl(ip4("10.0.2.15")));
}

TEST_F(BootpTest, AHostNameLongerThanTheOptionKeepsItsFirst32CharactersWithAWarning)
{
    const std::string name = std::string(32, 'a') + "bcd";
    testing::internal::CaptureStderr();
    make_stack(0, name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: hostname '" + name + "' is longer than 32 characters: DHCP sends '" +
                  std::string(32, 'a') + "'\n");
    request({});
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].options[12], Bytes(32, 'a'));
    // 32 characters fit without a word.
    testing::internal::CaptureStderr();
    make_stack(0, std::string(32, 'b').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BootpTest, SixteenClientsGetAddressesAndTheSeventeenthNone)
{
    for (int i = 0; i < 17; i++) {
        Request r;
        r.mac_last = uint8_t(i);
        request(r);
        std::vector<Reply> got = replies();
        if (i == 16) {
            EXPECT_TRUE(got.empty());
            break;
        }
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].yiaddr, ntohl(ip4("10.0.2.15")) + uint32_t(i));
    }
    // A client already known gets its own address again.
    Request again;
    again.mac_last = 3;
    request(again);
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].yiaddr, ntohl(ip4("10.0.2.18")));
}

TEST_F(BootpTest, ThePoolNeverOffersTheNetworkHostOrDnsAddress)
{
    // Slots 0, 2 and 3 of a pool from 10.0.2.0 are the network's, the
    // host's and the DNS server's addresses.
    dhcp_start = "10.0.2.0";
    make_stack(0);
    const std::vector<uint32_t> usable = {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(offers(16), usable);
    // Nor does it grant them to a client that asks for one.
    for (const char *reserved : {"10.0.2.0", "10.0.2.2", "10.0.2.3"}) {
        Request r;
        r.type = 3;
        r.mac_last = 0x77;
        r.requested = ip4(reserved);
        request(r);
        std::vector<Reply> got = replies();
        ASSERT_EQ(got.size(), 1u) << reserved;
        EXPECT_EQ(got[0].options[53], Bytes{6}) << reserved;
    }
}

// The pool ends at the network's last host address: a small network, or
// a start near the end of one, offers what is left of its sixteen slots.
TEST_F(BootpTest, ThePoolEndsAtTheLastHostAddress)
{
    struct Case {
        const char *mask;
        const char *start;
        std::vector<uint32_t> offered; // last bytes, in the order offered
    } cases[] = {
        {"255.255.255.0", "10.0.2.250", {250, 251, 252, 253, 254}},
        {"255.255.255.240", "10.0.2.4", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"255.255.255.240", "10.0.2.1", {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        // The default start of a /28 or /29 is its broadcast address.
        {"255.255.255.240", "10.0.2.15", {}},
        {"255.255.255.248", "10.0.2.4", {4, 5, 6}},
        {"255.255.255.248", "10.0.2.7", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " from " + c.start);
        netmask = c.mask;
        dhcp_start = c.start;
        make_stack(0);
        EXPECT_EQ(slirp_dhcp_pool_size(slirp), int(c.offered.size()));
        EXPECT_EQ(offers(17), c.offered);
        // Nor is the broadcast address granted to a client that asks.
        Request r;
        r.type = 3;
        r.mac_last = 0x77;
        r.requested = htonl(ntohl(ip4("10.0.2.0")) | ~ntohl(ip4(c.mask)));
        request(r);
        std::vector<Reply> got = replies();
        if (!got.empty()) {
            EXPECT_EQ(got[0].options[53], Bytes{6});
        }
    }
}

TEST_F(BootpTest, RequestsForAnotherClientsAddressAreRefused)
{
    request({});
    replies();
    Request other;
    other.type = 3;
    other.mac_last = 0x77;
    other.requested = ip4("10.0.2.15");
    request(other);
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].yiaddr, 0xFFFFFFFFu);
    std::string msg = "requested address not available";
    std::map<int, Bytes> expect = {{53, {6}}, {56, Bytes(msg.begin(), msg.end())}};
    EXPECT_EQ(got[0].options, expect);

    // Outside the pool.
    other.requested = ip4("10.0.2.31");
    request(other);
    got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].options[53], Bytes{6});
}

TEST_F(BootpTest, PlainBootpAndRequestsWithoutAnAddressOption)
{
    // No cookie: a plain BOOTP request gets an acknowledgement.
    Request plain;
    plain.cookie = false;
    request(plain);
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].options[53], Bytes{5});
    EXPECT_EQ(got[0].yiaddr, ntohl(ip4("10.0.2.15")));

    // A DHCPREQUEST without option 50 asks for its ciaddr.
    Request renew;
    renew.type = 3;
    renew.mac_last = 0x42;
    renew.ciaddr = ip4("10.0.2.20");
    request(renew);
    got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].yiaddr, ntohl(ip4("10.0.2.20")));

    // Replies and other message types get nothing.
    Request release;
    release.type = 7;
    request(release);
    EXPECT_TRUE(replies().empty());
}

TEST_F(BootpTest, RequestsShorterThanTheFixedPartAreIgnored)
{
    // The request lies whole in the frame's buffer, but the datagram ends
    // inside the fixed part.
    Request r;
    Bytes b = bootp_request(r);
    Ip4 h;
    h.src = 0;
    h.dst = 0xFFFFFFFF;
    Bytes u = udp(68, 67, Bytes(b.begin(), b.begin() + 235));
    Bytes packet = ip_packet(h, u);
    static constexpr uint8_t host_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
    Bytes frame = eth(ETH_P_IP, packet, host_mac);
    frame.insert(frame.end(), b.begin() + 235, b.end());
    input(frame);
    EXPECT_TRUE(replies().empty());

    // The fixed part alone is a plain BOOTP request.
    Request fixed;
    fixed.cookie = false;
    fixed.size = 236;
    request(fixed);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(BootpTest, RestrictedOffersHaveNoRouterAndNoDns)
{
    make_stack(1);
    request({});
    std::vector<Reply> got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].options.count(3), 0u);
    EXPECT_EQ(got[0].options.count(6), 0u);
    EXPECT_EQ(got[0].options.count(1), 1u);
}

class SearchListTest : public BootpTest {
protected:
    Bytes encoded(std::vector<const char *> names)
    {
        names.push_back(nullptr);
        make_stack(0, nullptr, names.data());
        return slirp->vdnssearch
                   ? Bytes(slirp->vdnssearch, slirp->vdnssearch + slirp->vdnssearch_len)
                   : Bytes();
    }
};

TEST_F(SearchListTest, NamesShareTheirLongestEarlierTail)
{
    struct Case {
        std::vector<const char *> names;
        Bytes option;
    } cases[] = {
        {{"example.com", "a.example.com"},
         {119, 17, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 1, 'a', 0xC0, 0}},
        // A trailing dot changes nothing; no shared tail, no pointer.
        {{"a.b.", "c.d"}, {119, 10, 1, 'a', 1, 'b', 0, 1, 'c', 1, 'd', 0}},
        // The earliest name sharing the longest tail is the one pointed at.
        {{"x.com", "a.y.com", "b.y.com"},
         {119, 17, 1, 'x', 3, 'c', 'o', 'm', 0, 1, 'a', 1, 'y', 0xC0, 2, 1, 'b', 0xC0, 9}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encoded(c.names), c.option) << c.names[0];
    }
}

TEST_F(SearchListTest, BadNamesAreSkippedWithAWarning)
{
    Bytes got = encoded({"a..b", "example.com"});
    EXPECT_EQ(got, (Bytes{119, 13, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
    std::string label63(63, 'x'), label64(64, 'x');
    EXPECT_EQ(encoded({label64.c_str()}), Bytes());
    EXPECT_EQ(encoded({label63.c_str()}).size(), 2u + 1 + 63 + 1);
    EXPECT_EQ(encoded({".a", ""}), Bytes());
}

TEST_F(SearchListTest, AListTooLongForTheVendorAreaIsLeftOutAndReportedOnce)
{
    // 30 distinct 12-byte names: more than 312 bytes of options.
    std::vector<std::string> names;
    for (int i = 0; i < 30; i++) {
        names.push_back("name" + std::to_string(100 + i) + ".org" + std::to_string(i % 10));
    }
    std::vector<const char *> ptrs;
    for (const std::string &n : names) {
        ptrs.push_back(n.c_str());
    }
    Bytes opt = encoded(ptrs);
    ASSERT_GT(opt.size(), 300u);
    // Options of at most 255 bytes each.
    EXPECT_EQ(opt[0], 119);
    EXPECT_EQ(opt[1], 255);
    EXPECT_EQ(opt[2 + 255], 119);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        Request r;
        r.mac_last = uint8_t(i);
        request(r);
        std::vector<Reply> got = replies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].options.count(119), 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string msg = "DHCP packet size exceeded, omitting domain-search option.";
    size_t first = err.find(msg);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(err.find(msg, first + 1), std::string::npos);
}

} // namespace
