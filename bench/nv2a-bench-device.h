// An NV2A on the Xbox board's AGP bus over a RAM of its own, on llvmpipe,
// for the graphics benchmarks, in a machine that runs: the puller (and the
// GL thread it is) runs only while the machine does.  Takes the big lock
// for the caller, which is the program's main thread from then on.
#pragma once

#include "util/osdep.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "exec/cpu-common.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "sysemu/cpus.h"
#include "util/module.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

inline NV2AState *nv2a_bench_device(uint64_t ram_size)
{
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    setenv("LP_NUM_THREADS", "2", 1);
    module_call_init(MODULE_INIT_ZOM);
    zyva_mutex_lock_iothread();
    exec_memory_init();
    XboxPciBoard board = xbox_pci_side_init();
    auto *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, nullptr, "bench-ram", ram_size, &error_fatal);
    memory_region_add_subregion(get_system_memory(), 0, ram);
    PCIDevice *pd = pci_create_simple(board.agp_bus, 0, TYPE_NV2A);
    nv2a_bind_ram(NV2A_DEVICE(pd), ram);
    // The machine's start, as after start-up: the GPU's run-state handler
    // starts the puller.
    vm_start();
    return NV2A_DEVICE(pd);
}

// Waits, with the big lock given up, until the puller has taken target
// commands; a puller that takes none in a minute ends the program rather
// than leave the benchmark hanging.
inline void nv2a_bench_wait_pulled(NV2AState *d, uint64_t target)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (d->pfifo.cache1.pulled.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "the puller took %llu of %llu commands in a minute\n",
                    (unsigned long long)d->pfifo.cache1.pulled.load(),
                    (unsigned long long)target);
            exit(1);
        }
        zyva_mutex_unlock_iothread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zyva_mutex_lock_iothread();
    }
}

// Push-buffer command: count parameters for method on subchannel subch.
inline uint32_t nv2a_bench_incr(unsigned subch, uint32_t method, unsigned count)
{
    return (count << 18) | (subch << 13) | method;
}

inline void nv2a_bench_ramin32(NV2AState *d, hwaddr a, uint32_t v)
{
    memcpy(d->ramin_host + a, &v, 4);
}

// A DMA object in instance memory over guest RAM [base, base + limit].
inline void nv2a_bench_dma_object(NV2AState *d, hwaddr inst, uint32_t base, uint32_t limit)
{
    nv2a_bench_ramin32(d, inst, NV_DMA_IN_MEMORY_CLASS | (base << 20));
    nv2a_bench_ramin32(d, inst + 4, limit);
    nv2a_bench_ramin32(d, inst + 8, base & 0xFFFFF000);
}

inline void nv2a_bench_pfifo(NV2AState *d, hwaddr off, uint32_t v)
{
    pfifo_block_write(d, off, v, 4);
}

// Methods for subchannel 1, run on the puller's GL thread; false when
// they did not run.
inline bool nv2a_bench_run_methods(NV2AState *d,
                                   const std::vector<std::pair<uint32_t, uint32_t>> &m)
{
    return pgraph_run_on_gl_thread(
        d,
        [](NV2AState *d, void *opaque) {
            for (auto [method, p] :
                 *static_cast<const std::vector<std::pair<uint32_t, uint32_t>> *>(opaque)) {
                pgraph_dispatch_method(d, 1, method, p);
            }
        },
        const_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(&m));
}

// Channel 0 in DMA mode over a push buffer at pb_base (its DMA object at
// pb_inst), with a 3D object (instance kelvin_inst, handle 0x11) bound on
// subchannel 1 by the first command the puller takes.
inline void nv2a_bench_start_kelvin_channel(NV2AState *d, hwaddr pb_inst, uint32_t pb_base,
                                            uint32_t pb_size, hwaddr kelvin_inst)
{
    constexpr uint32_t handle = 0x11;
    nv2a_bench_dma_object(d, pb_inst, pb_base, pb_size - 1);
    nv2a_bench_ramin32(d, kelvin_inst, NV_KELVIN_PRIMITIVE);
    nv2a_bench_ramin32(d, handle * 8, handle);
    nv2a_bench_ramin32(d, handle * 8 + 4, 0x80000000 | (1 << 16) | uint32_t(kelvin_inst >> 4));
    pgraph_block_write(d, 0x144, 1 << 16, 4);
    pgraph_block_write(d, 0x148, 0, 4);
    pgraph_block_write(d, 0x720, 1, 4);
    nv2a_bench_pfifo(d, 0x504, 1);
    nv2a_bench_pfifo(d, 0x1204, 0x100);
    nv2a_bench_pfifo(d, 0x122C, uint32_t(pb_inst >> 4));
    nv2a_bench_pfifo(d, 0x1220, 1);
    nv2a_bench_pfifo(d, 0x1200, 1);
    nv2a_bench_pfifo(d, 0x1250, 1);

    uint32_t bind[2] = {nv2a_bench_incr(1, 0, 1), handle};
    memcpy(d->guest_ram_host + pb_base, bind, sizeof(bind));
    user_block_write(d, 0x40, sizeof(bind), 4);
    nv2a_bench_wait_pulled(d, 1);
}
