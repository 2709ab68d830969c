// The PC machines' fixed ACPI tables: see include/hw/i386/acpi-build.h.
#include "util/osdep.h"

#include "hw/i386/acpi-build.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <string>

#include "exec/memory.h"
#include "hw/block/fdc.h"
#include "hw/boards.h"
#include "hw/i386/apic.h"
#include "hw/i386/ich9.h"
#include "hw/i386/ioapic.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86-iommu.h"
#include "hw/isa/isa.h"
#include "hw/mem/pc-dimm.h"
#include "hw/misc/pvpanic.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie_host.h"
#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "sysemu/numa.h"
#include "sysemu/sysemu.h"
#include "sysemu/tpm.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zom/object.h"

namespace {

// Builds the ACPI tables of a PC machine in memory and publishes them as firmware configuration
// files, together with the loader script that places and patches them. acpi_setup runs acpi_build
// once; that collects facts from the machine's objects, appends table after table to one array,
// notes where they start, and closes with the RSDT and the RSDP. The table builders work from
// plain fact structs, which the machine-level wrappers fill. When the guest selects a published
// file, acpi_build_update rebuilds the set, so that addresses programmed since then show up; the
// patched flag limits this to one rebuild per reset.
inline constexpr unsigned HEADER_SIZE = sizeof(AcpiTableHeader);

// FADT feature flags.
inline constexpr uint32_t FADT_F_WBINVD = 1u << 0;
inline constexpr uint32_t FADT_F_PROC_C1 = 1u << 2;
inline constexpr uint32_t FADT_F_SLP_BUTTON = 1u << 5;
inline constexpr uint32_t FADT_F_RTC_S4 = 1u << 7;
inline constexpr uint32_t FADT_F_TMR_VAL_EXT = 1u << 8;
// Goes together with reset_reg and reset_val in the FADT: without the flag an OS ignores those two
// fields.
inline constexpr uint32_t FADT_F_RESET_REG_SUP = 1u << 10;
inline constexpr uint32_t FADT_F_USE_PLATFORM_CLOCK = 1u << 15;
// Flat logical mode has an 8-bit destination with one bit for each CPU, so 8 CPUs still fit and a
// ninth does not; from there on the OS is told to use clusters.
inline constexpr uint32_t FADT_F_FORCE_APIC_CLUSTER_MODEL = 1u << 18;
// Above this many CPUs the APIC's flat logical mode cannot address them.
inline constexpr unsigned FADT_FLAT_MODEL_MAX_CPUS = 8;

inline constexpr uint16_t PC_SMI_CMD_PORT = 0xB2;
inline constexpr uint8_t PC_RTC_CENTURY = 0x32;
// Larger than the limits: C2 and C3 are not supported.
inline constexpr uint16_t PC_C_STATE_LATENCY = 0x0FFF;
inline constexpr uint64_t ICH9_RESET_REG = 0x0CF9;
inline constexpr uint8_t ICH9_RESET_VALUE = 0x0F;

inline constexpr uint32_t FACS_LENGTH = 64;

// MADT.
inline constexpr uint32_t MADT_PCAT_COMPAT = 1;
inline constexpr uint32_t MADT_CPU_ENABLED = 1;
// The type byte that opens each MADT entry. The values are fixed by ACPI and must not be
// renumbered.
enum : uint8_t {
    MADT_LOCAL_APIC = 0,
    MADT_IO_APIC = 1,
    MADT_INTSRC_OVERRIDE = 2,
    MADT_LOCAL_APIC_NMI = 4,
    MADT_LOCAL_X2APIC = 9,
    MADT_LOCAL_X2APIC_NMI = 10,
};
// Active high, level-triggered.
inline constexpr uint16_t MADT_PCI_IRQ_FLAGS = 0x000D;
// ISA interrupts that the MADT describes again as active high and level-triggered. Without an
// override an OS takes an ISA interrupt as edge-triggered, which does not suit shared PCI
// interrupts. Each keeps its number as GSI.
inline constexpr uint8_t PCI_IRQS[] = {5, 9, 10, 11};
inline constexpr uint8_t NMI_LINT = 1;

// HPET.
inline constexpr uint32_t HPET_EVENT_TIMER_BLOCK_ID = 0x8086A201;
inline constexpr uint64_t HPET_BASE = 0xFED00000;

// SRAT.
enum : uint8_t {
    SRAT_PROCESSOR_APIC = 0,
    SRAT_MEMORY = 1,
    SRAT_PROCESSOR_X2APIC = 2,
};
inline constexpr uint32_t SRAT_CPU_ENABLED = 1;
inline constexpr uint64_t HOLE_640K_START = 640 * 1024;
inline constexpr uint64_t HOLE_640K_END = 1024 * 1024;
// Where RAM continues that did not fit below the PCI hole.
inline constexpr uint64_t FOUR_GIB = 1ull << 32;

// DMAR.
inline constexpr uint64_t Q35_HOST_BRIDGE_IOMMU_ADDR = 0xFED90000;
inline constexpr uint8_t DMAR_INTR_REMAP = 1;
enum : uint16_t { DMAR_TYPE_HARDWARE_UNIT = 0, DMAR_TYPE_ATSR = 2 };
inline constexpr uint8_t DMAR_INCLUDE_PCI_ALL = 1;
inline constexpr uint8_t DMAR_ATSR_ALL_PORTS = 1;
inline constexpr uint8_t DMAR_DEV_SCOPE_IOAPIC = 3;
// With device 0 and function 0 this gives the I/O APIC the source id FF:00.0, by which the
// remapping unit tells its interrupt requests from those of PCI devices.
inline constexpr uint8_t DMAR_IOAPIC_START_BUS = 0xFF;

// RSDP.
inline constexpr unsigned RSDP_LENGTH = 36;
inline constexpr unsigned RSDP_CHECKSUM_OFFSET = 8;
inline constexpr unsigned RSDP_RSDT_ADDRESS_OFFSET = 16;
inline constexpr uint32_t RSDP_ALIGN = 16;

// The pointer goes straight into the array's storage, so it holds only until the next append,
// which may move that storage. Take it anew from the offset, as finish_table does, rather than
// keep it across appends.
AcpiTableHeader *header_at(GArray *table_data, unsigned offset)
{
    return reinterpret_cast<AcpiTableHeader *>(table_data->data + offset);
}

// The header of the table that started at start and ends at the array's
// end.
void finish_table(BiosLinker *linker, GArray *table_data, unsigned start, const char *sig,
                  uint8_t rev)
{
    // The header was reserved before the body and is filled last, when len - start is the whole
    // length. With a 36-byte header and a 20-byte body started at offset 64, len is 120 and the
    // length 56. Bytes appended to the table after this call would not be counted.
    acpi_build_table_header(linker, table_data, header_at(table_data, start), sig,
                            table_data->len - start, rev, nullptr, nullptr);
}

// One CPU with a large id is enough. build_madt uses the answer for the form of its NMI entry,
// while the form of a CPU entry is chosen id by id, so one MADT may hold both kinds of CPU entry.
bool needs_x2apic(std::span<const AcpiPossibleCpu> cpus)
{
    for (const AcpiPossibleCpu &cpu : cpus) {
        if (cpu.apic_id >= ACPI_X2APIC_ID_FIRST) {
            return true;
        }
    }
    return false;
}

// The 16-byte entry has a single byte for the APIC id, so larger ids take the 24-byte x2APIC
// entry. The second byte is the entry's length and must equal the sum of the appended sizes
// (1+1+1+1+4+1+3+4 = 16), or a reader stepping from entry to entry loses its place.
void build_srat_cpu(GArray *table_data, const AcpiPossibleCpu &cpu)
{
    if (cpu.apic_id < ACPI_X2APIC_ID_FIRST) {
        build_append_le(table_data, SRAT_PROCESSOR_APIC, 1);
        build_append_le(table_data, 16, 1);
        // The short entry splits the node number into two fields. The upper 24 bits are written as
        // 0 below, so the entry is right for nodes 0 to 255.
        build_append_le(table_data, uint8_t(cpu.node), 1); // proximity bits 0-7
        build_append_le(table_data, cpu.apic_id, 1);
        build_append_le(table_data, SRAT_CPU_ENABLED, 4);
        build_append_le(table_data, 0, 1); // local SAPIC EID
        build_append_le(table_data, 0, 3); // proximity bits 8-31
        build_append_le(table_data, 0, 4); // clock domain
        return;
    }
    build_append_le(table_data, SRAT_PROCESSOR_X2APIC, 1);
    build_append_le(table_data, 24, 1);
    build_append_le(table_data, 0, 2);
    build_append_le(table_data, uint32_t(cpu.node), 4);
    build_append_le(table_data, cpu.apic_id, 4);
    build_append_le(table_data, SRAT_CPU_ENABLED, 4);
    build_append_le(table_data, 0, 4); // clock domain
    build_append_le(table_data, 0, 4);
}

// Reserves a whole entry at the end of the array and has it filled in place. The pointer is used
// up before another append can move the storage.
void append_srat_memory(GArray *table_data, uint64_t base, uint64_t len, int node, uint32_t flags)
{
    auto *entry = static_cast<AcpiSratMemoryAffinity *>(
        acpi_data_reserve(table_data, sizeof(AcpiSratMemoryAffinity)));
    build_srat_memory(entry, base, len, node, flags);
}

// The nodes' RAM from address 0, around the 640 KiB hole and the PCI
// hole below 4 GiB; returns the number of entries written.
unsigned build_srat_node_memory(GArray *table_data, const AcpiSratFacts &facts)
{
    // Counted so that build_srat can pad the list to a fixed number of entries.
    unsigned entries = 0;
    auto write = [&](uint64_t base, uint64_t len, int node) {
        append_srat_memory(table_data, base, len, node, MEM_AFFINITY_ENABLED);
        entries++;
    };
    // next_base is where the current node ends and the next one starts, holes included. Two nodes
    // of 2 GiB with 3 GiB below the PCI hole: node 0 gets 0 to 640 KiB and 1 MiB to 2 GiB, node 1
    // gets 2 to 3 GiB and 4 to 5 GiB. That makes four entries, and next_base ends at 5 GiB.
    uint64_t next_base = 0;
    for (size_t i = 0; i < facts.node_mem.size(); i++) {
        const int node = int(i);
        uint64_t mem_base = next_base;
        uint64_t mem_len = facts.node_mem[i];
        next_base = mem_base + mem_len;

        if (mem_base <= HOLE_640K_START && next_base > HOLE_640K_START) {
            mem_len = HOLE_640K_START - mem_base;
            if (mem_len > 0) {
                write(mem_base, mem_len, node);
            }
            // A node that ends inside the hole has nothing more.
            if (next_base <= HOLE_640K_END) {
                // The next node starts behind the hole. A first node of 800 KiB yields one entry
                // of 640 KiB, and its other 160 KiB lie in the hole and are not described.
                next_base = HOLE_640K_END;
                continue;
            }
            mem_base = HOLE_640K_END;
            mem_len = next_base - HOLE_640K_END;
        }

        const uint64_t below_4g = facts.below_4g_mem_size;
        // The node crosses the end of low RAM, and what lies above continues at 4 GiB. The <= also
        // takes in a node that starts exactly at that end; its low part is 0 bytes long and is not
        // written.
        if (mem_base <= below_4g && next_base > below_4g) {
            const uint64_t above = next_base - below_4g;
            mem_len = below_4g - mem_base;
            if (mem_len > 0) {
                write(mem_base, mem_len, node);
            }
            mem_base = FOUR_GIB;
            mem_len = above;
            // Moves the following nodes above 4 GiB as well. Without this they would start at an
            // address inside the PCI hole.
            next_base = mem_base + mem_len;
        }
        write(mem_base, mem_len, node);
    }
    return entries;
}

// The hot-plug region: each plugged device for its node, the gaps for
// the last node.
void build_srat_hotplug_memory(GArray *table_data, const AcpiSratFacts &facts)
{
    // There must be at least one node, or this would be -1. acpi_build writes an SRAT only when
    // numa_nodes is not 0.
    const int last_node = int(facts.node_mem.size()) - 1;
    const uint32_t gap_flags = MEM_AFFINITY_ENABLED | MEM_AFFINITY_HOTPLUGGABLE;
    const uint64_t end = facts.hotplug_base + facts.hotplug_size;
    uint64_t cur = facts.hotplug_base;
    size_t next = 0;
    // cur sweeps the region upwards. The devices must come sorted by address and must not overlap,
    // since cur jumps to the end of each without comparing. A 4 GiB region at 0x100000000 with a 1
    // GiB device at 0x140000000 gives a gap of 1 GiB, the device, and a gap of 2 GiB.
    while (cur < end) {
        if (next == facts.dimms.size()) {
            append_srat_memory(table_data, cur, end - cur, last_node, gap_flags);
            return;
        }
        const AcpiSratDimm &d = facts.dimms[next++];
        if (cur < d.addr) {
            append_srat_memory(table_data, cur, d.addr - cur, last_node, gap_flags);
        }
        uint32_t flags = MEM_AFFINITY_ENABLED;
        flags |= d.hotpluggable ? MEM_AFFINITY_HOTPLUGGABLE : 0;
        flags |= d.nvdimm ? MEM_AFFINITY_NON_VOLATILE : 0;
        append_srat_memory(table_data, d.addr, d.size, d.node, flags);
        cur = d.addr + d.size;
    }
}

} // namespace

// Works from its arguments alone, without touching a device. The FACS and DSDT offsets are not set
// here: acpi_build adds them once those tables have their places.
AcpiFadtValues acpi_pc_fadt_values(AcpiChipset chipset, const AcpiPmIoFacts &pm,
                                   unsigned max_cpus)
{
    AcpiFadtValues f = {};
    // The reset register that ICH9 gets below has no field in a revision 1 FADT.
    f.rev = chipset == AcpiChipset::Piix4 ? 1 : 3;
    f.flags = FADT_F_WBINVD | FADT_F_PROC_C1 | FADT_F_SLP_BUTTON | FADT_F_RTC_S4 |
              FADT_F_TMR_VAL_EXT | FADT_F_USE_PLATFORM_CLOCK;
    if (max_cpus > FADT_FLAT_MODEL_MAX_CPUS) {
        f.flags |= FADT_F_FORCE_APIC_CLUSTER_MODEL;
    }
    f.int_model = 1;
    f.rtc_century = PC_RTC_CENTURY;
    f.plvl2_lat = PC_C_STATE_LATENCY;
    f.plvl3_lat = PC_C_STATE_LATENCY;
    f.smi_cmd = PC_SMI_CMD_PORT;
    f.sci_int = pm.sci_int;
    f.acpi_enable_cmd = pm.acpi_enable_cmd;
    f.acpi_disable_cmd = pm.acpi_disable_cmd;
    // The three register blocks lie in one I/O range: events at its base, control at +4, the timer
    // at +8. With pm_io_base 0x600 they are at 0x600, 0x604 and 0x608. The widths are in bits.
    f.pm1a_evt = {AML_AS_SYSTEM_IO, 32, 0, 0, pm.pm_io_base};
    f.pm1a_cnt = {AML_AS_SYSTEM_IO, 16, 0, 0, uint64_t(pm.pm_io_base) + 4};
    f.pm_tmr = {AML_AS_SYSTEM_IO, 32, 0, 0, uint64_t(pm.pm_io_base) + 8};
    // The length comes in bytes and the field wants bits: 4 becomes 32, 16 becomes 128. The
    // product has to fit in 8 bits, so the length must stay below 32. build_dsdt divides by 8 to
    // get the bytes back.
    f.gpe0_blk = {AML_AS_SYSTEM_IO, uint8_t(pm.gpe0_blk_len * 8), 0, 0, pm.gpe0_blk};
    if (chipset == AcpiChipset::Ich9) {
        // Flag, register and value belong together: the OS resets the machine by writing the value
        // to that port.
        f.flags |= FADT_F_RESET_REG_SUP;
        f.reset_reg = {AML_AS_SYSTEM_IO, 8, 0, 0, ICH9_RESET_REG};
        f.reset_val = ICH9_RESET_VALUE;
    }
    return f;
}

