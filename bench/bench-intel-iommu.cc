// "intel-iommu" DMA translation in the bench process, on a Q35 machine
// object that lends the unit a bare PCI bus: 4 KiB reads through the
// translated DMA space of function 00:04.0 with every page in the IOTLB,
// beside the same reads through system memory; and one translation that
// misses the IOTLB and walks the 3-level tables, beside one that hits.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/i386/intel_iommu.h"
#include "hw/i386/pc.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-core.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr hwaddr VTD = Q35_HOST_BRIDGE_IOMMU_ADDR;
constexpr int DEVFN = 0x20;
constexpr hwaddr ROOT = 0x300000, CTX = 0x301000, L3 = 0x302000, L2 = 0x303000;
// Four last-level tables after L2: I/O addresses 0-8 MiB.
constexpr hwaddr L1 = 0x304000;
constexpr unsigned L1_TABLES = 4;
// The translated pages map onto RAM from 16 MiB.
constexpr hwaddr PA = 0x1000000;
constexpr uint64_t RAM_SIZE = 32 << 20;
// More distinct pages than the IOTLB holds: a cycle through them always
// misses.
constexpr unsigned MISS_PAGES = 2048;
// A few pages that stay in the IOTLB.
constexpr unsigned HIT_PAGES = 8;

#define TYPE_BENCH_VTD_HOST "bench-vtd-host"

const TypeRegistration bench_host_type = {
    .name = TYPE_BENCH_VTD_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIHostBridge),
};

void ram64(hwaddr a, uint64_t v)
{
    address_space_stq_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void reg32(hwaddr off, uint32_t v)
{
    address_space_stl_le(&address_space_memory, VTD + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

// The unit with translation on; the function's context entry (3 levels,
// domain 1) maps I/O page n onto PA + n * 4 KiB.
VtdDeviceSpace *space()
{
    static VtdDeviceSpace *as = [] {
        module_call_init(MODULE_INIT_ZOM);
        type_register_static(&bench_host_type);
        zyva_mutex_lock_iothread();
        Object *machine = object_new(MACHINE_TYPE_NAME("q35"));
        object_property_add_child(object_get_root(), "machine", machine, &error_abort);
        exec_memory_init();
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram_nomigrate(ram, nullptr, "bench-ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, ram);
        memset(static_cast<uint8_t *>(memory_region_get_ram_ptr(ram)) + PA, 0x5a,
               MISS_PAGES * 4096);
        auto *host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_BENCH_VTD_HOST));
        PCIBus *bus =
            pci_register_root_bus(DEVICE(host), nullptr, nullptr, nullptr, nullptr,
                                  get_system_memory(), get_system_io(), 0, 4, TYPE_PCI_BUS);
        host->bus = bus;
        zdev_realize_or_exit(DEVICE(host));
        PC_MACHINE(machine)->bus = bus;
        Device *dev = zdev_create(nullptr, TYPE_INTEL_IOMMU_DEVICE);
        zdev_realize_or_exit(dev);
        device_reset(dev);

        ram64(ROOT, CTX | 1);
        ram64(CTX + DEVFN * 16, L3 | 1);
        ram64(CTX + DEVFN * 16 + 8, 1u << 8 | 1);
        ram64(L3, L2 | 3);
        for (unsigned t = 0; t < L1_TABLES; t++) {
            ram64(L2 + t * 8, (L1 + t * 0x1000) | 3);
        }
        for (unsigned page = 0; page < MISS_PAGES; page++) {
            ram64(L1 + page * 8, (PA + page * 0x1000) | 3);
        }
        address_space_stq_le(&address_space_memory, VTD + DMAR_RTADDR_REG, ROOT,
                             MEMTXATTRS_UNSPECIFIED, nullptr);
        reg32(DMAR_GCMD_REG, VTD_GCMD_SRTP);
        reg32(DMAR_GCMD_REG, VTD_GCMD_TE);
        VtdDeviceSpace *s = vtd_find_add_as(INTEL_IOMMU_DEVICE(dev), bus, DEVFN);
        zyva_mutex_unlock_iothread();
        return s;
    }();
    return as;
}

// 4 KiB reads in as, cycling over HIT_PAGES pages from base.
void read_pages(benchmark::State &state, AddressSpace *as, hwaddr base)
{
    alignas(64) static uint8_t buf[4096];
    zyva_mutex_lock_iothread();
    unsigned page = 0;
    for (auto _ : state) {
        address_space_read_full(as, base + page * 4096, MEMTXATTRS_UNSPECIFIED, buf, sizeof buf);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
        page = (page + 1) % HIT_PAGES;
    }
    zyva_mutex_unlock_iothread();
    if (buf[0] != 0x5a) {
        state.SkipWithError("the reads did not reach the pages");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_TranslatedRead4K(benchmark::State &state)
{
    read_pages(state, &space()->as, 0);
}
BENCHMARK(BM_TranslatedRead4K);

// The baseline: the same pages through system memory.
void BM_SystemMemoryRead4K(benchmark::State &state)
{
    space();
    read_pages(state, &address_space_memory, PA);
}
BENCHMARK(BM_SystemMemoryRead4K);

// One translation of the region; pages cycles through that many pages.
void translate_pages(benchmark::State &state, unsigned pages)
{
    VtdDeviceSpace *as = space();
    IOMMUMemoryRegion *iommu = &as->iommu;
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu);
    zyva_mutex_lock_iothread();
    unsigned page = 0;
    hwaddr last = 0;
    for (auto _ : state) {
        IOMMUTLBEntry e = imrc->translate(iommu, hwaddr(page) * 4096, IOMMU_RO);
        benchmark::DoNotOptimize(e);
        last = e.translated_addr;
        page = (page + 1) % pages;
    }
    zyva_mutex_unlock_iothread();
    if (last < PA) {
        state.SkipWithError("the translation failed");
    }
}

// Every translation misses and walks three levels (the IOTLB empties
// itself once per 1024 entries).
void BM_TranslateIotlbMiss(benchmark::State &state)
{
    translate_pages(state, MISS_PAGES);
}
BENCHMARK(BM_TranslateIotlbMiss);

void BM_TranslateIotlbHit(benchmark::State &state)
{
    translate_pages(state, HIT_PAGES);
}
BENCHMARK(BM_TranslateIotlbHit);

} // namespace
