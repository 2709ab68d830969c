// Guest-to-host bytes through a virtserialport of a virtio serial device on
// the virtio test transport, its character device a Unix socket, beside
// write(2) of the same chunks into a Unix socket pair, in the same run.
// Each iteration queues kChunks buffers of kChunk bytes on the port's
// transmit queue, kicks, and runs the main loop until the device has
// returned them all, reading the peer end as it goes; the baseline writes
// the same chunks and reads them the same way.
//
// A 4096-frame inflate element of the virtio balloon beside madvise of the
// same 4096 pages in a loop.  Both work on a 16 MiB RAM region of their own
// host pages, touched again (timing paused) before each iteration so that
// every page is resident when it is given back.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "chardev/char.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/virtio/virtio-balloon.h"
#include "hw/virtio/virtio-serial.h"
#include "hw/zdev-properties-system.h"
#include "machine-run-state.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "virtio-test-transport.h"

namespace {

constexpr uint32_t kChunk = 4096;
constexpr unsigned kChunks = 16;
constexpr unsigned kNum = 128;
constexpr int kCtrlRx = 2;
constexpr int kPortTx = 5; // port 1's transmit queue
constexpr uint64_t kRings = 0x10000;
constexpr uint64_t kBufs = 0x80000;

constexpr unsigned kFrames = 4096;
constexpr uint64_t kRegionBase = 0x4000000;
constexpr size_t kRegionSize = size_t(kFrames) * VIRTIO_BALLOON_PAGE_SIZE;
constexpr uint64_t kPfns = 0x100000;

// Reads whatever the peer end holds.
size_t drain(int fd)
{
    static uint8_t buf[65536];
    size_t got = 0;
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        got += size_t(n);
    }
    return got;
}

// The test transport's machinery outside a test.
class Harness : public VirtioTest {
public:
    void TestBody() override {}
    void start() { SetUp(); }
};

struct SerialSide {
    Harness h;
    VirtioTest::Ring tx{};
    uint16_t tx_avail = 0;
    int peer = -1;
};