// The FACS has neither the common table header nor a checksum, so it does not go through
// finish_table: a signature, the length and zeroes make up the whole table.
void build_facs(GArray *table_data)
{
    auto *facs = static_cast<uint8_t *>(acpi_data_reserve(table_data, FACS_LENGTH));
    memcpy(facs, "FACS", 4);
    // The length is a 32-bit field, but 64 fits in its low byte, and the reserved bytes above it
    // are already zero.
    facs[4] = uint8_t(FACS_LENGTH);
}

// Chooses the entry form by APIC id, as build_srat_cpu does. An absent CPU still gets an entry,
// with flags 0, so the OS knows of the slot. uid is the CPU's index and must equal the processor
// id that build_cpus_aml puts in the DSDT, for the OS matches the two by it.
void build_madt_cpu_entry(int uid, const AcpiPossibleCpu &cpu, GArray *entry)
{
    const uint32_t flags = cpu.present ? MADT_CPU_ENABLED : 0;
    if (cpu.apic_id < ACPI_X2APIC_ID_FIRST) {
        build_append_le(entry, MADT_LOCAL_APIC, 1);
        build_append_le(entry, 8, 1);
        build_append_le(entry, uint8_t(uid), 1);
        build_append_le(entry, cpu.apic_id, 1);
        build_append_le(entry, flags, 4);
        return;
    }
    build_append_le(entry, MADT_LOCAL_X2APIC, 1);
    build_append_le(entry, 16, 1);
    build_append_le(entry, 0, 2);
    build_append_le(entry, cpu.apic_id, 4);
    build_append_le(entry, flags, 4);
    build_append_le(entry, uint32_t(uid), 4);
}

// The callback form of build_madt_cpu_entry. Its void pointers must be a CpuSlotList and a GArray,
// and uid is an index into that list. The node is given as 0, since a MADT entry has no use for
// it.
void pc_acpi_madt_cpu_entry(AcpiDeviceIf *adev, int uid, const void *apic_ids, void *entry)
{
    const auto *slots = static_cast<const CpuSlotList *>(apic_ids);
    assert(uid >= 0 && uid < slots->len);
    const CpuSlot &slot = slots->cpus[uid];
    build_madt_cpu_entry(uid, {uint32_t(slot.arch_id), slot.cpu != nullptr, 0},
                         static_cast<GArray *>(entry));
}

// Writes the CPUs in list order, one I/O APIC, the interrupt overrides and one NMI entry. The
// position in cpus becomes the processor uid, so the list has to hold the absent CPUs too; leaving
// them out would shift the uids of those behind.
void build_madt(GArray *table_data, BiosLinker *linker, std::span<const AcpiPossibleCpu> cpus,
                bool irq0_override)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, APIC_DEFAULT_ADDRESS, 4);
    // Says that a pair of 8259 interrupt controllers exists too, which the OS has to mask before
    // it uses the APICs.
    build_append_le(table_data, MADT_PCAT_COMPAT, 4);

    for (size_t i = 0; i < cpus.size(); i++) {
        build_madt_cpu_entry(int(i), cpus[i], table_data);
    }

    build_append_le(table_data, MADT_IO_APIC, 1);
    build_append_le(table_data, 12, 1);
    build_append_le(table_data, 0, 1); // I/O APIC id
    build_append_le(table_data, 0, 1);
    build_append_le(table_data, IO_APIC_DEFAULT_ADDRESS, 4);
    build_append_le(table_data, 0, 4); // global interrupt base

    auto intsrc_override = [&](uint8_t source, uint32_t gsi, uint16_t flags) {
        build_append_le(table_data, MADT_INTSRC_OVERRIDE, 1);
        build_append_le(table_data, 10, 1);
        build_append_le(table_data, 0, 1); // ISA bus
        build_append_le(table_data, source, 1);
        build_append_le(table_data, gsi, 4);
        build_append_le(table_data, flags, 2);
    };
    // The timer's ISA IRQ 0 arrives at I/O APIC input 2; without this entry the OS would expect it
    // at GSI 0. Flags of 0 keep the defaults of the ISA bus.
    if (irq0_override) {
        intsrc_override(0, 2, 0);
    }
    for (uint8_t irq : PCI_IRQS) {
        intsrc_override(irq, irq, MADT_PCI_IRQ_FLAGS);
    }

    // The short entry has an 8-bit uid, whose 0xFF means all processors. With x2APIC ids around,
    // the entry with a 32-bit uid is needed, where 0xFFFFFFFF means the same.
    if (needs_x2apic(cpus)) {
        build_append_le(table_data, MADT_LOCAL_X2APIC_NMI, 1);
        build_append_le(table_data, 12, 1);
        build_append_le(table_data, 0, 2);          // flags
        build_append_le(table_data, 0xFFFFFFFF, 4); // every processor
        build_append_le(table_data, NMI_LINT, 1);
        build_append_le(table_data, 0, 3);
    } else {
        build_append_le(table_data, MADT_LOCAL_APIC_NMI, 1);
        build_append_le(table_data, 6, 1);
        build_append_le(table_data, 0xFF, 1); // every processor
        build_append_le(table_data, 0, 2);    // flags
        build_append_le(table_data, NMI_LINT, 1);
    }
    finish_table(linker, table_data, start, "APIC", 1);
}

// The body is 20 bytes: 4 for the block id, 12 for the register address and 4 for the last three
// fields. The address comes from HPET_BASE, as in build_hpet_aml, so table and DSDT agree.
void build_hpet(GArray *table_data, BiosLinker *linker)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, HPET_EVENT_TIMER_BLOCK_ID, 4);
    build_append_generic_address(table_data, AML_AS_SYSTEM_MEMORY, 0, 0, 0, HPET_BASE);
    build_append_le(table_data, 0, 1); // HPET number
    build_append_le(table_data, 0, 2); // minimum clock tick
    build_append_le(table_data, 0, 1); // page protection
    finish_table(linker, table_data, start, "HPET", 1);
}

// After 12 reserved bytes come the CPUs, the nodes' RAM, the padding and last the hot-plug region.
// The entries name their nodes by number, which is the index in node_mem.
void build_srat(GArray *table_data, BiosLinker *linker, const AcpiSratFacts &facts)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, 1, 4); // reserved, 1 by convention
    build_append_le(table_data, 0, 8);

    for (const AcpiPossibleCpu &cpu : facts.cpus) {
        build_srat_cpu(table_data, cpu);
    }

    // Each of the two holes can split one node at most, so written does not exceed the node count
    // plus 2. Filling up to that number with disabled zero entries keeps this part the same size
    // for a given node count, wherever the borders between nodes fall.
    const unsigned written = build_srat_node_memory(table_data, facts);
    // Room for the node count + 2 memory entries.
    for (unsigned slot = written; slot < facts.node_mem.size() + 2; slot++) {
        append_srat_memory(table_data, 0, 0, 0, 0);
    }

    // With size 0 the hot-plug part is left out altogether, and dimms is not looked at even if it
    // holds devices.
    if (facts.hotplug_size) {
        build_srat_hotplug_memory(table_data, facts);
    }
    finish_table(linker, table_data, start, "SRAT", 1);
}

void build_mcfg(GArray *table_data, BiosLinker *linker, uint64_t base, uint64_t size)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, 0, 8);
    build_append_le(table_data, base, 8);
    build_append_le(table_data, 0, 2); // PCI segment
    build_append_le(table_data, 0, 1); // start bus
    // The last bus number. A window has 1 MiB for each bus, so 256 MiB gives 255 and 64 MiB gives
    // 63.
    build_append_le(table_data, (size - 1) >> 20, 1);
    build_append_le(table_data, 0, 4);
    // An unmapped window keeps its place in the RSDT under a signature no
    // guest looks for.
    const char *sig = base == ~uint64_t{0} ? ACPI_MCFG_UNMAPPED_SIGNATURE : "MCFG";
    finish_table(linker, table_data, start, sig, 1);
}

void build_dmar_q35(GArray *table_data, BiosLinker *linker, const AcpiDmarFacts &facts)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    // The field holds the address width less one: 39 bits are written as 38.
    build_append_le(table_data, uint8_t(facts.aw_bits - 1), 1);
    build_append_le(table_data, facts.intremap ? DMAR_INTR_REMAP : 0, 1);
    // These reserved bytes bring the fixed part to 36 + 2 + 10 = 48 bytes, where the first
    // remapping structure has to begin.
    acpi_data_reserve(table_data, 10);

    // One remapping unit for every device of segment 0, with the I/O
    // APIC in its scope.
    build_append_le(table_data, DMAR_TYPE_HARDWARE_UNIT, 2);
    // 16 bytes of unit fields plus the 8-byte scope entry that follows. A further scope entry
    // would have to be added to this length.
    build_append_le(table_data, 24, 2);
    build_append_le(table_data, DMAR_INCLUDE_PCI_ALL, 1);
    build_append_le(table_data, 0, 1);
    build_append_le(table_data, 0, 2); // segment
    build_append_le(table_data, Q35_HOST_BRIDGE_IOMMU_ADDR, 8);
    build_append_le(table_data, DMAR_DEV_SCOPE_IOAPIC, 1);
    build_append_le(table_data, 8, 1);
    build_append_le(table_data, 0, 2);
    // Must equal the I/O APIC id in the MADT, 0 in both places, because the OS finds the scope of
    // an I/O APIC by that id.
    build_append_le(table_data, 0, 1); // the I/O APIC's id
    build_append_le(table_data, DMAR_IOAPIC_START_BUS, 1);
    build_append_le(table_data, 0, 1); // device
    build_append_le(table_data, 0, 1); // function

    // Tells the OS that root ports let devices translate addresses themselves. It is written only
    // for an IOMMU that supports this. The all-ports bit makes a list of ports needless, hence the
    // fixed length of 8.
    if (facts.device_iotlb) {
        build_append_le(table_data, DMAR_TYPE_ATSR, 2);
        build_append_le(table_data, 8, 2);
        build_append_le(table_data, DMAR_ATSR_ALL_PORTS, 1);
        build_append_le(table_data, 0, 1);
        build_append_le(table_data, 0, 2); // segment
    }
    finish_table(linker, table_data, start, "DMAR", 1);
}

namespace {

// Both the size of the log blob and the length that the two TPM tables state, which have to agree.
inline constexpr uint32_t TPM_LOG_AREA_MINIMUM_SIZE = 0x10000;
inline constexpr uint16_t TPM_PLATFORM_CLIENT = 0;
inline constexpr uint64_t TPM_CRB_CONTROL_AREA = 0xFED40040;
enum : uint32_t { TPM2_START_METHOD_TIS = 6, TPM2_START_METHOD_CRB = 7 };

// IVRS.
inline constexpr uint32_t IVRS_IVINFO = 0x2800;
inline constexpr uint8_t IVRS_IVHD_TYPE = 0x10;
inline constexpr uint8_t IVRS_IVHD_FLAGS = 0xD1;
inline constexpr uint16_t IVRS_IVHD_LENGTH = 0x24;
inline constexpr uint32_t IVRS_FEATURE_REPORTING = 4;
// One device entry "all devices".
inline constexpr uint32_t IVRS_DEVICE_ENTRY_ALL = 1;

// The log area for the firmware's measurements: TPM_LOG_AREA_MINIMUM_SIZE
// zero bytes of "etc/tpm/log", which the table at offset pointer_at points
// at.
void link_tpm_log(GArray *table_data, GArray *tcpalog, BiosLinker *linker, unsigned pointer_at)
{
    // A TPM 2.0 machine gets a TCPA and a TPM2 table in one build. The second call finds the file
    // already in the script and adds just its own pointer, so both tables share one log.
    if (!bios_linker_find_file(linker, ACPI_BUILD_TPMLOG_FILE)) {
        acpi_data_reserve(tcpalog, TPM_LOG_AREA_MINIMUM_SIZE);
        bios_linker_loader_alloc(linker, ACPI_BUILD_TPMLOG_FILE, tcpalog, 1,
                                 BiosLinkerZone::High);
    }
    // The 8 bytes at pointer_at hold 0, the offset inside the log. When the firmware runs the
    // script, it adds the address at which it placed the log.
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, pointer_at, 8,
                                   ACPI_BUILD_TPMLOG_FILE, 0);
}

} // namespace

void build_tpm_tcpa(GArray *table_data, BiosLinker *linker, GArray *tcpalog)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, TPM_PLATFORM_CLIENT, 2);
    build_append_le(table_data, TPM_LOG_AREA_MINIMUM_SIZE, 4);
    // Remembered as an offset in the array, since the script's pointer command names places in the
    // file and not in our memory.
    const unsigned log_start = table_data->len;
    build_append_le(table_data, 0, 8);
    link_tpm_log(table_data, tcpalog, linker, log_start);
    finish_table(linker, table_data, start, "TCPA", 2);
}

// For TIS the control area stays 0. For CRB it lies 0x40 bytes into the register page at
// 0xFED40000, and the start method says that commands are started through it. A TPM of neither
// kind still gets its table, with both fields 0 and a warning.
void build_tpm2(GArray *table_data, BiosLinker *linker, GArray *tcpalog, AcpiTpmInterface tpm)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, TPM_PLATFORM_CLIENT, 2);
    build_append_le(table_data, 0, 2);
    uint64_t control_area = 0;
    uint32_t start_method = 0;
    switch (tpm) {
    case AcpiTpmInterface::Tis:
        start_method = TPM2_START_METHOD_TIS;
        break;
    case AcpiTpmInterface::Crb:
        control_area = TPM_CRB_CONTROL_AREA;
        start_method = TPM2_START_METHOD_CRB;
        break;
    case AcpiTpmInterface::Other:
        warn_report("build_tpm2: should not be reached: a TPM neither TIS nor CRB");
        break;
    }
    build_append_le(table_data, control_area, 8);
    build_append_le(table_data, start_method, 4);
    acpi_data_reserve(table_data, 12); // start method parameters
    build_append_le(table_data, TPM_LOG_AREA_MINIMUM_SIZE, 4);
    const unsigned log_start = table_data->len;
    build_append_le(table_data, 0, 8);
    link_tpm_log(table_data, tcpalog, linker, log_start);
    finish_table(linker, table_data, start, "TPM2", 4);
}

void build_amd_iommu(GArray *table_data, BiosLinker *linker, const AcpiIvrsFacts &facts)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, IVRS_IVINFO, 4);
    build_append_le(table_data, 0, 8);
    build_append_le(table_data, IVRS_IVHD_TYPE, 1);
    build_append_le(table_data, IVRS_IVHD_FLAGS, 1);
    build_append_le(table_data, IVRS_IVHD_LENGTH, 2);
    // The IOMMU's own PCI id and the offset of its capability, by which the OS ties this block to
    // a PCI function.
    build_append_le(table_data, facts.devid, 2);
    build_append_le(table_data, facts.capab_offset, 2);
    build_append_le(table_data, facts.mmio_base, 8);
    build_append_le(table_data, 0, 2); // PCI segment
    build_append_le(table_data, 0, 2); // IOMMU info
    build_append_le(table_data, IVRS_FEATURE_REPORTING, 4);
    build_append_le(table_data, IVRS_DEVICE_ENTRY_ALL, 4);
    finish_table(linker, table_data, start, "IVRS", 1);
}

