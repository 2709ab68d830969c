// 64 KiB programmed into CFI flash by write-to-buffer (256 sequences of
// 256 bytes: 0xE8, the count, the data, 0xD0, each written back to a raw
// image when its last byte arrives) beside pwrite of the same 256-byte
// chunks to a host file, in the same run.  "flash_over_pwrite" is the
// flash's time per 64 KiB over pwrite's.
//
// The files live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fio-job.h"
#include "block/block-backend.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/block/pflash-cfi01.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace {

// Measures how long an emulated CFI flash takes to program data that lands in an image file,
// against writing the same pattern straight to another file. make_flash() builds the memory map
// and the flash once, after which program_by_buffer() drives it purely through guest-physical byte
// accesses. pwrite_chunks() is its host counterpart. Each benchmark times one of the two in its
// own loop, then count_ratio() runs both back to back, so the ratio doesn't depend on which
// benchmarks were selected.
constexpr hwaddr FLASH_BASE = 0xfff00000;
constexpr uint32_t SECTOR = 4096;
constexpr uint32_t BLOCKS = 256;
// 4096 * 256 is 1 MiB, which from 0xfff00000 ends exactly at 4 GiB. Both files are requested at
// this size, and a pass touches the first 64 KiB.
constexpr int64_t FLASH_SIZE = int64_t(SECTOR) * BLOCKS;
constexpr size_t TOTAL = 64 * 1024;
constexpr size_t CHUNK = 256;

const std::string &flash_image()
{
    static std::string path = fio_job::data_file("zyva-bench-pflash.img", FLASH_SIZE);
    return path;
}

const std::string &host_file()
{
    static std::string path = fio_job::data_file("zyva-bench-pflash-host.img", FLASH_SIZE);
    return path;
}

// Runs its setup once, however many benchmarks call it. The iothread lock taken here is not
// released on return, so the later flash accesses run with it held.
void make_flash()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        zyva_mutex_lock_iothread();
        exec_memory_init();
        ZDict *options = zdict_new();
        // A raw format layer over a plain host file, opened read-write so that programmed data can
        // be written back.
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", flash_image().c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        monitor_add_blk(blk, "bench-flash", &error_abort);
        pflash_cfi01_register(FLASH_BASE, nullptr, "bench.flash", FLASH_SIZE, blk, SECTOR, BLOCKS,
                              1, 0, 0, 0, 0, PFlashEndian::Little);
        return true;
    }();
    (void)done;
}

void flash_write(hwaddr addr, uint8_t v)
{
    address_space_write(&address_space_memory, FLASH_BASE + addr, MEMTXATTRS_UNSPECIFIED, &v, 1);
}

uint8_t flash_read(hwaddr addr)
{
    uint8_t v = 0;
    address_space_read_full(&address_space_memory, FLASH_BASE + addr, MEMTXATTRS_UNSPECIFIED, &v,
                            1);
    return v;
}

// One 64 KiB pass; false when the flash reported an error.
bool program_by_buffer(uint8_t fill)
{
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
        flash_write(off, 0xe8);
        // The device expects the count less one, so 256 bytes are announced as 0xff, which still
        // fits in the one-byte write.
        flash_write(off, uint8_t(CHUNK - 1));
        for (size_t i = 0; i < CHUNK; i++) {
            flash_write(off + i, uint8_t(fill + i));
        }
        flash_write(off, 0xd0);
    }
    // After a program command, reads return the status register, where bits 4 and 5 report program
    // and erase errors. It has to be read before 0xff puts the flash back in read-array mode,
    // where the same read would return data.
    const bool ok = (flash_read(0) & 0x30) == 0;
    flash_write(0, 0xff);
    return ok;
}

bool pwrite_chunks(int fd, uint8_t fill)
{
    uint8_t buf[CHUNK];
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
        for (size_t i = 0; i < CHUNK; i++) {
            buf[i] = uint8_t(fill + i);
        }
        // A short write counts as a failure too, since the pass would then have written less than
        // the flash did.
        if (pwrite(fd, buf, CHUNK, off_t(off)) != ssize_t(CHUNK)) {
            return false;
        }
    }
    return true;
}

// Takes the fastest of five passes to keep host noise out of the ratio. The pass number is the
// fill, so successive passes write different bytes.
template <class Pass> double best_ns(Pass pass)
{
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        pass(uint8_t(i));
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
}

// Both passes now, for the ratio.
void count_ratio(benchmark::State &state, int fd)
{
    const double flash = best_ns(program_by_buffer);
    const double host = best_ns([fd](uint8_t fill) { return pwrite_chunks(fd, fill); });
    state.counters["flash_over_pwrite"] = flash / host;
}

int open_host_file()
{
    // There is no O_CREAT, so the file must already exist when this runs.
    return open(host_file().c_str(), O_RDWR);
}

void BM_FlashWriteToBuffer64K(benchmark::State &state)
{
    make_flash();
    int fd = open_host_file();
    uint8_t fill = 0;
    for (auto _ : state) {
        // The fill grows by one per iteration and wraps after 255, so consecutive passes never
        // write identical data.
        if (!program_by_buffer(fill++)) {
            state.SkipWithError("the flash reported a program error");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
    count_ratio(state, fd);
    close(fd);
}
BENCHMARK(BM_FlashWriteToBuffer64K)->Unit(benchmark::kMillisecond);

void BM_Pwrite64K(benchmark::State &state)
{
    // The loop below needs only the host file, but count_ratio() also programs the flash.
    make_flash();
    int fd = open_host_file();
    uint8_t fill = 0;
    for (auto _ : state) {
        if (!pwrite_chunks(fd, fill++)) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
    count_ratio(state, fd);
    close(fd);
}
BENCHMARK(BM_Pwrite64K)->Unit(benchmark::kMillisecond);

} // namespace
