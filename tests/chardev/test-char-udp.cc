// "chardev-udp" against plain loopback datagram sockets: both directions,
// an empty datagram, a peer that is not listening yet, a front end that
// takes a datagram in pieces, and the option parse.
#include "util/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-backend-test.h"
#include "zapi-gen/zapi-types-char.h"

namespace {

// A datagram socket bound to 127.0.0.1:*port (0: the kernel picks).
int udp_bind(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(*port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// A port on 127.0.0.1 that nobody uses right now.
uint16_t free_port()
{
    uint16_t port = 0;
    close(udp_bind(&port));
    return port;
}

void send_to(int fd, uint16_t port, const std::string &data)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    ASSERT_EQ(
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)),
        ssize_t(data.size()));
}

// One datagram within 3 s, and the port it came from.
std::string recv_from(int fd, uint16_t *port)
{
    struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 3000) != 1) {
        return "<nothing>";
    }
    char buf[65536];
    struct sockaddr_in sin = {};
    socklen_t len = sizeof(sin);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

class UdpDevice : public ::testing::Test {
protected:
    void SetUp() override { host_backend_test_init(); }
};

TEST_F(UdpDevice, DatagramsBothWaysAndAnEmptyOneDoesNotEndInput)
{
    uint16_t peer_port = 0;
    int peer = udp_bind(&peer_port);
    Chardev *chr = host_chardev_new("udp,id=u,host=127.0.0.1,port=" + std::to_string(peer_port));
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chr->be_open, 0);
    HostFrontEnd fe;
    fe.attach(chr);
    EXPECT_TRUE(fe.events.empty());

    EXPECT_EQ(fe.write_all("one"), 3);
    EXPECT_EQ(fe.write_all("two"), 3);
    uint16_t dev_port = 0;
    EXPECT_EQ(recv_from(peer, &dev_port), "one");
    EXPECT_EQ(recv_from(peer, &dev_port), "two");
    EXPECT_NE(dev_port, 0);

    send_to(peer, dev_port, "");
    send_to(peer, dev_port, "after");
    ASSERT_TRUE(pump_until([&] { return fe.in == "after"; }));
    EXPECT_NE(chr->input_source, nullptr);
    // Never announced open.
    EXPECT_TRUE(fe.events.empty());
    close(peer);
    host_chardev_remove(chr);
}

// Sending to a port without a listener makes the kernel report
// ECONNREFUSED on the next read; input goes on and the peer's datagrams
// arrive once it is there.
TEST_F(UdpDevice, PeerNotListeningYet)
{
    uint16_t peer_port = free_port();
    uint16_t dev_port = free_port();
    Chardev *chr = host_chardev_new("udp,id=u,host=127.0.0.1,port=" + std::to_string(peer_port) +
                                    ",localaddr=127.0.0.1,localport=" + std::to_string(dev_port));
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    for (int i = 0; i < 3; i++) {
        fe.write("lost");
        pump_for(20);
    }
    EXPECT_NE(chr->input_source, nullptr);

    int peer = udp_bind(&peer_port);
    send_to(peer, dev_port, "hello");
    ASSERT_TRUE(pump_until([&] { return fe.in == "hello"; }));
    close(peer);
    host_chardev_remove(chr);
}

// A 100-byte datagram to a front end that takes 16 bytes at a time comes in
// 16-byte pieces, and the next datagram only after the last piece.
TEST_F(UdpDevice, LargeDatagramInPiecesBeforeTheNext)
{
    uint16_t peer_port = 0;
    int peer = udp_bind(&peer_port);
    uint16_t dev_port = free_port();
    Chardev *chr = host_chardev_new("udp,id=u,host=127.0.0.1,port=" + std::to_string(peer_port) +
                                    ",localport=" + std::to_string(dev_port));
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.room = 16;
    fe.attach(chr);
    std::string big;
    for (int i = 0; i < 100; i++) {
        big += char('A' + i % 26);
    }
    send_to(peer, dev_port, big);
    send_to(peer, dev_port, "next");
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 104; }));
    EXPECT_EQ(fe.in, big + "next");
    EXPECT_EQ(fe.chunks, (std::vector<int>{16, 16, 16, 16, 16, 16, 4, 4}));
    close(peer);
    host_chardev_remove(chr);
}

TEST_F(UdpDevice, OptionParse)
{
    struct Case {
        const char *opts;
        const char *host;
        const char *port;
        bool has_local;
        const char *local_host;
        const char *local_port;
        const char *error;
    };
    const Case cases[] = {
        {"udp,id=u,port=4555", "localhost", "4555", false, nullptr, nullptr, nullptr},
        {"udp,id=u,host=,port=4555", "localhost", "4555", false, nullptr, nullptr, nullptr},
        {"udp,id=u,host=10.0.0.1,port=7,localport=4556", "10.0.0.1", "7", true, "", "4556",
         nullptr},
        {"udp,id=u,port=7,localaddr=127.0.0.1", "localhost", "7", true, "127.0.0.1", "0", nullptr},
        {"udp,id=u,host=h", nullptr, nullptr, false, nullptr, nullptr,
         "chardev: udp: remote port not specified"},
        {"udp,id=u,port=", nullptr, nullptr, false, nullptr, nullptr,
         "chardev: udp: remote port not specified"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, c.opts, true, &error_abort);
        ChardevBackend *b = zyva_chr_parse_opts(opts, &err);
        zyva_opts_del(opts);
        if (c.error) {
            EXPECT_EQ(b, nullptr) << c.opts;
            EXPECT_EQ(take_error(err), c.error) << c.opts;
            continue;
        }
        ASSERT_NE(b, nullptr) << c.opts << take_error(err);
        ASSERT_EQ(b->type, CHARDEV_BACKEND_KIND_UDP);
        ChardevUdp *udp = b->u.udp.data;
        EXPECT_STREQ(udp->remote->u.inet.data->host, c.host) << c.opts;
        EXPECT_STREQ(udp->remote->u.inet.data->port, c.port) << c.opts;
        EXPECT_EQ(udp->has_local, c.has_local) << c.opts;
        if (c.has_local) {
            EXPECT_STREQ(udp->local->u.inet.data->host, c.local_host) << c.opts;
            EXPECT_STREQ(udp->local->u.inet.data->port, c.local_port) << c.opts;
        }
        zapi_free_ChardevBackend(b);
    }
}

} // namespace
