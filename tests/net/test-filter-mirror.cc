// filter-mirror and filter-redirector on Unix-socket character devices
// whose far ends are this test's own sockets (or a python3 peer): the
// framing with and without the vnet header length, empty packets, failed
// writes, injection in both directions, diversion, an oversized input
// frame, two crossing redirectors and the setup errors.  Sockets live in
// a temporary directory; nothing leaves the machine.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "chardev/char.h"
#include "command-output.h"
#include "net/filter-fixture.h"
#include "program-run.h"
#include "util/config-file.h"
#include "util/option.h"

namespace {

using zyva_test::FilterEnd;
using zyva_test::FilterLink;
using Frames = std::vector<std::string>;

// Runs the main loop's sources until done() holds, for at most 20 s.
bool pump_until(const std::function<bool()> &done)
{
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(200);
        }
    }
    return true;
}

// A fixed number of main-loop passes, for checks that something does not
// happen once everything sent has been read.
void pump_a_while()
{
    for (int i = 0; i < 200; i++) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(500);
        }
    }
}

std::string be32(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// The stream form of frames: length first, in the vnet variant the vnet
// header length next.
std::string framed(const Frames &frames, int vnet_hdr_len = -1)
{
    std::string out;
    for (const std::string &f : frames) {
        out += be32(uint32_t(f.size()));
        if (vnet_hdr_len >= 0) {
            out += be32(uint32_t(vnet_hdr_len));
        }
        out += f;
    }
    return out;
}

std::string frame(size_t size, int seed)
{
    std::string f(size, '\0');
    for (size_t i = 0; i < size; i++) {
        f[i] = char((i * 13 + seed) & 0xff);
    }
    return f;
}

class FilterMirror : public FilterLink {
protected:
    void SetUp() override
    {
        FilterLink::SetUp();
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        FilterLink::TearDown();
        for (int fd : peers_) {
            close(fd);
        }
        zyva_chr_cleanup();
    }

    // A listening Unix-socket device id at dir/id.sock that does not wait.
    void server(const std::string &id)
    {
        chardev("socket,id=" + id + ",path=" + sock(id) + ",server=on,wait=off");
    }
    void chardev(const std::string &text)
    {
        ZyvaOpts *opts =
            zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
        Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
        zyva_opts_del(opts);
        ASSERT_NE(chr, nullptr);
    }
    std::string sock(const std::string &id) { return dir.path(id + ".sock"); }
    // The test's end of device id, once the device has accepted it.
    int connect_to(const std::string &id)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock(id).c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        peers_.push_back(fd);
        Chardev *chr = zyva_chr_find(id.c_str());
        EXPECT_TRUE(pump_until(
            [&] { return object_property_get_bool(OBJECT(chr), "connected", &error_abort); }));
        return fd;
    }
    // At least n bytes that the device wrote to fd.
    static std::string receive(int fd, size_t n)
    {
        std::string got;
        pump_until([&] {
            char buf[65536];
            ssize_t r;
            while ((r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                got.append(buf, size_t(r));
            }
            return got.size() >= n;
        });
        return got;
    }
    static void put(int fd, const std::string &bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Nothing more is waiting on fd.
    static bool drained(int fd)
    {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    zyva_test::TempDir dir{"mirror"};

private:
    std::vector<int> peers_;
};

TEST_F(FilterMirror, MirrorCopiesEveryFrameLengthFirstAndLetsItPass)
{
    server("cm");
    ASSERT_EQ(add("filter-mirror", "m", "'netdev': 'b0', 'outdev': 'cm'"), "");
    int peer = connect_to("cm");
    Frames sent = {frame(60, 1), frame(1514, 2), frame(42, 3)};
    send(nic(), sent[0]);
    send(backend(), sent[1]);
    // An empty packet is never written (nor delivered).
    send(nic(), "");
    send(nic(), sent[2]);
    std::string want = framed(sent);
    EXPECT_EQ(receive(peer, want.size()), want);
    EXPECT_TRUE(drained(peer));
    EXPECT_EQ(backend_end.got, (Frames{sent[0], sent[2]}));
    EXPECT_EQ(nic_end.got, (Frames{sent[1]}));
}

TEST_F(FilterMirror, VnetHeaderSupportAddsTheBackEndsHeaderLength)
{
    server("cm");
    backend()->vnet_hdr_len = 12;
    ASSERT_EQ(add("filter-mirror", "m",
                  "'netdev': 'b0', 'outdev': 'cm', "
                  "'vnet_hdr_support': true"),
              "");
    int peer = connect_to("cm");
    Frames sent = {frame(60, 4), frame(99, 5)};
    send(nic(), sent[0]);
    send(backend(), sent[1]);
    std::string want = framed(sent, 12);
    EXPECT_EQ(receive(peer, want.size()), want);
}

TEST_F(FilterMirror, AFailedCopyIsReportedPerPacketAndTheTrafficGoesOn)
{
    chardev("file,id=full,path=/dev/full");
    ASSERT_EQ(add("filter-mirror", "m", "'netdev': 'b0', 'outdev': 'full'"), "");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send(nic(), frame(60, i)), 60);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend_end.got.size(), 3u);
    const std::string msg = "filter mirror send failed(";
    size_t count = 0;
    for (size_t at = err.find(msg); at != std::string::npos; at = err.find(msg, at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 3u) << err;
}

TEST_F(FilterMirror, AMirrorWhosePeerLeftKeepsTheLinkWorking)
{
    server("cm");
    ASSERT_EQ(add("filter-mirror", "m", "'netdev': 'b0', 'outdev': 'cm'"), "");
    int peer = connect_to("cm");
    send(nic(), frame(60, 1));
    EXPECT_EQ(receive(peer, 64).size(), 64u);
    shutdown(peer, SHUT_RDWR);
    Chardev *chr = zyva_chr_find("cm");
    pump_until([&] { return !object_property_get_bool(OBJECT(chr), "connected", &error_abort); });
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send(nic(), frame(60, i)), 60);
    }
    EXPECT_EQ(backend_end.got.size(), 4u);
    // A new peer gets whole frames from the next packet on.
    int again = connect_to("cm");
    send(backend(), frame(70, 9));
    EXPECT_EQ(receive(again, 74), framed({frame(70, 9)}));
}

