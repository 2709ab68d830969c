// The Xbox board's PCI side (host bridge, LPC with its ISA bus, SMBus and
// AGP bridge) on the x86 tests' machine, for benchmarks that need the
// board's devices without the whole console.
#pragma once

#include "util/osdep.h"

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/xbox/xbox-pci.h"
#include "util/error.h"
#include "util/main-loop.h"

// Starts the main loop unless the program already did (the loop starts
// once a process), and builds the board's PCI side below a "pci" region
// under system memory; the caller holds the big lock.
inline XboxPciBoard xbox_pci_side_init()
{
    if (!zyva_get_aio_context()) {
        zyva_init_main_loop(&error_abort);
    }
    auto *pci_memory = g_new0(MemoryRegion, 1);
    memory_region_init(pci_memory, nullptr, "pci", UINT64_MAX);
    memory_region_add_subregion_overlap(get_system_memory(), 0, pci_memory, -1);
    return xbox_pci_init(get_system_memory(), get_system_io(), pci_memory, nullptr, nullptr);
}
