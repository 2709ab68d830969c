// The stack's saved state on the memory stream: a guest-forward
// connection carried from one stack to another, the layout of the
// section, old streams, and loads of crafted streams, each refused with
// the stack's TCP list left as it was.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <span>
#include <string>

#include "chardev/char-fe.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "tcp-fixture.h"

namespace slirp_test {
namespace {

constexpr const char *kFwdAddr = "10.0.2.100";
constexpr uint16_t kFwdPort = 80;

// Returns the section as plain bytes that a test can inspect or alter. The stream is closed before
// the array is copied, and the array is freed together with its data once the copy exists.
Bytes save(Slirp *s)
{
    GByteArray *bytes = g_byte_array_new();
    ZYVAFile *out = zyva_file_new_output_buffer(bytes);
    slirp_save_state(out, s);
    zyva_file_close(out);
    Bytes v(bytes->data, bytes->data + bytes->len);
    g_byte_array_free(bytes, true);
    return v;
}

// In a real stream the section's footer follows; the loader looks past
// the record for subsections.
constexpr uint8_t kSectionFooter = 0x7E;

// The state is taken by value, so adding the footer leaves the caller's bytes alone, and the copy
// outlives the stream that reads from it. Returns 0 on success or the loader's negative error.
int load(Slirp *s, Bytes state, int version = 4)
{
    state.push_back(kSectionFooter);
    ZYVAFile *in = zyva_file_new_input_buffer(std::span<const uint8_t>(state));
    int ret = slirp_load_state(in, s, version);
    zyva_file_close(in);
    return ret;
}

void put32(Bytes &b, size_t off, uint32_t v)
{
    put16(b, off, uint16_t(v >> 16));
    put16(b, off + 2, uint16_t(v));
}

// Positions in a version 4 stream of one connection.
struct Layout {
    size_t rcv; // so_rcv: held, size, write offset, read offset, bytes
    size_t snd; // so_snd
    size_t tcp; // the control block
    Layout(const Bytes &b)
    {
        // The marker (1 byte), the urgent count (4), the two ends with family, address and port (8
        // each), and 7 bytes of other fields put so_rcv at offset 28.
        rcv = 1 + 4 + 8 + 8 + 3 + 4;
        // A buffer is 16 bytes of numbers followed by its whole storage, whatever part is in use.
        // With 8192 bytes of storage so_snd starts at 28 + 16 + 8192 = 8236.
        snd = rcv + 16 + get32(b, rcv + 4);
        tcp = snd + 16 + get32(b, snd + 4);
    }
    size_t maxseg() const { return tcp + 2 + 8 + 6; }
    size_t rxtshift() const { return tcp + 2 + 8; }
};

// SetUp() completes a handshake with a guest-forward rule, so each test starts with one
// established connection that has known buffer contents. The rule has to exist before the SYN is
// sent, since it is what gives the connection its channel.
class StateTest : public TcpTest {
protected:
    void SetUp() override
    {
        TcpTest::SetUp();
        struct in_addr a = {ip4(kFwdAddr)};
        ASSERT_EQ(slirp_guestfwd_add(slirp, GUESTFWD_KIND_CHARDEV, &fe, &a, kFwdPort), 0);
        Tcp syn;
        syn.dport = kFwdPort;
        send_tcp(syn, {}, a.s_addr);
        Seg sa;
        ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
        Tcp ack = syn;
        // The SYN uses up one sequence number, so this segment is one further on; the stack's SYN
        // is acknowledged with its number plus one for the same reason.
        ack.seq = 1001;
        ack.ack = sa.seq + 1;
        ack.flags = TH_ACK;
        send_tcp(ack, {}, a.s_addr);
        tp = tcb();
        ASSERT_NE(tp, nullptr);
        ASSERT_STREQ(tcp_state_name(tp), "ESTABLISHED");
        so = tp->t_socket;
        ASSERT_EQ(so->chardev, &fe);
        // 100 bytes held from offset 10 in 8192.
        sbuf_reserve(&so->so_rcv, 8192);
        for (int i = 0; i < 8192; i++) {
            so->so_rcv.sb_data[i] = uint8_t(i * 13);
        }
        so->so_rcv.sb_rptr = so->so_rcv.sb_data + 10;
        so->so_rcv.sb_wptr = so->so_rcv.sb_data + 110;
        // The count must agree with the pointers: 110 - 10 = 100 bytes held.
        so->so_rcv.sb_cc = 100;
    }

