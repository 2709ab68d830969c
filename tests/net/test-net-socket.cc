// The socket back-end in process, against python3 peers (socket-peer.py)
// that speak the length-prefixed framing and UDP over 127.0.0.1 only, and
// against socket pairs: framing both ways and at every cut, oversized
// frames, partial writes and the end of a connection mid-frame, a NIC that
// refuses frames, empty datagrams, a send while still connecting, and the
// option refusals.  The test's own NIC checks what arrives.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/net.h"
#include "net/queue.h"
#include "net/socket.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/oslib.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// The NIC side of the link: records what it takes, refuses while asked to.
struct TestNic {
    NetClientState nc;
    std::vector<std::string> got;
    bool refusing;
};

ssize_t test_nic_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    auto *n = reinterpret_cast<TestNic *>(nc);
    if (n->refusing) {
        return 0;
    }
    n->got.emplace_back(reinterpret_cast<const char *>(buf), size);
    // Its size, as every receiver answers: 0 for an empty frame.
    return ssize_t(size);
}

// The record is freed as plain memory: its frames go first.
void test_nic_cleanup(NetClientState *nc)
{
    std::vector<std::string>().swap(reinterpret_cast<TestNic *>(nc)->got);
}

const NetClientInfo test_nic_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(TestNic),
    .receive = test_nic_receive,
    .cleanup = test_nic_cleanup,
};

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char((i * 31 + seed) & 0xff);
    }
    return s;
}

std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Frame i of a numbered run, as the peer checks it.
std::string numbered(uint32_t i, size_t size)
{
    return be32(i) + pattern(size - 4, i);
}

void pump_once()
{
    main_loop_wait(true);
}

// Main-loop passes until pred holds; false after the deadline.
bool pump_until(const std::function<bool()> &pred)
{
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        pump_once();
    }
    return true;
}

// A socket of type bound to a port of 127.0.0.1 the kernel picks, whose
// address goes to *sin; -1 if the bind fails.
int bind_loopback(int type, struct sockaddr_in *sin)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(sin), sizeof(*sin)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    socklen_t len = sizeof(*sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(sin), &len);
    return fd;
}

// A port of 127.0.0.1 that nobody uses right now, for sockets of type.
uint16_t free_port(int type)
{
    struct sockaddr_in sin;
    int fd = bind_loopback(type, &sin);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    return ntohs(sin.sin_port);
}

// What a python peer printed, but its requests.
struct PeerResult {
    int status = -1;
    std::vector<std::string> want;
    std::vector<std::string> got;
    std::string verdict;
    std::string other;
};

// Runs socket-peer.py while the main loop runs.  Each request line
// ("? what") gets a few passes of the loop, so that what the peer just sent
// is read, then on_request's answer.
PeerResult run_peer(const std::vector<std::string> &args,
                    const std::function<std::string(const std::string &)> &on_request)
{
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        std::vector<const char *> argv = {PYTHON3, SOCKET_PEER};
        for (const std::string &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        execv(PYTHON3, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    PeerResult r;
    std::string pending;
    bool eof = false;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!eof) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the peer did not finish";
            kill(pid, SIGKILL);
            break;
        }
        pump_once();
        struct pollfd pfd = {.fd = from_child[0], .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 1) != 1) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(from_child[0], buf, sizeof(buf));
        if (n <= 0) {
            eof = true;
        } else {
            pending.append(buf, n);
        }
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("? ", 0) == 0) {
                for (int i = 0; i < 5; i++) {
                    pump_once();
                }
                std::string answer = on_request(line.substr(2)) + "\n";
                EXPECT_EQ(write(to_child[1], answer.data(), answer.size()), ssize_t(answer.size()));
            } else if (line.rfind("want ", 0) == 0) {
                r.want.push_back(line.substr(5));
            } else if (line.rfind("got ", 0) == 0) {
                r.got.push_back(line.substr(4));
            } else if (line == "PASS" || line.rfind("FAIL", 0) == 0) {
                r.verdict = line;
            } else {
                r.other += line + "\n";
            }
        }
    }
    close(to_child[1]);
    close(from_child[0]);
    int st;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    }
    return r;
}

std::vector<std::string> hex_all(const std::vector<std::string> &frames)
{
    std::vector<std::string> out;
    for (const std::string &f : frames) {
        out.push_back(hex(f));
    }
    return out;
}

ssize_t nic_send(TestNic *nic, const std::string &frame)
{
    return net_send_packet(&nic->nc, reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
}

int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) {
        n++;
    }
    closedir(d);
    return n;
}

class NetSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            EXPECT_EQ(zyva_init_main_loop(&error_abort), 0);
            // The main thread's passes release and retake it.
            zyva_mutex_lock_iothread();
            // A gone peer is an EPIPE failure, as start-up arranges.
            signal(SIGPIPE, SIG_IGN);
        });
    }
    void TearDown() override
    {
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
    }

    // The back-end of a -netdev text; "" or the refusal.
    std::string netdev(const std::string &text)
    {
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_netdev_opts, text.c_str(), true, &err);
        if (!opts) {
            return take_error(err);
        }
        net_client_init(opts, true, &err);
        return take_error(err);
    }

    // A NIC joined to the back-end named id.
    TestNic *nic_for(const char *id)
    {
        NetClientState *backend = net_find_netdev(id);
        EXPECT_NE(backend, nullptr);
        return reinterpret_cast<TestNic *>(
            net_client_new(&test_nic_info, backend, "test-nic", nullptr));
    }
};

// The peer's frames in one read and cut at every byte reach the NIC whole
// and in order; the NIC's frames reach the peer with their lengths.
TEST_F(NetSocket, FramesBothWaysWithAListenerAndAConnector)
{
    const std::vector<std::string> from_nic = {"to the peer", pattern(1514, 9)};
    for (bool listener : {true, false}) {
        SCOPED_TRACE(listener ? "listen=" : "connect=");
        TestNic *nic = nullptr;
        std::vector<std::string> args = {"frames-from-connector"};
        if (listener) {
            uint16_t port = free_port(SOCK_STREAM);
            ASSERT_EQ(netdev("socket,id=s,listen=127.0.0.1:" + std::to_string(port)), "");
            nic = nic_for("s");
            // No peer yet: the link is down.
            EXPECT_TRUE(nic->nc.peer->link_down);
            args = {"frames-to-listener", std::to_string(port)};
        }
        PeerResult r = run_peer(args, [&](const std::string &req) -> std::string {
            if (req.rfind("connect ", 0) == 0) {
                EXPECT_EQ(netdev("socket,id=s,connect=127.0.0.1:" + req.substr(8)), "");
                nic = nic_for("s");
                EXPECT_EQ(std::string(nic->nc.peer->info_text),
                          "socket: connect to 127.0.0.1:" + req.substr(8));
                return "";
            }
            if (req == "send") {
                EXPECT_FALSE(nic->nc.peer->link_down);
                for (const std::string &f : from_nic) {
                    EXPECT_EQ(nic_send(nic, f), ssize_t(f.size()));
                }
                return std::to_string(from_nic.size());
            }
            return "";
        });
        EXPECT_EQ(r.verdict, "PASS") << r.other;
        ASSERT_NE(nic, nullptr);
        ASSERT_FALSE(r.want.empty());
        EXPECT_EQ(hex_all(nic->got), r.want);
        EXPECT_EQ(r.got, hex_all(from_nic));
        // The peer left: the link goes down for both forms.
        EXPECT_TRUE(pump_until([&] { return nic->nc.peer->link_down != 0; }));
        EXPECT_STREQ(nic->nc.peer->info_text, "");
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
    }
}

