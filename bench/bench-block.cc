// Raw-over-file beside fio on the same file and pattern, in the same run:
// 1 MiB sequential reads and writes, 4 KiB random reads at depth 1 and 32,
// with the thread pool ("threads", beside fio's psync) and io_uring
// ("native", beside fio's io_uring), buffered and direct.  The goal is 90%
// of fio at 1 MiB.  Then a null-co read beside a bare coroutine enter and
// yield: what the request path costs over the coroutine it runs in.
//
// The file (256 MiB) lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench-smoke.h"
#include "fio-job.h"
#include "block/block-int.h"
#include "block/block-backend.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zobject/zdict.h"

namespace {

// Times block-layer requests issued by coroutines and pairs each configuration with an fio job of
// the same shape. A table of configurations is registered at start-up, two benchmarks per row. In
// each timed batch, as many workers as the configured depth draw on one shared request budget,
// while the calling thread runs the event loop until the last worker ends. All workers run in that
// thread, so their shared counters need no locks.
constexpr int64_t FILE_SIZE = 256 << 20;

const std::string &bench_file()
{
    static std::string path = fio_job::data_file("zyva-bench-block.img", FILE_SIZE);
    return path;
}

void block_init_once()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

enum Pattern { SEQ_READ, SEQ_WRITE, RAND_READ };

struct Config {
    const char *name;
    Pattern pattern;
    size_t bs;
    int depth;
    bool native;
    bool direct;
};

BlockBackend *open_raw(const Config &c)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "raw");
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", bench_file().c_str());
    zdict_put_str(options, "file.aio", c.native ? "native" : "threads");
    // Opened for writing only when the pattern writes; NOCACHE selects direct I/O.
    int flags = (c.pattern == SEQ_WRITE ? BDRV_O_RDWR : 0) | (c.direct ? BDRV_O_NOCACHE : 0);
    return blk_new_open(nullptr, nullptr, options, flags, &error_abort);
}

// One coroutine's state. The buffer and the generator last for the whole benchmark, while the
// three pointers lead to counters on the stack of run_requests and are set anew for each batch.
struct Worker {
    BlockBackend *blk;
    const Config *c;
    uint8_t *buf;
    std::mt19937_64 rng;
    int64_t *next_offset;
    int *remaining;
    int *running;
};

// Picks a block-aligned offset: for 4 KiB, one of 65536 blocks at random. Sequential workers
// advance one shared offset, which wraps to 0 at the file's end; this relies on bs dividing
// FILE_SIZE.
int64_t next_offset(Worker *w)
{
    if (w->c->pattern == RAND_READ) {
        return int64_t(w->rng() % uint64_t(FILE_SIZE / int64_t(w->c->bs))) * int64_t(w->c->bs);
    }
    int64_t off = *w->next_offset;
    *w->next_offset = (off + int64_t(w->c->bs)) % FILE_SIZE;
    return off;
}

void worker_co(void *opaque)
{
    auto *w = static_cast<Worker *>(opaque);
    // The request is claimed before the I/O, since the coroutine may yield there and let others
    // test the budget. Workers thus issue exactly n requests together, however unevenly they share
    // them.
    while (*w->remaining > 0) {
        (*w->remaining)--;
        int64_t off = next_offset(w);
        int ret = w->c->pattern == SEQ_WRITE ? blk_pwrite(w->blk, off, w->buf, int(w->c->bs), 0)
                                             : blk_pread(w->blk, off, w->buf, int(w->c->bs));
        if (ret < 0) {
            abort();
        }
    }
    (*w->running)--;
}

// Runs n requests with the configured depth in flight.
void run_requests(BlockBackend *blk, const Config &c, std::vector<Worker> &workers, int n)
{
    // These counters live on this stack, so the function may return only after every worker has
    // ended. The vector must hold exactly c.depth workers, or running would not come down to zero.
    int remaining = n;
    int running = c.depth;
    // Starts at 0 for each batch, so 16 sequential requests of 1 MiB cover the first 16 MiB of the
    // file.
    int64_t seq = 0;
    for (Worker &w : workers) {
        w.remaining = &remaining;
        w.running = &running;
        w.next_offset = &seq;
        zyva_coroutine_enter(zyva_coroutine_create(worker_co, &w));
    }
    // Tested before polling: if all workers already finished inside their first enter, a blocking
    // poll would have nothing to wait for.
    while (running) {
        aio_poll(zyva_get_aio_context(), true);
    }
}

void BM_zyva(benchmark::State &state, Config c)
{
    block_init_once();
    bench_file();
    Error *err = nullptr;
    BlockBackend *blk = open_raw(c);
    (void)err;
    std::vector<Worker> workers(size_t(c.depth));
    for (int i = 0; i < c.depth; i++) {
        // Buffers are aligned to 4096 for direct I/O. Seeds 7, 8 and so on give each worker its
        // own sequence, the same in every run. &c stays valid because the parameter lives until
        // this function returns.
        workers[size_t(i)] = {blk,
                              &c,
                              static_cast<uint8_t *>(zyva_memalign(4096, c.bs)),
                              std::mt19937_64(uint64_t(i) + 7),
                              nullptr,
                              nullptr,
                              nullptr};
    }
    // An iteration moves 16 MiB with large blocks and 1 MiB with 4 KiB ones, which spreads the
    // cost of creating the workers over many requests.
    const int batch = c.bs >= (1 << 20) ? 16 : 256;
    for (auto _ : state) {
        run_requests(blk, c, workers, batch);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(c.bs));
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    for (Worker &w : workers) {
        zyva_vfree(w.buf);
    }
    blk_unref(blk);
}

