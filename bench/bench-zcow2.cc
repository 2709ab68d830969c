// zcow2 beside raw on the same file system, in the same run: 16
// coroutines through the backend over 256 MiB, 1 MiB sequential reads and
// writes and 4 KiB random reads and writes, each on allocated clusters and
// on fresh ones (a new image, holes for raw).  Goals: allocated reads at
// least 90 % of raw, sequential allocating writes 70 %, 4 KiB first-touch
// writes 30 %, rewrites 80 %.  Then the cost of one cluster lookup that
// hits the L2 cache.
//
// The images live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/zcow2-fixture.h"
#include "block/zcow2.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t SIZE = 256 << 20;
constexpr int DEPTH = 16;
constexpr int64_t CLUSTER = 65536;

void init_once()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

std::string dir()
{
    const char *d = getenv("BENCH_DIR");
    return d && *d ? d : "/tmp";
}

enum Format { RAW, ZCOW2 };
enum Pattern { SEQ_READ, SEQ_WRITE, RAND_READ, RAND_WRITE };

std::string image_path(Format f)
{
    return dir() + (f == RAW ? "/zyva-bench-zcow2.raw" : "/zyva-bench-zcow2.zcow2");
}

// A fresh image: holes for raw, an empty zcow2 image.
void make_fresh(Format f)
{
    std::string p = image_path(f);
    if (f == RAW) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, SIZE) != 0) {
            abort();
        }
        close(fd);
        return;
    }
    Zcow2Fixture fx;
    fx.size = SIZE;
    if (!zcow2_fixture_write(p, fx).empty()) {
        abort();
    }
}

BlockBackend *open_image(Format f)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", f == RAW ? "raw" : "zcow2");
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", image_path(f).c_str());
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

struct Run {
    BlockBackend *blk;
    Pattern pattern;
    size_t bs;
    std::vector<int64_t> *offsets;
    size_t next;
    size_t end;
    int running;
    uint8_t *bufs[DEPTH];
};

void worker(void *opaque)
{
    auto *r = static_cast<Run *>(opaque);
    int me = r->running++;
    uint8_t *buf = r->bufs[me];
    while (r->next < r->end) {
        int64_t off = (*r->offsets)[r->next++ % r->offsets->size()];
        bool write = r->pattern == SEQ_WRITE || r->pattern == RAND_WRITE;
        int ret = write ? blk_pwrite(r->blk, off, buf, int(r->bs), 0)
                        : blk_pread(r->blk, off, buf, int(r->bs));
        if (ret < 0) {
            abort();
        }
    }
    r->running--;
}

