// The virtio SCSI road in the bench process:
//
// - READ(10) of 128 KiB, one at a time, through a "virtio-scsi-pci" whose
//   data plane runs in the I/O thread io0, to a "scsi-hd" over a raw image
//   (native, buffered), driven as a modern driver that polls its used ring
//   through command queue 2; beside fio (psync, 128 KiB) on the same file
//   in the same run.  The goal is 70% of fio.
// - 32 TEST UNIT READY commands a kick on a "scsi-hd" over null-co through
//   an adapter served on the main loop, beside the same 32 requests sent
//   to the SCSI layer directly by the SCSI tests' host adapter: the
//   adapter's own cost.
//
// The image (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "bench-smoke.h"
#include "fio-job.h"
#include "scsi-bench-disk.h"
#include "virtio-pci-bench.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pci_regs.h"
#include "hw/scsi/scsi-disk.h"
#include "hw/scsi/scsi-test-hba.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-scsi.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace {

using namespace virtio_bench;

constexpr int64_t FILE_SIZE = 256 << 20;
constexpr uint32_t XFER = 128 << 10;
constexpr unsigned BATCH = 32;
constexpr unsigned QUEUE_SIZE = 128;
constexpr int CMD_QUEUE = 2;
constexpr uint32_t CMD_HDR = 51;
constexpr uint32_t CMD_RESP = 108;
constexpr unsigned SPIN_BEFORE_WAIT = 20000;
constexpr int64_t POLL_MAX_NS = 32768;
constexpr uint16_t USED_F_NO_NOTIFY = 1;
constexpr uint16_t AVAIL_F_NO_INTERRUPT = 1;

// Where one adapter's queues, headers and buffers live.
struct Layout {
    hwaddr bar;
    hwaddr queues; // queue n at queues + 0x4000 n
    hwaddr hdrs;   // command s at hdrs + 0x80 s
    hwaddr resps;  // its response at resps + 0x80 s
    hwaddr data;
    hwaddr desc(int n) const { return queues + 0x4000 * hwaddr(n); }
    hwaddr avail(int n) const { return desc(n) + 0x800; }
    hwaddr used(int n) const { return desc(n) + 0x1000; }
};

constexpr Layout READ_LAYOUT = {0xfe000000, 0x10000, 0x20000, 0x28000, 0x100000};
constexpr Layout TUR_LAYOUT = {0xfd000000, 0x40000, 0x50000, 0x58000, 0};

const std::string &image()
{
    static std::string path = fio_job::data_file("zyva-bench-virtio-scsi.img", FILE_SIZE);
    return path;
}

void no_irq(void *, int, int) {}

int bench_map_irq(PCIDevice *, int pin)
{
    return pin;
}

#define TYPE_BENCH_VIRTIO_HOST "bench-virtio-scsi-host"

const TypeRegistration bench_host_type = {
    .name = TYPE_BENCH_VIRTIO_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIHostBridge),
};

void init_machine()
{
    module_call_init(MODULE_INIT_ZOM);
    type_register_static(&bench_host_type);
    zyva_init_main_loop(&error_abort);
    bdrv_init();
    zyva_mutex_lock_iothread();
    exec_memory_init();
    auto *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(ram, nullptr, "bench-ram", 8 << 20, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0, ram);
    zyva_run_machine_init_done_notifiers();
}

PCIBus *machine_bus()
{
    static PCIBus *bus = [] {
        init_machine();
        auto *host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_BENCH_VIRTIO_HOST));
        PCIBus *b = pci_register_root_bus(DEVICE(host), nullptr, no_irq, bench_map_irq, nullptr,
                                          get_system_memory(), get_system_io(), 0, 4, TYPE_PCI_BUS);
        host->bus = b;
        zdev_realize_or_exit(DEVICE(host));
        return b;
    }();
    return bus;
}

BlockBackend *open_backend(ZDict *options, const char *name)
{
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    monitor_add_blk(blk, name, &error_abort);
    return blk;
}

// The notify address of queue n of a function whose BAR 4 is at bar.
hwaddr notify_address(PCIDevice *dev, hwaddr bar, int n)
{
    for (int at = dev->config[PCI_CAPABILITY_LIST]; at; at = dev->config[at + 1]) {
        if (dev->config[at] == PCI_CAP_ID_VNDR && dev->config[at + 3] == CAP_NOTIFY) {
            uint32_t offset = pci_get_long(dev->config + at + 8);
            uint32_t multiplier = pci_get_long(dev->config + at + 16);
            stw(bar + Q_SELECT, uint16_t(n));
            return bar + offset + hwaddr(ldw(bar + Q_NOFF)) * multiplier;
        }
    }
    abort();
}

struct Adapter {
    PCIDevice *dev;
    VirtioScsi *s;
    SCSIDevice *disk;
    hwaddr notify;
    // A polling driver: interrupts off, the main loop only looked at.
    bool polled = false;
};