// fio on the same file: one job run, its own time and byte count.
void BM_fio(benchmark::State &state, Config c)
{
    bench_file();
    const char *rw = c.pattern == SEQ_READ ? "read" : c.pattern == SEQ_WRITE ? "write" : "randread";
    std::string engine = c.native ? "io_uring" : "psync";
    // psync has one request per job in flight: depth is jobs.
    int jobs = c.native ? 1 : c.depth;
    int depth = c.native ? c.depth : 1;
    // The total is split among the jobs because fio applies io_size to each: 32 psync jobs read 1
    // MiB apiece, adding up to the same 32 MiB as one io_uring job.
    uint64_t io_size = c.bs >= (1 << 20) ? uint64_t(FILE_SIZE) : uint64_t(32) << 20;
    std::string args = "--filename=" + bench_file() + " --size=" + std::to_string(FILE_SIZE) +
                       " --rw=" + rw + " --bs=" + std::to_string(c.bs) + " --ioengine=" + engine +
                       " --iodepth=" + std::to_string(depth) +
                       " --numjobs=" + std::to_string(jobs) +
                       " --direct=" + (c.direct ? "1" : "0") + " --invalidate=0" +
                       " --io_size=" + std::to_string(io_size / uint64_t(jobs));
    fio_job::run(state, args, c.pattern == SEQ_WRITE, c.bs);
}

// Each row gives name, pattern, block size, depth, native and direct. The name is only a label, so
// it must be kept in step with the fields by hand.
const Config configs[] = {
    {"seq_read_1M/threads/buffered", SEQ_READ, 1 << 20, 1, false, false},
    {"seq_read_1M/threads/direct", SEQ_READ, 1 << 20, 1, false, true},
    {"seq_read_1M/native/buffered", SEQ_READ, 1 << 20, 1, true, false},
    {"seq_read_1M/native/direct", SEQ_READ, 1 << 20, 1, true, true},
    {"seq_write_1M/threads/buffered", SEQ_WRITE, 1 << 20, 1, false, false},
    {"seq_write_1M/threads/direct", SEQ_WRITE, 1 << 20, 1, false, true},
    {"seq_write_1M/native/buffered", SEQ_WRITE, 1 << 20, 1, true, false},
    {"seq_write_1M/native/direct", SEQ_WRITE, 1 << 20, 1, true, true},
    {"rand_read_4k_qd1/threads/buffered", RAND_READ, 4096, 1, false, false},
    {"rand_read_4k_qd1/threads/direct", RAND_READ, 4096, 1, false, true},
    {"rand_read_4k_qd1/native/buffered", RAND_READ, 4096, 1, true, false},
    {"rand_read_4k_qd1/native/direct", RAND_READ, 4096, 1, true, true},
    {"rand_read_4k_qd32/threads/buffered", RAND_READ, 4096, 32, false, false},
    {"rand_read_4k_qd32/threads/direct", RAND_READ, 4096, 32, false, true},
    {"rand_read_4k_qd32/native/buffered", RAND_READ, 4096, 32, true, false},
    {"rand_read_4k_qd32/native/direct", RAND_READ, 4096, 32, true, true},
};

// ---- The request path over a null device and the coroutine alone ----

void BM_null_co_read_4k(benchmark::State &state)
{
    block_init_once();
    BlockBackend *blk = blk_new_open("null-co://", nullptr, nullptr, 0, &error_abort);
    uint8_t buf[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(blk_pread(blk, 0, buf, sizeof(buf)));
    }
    blk_unref(blk);
}
BENCHMARK(BM_null_co_read_4k);

void yield_loop(void *opaque)
{
    // Never returns, because a finished coroutine cannot be entered again; each enter resumes
    // after the yield and comes straight back to it.
    for (;;) {
        zyva_coroutine_yield();
    }
}

void BM_coroutine_enter_yield(benchmark::State &state)
{
    Coroutine *co = zyva_coroutine_create(yield_loop, nullptr);
    for (auto _ : state) {
        zyva_coroutine_enter(co);
    }
}
BENCHMARK(BM_coroutine_enter_yield);

// Its initializer runs before main, so the benchmarks are known when the library starts. The zyva
// side uses wall time, as CPU time would miss waits for I/O; the fio side reports its own time,
// from a single job.
const bool registered = [] {
    for (const Config &c : configs) {
        benchmark::RegisterBenchmark((std::string("zyva/") + c.name).c_str(), BM_zyva, c)
            ->UseRealTime()
            ->MinTime(bench_min_time(0.5));
        benchmark::RegisterBenchmark((std::string("fio/") + c.name).c_str(), BM_fio, c)
            ->UseManualTime()
            ->Iterations(1);
    }
    return true;
}();

} // namespace
