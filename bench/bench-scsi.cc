// SCSI READ(10) of 128 KiB on a "scsi-hd" over a raw image (threads,
// buffered), through the test host adapter of the SCSI tests (no
// scatter-gather list: one 128 KiB chunk per command), beside fio (psync,
// 128 KiB) on the same file in the same run.
//
// The image (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <string>

#include "bench-smoke.h"
#include "fio-job.h"
#include "scsi-bench-disk.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "exec/cpu-common.h"
#include "hw/scsi/scsi-disk.h"
#include "hw/scsi/scsi-test-hba.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace {

// Both sizes are whole numbers of 512-byte blocks, and XFER divides FILE_SIZE: 2048 commands of
// 256 blocks cover the image exactly.
constexpr int64_t FILE_SIZE = 256 << 20;
constexpr size_t XFER = 128 << 10;

const std::string &image()
{
    static std::string path = fio_job::data_file("zyva-bench-scsi.img", FILE_SIZE);
    return path;
}

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so the static initialiser does the one-time setup on the first call and later calls get
// the same disk. The iothread lock taken here is still held on return, and the polling in
// BM_scsi_read10 runs under it.
SCSIDevice *make_scsi_disk()
{
    static SCSIDevice *disk = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        zyva_mutex_lock_iothread();
        exec_memory_init();
        ScsiTestHba *hba = scsi_test_hba_new();
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", image().c_str());
        zdict_put_str(options, "file.aio", "threads");
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        monitor_add_blk(blk, "bench-scsi-hd", &error_abort);
        return scsi_bench::test_hba_disk(hba, blk);
    }();
    return disk;
}

void BM_scsi_read10(benchmark::State &state)
{
    SCSIDevice *d = make_scsi_disk();
    uint32_t lba = 0;
    constexpr uint32_t blocks = uint32_t(FILE_SIZE / 512);
    constexpr uint16_t count = uint16_t(XFER / 512);
    for (auto _ : state) {
        TestReq t;
        t.in.reserve(XFER);
        // The CDB holds the LBA and the length big-endian, in blocks: 256 blocks go out as the
        // bytes 1, 0.
        scsi_test_start(d, &t,
                        {READ_10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                         uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count), 0});
        // The request lives on this stack frame, so the loop must not leave it before done is set.
        // The blocking poll sleeps until there is an event to handle.
        while (!t.done) {
            aio_poll(zyva_get_aio_context(), true);
        }
        if (t.status != GOOD) {
            state.SkipWithError("READ(10) failed");
            break;
        }
        // The last read starts at block 524032; adding 256 gives 524288, which wraps to 0, so no
        // read crosses the image's end.
        lba = (lba + count) % blocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XFER));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// Wall time, because the CPU time of this thread would leave out its sleep in aio_poll.
BENCHMARK(BM_scsi_read10)->Name("zyva/scsi/read10_128k")->UseRealTime()->MinTime(bench_min_time(0.5));

void BM_fio_psync(benchmark::State &state)
{
    // Buffered and without dropping cached pages first, to match the disk's buffered reads; one
    // pass over the file.
    std::string args = "--filename=" + image() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=read --bs=" + std::to_string(XFER) +
                       " --ioengine=psync --iodepth=1 --numjobs=1 --direct=0 --invalidate=0" +
                       " --io_size=" + std::to_string(FILE_SIZE);
    fio_job::run(state, args, false, XFER);
}
BENCHMARK(BM_fio_psync)->Name("fio/psync/read_128k")->UseManualTime()->Iterations(1);

} // namespace
