// An NV2A on the Xbox board's AGP bus over a RAM of its own, on llvmpipe,
// for the graphics benchmarks.  Takes the big lock for the caller, which
// is the program's main thread from then on.
#pragma once

#include "util/osdep.h"

#include <cstdlib>

#include "exec/cpu-common.h"
#include "hw/xbox/nv2a/nv2a-int.h"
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
    return NV2A_DEVICE(pd);
}
