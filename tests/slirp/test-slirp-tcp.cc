// The stack's TCP in process: segments built by the test, the clock and
// the timers driven by it, host peers on 127.0.0.1 (reached by the guest
// as 10.0.2.2).  Every segment the stack sends has its checksum checked.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tcp-fixture.h"

namespace slirp_test {
namespace {

constexpr uint16_t kRlogin = 513;

TEST_F(TcpTest, AGuestConnectionCarriesDataBothWaysAndCloses)
{
    HostListener l;
    Tcp syn;
    syn.dport = l.port;
    syn.options = mss_option(1460);
    send_tcp(syn);
    Seg sa;
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
    EXPECT_EQ(sa.ack, 1001u);
    EXPECT_EQ(sa.mss(), 1460);
    EXPECT_EQ(sa.ttl, IPDEFTTL);
    EXPECT_EQ(sa.src, ip4("10.0.2.2"));
    EXPECT_EQ(sa.sport, l.port);
    EXPECT_EQ(sa.dport, 40000);

    Tcp ack;
    ack.dport = l.port;
    ack.seq = 1001;
    ack.ack = sa.seq + 1;
    ack.flags = TH_ACK;
    send_tcp(ack);
    int host = l.accept_one();
    ASSERT_GE(host, 0);
    EXPECT_STREQ(tcp_state_name(tcb()), "ESTABLISHED");

    ack.flags = TH_ACK | TH_PUSH;
    send_tcp(ack, {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(read_some(host, 5), "hello");

    ASSERT_EQ(write(host, "world", 5), 5);
    Seg data;
    ASSERT_TRUE(wait_for(TH_PUSH, &data));
    EXPECT_EQ(data.text(), "world");
    EXPECT_EQ(data.seq, sa.seq + 1);
    EXPECT_EQ(data.ack, 1006u);

    // The host closes after more data: the FIN follows the data.
    ASSERT_EQ(write(host, "bye", 3), 3);
    shutdown(host, SHUT_WR);
    std::string got;
    bool fin = pass_until([&] {
        for (const Seg &g : sent()) {
            got += g.text();
            if (g.flags & TH_FIN) {
                EXPECT_EQ(g.seq + uint32_t(g.data.size()), sa.seq + 1 + 5 + 3);
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(fin);
    EXPECT_EQ(got, "bye");

    // The guest closes too: the host reads the end.
    ack.seq = 1006;
    ack.ack = sa.seq + 1 + 5 + 3 + 1;
    ack.flags = TH_ACK | TH_FIN;
    send_tcp(ack);
    pass();
    EXPECT_EQ(read_some(host, 1), "");
    close(host);
}

TEST_F(TcpTest, ASynToAClosedPortIsAnsweredWithRstAckThroughThePoll)
{
    ClosedPort port;
    Tcp syn;
    syn.dport = port.port;
    syn.seq = 5000;
    send_tcp(syn);
    Seg rst;
    ASSERT_TRUE(wait_for(TH_RST, &rst));
    EXPECT_EQ(rst.flags, TH_RST | TH_ACK);
    EXPECT_EQ(rst.ack, 5001u);
    EXPECT_EQ(rst.seq, 0u);
    // The poll finds the refusal on reading: the drop's reset (TTL 64).
    EXPECT_EQ(rst.ttl, IPDEFTTL);
    EXPECT_EQ(tcb(), nullptr);
}

TEST_F(TcpTest, ASecondSynWhileTheHostConnectRunsIsDropped)
{
    HostListener l;
    Tcp syn;
    syn.dport = l.port;
    send_tcp(syn);
    send_tcp(syn);
    // Nothing answers before the poll sees the connect finish.
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK));
    pass();
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpTest, AnMssOfferAppliesOnlyToLocallyAcceptedConnections)
{
    Tcp syn;
    syn.dport = kRlogin;
    syn.options = mss_option(536);
    send_tcp(syn);
    Seg sa;
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
    EXPECT_EQ(sa.mss(), 1460);
    ASSERT_NE(tcb(), nullptr);
    EXPECT_EQ(tcb()->t_maxseg, 536);

    HostListener l;
    syn.sport = 40001;
    syn.dport = l.port;
    send_tcp(syn);
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK));
    ASSERT_NE(tcb(40001), nullptr);
    EXPECT_EQ(tcb(40001)->t_maxseg, 1460);
}

TEST_F(TcpTest, OptionScanStopsAtLengthsThatCannotBeRight)
{
    // The payload after each option area looks like the rest of an MSS
    // option of 512: a scan that runs past the options would take it.
    struct Case {
        Bytes options;
        uint16_t maxseg;
    } cases[] = {
        {{2, 4, 0x02, 0x00}, 512}, // the real thing
        {{1, 1, 1, 2}, 1460},      // a kind without its length byte
        {{1, 1, 2, 4}, 1460},      // an MSS cut by the end
        {{0x22, 1, 2, 4}, 1460},   // length 1
        {{0x22, 0, 2, 4}, 1460},   // length 0
        {{0x22, 9, 2, 4}, 1460},   // a length past the end
        {{2, 4, 0x00, 0x0A}, 32},  // an offer below 32
    };
    uint16_t sport = 41000;
    for (const Case &c : cases) {
        Tcp syn;
        syn.sport = sport;
        syn.dport = kRlogin;
        syn.options = c.options;
        send_tcp(syn, {4, 0x02, 0x00, 0x00});
        ASSERT_NE(tcb(sport), nullptr);
        EXPECT_EQ(tcb(sport)->t_maxseg, c.maxseg) << int(c.options[0]) << "," << int(c.options[1]);
        sport++;
    }
}

class EstablishedTest : public TcpTest {
protected:
    void SetUp() override
    {
        TcpTest::SetUp();
        host = open_to_host(l, &iss);
        ASSERT_GE(host, 0);
        tp = tcb();
        ASSERT_NE(tp, nullptr);
        sent();
    }
    void TearDown() override
    {
        if (host >= 0) {
            close(host);
        }
        TcpTest::TearDown();
    }
    // A segment of the guest on the connection.
    void guest(uint32_t seq, const Bytes &data, uint8_t flags = TH_ACK | TH_PUSH,
               uint16_t win = 65535, uint16_t urp = 0)
    {
        Tcp t;
        t.dport = l.port;
        t.seq = seq;
        t.ack = ack_value ? ack_value : iss + 1;
        t.flags = flags;
        t.win = win;
        t.urp = urp;
        send_tcp(t, data);
    }
    HostListener l;
    int host = -1;
    uint32_t iss = 0;
    uint32_t ack_value = 0;
    TcpControlBlock *tp = nullptr;
};

TEST_F(EstablishedTest, OutOfOrderSegmentsAreDeliveredInOrder)
{
    Bytes all = pattern(40);
    auto part = [&](int from, int to) { return Bytes(all.begin() + from, all.begin() + to); };
    // Ahead of a gap; then one covered by it; one overlapping both ends.
    guest(1001 + 20, part(20, 30));
    guest(1001 + 22, part(22, 25));
    guest(1001 + 15, part(15, 35));
    EXPECT_EQ(tp->seg_count, 1);
    EXPECT_EQ(tp->rcv_nxt, 1001u);
    guest(1001, part(0, 15));
    EXPECT_EQ(tp->rcv_nxt, 1001u + 35);
    guest(1001 + 35, part(35, 40));
    std::string got = read_some(host, 40);
    EXPECT_EQ(got, std::string(all.begin(), all.end()));
}

TEST_F(EstablishedTest, AtMost256OutOfOrderSegmentsWaitAndTheGapStillFills)
{
    Bytes all = pattern(301);
    for (int i = 1; i <= 300; i++) {
        guest(1001 + uint32_t(i), {all[size_t(i)]});
    }
    EXPECT_EQ(tp->seg_count, TCP_REASS_MAX);
    guest(1001, {all[0]});
    EXPECT_EQ(tp->seg_count, 0);
    EXPECT_EQ(tp->rcv_nxt, 1001u + 257);
    // The guest sends the rest again.
    for (int i = 257; i <= 300; i++) {
        guest(1001 + uint32_t(i), {all[size_t(i)]});
    }
    EXPECT_EQ(read_some(host, 301), std::string(all.begin(), all.end()));
}

TEST_F(EstablishedTest, UrgentDataOfAnOutOfOrderSegmentCountsNoBytesNotHeld)
{
    guest(1001 + 100, pattern(10), TH_ACK | TH_URG, 65535, 50);
    SlirpSocket *so = tp->t_socket;
    EXPECT_LE(so->so_urgc, so->so_rcv.sb_cc);
    Bytes first = pattern(100);
    guest(1001, first);
    std::string got = read_some(host, 110);
    EXPECT_EQ(got.size(), 110u);
    EXPECT_EQ(got.substr(0, 100), std::string(first.begin(), first.end()));
}

TEST_F(EstablishedTest, AnEscapeIsAcknowledgedAtOnceOtherSmallDataByTheFastTimer)
{
    // Windows other than the last one keep the segments off the fast path,
    // which acknowledges at once.
    guest(1001, {27}, TH_ACK | TH_PUSH, 60000);
    std::vector<Seg> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ack, 1002u);
    guest(1002, {'a'}, TH_ACK | TH_PUSH, 50000);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(tcp_delayed_ack_pending(tp));
    tcp_fast_timer(slirp);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ack, 1003u);
    EXPECT_EQ(s[0].ttl, IPDEFTTL);
}

TEST_F(EstablishedTest, ThreeDuplicateAcksRetransmitAndMoreGrowTheWindow)
{
    std::string blob(3000, 'x');
    ASSERT_EQ(write(host, blob.data(), blob.size()), ssize_t(blob.size()));
    ASSERT_TRUE(pass_until([&] { return !sent().empty(); }));
    ASSERT_NE(tp->t_timer[TCPT_REXMT], 0);
    guest(1001, {});
    guest(1001, {});
    EXPECT_TRUE(sent().empty());
    guest(1001, {});
    std::vector<Seg> s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].seq, iss + 1);
    EXPECT_EQ(s[0].data.size(), 1460u);
    uint32_t cwnd = tp->snd_cwnd;
    guest(1001, {});
    EXPECT_EQ(tp->snd_cwnd, cwnd + 1460);
}

