// The NV2A's surfaces and textures, each beside its baseline in the same
// run:
//   BM_Unswizzle          a 1024x1024 texture of 4-byte texels unswizzled,
//                         beside BM_MemcpySameBytes of its 4 MiB;
//   BM_TextureCacheHit    the hash of a 256 KiB texture and its cache
//                         lookup (a hit), beside BM_Xxh64Alone of the bytes;
//   BM_SurfaceWriteBack   a 640x480x4 colour surface written back into
//                         guest RAM, beside BM_PlainReadPixels of the same
//                         framebuffer;
//   BM_MirrorRefresh      the RAM mirror refreshed over 1 MiB of dirty
//                         pages, beside BM_PlainBufferSubData of the range.
// The GL timings are taken on the puller thread (manual time); the GPU is
// the real one on the board's AGP bus with llvmpipe at a fixed thread
// count.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "exec/cpu-common.h"
#include "exec/ram_addr.h"
#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"
#include "util/error.h"
#include "util/module.h"
#include "nv2a-bench-device.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

namespace {

constexpr uint64_t RAM_SIZE = 64 << 20;
constexpr hwaddr COLOR_DMA = 0x3000;
constexpr uint32_t COLOR_OFFSET = 0x100000;
constexpr uint32_t MIRROR_AT = 0x800000;
constexpr uint64_t MIB = 1 << 20;

void ramin32(NV2AState *d, hwaddr a, uint32_t v)
{
    memcpy(d->ramin_host + a, &v, 4);
}

NV2AState *gpu()
{
    static NV2AState *d = [] {
        NV2AState *dev = nv2a_bench_device(RAM_SIZE);
        ramin32(dev, COLOR_DMA, NV_DMA_IN_MEMORY_CLASS);
        ramin32(dev, COLOR_DMA + 4, uint32_t(RAM_SIZE - 1));
        ramin32(dev, COLOR_DMA + 8, 0);
        zyva_mutex_unlock_iothread();
        return dev;
    }();
    return d;
}

// Runs fn on the puller thread and returns its seconds; a negative figure
// when it did not run.
template <typename F> double timed_on_gl(NV2AState *d, F fn)
{
    struct Call {
        F *fn;
        double seconds;
    } call{&fn, -1};
    pgraph_run_on_gl_thread(
        d,
        [](NV2AState *, void *opaque) {
            auto *c = static_cast<Call *>(opaque);
            auto t0 = std::chrono::steady_clock::now();
            (*c->fn)();
            glFinish();
            auto t1 = std::chrono::steady_clock::now();
            c->seconds = std::chrono::duration<double>(t1 - t0).count();
        },
        &call);
    return call.seconds;
}

template <typename F> bool on_gl(NV2AState *d, F fn)
{
    return pgraph_run_on_gl_thread(
        d, [](NV2AState *, void *opaque) { (*static_cast<F *>(opaque))(); }, &fn);
}

// The manual time of one iteration; false (the benchmark ends with an
// error) when the GL thread did not run its work.
bool set_gl_time(benchmark::State &state, double seconds)
{
    if (seconds < 0) {
        state.SkipWithError("the GL thread did not run the work");
        return false;
    }
    state.SetIterationTime(seconds);
    return true;
}

void BM_Unswizzle(benchmark::State &state)
{
    std::vector<uint8_t> src(1024 * 1024 * 4, 7), dst(src.size());
    for (auto _ : state) {
        unswizzle_rect_copy(src.data(), 1024, 1024, dst.data(), 4096, 4);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Unswizzle);

void BM_MemcpySameBytes(benchmark::State &state)
{
    std::vector<uint8_t> src(1024 * 1024 * 4, 7), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpySameBytes);

gpointer no_load(gpointer key, gpointer, GError **)
{
    static_cast<TextureCacheKey *>(key)->owned_by_cache = true;
    return key;
}

void BM_TextureCacheHit(benchmark::State &state)
{
    std::vector<uint8_t> texels(256 * 1024, 3);
    GLruCache *cache = g_lru_cache_new(
        G_TYPE_NONE, nullptr, g_free, G_TYPE_NONE, nullptr, nullptr,
        [](gconstpointer k) -> guint { return texture_key_hash(k); },
        [](gconstpointer a, gconstpointer b) -> gboolean { return texture_key_equal(a, b); },
        no_load, nullptr, nullptr);
    TextureLayout layout{};
    layout.dimensionality = 2;
    layout.color_format = 6;
    layout.levels = 1;
    layout.width = layout.height = 256;
    layout.depth = 1;
    for (auto _ : state) {
        // As the binder does: a heap key, the lookup, the key freed on a hit.
        auto *key = g_new0(TextureCacheKey, 1);
        key->layout = layout;
        key->content_hash = nv2a_hash_texture_bytes(texels.data(), texels.size(), 5003) ^
                            nv2a_hash_bytes(texels.data(), 0);
        key->texels = texels.data();
        benchmark::DoNotOptimize(g_lru_cache_get(cache, key, nullptr));
        if (!key->owned_by_cache) {
            g_free(key);
        }
    }
    g_object_unref(cache);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texels.size()));
}
BENCHMARK(BM_TextureCacheHit);