TEST_F(NetSocket, AnOversizedLengthEndsTheConnectionAndTheListenerTakesTheNext)
{
    uint16_t port = free_port(SOCK_STREAM);
    ASSERT_EQ(netdev("socket,id=s,listen=127.0.0.1:" + std::to_string(port)), "");
    TestNic *nic = nic_for("s");
    testing::internal::CaptureStderr();
    PeerResult r = run_peer({"oversized", std::to_string(port)}, [&](const std::string &) {
        EXPECT_FALSE(nic->nc.peer->link_down);
        EXPECT_EQ(
            std::string(nic->nc.peer->info_text).rfind("socket: connection from 127.0.0.1:", 0), 0u)
            << nic->nc.peer->info_text;
        return std::string();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.verdict, "PASS") << r.other;
    EXPECT_EQ(err, "serious error: oversized packet received,connection terminated.\n");
    EXPECT_EQ(hex_all(nic->got), r.want);
    EXPECT_EQ(nic->got, std::vector<std::string>{"after"});
}

// A peer that stops reading makes the back-end's writes partial: the rest
// follows from send_index without a byte lost or repeated.  When a peer
// then leaves with a frame half written, the next peer's stream starts at a
// length field and frames reach it at once.
TEST_F(NetSocket, PartialWritesResumeAndTheNextPeerStartsClean)
{
    uint16_t port = free_port(SOCK_STREAM);
    ASSERT_EQ(netdev("socket,id=s,listen=127.0.0.1:" + std::to_string(port)), "");
    TestNic *nic = nic_for("s");
    NetClientState *backend = nic->nc.peer;
    // Frames until the socket refuses, and some more that wait in the queue.
    auto fill = [&] {
        uint32_t sent = 0;
        while (net_queue_count(backend->incoming) == 0 && sent < 100000) {
            nic_send(nic, numbered(sent++, 1514));
        }
        for (int extra = 0; extra < 50; extra++) {
            nic_send(nic, numbered(sent++, 1514));
        }
        EXPECT_GT(net_queue_count(backend->incoming), 0u);
        return sent;
    };
    PeerResult r = run_peer({"slow-reader", std::to_string(port)}, [&](const std::string &req) {
        if (req == "fill") {
            EXPECT_FALSE(backend->link_down);
            return std::to_string(fill());
        }
        // The reset of the previous connection is seen, the next accepted.
        EXPECT_TRUE(pump_until([&] { return backend->link_down == 0; }));
        EXPECT_EQ(net_queue_count(backend->incoming), 0u);
        const uint32_t fresh = 20;
        for (uint32_t i = 0; i < fresh; i++) {
            EXPECT_EQ(nic_send(nic, numbered(i, 100)), 100);
        }
        return std::to_string(fresh);
    });
    EXPECT_EQ(r.verdict, "PASS") << r.other;
}

// While the NIC cannot take frames, the back-end stops reading after the
// first queued one, and reads on once that frame is completed.
TEST_F(NetSocket, ARefusingNicPausesReadingUntilItsFrameCompletes)
{
    uint16_t port = free_port(SOCK_STREAM);
    ASSERT_EQ(netdev("socket,id=s,listen=127.0.0.1:" + std::to_string(port)), "");
    TestNic *nic = nic_for("s");
    nic->refusing = true;
    PeerResult r = run_peer({"refused", std::to_string(port)}, [&](const std::string &req) {
        if (req == "accept") {
            EXPECT_TRUE(nic->got.empty());
            EXPECT_EQ(net_queue_count(nic->nc.incoming), 1u);
            nic->refusing = false;
            net_flush_queued_packets(&nic->nc);
            EXPECT_TRUE(pump_until([&] { return nic->got.size() == 5; }));
        }
        return std::string();
    });
    EXPECT_EQ(r.verdict, "PASS") << r.other;
    EXPECT_EQ(hex_all(nic->got), r.want);
}

// An empty datagram leaves the link working; datagrams go to the remote
// address from the local one.
TEST_F(NetSocket, UdpWithAnEmptyDatagramKeepsTheLink)
{
    TestNic *nic = nullptr;
    const std::vector<std::string> from_nic = {"one", pattern(1514, 3)};
    PeerResult r = run_peer({"udp"}, [&](const std::string &req) -> std::string {
        if (req.rfind("udp ", 0) == 0) {
            std::string local = std::to_string(free_port(SOCK_DGRAM));
            EXPECT_EQ(netdev("socket,id=s,udp=127.0.0.1:" + req.substr(4) +
                             ",localaddr=127.0.0.1:" + local),
                      "");
            nic = nic_for("s");
            EXPECT_EQ(std::string(nic->nc.peer->info_text),
                      "socket: udp=127.0.0.1:" + req.substr(4));
            return local;
        }
        if (req == "send") {
            for (const std::string &f : from_nic) {
                EXPECT_EQ(nic_send(nic, f), ssize_t(f.size()));
            }
            return std::to_string(from_nic.size());
        }
        return "";
    });
    EXPECT_EQ(r.verdict, "PASS") << r.other;
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(hex_all(nic->got), r.want);
    EXPECT_EQ(r.got, hex_all(from_nic));
}

void fill_socket(int fd)
{
    const std::string chunk(4096, '\xaa');
    while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
}

// Reads n bytes within the deadline while the loop runs.
std::string pump_read(int fd, size_t n)
{
    std::string out;
    pump_until([&] {
        char buf[65536];
        ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, got);
        }
        return out.size() == n;
    });
    return out;
}

