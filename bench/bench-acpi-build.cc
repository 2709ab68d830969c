// The PC's ACPI tables as a firmware reads them after a reset, in the bench
// process: the first read of "etc/acpi/tables" rebuilds all the tables
// and refreshes the three published regions, then the 128 KiB come
// through the fw_cfg data port byte by byte.  Beside it, the same read of
// an unchanging fw_cfg file of the same size.  Both run the reset
// handlers first, so the difference is the rebuild.
//
// The board is a fixture: a Q35 machine object (not built) whose Q35
// host carries the ICH9 LPC function and 16 cold-plugged PCI bridges;
// the possible CPUs are 1, 64 or 255.
//
// Counters:
//   kib_per_read  size of the file read (the same for both)
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/ich9.h"
#include "hw/i386/pc.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci-host/q35.h"
#include "hw/pci/pci.h"
#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr uint64_t RAM_SIZE = 256 << 20;
constexpr int BRIDGES = 16;
constexpr size_t TABLES_SIZE = 0x20000;
constexpr const char *PLAIN_FILE = "bench/unchanging";

Machine *machine;

uint8_t inb(uint16_t port)
{
    return address_space_ldub(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void outw(uint16_t port, uint16_t v)
{
    address_space_stw(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

// A firmware's lookup of the file's item and size in the directory.
uint16_t file_key(const char *name, size_t *size)
{
    outw(FW_CFG_IO_BASE, FW_CFG_FILE_DIR);
    uint32_t count = 0;
    for (int i = 0; i < 4; i++) {
        count = count << 8 | inb(FW_CFG_IO_BASE + 1);
    }
    for (uint32_t f = 0; f < count; f++) {
        uint8_t e[64];
        for (uint8_t &b : e) {
            b = inb(FW_CFG_IO_BASE + 1);
        }
        if (strncmp(reinterpret_cast<const char *>(&e[8]), name, 56) == 0) {
            *size = size_t(e[0]) << 24 | size_t(e[1]) << 16 | size_t(e[2]) << 8 | e[3];
            return uint16_t(e[4] << 8 | e[5]);
        }
    }
    return 0;
}

// Selects the file (its callback runs there) and reads all of it.
void read_file(uint16_t key, std::vector<uint8_t> &bytes)
{
    outw(FW_CFG_IO_BASE, key);
    for (uint8_t &b : bytes) {
        b = inb(FW_CFG_IO_BASE + 1);
    }
}

// The processor entries (local APIC or x2APIC) of the MADT in the tables
// file as read, -1 without a MADT.
int madt_cpus(const std::vector<uint8_t> &t)
{
    auto le32 = [&](size_t at) {
        return uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 | uint32_t(t[at + 2]) << 16 |
               uint32_t(t[at + 3]) << 24;
    };
    for (size_t at = 0; at + 44 <= t.size(); at++) {
        if (memcmp(&t[at], "APIC", 4) != 0 || at + le32(at + 4) > t.size()) {
            continue;
        }
        int cpus = 0;
        for (size_t e = at + 44; e + 2 <= at + le32(at + 4) && t[e + 1]; e += t[e + 1]) {
            cpus += t[e] == 0 || t[e] == 9;
        }
        return cpus;
    }
    return -1;
}

// The board, once per process.
void board()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_mutex_lock_iothread();
        Object *m = object_new(MACHINE_TYPE_NAME("q35"));
        object_property_add_child(object_get_root(), "machine", m, &error_abort);
        machine = MACHINE(m);
        exec_memory_init();
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "bench-acpi.ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, ram);
        auto *pci_mem = g_new0(MemoryRegion, 1);
        memory_region_init(pci_mem, nullptr, "bench-acpi.pci", UINT64_MAX);

        // At the path the tables look the host up by.
        auto *host = Q35_HOST_DEVICE(zdev_create(nullptr, TYPE_Q35_HOST_DEVICE));
        Object *o = OBJECT(host);
        object_property_add_child(m, "q35", o, &error_abort);
        object_property_set_link(o, OBJECT(ram), "ram-mem", &error_abort);
        object_property_set_link(o, OBJECT(pci_mem), "pci-mem", &error_abort);
        object_property_set_link(o, OBJECT(get_system_memory()), "system-mem", &error_abort);
        object_property_set_link(o, OBJECT(get_system_io()), "io-mem", &error_abort);
        object_property_set_int(o, int64_t(RAM_SIZE), "below-4g-mem-size", &error_abort);
        zdev_realize_or_exit(DEVICE(host));
        PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;
        PC_MACHINE(m)->bus = bus;
        PC_MACHINE(m)->fw_cfg = fw_cfg_init_io(FW_CFG_IO_BASE);

        PCIDevice *lpc = pci_create_multifunction(bus, PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC), true,
                                                  TYPE_ICH9_LPC_DEVICE);
        zdev_realize_or_exit(DEVICE(lpc));
        ich9_lpc_pm_init(lpc, true);
        PC_MACHINE(m)->acpi_dev = OBJECT(lpc);

        for (int i = 0; i < BRIDGES; i++) {
            PCIDevice *bridge = pci_create(bus, PCI_DEVFN(1 + i, 0), "pci-bridge");
            zdev_prop_set_uint8(DEVICE(bridge), "chassis_nr", uint8_t(1 + i));
            zdev_realize_or_exit(DEVICE(bridge));
        }

        fw_cfg_add_file(PC_MACHINE(m)->fw_cfg, PLAIN_FILE, g_malloc0(TABLES_SIZE), TABLES_SIZE);
        acpi_setup();
        zyva_mutex_unlock_iothread();
        return true;
    }();
    (void)done;
}

// n possible CPUs from the next table build on.
void set_possible_cpus(int n)
{
    g_free(machine->possible_cpus);
    machine->possible_cpus = nullptr;
    max_cpus = n;
    MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
}

void run_reads(benchmark::State &state, const char *name)
{
    board();
    zyva_mutex_lock_iothread();
    set_possible_cpus(int(state.range(0)));
    size_t size = 0;
    const uint16_t key = file_key(name, &size);
    if (!key || size != TABLES_SIZE) {
        zyva_mutex_unlock_iothread();
        state.SkipWithError((std::string(name) + " missing or of another size").c_str());
        return;
    }
    std::vector<uint8_t> bytes(size);
    // The reads measured must be rebuilds for this CPU count.
    reset_handlers_run();
    read_file(key, bytes);
    if (name == std::string(ACPI_BUILD_TABLE_FILE) && madt_cpus(bytes) != state.range(0)) {
        zyva_mutex_unlock_iothread();
        state.SkipWithError("the read after the reset was not rebuilt for these CPUs");
        return;
    }
    for (auto _ : state) {
        reset_handlers_run();
        read_file(key, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    zyva_mutex_unlock_iothread();
    state.counters["kib_per_read"] = double(size) / 1024;
}

void BM_FirstTablesReadAfterReset(benchmark::State &state)
{
    run_reads(state, ACPI_BUILD_TABLE_FILE);
}

void BM_UnchangingFileRead(benchmark::State &state)
{
    run_reads(state, PLAIN_FILE);
}

} // namespace

BENCHMARK(BM_FirstTablesReadAfterReset)->Arg(1)->Arg(64)->Arg(255)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangingFileRead)->Arg(1)->Arg(64)->Arg(255)->Unit(benchmark::kMicrosecond);
