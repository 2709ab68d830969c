// The stack instance: ARP answers and the ARP table, frame input, the
// Ethernet encapsulation's size limit and the main loop's time-outs.
#include "util/osdep.h"

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

// An ARP message; hrd, pro and the lengths as given.
Bytes arp(uint16_t op, uint32_t sip, uint32_t tip, uint16_t hrd = 1, uint16_t pro = ETH_P_IP,
          uint8_t hln = 6, uint8_t pln = 4)
{
    // The addresses are passed in network order and copied as they are. The target's hardware
    // address, bytes 18 to 23, stays zero because a request doesn't know it.
    Bytes a(28, 0);
    put16(a, 0, hrd);
    put16(a, 2, pro);
    a[4] = hln;
    a[5] = pln;
    put16(a, 6, op);
    memcpy(&a[8], kGuestMac, 6);
    memcpy(&a[14], &sip, 4);
    memcpy(&a[24], &tip, 4);
    return eth(ETH_P_ARP, a);
}

using FrameTest = StackTest;

TEST_F(FrameTest, ArpRequestsForTheStacksAddressesAreAnswered)
{
    for (const char *addr : {"10.0.2.2", "10.0.2.3"}) {
        frames.clear();
        input(arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4(addr)));
        ASSERT_EQ(frames.size(), 1u) << addr;
        const Bytes &f = frames[0];
        // Header and message make 42 bytes. The reply is filled up to 64, and the last check of
        // the loop wants those 22 bytes to be zero.
        EXPECT_EQ(f.size(), 64u);
        uint32_t a = ip4(addr);
        uint8_t macb[6] = {0x52, 0x55};
        memcpy(macb + 2, &a, 4);
        Bytes mac(macb, macb + 6);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kGuestMac, kGuestMac + 6));
        EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), mac);
        EXPECT_EQ(get16(f, 12), ETH_P_ARP);
        EXPECT_EQ(get16(f, 14), 1);
        EXPECT_EQ(get16(f, 16), ETH_P_IP);
        EXPECT_EQ(f[18], 6);
        EXPECT_EQ(f[19], 4);
        EXPECT_EQ(get16(f, 20), ARPOP_REPLY);
        EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 28), mac);
        // get32() gives a value in host order, while the address is kept in network order, hence
        // the ntohl().
        EXPECT_EQ(get32(f, 28), ntohl(a));
        EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 38), Bytes(kGuestMac, kGuestMac + 6));
        EXPECT_EQ(get32(f, 38), ntohl(ip4("10.0.2.15")));
        EXPECT_EQ(Bytes(f.begin() + 42, f.end()), Bytes(22, 0));
    }
    uint8_t mac[6];
    // A request also teaches the stack its sender's address, so later packets to the guest need no
    // request of their own.
    EXPECT_TRUE(arp_table_search(slirp, ip4("10.0.2.15"), mac));
}

