// "chardev-socket" against plain loopback sockets of the host: server and
// client, telnet and TN3270 negotiation and parsing, reconnection after a
// server restart, writes to a closed peer, and the option checks.
#include "util/osdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host-backend-test.h"
#include "listening-port.h"
#include "loopback-socket.h"
#include "block/aio.h"
#include "scm-rights.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"
#include "util/sockets.h"
#include "util/thread.h"
#include "zapi-gen/zapi-commands-char.h"

namespace {

using namespace std::string_literals;

void send_text(int fd, const std::string &text)
{
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Reads what fd has without blocking into *got.
void drain(int fd, std::string *got)
{
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        got->append(buf, size_t(n));
    }
}

// Runs the main loop until fd has delivered n bytes (or the time is up).
std::string receive(int fd, size_t n)
{
    std::string got;
    pump_until([&] {
        drain(fd, &got);
        return got.size() >= n;
    });
    return got;
}

// The port in "disconnected:tcp:HOST:PORT,server".
bool connected(Chardev *chr)
{
    return object_property_get_bool(OBJECT(chr), "connected", &error_abort);
}

const std::string kTelnetInit = "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00"s;
const std::string kTn3270Init =
    "\xff\xfd\x19\xff\xfb\x19\xff\xfd\x00\xff\xfb\x00\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"s;

// A client of the TN3270 server chr, past the negotiation bytes.
int tn3270_connect(Chardev *chr)
{
    int client = loopback_connect(listening_port(chr));
    EXPECT_EQ(receive(client, 21), kTn3270Init);
    return client;
}

class SocketDevice : public ::testing::Test {
protected:
    void SetUp() override { host_backend_test_init(); }
};

TEST_F(SocketDevice, ServerWithoutWaitOpensOnEachClient)
{
    Chardev *chr = host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    uint16_t port = listening_port(chr);
    EXPECT_NE(port, 0);
    EXPECT_EQ(std::string(chr->filename),
              "disconnected:tcp:127.0.0.1:" + std::to_string(port) + ",server");
    EXPECT_EQ(chr->be_open, 0);
    EXPECT_FALSE(connected(chr));

    HostFrontEnd fe;
    fe.attach(chr);
    EXPECT_TRUE(fe.events.empty());
    // Nobody connected: the bytes are dropped and counted as written.
    EXPECT_EQ(fe.write("void"), 4);

    for (int round = 0; round < 2; round++) {
        int client = loopback_connect(port);
        ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_OPENED) == round + 1; }));
        EXPECT_TRUE(connected(chr));
        std::string name = chr->filename;
        EXPECT_EQ(name.rfind("tcp:127.0.0.1:" + std::to_string(port) + ",server <-> 127.0.0.1:", 0),
                  0u)
            << name;

        send_text(client, "ping" + std::to_string(round));
        ASSERT_TRUE(pump_until([&] { return fe.in.size() == 5 * size_t(round + 1); }));
        EXPECT_EQ(fe.write_all("pong"), 4);
        EXPECT_EQ(receive(client, 4), "pong");

        close(client);
        ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == round + 1; }));
        EXPECT_FALSE(connected(chr));
        EXPECT_EQ(std::string(chr->filename),
                  "disconnected:tcp:127.0.0.1:" + std::to_string(port) + ",server");
    }
    EXPECT_EQ(fe.in, "ping0ping1");
    host_chardev_remove(chr);
}

// IPv6 hosts are bracketed in the connected description only.
TEST_F(SocketDevice, Ipv6Descriptions)
{
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    bool have_v6 =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0;
    if (probe >= 0) {
        close(probe);
    }
    if (!have_v6) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Chardev *chr = host_chardev_new("socket,id=s,host=::1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    uint16_t port = listening_port(chr);
    EXPECT_EQ(std::string(chr->filename),
              "disconnected:tcp:::1:" + std::to_string(port) + ",server");
    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sin6.sin6_port = htons(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)), 0);
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));
    std::string name = chr->filename;
    EXPECT_EQ(name.rfind("tcp:[::1]:" + std::to_string(port) + ",server <-> [::1]:", 0), 0u)
        << name;
    close(client);
    host_chardev_remove(chr);
}