// An OS looks for the RSDP by its signature in low memory in steps of 16 bytes, hence the zone and
// the alignment. The RSDT address is 0 in the blob; the script makes it rsdt_tbl_offset plus the
// place where the tables file was loaded.
void build_rsdp(GArray *rsdp, BiosLinker *linker, unsigned rsdt_tbl_offset)
{
    bios_linker_loader_alloc(linker, ACPI_BUILD_RSDP_FILE, rsdp, RSDP_ALIGN,
                             BiosLinkerZone::FSeg);
    auto *p = static_cast<uint8_t *>(acpi_data_reserve(rsdp, RSDP_LENGTH));
    memcpy(p, "RSD PTR ", 8);
    memcpy(p + 9, ACPI_BUILD_APPNAME6, 6);
    // Revision 0 at 15; length, XSDT address and extended checksum stay 0.
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, RSDP_RSDT_ADDRESS_OFFSET, 4,
                                   ACPI_BUILD_TABLE_FILE, rsdt_tbl_offset);
    // Has to follow the pointer command, because patching the address changes the sum. ACPI 1.0
    // sums just the first 20 bytes; bytes 20 to 35 are zero here, so summing 36 gives the same
    // checksum.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, RSDP_LENGTH,
                                    RSDP_CHECKSUM_OFFSET);
}

// ---- PCI resources of the DSDT ----

namespace {

inline constexpr uint16_t PCI_CONFIG_PORTS = 0x0CF8;
// The eight configuration ports end at 0xCFF. build_pci0_crs describes those by themselves and
// resumes the windows here.
inline constexpr uint16_t PCI_IO_AFTER_CONFIG = 0x0D00;
inline constexpr uint16_t IO_SPACE_END = 0xFFFF;
inline constexpr uint32_t VGA_WINDOW_BASE = 0x000A0000;
inline constexpr uint32_t VGA_WINDOW_LIMIT = 0x000BFFFF;
inline constexpr uint32_t TPM_TIS_ADDR_BASE = 0xFED40000;
inline constexpr uint32_t TPM_TIS_ADDR_SIZE = 0x5000;

// PIIX4 hot-plug registers.
inline constexpr uint32_t PCIHP_STATUS_BASE = 0xAE00;
inline constexpr uint32_t PCIHP_EJECT_BASE = 0xAE08;
inline constexpr uint32_t PCIHP_BUS_SELECT_BASE = 0xAE10;

// Joining and gap search go through the list once from low to high, so both sort first. The order
// in which ranges were added is lost.
void sort_ranges(CrsRangeList &ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const CrsRange &a, const CrsRange &b) { return a.base < b.base; });
}

// limit is inclusive, so the length is limit - base + 1: ports 0 to 0xCF7 give 0xCF8. The length
// field has 16 bits, which the full range 0 to 0xFFFF would not fit.
Aml *word_io(const CrsRange &r)
{
    return aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                       uint16_t(r.base), uint16_t(r.limit), 0, uint16_t(r.limit - r.base + 1));
}

// For ranges below 4 GiB, as addresses are cut to 32 bits here. expander_bus_crs puts 64-bit BARs
// and bridge windows that reach higher into the list written with qword_memory.
Aml *dword_memory(const CrsRange &r, AmlCacheable cacheable)
{
    return aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, cacheable,
                            AML_READ_WRITE, 0, uint32_t(r.base), uint32_t(r.limit), 0,
                            uint32_t(r.limit - r.base + 1));
}

Aml *qword_memory(const CrsRange &r, AmlCacheable cacheable)
{
    return aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, cacheable,
                            AML_READ_WRITE, 0, r.base, r.limit, 0, r.limit - r.base + 1);
}

} // namespace

// Both ends are inclusive. Nothing is checked here: the list may be unsorted and hold overlapping
// ranges until one of the two functions below works on it.
void crs_range_add(CrsRangeList &ranges, uint64_t base, uint64_t limit)
{
    ranges.push_back({base, limit});
}

// After sorting, one pass is enough: cur grows as long as the next range starts right behind it.
// 0x1000-0x1FFF and 0x2000-0x2FFF become 0x1000-0x2FFF. Ranges with a hole between them, or
// overlapping ones, stay separate. Fewer ranges mean fewer descriptors in the _CRS.
void crs_range_join_adjacent(CrsRangeList &ranges)
{
    if (ranges.empty()) {
        return;
    }
    sort_ranges(ranges);
    CrsRangeList merged;
    CrsRange cur = ranges[0];
    for (size_t i = 1; i < ranges.size(); i++) {
        const CrsRange &r = ranges[i];
        // A range ending at the top has no successor to join.
        if (cur.limit != UINT64_MAX && r.base == cur.limit + 1) {
            cur.limit = r.limit;
            continue;
        }
        merged.push_back(cur);
        cur = r;
    }
    // The last run is still open when the loop ends.
    merged.push_back(cur);
    ranges = std::move(merged);
}

// Replaces the used ranges by the free ones. From 0xD00 to 0xFFFF with 0xC000-0xCFFF used, the
// first gap is 0xD00-0xBFFF, the cursor moves to 0xD000, and the rest is 0xD000-0xFFFF. With an
// empty list the whole span comes back as one gap.
void crs_range_free_gaps(CrsRangeList &ranges, uint64_t start, uint64_t end)
{
    sort_ranges(ranges);
    CrsRangeList free_ranges;
    uint64_t cursor = start;
    bool reached_top = false;
    for (const CrsRange &used : ranges) {
        if (cursor < used.base) {
            free_ranges.push_back({cursor, used.base - 1});
        }
        // A guest-programmed 64-bit window may end at 2^64 - 1: nothing
        // lies after it, and limit + 1 would wrap the cursor to 0.
        if (used.limit == UINT64_MAX) {
            reached_top = true;
            break;
        }
        // A range nested in or overlapping an earlier one must not move
        // the cursor back over what that one used.
        cursor = std::max(cursor, used.limit + 1);
    }
    if (!reached_top && cursor < end) {
        free_ranges.push_back({cursor, end});
    }
    ranges = std::move(free_ranges);
}

// Collects the mapped BARs of the devices on one expander bus and the windows of its bridges. The
// ranges go two ways: into the returned _CRS and into range_set, from which build_pci0_crs learns
// what it must not offer. The expanders therefore have to be handled before PCI0's _CRS is built.
Aml *expander_bus_crs(PCIBus *bus, CrsRangeSet &range_set)
{
    CrsRangeSet temp;
    const uint8_t bus_num = uint8_t(pci_bus_num(bus));
    uint8_t max_bus = bus_num;

    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (!dev) {
            continue;
        }
        for (const PCIIORegion &r : dev->io_regions) {
            // An unmapped BAR's limit wraps below its base.
            const uint64_t base = r.addr;
            const uint64_t limit = r.addr + r.size - 1;
            if (!base || base > limit) {
                continue;
            }
            // A 64-bit BAR the guest placed above 4 GiB needs the 64-bit
            // window; a 32-bit descriptor would cut its address.
            const bool above_4g = (r.type & PCI_BASE_ADDRESS_MEM_TYPE_64) && limit > UINT32_MAX;
            CrsRangeList &list = (r.type & PCI_BASE_ADDRESS_SPACE_IO) ? temp.io_ranges
                                 : above_4g                           ? temp.mem_64bit_ranges
                                                                      : temp.mem_ranges;
            crs_range_add(list, base, limit);
        }

        // The multi-function bit is masked off, or a bridge that is one of several functions would
        // not be recognised.
        const uint8_t type = dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
        if (type != PCI_HEADER_TYPE_BRIDGE) {
            continue;
        }
        // Buses behind a bridge belong to this expander too. With bus 0x80 and a bridge whose
        // subordinate bus is 0x82, the bus descriptor at the end covers 0x80 to 0x82, three buses.
        max_bus = std::max(max_bus, dev->config[PCI_SUBORDINATE_BUS]);

        uint64_t base = pci_bridge_get_base(dev, PCI_BASE_ADDRESS_SPACE_IO);
        uint64_t limit = pci_bridge_get_limit(dev, PCI_BASE_ADDRESS_SPACE_IO);
        // A base above the limit is a closed window; a base of 0 is taken as one not set up.
        if (base && base <= limit) {
            crs_range_add(temp.io_ranges, base, limit);
        }
        for (uint8_t mem_type : {uint8_t(PCI_BASE_ADDRESS_SPACE_MEMORY),
                                 uint8_t(PCI_BASE_ADDRESS_MEM_PREFETCH)}) {
            base = pci_bridge_get_base(dev, mem_type);
            limit = pci_bridge_get_limit(dev, mem_type);
            if (!base || base > limit) {
                continue;
            }
            // A window that ends above 0xFFFFFFFF goes to the 64-bit list, whether it is the
            // prefetchable one or not.
            const bool fits_32bit = limit <= UINT32_MAX && limit - base + 1 <= UINT32_MAX;
            crs_range_add(fits_32bit ? temp.mem_ranges : temp.mem_64bit_ranges, base, limit);
        }
    }

    Aml *crs = aml_resource_template();
    // Joined within the bus before use, so neighbouring BARs share a descriptor and range_set
    // receives the joined ranges.
    crs_range_join_adjacent(temp.io_ranges);
    for (const CrsRange &r : temp.io_ranges) {
        aml_append(crs, word_io(r));
        crs_range_add(range_set.io_ranges, r.base, r.limit);
    }
    crs_range_join_adjacent(temp.mem_ranges);
    for (const CrsRange &r : temp.mem_ranges) {
        aml_append(crs, dword_memory(r, AML_NON_CACHEABLE));
        crs_range_add(range_set.mem_ranges, r.base, r.limit);
    }
    crs_range_join_adjacent(temp.mem_64bit_ranges);
    for (const CrsRange &r : temp.mem_64bit_ranges) {
        aml_append(crs, qword_memory(r, AML_NON_CACHEABLE));
        crs_range_add(range_set.mem_64bit_ranges, r.base, r.limit);
    }
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, bus_num,
                                        max_bus, 0, uint16_t(max_bus - bus_num + 1)));
    return crs;
}

namespace {

// The ranges a hole leaves to the root bridge: those the expanders and the
// MMCONFIG window (clipped to the hole) do not take.
CrsRangeList pci0_hole_gaps(CrsRangeList used, const CrsRange &hole,
                            const std::optional<CrsRange> &mmcfg)
{
    // The same window is offered for both holes, and the test drops it where it does not reach in:
    // one at 0xB0000000-0xBFFFFFFF changes nothing for a hole starting at 0xC0000000. used is a
    // copy of the expanders' list, so adding to it leaves theirs alone.
    if (mmcfg && mmcfg->base <= hole.limit && mmcfg->limit >= hole.base) {
        crs_range_add(used, std::max(mmcfg->base, hole.base), std::min(mmcfg->limit, hole.limit));
    }
    crs_range_free_gaps(used, hole.base, hole.limit);
    return used;
}

} // namespace

// Offers what the expanders leave: buses 0 to root_bus_limit, I/O and memory without their ranges,
// then the VGA window and, for a TIS TPM, its registers. A range listed both here and in an
// expander's _CRS would have two owners in the eyes of the OS.
Aml *build_pci0_crs(uint8_t root_bus_limit, const CrsRangeSet &expanders,
                    const std::optional<CrsRange> &pci_hole,
                    const std::optional<CrsRange> &pci_hole64, bool tpm_tis,
                    const std::optional<CrsRange> &mmcfg)
{
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000, 0,
                                        root_bus_limit, 0x0000, uint16_t(root_bus_limit + 1)));
    // The bridge uses these eight ports itself, so they are a plain I/O descriptor and not a
    // window passed on to devices. The windows around them end at 0xCF7 and resume at 0xD00.
    aml_append(crs, aml_io(AML_DECODE16, PCI_CONFIG_PORTS, PCI_CONFIG_PORTS, 0x01, 0x08));
    aml_append(crs, word_io({0x0000, PCI_CONFIG_PORTS - 1}));

    CrsRangeList io = expanders.io_ranges;
    crs_range_free_gaps(io, PCI_IO_AFTER_CONFIG, IO_SPACE_END);
    for (const CrsRange &r : io) {
        aml_append(crs, word_io(r));
    }

    aml_append(crs, dword_memory({VGA_WINDOW_BASE, VGA_WINDOW_LIMIT}, AML_CACHEABLE));

    // The Q35 host leaves the hole empty while the guest has placed its
    // configuration window above 4 GiB or past 0xFEBFFFFF.
    if (pci_hole) {
        for (const CrsRange &r : pci0_hole_gaps(expanders.mem_ranges, *pci_hole, mmcfg)) {
            aml_append(crs, dword_memory(r, AML_NON_CACHEABLE));
        }
    }

    // The guest may put the MMCONFIG window at 4 GiB, where the 64-bit
    // hole starts when no RAM lies above it.
    if (pci_hole64) {
        for (const CrsRange &r : pci0_hole_gaps(expanders.mem_64bit_ranges, *pci_hole64, mmcfg)) {
            aml_append(crs, qword_memory(r, AML_CACHEABLE));
        }
    }

    if (tpm_tis) {
        aml_append(crs, aml_memory32_fixed(TPM_TIS_ADDR_BASE, TPM_TIS_ADDR_SIZE, AML_READ_WRITE));
    }
    return crs;
}

// Declares the hot-plug ports and the lock that guards them. PCIU and PCID hold one bit for each
// slot, for devices to check and to eject, on the bus selected in BNUM; B0EJ takes the bit of a
// slot to eject. The methods from build_append_pci_bus_devices refer to these names, so both have
// to end up in the PCI0 scope.
void piix4_pcihp_aml(Aml *scope)
{
    aml_append(scope, aml_operation_region("PCST", AML_SYSTEM_IO, aml_int(PCIHP_STATUS_BASE), 8));
    Aml *field = aml_field("PCST", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("PCIU", 32));
    aml_append(field, aml_named_field("PCID", 32));
    aml_append(scope, field);

    aml_append(scope, aml_operation_region("SEJ", AML_SYSTEM_IO, aml_int(PCIHP_EJECT_BASE), 4));
    field = aml_field("SEJ", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("B0EJ", 32));
    aml_append(scope, field);

    aml_append(scope,
               aml_operation_region("BNMR", AML_SYSTEM_IO, aml_int(PCIHP_BUS_SELECT_BASE), 4));
    field = aml_field("BNMR", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("BNUM", 32));
    aml_append(scope, field);

    aml_append(scope, aml_mutex("BLCK", 0));

    // PCEJ takes the bus selector and the slot. Selecting and ejecting are two port writes, and
    // BLCK keeps another selection from coming between them. For slot 3 the value written is 1 <<
    // 3 = 8. A timeout of 0xFFFF waits without limit.
    Aml *method = aml_method("PCEJ", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("B0EJ")));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_int(0)));
    aml_append(scope, method);
}

// Reserves the hot-plug ports, so that the OS does not give them to another device. build_dsdt
// leaves this out when the length is 0, as it is without a PIIX4.
Aml *build_pci_hotplug_resources(uint16_t io_base, uint16_t io_len)
{
    Aml *dev = aml_device("PHPR");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("PCI Hotplug resources")));
    // Present, decoding, not shown in the UI.
    aml_append(dev, aml_name_decl("_STA", aml_int(0x0B)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, io_base, io_base, 1, uint8_t(io_len)));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// Adds a test of one slot's bit to DVNT: if it is set in Arg0, the slot's device is notified with
// Arg1. Slot 3 tests the value 8 and notifies S18, as devices are named by slot << 3 in hex. A
// device of that name must be declared on the same bus, or the name leads nowhere.
void pcihp_dvnt_add_slot(Aml *method, int slot)
{
    Aml *if_ctx = aml_if(aml_and(aml_arg(0), aml_int(1u << slot), nullptr));
    aml_append(if_ctx, aml_notify(aml_name("S%.02X", slot << 3), aml_arg(1)));
    aml_append(method, if_ctx);
}