// A virtio-scsi-pci at slot with a scsi-hd on blk at target 0, as a modern
// driver without event index has set up its three queues at l.
Adapter make_adapter(const Layout &l, BlockBackend *blk, int slot, IOThread *iothread,
                     bool ioeventfd)
{
    PCIDevice *dev = pci_create(machine_bus(), PCI_DEVFN(slot, 0), "virtio-scsi-pci");
    zdev_prop_set_bit(&dev->zdev, "ioeventfd", ioeventfd);
    if (iothread) {
        // As the link property stores it: with a reference of its own.
        Object *child = object_resolve_path_component(OBJECT(dev), "virtio-backend");
        object_ref(OBJECT(iothread));
        VIRTIO_SCSI(child)->parent_obj.conf.iothread = OBJECT(iothread);
    }
    zdev_realize_or_exit(&dev->zdev);
    VirtioScsi *s = VIRTIO_SCSI(virtio_bus_get_device(&VIRTIO_PCI(dev)->bus));
    Device *d = zdev_create(&s->bus.parent_obj, TYPE_SCSI_HD);
    zdev_prop_set_drive(d, "drive", blk, &error_abort);
    zdev_prop_set_uint32(d, "scsi-id", 0);
    zdev_realize_or_exit(d);
    device_reset(d);
    pci_default_write_config(dev, PCI_BASE_ADDRESS_0 + 16, uint32_t(l.bar), 4);
    pci_default_write_config(dev, PCI_BASE_ADDRESS_0 + 20, 0, 4);
    pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    stl(l.bar + GFSELECT, 0);
    stl(l.bar + GF, 0);
    stl(l.bar + GFSELECT, 1);
    stl(l.bar + GF, 1);
    stb(l.bar + STATUS, 0x0B);
    for (int n = 0; n <= CMD_QUEUE; n++) {
        stw(l.bar + Q_SELECT, uint16_t(n));
        stw(l.bar + Q_SIZE, QUEUE_SIZE);
        stl(l.bar + Q_DESCLO, uint32_t(l.desc(n)));
        stl(l.bar + Q_AVAILLO, uint32_t(l.avail(n)));
        stl(l.bar + Q_USEDLO, uint32_t(l.used(n)));
        stw(l.bar + Q_ENABLE, 1);
    }
    stb(l.bar + STATUS, 0x0F);
    return {dev, s, SCSI_DEVICE(d), notify_address(dev, l.bar, CMD_QUEUE)};
}

// Command s: its header for target 0 with the CDB, and its descriptors
// 3s (header) and 3s + 1 (response), then 3s + 2 for data when data_len.
void put_command(const Layout &l, unsigned s, std::initializer_list<uint8_t> cdb, uint32_t data_len)
{
    hwaddr hdr = l.hdrs + 0x80 * hwaddr(s);
    // Built in place and stored at once, as a guest driver fills it.
    uint8_t bytes[CMD_HDR] = {};
    bytes[0] = 1;
    uint64_t tag = s + 1;
    memcpy(bytes + 8, &tag, sizeof(tag));
    std::copy(cdb.begin(), cdb.end(), bytes + 19);
    address_space_write(&address_space_memory, hdr, MEMTXATTRS_UNSPECIFIED, bytes, CMD_HDR);
    unsigned d = 3 * s;
    hwaddr resp = l.resps + 0x80 * hwaddr(s);
    put_desc(l.desc(CMD_QUEUE), d, hdr, CMD_HDR, DESC_F_NEXT, uint16_t(d + 1));
    put_desc(l.desc(CMD_QUEUE), d + 1, resp, CMD_RESP,
             uint16_t(DESC_F_WRITE | (data_len ? DESC_F_NEXT : 0)), uint16_t(d + 2));
    if (data_len) {
        put_desc(l.desc(CMD_QUEUE), d + 2, l.data, data_len, DESC_F_WRITE, 0);
    }
}

// Publishes commands 0..count-1, kicks once and waits for them; whether
// each answered OK with GOOD.
bool run_commands(const Layout &l, const Adapter &a, unsigned count)
{
    uint16_t published = ldw(l.avail(CMD_QUEUE) + 2);
    for (unsigned s = 0; s < count; s++) {
        stb(l.resps + 0x80 * hwaddr(s) + 11, 0xFF);
        stw(l.avail(CMD_QUEUE) + 4 + 2 * (published % QUEUE_SIZE), uint16_t(3 * s));
        published++;
    }
    stw(l.avail(CMD_QUEUE) + 2, published);
    // As a guest driver does, no kick while the device says it polls.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!(ldw(l.used(CMD_QUEUE)) & USED_F_NO_NOTIFY)) {
        stw(a.notify, CMD_QUEUE);
    }
    // Completions in the I/O thread show in the used ring.  An interrupt
    // driven driver lets the main loop run when they are slow to come (their
    // guest notifier wakes it); a polling one only looks at it now and then.
    for (unsigned spin = 0; ldw(l.used(CMD_QUEUE) + 2) != published; spin++) {
        if (a.polled && spin % SPIN_BEFORE_WAIT == SPIN_BEFORE_WAIT - 1) {
            main_loop_wait(true);
        } else if (!a.polled && spin > SPIN_BEFORE_WAIT) {
            main_loop_wait(false);
        } else {
            // As a spinning guest CPU does: leave the core's other thread
            // its share.
            __builtin_ia32_pause();
        }
    }
    bool ok = true;
    for (unsigned s = 0; s < count; s++) {
        hwaddr resp = l.resps + 0x80 * hwaddr(s);
        ok &= ldb(resp + 11) == VIRTIO_SCSI_S_OK && ldb(resp + 10) == GOOD;
    }
    return ok;
}