TEST_F(SocketDevice, ServerWaitBlocksUntilAClientConnects)
{
    // The port is chosen first, so the client thread knows where to go.
    uint16_t port;
    close(loopback_listen(&port));
    int client = -1;
    std::thread t([&] {
        for (int i = 0; i < 200 && client < 0; i++) {
            g_usleep(10000);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sin.sin_port = htons(port);
            if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
                client = fd;
            } else {
                close(fd);
            }
        }
    });
    Chardev *chr = host_chardev_new("socket,id=s,host=127.0.0.1,port=" + std::to_string(port) +
                                    ",server=on,wait=on");
    t.join();
    ASSERT_NE(chr, nullptr);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(connected(chr));
    EXPECT_EQ(chr->be_open, 1);
    close(client);
    host_chardev_remove(chr);
}

TEST_F(SocketDevice, ClientConnectsAtCreation)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    Chardev *chr = host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port));
    ASSERT_NE(chr, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(connected(chr));
    EXPECT_EQ(chr->be_open, 1);
    std::string name = chr->filename;
    EXPECT_EQ(name.find(",server"), std::string::npos);
    EXPECT_NE(name.find(" <-> 127.0.0.1:" + std::to_string(port)), std::string::npos) << name;

    HostFrontEnd fe;
    fe.attach(chr);
    // The late front end learns that the device is open.
    EXPECT_EQ(fe.count(CHR_EVENT_OPENED), 1);
    EXPECT_EQ(fe.write_all("hello"), 5);
    EXPECT_EQ(receive(peer, 5), "hello");
    // "telnet" on a client neither negotiates nor parses.
    send_text(peer, "\xff\xff!");
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 3; }));
    EXPECT_EQ(fe.in, "\xff\xff!");

    close(peer);
    close(lfd);
    host_chardev_remove(chr);
}

TEST_F(SocketDevice, ClientWithoutPeerFailsCreation)
{
    uint16_t port;
    close(loopback_listen(&port));
    std::string msg;
    EXPECT_EQ(host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port), &msg),
              nullptr);
    EXPECT_NE(msg, "");
    EXPECT_EQ(zyva_chr_find("c"), nullptr);
}

// While a client is connected a second one is not served: once a front end
// re-set its handlers the listener accepts it again and closes it at once.
TEST_F(SocketDevice, SecondClientIsRefused)
{
    Chardev *chr = host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    uint16_t port = listening_port(chr);
    int first = loopback_connect(port);
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));
    zyva_chr_fe_set_handlers(
        &fe.fe, [](void *) { return 4096; },
        [](void *opaque, const uint8_t *buf, int size) {
            static_cast<std::string *>(opaque)->append(reinterpret_cast<const char *>(buf),
                                                       size_t(size));
        },
        nullptr, nullptr, &fe.in, nullptr, true);
    int second = loopback_connect(port);
    char c;
    ASSERT_TRUE(pump_until([&] { return recv(second, &c, 1, MSG_DONTWAIT) == 0; }));
    // The first connection is untouched.
    send_text(first, "still");
    ASSERT_TRUE(pump_until([&] { return fe.in == "still"; }));
    close(second);
    close(first);
    zyva_chr_fe_deinit(&fe.fe, false);
    host_chardev_remove(chr);
}

