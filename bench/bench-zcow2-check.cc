// The consistency check of a 4 GiB zcow2 image whose every cluster is
// allocated (64 KiB clusters), beside a sequential pread of the same
// metadata clusters (L1 and L2 tables, refcount table and blocks) in the
// same run.  Goal: the check within 3x of the reads.  Internal snapshot
// create and delete on that image are reported beside them.
//
// The image lives in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/snapshot.h"
#include "block/zcow2.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

namespace {

constexpr uint64_t SIZE = 4ull << 30;
constexpr int64_t CLUSTER = 65536;

std::string image()
{
    const char *d = getenv("BENCH_DIR");
    return std::string(d && *d ? d : "/tmp") + "/zyva-bench-zcow2-check.zcow2";
}

// Made once per run: metadata preallocation maps every cluster.
void make_image()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        unlink(image().c_str());
        bdrv_img_create(image().c_str(), "zcow2", nullptr, nullptr, "preallocation=metadata",
                        SIZE, 0, true, &error_abort);
        return true;
    }();
    (void)done;
}

uint64_t be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The host offsets of every metadata cluster, read from the file.
std::vector<int64_t> metadata_clusters(int fd)
{
    std::vector<uint8_t> h(104);
    if (pread(fd, h.data(), h.size(), 0) != ssize_t(h.size())) {
        abort();
    }
    uint32_t l1_size = uint32_t(be64(&h[32]) & 0xffffffff);
    uint64_t l1_offset = be64(&h[40]);
    uint64_t rt_offset = be64(&h[48]);
    uint32_t rt_clusters = uint32_t(be64(&h[56]) >> 32);
    std::vector<int64_t> out;
    for (uint64_t off = l1_offset; off < l1_offset + l1_size * 8; off += CLUSTER) {
        out.push_back(int64_t(off));
    }
    std::vector<uint8_t> l1(l1_size * 8);
    if (pread(fd, l1.data(), l1.size(), off_t(l1_offset)) != ssize_t(l1.size())) {
        abort();
    }
    for (uint32_t i = 0; i < l1_size; i++) {
        if (uint64_t l2 = be64(&l1[i * 8]) & 0x00fffffffffffe00ULL) {
            out.push_back(int64_t(l2));
        }
    }
    std::vector<uint8_t> rt(rt_clusters * CLUSTER);
    if (pread(fd, rt.data(), rt.size(), off_t(rt_offset)) != ssize_t(rt.size())) {
        abort();
    }
    for (uint32_t i = 0; i < rt_clusters; i++) {
        out.push_back(int64_t(rt_offset + i * CLUSTER));
    }
    for (size_t i = 0; i < rt.size() / 8; i++) {
        if (uint64_t rb = be64(&rt[i * 8]) & ~511ULL) {
            out.push_back(int64_t(rb));
        }
    }
    return out;
}

void BM_MetadataPread(benchmark::State &state)
{
    make_image();
    int fd = open(image().c_str(), O_RDONLY);
    std::vector<int64_t> clusters = metadata_clusters(fd);
    std::vector<uint8_t> buf(CLUSTER);
    for (auto _ : state) {
        for (int64_t off : clusters) {
            if (pread(fd, buf.data(), buf.size(), off) != CLUSTER) {
                abort();
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["clusters"] = double(clusters.size());
    close(fd);
}
BENCHMARK(BM_MetadataPread)->Unit(benchmark::kMillisecond);

// The same clusters read through the block layer (the image's file node),
// as the check reads them: reported beside the two, to tell the cost of
// the I/O path from the check's own.
void BM_MetadataBlockLayerPread(benchmark::State &state)
{
    make_image();
    int fd = open(image().c_str(), O_RDONLY);
    std::vector<int64_t> clusters = metadata_clusters(fd);
    close(fd);
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    BlockBackend *blk = blk_new_open(image().c_str(), nullptr, options, BDRV_O_CHECK, &error_abort);
    BlockNode *bs = blk_bs(blk);
    std::vector<uint8_t> buf(CLUSTER);
    for (auto _ : state) {
        for (int64_t off : clusters) {
            if (bdrv_pread(bs->file, off, buf.data(), int(CLUSTER)) < 0) {
                abort();
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["clusters"] = double(clusters.size());
    blk_unref(blk);
}
BENCHMARK(BM_MetadataBlockLayerPread)->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State &state)
{
    make_image();
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    BlockBackend *blk = blk_new_open(image().c_str(), nullptr, options, BDRV_O_CHECK, &error_abort);
    Zcow2State *s = zcow2_state(blk_bs(blk));
    for (auto _ : state) {
        // Each check starts as the first after an open does, with no
        // refcount block cached: it reads the blocks the pread reads.
        state.PauseTiming();
        if (zcow2_cache_empty(blk_bs(blk), s->refcount_block_cache) < 0) {
            state.SkipWithError("the refcount block cache does not empty");
            break;
        }
        state.ResumeTiming();
        BdrvCheckResult r = {};
        if (bdrv_zcow2.check(blk_bs(blk), &r, BdrvCheckMode(0)) < 0 || r.corruptions ||
            r.leaks) {
            state.SkipWithError("the image is not clean");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    blk_unref(blk);
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);

// One snapshot taken (timed) and deleted again (timed separately) per
// iteration: every cluster gains and loses a reference.
void BM_SnapshotCreateDelete(benchmark::State &state)
{
    make_image();
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    BlockBackend *blk = blk_new_open(image().c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
    const bool time_delete = state.range(0) != 0;
    for (auto _ : state) {
        BlockSnapshotInfo sn = {};
        g_strlcpy(sn.name, "bench", sizeof(sn.name));
        if (time_delete) {
            state.PauseTiming();
        }
        int ret = bdrv_snapshot_create(blk_bs(blk), &sn);
        if (time_delete) {
            state.ResumeTiming();
        } else {
            state.PauseTiming();
        }
        if (ret >= 0) {
            ret = bdrv_snapshot_delete(blk_bs(blk), sn.id_str, nullptr, nullptr);
        }
        if (!time_delete) {
            state.ResumeTiming();
        }
        if (ret < 0) {
            state.SkipWithError("snapshot create or delete failed");
            break;
        }
    }
    blk_unref(blk);
}
BENCHMARK(BM_SnapshotCreateDelete)
    ->ArgName("delete")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