namespace {

inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA_ID = 0x0300;
inline constexpr uint16_t PCI_CLASS_BRIDGE_ISA_ID = 0x0601;
inline constexpr uint64_t ACPI_DEVICE_CHECK = 1;
inline constexpr uint64_t ACPI_EJECT_REQUEST = 3;

// Method _EJ0 calling PCEJ (BSEL, _SUN).
Aml *eject_method()
{
    Aml *method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_call2("PCEJ", aml_name("BSEL"), aml_name("_SUN")));
    return method;
}

Aml *return_method(const char *name, uint64_t value)
{
    Aml *method = aml_method(name, 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_int(value)));
    return method;
}

} // namespace

// Describes one bus by function 0 of its slots and descends into bridges present from the start.
// Buses with the acpi-pcihp-bsel property get that number as BSEL and a DVNT method, which
// collects the slots as the loop meets them and is appended after the devices. On other buses
// empty slots are skipped and no device gets an _EJ0.
void build_append_pci_bus_devices(Aml *parent_scope, PCIBus *bus,
                                  AcpiBridgeHotplug bridge_hotplug)
{
    const bool bridges = bridge_hotplug == AcpiBridgeHotplug::On;
    Object *bus_obj = OBJECT(bus);
    const bool has_bsel = object_property_find(bus_obj, "acpi-pcihp-bsel", nullptr) != nullptr;
    uint64_t bsel = 0;
    Aml *dvnt = nullptr;
    if (has_bsel) {
        bsel = object_property_get_uint(bus_obj, "acpi-pcihp-bsel", nullptr);
        aml_append(parent_scope, aml_name_decl("BSEL", aml_int(bsel)));
        dvnt = aml_method("DVNT", 2, AML_NOTSERIALIZED);
    }

    for (int slot = 0; slot < PCI_SLOT_MAX; slot++) {
        const int devfn = slot << 3;
        PCIDevice *pdev = bus->devices[devfn];
        if (!pdev) {
            if (!has_bsel) {
                continue;
            }
            // An empty slot of a hot-plug bus can still receive a device.
            Aml *dev = aml_device("S%.02X", devfn);
            aml_append(dev, aml_name_decl("_SUN", aml_int(uint64_t(slot))));
            // The slot goes in the upper 16 bits and the function in the lower: slot 3 is
            // 0x00030000. _SUN is the plain slot number, which _EJ0 passes on to PCEJ.
            aml_append(dev, aml_name_decl("_ADR", aml_int(uint64_t(slot) << 16)));
            aml_append(dev, eject_method());
            aml_append(parent_scope, dev);
            pcihp_dvnt_add_slot(dvnt, slot);
            continue;
        }

        const uint16_t pci_class = pci_get_word(pdev->config + PCI_CLASS_DEVICE);
        // The chipset code declares this bridge itself, as ISA under PCI0. A second device for the
        // same address would compete with it.
        if (pci_class == PCI_CLASS_BRIDGE_ISA_ID) {
            continue;
        }
        Device *device = DEVICE(pdev);
        // A bridge from startup has its bus described and gives up its own _EJ0. One plugged in
        // later is handled like other devices: it can be ejected if its class allows it, and its
        // bus is not described.
        const bool bridge_in_acpi = bridges && !device->hotplugged &&
                                    object_dynamic_cast(OBJECT(pdev), TYPE_PCI_BRIDGE);
        const bool hotpluggable =
            has_bsel && DEVICE_GET_CLASS(device)->hotpluggable && !bridge_in_acpi;

        Aml *dev = aml_device("S%.02X", devfn);
        aml_append(dev, aml_name_decl("_ADR", aml_int(uint64_t(slot) << 16)));
        // A VGA display takes this branch even if its class is hot-pluggable, so it gets neither
        // an _EJ0 nor a place in DVNT. The three methods name its power state during S1 to S3: D0,
        // except D3 in S3 for qxl-vga.
        if (pci_class == PCI_CLASS_DISPLAY_VGA_ID) {
            const bool qxl = object_dynamic_cast(OBJECT(pdev), "qxl-vga") != nullptr;
            aml_append(dev, return_method("_S1D", 0));
            aml_append(dev, return_method("_S2D", 0));
            aml_append(dev, return_method("_S3D", qxl ? 3 : 0));
        } else if (hotpluggable) {
            aml_append(dev, aml_name_decl("_SUN", aml_int(uint64_t(slot))));
            aml_append(dev, eject_method());
            pcihp_dvnt_add_slot(dvnt, slot);
        } else if (bridge_in_acpi) {
            build_append_pci_bus_devices(dev, &PCI_BRIDGE(pdev)->sec_bus, bridge_hotplug);
        }
        aml_append(parent_scope, dev);
    }

    if (dvnt) {
        aml_append(parent_scope, dvnt);
    }

    // PCNT handles a hot-plug event for this bus. BNUM has to be stored first, since PCIU and PCID
    // then show the slots of the selected bus. Their bits lead to a device check and to an eject
    // request. _E01 holds BLCK around the whole walk, so PCNT takes no lock itself.
    Aml *pcnt = aml_method("PCNT", 0, AML_NOTSERIALIZED);
    if (has_bsel) {
        aml_append(pcnt, aml_store(aml_int(bsel), aml_name("BNUM")));
        aml_append(pcnt, aml_call2("DVNT", aml_name("PCIU"), aml_int(ACPI_DEVICE_CHECK)));
        aml_append(pcnt, aml_call2("DVNT", aml_name("PCID"), aml_int(ACPI_EJECT_REQUEST)));
    }
    if (bridges) {
        for (PCIBus *sec = bus->child.first; sec; sec = sec->sibling.next) {
            if (pci_bus_is_root(sec) || pci_bus_is_express(sec)) {
                continue;
            }
            // Goes on to the bus behind the bridge: for one in slot 3 the call is ^S18.PCNT. The ^
            // climbs from the method to the bus device in which S18 is declared.
            aml_append(pcnt, aml_name("^S%.02X.PCNT", sec->parent_dev->devfn));
        }
    }
    aml_append(parent_scope, pcnt);
}

// ---- Interrupt routing and the PCI Express root bridge ----

namespace {

// 32 slots with 4 pins each.
inline constexpr int PRT_ENTRIES = 128;
inline constexpr const char *PCI_EXPRESS_OSC_UUID = "33DB4D5B-1FF7-401C-9657-7441C03DD766";
// _OSC status bits of the first capabilities word.
inline constexpr uint64_t OSC_UNRECOGNIZED_UUID = 0x04;
inline constexpr uint64_t OSC_UNRECOGNIZED_REVISION = 0x08;
inline constexpr uint64_t OSC_CAPABILITIES_MASKED = 0x10;
// Native hot-plug, SHPC, PME, AER and capability structure control.
inline constexpr uint64_t OSC_GRANTED_CONTROLS = 0x1F;

// Store (Package (4) { 0, 0, link, 0 }, Local4)
Aml *store_prt_entry(const char *link)
{
    Aml *pkg = aml_package(4);
    // The first two elements are placeholders; build_prt overwrites them with the address and the
    // pin once the link has been chosen.
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_name("%s", link));
    aml_append(pkg, aml_int(0));
    return aml_store(pkg, aml_local(4));
}

// If (LEqual (Local3, pin)) { Store (entry, Local4) }
Aml *prt_pin_case(unsigned pin, const char *link)
{
    Aml *if_ctx = aml_if(aml_lequal(aml_local(3), aml_int(pin)));
    aml_append(if_ctx, store_prt_entry(link));
    return if_ctx;
}

// The first link letter of a Q35 slot; the pins then follow inside that
// letter's group of four.
char q35_slot_first_link(int slot)
{
    // Slots 0 to 23 rotate over E to H: slot 0 starts at E, slot 1 at F, slot 5 at F again. Slots
    // 24 and 30 start at E, and 25 to 29 and 31 at A.
    if (slot < 24) {
        return char('E' + (slot & 3));
    }
    if (slot == 24 || slot == 30) {
        return 'E';
    }
    return 'A';
}

} // namespace

// Turns a routing register into a link's status. Bit 7 set means that the link is not routed,
// which reads as present but not enabled (0x09); otherwise it is enabled (0x0B).
Aml *build_iqst_method()
{
    Aml *method = aml_method("IQST", 1, AML_NOTSERIALIZED);
    Aml *disabled = aml_if(aml_and(aml_int(0x80), aml_arg(0), nullptr));
    aml_append(disabled, aml_return(aml_int(0x09)));
    aml_append(method, disabled);
    aml_append(method, aml_return(aml_int(0x0B)));
    return method;
}

// Turns a routing register into the resources of a link. PRR0 is a template with interrupt 0, and
// PRRI is a view of the number inside it, so storing there changes what is returned. PIIX4 leaves
// 0 when bit 7 says disabled; ICH9 takes the low four bits, so 0x8A gives interrupt 10. The method
// is serialized because it creates names, which two threads must not do at once.
Aml *build_iqcr_method(AcpiChipset chipset)
{
    Aml *method = aml_method("IQCR", 1, AML_SERIALIZED);
    const uint32_t none = 0;
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, &none, 1));
    aml_append(method, aml_name_decl("PRR0", crs));
    aml_append(method, aml_create_dword_field(aml_name("PRR0"), aml_int(5), "PRRI"));
    if (chipset == AcpiChipset::Piix4) {
        Aml *enabled = aml_if(aml_lless(aml_arg(0), aml_int(0x80)));
        aml_append(enabled, aml_store(aml_arg(0), aml_name("PRRI")));
        aml_append(method, enabled);
    } else {
        aml_append(method, aml_store(aml_and(aml_arg(0), aml_int(0x0F), nullptr),
                                     aml_name("PRRI")));
    }
    aml_append(method, aml_return(aml_name("PRR0")));
    return method;
}

// A link that the OS can route: _PRS offers 5, 10 and 11, _SRS stores the choice in the register
// reg, _DIS sets its bit 7, and _CRS and _STA read it through IQCR and IQST. Those two methods and
// the register's field have to be visible from the link, which is why the callers put them into
// the same _SB scope.
Aml *build_link_dev(const char *name, uint8_t uid, const char *reg)
{
    static constexpr uint32_t irqs[] = {5, 10, 11};
    Aml *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    Aml *prs = aml_resource_template();
    aml_append(prs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, irqs, 3));
    aml_append(dev, aml_name_decl("_PRS", prs));

    Aml *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call1("IQST", aml_name("%s", reg))));
    aml_append(dev, method);
    method = aml_method("_DIS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_or(aml_name("%s", reg), aml_int(0x80), aml_name("%s", reg)));
    aml_append(dev, method);
    method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call1("IQCR", aml_name("%s", reg))));
    aml_append(dev, method);
    method = aml_method("_SRS", 1, AML_NOTSERIALIZED);
    // The interrupt number lies 5 bytes into the descriptor, behind its tag (1), length (2), flags
    // (1) and count (1). The OS hands over a buffer of the form that _PRS has, so the offset is
    // the same as in IQCR.
    aml_append(method, aml_create_dword_field(aml_arg(0), aml_int(5), "PRRI"));
    aml_append(method, aml_store(aml_name("PRRI"), aml_name("%s", reg)));
    aml_append(dev, method);
    return dev;
}

// A link tied to one GSI, for use in APIC mode. What it could have and what it has are the same
// single interrupt.
Aml *build_gsi_link_dev(const char *name, uint8_t uid, uint8_t gsi)
{
    const uint32_t irq = gsi;
    Aml *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, &irq, 1));
    aml_append(dev, aml_name_decl("_PRS", crs));
    aml_append(dev, aml_name_decl("_CRS", crs));
    // The link cannot be changed: nothing to disable or set.
    aml_append(dev, aml_method("_DIS", 0, AML_NOTSERIALIZED));
    aml_append(dev, aml_method("_SRS", 1, AML_NOTSERIALIZED));
    return dev;
}

// Generates _PRT as a loop instead of a finished package: Local1 counts the entries, and Local4 is
// the one being made. Entry 13 is slot 3, pin 1: (13 + 3) & 3 = 0 picks LNKD, and the entry
// becomes 0x0003FFFF, 1, LNKD, 0.
Aml *build_prt(AcpiPrtBus bus)
{
    Aml *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_package(PRT_ENTRIES), aml_local(0)));
    aml_append(method, aml_store(aml_int(0), aml_local(1)));

    Aml *loop = aml_while(aml_lless(aml_local(1), aml_int(PRT_ENTRIES)));
    // Local2: the slot; Local3: (entry + slot) & 3, the rotated pin.
    aml_append(loop, aml_store(aml_shiftright(aml_local(1), aml_int(2), nullptr), aml_local(2)));
    aml_append(loop, aml_store(aml_and(aml_add(aml_local(1), aml_local(2), nullptr), aml_int(3),
                                       nullptr),
                               aml_local(3)));
    aml_append(loop, prt_pin_case(0, "LNKD"));
    if (bus == AcpiPrtBus::Pci0) {
        // Entry 4 is slot 1, pin 0, and (4 + 1) & 3 = 1 brings it here. On PCI0 that is the slot
        // of the power-management function, whose interrupt goes to the fixed link LNKS instead of
        // LNKA.
        Aml *pin1 = aml_if(aml_lequal(aml_local(3), aml_int(1)));
        Aml *slot1 = aml_if(aml_lequal(aml_local(1), aml_int(4)));
        aml_append(slot1, store_prt_entry("LNKS"));
        aml_append(pin1, slot1);
        Aml *other = aml_else();
        aml_append(other, store_prt_entry("LNKA"));
        aml_append(pin1, other);
        aml_append(loop, pin1);
    } else {
        aml_append(loop, prt_pin_case(1, "LNKA"));
    }
    aml_append(loop, prt_pin_case(2, "LNKB"));
    aml_append(loop, prt_pin_case(3, "LNKC"));
    // A function number of 0xFFFF stands for every function in the slot.
    aml_append(loop, aml_store(aml_or(aml_shiftleft(aml_local(2), aml_int(16)), aml_int(0xFFFF),
                                      nullptr),
                               aml_index(aml_local(4), aml_int(0))));
    aml_append(loop, aml_store(aml_and(aml_local(1), aml_int(3), nullptr),
                               aml_index(aml_local(4), aml_int(1))));
    aml_append(loop, aml_store(aml_local(4), aml_index(aml_local(0), aml_local(1))));
    aml_append(loop, aml_increment(aml_local(1)));
    aml_append(method, loop);
    aml_append(method, aml_return(aml_local(0)));
    return method;
}

// The same kind of table as a finished package. group keeps the rotation inside one set of four
// letters: slot 3 starts at H, so its pins 0 to 3 get H, E, F and G. The prefix picks the devices
// meant, LNK or GSI, both of which exist with the letters A to H.
Aml *build_q35_prt_package(const char *prefix)
{
    Aml *pkg = aml_package(PRT_ENTRIES);
    for (int slot = 0; slot < PCI_SLOT_MAX; slot++) {
        const char first = q35_slot_first_link(slot);
        const char group = first < 'E' ? 'A' : 'E';
        for (int pin = 0; pin < 4; pin++) {
            const char link = char(group + (first - group + pin) % 4);
            Aml *entry = aml_package(4);
            aml_append(entry, aml_int((uint64_t(slot) << 16) | 0xFFFF));
            aml_append(entry, aml_int(uint64_t(pin)));
            aml_append(entry, aml_name("%s%c", prefix, link));
            aml_append(entry, aml_int(0));
            aml_append(pkg, entry);
        }
    }
    return pkg;
}

