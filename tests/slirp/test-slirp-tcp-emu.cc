// Application emulation in process: guest connections to host listeners
// on 127.0.0.1 given the emulation of the protocol's well-known port, the
// rewritten data read on the host side, and the one-shot listeners that
// lead back to the guest.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <regex>
#include <string>

#include "tcp-fixture.h"

namespace slirp_test {
namespace {

class EmuTest : public TcpTest {
protected:
    // Opens a connection from the guest's port sport and gives it the
    // emulation kind.
    void open(uint8_t emu, uint16_t sport = 40000)
    {
        host = open_to_host(l, &iss, sport);
        ASSERT_GE(host, 0);
        tp = tcb(sport);
        ASSERT_NE(tp, nullptr);
        tp->t_socket->so_emu = emu;
        this->sport = sport;
        seq = 1001;
        sent();
    }
    void TearDown() override
    {
        if (host >= 0) {
            close(host);
        }
        TcpTest::TearDown();
    }
    void guest(const std::string &text)
    {
        Tcp t;
        t.sport = sport;
        t.dport = l.port;
        t.seq = seq;
        t.ack = iss + 1;
        t.flags = TH_ACK | TH_PUSH;
        send_tcp(t, Bytes(text.begin(), text.end()));
        seq += uint32_t(text.size());
    }
    // Connects to 127.0.0.1:port and expects the guest to be sent a SYN
    // to its port guest_port.
    void expect_forwarded(unsigned port, uint16_t guest_port)
    {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        Seg syn;
        EXPECT_TRUE(wait_for(TH_SYN, &syn));
        EXPECT_EQ(syn.flags, TH_SYN);
        EXPECT_EQ(syn.dst, ip4("10.0.2.15"));
        EXPECT_EQ(syn.dport, guest_port);
        close(c);
    }
    // What the host end reads while the stack runs, until the text ends
    // with end (or 5 s pass).
    std::string host_reads(const std::string &end)
    {
        std::string got;
        pass_until(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = recv(host, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                    got.append(buf, size_t(n));
                }
                return got.size() >= end.size() &&
                       got.compare(got.size() - end.size(), end.size(), end) == 0;
            },
            50);
        return got;
    }
    HostListener l;
    int host = -1;
    uint32_t iss = 0;
    uint32_t seq = 0;
    uint16_t sport = 0;
    TcpControlBlock *tp = nullptr;
};

// The address and port of a rewritten FTP line.
bool ftp_target(const std::string &line, const char *pattern, std::string *addr, unsigned *port)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(pattern))) {
        return false;
    }
    *addr = m[1].str() + "." + m[2].str() + "." + m[3].str() + "." + m[4].str();
    *port = unsigned(std::stoi(m[5].str()) * 256 + std::stoi(m[6].str()));
    return true;
}

TEST_F(EmuTest, AnActiveFtpPortCommandNamesTheAddressTheServerSees)
{
    open(EMU_FTP);
    guest("PORT 10,0,2,15,4,1\r\n");
    std::string line = read_some(host, 20);
    std::string addr;
    unsigned port;
    ASSERT_TRUE(ftp_target(line, R"(^PORT (\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\r\n$)", &addr, &port))
        << line;
    EXPECT_EQ(addr, "127.0.0.1");
    expect_forwarded(port, 1025);
}

TEST_F(EmuTest, AOneShotListenerNobodyUsesIsClosedAfter300Ticks)
{
    open(EMU_FTP);
    int before = tcp_socket_count(slirp);
    guest("PORT 10,0,2,15,4,1\r\n");
    read_some(host, 20);
    ASSERT_EQ(tcp_socket_count(slirp), before + 1);
    for (int tick = 0; tick < 299; tick++) {
        tcp_slow_timer(slirp);
    }
    EXPECT_EQ(tcp_socket_count(slirp), before + 1);
    tcp_slow_timer(slirp);
    EXPECT_EQ(tcp_socket_count(slirp), before);
}

TEST_F(EmuTest, APassiveModeReplyNamesTheAddressTheClientSees)
{
    open(EMU_FTP);
    guest("227 Entering Passive Mode (10,0,2,15,4,2)\r\nrest");
    std::string line = read_some(host, 40);
    std::string addr;
    unsigned port;
    ASSERT_TRUE(ftp_target(
        line, R"(^227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)\r\nrest$)",
        &addr, &port))
        << line;
    EXPECT_EQ(addr, "127.0.0.1");
    expect_forwarded(port, 1026);
}

TEST_F(EmuTest, APassiveModeReplyKeepsItsOwnWording)
{
    open(EMU_FTP);
    guest("227 Entering passive mode (10,0,2,15,4,3).\r\n");
    std::string line = host_reads("\r\n");
    std::string addr;
    unsigned port;
    ASSERT_TRUE(ftp_target(
        line, R"(^227 Entering passive mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)\.\r\n$)", &addr,
        &port))
        << line;
    EXPECT_EQ(addr, "127.0.0.1");
    expect_forwarded(port, 1027);
}

