// The IDE road and the backend around it, in the bench process:
//
// - READ DMA and WRITE DMA of 256 sectors (one 128 KiB PRD table of 32
//   scattered 4 KiB pages) on a "piix3-ide" disk over a raw image
//   (threads, buffered), beside the same transfers on the disk's backend
//   alone and beside fio (psync, 128 KiB) on the same file in the same
//   run.  The goal is 80% of fio.
// - An asynchronous backend read on null-co (blk_aio_preadv, completed
//   through the event loop) beside the node path (bdrv_co_preadv in a
//   coroutine of its own).
// - iops-total=1000 on a backend over null-co, with reads kept waiting,
//   over 10 s of real clock: the counter "iops" should be within 5% of
//   1000 ("off_pct").
//
// The image (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench-smoke.h"
#include "fio-job.h"
#include "pci-bench-fixture.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/ide.h"
#include "hw/ide/internal.h"
#include "hw/ide/pci.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci_regs.h"
#include "hw/zdev-properties-system.h"
#include "sysemu/runstate.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/throttle.h"
#include "util/timer.h"

namespace {

constexpr int64_t FILE_SIZE = 256 << 20;
constexpr size_t XFER = 128 << 10;
constexpr uint16_t BASE = 0x1f0;
constexpr uint16_t BMDMA = 0xc000;
constexpr hwaddr PRD_TABLE = 0x1000;
constexpr hwaddr PAGES = 0x10000;
constexpr int PRD_ENTRIES = int(XFER / 4096);

const std::string &image()
{
    static std::string path = fio_job::data_file("zyva-bench-ide.img", FILE_SIZE);
    return path;
}

// The bench machine with the ISA lines of the legacy ports and a
// "piix3-ide" whose disk (ide.0, unit 0) is the raw image; BAR4 at BMDMA
// and bus mastering on.
void make_ide_machine()
{
    static bool done = [] {
        PCIBus *bus = pci_bench::root_bus();
        ISABus *isa = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        isa_bus_irqs(isa, irq_allocate_array(pci_bench::no_irq, nullptr, ISA_NUM_IRQS));

        DriveInfo *none[MAX_IDE_BUS * MAX_IDE_DEVS] = {};
        PCIDevice *ide = pci_piix3_ide_init(bus, none, PCI_DEVFN(1, 1));
        BlockBackend *blk = pci_bench::open_raw(image(), "threads", "bench-hd");
        Device *hd = zdev_create(&pci_ide_bus(ide, 0)->parent_obj, TYPE_IDE_HD);
        zdev_prop_set_drive(hd, "drive", blk, &error_abort);
        zdev_realize_or_exit(hd);
        zyva_run_machine_init_done_notifiers();

        pci_default_write_config(ide, PCI_BASE_ADDRESS_0 + 16, BMDMA | 1, 4);
        pci_default_write_config(ide, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
        // The table: every other page from PAGES.
        for (int i = 0; i < PRD_ENTRIES; i++) {
            uint32_t prd[2] = {uint32_t(PAGES + hwaddr(i) * 0x2000),
                               4096 | (i == PRD_ENTRIES - 1 ? 0x80000000u : 0)};
            cpu_physical_memory_rw(PRD_TABLE + hwaddr(i) * 8, reinterpret_cast<uint8_t *>(prd),
                                   sizeof(prd), true);
        }
        return true;
    }();
    (void)done;
}

// One READ DMA (0xc8) or WRITE DMA (0xca) of 256 sectors at lba, to its
// end: the bus master's interrupt bit.
void ide_dma(uint32_t lba, bool write)
{
    uint8_t dir = write ? 0 : BM_CMD_READ;
    cpu_outl(BMDMA + 4, uint32_t(PRD_TABLE));
    cpu_outb(BMDMA, dir);
    cpu_outb(BMDMA + 2, BM_STATUS_INT | BM_STATUS_ERROR);
    cpu_outb(BASE + 6, uint8_t(0xe0 | (lba >> 24)));
    cpu_outb(BASE + 2, 0);
    cpu_outb(BASE + 3, uint8_t(lba));
    cpu_outb(BASE + 4, uint8_t(lba >> 8));
    cpu_outb(BASE + 5, uint8_t(lba >> 16));
    cpu_outb(BASE + 7, write ? 0xca : 0xc8);
    cpu_outb(BMDMA, dir | BM_CMD_START);
    while (!(cpu_inb(BMDMA + 2) & BM_STATUS_INT)) {
        aio_poll(zyva_get_aio_context(), true);
    }
    cpu_outb(BMDMA, dir);
    if (cpu_inb(BASE + 7) & 0x01) {
        abort();
    }
    cpu_outb(BMDMA + 2, BM_STATUS_INT);
}

void transfer_done(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret < 0 ? ret : 1;
}

void BM_ide_dma(benchmark::State &state, bool write)
{
    make_ide_machine();
    uint32_t lba = 0;
    constexpr uint32_t sectors = uint32_t(FILE_SIZE / 512);
    for (auto _ : state) {
        ide_dma(lba, write);
        lba = (lba + XFER / 512) % sectors;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The same transfers on the disk's backend alone: 32 pieces of 4 KiB
// through blk_aio_preadv / blk_aio_pwritev.
void BM_backend_128k(benchmark::State &state, bool write)
{
    make_ide_machine();
    BlockBackend *blk = blk_by_name("bench-hd");
    std::vector<uint8_t> buf(XFER * 2);
    std::vector<struct iovec> iov(PRD_ENTRIES);
    for (int i = 0; i < PRD_ENTRIES; i++) {
        iov[size_t(i)] = {buf.data() + i * 0x2000, 4096};
    }
    IOVector qiov;
    zyva_iovec_init_external(&qiov, iov.data(), PRD_ENTRIES);
    int64_t offset = 0;
    for (auto _ : state) {
        int done = 0;
        if (write) {
            blk_aio_pwritev(blk, offset, &qiov, 0, transfer_done, &done);
        } else {
            blk_aio_preadv(blk, offset, &qiov, 0, transfer_done, &done);
        }
        while (!done) {
            aio_poll(zyva_get_aio_context(), true);
        }
        if (done < 0) {
            abort();
        }
        offset = (offset + int64_t(XFER)) % FILE_SIZE;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_fio_psync(benchmark::State &state, bool write)
{
    std::string args = "--filename=" + image() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=" + (write ? "write" : "read") + " --bs=" + std::to_string(XFER) +
                       " --ioengine=psync --iodepth=1 --numjobs=1 --direct=0 --invalidate=0" +
                       " --io_size=" + std::to_string(FILE_SIZE);
    fio_job::run(state, args, write, XFER);
}

const bool ide_registered = [] {
    for (bool write : {false, true}) {
        std::string what = write ? "write_128k" : "read_128k";
        benchmark::RegisterBenchmark(("zyva/ide/dma_" + what).c_str(), BM_ide_dma, write)
            ->UseRealTime()
            ->MinTime(bench_min_time(0.5));
        benchmark::RegisterBenchmark(("zyva/backend/" + what).c_str(), BM_backend_128k, write)
            ->UseRealTime()
            ->MinTime(bench_min_time(0.5));
        benchmark::RegisterBenchmark(("fio/psync/" + what).c_str(), BM_fio_psync, write)
            ->UseManualTime()
            ->Iterations(1);
    }
    return true;
}();

// ---- The asynchronous backend read and the node path on null-co ----

BlockBackend *null_backend()
{
    pci_bench::init_process();
    return blk_new_open("null-co://", nullptr, nullptr, 0, &error_abort);
}

void BM_backend_aio_read_null_4k(benchmark::State &state)
{
    BlockBackend *blk = null_backend();
    uint8_t buf[4096];
    struct iovec iov = {buf, sizeof(buf)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    for (auto _ : state) {
        int done = 0;
        blk_aio_preadv(blk, 0, &qiov, 0, transfer_done, &done);
        while (!done) {
            aio_poll(zyva_get_aio_context(), true);
        }
    }
    blk_unref(blk);
}
BENCHMARK(BM_backend_aio_read_null_4k);

const BlockChildRole bench_parent_role = {};

struct NodeRead {
    BlockChild *child;
    IOVector *qiov;
    int ret;
};

void node_read_co(void *opaque)
{
    auto *r = static_cast<NodeRead *>(opaque);
    r->ret = bdrv_co_preadv(r->child, 0, 4096, r->qiov, BlockRequestFlags(0));
}

void BM_node_co_read_null_4k(benchmark::State &state)
{
    BlockBackend *blk = null_backend();
    BlockNode *bs = blk_bs(blk);
    // The child takes a reference of its own.
    bdrv_ref(bs);
    BlockChild *child =
        bdrv_root_attach_child(bs, "bench", &bench_parent_role, BLK_PERM_CONSISTENT_READ,
                               BLK_PERM_ALL, nullptr, &error_abort);
    uint8_t buf[4096];
    struct iovec iov = {buf, sizeof(buf)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    NodeRead r = {child, &qiov, 0};
    for (auto _ : state) {
        zyva_coroutine_enter(zyva_coroutine_create(node_read_co, &r));
        benchmark::DoNotOptimize(r.ret);
    }
    bdrv_root_unref_child(child);
    blk_unref(blk);
}
BENCHMARK(BM_node_co_read_null_4k);

// ---- iops-total=1000 over 10 s of real clock ----

struct Reader {
    BlockBackend *blk;
    int64_t deadline;
    int64_t *completed;
    int *running;
};

void reader_co(void *opaque)
{
    auto *r = static_cast<Reader *>(opaque);
    uint8_t buf[512];
    while (zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) < r->deadline) {
        if (blk_pread(r->blk, 0, buf, sizeof(buf)) < 0) {
            abort();
        }
        (*r->completed)++;
    }
    (*r->running)--;
}

void BM_throttle_iops_total_1000(benchmark::State &state)
{
    BlockBackend *blk = null_backend();
    blk_io_limits_enable(blk, "bench-tg");
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1000;
    blk_set_io_limits(blk, &cfg);
    constexpr int readers = 8;
    for (auto _ : state) {
        int64_t completed = 0;
        int running = readers;
        int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
        Reader r[readers];
        for (Reader &one : r) {
            one = {blk, start + INT64_C(10000000000), &completed, &running};
            zyva_coroutine_enter(zyva_coroutine_create(reader_co, &one));
        }
        while (running) {
            aio_poll(zyva_get_aio_context(), true);
        }
        double secs = double(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start) / 1e9;
        double iops = double(completed) / secs;
        state.SetIterationTime(secs);
        state.counters["iops"] = iops;
        state.counters["off_pct"] = std::fabs(iops - 1000) / 10;
    }
    blk_io_limits_disable(blk);
    blk_unref(blk);
}
BENCHMARK(BM_throttle_iops_total_1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
