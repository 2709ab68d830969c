// Block jobs over host files, each beside its baseline in the same run:
// a full mirror (to ready, then complete) and a full backup of a 1 GiB raw
// image (64 MiB in the test build's smoke run), unlimited, beside dd
// copying the same file with the job's own block size (1 MiB for mirror, the 64 KiB cluster for backup); the goal
// is 80% of dd.  Every copy starts from a fresh target with the source in
// the page cache; each backup also runs a dd copy beside it, so that its
// pct_of_dd compares copies made under the same host load.  A backup at 10 MiB/s reports the rate it held (goal:
// within 10%).  4 KiB random writes to the source while a backup runs
// (each first write to a cluster copies it out first) beside the same
// writes without a job.
//
// The files live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/blockjob.h"
#include "bench-smoke.h"
#include "fio-job.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t MIB = 1 << 20;

// 1 GiB; 64 MiB in the test build's smoke run, still past the limited
// backup's 40 MiB span.
int64_t image_size()
{
    return bench_smoke() ? 64 * MIB : int64_t(1) << 30;
}

using Clock = std::chrono::steady_clock;

const std::string &source_file()
{
    static std::string path = fio_job::data_file("zyva-bench-jobs-src.img", image_size());
    return path;
}

std::string target_file()
{
    const char *dir = getenv("BENCH_DIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/zyva-bench-jobs-dst.img";
}

void init_once()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

// A fresh target of the image's size; the write-back of the run before
// ends first, so that no run pays for another's.
void fresh_target()
{
    const std::string t = target_file();
    unlink(t.c_str());
    int fd = open(t.c_str(), O_WRONLY | O_CREAT, 0644);
    (void)!ftruncate(fd, image_size());
    close(fd);
    sync();
}

BlockNode *open_raw(const std::string &path, const char *name)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "raw");
    zdict_put_str(options, "node-name", name);
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", path.c_str());
    if (const char *aio = getenv("BENCH_AIO")) {
        zdict_put_str(options, "file.aio", aio);
    }
    return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

