// Frames from the socket back-end (UDP) into "ne2k_pci", beside the same
// back-end delivering to a NIC that only counts, in the same run.
//
// Each iteration sends a burst of kBurst 1514-byte datagrams from a host
// socket to a back-end's socket and runs the main loop until the receiver
// has them all.  For the card the ring spans the whole buffer memory, which
// holds the burst; after it the harness drains the ring as a driver does:
// the 4-byte header of each frame through remote DMA on the card's I/O BAR,
// then BNRY moved up to CURR.  A burst that does not arrive within 10 s
// (a datagram lost on the host) ends the benchmark with an error.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/net/ne2000.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties-system.h"
#include "net/net.h"
#include "net/socket.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

#include "pci-bench-fixture.h"

namespace {

constexpr size_t kFrame = 1514;
constexpr int kBurst = 16;
constexpr uint64_t kIoBar = 0xc000;
constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint8_t kRingStart = 0x40, kRingStop = 0xc0;

struct CountingNic {
    NICState nic;
    uint64_t frames;
};

ssize_t count_receive(NetClientState *nc, const uint8_t *, size_t size)
{
    reinterpret_cast<CountingNic *>(net_client_get_nic(nc))->frames++;
    return ssize_t(size);
}

const NetClientInfo counting_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(CountingNic),
    .receive = count_receive,
};

// A host socket and a back-end over a socket connected to it.
struct Link {
    int host = -1;
    sockaddr_in backend_addr{};
    NetClientState *backend = nullptr;
};

sockaddr_in bound_udp(int fd)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("bench-ne2k: bind");
        abort();
    }
    return a;
}

Link make_link(const char *name)
{
    Link l;
    l.host = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in host_addr = bound_udp(l.host);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    l.backend_addr = bound_udp(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&host_addr), sizeof(host_addr)) != 0) {
        perror("bench-ne2k: connect");
        abort();
    }
    net_socket_fd_init(nullptr, "socket", name, fd, true, &error_abort);
    l.backend = net_find_netdev(name);
    return l;
}

struct Bench {
    AddressSpace *io_as;
    Link card_link;
    Link count_link;
    CountingNic *counter;
    std::vector<uint8_t> frame;
};

uint8_t inb(Bench &b, unsigned reg)
{
    return address_space_ldub(b.io_as, kIoBar + reg, MEMTXATTRS_UNSPECIFIED, nullptr);
}
void outb(Bench &b, unsigned reg, uint8_t v)
{
    address_space_stb(b.io_as, kIoBar + reg, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

uint8_t curr(Bench &b)
{
    outb(b, 0x00, 0x62);
    uint8_t c = inb(b, 0x07);
    outb(b, 0x00, 0x22);
    return c;
}

Bench &bench()
{
    static Bench *b = [] {
        zdev_test_init();
        // The process is the main thread of a program: it holds the big lock.
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_init_main_loop(&error_abort);
        runstate_set(RUN_STATE_RUNNING);

        auto *mem = g_new0(MemoryRegion, 1);
        auto *io = g_new0(MemoryRegion, 1);
        memory_region_init(mem, nullptr, "bench-pci-mem", UINT64_MAX);
        memory_region_init(io, nullptr, "bench-pci-io", 0x10000);
        auto *r = new Bench{};
        r->io_as = g_new0(AddressSpace, 1);
        address_space_init(r->io_as, io, "bench-pci-io");
        PCIBus *bus = pci_bench::own_root_bus(mem, io);

        r->card_link = make_link("card-link");
        PCIDevice *dev = pci_create(bus, -1, TYPE_NE2K_PCI);
        object_property_parse(OBJECT(dev), "", "romfile", &error_abort);
        object_property_parse(OBJECT(dev), "52:54:00:12:34:56", "mac", &error_abort);
        zdev_prop_set_netdev(DEVICE(dev), "netdev", r->card_link.backend);
        zdev_realize_or_exit(DEVICE(dev));
        dev->config_write(dev, PCI_BASE_ADDRESS_0, uint32_t(kIoBar), 4);
        dev->config_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
        // The whole buffer memory as the ring; frames to the card's MAC.
        outb(*r, 0x00, 0x21);
        outb(*r, 0x0e, 0x49);
        outb(*r, 0x01, kRingStart);
        outb(*r, 0x02, kRingStop);
        outb(*r, 0x03, kRingStart);
        outb(*r, 0x0c, 0x00);
        outb(*r, 0x00, 0x61);
        outb(*r, 0x07, kRingStart);
        outb(*r, 0x00, 0x22);

        r->count_link = make_link("count-link");
        auto *conf = new NICConf{};
        conf->peers.backends[0] = r->count_link.backend;
        r->counter = reinterpret_cast<CountingNic *>(
            net_nic_new(&counting_info, conf, "counting-nic", "counter", nullptr));

        r->frame.assign(kFrame, 0);
        memcpy(r->frame.data(), kMac, 6);
        const uint8_t src[6] = {0x02, 0, 0, 0, 0, 1};
        memcpy(r->frame.data() + 6, src, 6);
        r->frame[12] = 0x88;
        r->frame[13] = 0xb5;
        for (size_t i = 14; i < kFrame; i++) {
            r->frame[i] = uint8_t(i);
        }
        return r;
    }();
    return *b;
}

void send_burst(Bench &b, const Link &l)
{
    for (int i = 0; i < kBurst; i++) {
        sendto(l.host, b.frame.data(), b.frame.size(), 0,
               reinterpret_cast<const sockaddr *>(&l.backend_addr), sizeof(l.backend_addr));
    }
}

// Runs the main loop until done() or 10 s; false on the time-out.
template <typename F> bool run_until(F done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        main_loop_wait(true);
    }
    return true;
}

// Pages a 1514-byte frame takes with its header.
constexpr unsigned kFramePages = 6;

void BM_SocketToNe2kPci(benchmark::State &state)
{
    Bench &b = bench();
    const unsigned ring = kRingStop - kRingStart;
    for (auto _ : state) {
        const uint8_t from = curr(b);
        const uint8_t want =
            uint8_t(kRingStart + (from - kRingStart + kBurst * kFramePages) % ring);
        send_burst(b, b.card_link);
        if (!run_until([&] { return curr(b) == want; })) {
            state.SkipWithError("a burst did not arrive");
            return;
        }
        // The driver's walk: each header, then BNRY up to CURR.
        uint8_t page = from;
        for (int i = 0; i < kBurst; i++) {
            outb(b, 0x08, 0);
            outb(b, 0x09, page);
            outb(b, 0x0a, 4);
            outb(b, 0x0b, 0);
            outb(b, 0x00, 0x0a);
            address_space_lduw(b.io_as, kIoBar + 0x10, MEMTXATTRS_UNSPECIFIED, nullptr);
            uint16_t len = uint16_t(
                address_space_lduw(b.io_as, kIoBar + 0x10, MEMTXATTRS_UNSPECIFIED, nullptr));
            benchmark::DoNotOptimize(len);
            page = uint8_t(kRingStart + (page - kRingStart + kFramePages) % ring);
        }
        outb(b, 0x03, want);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(kFrame));
}
BENCHMARK(BM_SocketToNe2kPci)->UseRealTime();

void BM_SocketToCountingNic(benchmark::State &state)
{
    Bench &b = bench();
    for (auto _ : state) {
        const uint64_t want = b.counter->frames + kBurst;
        send_burst(b, b.count_link);
        if (!run_until([&] { return b.counter->frames >= want; })) {
            state.SkipWithError("a burst did not arrive");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(kFrame));
}
BENCHMARK(BM_SocketToCountingNic)->UseRealTime();

} // namespace