TEST_F(FilterMirror, RedirectorWithIndevInjectsBothWaysAndLetsTrafficPass)
{
    server("ci");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'ci'"), "");
    int peer = connect_to("ci");
    // Split across writes at an odd place, and two frames in one.
    std::string bytes = framed({frame(60, 1), frame(100, 2)});
    put(peer, bytes.substr(0, 7));
    pump_a_while();
    EXPECT_TRUE(nic_end.got.empty());
    put(peer, bytes.substr(7));
    ASSERT_TRUE(pump_until([&] { return nic_end.got.size() == 2 && backend_end.got.size() == 2; }));
    EXPECT_EQ(nic_end.got, (Frames{frame(60, 1), frame(100, 2)}));
    EXPECT_EQ(backend_end.got, (Frames{frame(60, 1), frame(100, 2)}));
    // Without an output device the guest's traffic passes.
    EXPECT_EQ(send(nic(), "pass"), 4);
    EXPECT_EQ(backend_end.got.back(), "pass");
}

// An empty input frame is dropped both ways, and the frames behind it are
// injected as before.
TEST_F(FilterMirror, RedirectorDropsAnEmptyInputFrame)
{
    server("ci");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'ci'"), "");
    int peer = connect_to("ci");
    put(peer, framed({"", frame(60, 1)}));
    ASSERT_TRUE(pump_until([&] { return nic_end.got.size() == 1 && backend_end.got.size() == 1; }));
    put(peer, framed({frame(70, 2)}));
    ASSERT_TRUE(pump_until([&] { return nic_end.got.size() == 2 && backend_end.got.size() == 2; }));
    EXPECT_EQ(nic_end.got, (Frames{frame(60, 1), frame(70, 2)}));
    EXPECT_EQ(backend_end.got, (Frames{frame(60, 1), frame(70, 2)}));
    EXPECT_EQ(send(nic(), "pass"), 4);
    EXPECT_EQ(backend_end.got.back(), "pass");
}

TEST_F(FilterMirror, RedirectorQueueTxInjectsTowardsTheNicOnly)
{
    server("ci");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'ci', 'queue': 'tx'"), "");
    int peer = connect_to("ci");
    put(peer, framed({frame(30, 1)}));
    ASSERT_TRUE(pump_until([&] { return nic_end.got.size() == 1; }));
    pump_a_while();
    EXPECT_TRUE(backend_end.got.empty());
}

TEST_F(FilterMirror, RedirectorWithOutdevOnlySwallowsItsDirection)
{
    server("co");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'outdev': 'co', 'queue': 'rx'"), "");
    int peer = connect_to("co");
    EXPECT_EQ(send(nic(), frame(60, 1)), 60);
    // An empty packet is never written: it is dropped before the filters,
    // and the traffic behind it goes on.
    send(nic(), "");
    EXPECT_EQ(send(backend(), frame(50, 2)), 50);
    EXPECT_TRUE(backend_end.got.empty());
    EXPECT_EQ(nic_end.got, (Frames{frame(50, 2)}));
    std::string want = framed({frame(60, 1)});
    EXPECT_EQ(receive(peer, want.size()), want);
    EXPECT_TRUE(drained(peer));
}

TEST_F(FilterMirror, AnOversizedInputFrameStopsTheInputForGood)
{
    server("ci");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'ci', 'queue': 'tx'"), "");
    int peer = connect_to("ci");
    // The largest frame still fits.
    put(peer, framed({frame(69632, 1)}));
    ASSERT_TRUE(pump_until([&] { return nic_end.got.size() == 1; }));
    EXPECT_EQ(nic_end.got[0], frame(69632, 1));
    put(peer, be32(69633) + std::string(16, 'x'));
    pump_a_while();
    put(peer, framed({frame(60, 2)}));
    pump_a_while();
    EXPECT_EQ(nic_end.got.size(), 1u);
}