// A blocking read through the front end, and the end of stream it meets.
TEST_F(SocketDevice, BlockingReadAll)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    Chardev *chr = host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port));
    ASSERT_NE(chr, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    HostFrontEnd fe;
    fe.room = 0;
    fe.attach(chr);
    std::thread t([&] {
        g_usleep(20000);
        send_text(peer, "abc");
        g_usleep(20000);
        send_text(peer, "def");
        close(peer);
    });
    uint8_t buf[16] = {};
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 6), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "abcdef");
    t.join();
    // End of stream: 0, and the device disconnects.
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 1), 0);
    EXPECT_FALSE(connected(chr));
    EXPECT_EQ(fe.count(CHR_EVENT_CLOSED), 1);
    close(lfd);
    host_chardev_remove(chr);
}

// A connected descriptor handed to the device becomes its client; a
// family other than IPv4 and IPv6 is described as "unknown".
TEST_F(SocketDevice, AddedClientDescriptor)
{
    Chardev *chr = host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(zyva_chr_add_client(chr, sv[0]), 0);
    EXPECT_EQ(fe.count(CHR_EVENT_OPENED), 1);
    // A socket pair has no path on either end.
    EXPECT_STREQ(chr->filename, "unix:,server");
    send_text(sv[1], "via fd");
    ASSERT_TRUE(pump_until([&] { return fe.in == "via fd"; }));
    // A second one is refused while the first is up.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    EXPECT_EQ(zyva_chr_add_client(chr, other[0]), -1);
    close(other[1]);
    close(sv[1]);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == 1; }));
    host_chardev_remove(chr);
}

// A telnet server: the 12 negotiation bytes come before the opened event;
// IAC IAC is one 0xFF, IAC BREAK a break event, IAC WILL x vanishes.
TEST_F(SocketDevice, TelnetNegotiationAndCommands)
{
    Chardev *chr =
        host_chardev_new("socket,id=t,host=127.0.0.1,port=0,server=on,wait=off,telnet=on");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename).rfind("disconnected:telnet:127.0.0.1:", 0), 0u);
    HostFrontEnd fe;
    fe.attach(chr);
    int client = loopback_connect(listening_port(chr));
    EXPECT_EQ(receive(client, 12), kTelnetInit);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_OPENED) == 1; }));
    EXPECT_EQ(std::string(chr->filename).rfind("telnet:127.0.0.1:", 0), 0u);

    send_text(client, "a\xff\xff"
                      "b\xff\xf3"
                      "c\xff\xfb\x05"
                      "d\xff\xfd\x01"
                      "e"s);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 6; }));
    EXPECT_EQ(fe.in, "a\xff"
                     "bcde"s);
    EXPECT_EQ(fe.count(CHR_EVENT_BREAK), 1);
    // Nothing beyond the negotiation was sent.
    pump_for(20);
    std::string more;
    drain(client, &more);
    EXPECT_EQ(more, "");
    close(client);
    host_chardev_remove(chr);
}

// A client that closes right after a lone IAC: the next client's first
// bytes are data, not the rest of that command.
TEST_F(SocketDevice, TelnetParserRestartsForEachClient)
{
    Chardev *chr =
        host_chardev_new("socket,id=t,host=127.0.0.1,port=0,server=on,wait=off,telnet=on");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    uint16_t port = listening_port(chr);

    int first = loopback_connect(port);
    EXPECT_EQ(receive(first, 12), kTelnetInit);
    send_text(first, "ab\xff"s);
    ASSERT_TRUE(pump_until([&] { return fe.in == "ab"; }));
    close(first);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == 1; }));

    int second = loopback_connect(port);
    EXPECT_EQ(receive(second, 12), kTelnetInit);
    send_text(second, "xyz");
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 5; }));
    EXPECT_EQ(fe.in, "abxyz");
    close(second);
    host_chardev_remove(chr);
}