SerialSide &serial_side()
{
    static SerialSide *t = [] {
        auto *t = new SerialSide;
        t->h.start();
        test_machine_set_running();
        Device *d = t->h.make_unrealized(TYPE_VIRTIO_SERIAL);
        object_property_set_bool(OBJECT(d), true, "realized", &error_abort);
        t->h.m.vdev = VIRTIO_DEVICE(d);

        char dir[] = "/tmp/bench-virtio-misc-XXXXXX";
        if (!mkdtemp(dir)) {
            abort();
        }
        const std::string path = std::string(dir) + "/p0.sock";
        const std::string text = "socket,id=bp0,path=" + path + ",server=on,wait=off";
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
        Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
        zyva_opts_del(opts);
        Device *port = zdev_create(&VIRTIO_SERIAL(d)->bus.parent_obj, "virtserialport");
        object_property_parse(OBJECT(port), "1", "nr", &error_abort);
        zdev_prop_set_chr(port, "chardev", chr, &error_abort);
        object_property_set_bool(OBJECT(port), true, "realized", &error_abort);

        t->peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
        if (connect(t->peer, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0) {
            abort();
        }
        unlink(path.c_str());
        rmdir(dir);
        while (!VIRTIO_SERIAL_PORT(port)->host_connected) {
            main_loop_wait(false);
        }

        t->h.negotiate(uint64_t(1) << VIRTIO_F_VERSION_1 |
                       uint64_t(1) << VIRTIO_CONSOLE_F_MULTIPORT);
        for (int n = 0; n <= kPortTx; n++) {
            const unsigned num = n == kCtrlRx || n == kCtrlRx + 1 ? 32 : kNum;
            Harness::Ring r = t->h.ring_at(kRings + 0x4000 * uint64_t(n), num);
            t->h.set_rings(n, r);
            if (n == kPortTx) {
                t->tx = r;
            }
        }
        virtio_set_status(t->h.m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                           VIRTIO_CONFIG_S_FEATURES_OK |
                                           VIRTIO_CONFIG_S_DRIVER_OK);
        for (unsigned i = 0; i < kNum; i++) {
            t->h.put_desc(t->tx, i, kBufs + kChunk * (i % kChunks), kChunk, 0);
        }
        for (unsigned i = 0; i < kChunks * kChunk; i++) {
            test_ram(kBufs)[i] = uint8_t(i * 7);
        }
        return t;
    }();
    return *t;
}

void BM_GuestBytesThroughVirtserialport(benchmark::State &state)
{
    SerialSide &t = serial_side();
    for (auto _ : state) {
        for (unsigned i = 0; i < kChunks; i++) {
            const unsigned d = t.tx_avail % kNum;
            ram_w16(t.tx.avail + 4 + 2 * d, uint16_t(d));
            t.tx_avail++;
        }
        ram_w16(t.tx.avail + 2, t.tx_avail);
        virtio_queue_notify(t.h.m.vdev, kPortTx);
        size_t got = 0;
        for (int spins = 0; ram_r16(t.tx.used + 2) != t.tx_avail || got < kChunks * kChunk;
             spins++) {
            if (spins > 1000000) {
                state.SkipWithError("the chunks were not taken");
                return;
            }
            got += drain(t.peer);
            main_loop_wait(true);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunks * kChunk);
}
BENCHMARK(BM_GuestBytesThroughVirtserialport)->UseRealTime();

// The same chunks by write(2) into a Unix socket pair, read the same way.
void BM_WriteIntoASocketPair(benchmark::State &state)
{
    // The same chunk bytes in guest RAM.
    serial_side();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const uint8_t *src = test_ram(kBufs);
    for (auto _ : state) {
        size_t got = 0;
        for (unsigned i = 0; i < kChunks; i++) {
            size_t off = 0;
            while (off < kChunk) {
                ssize_t n = write(fds[0], src + kChunk * i + off, kChunk - off);
                if (n > 0) {
                    off += size_t(n);
                } else {
                    got += drain(fds[1]);
                }
            }
        }
        while (got < kChunks * kChunk) {
            got += drain(fds[1]);
        }
    }
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunks * kChunk);
}
BENCHMARK(BM_WriteIntoASocketPair)->UseRealTime();

struct BalloonSide {
    Harness h;
    VirtioTest::Ring inflate{};
    uint16_t avail = 0;
    uint8_t *host = nullptr;
    MemoryRegion region;
};

BalloonSide &balloon_side()
{
    static BalloonSide *t = [] {
        auto *t = new BalloonSide;
        serial_side();
        t->host = static_cast<uint8_t *>(mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (t->host == MAP_FAILED) {
            abort();
        }
        memory_region_init_ram_ptr(&t->region, nullptr, "bench-balloon-ram", kRegionSize, t->host);
        memory_region_add_subregion(get_system_memory(), kRegionBase, &t->region);

        // A transport of its own beside the serial side's.
        Harness &h = t->h;
        Device *d = h.make_unrealized(TYPE_VIRTIO_BALLOON);
        object_property_set_bool(OBJECT(d), true, "realized", &error_abort);
        h.m.vdev = VIRTIO_DEVICE(d);
        h.negotiate(uint64_t(1) << VIRTIO_F_VERSION_1);
        for (int n = 0; n < 3; n++) {
            Harness::Ring r = h.ring_at(kRings + 0x40000 + 0x4000 * uint64_t(n), kNum);
            h.set_rings(n, r);
            if (n == 0) {
                t->inflate = r;
            }
        }
        virtio_set_status(h.m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                        VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        for (unsigned i = 0; i < kFrames; i++) {
            ram_w32(kPfns + 4 * i, uint32_t((kRegionBase >> VIRTIO_BALLOON_PFN_SHIFT) + i));
        }
        for (unsigned i = 0; i < kNum; i++) {
            h.put_desc(t->inflate, i, kPfns, 4 * kFrames, 0);
        }
        return t;
    }();
    return *t;
}

void touch(uint8_t *host)
{
    for (size_t off = 0; off < kRegionSize; off += VIRTIO_BALLOON_PAGE_SIZE) {
        host[off] = 1;
    }
}

void BM_InflateElementOf4096Frames(benchmark::State &state)
{
    BalloonSide &t = balloon_side();
    for (auto _ : state) {
        state.PauseTiming();
        touch(t.host);
        state.ResumeTiming();
        const unsigned d = t.avail % kNum;
        ram_w16(t.inflate.avail + 4 + 2 * d, uint16_t(d));
        t.avail++;
        ram_w16(t.inflate.avail + 2, t.avail);
        virtio_queue_notify(t.h.m.vdev, 0);
        if (ram_r16(t.inflate.used + 2) != t.avail) {
            state.SkipWithError("the element was not returned");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_InflateElementOf4096Frames);

// The same pages given back by madvise, one call a page.
void BM_MadviseOfTheSamePages(benchmark::State &state)
{
    BalloonSide &t = balloon_side();
    for (auto _ : state) {
        state.PauseTiming();
        touch(t.host);
        state.ResumeTiming();
        for (size_t off = 0; off < kRegionSize; off += VIRTIO_BALLOON_PAGE_SIZE) {
            if (madvise(t.host + off, VIRTIO_BALLOON_PAGE_SIZE, MADV_DONTNEED) != 0) {
                state.SkipWithError("madvise failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_MadviseOfTheSamePages);

} // namespace

BENCHMARK_MAIN();