// A send while the connection is still being made must not keep the
// stream from being read once it is made.
TEST_F(NetSocket, ASendWhileConnectingStillStartsReading)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    zyva_set_nonblock(fds[0]);
    fill_socket(fds[0]);
    Error *err = nullptr;
    NetSocketState *s = net_socket_fd_init(nullptr, "socket", "s", fds[0], false, &err);
    ASSERT_NE(s, nullptr) << take_error(err);
    TestNic *nic = nic_for("s");
    EXPECT_STREQ(nic->nc.peer->info_text, ("socket: fd=" + std::to_string(fds[0])).c_str());
    // The socket is full: the frame waits for writability.
    EXPECT_EQ(nic_send(nic, "early"), 0);

    // Drain what filled it; then the frame arrives.
    int filler;
    ASSERT_EQ(ioctl(fds[1], FIONREAD, &filler), 0);
    EXPECT_EQ(pump_read(fds[1], filler), std::string(filler, '\xaa'));
    EXPECT_EQ(pump_read(fds[1], 9), be32(5) + "early");

    std::string frame = be32(4) + "late";
    ASSERT_EQ(send(fds[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));
    EXPECT_TRUE(pump_until([&] { return !nic->got.empty(); }));
    EXPECT_EQ(nic->got, std::vector<std::string>{"late"});
    close(fds[1]);
}

// The same through connect=: a listener with a backlog of 0 that holds one
// unaccepted connection drops further SYNs, so the back-end's connection
// stays pending until the first one is accepted and the SYN is sent again.
TEST_F(NetSocket, AFrameSentWhileConnectIsPendingDoesNotStopReading)
{
    struct sockaddr_in sin;
    int lfd = bind_loopback(SOCK_STREAM, &sin);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);

    ASSERT_EQ(netdev("socket,id=s,connect=127.0.0.1:" + std::to_string(ntohs(sin.sin_port))), "");
    TestNic *nic = nic_for("s");
    EXPECT_EQ(nic_send(nic, "early"), 0);

    close(accept(lfd, nullptr, nullptr));
    close(first);
    int peer = -1;
    ASSERT_TRUE(pump_until([&] {
        peer = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return peer >= 0;
    }));
    EXPECT_EQ(pump_read(peer, 9), be32(5) + "early");
    std::string frame = be32(4) + "late";
    ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    EXPECT_TRUE(pump_until([&] { return !nic->got.empty(); }));
    EXPECT_EQ(nic->got, std::vector<std::string>{"late"});
    close(peer);
    close(lfd);
}

// Datagram sockets handed in have no destination: their frames go to the
// socket's own peer, and empty datagrams are skipped.
TEST_F(NetSocket, AHandedInDatagramSocketCarriesFramesBothWays)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    zyva_set_nonblock(fds[0]);
    Error *err = nullptr;
    ASSERT_NE(net_socket_fd_init(nullptr, "socket", "s", fds[0], true, &err), nullptr)
        << take_error(err);
    TestNic *nic = nic_for("s");
    EXPECT_EQ(nic_send(nic, "out"), 3);
    char buf[16];
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), 0), 3);
    EXPECT_EQ(std::string(buf, 3), "out");
    ASSERT_EQ(send(fds[1], "", 0, 0), 0);
    ASSERT_EQ(send(fds[1], "in", 2, 0), 2);
    EXPECT_TRUE(pump_until([&] { return !nic->got.empty(); }));
    EXPECT_EQ(nic->got, std::vector<std::string>{"in"});
    close(fds[1]);
}

// A peer's zero-length frame is dropped, and the back-end reads on: the
// frame in the same read and those written later arrive.
TEST_F(NetSocket, AnEmptyStreamFrameIsDroppedAndReadingGoesOn)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    zyva_set_nonblock(fds[0]);
    Error *err = nullptr;
    ASSERT_NE(net_socket_fd_init(nullptr, "socket", "s", fds[0], true, &err), nullptr)
        << take_error(err);
    TestNic *nic = nic_for("s");
    const std::string writes[] = {be32(0) + be32(5) + "after", be32(0), be32(4) + "more",
                                  be32(0) + be32(0) + be32(4) + "last"};
    for (const std::string &w : writes) {
        ASSERT_EQ(send(fds[1], w.data(), w.size(), 0), ssize_t(w.size()));
        pump_once();
    }
    EXPECT_TRUE(pump_until([&] { return nic->got.size() == 3; }));
    EXPECT_EQ(nic->got, (std::vector<std::string>{"after", "more", "last"}));
    EXPECT_EQ(net_queue_count(nic->nc.incoming), 0u);
    close(fds[1]);
}