// TN3270 keeps IAC EOR / SB / SE in the data, also when the IAC ended the
// previous read, up to a read of the largest size after such an IAC.
TEST_F(SocketDevice, Tn3270CommandsSplitAcrossReads)
{
    Chardev *chr =
        host_chardev_new("socket,id=t,host=127.0.0.1,port=0,server=on,wait=off,tn3270=on");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    int client = tn3270_connect(chr);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_OPENED) == 1; }));

    // In one read: EOR kept, NOP and IP dropped.
    send_text(client, "A\xff\xef"
                      "B\xff\xf1"
                      "C\xff\xf4"
                      "D"s);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 6; }));
    EXPECT_EQ(fe.in, "A\xff\xef"
                     "BCD"s);

    // Split: the IAC alone, then its SE and more data.
    fe.in.clear();
    send_text(client, "EF\xff"s);
    ASSERT_TRUE(pump_until([&] { return fe.in == "EF"; }));
    send_text(client, "\xf0GHIJ"s);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 8; }));
    EXPECT_EQ(fe.in, "EF\xff\xf0GHIJ"s);

    // The same at the largest read: no delivery is larger than asked for.
    fe.in.clear();
    fe.chunks.clear();
    send_text(client, "\xff"s);
    pump_for(50);
    std::string big = "\xef"s + std::string(4095, 'x');
    send_text(client, big);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 4097; }));
    EXPECT_EQ(fe.in, "\xff"s + big);
    for (int n : fe.chunks) {
        EXPECT_LE(n, 4096);
    }
    close(client);
    host_chardev_remove(chr);
}

// A front end that holds one byte, as a 16550 with its FIFO off: full from
// a delivery until the guest reads it; a delivery of more than one byte
// loses the rest, as the receive register would.
struct OneByteFrontEnd {
    CharFrontEnd fe{};
    bool full = false;
    uint8_t rbr = 0;
    int overlong = 0;
    std::string got;

    OneByteFrontEnd() = default;
    OneByteFrontEnd(const OneByteFrontEnd &) = delete;
    OneByteFrontEnd &operator=(const OneByteFrontEnd &) = delete;
    ~OneByteFrontEnd() { zyva_chr_fe_deinit(&fe, false); }

    void attach(Chardev *chr)
    {
        ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
        zyva_chr_fe_set_handlers(&fe, can_read, read, nullptr, nullptr, this, nullptr, true);
    }

    // The guest reads the receive register, as the UART then says.
    void guest_read()
    {
        if (!full) {
            return;
        }
        got += char(rbr);
        full = false;
        zyva_chr_fe_accept_input(&fe);
    }

    static int can_read(void *opaque)
    {
        return static_cast<OneByteFrontEnd *>(opaque)->full ? 0 : 1;
    }

    static void read(void *opaque, const uint8_t *buf, int size)
    {
        auto *f = static_cast<OneByteFrontEnd *>(opaque);
        f->overlong += size > 1 || f->full;
        if (!f->full) {
            f->rbr = buf[0];
            f->full = true;
        }
    }
};

// TN3270 to a front end that takes one byte at a time: the command byte of
// IAC EOR, SB and SE waits for room instead of being lost, also the last
// one of the stream with nothing read after it.
TEST_F(SocketDevice, Tn3270CommandsReachAOneByteFrontEnd)
{
    Chardev *chr =
        host_chardev_new("socket,id=t,host=127.0.0.1,port=0,server=on,wait=off,tn3270=on");
    ASSERT_NE(chr, nullptr);
    OneByteFrontEnd fe;
    fe.attach(chr);
    int client = tn3270_connect(chr);
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));

    send_text(client, "A\xff\xef"
                      "B\xff\xfa\x18\x00x\xff\xf0"
                      "\xff\xff"
                      "C\xff\xf1"
                      "D\xff\xef"s);
    const std::string want = "A\xff\xef"
                             "B\xff\xfa\x18\x00x\xff\xf0"
                             "\xff"
                             "CD\xff\xef"s;
    EXPECT_TRUE(pump_until([&] {
        fe.guest_read();
        return fe.got.size() >= want.size();
    }));
    EXPECT_EQ(fe.got, want);
    EXPECT_EQ(fe.overlong, 0);
    close(client);
    host_chardev_remove(chr);
}