template <typename P> void run_until(P pred)
{
    while (!pred()) {
        aio_poll(zyva_get_aio_context(), true);
    }
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the whole source, so that every copy, dd's or a job's, starts
// with it in the page cache whatever ran on the host before.
void warm_source()
{
    int fd = open(source_file().c_str(), O_RDONLY);
    std::vector<uint8_t> buf(MIB);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

// One dd copy of the source into a fresh target: seconds until the copy
// is in the page cache or, with to_disk, on disk (dd's fsync); negative
// when dd failed.
double dd_copy(const char *bs, bool to_disk)
{
    const std::string cmd = "dd if=" + source_file() + " of=" + target_file() + " bs=" + bs +
                            " conv=notrunc status=none";
    fresh_target();
    warm_source();
    auto start = Clock::now();
    if (system(cmd.c_str()) != 0) {
        return -1;
    }
    if (to_disk) {
        int fd = open(target_file().c_str(), O_WRONLY);
        fsync(fd);
        close(fd);
    }
    return seconds_since(start);
}

// With range(0) set the copy is timed until it is on disk, else until it
// is in the page cache.
void run_dd(benchmark::State &state, const char *bs)
{
    for (auto _ : state) {
        const double t = dd_copy(bs, state.range(0) != 0);
        if (t < 0) {
            state.SkipWithError("dd failed");
            return;
        }
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * image_size());
}

void BM_dd_1m(benchmark::State &state)
{
    run_dd(state, "1M");
}

void BM_dd_64k(benchmark::State &state)
{
    run_dd(state, "64K");
}

void BM_mirror(benchmark::State &state)
{
    init_once();
    source_file();
    for (auto _ : state) {
        fresh_target();
        warm_source();
        BlockNode *src = open_raw(source_file(), "src");
        BlockNode *dst = open_raw(target_file(), "dst");
        auto start = Clock::now();
        zmp_blockdev_mirror(true, "m", "src", "dst", false, nullptr, MIRROR_SYNC_MODE_FULL, false,
                            0, false, 0, false, 0, false, BLOCKDEV_ON_ERROR_REPORT, false,
                            BLOCKDEV_ON_ERROR_REPORT, false, nullptr, &error_abort);
        run_until([] { return block_job_find("m")->ready; });
        zmp_block_job_complete("m", &error_abort);
        run_until([] { return block_job_find("m") == nullptr; });
        state.SetIterationTime(seconds_since(start));
        bdrv_unref(src);
        bdrv_unref(dst);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * image_size());
}

BlockdevBackup backup_args(int64_t speed)
{
    BlockdevBackup b = {};
    b.has_job_id = true;
    b.job_id = const_cast<char *>("b");
    b.device = const_cast<char *>("src");
    b.target = const_cast<char *>("dst");
    b.sync = MIRROR_SYNC_MODE_FULL;
    b.has_speed = speed != 0;
    b.speed = speed;
    return b;
}

// One full backup into a fresh target, timed as dd_copy times its copy:
// to the page cache, or with to_disk until the target is flushed (the job
// does not flush it itself).
double backup_copy(bool to_disk)
{
    fresh_target();
    warm_source();
    BlockNode *src = open_raw(source_file(), "src");
    BlockNode *dst = open_raw(target_file(), "dst");
    BlockdevBackup b = backup_args(0);
    auto start = Clock::now();
    zmp_blockdev_backup(&b, &error_abort);
    run_until([] { return block_job_find("b") == nullptr; });
    if (to_disk) {
        bdrv_flush(dst);
    }
    const double t = seconds_since(start);
    bdrv_unref(src);
    bdrv_unref(dst);
    return t;
}

// Each backup has a dd copy with the job's cluster size beside it, run
// before and after it in turn, so that the two meet the same load on a
// shared host; pct_of_dd is dd's time over the job's.
void BM_backup(benchmark::State &state)
{
    init_once();
    source_file();
    const bool to_disk = state.range(0) != 0;
    double job_total = 0, dd_total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const bool dd_first = n++ % 2 == 0;
        const double dd_before = dd_first ? dd_copy("64K", to_disk) : 0;
        const double t = backup_copy(to_disk);
        const double dd = dd_first ? dd_before : dd_copy("64K", to_disk);
        if (dd < 0) {
            state.SkipWithError("dd failed");
            return;
        }
        state.SetIterationTime(t);
        job_total += t;
        dd_total += dd;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * image_size());
    state.counters["pct_of_dd"] = 100.0 * dd_total / job_total;
}

// The rate a backup limited to 10 MiB/s holds over its first 40 MiB.
void BM_backup_10mib_limit(benchmark::State &state)
{
    init_once();
    source_file();
    constexpr int64_t LIMIT = 10 * MIB;
    constexpr int64_t SPAN = 40 * MIB;
    double rate = 0;
    for (auto _ : state) {
        fresh_target();
        BlockNode *src = open_raw(source_file(), "src");
        BlockNode *dst = open_raw(target_file(), "dst");
        BlockdevBackup b = backup_args(LIMIT);
        auto start = Clock::now();
        zmp_blockdev_backup(&b, &error_abort);
        BlockJob *job = block_job_find("b");
        run_until([&] { return job->offset >= SPAN; });
        const double elapsed = seconds_since(start);
        rate = double(job->offset) / elapsed;
        state.SetIterationTime(elapsed);
        block_job_cancel_sync(job);
        bdrv_unref(src);
        bdrv_unref(dst);
    }
    state.counters["MiB_per_s"] = rate / double(MIB);
    state.counters["off_limit_pct"] = 100.0 * (rate - double(LIMIT)) / double(LIMIT);
}

// 4 KiB writes at random 4 KiB offsets of the source through a backend;
// with a job, a slow backup (1 MiB/s) runs beside them so that nearly
// every write meets a cluster not copied yet.
void write_latency(benchmark::State &state, bool with_backup)
{
    init_once();
    source_file();
    fresh_target();
    BlockNode *src = open_raw(source_file(), "src");
    BlockNode *dst = open_raw(target_file(), "dst");
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    blk_insert_bs(blk, src, &error_abort);
    if (with_backup) {
        BlockdevBackup b = backup_args(MIB);
        zmp_blockdev_backup(&b, &error_abort);
    }
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf(4096, 0x5a);
    for (auto _ : state) {
        const int64_t offset = int64_t(rng() % uint64_t(image_size() / 4096)) * 4096;
        if (blk_pwrite(blk, offset, buf.data(), 4096, 0) != 4096) {
            state.SkipWithError("write failed");
            break;
        }
    }
    if (BlockJob *job = block_job_find("b")) {
        block_job_cancel_sync(job);
    }
    blk_unref(blk);
    bdrv_unref(src);
    bdrv_unref(dst);
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_write_4k_no_job(benchmark::State &state)
{
    write_latency(state, false);
}

void BM_write_4k_during_backup(benchmark::State &state)
{
    write_latency(state, true);
}

// The mirror flushes its target before it announces ready: dd is timed to
// disk beside it.
BENCHMARK(BM_dd_1m)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1);
BENCHMARK(BM_mirror)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_dd_64k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);
BENCHMARK(BM_backup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4)->Arg(0)->Arg(1);
BENCHMARK(BM_backup_10mib_limit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_write_4k_no_job)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_write_4k_during_backup)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