TEST_F(EstablishedTest, RetransmissionsBackOffHalveTheMssAndEndTheConnection)
{
    std::string blob(2000, 'y');
    ASSERT_EQ(write(host, blob.data(), blob.size()), ssize_t(blob.size()));
    ASSERT_TRUE(pass_until([&] { return !sent().empty(); }));
    std::vector<int> gaps;
    std::vector<size_t> sizes;
    int since = 0;
    bool reset = false;
    for (int tick = 0; tick < 5000 && !reset; tick++) {
        tcp_slow_timer(slirp);
        since++;
        for (const Seg &g : sent()) {
            if (g.flags & TH_RST) {
                reset = true;
                break;
            }
            gaps.push_back(since);
            sizes.push_back(g.data.size());
            since = 0;
        }
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(tcb(), nullptr);
    // The timeout doubles up to 24 ticks and stays there.
    ASSERT_GE(gaps.size(), 5u);
    for (size_t i = 1; i < gaps.size(); i++) {
        EXPECT_LE(gaps[i], TCPTV_REXMTMAX);
        EXPECT_GE(gaps[i], gaps[i - 1] < TCPTV_REXMTMAX ? gaps[i - 1] : TCPTV_REXMTMAX) << i;
    }
    // 12 back-offs at 1460, then 6 more at each halved size, to 45.
    std::vector<size_t> expect;
    for (size_t mss : {1460u, 730u, 365u, 182u, 91u, 45u}) {
        size_t n = mss == 1460 ? 12 : 7;
        expect.insert(expect.end(), n, mss);
    }
    EXPECT_EQ(sizes, expect);
}

TEST_F(EstablishedTest, ABareAckWhileRetransmittingCarriesSndMax)
{
    std::string blob(1000, 'z');
    ASSERT_EQ(write(host, blob.data(), blob.size()), ssize_t(blob.size()));
    ASSERT_TRUE(pass_until([&] { return !sent().empty(); }));
    uint32_t snd_max = tp->snd_max;
    // The guest closes its window with a byte that must be acknowledged
    // at once.
    guest(1001, {'q'});
    sent();
    guest(1002, {27}, TH_ACK, 0);
    std::vector<Seg> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].data.empty());
    EXPECT_EQ(s[0].seq, snd_max);
    EXPECT_EQ(tp->snd_nxt, tp->snd_una);
}