Adapter &read_adapter()
{
    static Adapter a = [] {
        machine_bus();
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", image().c_str());
        zdict_put_str(options, "file.aio", "native");
        BlockBackend *blk = open_backend(options, "bench-virtio-scsi-hd");
        IOThread *io = iothread_create("io0", &error_abort);
        // A latency-minded set-up: the I/O thread polls the queue for up
        // to 32 us before it sleeps.
        object_property_set_int(OBJECT(io), POLL_MAX_NS, "poll-max-ns", &error_abort);
        Adapter ad = make_adapter(READ_LAYOUT, blk, 3, io, true);
        ad.polled = true;
        stw(READ_LAYOUT.avail(CMD_QUEUE), AVAIL_F_NO_INTERRUPT);
        if (!ad.s->dataplane_started || ad.s->dataplane_fenced) {
            fprintf(stderr, "the data plane did not start\n");
            abort();
        }
        // The unit attention of the reset.
        put_command(READ_LAYOUT, 0, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0);
        run_commands(READ_LAYOUT, ad, 1);
        return ad;
    }();
    return a;
}

void BM_virtio_scsi_read10(benchmark::State &state)
{
    Adapter &a = read_adapter();
    uint32_t lba = 0;
    constexpr uint32_t blocks = uint32_t(FILE_SIZE / 512);
    constexpr uint16_t count = uint16_t(XFER / 512);
    for (auto _ : state) {
        put_command(READ_LAYOUT, 0,
                    {READ_10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                     uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count), 0},
                    XFER);
        if (!run_commands(READ_LAYOUT, a, 1)) {
            state.SkipWithError("READ(10) failed");
            break;
        }
        lba = (lba + count) % blocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_virtio_scsi_read10)
    ->Name("zyva/virtio-scsi/iothread_read10_128k")
    ->UseRealTime()
    ->MinTime(bench_min_time(0.5));

void BM_fio_psync(benchmark::State &state)
{
    std::string args = "--filename=" + image() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=read --bs=" + std::to_string(XFER) +
                       " --ioengine=psync --iodepth=1 --numjobs=1 --direct=0 --invalidate=0" +
                       // Several passes, so the figure spans as long a stretch
                       // of a busy machine as the device's does.
                       " --io_size=" + std::to_string(8 * FILE_SIZE);
    fio_job::run(state, args, false, XFER);
}
BENCHMARK(BM_fio_psync)->Name("fio/psync/read_128k")->UseManualTime()->Iterations(1);

// ---- 32 TEST UNIT READY a kick ----

Adapter &tur_adapter()
{
    static Adapter a = [] {
        machine_bus();
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "null-co");
        BlockBackend *blk = open_backend(options, "bench-virtio-scsi-null");
        Adapter ad = make_adapter(TUR_LAYOUT, blk, 4, nullptr, false);
        for (unsigned s = 0; s < BATCH; s++) {
            put_command(TUR_LAYOUT, s, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0);
        }
        // The first takes the unit attention of the reset.
        run_commands(TUR_LAYOUT, ad, 1);
        return ad;
    }();
    return a;
}

void BM_virtio_scsi_tur32(benchmark::State &state)
{
    Adapter &a = tur_adapter();
    for (auto _ : state) {
        if (!run_commands(TUR_LAYOUT, a, BATCH)) {
            state.SkipWithError("TEST UNIT READY failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}
BENCHMARK(BM_virtio_scsi_tur32)->Name("zyva/virtio-scsi/tur_32_per_kick");

SCSIDevice *hba_disk()
{
    static SCSIDevice *disk = [] {
        machine_bus();
        ScsiTestHba *hba = scsi_test_hba_new(true);
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "null-co");
        BlockBackend *blk = open_backend(options, "bench-scsi-hba-null");
        return scsi_bench::test_hba_disk(hba, blk);
    }();
    return disk;
}

void BM_scsi_layer_tur32(benchmark::State &state)
{
    SCSIDevice *d = hba_disk();
    TestReq reqs[BATCH];
    for (auto _ : state) {
        bool ok = true;
        for (TestReq &t : reqs) {
            t = TestReq{};
            scsi_test_start(d, &t, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
            ok &= t.done && t.status == GOOD;
        }
        if (!ok) {
            state.SkipWithError("TEST UNIT READY failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}
BENCHMARK(BM_scsi_layer_tur32)->Name("zyva/scsi-test-hba/tur_32");

} // namespace
