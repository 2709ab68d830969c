// Bytes hashed and uploaded per frame of the picture test's scene, beside
// the bytes the scene's geometry and texture hold:
//   BM_PictureFrame                 the scene again and again with nothing
//                                   written in between (what a steady frame
//                                   costs);
//   BM_PictureFrameTextureRewritten the same with one texel of the scene's
//                                   texture rewritten by a logged store
//                                   before each frame, to a value not seen
//                                   before.
// Counters per frame: hashed (texture cache content hashing), uploaded
// (bytes handed to GL for textures, surfaces, the RAM mirror and vertex
// buffers), and scene_bytes, the baseline; first_hashed and first_uploaded
// are those of the very first frame, which builds everything.  A frame is
// the scene's methods on the 3D class and a semaphore release, which
// writes the colour surface back.
// The GPU is the real one on the board's AGP bus with 64 MiB of guest RAM
// and the EGL context on llvmpipe with a fixed thread count.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/picture-scene.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "nv2a-bench-device.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

namespace {

using nv2a_scene::f;
using nv2a_scene::Methods;

constexpr uint64_t RAM_SIZE = 64 << 20;
constexpr uint32_t PB_BASE = 0x100000;
constexpr uint32_t PB_SIZE = 0x1000;
constexpr hwaddr PB_INST = 0x10;
constexpr hwaddr KELVIN_INST = 0x1000;
constexpr hwaddr WHOLE_RAM_DMA = 0x1100;
constexpr hwaddr VERTEX_DMA = 0x1110;
constexpr hwaddr SEMAPHORE_DMA = 0x1120;
constexpr uint32_t COLOR_OFFSET = 0x400000;
constexpr uint32_t ZETA_OFFSET = 0x800000;
constexpr uint32_t VERTEX_BASE = 0xC00000;
constexpr uint32_t SEMAPHORE_BASE = 0x200000;
static_assert(nv2a_scene::TEX_OFFSET + sizeof(nv2a_scene::texels) < COLOR_OFFSET);

uint64_t skipped(NV2AState *d)
{
    return nv2a_limit_count(d, NV2A_LIMIT_DRAW) + nv2a_limit_count(d, NV2A_LIMIT_VERTEX) +
           nv2a_limit_count(d, NV2A_LIMIT_SHADER) + nv2a_limit_count(d, NV2A_LIMIT_SURFACE);
}

struct Gpu {
    NV2AState *d;
    // One frame's methods, handles already looked up.
    Methods frame;
    uint32_t release = 0;
    uint64_t first_hashed = 0, first_uploaded = 0;
};

void run_frame(Gpu &g)
{
    g.release++;
    Methods m = g.frame;
    m.insert(m.end(), {{0x1D6C, 0}, {0x1D70, g.release}});
    nv2a_bench_run_methods(g.d, m);
}

// The GPU with a 3D object on subchannel 1 set up as the picture test's
// draw fixture sets it up, the scene's arrays and texels stored by logged
// stores, and the first frame drawn.
Gpu &gpu()
{
    static Gpu *g = [] {
        auto *s = new Gpu{nv2a_bench_device(RAM_SIZE)};
        NV2AState *d = s->d;

        nv2a_bench_start_kelvin_channel(d, PB_INST, PB_BASE, PB_SIZE, KELVIN_INST);
        nv2a_bench_dma_object(d, WHOLE_RAM_DMA, 0, uint32_t(RAM_SIZE - 1));
        nv2a_bench_dma_object(d, VERTEX_DMA, VERTEX_BASE, 0xFFFF);
        nv2a_bench_dma_object(d, SEMAPHORE_DMA, SEMAPHORE_BASE, 0xFFF);

        uint32_t fmt = 4 | (2u << 4) | (1u << 8) | (6u << 16) | (5u << 24);
        Methods m = {{0x194, uint32_t(WHOLE_RAM_DMA)},
                     {0x198, uint32_t(WHOLE_RAM_DMA)},
                     {0x19C, uint32_t(VERTEX_DMA)},
                     {0x1A4, uint32_t(SEMAPHORE_DMA)},
                     {0x208, fmt},
                     {0x210, COLOR_OFFSET},
                     {0x214, ZETA_OFFSET},
                     {0x358, 0x01010101}};
        const float w = nv2a_scene::PW / 2.0f, h = nv2a_scene::PH / 2.0f;
        const float composite[16] = {w, 0, 0, w, 0, -h, 0, h, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
        for (uint32_t j = 0; j < 16; j++) {
            m.push_back({0x680 + 4 * j, f(composite[j])});
        }
        nv2a_bench_run_methods(d, m);

        std::vector<uint8_t> arrays;
        s->frame = nv2a_scene::scene_methods(&arrays);
        // The puller would look the texture DMA handle up.
        for (auto &[method, p] : s->frame) {
            if (method == 0x184 || method == 0x188) {
                p = uint32_t(WHOLE_RAM_DMA);
            }
        }
        address_space_write(&address_space_memory, VERTEX_BASE, MEMTXATTRS_UNSPECIFIED,
                            arrays.data(), hwaddr(arrays.size()));
        address_space_write(&address_space_memory, nv2a_scene::TEX_OFFSET, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(nv2a_scene::texels),
                            sizeof(nv2a_scene::texels));
        run_frame(*s);
        s->first_hashed = d->pgraph.bytes_hashed;
        s->first_uploaded = d->pgraph.bytes_uploaded;
        zyva_mutex_unlock_iothread();
        return s;
    }();
    return *g;
}

void frames(benchmark::State &state, bool rewrite_texel)
{
    Gpu &g = gpu();
    zyva_mutex_lock_iothread();
    NV2AState *d = g.d;
    uint64_t skipped_before = skipped(d);
    uint64_t hashed = d->pgraph.bytes_hashed, uploaded = d->pgraph.bytes_uploaded;
    uint32_t texel = nv2a_scene::texels[0];
    for (auto _ : state) {
        if (rewrite_texel) {
            // A value not seen before, so the texture cache misses.
            texel = 0xFF000000 | ((texel + 1) & 0xFFFFFF);
            address_space_write(&address_space_memory, nv2a_scene::TEX_OFFSET,
                                MEMTXATTRS_UNSPECIFIED, reinterpret_cast<const uint8_t *>(&texel),
                                4);
        }
        run_frame(g);
    }
    hashed = d->pgraph.bytes_hashed - hashed;
    uploaded = d->pgraph.bytes_uploaded - uploaded;
    uint64_t skipped_after = skipped(d);
    zyva_mutex_unlock_iothread();
    if (skipped_after != skipped_before) {
        state.SkipWithError("draws were skipped");
    }
    state.counters["hashed"] =
        benchmark::Counter(double(hashed), benchmark::Counter::kAvgIterations);
    state.counters["uploaded"] =
        benchmark::Counter(double(uploaded), benchmark::Counter::kAvgIterations);
    state.counters["scene_bytes"] = double(nv2a_scene::scene_bytes());
    state.counters["first_hashed"] = double(g.first_hashed);
    state.counters["first_uploaded"] = double(g.first_uploaded);
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PictureFrame(benchmark::State &state)
{
    frames(state, false);
}
BENCHMARK(BM_PictureFrame)->UseRealTime();

void BM_PictureFrameTextureRewritten(benchmark::State &state)
{
    frames(state, true);
}
BENCHMARK(BM_PictureFrameTextureRewritten)->UseRealTime();

} // namespace