TEST_F(EstablishedTest, TheZeroWindowIsProbedOneByteAtATime)
{
    guest(1001, {'q'});
    guest(1002, {}, TH_ACK, 0);
    ASSERT_EQ(tp->snd_wnd, 0u);
    sent();
    ASSERT_EQ(write(host, "abcdef", 6), 6);
    pass_until([&] { return tp->t_socket->so_snd.sb_cc == 6; });
    EXPECT_TRUE(sent().empty());
    int persist = tp->t_timer[TCPT_PERSIST];
    EXPECT_GE(persist, TCPTV_PERSMIN);
    EXPECT_LE(persist, TCPTV_PERSMAX);
    uint32_t nxt = tp->snd_nxt;
    std::vector<Seg> probes;
    for (int tick = 0; tick < 400 && probes.size() < 2; tick++) {
        tcp_slow_timer(slirp);
        for (const Seg &g : sent()) {
            probes.push_back(g);
        }
    }
    ASSERT_EQ(probes.size(), 2u);
    for (const Seg &g : probes) {
        EXPECT_EQ(g.seq, nxt);
        EXPECT_EQ(g.text(), "a");
    }
    EXPECT_EQ(tp->snd_max, nxt + 1);
}

TEST_F(EstablishedTest, KeepAliveExpiryOnlyRearms)
{
    tp->t_timer[TCPT_KEEP] = 1;
    tcp_slow_timer(slirp);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(tp->t_timer[TCPT_KEEP], TCPTV_KEEP_IDLE);
}