// A peer that went away while the front end takes no input: the failed
// write drops the connection and reports the bytes as written.
TEST_F(SocketDevice, WriteToAClosedPeer)
{
    Chardev *chr = host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.room = 0;
    fe.attach(chr);
    int client = loopback_connect(listening_port(chr));
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));
    close(client);

    // The first sends may still be taken by the kernel; the reset makes a
    // later one fail.
    bool dropped = pump_until([&] {
        EXPECT_EQ(fe.write("data"), 4);
        return !connected(chr);
    });
    EXPECT_TRUE(dropped);
    EXPECT_EQ(fe.count(CHR_EVENT_CLOSED), 1);
    host_chardev_remove(chr);
}

// Another thread writes (the monitor's output goes out from wherever an
// event was raised) and then this one ends the connection, with nothing but
// the device ordering the two: the end takes the write lock, which the
// writer used the connection under.  Under the thread sanitizer the
// teardown without it shows as a race with the write.
TEST_F(SocketDevice, ConnectionEndsAfterAWriteFromAnotherThread)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    Chardev *chr = host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port));
    ASSERT_NE(chr, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    HostFrontEnd fe;
    fe.attach(chr);

    std::atomic<int> written{-1};
    std::thread writer([&] { written.store(fe.write_all("hello"), std::memory_order_relaxed); });
    // Far beyond any run: only a write that never returns reaches it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written.load(std::memory_order_relaxed) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    zyva_chr_fe_disconnect(&fe.fe);
    writer.join();

    EXPECT_EQ(written.load(), 5);
    EXPECT_FALSE(connected(chr));
    EXPECT_EQ(fe.count(CHR_EVENT_CLOSED), 1);
    EXPECT_EQ(receive(peer, 5), "hello");
    close(peer);
    close(lfd);
    host_chardev_remove(chr);
}

// A reconnecting client made before machine creation completes makes its
// first attempt from the machine-done hook, not at creation.
TEST_F(SocketDevice, ReconnectingClientStartsAtMachineDone)
{
    if (machine_init_done) {
        GTEST_SKIP() << "machine creation already completed in this process";
    }
    uint16_t port;
    int lfd = loopback_listen(&port);
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    Chardev *chr = host_chardev_new("socket,id=m,host=127.0.0.1,port=" + std::to_string(port) +
                                    ",reconnect=5");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename), "disconnected:tcp:127.0.0.1:" + std::to_string(port));
    pump_for(100);
    EXPECT_FALSE(connected(chr));
    zyva_run_machine_init_done_notifiers();
    int peer = -1;
    ASSERT_TRUE(pump_until([&] {
        if (peer < 0) {
            peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return connected(chr);
    }));
    close(peer);
    close(lfd);
    host_chardev_remove(chr);
}

// A reconnecting client: a server restart is noticed, the failure is
// reported once however often the attempt fails, and the connection comes
// back when the server does.
TEST_F(SocketDevice, ReconnectsAfterAServerRestart)
{
    if (!machine_init_done) {
        zyva_run_machine_init_done_notifiers();
    }
    uint16_t port;
    int lfd = loopback_listen(&port);
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    Chardev *chr = host_chardev_new("socket,id=r,host=127.0.0.1,port=" + std::to_string(port) +
                                    ",reconnect=1");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    int peer = -1;
    ASSERT_TRUE(pump_until([&] {
        if (peer < 0) {
            peer = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        return connected(chr);
    }));
    EXPECT_EQ(fe.count(CHR_EVENT_OPENED), 1);

    // The server goes away for more than two attempts.
    testing::internal::CaptureStderr();
    close(peer);
    close(lfd);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == 1; }));
    pump_for(2600);
    std::string log = testing::internal::GetCapturedStderr();
    size_t first = log.find("Unable to connect character device r: ");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to connect character device", first + 1), std::string::npos) << log;

    // The same port again, with the first listener's connection still
    // closing.
    lfd = loopback_listen(&port, port);
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    peer = -1;
    ASSERT_TRUE(pump_until(
        [&] {
            if (peer < 0) {
                peer = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            return connected(chr);
        },
        4000));
    EXPECT_EQ(fe.count(CHR_EVENT_OPENED), 2);
    EXPECT_EQ(fe.write_all("back"), 4);
    EXPECT_EQ(receive(peer, 4), "back");
    close(peer);
    close(lfd);
    host_chardev_remove(chr);
}

