// The virtio block road in the bench process:
//
// - 4 KiB reads at random offsets, 32 kept in flight (each completion
//   publishes the next read), through a "virtio-blk-pci" whose data plane
//   runs in the I/O thread io0, over a raw image (io_uring, buffered),
//   driven as a modern driver through one queue of 128 entries; beside
//   fio (io_uring, depth 32, 4 KiB random reads) on the same file in the
//   same run.  The goal is 70% of fio.
// - Pop and push of a three-descriptor chain on a split queue in guest
//   RAM, beside walking the same three descriptors in a host array.
//
// The image (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>

#include "bench-smoke.h"
#include "fio-job.h"
#include "pci-bench-fixture.h"
#include "virtio-pci-bench.h"
#include "exec/cpu-common.h"
#include "hw/pci/pci_regs.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"

namespace {

using namespace virtio_bench;

constexpr int64_t FILE_SIZE = 256 << 20;
constexpr uint32_t XFER = 4096;
constexpr unsigned DEPTH = 32;
constexpr unsigned QUEUE_SIZE = 128;
constexpr hwaddr BAR = 0xfe000000;
constexpr hwaddr POP_BAR = 0xfd000000;
// The read queue's rings, headers and buffers.
constexpr hwaddr DESC = 0x1000;
constexpr hwaddr AVAIL = 0x1800;
constexpr hwaddr USED = 0x2000;
constexpr hwaddr HDRS = 0x3000;
constexpr hwaddr DATA = 0x100000;
// The pop-and-push device's ring and its chain.
constexpr hwaddr POP_DESC = 0x10000;
constexpr hwaddr POP_AVAIL = 0x10800;
constexpr hwaddr POP_USED = 0x11000;
constexpr hwaddr POP_BUF = 0x12000;

const std::string &image()
{
    static std::string path = fio_job::data_file("zyva-bench-virtio-blk.img", FILE_SIZE);
    return path;
}

// The notify address of queue 0 of a function whose BAR 4 is at BAR.
hwaddr notify_address(PCIDevice *dev)
{
    for (int at = dev->config[PCI_CAPABILITY_LIST]; at; at = dev->config[at + 1]) {
        if (dev->config[at] == PCI_CAP_ID_VNDR && dev->config[at + 3] == CAP_NOTIFY) {
            uint32_t offset = pci_get_long(dev->config + at + 8);
            uint32_t multiplier = pci_get_long(dev->config + at + 16);
            stw(BAR + Q_SELECT, 0);
            return BAR + offset +
                   hwaddr(address_space_lduw_le(&address_space_memory, BAR + Q_NOFF,
                                                MEMTXATTRS_UNSPECIFIED, nullptr)) *
                       multiplier;
        }
    }
    abort();
}

// A virtio-blk-pci on blk at slot, BAR 4 at bar and bus mastering on, as
// a modern driver without event index has set up queue 0 at desc.
PCIDevice *make_virtio_blk(BlockBackend *blk, int slot, IOThread *iothread, bool ioeventfd,
                           hwaddr desc, hwaddr avail, hwaddr used, hwaddr bar)
{
    PCIDevice *dev = pci_create(pci_bench::root_bus(), PCI_DEVFN(slot, 0), "virtio-blk-pci");
    zdev_prop_set_drive(&dev->zdev, "drive", blk, &error_abort);
    zdev_prop_set_bit(&dev->zdev, "ioeventfd", ioeventfd);
    if (iothread) {
        // As the link property stores it: with a reference of its own.
        Object *child = object_resolve_path_component(OBJECT(dev), "virtio-backend");
        object_ref(OBJECT(iothread));
        VIRTIO_BLK(child)->conf.iothread = OBJECT(iothread);
    }
    zdev_realize_or_exit(&dev->zdev);
    pci_default_write_config(dev, PCI_BASE_ADDRESS_0 + 16, uint32_t(bar), 4);
    pci_default_write_config(dev, PCI_BASE_ADDRESS_0 + 20, 0, 4);
    pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    stl(bar + GFSELECT, 0);
    stl(bar + GF, 0);
    stl(bar + GFSELECT, 1);
    stl(bar + GF, 1);
    stb(bar + STATUS, 0x0B);
    stw(bar + Q_SELECT, 0);
    stw(bar + Q_SIZE, QUEUE_SIZE);
    stl(bar + Q_DESCLO, uint32_t(desc));
    stl(bar + Q_AVAILLO, uint32_t(avail));
    stl(bar + Q_USEDLO, uint32_t(used));
    stw(bar + Q_ENABLE, 1);
    stb(bar + STATUS, 0x0F);
    return dev;
}

struct ReadDevice {
    PCIDevice *dev;
    hwaddr notify;
};

ReadDevice &read_device()
{
    static ReadDevice rd = [] {
        BlockBackend *blk = pci_bench::open_raw(image(), "native", "bench-virtio-hd");
        IOThread *io = iothread_create("io0", &error_abort);
        zyva_run_machine_init_done_notifiers();
        PCIDevice *dev = make_virtio_blk(blk, 3, io, true, DESC, AVAIL, USED, BAR);
        VirtioDevice *vdev = virtio_bus_get_device(&VIRTIO_PCI(dev)->bus);
        if (!VIRTIO_BLK(vdev)->dataplane_started || VIRTIO_BLK(vdev)->dataplane_disabled) {
            fprintf(stderr, "the data plane did not start\n");
            abort();
        }
        // Slot s: header, 4 KiB buffer, status; descriptors 3s..3s+2.
        for (unsigned s = 0; s < DEPTH; s++) {
            hwaddr hdr = HDRS + 32 * hwaddr(s);
            stl(hdr, 0);
            stl(hdr + 4, 0);
            put_desc(DESC, 3 * s, hdr, 16, DESC_F_NEXT, uint16_t(3 * s + 1));
            put_desc(DESC, 3 * s + 1, DATA + XFER * hwaddr(s), XFER, DESC_F_NEXT | DESC_F_WRITE,
                     uint16_t(3 * s + 2));
            put_desc(DESC, 3 * s + 2, hdr + 16, 1, DESC_F_WRITE, 0);
        }
        return ReadDevice{dev, notify_address(dev)};
    }();
    return rd;
}

// The driver's side of the read queue: what it published and what it has
// taken back from the used ring.  Between runs nothing is in flight.
struct ReadQueue {
    std::mt19937 rng{7};
    uint16_t published;
    uint16_t harvested;
};

// Publishes slot s as a read at a random block; the caller publishes the
// index.
void publish_read(ReadQueue &q, unsigned s)
{
    constexpr uint32_t blocks = uint32_t(FILE_SIZE / XFER);
    hwaddr hdr = HDRS + 32 * hwaddr(s);
    stq(hdr + 8, uint64_t(q.rng() % blocks) * (XFER / 512));
    stb(hdr + 16, 0xFF);
    stw(AVAIL + 4 + 2 * (q.published % QUEUE_SIZE), uint16_t(3 * s));
    q.published++;
}

// As a driver without event index: the index, then a notify unless the
// device asked for none.
void kick(const ReadDevice &rd, const ReadQueue &q)
{
    stw(AVAIL + 2, q.published);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!(ldw(USED) & VRING_USED_F_NO_NOTIFY)) {
        stw(rd.notify, 0);
    }
}