// An empty packet from the NIC is never written, neither as a zero length
// nor as an empty datagram, and the frames behind it go out at once.
TEST_F(NetSocket, AnEmptyPacketFromTheNicLeavesTheLinkWorking)
{
    struct Case {
        int type;
        std::string wire; // what the peer reads for "after"
    } cases[] = {
        {SOCK_STREAM, be32(5) + "after"},
        {SOCK_DGRAM, "after"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type == SOCK_STREAM ? "stream" : "datagram");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, fds), 0);
        zyva_set_nonblock(fds[0]);
        Error *err = nullptr;
        ASSERT_NE(net_socket_fd_init(nullptr, "socket", "s", fds[0], true, &err), nullptr)
            << take_error(err);
        TestNic *nic = nic_for("s");
        NetClientState *backend = nic->nc.peer;
        EXPECT_EQ(nic_send(nic, ""), 0);
        EXPECT_FALSE(backend->receive_blocked);
        EXPECT_EQ(nic_send(nic, "after"), 5);
        EXPECT_EQ(net_queue_count(backend->incoming), 0u);
        char buf[64];
        EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), ssize_t(c.wire.size()));
        EXPECT_EQ(std::string(buf, c.wire.size()), c.wire);
        // Nothing else was written.
        EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), -1);
        close(fds[1]);
        net_cleanup();
    }
}

// Each refusal names its cause and leaves no client and no descriptor.
TEST_F(NetSocket, OptionRefusals)
{
    struct sockaddr_in sin;
    int in_use = bind_loopback(SOCK_STREAM, &sin);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(listen(in_use, 1), 0);
    const std::string busy = std::to_string(ntohs(sin.sin_port));

    struct Case {
        std::string options;
        std::string error;
    } cases[] = {
        {"", "exactly one of listen=, connect=, mcast= or udp= is required"},
        {",listen=127.0.0.1:5000,connect=127.0.0.1:5001",
         "exactly one of listen=, connect=, mcast= or udp= is required"},
        {",fd=3,udp=127.0.0.1:5000,localaddr=127.0.0.1:5001",
         "exactly one of listen=, connect=, mcast= or udp= is required"},
        {",listen=127.0.0.1:5000,localaddr=127.0.0.1",
         "localaddr= is only valid with mcast= or udp="},
        {",udp=127.0.0.1:5000", "localaddr= is mandatory with udp="},
        {",mcast=10.0.0.1:1234",
         "specified mcastaddr 10.0.0.1 (0x0a000001) does not contain a multicast address"},
        {",mcast=230.0.0.1:1234,localaddr=1.2.3", "localaddr '1.2.3' is not a valid IPv4 address"},
        {",listen=127.0.0.1:65536", "port number '65536' is invalid"},
        {",connect=127.0.0.1:70000", "port number '70000' is invalid"},
        {",udp=127.0.0.1:5000,localaddr=127.0.0.1:99999", "port number '99999' is invalid"},
        {",listen=127.0.0.1:" + busy, "can't bind ip=127.0.0.1 to socket: Address already in use"},
        {",connect=224.0.0.1:80", "can't connect socket: Network is unreachable"},
        {",fd=nosuch", "Invalid file descriptor number 'nosuch'"},
    };
    for (const Case &c : cases) {
        int fds_before = open_fd_count();
        EXPECT_EQ(netdev("socket,id=e" + c.options), c.error) << c.options;
        EXPECT_EQ(net_find_netdev("e"), nullptr) << c.options;
        EXPECT_EQ(open_fd_count(), fds_before) << c.options;
        zyva_opts_reset(&zyva_netdev_opts);
    }
    close(in_use);
}

// A handed-in descriptor that is no stream or datagram socket is refused
// and closed.
TEST_F(NetSocket, AHandedInDescriptorOfAnotherKindIsRefusedAndClosed)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
    struct Case {
        int fd;
        std::string error;
    } cases[] = {
        {p[0], "can't get socket option SO_TYPE: Socket operation on non-socket"},
        {sp[0], "socket type=5 for fd=" + std::to_string(sp[0]) +
                    " must be either SOCK_DGRAM or SOCK_STREAM"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(netdev("socket,id=e,fd=" + std::to_string(c.fd)), c.error);
        EXPECT_EQ(net_find_netdev("e"), nullptr);
        EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << c.error;
        zyva_opts_reset(&zyva_netdev_opts);
    }
    close(p[1]);
    close(sp[1]);
}

} // namespace