// A description without "server" (as chardev-add may send) listens.
TEST_F(SocketDevice, DescriptionWithoutServerListens)
{
    InetSocketAddress inet = {};
    inet.host = const_cast<char *>("127.0.0.1");
    inet.port = const_cast<char *>("0");
    SocketAddressLegacy addr = {};
    addr.type = SOCKET_ADDRESS_LEGACY_KIND_INET;
    addr.u.inet.data = &inet;
    ChardevSocket sock = {};
    sock.addr = &addr;
    ChardevBackend backend = {};
    backend.type = CHARDEV_BACKEND_KIND_SOCKET;
    backend.u.socket.data = &sock;
    Chardev *chr = zyva_chardev_new("l", TYPE_CHARDEV_SOCKET, &backend, &error_abort);
    ASSERT_NE(chr, nullptr);
    std::string name = chr->filename;
    EXPECT_EQ(name.rfind("disconnected:tcp:127.0.0.1:", 0), 0u) << name;
    EXPECT_NE(name.find(",server"), std::string::npos) << name;
    host_chardev_remove(chr);
}

TEST_F(SocketDevice, OptionErrors)
{
    struct Case {
        const char *opts;
        const char *message;
    };
    const Case cases[] = {
        {"socket,id=s", "Exactly one of 'path', 'fd' or 'host' required"},
        {"socket,id=s,host=127.0.0.1,port=1,path=/tmp/x",
         "Exactly one of 'path', 'fd' or 'host' required"},
        {"socket,id=s,host=127.0.0.1", "chardev: socket: no port given"},
        {"socket,id=s,path=/tmp/x,tls-creds=t", "TLS can only be used over TCP socket"},
        {"socket,id=s,fd=3,tls-creds=t", "TLS can not be used with pre-opened client FD"},
        {"socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=nope",
         "No TLS credentials with id 'nope'"},
        // The reconnect timer counts milliseconds in 32 bits: 536870912 s
        // would be 0 ms, and 2^64 - 1 a negative count of seconds.
        {"socket,id=s,host=127.0.0.1,port=1,reconnect=4294968",
         "Parameter 'reconnect' expects a number of seconds from 0 to 4294967"},
        {"socket,id=s,host=127.0.0.1,port=1,reconnect=536870912",
         "Parameter 'reconnect' expects a number of seconds from 0 to 4294967"},
        {"socket,id=s,host=127.0.0.1,port=1,reconnect=18446744073709551615",
         "Parameter 'reconnect' expects a number of seconds from 0 to 4294967"},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(host_chardev_new(c.opts, &msg), nullptr) << c.opts;
        EXPECT_EQ(msg, c.message) << c.opts;
    }
    // The longest that fits is taken.
    Chardev *longest = host_chardev_new("socket,id=s,host=127.0.0.1,port=1,reconnect=4294967");
    EXPECT_NE(longest, nullptr);
    if (longest) {
        host_chardev_remove(longest);
    }
}

// How many descriptors of this process are open.
int open_fd_count()
{
    int n = 0;
    g_autoptr(GDir) d = g_dir_open("/proc/self/fd", 0, nullptr);
    while (d && g_dir_read_name(d)) {
        n++;
    }
    return n;
}