// The OS calls _PIC with 0 for PIC mode and 1 for APIC mode. PICF keeps the answer for _PRT and
// starts at 0, which suits an OS that does not make the call. Both belong at the root of the
// namespace, so they are not put into a scope.
void build_q35_pic_objects(Aml *table)
{
    aml_append(table, aml_name_decl("PICF", aml_int(0)));
    Aml *method = aml_method("_PIC", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_arg(0), aml_name("PICF")));
    aml_append(table, method);
}

// Both routings are declared once, and _PRT returns the one that fits PICF at the time of the
// call: the programmable links in PIC mode, otherwise the links with fixed GSIs.
void build_q35_pci0_routing(Aml *pci0_scope)
{
    aml_append(pci0_scope, aml_name_decl("PRTP", build_q35_prt_package("LNK")));
    aml_append(pci0_scope, aml_name_decl("PRTA", build_q35_prt_package("GSI")));
    Aml *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    Aml *pic_mode = aml_if(aml_lequal(aml_name("PICF"), aml_int(0)));
    aml_append(pic_mode, aml_return(aml_name("PRTP")));
    aml_append(method, pic_mode);
    Aml *apic_mode = aml_else();
    aml_append(apic_mode, aml_return(aml_name("PRTA")));
    aml_append(method, apic_mode);
    aml_append(pci0_scope, method);
}

// Negotiates who controls the PCI Express features. Arg3 is a buffer of 32-bit words: status in
// CDW1, the OS's abilities in CDW2, the controls it asks for in CDW3. The request is cut to the
// granted bits, and CDW1 says if any were dropped: asking for 0x3F returns 0x1F, with 0x10 set in
// CDW1.
Aml *build_q35_osc_method()
{
    Aml *method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field(aml_arg(3), aml_int(0), "CDW1"));

    Aml *if_uuid = aml_if(aml_lequal(aml_arg(0), aml_touuid(PCI_EXPRESS_OSC_UUID)));
    // Created only in this branch, because a call with another UUID may bring a shorter buffer.
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2"));
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(8), "CDW3"));
    aml_append(if_uuid, aml_store(aml_name("CDW3"), aml_local(0)));
    aml_append(if_uuid, aml_and(aml_local(0), aml_int(OSC_GRANTED_CONTROLS), aml_local(0)));
    Aml *if_rev = aml_if(aml_lnot(aml_lequal(aml_arg(1), aml_int(1))));
    aml_append(if_rev, aml_or(aml_name("CDW1"), aml_int(OSC_UNRECOGNIZED_REVISION),
                              aml_name("CDW1")));
    aml_append(if_uuid, if_rev);
    Aml *if_masked = aml_if(aml_lnot(aml_lequal(aml_name("CDW3"), aml_local(0))));
    aml_append(if_masked, aml_or(aml_name("CDW1"), aml_int(OSC_CAPABILITIES_MASKED),
                                 aml_name("CDW1")));
    aml_append(if_uuid, if_masked);
    // Written back last, since the comparison above needs the request as the OS made it.
    aml_append(if_uuid, aml_store(aml_local(0), aml_name("CDW3")));
    aml_append(method, if_uuid);

    Aml *else_ctx = aml_else();
    aml_append(else_ctx, aml_or(aml_name("CDW1"), aml_int(OSC_UNRECOGNIZED_UUID),
                                aml_name("CDW1")));
    aml_append(method, else_ctx);
    aml_append(method, aml_return(aml_arg(3)));
    return method;
}

// ---- Platform devices of the DSDT ----

namespace {

inline constexpr uint16_t DEBUG_PORT = 0x0402;
inline constexpr uint32_t HPET_REGION_SIZE = 0x400;
// Periods above 100 ns (in femtoseconds) are not an HPET's.
inline constexpr uint64_t HPET_MAX_PERIOD = 100000000;
inline constexpr uint8_t FW_CFG_CTL_SIZE = 2;
inline constexpr uint8_t FW_CFG_DMA_IO_SIZE = 12;
// _STA: present, enabled, shown, functioning; and without "shown".
inline constexpr uint64_t STA_PRESENT = 0x0F;
inline constexpr uint64_t STA_HIDDEN = 0x0B;

// The first two values are the sleep types for the PM1a and PM1b control registers; the other two
// are reserved.
Aml *sleep_package(uint64_t a, uint64_t b)
{
    Aml *pkg = aml_package(4);
    aml_append(pkg, aml_int(a));
    aml_append(pkg, aml_int(b));
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    return pkg;
}

} // namespace

// DBUG writes its argument to the debug port as text, one byte at a time, and ends the line with
// 0x0A. The value is turned into a hex string and that into a buffer, from which Index and DerefOf
// can take single bytes.
Aml *build_dbg_aml()
{
    Aml *scope = aml_scope("\\");
    aml_append(scope, aml_operation_region("DBG", AML_SYSTEM_IO, aml_int(DEBUG_PORT), 1));
    Aml *field = aml_field("DBG", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("DBGB", 8));
    aml_append(scope, field);

    Aml *method = aml_method("DBUG", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_to_hexstring(aml_arg(0), aml_local(0)));
    aml_append(method, aml_to_buffer(aml_local(0), aml_local(0)));
    // The buffer's last byte is the string's terminating zero.
    aml_append(method, aml_subtract(aml_sizeof(aml_local(0)), aml_int(1), aml_local(1)));
    aml_append(method, aml_store(aml_int(0), aml_local(2)));
    Aml *loop = aml_while(aml_lless(aml_local(2), aml_local(1)));
    aml_append(loop, aml_store(aml_derefof(aml_index(aml_local(0), aml_local(2))),
                               aml_name("DBGB")));
    aml_append(loop, aml_increment(aml_local(2)));
    aml_append(method, loop);
    aml_append(method, aml_store(aml_int(0x0A), aml_name("DBGB")));
    aml_append(scope, method);
    return scope;
}

// _STA asks the hardware itself. The vendor is the upper half of the first register, the period
// the second. A vendor of 0 or 0xFFFF, or a period of 0 or above the maximum, makes the device
// report 0. build_dsdt can therefore add this node without asking whether an HPET exists.
Aml *build_hpet_aml()
{
    Aml *dev = aml_device("HPET");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0103")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(dev, aml_operation_region("HPTM", AML_SYSTEM_MEMORY, aml_int(HPET_BASE),
                                         HPET_REGION_SIZE));
    Aml *field = aml_field("HPTM", AML_DWORD_ACC, AML_LOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("VEND", 32));
    aml_append(field, aml_named_field("PRD", 32));
    aml_append(dev, field);

    Aml *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_name("VEND"), aml_local(0)));
    aml_append(method, aml_store(aml_name("PRD"), aml_local(1)));
    aml_append(method, aml_shiftright(aml_local(0), aml_int(16), aml_local(0)));
    Aml *no_vendor = aml_if(aml_lor(aml_lequal(aml_local(0), aml_int(0)),
                                    aml_lequal(aml_local(0), aml_int(0xFFFF))));
    aml_append(no_vendor, aml_return(aml_int(0)));
    aml_append(method, no_vendor);
    Aml *bad_period = aml_if(aml_lor(aml_lequal(aml_local(1), aml_int(0)),
                                     aml_lgreater(aml_local(1), aml_int(HPET_MAX_PERIOD))));
    aml_append(bad_period, aml_return(aml_int(0)));
    aml_append(method, bad_period);
    aml_append(method, aml_return(aml_int(STA_PRESENT)));
    aml_append(dev, method);

    Aml *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(uint32_t(HPET_BASE), HPET_REGION_SIZE, AML_READ_ONLY));
    aml_append(dev, aml_name_decl("_CRS", crs));

    Aml *scope = aml_scope("_SB");
    aml_append(scope, dev);
    return scope;
}

// An OS offers just the sleep states whose objects it finds, so leaving out _S3 or _S4 switches
// that state off. _S5, soft off, does not depend on a setting. The values must be those the
// power-management device understands, which is why the one for S4 comes from its property.
void build_sleep_states(Aml *scope, bool s3_disabled, bool s4_disabled, uint8_t s4_val)
{
    if (!s3_disabled) {
        aml_append(scope, aml_name_decl("_S3", sleep_package(1, 1)));
    }
    if (!s4_disabled) {
        aml_append(scope, aml_name_decl("_S4", sleep_package(s4_val, s4_val)));
    }
    aml_append(scope, aml_name_decl("_S5", sleep_package(0, 0)));
}

// Reserves the firmware configuration ports without showing a device to the user: 2 ports from
// FW_CFG_IO_BASE, or 12 when the DMA interface adds its address register.
Aml *build_fw_cfg_aml(bool dma_enabled)
{
    Aml *dev = aml_device("FWCF");
    aml_append(dev, aml_name_decl("_HID", aml_string("ZYVA0002")));
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_HIDDEN)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, uint16_t(FW_CFG_IO_BASE), uint16_t(FW_CFG_IO_BASE), 0x01,
                           dma_enabled ? FW_CFG_DMA_IO_SIZE : FW_CFG_CTL_SIZE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// Lets a guest driver find the port. RDPT reads the byte and WRPT writes it, both through the
// field PEPT, so the driver need not know the port number.
Aml *build_pvpanic_aml(uint16_t port)
{
    Aml *dev = aml_device("PEVT");
    aml_append(dev, aml_name_decl("_HID", aml_string("ZYVA0001")));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, port, port, 1, 1));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(dev, aml_operation_region("PEOR", AML_SYSTEM_IO, aml_int(port), 1));
    Aml *field = aml_field("PEOR", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("PEPT", 8));
    aml_append(dev, field);
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_PRESENT)));

    Aml *rdpt = aml_method("RDPT", 0, AML_NOTSERIALIZED);
    aml_append(rdpt, aml_store(aml_name("PEPT"), aml_local(0)));
    aml_append(rdpt, aml_return(aml_local(0)));
    aml_append(dev, rdpt);
    Aml *wrpt = aml_method("WRPT", 1, AML_NOTSERIALIZED);
    aml_append(wrpt, aml_store(aml_arg(0), aml_name("PEPT")));
    aml_append(dev, wrpt);
    return dev;
}

// Holds just the general-purpose event ports, so that the OS keeps other devices off them.
Aml *build_gpe0_resources(uint16_t address, uint8_t length)
{
    Aml *dev = aml_device("GPE0");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("GPE0 resources")));
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_HIDDEN)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, address, address, 1, length));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// ---- Machine facts ----

namespace {

inline constexpr const char *TYPE_PIIX4_PM = "PIIX4_PM";
inline constexpr uint16_t PIIX4_CPU_HOTPLUG_IO_BASE = 0xAF00;
inline constexpr uint16_t ICH9_CPU_HOTPLUG_IO_BASE = 0x0CD8;

// A property the device may lack.
uint64_t uint_prop_or(Object *obj, const char *name, uint64_t absent)
{
    // Asks whether the property exists before reading it: the read is given no place for an error,
    // so a failure there would go unnoticed.
    if (!object_property_find(obj, name, nullptr)) {
        return absent;
    }
    return object_property_get_uint(obj, name, nullptr);
}

// Exactly one of the two power-management devices exists on a PC board
// that builds tables.
Object *acpi_pm_device(bool *piix4)
{
    Object *piix = object_resolve_path_type("", TYPE_PIIX4_PM, nullptr);
    Object *lpc = object_resolve_path_type("", TYPE_ICH9_LPC_DEVICE, nullptr);
    assert(!!piix != !!lpc);
    *piix4 = piix != nullptr;
    Object *obj = piix ? piix : lpc;
    assert(obj);
    return obj;
}

} // namespace

// Reads everything the build needs from the power-management device. Properties that one of the
// two devices may lack go through uint_prop_or and become 0; those read directly, such as
// pm_io_base and gpe0_blk, have to exist on both. The hot-plug range stays 0 on ICH9, which later
// keeps its device out of the DSDT.
void acpi_pm_facts(Machine *machine, AcpiPmFacts *pm)
{
    bool piix4 = false;
    Object *obj = acpi_pm_device(&piix4);
    *pm = {};
    pm->chipset = piix4 ? AcpiChipset::Piix4 : AcpiChipset::Ich9;
    pm->cpu_hp_io_base = piix4 ? PIIX4_CPU_HOTPLUG_IO_BASE : ICH9_CPU_HOTPLUG_IO_BASE;
    if (piix4) {
        pm->pcihp_io_base = uint16_t(uint_prop_or(obj, "acpi-pcihp-io-base", 0));
        pm->pcihp_io_len = uint16_t(uint_prop_or(obj, "acpi-pcihp-io-len", 0));
    }
    pm->s3_disabled = uint_prop_or(obj, "disable_s3", 0) != 0;
    pm->s4_disabled = uint_prop_or(obj, "disable_s4", 0) != 0;
    pm->s4_val = uint8_t(uint_prop_or(obj, "s4_val", 0));
    pm->pcihp_bridge_en =
        object_property_find(obj, "acpi-pci-hotplug-with-bridge-support", nullptr) &&
        object_property_get_bool(obj, "acpi-pci-hotplug-with-bridge-support", nullptr);

    const AcpiPmIoFacts io = {
        uint32_t(object_property_get_uint(obj, "pm_io_base", nullptr)),
        uint16_t(object_property_get_uint(obj, "sci_int", nullptr)),
        uint8_t(object_property_get_uint(obj, "acpi_enable_cmd", nullptr)),
        uint8_t(object_property_get_uint(obj, "acpi_disable_cmd", nullptr)),
        uint32_t(object_property_get_uint(obj, "gpe0_blk", nullptr)),
        uint32_t(object_property_get_uint(obj, "gpe0_blk_len", nullptr)),
    };
    const CpuSlotList *slots = MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
    // Counts the possible CPUs, not the present ones, because a CPU added later has to be
    // addressable as well.
    pm->fadt = acpi_pc_fadt_values(pm->chipset, io, unsigned(slots->len));
}

// A port of 0 means that build_dsdt leaves the device out. tpm_interface by itself does not tell
// whether there is a TPM, as Other is its value without one too, so users have to look at
// tpm_version first.
void acpi_misc_facts(AcpiMiscFacts *misc)
{
    *misc = {};
    acpi_pm_device(&misc->is_piix4);
    misc->has_hpet = object_resolve_path_type("", "hpet", nullptr) != nullptr;
    misc->tpm_version = tpm_get_version(tpm_find());
    misc->tpm_interface = AcpiTpmInterface::Other;
    if (object_resolve_path_type("", "tpm-tis", nullptr)) {
        misc->tpm_interface = AcpiTpmInterface::Tis;
    } else if (object_resolve_path_type("", "tpm-crb", nullptr)) {
        misc->tpm_interface = AcpiTpmInterface::Crb;
    }
    misc->pvpanic_port = pvpanic_port();
    if (Object *smc = object_resolve_path_type("", "isa-applesmc", nullptr)) {
        misc->applesmc_io_base = uint16_t(object_property_get_uint(smc, "iobase", nullptr));
    }
}

// Null when neither board's host is found at its path or the object is no PCI host bridge.
// build_dsdt copes with that; acpi_get_pci_holes and acpi_get_mcfg assert.
Object *acpi_get_i386_pci_host()
{
    Object *host = object_resolve_path("/machine/i440fx", nullptr);
    if (!host) {
        host = object_resolve_path("/machine/q35", nullptr);
    }
    return host ? object_dynamic_cast(host, TYPE_PCI_HOST_BRIDGE) : nullptr;
}

