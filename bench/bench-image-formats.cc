// Sequential 1 MiB reads of fully allocated vdi, dynamic vpc and
// monolithicSparse vmdk images beside raw reads of the same data on the
// same file system, in the same run: 1 and 16 coroutines through the
// backend over 256 MiB.  Goal: each format at least 80 % of raw.  (vpc and
// vmdk hold their lock only for the table lookup, so 16 requests in
// flight read their data together.)  Then the same formats filled from
// new: 256 MiB of 1 MiB writes and a flush, beside raw; goal: vmdk within
// 1.5 times dynamic vpc.
//
// The images live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <string>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t SIZE = 256 << 20;
constexpr int MAX_DEPTH = 16;
constexpr int CHUNK = 1 << 20;

void init_once()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

std::string image_path(const char *fmt)
{
    const char *d = getenv("BENCH_DIR");
    return std::string(d && *d ? d : "/tmp") + "/zyva-bench-image." + fmt;
}

BlockBackend *open_image(const char *fmt)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", fmt);
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", image_path(fmt).c_str());
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

// A new image of the format with every byte written.
BlockBackend *make_allocated(const char *fmt)
{
    std::string p = image_path(fmt);
    unlink(p.c_str());
    bdrv_img_create(p.c_str(), fmt, nullptr, nullptr, nullptr, uint64_t(SIZE), 0, true,
                    &error_abort);
    BlockBackend *blk = open_image(fmt);
    auto *fill = static_cast<uint8_t *>(zyva_memalign(4096, CHUNK));
    memset(fill, 0x5a, CHUNK);
    for (int64_t off = 0; off < SIZE; off += CHUNK) {
        if (blk_pwrite(blk, off, fill, CHUNK, 0) < 0) {
            abort();
        }
    }
    blk_flush(blk);
    zyva_vfree(fill);
    return blk;
}

struct Run {
    BlockBackend *blk;
    int64_t next;
    int64_t end;
    int running;
    uint8_t *bufs[MAX_DEPTH];
};

void worker(void *opaque)
{
    auto *r = static_cast<Run *>(opaque);
    uint8_t *buf = r->bufs[r->running++];
    while (r->next < r->end) {
        int64_t off = (r->next++ % (SIZE / CHUNK)) * CHUNK;
        if (blk_pread(r->blk, off, buf, CHUNK) < 0) {
            abort();
        }
    }
    r->running--;
}

void BM_seq_read(benchmark::State &state, const char *fmt)
{
    const int depth = int(state.range(0));
    init_once();
    BlockBackend *blk = make_allocated(fmt);
    Run r = {};
    r.blk = blk;
    for (auto &b : r.bufs) {
        b = static_cast<uint8_t *>(zyva_memalign(4096, CHUNK));
    }
    constexpr int64_t batch = 64;
    int64_t done = 0;
    for (auto _ : state) {
        r.end = r.next + batch;
        for (int i = 0; i < depth; i++) {
            zyva_coroutine_enter(zyva_coroutine_create(worker, &r));
        }
        while (r.running) {
            aio_poll(zyva_get_aio_context(), true);
        }
        done += batch;
    }
    state.SetBytesProcessed(done * CHUNK);
    for (auto &b : r.bufs) {
        zyva_vfree(b);
    }
    blk_unref(blk);
    unlink(image_path(fmt).c_str());
}

BENCHMARK_CAPTURE(BM_seq_read, raw, "raw")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_seq_read, vdi, "vdi")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_seq_read, vpc, "vpc")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_seq_read, vmdk, "vmdk")->Arg(1)->Arg(16)->UseRealTime();

// A new image written from its start to its end, then flushed: every write
// allocates.  Creation and close are not timed.
void BM_fill(benchmark::State &state, const char *fmt)
{
    init_once();
    auto *fill = static_cast<uint8_t *>(zyva_memalign(4096, CHUNK));
    memset(fill, 0x5a, CHUNK);
    std::string p = image_path(fmt);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(p.c_str());
        bdrv_img_create(p.c_str(), fmt, nullptr, nullptr, nullptr, uint64_t(SIZE), 0, true,
                        &error_abort);
        BlockBackend *blk = open_image(fmt);
        state.ResumeTiming();
        for (int64_t off = 0; off < SIZE; off += CHUNK) {
            if (blk_pwrite(blk, off, fill, CHUNK, 0) < 0) {
                abort();
            }
        }
        if (blk_flush(blk) < 0) {
            abort();
        }
        state.PauseTiming();
        blk_unref(blk);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * SIZE);
    zyva_vfree(fill);
    unlink(p.c_str());
}

BENCHMARK_CAPTURE(BM_fill, raw, "raw")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_fill, vpc, "vpc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_fill, vmdk, "vmdk")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