    // A second stack with the same rule (its own channel).
    Slirp *second()
    {
        struct in6_addr prefix = {}, host6 = {}, dns6 = {};
        prefix.s6_addr[0] = 0xfe;
        prefix.s6_addr[1] = 0xc0;
        Slirp *s = slirp_new(0, true, {ip4("10.0.2.0")}, {ip4("255.255.255.0")}, {ip4("10.0.2.2")},
                             true, prefix, 64, host6, nullptr, nullptr, nullptr, {ip4("10.0.2.15")},
                             {ip4("10.0.2.3")}, dns6, nullptr, this);
        struct in_addr a = {ip4(kFwdAddr)};
        // Uses fe2 instead of fe, so a test can tell that a loaded connection was attached to this
        // stack's own channel. The caller frees the returned stack.
        EXPECT_EQ(slirp_guestfwd_add(s, GUESTFWD_KIND_CHARDEV, &fe2, &a, kFwdPort), 0);
        return s;
    }

    CharFrontEnd fe = {};
    CharFrontEnd fe2 = {};
    TcpControlBlock *tp = nullptr;
    SlirpSocket *so = nullptr;
};

TEST_F(StateTest, AGuestForwardConnectionMovesToAnotherStack)
{
    Bytes state = save(slirp);
    // 42 marks a connection that follows; a 0 in this place ends the list, as the test without
    // connections shows.
    ASSERT_EQ(state[0], 42);
    // Addresses go out byte-reversed: 10.0.2.100 as 64 02 00 0a.
    EXPECT_EQ(get16(state, 5), 2);
    EXPECT_EQ(state[7], 100);
    EXPECT_EQ(state[10], 10);

    Slirp *b = second();
    ASSERT_EQ(load(b, state), 0);
    ASSERT_FALSE(slirp_list_empty(&b->tcb));
    SlirpSocket *got = socket_of(b->tcb.next);
    ASSERT_NE(got->so_tcpcb, nullptr);
    TcpControlBlock *t = got->so_tcpcb;
    EXPECT_EQ(t->t_state, tp->t_state);
    EXPECT_EQ(t->snd_una, tp->snd_una);
    EXPECT_EQ(t->rcv_nxt, tp->rcv_nxt);
    EXPECT_EQ(t->t_maxseg, tp->t_maxseg);
    EXPECT_EQ(memcmp(&t->t_template, &tp->t_template, sizeof(t->t_template)), 0);
    // The channel pointer itself cannot travel in the stream. The loader finds the channel through
    // the rule for the connection's address and port.
    EXPECT_EQ(got->chardev, &fe2);
    EXPECT_EQ(got->s, -1);
    EXPECT_EQ(got->so_rcv.sb_datalen, 8192u);
    EXPECT_EQ(got->so_rcv.sb_cc, 100u);
    // The storage lies elsewhere in the new stack, so the pointers are compared as offsets from
    // its start.
    EXPECT_EQ(got->so_rcv.sb_rptr - got->so_rcv.sb_data, 10);
    EXPECT_EQ(got->so_rcv.sb_wptr - got->so_rcv.sb_data, 110);
    EXPECT_EQ(memcmp(got->so_rcv.sb_data, so->so_rcv.sb_data, 8192), 0);
    EXPECT_TRUE(sockaddr_equal(&got->fhost, &so->fhost));
    EXPECT_TRUE(sockaddr_equal(&got->lhost, &so->lhost));
    slirp_free(b);
}

TEST_F(TcpTest, AStackWithoutConnectionsWritesTheRecordAlone)
{
    slirp->ip_id = 0x1234;
    slirp->bootp_clients[1].allocated = 1;
    Bytes state = save(slirp);
    ASSERT_EQ(state.size(), 1u + 2 + NB_BOOTP_CLIENTS * 8);
    EXPECT_EQ(state[0], 0);
    EXPECT_EQ(get16(state, 1), 0x1234);
    // Each client record takes 8 bytes, so the second one starts at 3 + 8, after the end marker
    // and ip_id.
    EXPECT_EQ(get16(state, 3 + 8), 1);
    // Cleared so that the value checked after the load can only have come from the stream.
    slirp->ip_id = 0;
    ASSERT_EQ(load(slirp, state), 0);
    EXPECT_EQ(slirp->ip_id, 0x1234);
}

TEST_F(StateTest, AVersion3StreamCarriesTheOldAddressFields)
{
    Bytes v4 = save(slirp);
    // family, address, port of each end become address, address, port,
    // port.
    Bytes v3(v4.begin(), v4.begin() + 5);
    // In version 4 the first end has its family at 5, address at 7 and port at 11; the second has
    // them at 13, 15 and 19. Both families are dropped, so the result is 4 bytes shorter, and the
    // rest continues from 21.
    v3.insert(v3.end(), v4.begin() + 7, v4.begin() + 11);
    v3.insert(v3.end(), v4.begin() + 15, v4.begin() + 19);
    v3.insert(v3.end(), v4.begin() + 11, v4.begin() + 13);
    v3.insert(v3.end(), v4.begin() + 19, v4.begin() + 21);
    v3.insert(v3.end(), v4.begin() + 21, v4.end());
    Slirp *b = second();
    ASSERT_EQ(load(b, v3, 3), 0);
    SlirpSocket *got = socket_of(b->tcb.next);
    EXPECT_TRUE(sockaddr_equal(&got->fhost, &so->fhost));
    EXPECT_TRUE(sockaddr_equal(&got->lhost, &so->lhost));
    slirp_free(b);
}

TEST_F(StateTest, FamilyNumbersOfOtherSystemsLoadAsIpv6AndUnknownOnesFail)
{
    Bytes state = save(slirp);
    // The guest end as family 28 (its address fields then absent).
    Bytes v6(state.begin(), state.begin() + 13);
    v6.push_back(0);
    v6.push_back(28);
    // Offset 21 skips the old address and port of the guest end, so the family is followed
    // directly by the fields after both ends.
    v6.insert(v6.end(), state.begin() + 21, state.end());
    Slirp *b = second();
    ASSERT_EQ(load(b, v6), 0);
    EXPECT_EQ(socket_of(b->tcb.next)->lhost.ss.ss_family, AF_INET6);
    slirp_free(b);

    Bytes bad = state;
    put16(bad, 13, 7);
    b = second();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(b, bad), -EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("invalid ss_family type 7"), std::string::npos) << err;
    EXPECT_TRUE(slirp_list_empty(&b->tcb));
    slirp_free(b);
}

TEST_F(StateTest, CraftedStreamsAreRefusedAndLeaveNothingBehind)
{
    Bytes good = save(slirp);
    Layout at(good);
    // Several cases go just one past what SetUp() stored: 8193 bytes held of 8192, 101 urgent of
    // 100 held, and read offset 8192 where the last valid one is 8191.
    struct Case {
        const char *what;
        void (*craft)(Bytes &, const Layout &);
    } cases[] = {
        {"an address outside the network", [](Bytes &b, const Layout &) { b[10] = 11; }},
        {"a port without a rule", [](Bytes &b, const Layout &) { put16(b, 11, 81); }},
        {"a read offset past the storage",
         [](Bytes &b, const Layout &l) { put32(b, l.rcv + 12, 8192); }},
        {"a write offset past the storage",
         [](Bytes &b, const Layout &l) { put32(b, l.rcv + 8, 9000); }},
        {"more held than the storage", [](Bytes &b, const Layout &l) { put32(b, l.rcv, 8193); }},
        {"a storage past 1 MiB",
         [](Bytes &b, const Layout &l) { put32(b, l.rcv + 4, 0x80000000u); }},
        {"urgent bytes past those held", [](Bytes &b, const Layout &) { put32(b, 1, 101); }},
        {"segment size 0", [](Bytes &b, const Layout &l) { put16(b, l.maxseg(), 0); }},
        {"segment size 31", [](Bytes &b, const Layout &l) { put16(b, l.maxseg(), 31); }},
        {"back-off shift 13", [](Bytes &b, const Layout &l) { put16(b, l.rxtshift(), 13); }},
        {"back-off shift -1", [](Bytes &b, const Layout &l) { put16(b, l.rxtshift(), 0xFFFF); }},
        {"state 11", [](Bytes &b, const Layout &l) { put16(b, l.tcp, 11); }},
        {"state -1", [](Bytes &b, const Layout &l) { put16(b, l.tcp, 0xFFFF); }},
    };
    for (const Case &c : cases) {
        // Each case alters a fresh copy and loads it into a new stack, so one defect cannot hide
        // behind another.
        Bytes bad = good;
        c.craft(bad, at);
        Slirp *b = second();
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(b, bad), -EINVAL) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(slirp_list_empty(&b->tcb)) << c.what;
        slirp_free(b);
    }
    // The crafted positions are those of the real fields.
    Slirp *b = second();
    // The untouched stream must load, which shows that the refusals above come from the altered
    // fields.
    ASSERT_EQ(load(b, good), 0);
    slirp_free(b);
}

TEST_F(StateTest, AFailedLoadClosesTheConnectionsItAlreadyMade)
{
    Bytes one = save(slirp);
    // Two connections, the second bad: the first goes too.
    Bytes two(one.begin(), one.end() - (1 + 2 + NB_BOOTP_CLIENTS * 8));
    Bytes bad = two;
    // The copy starts with its own connection marker, so Layout finds the right offsets before the
    // two are joined.
    put16(bad, Layout(bad).tcp, 11);
    two.insert(two.end(), bad.begin(), bad.end());
    two.insert(two.end(), one.end() - (1 + 2 + NB_BOOTP_CLIENTS * 8), one.end());
    Slirp *b = second();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(b, two), -EINVAL);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(slirp_list_empty(&b->tcb));
    slirp_free(b);
}

} // namespace
} // namespace slirp_test
