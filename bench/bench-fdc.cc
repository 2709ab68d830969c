// The floppy controller's DMA road, in the bench process: READ of a whole
// 1.44 MB image (a raw file) track by track, 18 sectors per command by ISA
// DMA channel 2 into RAM, beside pread of the same file in track-sized
// pieces in the same run.  The controller's cost is what the first adds
// to the second.
//
// The image lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fio-job.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/block/fdc.h"
#include "hw/dma/i8257.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t IMAGE_SIZE = 1474560;
constexpr int TRACK = 18 * 512;
constexpr int TRACKS = 80;
constexpr uint16_t DOR = 0x3f2;
constexpr uint16_t MSR = 0x3f4;
constexpr uint16_t FIFO = 0x3f5;
constexpr hwaddr BUF = 0x10000;

// Cut to the format's size: the helper writes whole MiBs, and the
// geometry comes from the size.
const std::string &image()
{
    static std::string path = [] {
        std::string p = fio_job::data_file("zyva-bench-fdc.img", IMAGE_SIZE);
        if (truncate(p.c_str(), IMAGE_SIZE) != 0) {
            abort();
        }
        return p;
    }();
    return path;
}

void no_irq(void *, int, int) {}

// RAM at 0, the ISA bus with the 8257 pair and an "isa-fdc" whose drive A
// is the raw image.
void make_fdc_machine()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        zyva_mutex_lock_iothread();
        exec_memory_init();
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram_nomigrate(ram, nullptr, "bench-ram", 1 << 20, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, ram);
        ISABus *isa = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        isa_bus_irqs(isa, irq_allocate_array(no_irq, nullptr, ISA_NUM_IRQS));
        i8257_dma_init(isa, false);

        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", image().c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        monitor_add_blk(blk, "bench-fd", &error_abort);
        ISADevice *fdc = isa_create(isa, TYPE_ISA_FDC);
        zdev_prop_set_drive(DEVICE(fdc), "driveA", blk, &error_abort);
        zdev_realize_or_exit(DEVICE(fdc));
        cpu_outb(DOR, 0x00);
        cpu_outb(DOR, 0x1c);
        for (int i = 0; i < 4; i++) {
            cpu_outb(FIFO, 0x08);
            cpu_inb(FIFO);
            cpu_inb(FIFO);
        }
        return true;
    }();
    (void)done;
}

// One track into BUF by DMA; aborts on an abnormal end.
void read_track(int cyl, int head)
{
    cpu_outb(0x0a, 0x06);
    cpu_outb(0x0b, 0x46);
    cpu_outb(0x0c, 0);
    cpu_outb(0x04, uint8_t(BUF));
    cpu_outb(0x04, uint8_t(BUF >> 8));
    cpu_outb(0x81, uint8_t(BUF >> 16));
    cpu_outb(0x0c, 0);
    cpu_outb(0x05, uint8_t(TRACK - 1));
    cpu_outb(0x05, uint8_t((TRACK - 1) >> 8));
    cpu_outb(0x0a, 0x02);
    const uint8_t cmd[9] = {0x46, uint8_t(head << 2), uint8_t(cyl), uint8_t(head), 1, 2, 18, 0x1b,
                            0xff};
    for (uint8_t b : cmd) {
        cpu_outb(FIFO, b);
    }
    while (!(cpu_inb(MSR) & 0x80)) {
        aio_poll(zyva_get_aio_context(), false);
    }
    uint8_t res[7];
    for (uint8_t &b : res) {
        b = cpu_inb(FIFO);
    }
    if (res[0] & 0xc0) {
        fprintf(stderr, "READ of %d/%d ended with %02x %02x %02x\n", cyl, head, res[0], res[1],
                res[2]);
        abort();
    }
}

void BM_fdc_dma_read_image(benchmark::State &state)
{
    make_fdc_machine();
    for (auto _ : state) {
        for (int t = 0; t < TRACKS * 2; t++) {
            read_track(t / 2, t % 2);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * IMAGE_SIZE);
}
BENCHMARK(BM_fdc_dma_read_image);

void BM_pread_image(benchmark::State &state)
{
    int fd = open(image().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the image");
        return;
    }
    std::vector<uint8_t> buf(TRACK);
    for (auto _ : state) {
        for (int t = 0; t < TRACKS * 2; t++) {
            if (pread(fd, buf.data(), TRACK, off_t(t) * TRACK) != TRACK) {
                abort();
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * IMAGE_SIZE);
}
BENCHMARK(BM_pread_image);

} // namespace