TEST_F(FilterMirror, APythonWriterFeedsTheRedirector)
{
    server("ci");
    ASSERT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'ci', 'queue': 'tx'"), "");
    const std::string script = "import socket, struct, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "for i in range(5):\n"
                               "    f = bytes([i]) * (60 + i)\n"
                               "    s.sendall(struct.pack('>I', len(f)) + f)\n"
                               "s.recv(1)\n";
    ASSERT_TRUE(zyva_test::write_file(dir.path("writer.py"), script));
    // The writer stays until the device goes.
    FILE *writer =
        popen(("timeout 20 " PYTHON3 " " + dir.path("writer.py") + " " + sock("ci")).c_str(), "r");
    ASSERT_NE(writer, nullptr);
    bool all = pump_until([&] { return nic_end.got.size() == 5; });
    ASSERT_EQ(del("r"), "");
    object_unparent(OBJECT(zyva_chr_find("ci")));
    EXPECT_EQ(pclose(writer), 0);
    ASSERT_TRUE(all);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(nic_end.got[i], std::string(60 + i, char(i))) << i;
    }
}

TEST_F(FilterMirror, TwoCrossingRedirectorsForwardBetweenTwoLinks)
{
    for (bool vnet : {false, true}) {
        SCOPED_TRACE(vnet ? "vnet" : "plain");
        FilterEnd b1_end, n1_end;
        auto *b1 = reinterpret_cast<zyva_test::FilterBackend *>(
            net_client_new(&zyva_test::filter_backend_info, nullptr, "test", "b1"));
        b1->end = &b1_end;
        NICConf conf1 = {};
        conf1.peers.backends[0] = &b1->nc;
        NICState *n1 = net_nic_new(&zyva_test::filter_nic_info, &conf1, "test-nic", "n1", &n1_end);
        std::string flag = vnet ? ", 'vnet_hdr_support': true" : "";
        // b0's redirector sends what n0 sends into a device that b1's
        // redirector reads, which hands it to n1.
        server("x0");
        chardev("socket,id=x1,path=" + sock("x0"));
        ASSERT_EQ(
            add("filter-redirector", "r0", "'netdev': 'b0', 'outdev': 'x0', 'queue': 'rx'" + flag),
            "");
        ASSERT_EQ(
            add("filter-redirector", "r1", "'netdev': 'b1', 'indev': 'x1', 'queue': 'tx'" + flag),
            "");
        Chardev *x0 = zyva_chr_find("x0");
        ASSERT_TRUE(pump_until(
            [&] { return object_property_get_bool(OBJECT(x0), "connected", &error_abort); }));
        Frames sent = {frame(98, 1), frame(1514, 2)};
        for (const std::string &f : sent) {
            send(nic(), f);
        }
        ASSERT_TRUE(pump_until([&] { return n1_end.got.size() == sent.size(); }));
        EXPECT_EQ(n1_end.got, sent);
        EXPECT_TRUE(backend_end.got.empty());
        EXPECT_TRUE(b1_end.got.empty());
        ASSERT_EQ(del("r0"), "");
        ASSERT_EQ(del("r1"), "");
        net_nic_delete(n1);
        net_client_delete(&b1->nc);
        object_unparent(OBJECT(zyva_chr_find("x1")));
        object_unparent(OBJECT(x0));
    }
}

TEST_F(FilterMirror, SetupErrors)
{
    server("c1");
    server("c2");
    const struct {
        const char *type;
        const char *props;
        const char *error;
    } cases[] = {
        {"filter-mirror", "", "filter-mirror parameter 'outdev' cannot be empty"},
        {"filter-mirror", "'outdev': 'nope'", "Device 'nope' not found"},
        {"filter-redirector", "",
         "filter redirector needs 'indev' or 'outdev' at least one property set"},
        {"filter-redirector", "'indev': 'c1', 'outdev': 'c1'",
         "'indev' and 'outdev' could not be same for filter redirector"},
        {"filter-redirector", "'indev': 'nope'", "IN Device 'nope' not found"},
        {"filter-redirector", "'outdev': 'nope'", "OUT Device 'nope' not found"},
        {"filter-redirector", "'indev': 'c1', 'outdev': 'nope'", "OUT Device 'nope' not found"},
    };
    for (const auto &c : cases) {
        std::string props = std::string("'netdev': 'b0'") + (c.props[0] ? ", " : "") + c.props;
        EXPECT_EQ(add(c.type, "f", props), c.error) << c.type << " " << c.props;
        EXPECT_FALSE(exists("f")) << c.type << " " << c.props;
    }
    // A device already taken by another front end.
    ASSERT_EQ(add("filter-mirror", "m", "'netdev': 'b0', 'outdev': 'c2'"), "");
    EXPECT_EQ(add("filter-redirector", "f", "'netdev': 'b0', 'indev': 'c2'"),
              "Device 'c2' is in use");
    // The failed ones let their devices go.
    EXPECT_EQ(add("filter-redirector", "r", "'netdev': 'b0', 'indev': 'c1'"), "");
}

} // namespace