TEST_F(EmuTest, AFullSizeFtpSegmentIsRewrittenWhole)
{
    open(EMU_FTP);
    std::string cmd = "PORT 10,0,2,15,4,1\r\n";
    std::string filler(1460 - cmd.size(), 'n');
    guest(filler + cmd);
    std::string got = host_reads("\r\n");
    ASSERT_GT(got.size(), filler.size());
    EXPECT_EQ(got.substr(0, filler.size()), filler);
    std::string addr;
    unsigned port;
    EXPECT_TRUE(ftp_target(got.substr(filler.size()),
                           R"(^PORT (\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\r\n$)", &addr, &port))
        << got.substr(filler.size());
}

TEST_F(EmuTest, ADccSendCarriesTheListenerKeepingNameAndSize)
{
    open(EMU_IRC);
    guest("PRIVMSG bob :\001DCC SEND notes.txt 167772687 5000 1234\001\r\n");
    std::string got = read_some(host, 50);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        got, m, std::regex("PRIVMSG bob :\001DCC SEND notes\\.txt (\\d+) (\\d+) 1234\001\n")))
        << got;
    EXPECT_EQ(m[1].str(), std::to_string(INADDR_LOOPBACK));
    expect_forwarded(unsigned(std::stoi(m[2].str())), 5000);
}

TEST_F(EmuTest, TheFirstKshellSegmentBecomesTheListenerPort)
{
    open(EMU_KSH);
    guest(std::string("1023\0", 5));
    std::string got = read_some(host, 2);
    ASSERT_FALSE(got.empty());
    while (got.back() != '\0' && got.size() < 6) {
        got += read_some(host, 1);
    }
    ASSERT_EQ(got.back(), '\0');
    unsigned port = unsigned(std::stoi(got.substr(0, got.size() - 1)));
    EXPECT_EQ(tp->t_socket->so_emu, EMU_NONE);
    guest(std::string("1023\0", 5));
    EXPECT_EQ(read_some(host, 5), std::string("1023\0", 5));
    expect_forwarded(port, 1023);
}

TEST_F(EmuTest, AnIdentQueryNamesTheHostPortOfTheMatchingConnection)
{
    // The guest's connection from its port 23 to a second host listener.
    HostListener l2;
    uint32_t iss2;
    int host2 = open_to_host(l2, &iss2, 23);
    ASSERT_GE(host2, 0);
    sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(host2, reinterpret_cast<sockaddr *>(&peer), &len), 0);

    open(EMU_IDENT);
    guest(std::to_string(l2.port) + ", ");
    guest("23\r\n");
    EXPECT_EQ(host_reads("\r\n"),
              std::to_string(l2.port) + "," + std::to_string(ntohs(peer.sin_port)) + "\r\n");
    close(host2);
}

TEST_F(EmuTest, AnIdentQueryWithoutAMatchKeepsTheGuestPort)
{
    open(EMU_IDENT);
    guest("6193, 23\r\n");
    EXPECT_EQ(host_reads("\r\n"), "6193,23\r\n");
}

TEST_F(EmuTest, AnIdentQueryThatIsNoNumbersIsPassedOn)
{
    open(EMU_IDENT);
    guest("USERID?\r\n");
    EXPECT_EQ(host_reads("\r\n"), "USERID?\r\n");
}

TEST_F(EmuTest, AnIdentFloodWithoutALineEndResetsTheConnection)
{
    open(EMU_IDENT);
    std::string chunk(1460, '7');
    bool reset = false;
    for (int i = 0; i < 8 && !reset; i++) {
        guest(chunk);
        for (const Seg &g : sent()) {
            reset |= (g.flags & TH_RST) != 0;
        }
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(tcb(), nullptr);
}

TEST_F(EmuTest, ARealAudioPortCutByTheSegmentEndIsLeftAlone)
{
    open(EMU_REALAUDIO);
    // PNA, NUL, a version byte, a four-byte gap, and half a port.
    std::string cut = std::string("xxPNA\0\x0a\x01\x00\x00\x00\x1b", 12);
    guest(cut);
    EXPECT_EQ(read_some(host, cut.size()), cut);
    // No port was read, so no host port opened for one.
    EXPECT_TRUE(slirp_list_empty(&slirp->udb));
    // The next full request is rewritten to a host port of the range.
    std::string full = std::string("PNA\0\x0a\x01\x00\x00\x00\x1b\x5a", 11);
    guest(full);
    std::string got = read_some(host, full.size());
    ASSERT_EQ(got.size(), full.size());
    EXPECT_EQ(got.substr(0, 9), full.substr(0, 9));
    unsigned port = unsigned(uint8_t(got[9])) << 8 | uint8_t(got[10]);
    EXPECT_TRUE(port == 0 || (port >= 6970 && port <= 7070)) << port;
}

TEST_F(TcpTest, RloginAndRshAreAcceptedWithoutAHostConnection)
{
    for (uint16_t port : {513, 514}) {
        Tcp syn;
        syn.sport = port == 513 ? 1023 : 1022;
        syn.dport = port;
        send_tcp(syn, {}, ip4("192.0.2.77"));
        Seg sa;
        ASSERT_TRUE(wait_for(TH_SYN | TH_ACK, &sa)) << port;
        EXPECT_EQ(sa.src, ip4("192.0.2.77"));
        TcpControlBlock *tp = tcb(syn.sport);
        ASSERT_NE(tp, nullptr);
        EXPECT_EQ(tp->t_socket->s, -1);
    }
}

} // namespace
} // namespace slirp_test