// Offsets of one pass over the image: in order for 1 MiB, one 4 KiB
// request in each cluster in a random order for 4 KiB (so that a pass of
// writes on a fresh image touches every cluster once).
std::vector<int64_t> pass_offsets(Pattern p, size_t bs)
{
    std::vector<int64_t> v;
    if (p == SEQ_READ || p == SEQ_WRITE) {
        for (int64_t off = 0; off < SIZE; off += int64_t(bs)) {
            v.push_back(off);
        }
        return v;
    }
    std::mt19937_64 rng(42);
    for (int64_t c = 0; c < SIZE / CLUSTER; c++) {
        v.push_back(c * CLUSTER + int64_t(rng() % (CLUSTER / 4096)) * 4096);
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

void BM_image(benchmark::State &state, Format f, Pattern p, bool fresh)
{
    init_once();
    size_t bs = (p == SEQ_READ || p == SEQ_WRITE) ? size_t(1 << 20) : 4096;
    std::vector<int64_t> offsets = pass_offsets(p, bs);

    // Allocated: every cluster written once before the timing.
    make_fresh(f);
    BlockBackend *blk = open_image(f);
    uint8_t *fill = static_cast<uint8_t *>(zyva_memalign(4096, 1 << 20));
    memset(fill, 0x5a, 1 << 20);
    if (!fresh) {
        for (int64_t off = 0; off < SIZE; off += 1 << 20) {
            if (blk_pwrite(blk, off, fill, 1 << 20, 0) < 0) {
                abort();
            }
        }
        blk_flush(blk);
    }

    Run r = {};
    r.blk = blk;
    r.pattern = p;
    r.bs = bs;
    r.offsets = &offsets;
    for (auto &b : r.bufs) {
        b = static_cast<uint8_t *>(zyva_memalign(4096, bs));
        memset(b, 0xa5, bs);
    }
    const size_t batch = bs >= (1 << 20) ? 64 : 1024;
    size_t done = 0;
    for (auto _ : state) {
        // A fresh image gets renewed when a pass of writes has used it up.
        if (fresh && (p == SEQ_WRITE || p == RAND_WRITE) && r.next + batch > offsets.size()) {
            state.PauseTiming();
            blk_unref(blk);
            make_fresh(f);
            blk = r.blk = open_image(f);
            r.next = 0;
            state.ResumeTiming();
        }
        r.end = r.next + batch;
        for (int i = 0; i < DEPTH; i++) {
            zyva_coroutine_enter(zyva_coroutine_create(worker, &r));
        }
        while (r.running) {
            aio_poll(zyva_get_aio_context(), true);
        }
        done += batch;
    }
    state.SetBytesProcessed(int64_t(done * bs));
    state.SetItemsProcessed(int64_t(done));
    for (auto &b : r.bufs) {
        zyva_vfree(b);
    }
    zyva_vfree(fill);
    blk_unref(blk);
}

struct Case {
    const char *name;
    Pattern p;
    bool fresh;
};

const Case cases[] = {
    {"seq_read_1M/allocated", SEQ_READ, false},   {"seq_read_1M/fresh", SEQ_READ, true},
    {"seq_write_1M/allocated", SEQ_WRITE, false}, {"seq_write_1M/fresh", SEQ_WRITE, true},
    {"rand_read_4k/allocated", RAND_READ, false}, {"rand_read_4k/fresh", RAND_READ, true},
    {"rand_write_4k/allocated", RAND_WRITE, false}, {"rand_write_4k/fresh", RAND_WRITE, true},
};

// One lookup of a cluster whose L2 slice is cached.
void BM_l2_cache_hit_lookup(benchmark::State &state)
{
    init_once();
    make_fresh(ZCOW2);
    BlockBackend *blk = open_image(ZCOW2);
    uint8_t *buf = static_cast<uint8_t *>(zyva_memalign(4096, 1 << 20));
    memset(buf, 1, 1 << 20);
    blk_pwrite(blk, 0, buf, 1 << 20, 0);
    BlockNode *bs = blk_bs(blk);
    struct Ctx {
        benchmark::State *state;
        BlockNode *bs;
        bool done;
    } ctx = {&state, bs, false};
    Coroutine *co = zyva_coroutine_create(
        [](void *opaque) {
            auto *c = static_cast<Ctx *>(opaque);
            Zcow2State *s = zcow2_state(c->bs);
            uint64_t i = 0;
            for (auto _ : *c->state) {
                unsigned bytes = 4096;
                uint64_t host;
                zyva_co_mutex_lock(&s->lock);
                int ret = zcow2_get_cluster_offset(c->bs, (i++ % 16) * CLUSTER, &bytes, &host);
                zyva_co_mutex_unlock(&s->lock);
                benchmark::DoNotOptimize(ret);
                benchmark::DoNotOptimize(host);
            }
            c->done = true;
        },
        &ctx);
    zyva_coroutine_enter(co);
    while (!ctx.done) {
        aio_poll(zyva_get_aio_context(), true);
    }
    zyva_vfree(buf);
    blk_unref(blk);
}
BENCHMARK(BM_l2_cache_hit_lookup);

int register_all = [] {
    for (const Case &c : cases) {
        for (Format f : {RAW, ZCOW2}) {
            std::string name = std::string("BM_") + (f == RAW ? "raw/" : "zcow2/") + c.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_image, f, c.p, c.fresh)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return 0;
}();

} // namespace
