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
constexpr uint32_t H_KELVIN = 0x11;
constexpr uint32_t COLOR_OFFSET = 0x400000;
constexpr uint32_t ZETA_OFFSET = 0x800000;
constexpr uint32_t VERTEX_BASE = 0xC00000;
constexpr uint32_t SEMAPHORE_BASE = 0x200000;
static_assert(nv2a_scene::TEX_OFFSET + sizeof(nv2a_scene::texels) < COLOR_OFFSET);

uint32_t incr(unsigned subch, uint32_t method, unsigned count)
{
    return (count << 18) | (subch << 13) | method;
}

void ramin32(NV2AState *d, hwaddr a, uint32_t v)
{
    memcpy(d->ramin_host + a, &v, 4);
}

void dma_object(NV2AState *d, hwaddr inst, uint32_t base, uint32_t limit)
{
    ramin32(d, inst, NV_DMA_IN_MEMORY_CLASS | (base << 20));
    ramin32(d, inst + 4, limit);
    ramin32(d, inst + 8, base & 0xFFFFF000);
}

void pfifo(NV2AState *d, hwaddr off, uint32_t v)
{
    pfifo_block_write(d, off, v, 4);
}

void run_methods(NV2AState *d, const Methods &m)
{
    pgraph_run_on_gl_thread(
        d,
        [](NV2AState *d, void *opaque) {
            for (auto [method, p] : *static_cast<const Methods *>(opaque)) {
                pgraph_dispatch_method(d, 1, method, p);
            }
        },
        const_cast<Methods *>(&m));
}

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
    run_methods(g.d, m);
}

// The GPU with a 3D object on subchannel 1 set up as the picture test's
// draw fixture sets it up, the scene's arrays and texels stored by logged
// stores, and the first frame drawn.
Gpu &gpu()
{
    static Gpu *g = [] {
        auto *s = new Gpu{nv2a_bench_device(RAM_SIZE)};
        NV2AState *d = s->d;

        dma_object(d, PB_INST, PB_BASE, PB_SIZE - 1);
        dma_object(d, WHOLE_RAM_DMA, 0, uint32_t(RAM_SIZE - 1));
        dma_object(d, VERTEX_DMA, VERTEX_BASE, 0xFFFF);
        dma_object(d, SEMAPHORE_DMA, SEMAPHORE_BASE, 0xFFF);
        ramin32(d, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        ramin32(d, 0x11 * 8, H_KELVIN);
        ramin32(d, 0x11 * 8 + 4, 0x80000000 | (1 << 16) | (KELVIN_INST >> 4));
        pgraph_block_write(d, 0x144, 1 << 16, 4);
        pgraph_block_write(d, 0x148, 0, 4);
        pgraph_block_write(d, 0x720, 1, 4);
        pfifo(d, 0x504, 1);
        pfifo(d, 0x1204, 0x100);
        pfifo(d, 0x122C, PB_INST >> 4);
        pfifo(d, 0x1220, 1);
        pfifo(d, 0x1200, 1);
        pfifo(d, 0x1250, 1);

        auto *pb = d->guest_ram_host + PB_BASE;
        uint32_t bind[2] = {incr(1, 0, 1), H_KELVIN};
        memcpy(pb, bind, sizeof(bind));
        user_block_write(d, 0x40, sizeof(bind), 4);
        while (d->pfifo.cache1.pulled.load() < 1) {
            zyva_mutex_unlock_iothread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            zyva_mutex_lock_iothread();
        }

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
        run_methods(d, m);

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