// The host gives a start and the address behind the end, while a CrsRange includes its limit,
// hence end - 1: 0xC0000000 and 0xFEC00000 become 0xC0000000-0xFEBFFFFF. Both values 0 mean that
// there is no hole.
void acpi_get_pci_holes(std::optional<CrsRange> *hole, std::optional<CrsRange> *hole64)
{
    Object *pci_host = acpi_get_i386_pci_host();
    assert(pci_host);
    auto range = [&](const char *start_name, const char *end_name) -> std::optional<CrsRange> {
        const uint64_t start = object_property_get_uint(pci_host, start_name, nullptr);
        const uint64_t end = object_property_get_uint(pci_host, end_name, nullptr);
        if (!start && !end) {
            return std::nullopt;
        }
        return CrsRange{start, end - 1};
    };
    *hole = range("pci-hole-start", "pci-hole-end");
    *hole64 = range("pci-hole64-start", "pci-hole64-end");
}

// Empty only for a host without the property. A window that the guest has not mapped is still
// returned, with its base as it stands, so that acpi_build can keep the table's place; whoever
// needs a real address has to test the base.
std::optional<AcpiMcfgWindow> acpi_get_mcfg()
{
    Object *pci_host = acpi_get_i386_pci_host();
    assert(pci_host);
    if (!object_property_find(pci_host, "MCFG", nullptr)) {
        return std::nullopt;
    }
    [[maybe_unused]] const bool has_size =
        object_property_find(pci_host, "mcfg_size", nullptr) != nullptr;
    assert(has_size);
    return AcpiMcfgWindow{object_property_get_uint(pci_host, "MCFG", nullptr),
                          object_property_get_uint(pci_host, "mcfg_size", nullptr)};
}

// One entry for each possible slot, in slot order, with present false where no CPU is plugged. The
// order matters, as the index serves as processor uid. A slot without a node is counted to node 0.
std::vector<AcpiPossibleCpu> acpi_possible_cpus(Machine *machine)
{
    const CpuSlotList *slots = MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
    std::vector<AcpiPossibleCpu> cpus;
    cpus.reserve(size_t(slots->len));
    for (int i = 0; i < slots->len; i++) {
        const CpuSlot &slot = slots->cpus[i];
        cpus.push_back({uint32_t(slot.arch_id), slot.cpu != nullptr,
                        slot.props.has_node_id ? int(slot.props.node_id) : 0});
    }
    return cpus;
}

void build_madt_for_machine(GArray *table_data, BiosLinker *linker, Machine *machine)
{
    const std::vector<AcpiPossibleCpu> cpus = acpi_possible_cpus(machine);
    // No in-kernel interrupt controller: IRQ 0 always reaches GSI 2.
    build_madt(table_data, linker, cpus, true);
}

void build_srat_for_machine(GArray *table_data, BiosLinker *linker, Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);
    const std::vector<AcpiPossibleCpu> cpus = acpi_possible_cpus(machine);
    const uint64_t hotplug_size =
        uint_prop_or(OBJECT(machine), "hotplug-memory-region-size", 0);

    std::vector<AcpiSratDimm> dimms;
    MemoryDeviceInfoList *list = zmp_pc_dimm_device_list();
    for (MemoryDeviceInfoList *l = list; l; l = l->next) {
        // The type says which member of the union is valid, so it is looked at before either is
        // read.
        const bool nvdimm = l->value->type == MEMORY_DEVICE_INFO_KIND_NVDIMM;
        const PCDIMMDeviceInfo *d = nvdimm ? l->value->u.nvdimm.data : l->value->u.dimm.data;
        dimms.push_back({uint64_t(d->addr), uint64_t(d->size), int(d->node), d->hotpluggable,
                         nvdimm});
    }
    // Freed only now, as the values have been copied into dimms.
    zapi_free_MemoryDeviceInfoList(list);

    // These boards report no hot-plug area (size 0); one would start
    // where the 64-bit PCI hole starts.
    const AcpiSratFacts facts = {
        cpus,
        std::span<const uint64_t>(pcms->node_mem, size_t(pcms->numa_nodes)),
        pcms->below_4g_mem_size,
        pc_pci_hole64_start(),
        hotplug_size,
        dimms,
    };
    build_srat(table_data, linker, facts);
}

void build_dmar_for_machine(GArray *table_data, BiosLinker *linker)
{
    // There has to be an IOMMU; acpi_build calls this after finding one. Its two support flags
    // decide on interrupt remapping and on the ATSR structure in the table.
    X86IommuDevice *iommu = x86_iommu_default_get();
    assert(iommu);
    const AcpiDmarFacts facts = {
        uint8_t(object_property_get_uint(OBJECT(iommu), "x-aw-bits", nullptr)),
        iommu->intr_supported,
        iommu->dt_supported,
    };
    build_dmar_q35(table_data, linker, facts);
}

// ---- The DSDT ----

namespace {

inline constexpr uint64_t PIIX4_PX13_ADR = 0x00010003;
inline constexpr uint64_t PIIX4_ISA_ADR = 0x00010000;
inline constexpr uint64_t ICH9_LPC_ADR = 0x001F0000;
inline constexpr uint16_t FDC_IO_BASE = 0x3F0;
// numa_node of a bus without one.
inline constexpr uint16_t NUMA_NODE_UNASSIGNED = MAX_NODES;

Aml *eisa_name(const char *name, const char *eisaid)
{
    return aml_name_decl(name, aml_eisaid(eisaid));
}

Aml *sta_method(uint64_t value)
{
    return return_method("_STA", value);
}

// Method _STA { Store (field, Local0); If (LEqual (Local0, 0)) { Return
// (0) } Else { Return (0x0F) } }
Aml *enable_bit_sta(const char *field)
{
    // The port shows up only while the chipset has it enabled. The name must be visible from the
    // ISA device, and both bridge builders declare LPEN, CAEN and CBEN there, so the port devices
    // are the same for both chipsets.
    Aml *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_name("%s", field), aml_local(0)));
    Aml *off = aml_if(aml_lequal(aml_local(0), aml_int(0)));
    aml_append(off, aml_return(aml_int(0)));
    aml_append(method, off);
    Aml *on = aml_else();
    aml_append(on, aml_return(aml_int(STA_PRESENT)));
    aml_append(method, on);
    return method;
}

// Two descriptors cover the ports 0x70 to 0x71 and 0x72 to 0x77, with the alarm interrupt 8
// between them.
Aml *build_rtc_device_aml()
{
    Aml *dev = aml_device("RTC");
    aml_append(dev, eisa_name("_HID", "PNP0B00"));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x0070, 0x0070, 0x10, 0x02));
    aml_append(crs, aml_irq_no_flags(8));
    aml_append(crs, aml_io(AML_DECODE16, 0x0072, 0x0072, 0x02, 0x06));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// Two descriptors of one port each, for data and for commands, since the ports between 0x60 and
// 0x64 are not the keyboard controller's.
Aml *build_kbd_device_aml()
{
    Aml *dev = aml_device("KBD");
    aml_append(dev, eisa_name("_HID", "PNP0303"));
    aml_append(dev, sta_method(STA_PRESENT));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x0060, 0x0060, 0x01, 0x01));
    aml_append(crs, aml_io(AML_DECODE16, 0x0064, 0x0064, 0x01, 0x01));
    aml_append(crs, aml_irq_no_flags(1));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// The mouse is served by the keyboard controller, whose ports KBD already claims, so just its
// interrupt is listed.
Aml *build_mouse_device_aml()
{
    Aml *dev = aml_device("MOU");
    aml_append(dev, eisa_name("_HID", "PNP0F13"));
    aml_append(dev, sta_method(STA_PRESENT));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_irq_no_flags(12));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// The CMOS drive-type code of a floppy drive type.
uint8_t floppy_cmos_code(FdcDriveType type)
{
    switch (type) {
    case FDC_DRIVE_TYPE_120:
        return 2;
    case FDC_DRIVE_TYPE_144:
        return 4;
    case FDC_DRIVE_TYPE_288:
        return 5;
    default:
        return 0;
    }
}

// Accepts a controller only at the primary base address. One without an iobase property counts as
// being at 0 and is refused. On null the DSDT gets no FDC0.
ISADevice *find_fdc0()
{
    Object *fdc = object_resolve_path_type("", TYPE_ISA_FDC, nullptr);
    if (!fdc || uint_prop_or(fdc, "iobase", 0) != FDC_IO_BASE) {
        return nullptr;
    }
    return ISA_DEVICE(fdc);
}

Aml *build_fdinfo_aml(int idx, FdcDriveType type)
{
    uint8_t maxc = 0, maxh = 0, maxs = 0;
    fdc_drive_max_chs(type, &maxc, &maxh, &maxs);
    Aml *dev = aml_device("FLP%c", 'A' + idx);
    aml_append(dev, aml_name_decl("_ADR", aml_int(uint64_t(idx))));
    // Drive number, CMOS type, the geometry, then the diskette parameter
    // table of a 1.44 MB drive.
    static constexpr uint8_t dpt[] = {0xAF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                      0xFF, 0x6C, 0xF6, 0x0F, 0x08};
    // 16 elements: 2 for number and type, 3 for the geometry, 11 from the table. Sectors come
    // before heads here, unlike in the call that fetched them.
    Aml *fdi = aml_package(16);
    aml_append(fdi, aml_int(uint64_t(idx)));
    aml_append(fdi, aml_int(floppy_cmos_code(type)));
    aml_append(fdi, aml_int(maxc));
    aml_append(fdi, aml_int(maxs));
    aml_append(fdi, aml_int(maxh));
    for (uint8_t b : dpt) {
        aml_append(fdi, aml_int(b));
    }
    aml_append(dev, aml_name_decl("_FDI", fdi));
    return dev;
}

Aml *build_fdc_device_aml(ISADevice *fdc)
{
    Aml *dev = aml_device("FDC0");
    aml_append(dev, eisa_name("_HID", "PNP0700"));
    Aml *crs = aml_resource_template();
    // Ports 0x3F2 to 0x3F5 and 0x3F7. 0x3F6 is left out because it belongs to the IDE controller.
    aml_append(crs, aml_io(AML_DECODE16, 0x03F2, 0x03F2, 0x00, 0x04));
    aml_append(crs, aml_io(AML_DECODE16, 0x03F7, 0x03F7, 0x00, 0x01));
    // The line and channel the controller was given; all ones is no DMA.
    aml_append(crs, aml_irq_no_flags(uint8_t(uint_prop_or(OBJECT(fdc), "irq", 6))));
    const uint64_t dma = uint_prop_or(OBJECT(fdc), "dma", 2);
    if (dma <= 7) {
        aml_append(crs,
                   aml_dma(AML_COMPATIBILITY, AML_NOT_BUS_MASTER, AML_TRANSFER8, uint8_t(dma)));
    }
    aml_append(dev, aml_name_decl("_CRS", crs));

    // _FDE: drives 0 to 3 present or not, then the tape (never there).
    uint8_t fde[20] = {};
    for (int i = 0; i < 2; i++) {
        const FdcDriveType type = isa_fdc_get_drive_type(fdc, i);
        if (type != FDC_DRIVE_TYPE_NONE) {
            // _FDE consists of five little-endian 32-bit words, so drive i starts at byte 4 * i,
            // and byte 16 begins the word for the tape. Only a drive that is present also gets an
            // FLP device.
            fde[4 * i] = 1;
            aml_append(dev, build_fdinfo_aml(i, type));
        }
    }
    fde[16] = 2;
    aml_append(dev, aml_name_decl("_FDE", aml_buffer(sizeof fde, fde)));
    return dev;
}

Aml *build_lpt_device_aml()
{
    Aml *dev = aml_device("LPT");
    aml_append(dev, eisa_name("_HID", "PNP0400"));
    aml_append(dev, enable_bit_sta("LPEN"));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x0378, 0x0378, 0x08, 0x08));
    aml_append(crs, aml_irq_no_flags(7));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// Unit 1 is at 0x3F8 with interrupt 4, unit 2 at 0x2F8 with interrupt 3. The enable bit has to
// belong to the same unit, CAEN to the first and CBEN to the second.
Aml *build_com_device_aml(int unit)
{
    const uint16_t port = unit == 1 ? 0x03F8 : 0x02F8;
    Aml *dev = aml_device("COM%d", unit);
    aml_append(dev, eisa_name("_HID", "PNP0501"));
    aml_append(dev, aml_name_decl("_UID", aml_int(uint64_t(unit))));
    aml_append(dev, enable_bit_sta(unit == 1 ? "CAEN" : "CBEN"));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, port, port, 0x00, 0x08));
    aml_append(crs, aml_irq_no_flags(unit == 1 ? 4 : 3));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// No IPMI device type exists: the hook only says when it could not have
// placed one.
void build_acpi_ipmi_devices()
{
    bool ambiguous = false;
    Object *isa_bus = object_resolve_path_type("", TYPE_ISA_BUS, &ambiguous);
    if (ambiguous) {
        error_report("Multiple ISA busses, unable to define IPMI ACPI data");
    } else if (!isa_bus) {
        error_report("No ISA bus, unable to define IPMI ACPI data");
    }
}

// Opens the ISA device that one of the bridge builders has declared, so it must run after them: a
// Scope can open only a name that exists.
void build_isa_devices_aml(Aml *table)
{
    Aml *scope = aml_scope("_SB.PCI0.ISA");
    aml_append(scope, build_rtc_device_aml());
    aml_append(scope, build_kbd_device_aml());
    aml_append(scope, build_mouse_device_aml());
    if (ISADevice *fdc = find_fdc0()) {
        aml_append(scope, build_fdc_device_aml(fdc));
    }
    aml_append(scope, build_lpt_device_aml());
    aml_append(scope, build_com_device_aml(1));
    aml_append(scope, build_com_device_aml(2));
    build_acpi_ipmi_devices();
    aml_append(table, scope);
}

// Q35's root bridge announces itself as PCI Express, with plain PCI as the compatible id, so an OS
// that does not know the first still binds to it. Later scopes open _SB.PCI0, so this comes before
// them.
void build_pci0_device(Aml *table, AcpiChipset chipset)
{
    Aml *sb = aml_scope("_SB");
    Aml *dev = aml_device("PCI0");
    if (chipset == AcpiChipset::Piix4) {
        aml_append(dev, eisa_name("_HID", "PNP0A03"));
    } else {
        aml_append(dev, eisa_name("_HID", "PNP0A08"));
        aml_append(dev, eisa_name("_CID", "PNP0A03"));
    }
    aml_append(dev, aml_name_decl("_ADR", aml_int(0)));
    aml_append(dev, aml_name_decl("_UID", aml_int(1)));
    if (chipset == AcpiChipset::Ich9) {
        aml_append(dev, build_q35_osc_method());
    }
    aml_append(sb, dev);
    aml_append(table, sb);
}

// Declares the power-management function, slot 1 function 3, and its configuration space as P13C.
// It has to precede build_piix4_isa_bridge, whose enable bits are fields of that region.
void build_piix4_pm(Aml *table)
{
    Aml *scope = aml_scope("_SB.PCI0");
    Aml *dev = aml_device("PX13");
    aml_append(dev, aml_name_decl("_ADR", aml_int(PIIX4_PX13_ADR)));
    aml_append(dev, aml_operation_region("P13C", AML_PCI_CONFIG, aml_int(0x00), 0xFF));
    aml_append(scope, dev);
    aml_append(table, scope);
}