TEST_F(SocketDevice, UnixServerTakesDescriptorsWithItsBytes)
{
    char dir[] = "/tmp/zyva-chr-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    Chardev *chr = host_chardev_new("socket,id=u,path=" + path + ",server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename), "disconnected:unix:" + path + ",server");
    HostFrontEnd fe;
    fe.attach(chr);

    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un su = {};
    su.sun_family = AF_UNIX;
    g_strlcpy(su.sun_path, path.c_str(), sizeof(su.sun_path));
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)), 0);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_OPENED) == 1; }));
    EXPECT_EQ(std::string(chr->filename), "unix:" + path + ",server");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(send_with_fds(client, "x", {p[1]}), 1);
    ASSERT_TRUE(pump_until([&] { return fe.in == "x"; }));
    int got = zyva_chr_fe_get_msgfd(&fe.fe);
    ASSERT_GE(got, 0);
    EXPECT_NE(got, p[1]);
    EXPECT_TRUE(fcntl(got, F_GETFD) & FD_CLOEXEC);
    // The received descriptor is the pipe's write end.
    ASSERT_EQ(write(got, "!", 1), 1);
    char c = 0;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, '!');
    close(got);
    // Taken once.
    EXPECT_EQ(zyva_chr_fe_get_msgfd(&fe.fe), -1);

    // More than a message may carry: none is kept, none leaks.
    const int before = open_fd_count();
    ASSERT_EQ(send_with_fds(client, "y", std::vector<int>(17, p[1])), 1);
    ASSERT_TRUE(pump_until([&] { return fe.in == "xy"; }));
    EXPECT_EQ(zyva_chr_fe_get_msgfd(&fe.fe), -1);
    EXPECT_EQ(open_fd_count(), before);
    close(p[0]);
    close(p[1]);

    close(client);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == 1; }));
    host_chardev_remove(chr);
    // The listener's file goes with the device.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    rmdir(dir);
}

// A client that writes and closes before the server has even accepted it:
// every byte reaches the front end, then the close, over a Unix socket
// (whose close is a hang-up) and TCP, in one delivery or many small ones.
TEST_F(SocketDevice, BytesWrittenJustBeforeACloseAreAllRead)
{
    char dir[] = "/tmp/zyva-chr-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = char(i * 7 + i / 251);
    }
    struct Case {
        bool unix_socket;
        int room;
    } cases[] = {{true, INT_MAX}, {true, 7}, {false, INT_MAX}, {false, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.unix_socket ? "unix" : "tcp") << " room " << c.room);
        Chardev *chr = host_chardev_new(c.unix_socket
                                            ? "socket,id=h,path=" + path + ",server=on,wait=off"
                                            : "socket,id=h,host=127.0.0.1,port=0,server=on,wait=off");
        ASSERT_NE(chr, nullptr);
        HostFrontEnd fe;
        fe.room = c.room;
        fe.attach(chr);
        int client;
        if (c.unix_socket) {
            client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un su = {};
            su.sun_family = AF_UNIX;
            g_strlcpy(su.sun_path, path.c_str(), sizeof(su.sun_path));
            ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)), 0);
        } else {
            client = loopback_connect(listening_port(chr));
        }
        send_text(client, data);
        close(client);
        ASSERT_TRUE(pump_until([&] { return fe.count(CHR_EVENT_CLOSED) == 1; }));
        EXPECT_EQ(fe.in.size(), data.size());
        EXPECT_TRUE(fe.in == data);
        EXPECT_EQ(fe.events, (std::vector<ChrEvent>{CHR_EVENT_OPENED, CHR_EVENT_CLOSED}));
        EXPECT_FALSE(connected(chr));
        host_chardev_remove(chr);
    }
    rmdir(dir);
}

// Runs fn in the I/O thread and returns once it has run.
void run_in(IOThread *iothread, std::function<void()> fn)
{
    struct Call {
        std::function<void()> fn;
        ZyvaEvent done;
    } call{std::move(fn), {}};
    zyva_event_init(&call.done, false);
    aio_bh_schedule_oneshot(
        iothread_get_aio_context(iothread),
        [](void *opaque) {
            auto *c = static_cast<Call *>(opaque);
            c->fn();
            zyva_event_set(&c->done);
        },
        &call);
    zyva_event_wait(&call.done);
    zyva_event_destroy(&call.done);
}