TEST_F(EstablishedTest, FinWait2WithTheHostShutEndsWithoutAGuestFin)
{
    shutdown(host, SHUT_WR);
    Seg fin;
    ASSERT_TRUE(wait_for(TH_FIN, &fin));
    guest(1001, {}, TH_ACK);
    ack_value = fin.seq + 1;
    guest(1001, {}, TH_ACK);
    ASSERT_STREQ(tcp_state_name(tp), "FIN_WAIT_2");
    EXPECT_EQ(tp->t_timer[TCPT_2MSL], TCPTV_FIN_WAIT_2_IDLE);
    for (int tick = 0; tick < TCPTV_FIN_WAIT_2_IDLE; tick++) {
        tcp_slow_timer(slirp);
    }
    ASSERT_EQ(tcb(), tp);
    for (int tick = 0; tick <= TCPTV_FIN_WAIT_2_CHECK; tick++) {
        tcp_slow_timer(slirp);
    }
    EXPECT_EQ(tcb(), nullptr);
}

// The host ends its side, then resets while guest data still waits in
// so_rcv: the hang-up each poll reports must end the socket through the
// failed write, not send it back to reading the end on every pass.
TEST_F(EstablishedTest, AHostResetWithGuestDataWaitingEndsTheSocket)
{
    shutdown(host, SHUT_WR);
    ASSERT_TRUE(wait_for(TH_FIN));
    SlirpSocket *so = tp->t_socket;
    ASSERT_TRUE(so->so_state & SS_CANT_RECV);
    linger abort = {1, 0};
    setsockopt(host, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(host);
    host = -1;
    guest(1001, {'l', 'a', 't', 'e'});
    ASSERT_EQ(so->so_rcv.sb_cc, 4u);
    EXPECT_TRUE(pass_until([&] { return (so->so_state & SS_DETACHED) != 0; }, 5));
}

// Connections the stack accepts itself (rlogin): no host side.
class LocalTest : public TcpTest {
protected:
    void SetUp() override
    {
        TcpTest::SetUp();
        Tcp syn;
        syn.dport = kRlogin;
        send_tcp(syn);
        Seg sa;
        ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
        iss = sa.seq;
        guest(1001, {});
        tp = tcb();
        ASSERT_NE(tp, nullptr);
        ASSERT_STREQ(tcp_state_name(tp), "ESTABLISHED");
        sent();
    }
    void guest(uint32_t seq, const Bytes &data, uint8_t flags = TH_ACK, uint32_t ack = 0)
    {
        Tcp t;
        t.dport = kRlogin;
        t.seq = seq;
        t.ack = ack ? ack : iss + 1;
        t.flags = flags;
        send_tcp(t, data);
    }
    uint32_t iss = 0;
    TcpControlBlock *tp = nullptr;
};

TEST_F(LocalTest, TheAdvertisedWindowNeverShrinksAndASillyOneIsZero)
{
    SlirpSocket *so = tp->t_socket;
    uint32_t seq = 1001;
    for (int i = 0; i < 5; i++) {
        guest(seq, pattern(1460));
        seq += 1460;
    }
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    std::vector<Seg> s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().win, 1460);
    // 1000 more bytes: 460 bytes free, but what was offered stays offered.
    guest(seq, pattern(1000));
    seq += 1000;
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().win, 460);
    guest(seq, pattern(460));
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    sent();
    // The host side takes 100 bytes: less than a quarter and an MSS.
    sbuf_drop(&so->so_rcv, 100);
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().win, 0);
    sbuf_drop(&so->so_rcv, 3000);
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().win, 3100);
}