// Each row changes one thing in a request that would otherwise be answered, so an answer points at
// the one check that let it through.
TEST_F(FrameTest, ArpFramesThatAreNotForTheStackOrMalformedAreIgnored)
{
    struct Case {
        const char *what;
        Bytes frame;
    } cases[] = {
        {"an address nobody serves", arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.100"))},
        {"outside the network", arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.3.2"))},
        {"hardware type 6", arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.2"), 6)},
        {"protocol IPv6", arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.2"), 1, ETH_P_IPV6)},
        {"hardware length 8",
         arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.2"), 1, ETH_P_IP, 8)},
        {"protocol length 16",
         arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.2"), 1, ETH_P_IP, 6, 16)},
        {"operation 3", arp(3, ip4("10.0.2.15"), ip4("10.0.2.2"))},
    };
    for (const Case &c : cases) {
        frames.clear();
        input(c.frame);
        EXPECT_TRUE(frames.empty()) << c.what;
    }
    // A whole request in the buffer, but a frame length that stops within
    // it: only the Ethernet header, or one byte short of the message.
    Bytes whole = arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.2"));
    for (int len : {14, 41}) {
        frames.clear();
        slirp_input(slirp, whole.data(), len);
        EXPECT_TRUE(frames.empty()) << len;
    }
    uint8_t mac[6];
    // All these frames name the same sender, so one lookup at the end shows that none of them got
    // into the table either.
    EXPECT_FALSE(arp_table_search(slirp, ip4("10.0.2.15"), mac));
}

TEST_F(FrameTest, AnnouncementsAndRepliesOnlyFillTheTable)
{
    // An announcement is a request in which sender and target are the same address. It asks the
    // stack for nothing, but its sender is recorded.
    input(arp(ARPOP_REQUEST, ip4("10.0.2.15"), ip4("10.0.2.15")));
    input(arp(ARPOP_REPLY, ip4("10.0.2.16"), ip4("10.0.2.2")));
    EXPECT_TRUE(frames.empty());
    uint8_t mac[6];
    EXPECT_TRUE(arp_table_search(slirp, ip4("10.0.2.15"), mac));
    EXPECT_TRUE(arp_table_search(slirp, ip4("10.0.2.16"), mac));
    // Both senders have the guest's hardware address, since arp() puts it into every message.
    EXPECT_EQ(Bytes(mac, mac + 6), Bytes(kGuestMac, kGuestMac + 6));
}

TEST_F(FrameTest, TheSeventeenthSenderReplacesTheFirst)
{
    uint8_t mac[6] = {2, 0, 0, 0, 0, 0};
    for (int i = 0; i < 17; i++) {
        mac[5] = uint8_t(i);
        arp_table_add(slirp, htonl(0x0A000210 + i), mac);
    }
    uint8_t out[6];
    EXPECT_FALSE(arp_table_search(slirp, htonl(0x0A000210), out));
    EXPECT_TRUE(arp_table_search(slirp, htonl(0x0A000211), out));
    EXPECT_TRUE(arp_table_search(slirp, htonl(0x0A000220), out));
    EXPECT_EQ(out[5], 16);
    // Broadcast addresses are never recorded and always known.
    arp_table_add(slirp, ip4("10.0.2.255"), mac);
    // The network's own broadcast address and the all-ones address are both answered without a
    // table entry, and the result is the Ethernet broadcast address, not the one passed to
    // arp_table_add().
    EXPECT_TRUE(arp_table_search(slirp, ip4("10.0.2.255"), out));
    EXPECT_EQ(Bytes(out, out + 6), Bytes(6, 0xff));
    EXPECT_TRUE(arp_table_search(slirp, 0xFFFFFFFF, out));
}

TEST_F(FrameTest, ShortFramesAndOtherTypesAreIgnored)
{
    // One byte short of an Ethernet header, so not even the type can be read.
    Bytes thirteen(13, 0);
    input(thirteen);
    input(eth(0x1234, Bytes(50, 0)));
    // A 14-byte IPv4 frame gives an empty packet that the IPv4 input drops.
    Bytes header_only = eth(ETH_P_IP, Bytes(1, 0));
    header_only.resize(14);
    input(header_only);
    EXPECT_TRUE(frames.empty());
    // No more than one buffer exists afterwards: ignored frames must not leave buffers behind.
    EXPECT_EQ(slirp->mbuf_alloced, 1);
}

// The frame may be 1600 bytes long and 14 of them are the Ethernet header, which leaves 1586 for
// the packet.
TEST_F(FrameTest, EncapsulationTakesIpPacketsUpTo1586Bytes)
{
    learn_guest();
    for (int size : {1586, 1587}) {
        frames.clear();
        mbuf *m = mbuf_get(slirp);
        Ip4 h;
        h.src = ip4("10.0.2.2");
        h.dst = ip4("10.0.2.15");
        Bytes p = ip_packet(h, Bytes(size - 20, 0));
        // The buffer has to be grown before the copy so that the whole packet fits, whatever the
        // inline size.
        mbuf_grow(m, size);
        memcpy(m->data, p.data(), p.size());
        m->len = size;
        // The result is 1 for the oversized packet as well. It means that the caller is done with
        // the packet and may free it, not that a frame went out.
        EXPECT_EQ(if_encap(slirp, m), 1) << size;
        mbuf_free(m);
        if (size == 1586) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].size(), 1600u);
            // The source hardware address is derived from the packet's source, here 10.0.2.2.
            const uint8_t host_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
            EXPECT_EQ(Bytes(frames[0].begin() + 6, frames[0].begin() + 12),
                      Bytes(host_mac, host_mac + 6));
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

// This test uses no fixture because it starts without any stack instance. In that state the
// caller's time-out must come back untouched.
TEST(StackPoll, TimeoutsFollowTheStacksNeeds)
{
    GArray *fds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
    uint32_t timeout = UINT32_MAX;
    slirp_fill_pollfds(fds, &timeout);
    EXPECT_EQ(timeout, UINT32_MAX);

    struct in6_addr zero6 = {};
    Slirp *s = slirp_new(0, true, {ip4("10.0.2.0")}, {ip4("255.255.255.0")}, {ip4("10.0.2.2")},
                         false, zero6, 64, zero6, nullptr, nullptr, nullptr, {ip4("10.0.2.15")},
                         {ip4("10.0.2.3")}, zero6, nullptr, nullptr);
    struct Case {
        uint32_t in;
        // The time-out is both input and result. An idle stack caps it at 1000 and may only
        // shorten it: 5000 becomes 1000, while 700 and even 0 stay.
        uint32_t out;
    } idle[] = {{UINT32_MAX, 1000}, {5000, 1000}, {700, 700}, {2, 2}, {0, 0}};
    for (const Case &c : idle) {
        timeout = c.in;
        slirp_fill_pollfds(fds, &timeout);
        EXPECT_EQ(timeout, c.out) << c.in;
    }

    // A waiting fragment wants the slow timer.
    Ip4 h;
    // The more-fragments bit on a first piece keeps the datagram waiting for its rest. That alone
    // lowers the cap from 1000 to 499, so that the fragment timer gets to run.
    h.off = IP_MF;
    Bytes frame = eth(ETH_P_IP, ip_packet(h, Bytes(16, 0)));
    slirp_input(s, frame.data(), int(frame.size()));
    timeout = UINT32_MAX;
    slirp_fill_pollfds(fds, &timeout);
    EXPECT_EQ(timeout, 499u);
    // Freed by hand, as there is no fixture to do it.
    slirp_free(s);
    g_array_free(fds, TRUE);
}

} // namespace