void BM_Xxh64Alone(benchmark::State &state)
{
    std::vector<uint8_t> texels(256 * 1024, 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH64(texels.data(), texels.size(), 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texels.size()));
}
BENCHMARK(BM_Xxh64Alone);

// A 640x480 linear colour surface of format 8, uploaded once.
bool surface_setup(NV2AState *d)
{
    return on_gl(d, [d] {
        GraphicsEngine *pg = &d->pgraph;
        pg->dma_color = COLOR_DMA;
        pg->surface_type = 1;
        pg->surface_shape.color_format = 8;
        pg->surface_shape.clip_width = 640;
        pg->surface_shape.clip_height = 480;
        pg->surface_color.pitch = 640 * 4;
        pg->surface_color.offset = COLOR_OFFSET;
        pg->regs[0x194C] |= 0x3C000000;
        pgraph_sync_surfaces(d, true, true, false);
    });
}

void BM_SurfaceWriteBack(benchmark::State &state)
{
    NV2AState *d = gpu();
    if (!surface_setup(d)) {
        state.SkipWithError("the GL thread did not set the surface up");
        return;
    }
    for (auto _ : state) {
        double s = timed_on_gl(d, [d] {
            d->pgraph.surface_color.draw_dirty = true;
            pgraph_sync_surface(d, false, true);
        });
        if (!set_gl_time(state, s)) {
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 640 * 480 * 4);
}
BENCHMARK(BM_SurfaceWriteBack)->UseManualTime();

void BM_PlainReadPixels(benchmark::State &state)
{
    NV2AState *d = gpu();
    if (!surface_setup(d)) {
        state.SkipWithError("the GL thread did not set the surface up");
        return;
    }
    std::vector<uint8_t> out(640 * 480 * 4);
    for (auto _ : state) {
        double s = timed_on_gl(d, [&] {
            glReadPixels(0, 0, 640, 480, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
        });
        if (!set_gl_time(state, s)) {
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 640 * 480 * 4);
}
BENCHMARK(BM_PlainReadPixels)->UseManualTime();

void BM_MirrorRefresh(benchmark::State &state)
{
    NV2AState *d = gpu();
    for (auto _ : state) {
        state.PauseTiming();
        memory_region_set_dirty(d->guest_ram, MIRROR_AT, MIB);
        state.ResumeTiming();
        double s = timed_on_gl(d, [d] { pgraph_sync_memory_buffer(d, MIRROR_AT, MIB, false); });
        if (!set_gl_time(state, s)) {
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MIB));
}
BENCHMARK(BM_MirrorRefresh)->UseManualTime();

void BM_PlainBufferSubData(benchmark::State &state)
{
    NV2AState *d = gpu();
    for (auto _ : state) {
        double s = timed_on_gl(d, [d] {
            glBindBuffer(GL_ARRAY_BUFFER, d->pgraph.gl_memory_buffer);
            glBufferSubData(GL_ARRAY_BUFFER, MIRROR_AT, MIB, d->guest_ram_host + MIRROR_AT);
        });
        if (!set_gl_time(state, s)) {
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MIB));
}
BENCHMARK(BM_PlainBufferSubData)->UseManualTime();

} // namespace
