// Receive of 1514-byte frames into the mergeable receive buffers of a
// virtio network device on the virtio test transport, beside a memcpy of
// the same header and frame bytes into the same guest buffers, in the same
// run.
//
// Each iteration posts kBurst receive buffers of 1536 bytes and delivers
// kBurst frames from a test peer; the used ring is not read back, as the
// ring's indexes wrap by themselves.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/virtio/virtio-net.h"
#include "util/error.h"
#include "virtio-test-transport.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"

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

    void build()
    {
        SetUp();
        test_machine_set_running();
        peer = net_client_new(&peer_info, nullptr, "bench", "peer0");
        Device *d = make_unrealized(TYPE_VIRTIO_NET);
        zdev_prop_set_netdev(d, "netdev", peer);
        object_property_set_bool(OBJECT(d), true, "realized", &error_abort);
        m.vdev = VIRTIO_DEVICE(d);
        negotiate(uint64_t(1) << VIRTIO_NET_F_MRG_RXBUF);
        for (int i = 0; i < 3; i++) {
            rings[i] = ring_at(kRings + 0x4000 * uint64_t(i), i == 2 ? 64 : kNum);
            set_rings(i, rings[i]);
        }
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        for (unsigned i = 0; i < kNum; i++) {
            put_desc(rings[0], i, kBufs + kBufLen * (i % kBurst), kBufLen, VRING_DESC_F_WRITE);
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

    NetClientState *peer = nullptr;
    Ring rings[3]{};
    uint16_t avail = 0;
    std::vector<uint8_t> frame;
};

Harness &harness()
{
    static Harness *h = [] {
        auto *h = new Harness;
        h->build();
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
            uint8_t *buf = test_ram(kBufs + kBufLen * i);
            memcpy(buf, hdr, sizeof(hdr));
            memcpy(buf + sizeof(hdr), h.frame.data(), kFrame);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kFrame);
}
BENCHMARK(BM_MemcpyIntoTheSameBuffers);

} // namespace

BENCHMARK_MAIN();
