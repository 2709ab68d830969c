// Receive of 1514-byte frames into the mergeable receive buffers of a
// virtio network device on the virtio test transport, beside a memcpy of
// the same header and frame bytes into the same guest buffers, in the same
// run.  Each iteration posts kBurst receive buffers of 1536 bytes and
// delivers kBurst frames from a test peer; the used ring is not read back,
// as the ring's indexes wrap by themselves.
//
// Guest transmit bursts through the UDP socket back end, beside sendmsg of
// the same frames on a loopback UDP socket.  Each iteration queues kBurst
// frames behind their 12-byte headers, kicks, and runs the main loop until
// the device has completed them all; the receiving socket is drained after
// each burst in both.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/virtio/virtio-net.h"
#include "util/error.h"
#include "virtio-test-transport.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "util/main-loop.h"
#include "util/option.h"

namespace {

constexpr size_t kFrame = 1514;
constexpr uint32_t kBufLen = 1536;
constexpr unsigned kBurst = 64;
constexpr unsigned kNum = 256;
constexpr uint64_t kRings = 0x1000;
constexpr uint64_t kBufs = 0x80000;

ssize_t take_all(NetClientState *, const uint8_t *, size_t size)
{
    return ssize_t(size);
}

const NetClientInfo peer_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetClientState),
    .receive = take_all,
};

// The test transport's machinery outside a test.
class Harness : public VirtioTest {
public:
    void TestBody() override {}

    // A device on peer (a test peer when null), its rings and buffers from
    // base on.
    void build(uint64_t base_, NetClientState *peer_)
    {
        base = base_;
        SetUp();
        test_machine_set_running();
        peer = peer_ ? peer_ : net_client_new(&peer_info, nullptr, "bench", "peer0");
        Device *d = make_unrealized(TYPE_VIRTIO_NET);
        zdev_prop_set_netdev(d, "netdev", peer);
        object_property_set_bool(OBJECT(d), true, "realized", &error_abort);
        m.vdev = VIRTIO_DEVICE(d);
        negotiate(uint64_t(1) << VIRTIO_NET_F_MRG_RXBUF);
        for (int i = 0; i < 3; i++) {
            rings[i] = ring_at(base + kRings + 0x4000 * uint64_t(i), i == 2 ? 64 : kNum);
            set_rings(i, rings[i]);
        }
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        for (unsigned i = 0; i < kNum; i++) {
            put_desc(rings[0], i, base + kBufs + kBufLen * (i % kBurst), kBufLen,
                     VRING_DESC_F_WRITE);
            put_desc(rings[1], i, base + kBufs + kBufLen * (i % kBurst), kBufLen, 0);
        }
        frame.assign(kFrame, 0);
        const uint8_t head[14] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56,
                                  0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc, 0x88, 0xb5};
        memcpy(frame.data(), head, sizeof(head));
        for (size_t i = sizeof(head); i < kFrame; i++) {
            frame[i] = uint8_t(i * 7);
        }
    }

    // Makes kBurst more buffers available.
    void post()
    {
        for (unsigned i = 0; i < kBurst; i++) {
            ram_w16(rings[0].avail + 4 + 2 * (avail % kNum), uint16_t(avail % kNum));
            avail++;
        }
        ram_w16(rings[0].avail + 2, avail);
    }

    // Makes kBurst frames available for transmission, each behind a zero
    // header, and kicks.
    void post_tx()
    {
        for (unsigned i = 0; i < kBurst; i++) {
            const unsigned d = tx_avail % kNum;
            ram_w32(rings[1].desc + 16 * d + 8, uint32_t(VIRTIO_NET_HDR_MRG_LEN + kFrame));
            ram_w16(rings[1].avail + 4 + 2 * d, uint16_t(d));
            tx_avail++;
        }
        ram_w16(rings[1].avail + 2, tx_avail);
        virtio_queue_notify(m.vdev, 1);
    }

    uint16_t tx_used() { return ram_r16(rings[1].used + 2); }

    NetClientState *peer = nullptr;
    uint64_t base = 0;
    Ring rings[3]{};
    uint16_t avail = 0;
    uint16_t tx_avail = 0;
    std::vector<uint8_t> frame;
};

