// The PCI machine of the disk benchmarks (include in one file of a bench
// program): the object model, the main loop, the block layer and the big
// lock, set up once per process and held by the benchmark thread; 8 MiB
// of RAM at 0 and a conventional root bus over the system memory and I/O
// spaces, whose interrupt lines go nowhere; raw images on the file driver.
#pragma once

#include "util/osdep.h"

#include <string>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace pci_bench {

inline constexpr uint64_t RAM_SIZE = 8 << 20;

#define TYPE_BENCH_PCI_HOST "bench-pci-host"

inline const TypeRegistration bench_host_type = {
    .name = TYPE_BENCH_PCI_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIHostBridge),
};

inline void no_irq(void *, int, int) {}

inline int map_irq(PCIDevice *, int pin)
{
    return pin;
}

inline void register_host_type()
{
    static bool done = [] {
        type_register_static(&bench_host_type);
        return true;
    }();
    (void)done;
}

// Everything but the machine: enough for backends of their own.
inline void init_process()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        register_host_type();
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        zyva_mutex_lock_iothread();
        exec_memory_init();
        return true;
    }();
    (void)done;
}

// The root bus, with the RAM mapped, made on the first call.
inline PCIBus *root_bus()
{
    static PCIBus *bus = [] {
        init_process();
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram_nomigrate(ram, nullptr, "bench-ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, ram);
        auto *host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_BENCH_PCI_HOST));
        PCIBus *b = pci_register_root_bus(DEVICE(host), nullptr, no_irq, map_irq, nullptr,
                                          get_system_memory(), get_system_io(), 0, 4, TYPE_PCI_BUS);
        host->bus = b;
        zdev_realize_or_exit(DEVICE(host));
        return b;
    }();
    return bus;
}

// A root bus over the spaces mem and io, for a bench that sets up its
// process itself; its interrupt lines go nowhere.
inline PCIBus *own_root_bus(MemoryRegion *mem, MemoryRegion *io)
{
    register_host_type();
    auto *host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_BENCH_PCI_HOST));
    host->bus = pci_register_root_bus(DEVICE(host), nullptr, no_irq, map_irq, nullptr, mem, io, 0,
                                      4, TYPE_PCI_BUS);
    zdev_realize_or_exit(DEVICE(host));
    return host->bus;
}

// The raw image at path, read and written through the file driver with
// the AIO mode aio ("threads", "native", "io_uring"), known to the
// monitor as name.
inline BlockBackend *open_raw(const std::string &path, const char *aio, const char *name)
{
    init_process();
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "raw");
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", path.c_str());
    zdict_put_str(options, "file.aio", aio);
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    monitor_add_blk(blk, name, &error_abort);
    return blk;
}

} // namespace pci_bench