TEST_F(LocalTest, AResentFinKeepsItsSequenceNumber)
{
    tcp_socket_closed(tp);
    std::vector<Seg> s = sent();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s[0].flags & TH_FIN);
    uint32_t fin_seq = s[0].seq;
    std::vector<Seg> again;
    for (int tick = 0; tick < 100 && again.empty(); tick++) {
        tcp_slow_timer(slirp);
        again = sent();
    }
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].flags & TH_FIN);
    EXPECT_EQ(again[0].seq, fin_seq);
}

TEST_F(LocalTest, ASynInTimeWaitStartsANewConnectionPastTheOld)
{
    tcp_socket_closed(tp);
    std::vector<Seg> s = sent();
    ASSERT_EQ(s.size(), 1u);
    uint32_t fin_seq = s[0].seq;
    guest(1001, {}, TH_ACK, fin_seq + 1);
    ASSERT_STREQ(tcp_state_name(tp), "FIN_WAIT_2");
    guest(1001, {}, TH_ACK | TH_FIN, fin_seq + 1);
    ASSERT_STREQ(tcp_state_name(tp), "TIME_WAIT");
    uint32_t rcv_nxt = tp->rcv_nxt;
    sent();
    Tcp syn;
    syn.dport = kRlogin;
    // Past the window: a new connection, not a stray SYN.
    syn.seq = rcv_nxt + 100000;
    send_tcp(syn);
    Seg sa;
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
    EXPECT_EQ(sa.seq, rcv_nxt + TCP_RESTART_ISS_GAP);
    EXPECT_EQ(sa.ack, rcv_nxt + 100001);
}