void build_piix4_isa_bridge(Aml *table)
{
    Aml *scope = aml_scope("_SB.PCI0");
    Aml *dev = aml_device("ISA");
    aml_append(dev, aml_name_decl("_ADR", aml_int(PIIX4_ISA_ADR)));
    // The interrupt routing registers.
    aml_append(dev, aml_operation_region("P40C", AML_PCI_CONFIG, aml_int(0x60), 0x04));
    // The device-enable bits of the power-management function.
    Aml *field = aml_field("^PX13.P13C", AML_ANY_ACC, AML_NOLOCK, AML_PRESERVE);
    // Positions count in bits. 0x2F8 + 7 is bit 7 of byte 0x5F, for LPEN. Another 0x38 + 3 bits
    // after it comes bit 3 of byte 0x67, for CAEN, and three bits on bit 7 of that byte, for CBEN.
    aml_append(field, aml_reserved_field(0x2F8));
    aml_append(field, aml_reserved_field(7));
    aml_append(field, aml_named_field("LPEN", 1));
    aml_append(field, aml_reserved_field(0x38));
    aml_append(field, aml_reserved_field(3));
    aml_append(field, aml_named_field("CAEN", 1));
    aml_append(field, aml_reserved_field(3));
    aml_append(field, aml_named_field("CBEN", 1));
    aml_append(dev, field);
    aml_append(scope, dev);
    aml_append(table, scope);
}

// Slot 31, function 0. PIRQ spans the routing registers 0x60 to 0x6B, which build_q35_pci0_int
// divides into fields. The enable bits are bits 0 to 2 at offset 0x82 and carry the same names as
// on PIIX4, because the port devices look them up by name.
void build_q35_isa_bridge(Aml *table)
{
    Aml *scope = aml_scope("_SB.PCI0");
    Aml *dev = aml_device("ISA");
    aml_append(dev, aml_name_decl("_ADR", aml_int(ICH9_LPC_ADR)));
    aml_append(dev, aml_operation_region("PIRQ", AML_PCI_CONFIG, aml_int(0x60), 0x0C));
    // The I/O decode ranges and enables of the serial and parallel ports.
    aml_append(dev, aml_operation_region("LPCD", AML_PCI_CONFIG, aml_int(0x80), 0x02));
    Aml *field = aml_field("LPCD", AML_ANY_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("COMA", 3));
    aml_append(field, aml_reserved_field(1));
    aml_append(field, aml_named_field("COMB", 3));
    aml_append(field, aml_reserved_field(1));
    aml_append(field, aml_named_field("LPTD", 2));
    aml_append(dev, field);
    aml_append(dev, aml_operation_region("LPCE", AML_PCI_CONFIG, aml_int(0x82), 0x02));
    field = aml_field("LPCE", AML_ANY_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("CAEN", 1));
    aml_append(field, aml_named_field("CBEN", 1));
    aml_append(field, aml_named_field("LPEN", 1));
    aml_append(dev, field);
    aml_append(scope, dev);
    aml_append(table, scope);
}

// Routes PCI0 through four links. Their registers PRQ0 to PRQ3 are the bytes 0x60 to 0x63 of the
// ISA bridge, so the bridge with its region P40C has to be declared before. The links refer to
// IQST, IQCR and the registers without a path, so all of them sit together in _SB.
void build_piix4_pci0_int(Aml *table)
{
    Aml *sb = aml_scope("_SB");
    Aml *pci0 = aml_scope("PCI0");
    aml_append(pci0, build_prt(AcpiPrtBus::Pci0));
    aml_append(sb, pci0);

    Aml *field = aml_field("PCI0.ISA.P40C", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    for (const char *name : {"PRQ0", "PRQ1", "PRQ2", "PRQ3"}) {
        aml_append(field, aml_named_field(name, 8));
    }
    aml_append(sb, field);
    aml_append(sb, build_iqst_method());
    aml_append(sb, build_iqcr_method(AcpiChipset::Piix4));
    aml_append(sb, build_link_dev("LNKA", 0, "PRQ0"));
    aml_append(sb, build_link_dev("LNKB", 1, "PRQ1"));
    aml_append(sb, build_link_dev("LNKC", 2, "PRQ2"));
    aml_append(sb, build_link_dev("LNKD", 3, "PRQ3"));

    // The power-management function's SCI, fixed at GSI 9.
    static constexpr uint32_t sci_irq = 9;
    Aml *dev = aml_device("LNKS");
    aml_append(dev, eisa_name("_HID", "PNP0C0F"));
    aml_append(dev, aml_name_decl("_UID", aml_int(4)));
    Aml *prs = aml_resource_template();
    aml_append(prs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, &sci_irq,
                                  1));
    aml_append(dev, aml_name_decl("_PRS", prs));
    aml_append(dev, sta_method(STA_HIDDEN));
    aml_append(dev, aml_method("_DIS", 0, AML_NOTSERIALIZED));
    Aml *method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_name("_PRS")));
    aml_append(dev, method);
    aml_append(dev, aml_method("_SRS", 1, AML_NOTSERIALIZED));
    aml_append(sb, dev);
    aml_append(table, sb);
}

void build_q35_pci0_int(Aml *table)
{
    build_q35_pic_objects(table);
    Aml *sb = aml_scope("_SB");
    Aml *pci0 = aml_scope("PCI0");
    build_q35_pci0_routing(pci0);
    aml_append(sb, pci0);

    Aml *field = aml_field("PCI0.ISA.PIRQ", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    for (const char *name : {"PRQA", "PRQB", "PRQC", "PRQD"}) {
        aml_append(field, aml_named_field(name, 8));
    }
    // PRQA to PRQD are at 0x60 to 0x63 and PRQE to PRQH at 0x68 to 0x6B; these 32 bits skip the
    // four bytes between.
    aml_append(field, aml_reserved_field(0x20));
    for (const char *name : {"PRQE", "PRQF", "PRQG", "PRQH"}) {
        aml_append(field, aml_named_field(name, 8));
    }
    aml_append(sb, field);
    aml_append(sb, build_iqst_method());
    aml_append(sb, build_iqcr_method(AcpiChipset::Ich9));
    char link[] = "LNKA";
    char reg[] = "PRQA";
    for (uint8_t i = 0; i < 8; i++) {
        // Changes the last letter of both names together, so LNKA works on PRQA and so on up to
        // LNKH on PRQH.
        link[3] = char('A' + i);
        reg[3] = char('A' + i);
        aml_append(sb, build_link_dev(link, i, reg));
    }
    char gsi[] = "GSIA";
    for (uint8_t i = 0; i < 8; i++) {
        gsi[3] = char('A' + i);
        // GSIA to GSIH get the interrupts 16 to 23, the I/O APIC inputs behind the 16 ISA ones.
        // The same number as uid stays clear of 0 to 7, which the LNK devices above use with the
        // same hardware id.
        aml_append(sb, build_gsi_link_dev(gsi, uint8_t(0x10 + i), uint8_t(0x10 + i)));
    }
    aml_append(table, sb);
}

void build_gpe_scope(Aml *table, AcpiChipset chipset)
{
    Aml *scope = aml_scope("_GPE");
    aml_append(scope, aml_name_decl("_HID", aml_string("ACPI0006")));
    if (chipset == AcpiChipset::Piix4) {
        // PCI hot-plug.
        Aml *method = aml_method("_E01", 0, AML_NOTSERIALIZED);
        // Held over the whole walk, because PCNT switches BNUM from bus to bus and an eject
        // through PCEJ writes the same register.
        aml_append(method, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
        aml_append(method, aml_call0("\\_SB.PCI0.PCNT"));
        aml_append(method, aml_release(aml_name("\\_SB.PCI0.BLCK")));
        aml_append(scope, method);
    }
    aml_append(table, scope);
}

// The expander root buses under bus as Devices PC<nn>; their resources go
// into crs_range_set.  Returns the root bridge's highest bus number.
uint8_t build_expander_buses(Aml *table, PCIBus *bus, CrsRangeSet &crs_range_set)
{
    // The root bridge keeps the buses below the lowest expander. With expanders at 0x80 and 0xC0
    // the limit falls from 0xFF to 0x7F, and 0xC0 leaves it there; in the other order it goes by
    // way of 0xBF. Without expanders it stays 0xFF.
    uint8_t root_bus_limit = 0xFF;
    if (!bus) {
        return root_bus_limit;
    }
    for (PCIBus *child = bus->child.first; child; child = child->sibling.next) {
        // Buses behind ordinary bridges are no roots; they belong to the tree of their own root
        // bridge.
        if (!pci_bus_is_root(child)) {
            continue;
        }
        const uint8_t bus_num = uint8_t(pci_bus_num(child));
        const uint16_t numa_node = pci_bus_numa_node(child);
        Aml *scope = aml_scope("\\_SB");
        Aml *dev = aml_device("PC%.02X", bus_num);
        aml_append(dev, aml_name_decl("_UID", aml_int(bus_num)));
        aml_append(dev, eisa_name("_HID", "PNP0A03"));
        aml_append(dev, aml_name_decl("_BBN", aml_int(bus_num)));
        if (pci_bus_is_express(child)) {
            aml_append(dev, build_q35_osc_method());
        }
        if (numa_node != NUMA_NODE_UNASSIGNED) {
            aml_append(dev, aml_name_decl("_PXM", aml_int(numa_node)));
        }
        aml_append(dev, build_prt(AcpiPrtBus::Other));
        aml_append(dev, aml_name_decl("_CRS", expander_bus_crs(child, crs_range_set)));
        aml_append(scope, dev);
        aml_append(table, scope);
        if (bus_num <= root_bus_limit) {
            root_bus_limit = uint8_t(bus_num - 1);
        }
    }
    return root_bus_limit;
}

Aml *build_applesmc_aml(uint16_t port)
{
    Aml *dev = aml_device("SMC");
    aml_append(dev, eisa_name("_HID", "APP0001"));
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_HIDDEN)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, port, port, 0x01, 0x20));
    aml_append(crs, aml_irq_no_flags(6));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

inline constexpr uint32_t TPM_CRB_ADDR_SIZE = 0x1000;

// The name has two parts, so the device lands below the ISA bridge although it is appended to the
// PCI0 scope. The ISA device must therefore already exist.
Aml *build_tpm_tis_aml()
{
    Aml *dev = aml_device("ISA.TPM");
    aml_append(dev, eisa_name("_HID", "PNP0C31"));
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_PRESENT)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(TPM_TIS_ADDR_BASE, TPM_TIS_ADDR_SIZE, AML_READ_WRITE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

// Covers the first 0x1000 bytes of the area that a TIS TPM uses, and is appended to _SB directly.
Aml *build_tpm_crb_aml()
{
    Aml *dev = aml_device("TPM");
    aml_append(dev, aml_name_decl("_HID", aml_string("MSFT0101")));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(TPM_TIS_ADDR_BASE, TPM_CRB_ADDR_SIZE, AML_READ_WRITE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(dev, sta_method(STA_PRESENT));
    return dev;
}

} // namespace

void build_cpus_aml(Aml *table, Machine *machine)
{
    const CpuSlotList *slots = MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
    Aml *sb = aml_scope("\\_SB");
    for (int i = 0; i < slots->len; i++) {
        // The id is the CPU's index, as in the MADT; no register block.
        Aml *cpu = aml_processor(uint8_t(i), 0, 0, "C%.03X", unsigned(i));
        // Fixed when the table is built: a CPU plugged or removed later shows here after the next
        // rebuild.
        aml_append(cpu, sta_method(slots->cpus[i].cpu ? STA_PRESENT : 0));
        aml_append(sb, cpu);
    }
    aml_append(table, sb);
}

// Order matters, since a Scope can open only what has been declared: PCI0 comes first, then the
// ISA bridge, then the devices inside. PCI0 is opened again several times for parts whose input
// comes later, above all its _CRS, which needs the ranges that build_expander_buses collects.
void build_dsdt(GArray *table_data, BiosLinker *linker, const AcpiPmFacts &pm,
                const AcpiMiscFacts &misc, const std::optional<CrsRange> &pci_hole,
                const std::optional<CrsRange> &pci_hole64, Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);
    // The tree is built in its own buffer, which starts with room for the table header so that it
    // can be copied as one whole table.
    Aml *dsdt = aml_allocator_begin();
    acpi_data_reserve(dsdt->buf, HEADER_SIZE);

    aml_append(dsdt, build_dbg_aml());
    build_pci0_device(dsdt, pm.chipset);
    aml_append(dsdt, build_hpet_aml());
    if (misc.is_piix4) {
        build_piix4_pm(dsdt);
        build_piix4_isa_bridge(dsdt);
        build_isa_devices_aml(dsdt);
        Aml *pci0 = aml_scope("_SB.PCI0");
        piix4_pcihp_aml(pci0);
        aml_append(dsdt, pci0);
        build_piix4_pci0_int(dsdt);
    } else {
        build_q35_isa_bridge(dsdt);
        build_isa_devices_aml(dsdt);
        build_q35_pci0_int(dsdt);
    }

    // The legacy CPU hot-plug block has no place on these boards.
    build_cpus_aml(dsdt, machine);
    // No memory hot-plug area: no memory devices to describe.
    build_gpe_scope(dsdt, pm.chipset);

    CrsRangeSet crs_range_set;
    const uint8_t root_bus_limit = build_expander_buses(dsdt, pcms->bus, crs_range_set);

    Aml *pci0 = aml_scope("\\_SB.PCI0");
    const bool tpm_tis =
        misc.tpm_version != TPM_VERSION_UNSPEC && misc.tpm_interface == AcpiTpmInterface::Tis;
    const bool tpm_crb =
        misc.tpm_version != TPM_VERSION_UNSPEC && misc.tpm_interface == AcpiTpmInterface::Crb;
    std::optional<CrsRange> mmcfg_range;
    // The window is kept out of the holes only while it is mapped. The unmapped base is a marker
    // and no address, so no range can be worked out from it.
    if (const std::optional<AcpiMcfgWindow> mcfg = acpi_get_mcfg();
        mcfg && mcfg->base != PCIE_BASE_ADDR_UNMAPPED && mcfg->size) {
        mmcfg_range = CrsRange{mcfg->base, mcfg->base + mcfg->size - 1};
    }
    aml_append(pci0, aml_name_decl("_CRS", build_pci0_crs(root_bus_limit, crs_range_set, pci_hole,
                                                          pci_hole64, tpm_tis, mmcfg_range)));
    aml_append(pci0, build_gpe0_resources(uint16_t(pm.fadt.gpe0_blk.address),
                                          uint8_t(pm.fadt.gpe0_blk.bit_width / 8)));
    if (pm.pcihp_io_len) {
        aml_append(pci0, build_pci_hotplug_resources(pm.pcihp_io_base, pm.pcihp_io_len));
    }
    aml_append(dsdt, pci0);

    Aml *root = aml_scope("\\");
    build_sleep_states(root, pm.s3_disabled, pm.s4_disabled, pm.s4_val);
    aml_append(dsdt, root);

    pci0 = aml_scope("\\_SB.PCI0");
    FWCfgState *fw_cfg = fw_cfg_find();
    aml_append(pci0, build_fw_cfg_aml(fw_cfg && fw_cfg_dma_enabled(fw_cfg)));
    aml_append(dsdt, pci0);

    if (misc.applesmc_io_base) {
        Aml *isa = aml_scope("\\_SB.PCI0.ISA");
        aml_append(isa, build_applesmc_aml(misc.applesmc_io_base));
        aml_append(dsdt, isa);
    }
    if (misc.pvpanic_port) {
        Aml *isa = aml_scope("\\_SB.PCI0.ISA");
        aml_append(isa, build_pvpanic_aml(misc.pvpanic_port));
        aml_append(dsdt, isa);
    }

    Aml *sb = aml_scope("\\_SB");
    Object *host = acpi_get_i386_pci_host();
    PCIBus *bus = host ? PCI_HOST_BRIDGE(host)->bus : nullptr;
    if (bus) {
        Aml *slots = aml_scope("PCI0");
        build_append_pci_bus_devices(slots, bus, pm.pcihp_bridge_en ? AcpiBridgeHotplug::On
                                                                    : AcpiBridgeHotplug::Off);
        if (tpm_tis) {
            aml_append(slots, build_tpm_tis_aml());
        }
        aml_append(sb, slots);
    }
    if (tpm_crb) {
        aml_append(sb, build_tpm_crb_aml());
    }
    aml_append(dsdt, sb);

    const unsigned start = table_data->len;
    // Copied before the allocator is closed. The header is still blank here and is filled in at
    // its final place, because the script's commands refer to offsets in the tables file.
    g_array_append_vals(table_data, dsdt->buf->data, dsdt->buf->len);
    finish_table(linker, table_data, start, "DSDT", 1);
    aml_allocator_end();
}