// Takes back every completed read, calling done(slot, status) for each;
// how many there were.
template <class Done> unsigned harvest(ReadQueue &q, Done done)
{
    uint16_t used = ldw(USED + 2);
    unsigned n = uint16_t(used - q.harvested);
    std::atomic_thread_fence(std::memory_order_acquire);
    for (; q.harvested != used; q.harvested++) {
        uint32_t head = address_space_ldl_le(&address_space_memory,
                                             USED + 4 + 8 * hwaddr(q.harvested % QUEUE_SIZE),
                                             MEMTXATTRS_UNSPECIFIED, nullptr);
        unsigned s = head / 3;
        done(s, address_space_ldub(&address_space_memory, HDRS + 32 * hwaddr(s) + 16,
                                   MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    return n;
}

// Keeps DEPTH reads in flight, as fio does: each completion publishes the
// next read in its slot.  An iteration is DEPTH completions.
void BM_virtio_blk_randread(benchmark::State &state)
{
    ReadDevice &rd = read_device();
    static ReadQueue q = [] {
        ReadQueue fresh;
        fresh.published = fresh.harvested = ldw(AVAIL + 2);
        return fresh;
    }();
    for (unsigned s = 0; s < DEPTH; s++) {
        publish_read(q, s);
    }
    kick(rd, q);
    bool failed = false;
    for (auto _ : state) {
        unsigned completed = 0;
        while (completed < DEPTH && !failed) {
            // Completions reach this thread through the guest notifier.
            main_loop_wait(false);
            unsigned n = harvest(q, [&](unsigned s, uint8_t status) {
                failed |= status != 0 || s >= DEPTH;
                publish_read(q, s % DEPTH);
            });
            if (n) {
                completed += n;
                kick(rd, q);
            }
        }
        if (failed) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    // The reads still in flight finish outside the measured time.
    while (q.harvested != q.published) {
        main_loop_wait(false);
        harvest(q, [](unsigned, uint8_t) {});
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER) * DEPTH);
    state.SetItemsProcessed(int64_t(state.iterations()) * DEPTH);
}
BENCHMARK(BM_virtio_blk_randread)
    ->Name("zyva/virtio-blk/iothread_randread_4k_qd32")
    ->UseRealTime()
    ->MinTime(bench_min_time(1.0));

void BM_fio_io_uring(benchmark::State &state)
{
    std::string args = "--filename=" + image() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=randread --bs=" + std::to_string(XFER) +
                       " --ioengine=io_uring --iodepth=32 --numjobs=1 --direct=0 --invalidate=0" +
                       " --io_size=" + std::to_string(FILE_SIZE * 2);
    fio_job::run(state, args, false, XFER);
}
BENCHMARK(BM_fio_io_uring)->Name("fio/io_uring/randread_4k_qd32")->UseManualTime()->Iterations(1);

// ---- A three-descriptor chain ----

// A device whose queue nobody serves but the benchmark: no host notifier,
// on a backend of its own.
VirtQueue *pop_queue()
{
    static VirtQueue *vq = [] {
        pci_bench::root_bus();
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "null-co");
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        monitor_add_blk(blk, "bench-virtio-null", &error_abort);
        PCIDevice *dev =
            make_virtio_blk(blk, 4, nullptr, false, POP_DESC, POP_AVAIL, POP_USED, POP_BAR);
        VirtioDevice *vdev = virtio_bus_get_device(&VIRTIO_PCI(dev)->bus);
        put_desc(POP_DESC, 0, POP_BUF, 16, DESC_F_NEXT, 1);
        put_desc(POP_DESC, 1, POP_BUF + 0x1000, 4096, DESC_F_NEXT | DESC_F_WRITE, 2);
        put_desc(POP_DESC, 2, POP_BUF + 16, 1, DESC_F_WRITE, 0);
        return virtio_queue_at(vdev, 0);
    }();
    return vq;
}

void BM_virtqueue_pop_push_3(benchmark::State &state)
{
    VirtQueue *vq = pop_queue();
    uint16_t published = ldw(POP_AVAIL + 2);
    for (auto _ : state) {
        stw(POP_AVAIL + 4 + 2 * (published % QUEUE_SIZE), 0);
        stw(POP_AVAIL + 2, ++published);
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) {
            state.SkipWithError("nothing popped");
            break;
        }
        benchmark::DoNotOptimize(elem->in_sg[0].iov_base);
        virtqueue_push(vq, elem, 1);
        g_free(elem);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_virtqueue_pop_push_3)->Name("zyva/virtqueue/pop_push_3_descriptors");

struct HostDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

void BM_host_array_3(benchmark::State &state)
{
    HostDesc table[3] = {{POP_BUF, 16, DESC_F_NEXT, 1},
                         {POP_BUF + 0x1000, 4096, DESC_F_NEXT | DESC_F_WRITE, 2},
                         {POP_BUF + 16, 1, DESC_F_WRITE, 0}};
    benchmark::DoNotOptimize(table);
    for (auto _ : state) {
        uint64_t sum = 0;
        unsigned i = 0;
        for (;;) {
            const HostDesc &d = table[i];
            sum += d.addr + d.len;
            if (!(d.flags & DESC_F_NEXT)) {
                break;
            }
            i = d.next;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_host_array_3)->Name("host/array/read_3_descriptors");

} // namespace