// A host client connected through a new forward of a 127.0.0.1 port to
// the guest's 10.0.2.15:8080; -1 where any step fails.
int connect_through_host_forward(Slirp *slirp)
{
    if (slirp_hostfwd_add(slirp, 0, {htonl(INADDR_LOOPBACK)}, 0, {ip4("10.0.2.15")}, 8080) != 0) {
        return -1;
    }
    SlirpSocket *listener = socket_of(slirp->tcb.next);
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    if (getsockname(listener->s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return -1;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

TEST_F(TcpTest, AHostForwardConnectionOpensTowardsTheGuest)
{
    int c = connect_through_host_forward(slirp);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(c, "GET", 3), 3);

    Seg syn;
    ASSERT_TRUE(wait_for(TH_SYN, &syn));
    EXPECT_EQ(syn.flags, TH_SYN);
    EXPECT_EQ(syn.src, ip4("10.0.2.2"));
    EXPECT_EQ(syn.dst, ip4("10.0.2.15"));
    EXPECT_EQ(syn.dport, 8080);
    EXPECT_EQ(syn.mss(), 1460);
    EXPECT_EQ(syn.ttl, IPDEFTTL);

    Tcp sa;
    sa.sport = 8080;
    sa.dport = syn.sport;
    sa.seq = 7000;
    sa.ack = syn.seq + 1;
    sa.flags = TH_SYN | TH_ACK;
    send_tcp(sa, {}, syn.src);
    Seg got;
    ASSERT_TRUE(wait_for(TH_PUSH, &got));
    EXPECT_EQ(got.text(), "GET");
    EXPECT_EQ(got.ack, 7001u);

    Tcp d = sa;
    d.seq = 7001;
    d.ack = syn.seq + 1 + 3;
    d.flags = TH_ACK | TH_PUSH;
    send_tcp(d, {'O', 'K'}, syn.src);
    EXPECT_EQ(read_some(c, 2), "OK");
    close(c);
}

TEST_F(TcpTest, AnUnansweredHostForwardIsRetriedThenClosedAfter75Seconds)
{
    int c = connect_through_host_forward(slirp);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_for(TH_SYN));
    int syns = 1;
    int tick = 0;
    for (; tick < TCPTV_KEEP_INIT; tick++) {
        tcp_slow_timer(slirp);
        for (const Seg &g : sent()) {
            EXPECT_EQ(g.flags, TH_SYN);
            syns++;
        }
    }
    EXPECT_GE(syns, 4);
    // Only the listener is left; the host client reads the end.
    EXPECT_EQ(tcp_socket_count(slirp), 1);
    EXPECT_EQ(read_some(c, 1), "");
    close(c);
}

TEST_F(TcpTest, ACommandGuestForwardEchoesThroughItsChild)
{
    struct in_addr addr = {ip4("10.0.2.101")};
    ASSERT_EQ(slirp_guestfwd_add(slirp, GUESTFWD_KIND_COMMAND, "cat", &addr, 7), 0);
    Tcp syn;
    syn.dport = 7;
    send_tcp(syn, {}, addr.s_addr);
    Seg sa;
    ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa));
    EXPECT_EQ(sa.src, addr.s_addr);
    Tcp t = syn;
    t.seq = 1001;
    t.ack = sa.seq + 1;
    t.flags = TH_ACK;
    send_tcp(t, {}, addr.s_addr);
    t.flags = TH_ACK | TH_PUSH;
    send_tcp(t, {'e', 'c', 'h', 'o'}, addr.s_addr);
    std::string got;
    ASSERT_TRUE(pass_until([&] {
        for (const Seg &g : sent()) {
            got += g.text();
        }
        return got == "echo";
    }));
}

TEST_F(TcpTest, ResetsAndBareSegmentsForUnknownConnections)
{
    // An ACK for nothing: RST with its acknowledgment as sequence.
    Tcp t;
    t.dport = 9;
    t.seq = 100;
    t.ack = 777;
    t.flags = TH_ACK;
    send_tcp(t);
    std::vector<Seg> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, TH_RST);
    EXPECT_EQ(s[0].seq, 777u);
    EXPECT_EQ(s[0].ttl, MAXTTL);
    // A reset draws nothing.
    t.flags = TH_RST;
    send_tcp(t);
    EXPECT_TRUE(sent().empty());
    // A bad checksum draws nothing either.
    Ip4 h;
    h.proto = IPPROTO_TCP_;
    Bytes seg = tcp_segment(h.src, h.dst, t, {});
    seg[16] ^= 1;
    send_ip(h, seg);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpTest, PastTheHostSocketBoundAGuestSynIsReset)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int limit = slirp_datagram_socket_limit();
    uint16_t sport = 42000;
    for (int i = 0; i < limit; i++) {
        Tcp syn;
        syn.sport = sport++;
        syn.dport = kRlogin;
        send_tcp(syn);
    }
    EXPECT_EQ(tcp_socket_count(slirp), limit);
    sent();
    Tcp syn;
    syn.sport = sport;
    syn.dport = kRlogin;
    syn.seq = 3000;
    send_tcp(syn);
    std::vector<Seg> s = sent();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(s[0].ack, 3001u);
    EXPECT_EQ(tcp_socket_count(slirp), limit);
}

} // namespace
} // namespace slirp_test
