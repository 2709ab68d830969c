// Native command queuing on an "ich9-ahci" disk over a raw image (io_uring,
// buffered), in the bench process: batches of 32 READ FPDMA QUEUED of
// 64 KiB at random offsets, all 32 tags in flight, beside fio (io_uring,
// depth 32, 64 KiB random reads) on the same file in the same run.  The
// goal is 70% of fio.
//
// The image (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench-smoke.h"
#include "fio-job.h"
#include "pci-bench-fixture.h"
#include "exec/cpu-common.h"
#include "hw/ide/ahci.h"
#include "hw/pci/pci_regs.h"
#include "hw/zdev-properties-system.h"
#include "sysemu/runstate.h"

namespace {

// Plays a guest driver's part against an emulated AHCI controller to time its queued reads. The
// first call builds the machine, writes the command headers and tables to guest RAM and starts
// port 0; later calls reuse all of it. Each iteration then rewrites only the 32 command FISes,
// issues every tag with two register writes and runs the event loop until no tag is outstanding.
constexpr int64_t FILE_SIZE = 256 << 20;
constexpr size_t XFER = 64 << 10;
constexpr int TAGS = 32;
constexpr hwaddr ABAR = 0xfeb00000;
constexpr hwaddr CLB = 0x1000;
constexpr hwaddr FB = 0x2000;
// Tables lie 0x100 apart, so tag 31's starts at 0x11f00, below DATA; the data buffers fill
// 0x100000 to 0x300000. These regions must not overlap.
constexpr hwaddr CT = 0x10000;
constexpr hwaddr DATA = 0x100000;

const std::string &image()
{
    static std::string path = fio_job::data_file("zyva-bench-ahci.img", FILE_SIZE);
    return path;
}

void stl(hwaddr a, uint32_t v)
{
    address_space_stl_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}
uint32_t ldl(hwaddr a)
{
    return address_space_ldl_le(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr);
}
void pset(int r, uint32_t v)
{
    stl(ABAR + 0x100 + 4 * hwaddr(r), v);
}
uint32_t preg(int r)
{
    return ldl(ABAR + 0x100 + 4 * hwaddr(r));
}

// The bench machine with an "ich9-ahci" whose port 0 holds the image; the
// port's engines run.
void make_ahci_machine()
{
    static bool done = [] {
        PCIDevice *dev = pci_create_simple(pci_bench::root_bus(), PCI_DEVFN(2, 0), TYPE_ICH9_AHCI);
        BlockBackend *blk = pci_bench::open_raw(image(), "native", "bench-ahci-hd");
        Device *hd = zdev_create(&ICH9_AHCI(dev)->ahci.dev[0].port.parent_obj, TYPE_IDE_HD);
        zdev_prop_set_drive(hd, "drive", blk, &error_abort);
        zdev_realize_or_exit(hd);
        zyva_run_machine_init_done_notifiers();
        // The BAR and the command register are written after the reset, so that it cannot undo
        // them; the port registers below answer at ABAR only once both are set.
        device_reset(DEVICE(dev));
        pci_default_write_config(dev, PCI_BASE_ADDRESS_0 + 20, uint32_t(ABAR), 4);
        pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        for (int tag = 0; tag < TAGS; tag++) {
            hwaddr h = CLB + 32 * hwaddr(tag);
            hwaddr t = CT + 0x100 * hwaddr(tag);
            // A command FIS of 5 dwords (the 20 bytes written per read) and one PRDT entry. Only
            // low address halves are written, as everything lies below 4 GiB.
            stl(h, 5 | 1u << 16);
            stl(h + 8, uint32_t(t));
            stl(t + 0x80, uint32_t(DATA + XFER * hwaddr(tag)));
            stl(t + 0x8c, uint32_t(XFER - 1));
        }
        pset(AHCI_PORT_REG_LST_ADDR, uint32_t(CLB));
        pset(AHCI_PORT_REG_FIS_ADDR, uint32_t(FB));
        // Starting comes last, because the engines use the list and FIS addresses set just above.
        pset(AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
        return true;
    }();
    (void)done;
}

void BM_ahci_ncq_read(benchmark::State &state)
{
    make_ahci_machine();
    std::mt19937 rng(7);
    constexpr uint32_t blocks = uint32_t(FILE_SIZE / XFER);
    for (auto _ : state) {
        for (int tag = 0; tag < TAGS; tag++) {
            // 64 KiB is 128 sectors: with 4096 blocks the largest LBA is 4095 * 128 = 524160, and
            // that read ends exactly at the image's end.
            uint64_t lba = uint64_t(rng() % blocks) * (XFER / 512);
            // A queued read carries its sector count in the feature bytes (128, high byte 0) and
            // its tag in bits 7:3 of the count byte, so tag 5 gives 40.
            uint8_t fis[20] = {0x27,
                               0x80,
                               READ_FPDMA_QUEUED,
                               uint8_t(XFER / 512),
                               uint8_t(lba),
                               uint8_t(lba >> 8),
                               uint8_t(lba >> 16),
                               0x40,
                               uint8_t(lba >> 24),
                               0,
                               0,
                               uint8_t((XFER / 512) >> 8),
                               uint8_t(tag << 3)};
            cpu_physical_memory_rw(CT + 0x100 * hwaddr(tag), fis, sizeof(fis), true);
        }
        // A tag's SACT bit must be set before CI issues it; the bits clear as reads complete, so
        // zero ends the batch.
        pset(AHCI_PORT_REG_SCR_ACT, 0xffffffff);
        pset(AHCI_PORT_REG_CMD_ISSUE, 0xffffffff);
        while (preg(AHCI_PORT_REG_SCR_ACT)) {
            aio_poll(zyva_get_aio_context(), true);
        }
        if (preg(AHCI_PORT_REG_SCR_ERR)) {
            state.SkipWithError("a queued read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER) * TAGS);
    state.SetItemsProcessed(int64_t(state.iterations()) * TAGS);
}
BENCHMARK(BM_ahci_ncq_read)->Name("zyva/ahci/ncq_randread_64k_qd32")->UseRealTime()->MinTime(bench_min_time(1.0));

void BM_fio_io_uring(benchmark::State &state)
{
    std::string args = "--filename=" + image() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=randread --bs=" + std::to_string(XFER) +
                       " --ioengine=io_uring --iodepth=32 --numjobs=1 --direct=0 --invalidate=0" +
                       " --io_size=" + std::to_string(FILE_SIZE * 2);
    fio_job::run(state, args, false, XFER);
}
BENCHMARK(BM_fio_io_uring)->Name("fio/io_uring/randread_64k_qd32")->UseManualTime()->Iterations(1);

} // namespace