// A reconnecting client whose front end runs in an I/O thread's context, as
// colo-compare's inputs do, connects there once machine creation completes,
// is dropped by its peer and connects again, replacing its description each
// time, while this thread lists the devices as query-chardev does.
TEST_F(SocketDevice, ListedWhileAnIoThreadReconnectsIt)
{
    constexpr int kDrops = 3;
    if (machine_init_done) {
        GTEST_SKIP() << "machine creation already completed in this process";
    }
    uint16_t port;
    int lfd = loopback_listen(&port);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    Chardev *chr = host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port) +
                                    ",reconnect=1");
    ASSERT_NE(chr, nullptr);
    IOThread *iothread = iothread_create("char-socket-io", &error_abort);

    struct Events {
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
    } events;
    CharFrontEnd fe{};
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    zyva_chr_fe_set_handlers(
        &fe, [](void *) { return 4096; }, [](void *, const uint8_t *, int) {},
        [](void *opaque, ChrEvent event) {
            auto *e = static_cast<Events *>(opaque);
            if (event == CHR_EVENT_OPENED) {
                e->opened++;
            } else if (event == CHR_EVENT_CLOSED) {
                e->closed++;
            }
        },
        nullptr, &events, iothread_get_g_main_context(iothread), true);
    zyva_run_machine_init_done_notifiers();

    // Accepts kDrops connections and closes them, then keeps the last one.
    std::atomic<bool> done{false};
    std::atomic<bool> stuck{false};
    int kept = -1;
    std::thread peer([&] {
        auto wait_for = [&](std::atomic<int> &count, int want) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (count.load() < want) {
                if (std::chrono::steady_clock::now() > deadline) {
                    stuck = true;
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        for (int i = 0; i <= kDrops; i++) {
            struct pollfd pfd = {.fd = lfd, .events = POLLIN, .revents = 0};
            int fd = poll(&pfd, 1, 30000) == 1 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (fd < 0 || !wait_for(events.opened, i + 1)) {
                stuck = true;
                if (fd >= 0) {
                    close(fd);
                }
                break;
            }
            if (i == kDrops) {
                kept = fd;
                break;
            }
            close(fd);
            if (!wait_for(events.closed, i + 1)) {
                break;
            }
        }
        done = true;
    });
    const std::string idle = "disconnected:tcp:" + where;
    const std::string busy = "tcp:127.0.0.1:";
    const std::string peer_end = " <-> " + where;
    int bad = 0;
    while (!done) {
        ChardevInfoList *list = zmp_query_chardev(&error_abort);
        for (ChardevInfoList *e = list; e; e = e->next) {
            if (strcmp(e->value->label, "c") != 0) {
                continue;
            }
            std::string name = e->value->filename ? e->value->filename : "(none)";
            bool ok = name == idle ||
                      (name.rfind(busy, 0) == 0 && name.size() > peer_end.size() &&
                       name.compare(name.size() - peer_end.size(), peer_end.size(), peer_end) == 0);
            if (!ok && bad++ == 0) {
                ADD_FAILURE() << "description " << name;
            }
        }
        zapi_free_ChardevInfoList(list);
    }
    peer.join();
    EXPECT_FALSE(stuck) << events.opened.load() << " opened, " << events.closed.load() << " closed";
    EXPECT_EQ(events.closed.load(), kDrops);

    // Connected, so no reconnect timer is pending in the I/O thread; the
    // watches live in its context and are released there.
    run_in(iothread, [&] { zyva_chr_fe_deinit(&fe, false); });
    iothread_destroy(iothread);
    host_chardev_remove(chr);
    if (kept >= 0) {
        close(kept);
    }
    close(lfd);
}
} // namespace