// ---- Table set and publication ----

namespace {

inline constexpr uint32_t ACPI_TABLES_ALIGN = 64;
// The limit to which the tables file may grow. A rebuild can yield longer tables than acpi_setup
// published, and its RAM is set up to allow that.
inline constexpr unsigned ACPI_BUILD_TABLE_MAX_SIZE = 0x200000;
// Above this the table set may not fit the size a migration target
// expects; the file is padded to a multiple of the second.
inline constexpr unsigned ACPI_BUILD_TABLE_WARN_SIZE = 0x10000;
inline constexpr unsigned ACPI_BUILD_TABLE_PAD = 0x20000;
inline constexpr unsigned ACPI_BUILD_ALIGN_SIZE = 0x1000;
// Bytes per APIC id of an older machine type's fixed table size.
inline constexpr unsigned ACPI_BUILD_LEGACY_CPU_AML_SIZE = 97;

void acpi_align_size(GArray *blob, unsigned align)
{
    // The arrays clear what they grow by.
    g_array_set_size(blob, ROUND_UP(blob->len, align));
}

void warn_table_size(unsigned len, unsigned limit)
{
    warn_report("ACPI table size %u exceeds %d bytes, migration may not work", len, int(limit));
    error_printf("Try removing CPUs, NUMA nodes, memory slots or PCI bridges.\n");
}

} // namespace

namespace {

// Set once by acpi_setup; the RAM resize callback has no argument of its
// own.
AcpiPublishState *publish_state;

// A migrated blob of another length: the file follows its RAM.
void acpi_blob_resized(const char *id, uint64_t length, void *host)
{
    AcpiPublishState *s = publish_state;
    if (!s) {
        return;
    }
    for (PublishedBlob *b : {&s->tables, &s->rsdp_blob, &s->linker}) {
        // The callback learns only which memory has changed, so the blob is found by its address.
        // An RSDP kept outside RAM has no region and is passed over.
        if (b->mr && memory_region_get_ram_ptr(b->mr) == host) {
            fw_cfg_modify_file(s->fw_cfg, b->name, host, size_t(length));
        }
    }
}

// Declared ahead because acpi_publish_blob registers it as a callback, while its body needs the
// helpers that follow.
void acpi_build_update(void *opaque);

// Copies blob into a resizeable RAM region of its own and offers that memory as a file. The region
// is registered for migration, so the contents travel with the guest. max_size bounds later growth
// and is kept rounded up to whole pages, in which acpi_blob_fits compares. The caller may release
// blob afterwards.
PublishedBlob acpi_publish_blob(AcpiPublishState *s, FWCfgState *fw_cfg, GArray *blob,
                                const char *name, uint64_t max_size)
{
    auto *mr = g_new0(MemoryRegion, 1);
    const std::string region = std::string("/rom@") + name;
    memory_region_init_resizeable_ram(mr, nullptr, region.c_str(), blob->len, max_size,
                                      acpi_blob_resized, &error_fatal);
    vmstate_register_ram_global(mr);
    void *host = memory_region_get_ram_ptr(mr);
    memcpy(host, blob->data, blob->len);
    // The callback hangs on each file published here, so whichever the firmware selects first
    // brings the rebuild about.
    fw_cfg_add_file_callback(fw_cfg, name, acpi_build_update, nullptr, s, host, blob->len, true);
    return {name, mr, ROUND_UP(max_size, ACPI_BUILD_ALIGN_SIZE)};
}

// A blob without a region passes, as there is nothing to resize. Otherwise whole pages are
// compared: 4097 bytes count as 8192.
bool acpi_blob_fits(const PublishedBlob &b, const GArray *data)
{
    return !b.mr || ROUND_UP(uint64_t(data->len), ACPI_BUILD_ALIGN_SIZE) <= b.max_size;
}

// Check with acpi_blob_fits before calling: a resize that fails goes to error_fatal, which ends
// the process. The copied bytes are marked dirty by hand because a plain memcpy goes past the
// tracking, and a migration under way would miss them.
void acpi_blob_refresh(AcpiPublishState *s, const PublishedBlob &b, GArray *data)
{
    memory_region_ram_resize(b.mr, data->len, &error_fatal);
    void *host = memory_region_get_ram_ptr(b.mr);
    memcpy(host, data->data, data->len);
    memory_region_set_dirty(b.mr, 0, data->len);
    // The RAM is page-sized; the file keeps the exact length.
    fw_cfg_modify_file(s->fw_cfg, b.name, host, data->len);
}

void acpi_build_update(void *opaque)
{
    auto *s = static_cast<AcpiPublishState *>(opaque);
    if (!s || s->patched) {
        return;
    }
    // Set before the work, so that selecting the next file does not build again. The firmware
    // reads the files one after another, and tables changed between two reads would no longer fit
    // the script.
    s->patched = 1;

    AcpiBuildTables tables;
    acpi_build_tables_create(&tables);
    acpi_build(&tables, MACHINE(zdev_get_machine()));
    // All three files change together or not at all.
    if (!acpi_blob_fits(s->tables, tables.table_data) ||
        !acpi_blob_fits(s->linker, tables.linker->cmd_blob) ||
        !acpi_blob_fits(s->rsdp_blob, tables.rsdp)) {
        warn_report("ACPI: the rebuilt tables (%u bytes, script %u bytes) exceed their published "
                    "files; the firmware keeps the previous tables",
                    tables.table_data->len, tables.linker->cmd_blob->len);
    } else {
        acpi_blob_refresh(s, s->tables, tables.table_data);
        // Without rsdp_in_ram the file's data is the array s->rsdp itself, so it is overwritten in
        // place. Both builds make an RSDP of RSDP_LENGTH bytes, so the length does not change.
        if (s->rsdp) {
            memcpy(s->rsdp->data, tables.rsdp->data, s->rsdp->len);
        } else {
            acpi_blob_refresh(s, s->rsdp_blob, tables.rsdp);
        }
        acpi_blob_refresh(s, s->linker, tables.linker->cmd_blob);
    }
    acpi_build_tables_release(&tables, true);
}

// The next boot may place devices at other addresses, so the tables have to be built afresh for
// it.
void acpi_publish_state_reset(void *opaque)
{
    static_cast<AcpiPublishState *>(opaque)->patched = 0;
}

// patched migrates with the guest. When the guest moves after the rebuild, the target does not
// build again and goes on serving the tables that the firmware has begun to read.
const VMStateField vmstate_acpi_build_fields[] = {
    VMSTATE_UINT8(patched, AcpiPublishState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_acpi_build = {
    .name = "acpi_build",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_acpi_build_fields,
};

// Fills the arrays of tables, which must be fresh. Tables noted in table_offsets are listed in the
// RSDT. FACS and DSDT are not noted, because an OS reaches them through the FADT. Which optional
// tables follow depends on the facts read at the start, so a rebuild can differ from the first
// build.
void acpi_build(AcpiBuildTables *tables, Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(machine);
    GArray *table_data = tables->table_data;
    BiosLinker *linker = tables->linker;

    AcpiPmFacts pm;
    AcpiMiscFacts misc;
    std::optional<CrsRange> pci_hole, pci_hole64;
    acpi_pm_facts(machine, &pm);
    acpi_misc_facts(&misc);
    acpi_get_pci_holes(&pci_hole, &pci_hole64);
    GArray *table_offsets = g_array_new(FALSE, TRUE, sizeof(uint32_t));

    // The script runs from top to bottom, so the file has to be allocated before the pointers and
    // checksums that refer to it.
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, table_data, ACPI_TABLES_ALIGN,
                             BiosLinkerZone::High);

    // The file's alignment aligns the FACS at its start.
    const unsigned facs = table_data->len;
    build_facs(table_data);

    const unsigned dsdt = table_data->len;
    build_dsdt(table_data, linker, pm, misc, pci_hole, pci_hole64, machine);
    // Holds the DSDT's size and, further down, the FADT's too. The fixed size of older machine
    // types leaves both out and puts a constant in their place.
    unsigned aml_len = table_data->len - dsdt;

    const unsigned fadt = table_data->len;
    // Notes the array's present length as the start of a table, so it must come directly before
    // that table's first byte.
    acpi_table_offsets_add(table_offsets, table_data);
    // Offsets in the tables file, which the script later turns into addresses. The DSDT is given
    // twice, for the 32-bit and the 64-bit field.
    pm.fadt.facs_tbl_offset = facs;
    pm.fadt.dsdt_tbl_offset = dsdt;
    pm.fadt.xdsdt_tbl_offset = dsdt;
    build_fadt(table_data, linker, &pm.fadt, nullptr, nullptr);
    aml_len += table_data->len - fadt;

    acpi_table_offsets_add(table_offsets, table_data);
    build_madt_for_machine(table_data, linker, machine);

    if (misc.has_hpet) {
        acpi_table_offsets_add(table_offsets, table_data);
        build_hpet(table_data, linker);
    }
    if (misc.tpm_version != TPM_VERSION_UNSPEC) {
        acpi_table_offsets_add(table_offsets, table_data);
        build_tpm_tcpa(table_data, linker, tables->tcpalog);
        if (misc.tpm_version == TPM_VERSION_2_0) {
            acpi_table_offsets_add(table_offsets, table_data);
            build_tpm2(table_data, linker, tables->tcpalog, misc.tpm_interface);
        }
    }
    if (pcms->numa_nodes) {
        acpi_table_offsets_add(table_offsets, table_data);
        build_srat_for_machine(table_data, linker, machine);
        if (have_numa_distance) {
            acpi_table_offsets_add(table_offsets, table_data);
            build_slit(table_data, linker);
        }
    }
    if (const std::optional<AcpiMcfgWindow> mcfg = acpi_get_mcfg()) {
        acpi_table_offsets_add(table_offsets, table_data);
        build_mcfg(table_data, linker, mcfg->base, mcfg->size);
    }
    // No AMD IOMMU type exists: an IOMMU here is Intel's.
    if (x86_iommu_default_get() && x86_iommu_default_kind() == IOMMU_KIND_INTEL) {
        acpi_table_offsets_add(table_offsets, table_data);
        build_dmar_for_machine(table_data, linker);
    }

    // These tables come complete with their headers and are copied byte for byte, so finish_table
    // is not used on them.
    for (uint8_t *u = acpi_table_first(); u; u = acpi_table_next(u)) {
        acpi_table_offsets_add(table_offsets, table_data);
        g_array_append_vals(table_data, u, acpi_table_len(u));
    }

    // Follows the last noted table, since the RSDT is made from the finished list. Its own offset
    // goes to the RSDP.
    const unsigned rsdt = table_data->len;
    build_rsdt(table_data, linker, table_offsets, nullptr, nullptr);
    build_rsdp(tables->rsdp, linker, rsdt);

    if (pcmc->legacy_acpi_table_size) {
        // Older machine types keep a fixed size: what the tables other
        // than the AML took, plus the AML size of their time.
        const unsigned legacy_aml_len =
            unsigned(pcmc->legacy_acpi_table_size) +
            ACPI_BUILD_LEGACY_CPU_AML_SIZE * pcms->apic_id_limit;
        // With 20,000 bytes, 9,000 of them counted in aml_len, a legacy size of 7,000 and an APIC
        // id limit of 4: 11,000 + 7,000 + 388 = 18,388, rounded up to 20,480. The file is then
        // padded to that length.
        const unsigned legacy_table_size = ROUND_UP(
            table_data->len - aml_len + legacy_aml_len, ACPI_BUILD_ALIGN_SIZE);
        if (table_data->len > legacy_table_size) {
            // Every byte stays: the script and the RSDT point into them.
            warn_table_size(table_data->len, legacy_table_size);
        } else {
            g_array_set_size(table_data, legacy_table_size);
        }
    } else {
        if (table_data->len > ACPI_BUILD_TABLE_WARN_SIZE) {
            warn_table_size(table_data->len, ACPI_BUILD_TABLE_WARN_SIZE);
        }
        // 50,000 bytes become 131,072. A rebuild that adds some hundred bytes then leaves the
        // length of the file as it was.
        acpi_align_size(table_data, ACPI_BUILD_TABLE_PAD);
    }
    // acpi_setup publishes the script with this length as its limit, so the padding is all the
    // room a longer script has on a rebuild.
    acpi_align_size(linker->cmd_blob, ACPI_BUILD_ALIGN_SIZE);
    g_array_free(table_offsets, TRUE);
}

// Has to run when the machine's devices exist, since acpi_build reads them. The set built here
// fixes the files and their sizes; what the guest gets to read is normally the rebuilt one, made
// when it first selects a file.
void acpi_setup()
{
    Object *machine_obj = zdev_get_machine();
    PCMachine *pcms = machine_obj ? PC_MACHINE(machine_obj) : nullptr;
    // The ISA-only PC has firmware configuration but no power-management
    // device to describe.
    if (!pcms || !pcms->fw_cfg || !pcms->acpi_build_enabled || !pcms->acpi_dev ||
        !acpi_enabled) {
        return;
    }
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    // Not freed: the file callbacks, the reset handler and the migration state go on pointing to
    // it.
    auto *s = g_new0(AcpiPublishState, 1);
    s->fw_cfg = pcms->fw_cfg;
    // Set before publishing, as the RAM regions made below name acpi_blob_resized, which finds the
    // state only through this pointer.
    publish_state = s;

    AcpiBuildTables tables;
    acpi_build_tables_create(&tables);
    acpi_build(&tables, MACHINE(pcms));

    s->tables = acpi_publish_blob(s, pcms->fw_cfg, tables.table_data, ACPI_BUILD_TABLE_FILE,
                                  ACPI_BUILD_TABLE_MAX_SIZE);
    assert(s->tables.mr != nullptr);
    s->linker = acpi_publish_blob(s, pcms->fw_cfg, tables.linker->cmd_blob, "etc/table-loader",
                                  tables.linker->cmd_blob->len);
    // A plain file without the rebuild callback, and with its own copy of the data. Without a TPM
    // no log space has been reserved by then.
    fw_cfg_add_file(pcms->fw_cfg, ACPI_BUILD_TPMLOG_FILE,
                    g_memdup2(tables.tcpalog->data, tables.tcpalog->len), tables.tcpalog->len);

    // In RAM the RSDP can be resized and migrates like the other two files. Otherwise s->rsdp
    // keeps it, and the array's buffer is the file's data, so nothing may be appended to it later,
    // which could move the buffer.
    if (pcmc->rsdp_in_ram) {
        s->rsdp_blob = acpi_publish_blob(s, pcms->fw_cfg, tables.rsdp, ACPI_BUILD_RSDP_FILE,
                                         tables.rsdp->len);
    } else {
        s->rsdp = g_array_sized_new(FALSE, TRUE, 1, tables.rsdp->len);
        g_array_append_vals(s->rsdp, tables.rsdp->data, tables.rsdp->len);
        fw_cfg_add_file_callback(pcms->fw_cfg, ACPI_BUILD_RSDP_FILE, acpi_build_update, nullptr,
                                 s, s->rsdp->data, s->rsdp->len, true);
    }

    reset_handler_register(acpi_publish_state_reset, s);
    acpi_publish_state_reset(s);
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_acpi_build, s, -1, 0, nullptr);

    // Every published file holds its own copy.
    acpi_build_tables_release(&tables, true);
}