Harness &harness()
{
    static Harness *h = [] {
        auto *h = new Harness;
        h->build(0, nullptr);
        return h;
    }();
    return *h;
}

void BM_ReceiveIntoMergeableBuffers(benchmark::State &state)
{
    Harness &h = harness();
    for (auto _ : state) {
        h.post();
        for (unsigned i = 0; i < kBurst; i++) {
            const ssize_t r = net_send_packet(h.peer, h.frame.data(), int(kFrame));
            if (r != ssize_t(kFrame)) {
                state.SkipWithError("a frame was not taken");
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kFrame);
}
BENCHMARK(BM_ReceiveIntoMergeableBuffers);

// The header and the frame copied into the same guest buffers.
void BM_MemcpyIntoTheSameBuffers(benchmark::State &state)
{
    Harness &h = harness();
    uint8_t hdr[VIRTIO_NET_HDR_MRG_LEN] = {};
    hdr[VIRTIO_NET_HDR_NUM_BUFFERS] = 1;
    for (auto _ : state) {
        for (unsigned i = 0; i < kBurst; i++) {
            uint8_t *buf = test_ram(h.base + kBufs + kBufLen * i);
            memcpy(buf, hdr, sizeof(hdr));
            memcpy(buf + sizeof(hdr), h.frame.data(), kFrame);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kFrame);
}
BENCHMARK(BM_MemcpyIntoTheSameBuffers);

// A UDP socket on 127.0.0.1 with a free port; the port in *port.
int udp_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return fd;
}

void drain(int fd)
{
    static uint8_t buf[65536];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

struct TxSide {
    Harness h;
    int sink = -1;
};

TxSide &tx_side()
{
    static TxSide *t = [] {
        auto *t = new TxSide;
        uint16_t sink_port, spare_port;
        t->sink = udp_socket(&sink_port);
        int spare = udp_socket(&spare_port);
        close(spare);
        const std::string text = "socket,id=u0,udp=127.0.0.1:" + std::to_string(sink_port) +
                                 ",localaddr=127.0.0.1:" + std::to_string(spare_port);
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_netdev_opts, text.c_str(), true, &err);
        if (!opts || net_client_init(opts, true, &err) != 0) {
            fprintf(stderr, "netdev: %s\n", err ? error_get_message(err) : "?");
            abort();
        }
        harness();
        t->h.build(0x100000, net_find_netdev("u0"));
        for (unsigned i = 0; i < kBurst; i++) {
            uint8_t *buf = test_ram(t->h.base + kBufs + kBufLen * i);
            memset(buf, 0, VIRTIO_NET_HDR_MRG_LEN);
            memcpy(buf + VIRTIO_NET_HDR_MRG_LEN, t->h.frame.data(), kFrame);
        }
        return t;
    }();
    return *t;
}

void BM_TransmitThroughUdpBackend(benchmark::State &state)
{
    TxSide &t = tx_side();
    for (auto _ : state) {
        const uint16_t want = uint16_t(t.h.tx_avail + kBurst);
        t.h.post_tx();
        for (int spins = 0; t.h.tx_used() != want; spins++) {
            if (spins > 100000) {
                state.SkipWithError("the burst was not completed");
                return;
            }
            main_loop_wait(true);
        }
        drain(t.sink);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kFrame);
}
BENCHMARK(BM_TransmitThroughUdpBackend)->UseRealTime();

// The same frames by sendmsg on a loopback UDP socket.
void BM_SendmsgOnLoopbackUdp(benchmark::State &state)
{
    TxSide &t = tx_side();
    uint16_t sink_port;
    int sink = udp_socket(&sink_port);
    int src = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sink_port);
    iovec iov = {t.h.frame.data(), kFrame};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (auto _ : state) {
        for (unsigned i = 0; i < kBurst; i++) {
            if (sendmsg(src, &msg, 0) != ssize_t(kFrame)) {
                state.SkipWithError("sendmsg failed");
                break;
            }
        }
        drain(sink);
    }
    close(src);
    close(sink);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kFrame);
}
BENCHMARK(BM_SendmsgOnLoopbackUdp)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
