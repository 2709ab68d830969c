// The PC machines' fixed ACPI tables: see include/hw/i386/acpi-build.h.
#include "hw/i386/acpi-build.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "hw/boards.h"
#include "hw/i386/apic.h"
#include "hw/i386/ioapic.h"
#include "hw/zdev-core.h"
#include "zom/object.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_regs.h"

namespace {

inline constexpr unsigned HEADER_SIZE = sizeof(AcpiTableHeader);

// FADT feature flags.
inline constexpr uint32_t FADT_F_WBINVD = 1u << 0;
inline constexpr uint32_t FADT_F_PROC_C1 = 1u << 2;
inline constexpr uint32_t FADT_F_SLP_BUTTON = 1u << 5;
inline constexpr uint32_t FADT_F_RTC_S4 = 1u << 7;
inline constexpr uint32_t FADT_F_TMR_VAL_EXT = 1u << 8;
inline constexpr uint32_t FADT_F_RESET_REG_SUP = 1u << 10;
inline constexpr uint32_t FADT_F_USE_PLATFORM_CLOCK = 1u << 15;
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
inline constexpr uint64_t FOUR_GIB = 1ull << 32;

// DMAR.
inline constexpr uint64_t Q35_HOST_BRIDGE_IOMMU_ADDR = 0xFED90000;
inline constexpr uint8_t DMAR_INTR_REMAP = 1;
enum : uint16_t { DMAR_TYPE_HARDWARE_UNIT = 0, DMAR_TYPE_ATSR = 2 };
inline constexpr uint8_t DMAR_INCLUDE_PCI_ALL = 1;
inline constexpr uint8_t DMAR_ATSR_ALL_PORTS = 1;
inline constexpr uint8_t DMAR_DEV_SCOPE_IOAPIC = 3;
inline constexpr uint8_t DMAR_IOAPIC_START_BUS = 0xFF;

// RSDP.
inline constexpr unsigned RSDP_LENGTH = 36;
inline constexpr unsigned RSDP_CHECKSUM_OFFSET = 8;
inline constexpr unsigned RSDP_RSDT_ADDRESS_OFFSET = 16;
inline constexpr uint32_t RSDP_ALIGN = 16;

AcpiTableHeader *header_at(GArray *table_data, unsigned offset)
{
    return reinterpret_cast<AcpiTableHeader *>(table_data->data + offset);
}

// The header of the table that started at start and ends at the array's
// end.
void finish_table(BiosLinker *linker, GArray *table_data, unsigned start, const char *sig,
                  uint8_t rev)
{
    acpi_build_table_header(linker, table_data, header_at(table_data, start), sig,
                            table_data->len - start, rev, nullptr, nullptr);
}

bool needs_x2apic(std::span<const AcpiPossibleCpu> cpus)
{
    for (const AcpiPossibleCpu &cpu : cpus) {
        if (cpu.apic_id >= ACPI_X2APIC_ID_FIRST) {
            return true;
        }
    }
    return false;
}

void build_srat_cpu(GArray *table_data, const AcpiPossibleCpu &cpu)
{
    if (cpu.apic_id < ACPI_X2APIC_ID_FIRST) {
        build_append_le(table_data, SRAT_PROCESSOR_APIC, 1);
        build_append_le(table_data, 16, 1);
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
    unsigned entries = 0;
    auto write = [&](uint64_t base, uint64_t len, int node) {
        append_srat_memory(table_data, base, len, node, MEM_AFFINITY_ENABLED);
        entries++;
    };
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
                next_base = HOLE_640K_END;
                continue;
            }
            mem_base = HOLE_640K_END;
            mem_len = next_base - HOLE_640K_END;
        }

        const uint64_t below_4g = facts.below_4g_mem_size;
        if (mem_base <= below_4g && next_base > below_4g) {
            const uint64_t above = next_base - below_4g;
            mem_len = below_4g - mem_base;
            if (mem_len > 0) {
                write(mem_base, mem_len, node);
            }
            mem_base = FOUR_GIB;
            mem_len = above;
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
    const int last_node = int(facts.node_mem.size()) - 1;
    const uint32_t gap_flags = MEM_AFFINITY_ENABLED | MEM_AFFINITY_HOTPLUGGABLE;
    const uint64_t end = facts.hotplug_base + facts.hotplug_size;
    uint64_t cur = facts.hotplug_base;
    size_t next = 0;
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

AcpiFadtValues acpi_pc_fadt_values(AcpiChipset chipset, const AcpiPmIoFacts &pm,
                                   unsigned max_cpus)
{
    AcpiFadtValues f = {};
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
    f.pm1a_evt = {AML_AS_SYSTEM_IO, 32, 0, 0, pm.pm_io_base};
    f.pm1a_cnt = {AML_AS_SYSTEM_IO, 16, 0, 0, uint64_t(pm.pm_io_base) + 4};
    f.pm_tmr = {AML_AS_SYSTEM_IO, 32, 0, 0, uint64_t(pm.pm_io_base) + 8};
    f.gpe0_blk = {AML_AS_SYSTEM_IO, uint8_t(pm.gpe0_blk_len * 8), 0, 0, pm.gpe0_blk};
    if (chipset == AcpiChipset::Ich9) {
        f.flags |= FADT_F_RESET_REG_SUP;
        f.reset_reg = {AML_AS_SYSTEM_IO, 8, 0, 0, ICH9_RESET_REG};
        f.reset_val = ICH9_RESET_VALUE;
    }
    return f;
}

void build_facs(GArray *table_data)
{
    auto *facs = static_cast<uint8_t *>(acpi_data_reserve(table_data, FACS_LENGTH));
    memcpy(facs, "FACS", 4);
    facs[4] = uint8_t(FACS_LENGTH);
}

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

void pc_acpi_madt_cpu_entry(AcpiDeviceIf *adev, int uid, const void *apic_ids, void *entry)
{
    const auto *slots = static_cast<const CpuSlotList *>(apic_ids);
    assert(uid >= 0 && uid < slots->len);
    const CpuSlot &slot = slots->cpus[uid];
    build_madt_cpu_entry(uid, {uint32_t(slot.arch_id), slot.cpu != nullptr, 0},
                         static_cast<GArray *>(entry));
}

void build_madt(GArray *table_data, BiosLinker *linker, std::span<const AcpiPossibleCpu> cpus,
                bool irq0_override)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, APIC_DEFAULT_ADDRESS, 4);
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
    if (irq0_override) {
        intsrc_override(0, 2, 0);
    }
    for (uint8_t irq : PCI_IRQS) {
        intsrc_override(irq, irq, MADT_PCI_IRQ_FLAGS);
    }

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

void build_srat(GArray *table_data, BiosLinker *linker, const AcpiSratFacts &facts)
{
    const unsigned start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, 1, 4); // reserved, 1 by convention
    build_append_le(table_data, 0, 8);

    for (const AcpiPossibleCpu &cpu : facts.cpus) {
        build_srat_cpu(table_data, cpu);
    }

    const unsigned written = build_srat_node_memory(table_data, facts);
    // Room for the node count + 2 memory entries.
    for (unsigned slot = written; slot < facts.node_mem.size() + 2; slot++) {
        append_srat_memory(table_data, 0, 0, 0, 0);
    }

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
    build_append_le(table_data, uint8_t(facts.aw_bits - 1), 1);
    build_append_le(table_data, facts.intremap ? DMAR_INTR_REMAP : 0, 1);
    acpi_data_reserve(table_data, 10);

    // One remapping unit for every device of segment 0, with the I/O
    // APIC in its scope.
    build_append_le(table_data, DMAR_TYPE_HARDWARE_UNIT, 2);
    build_append_le(table_data, 24, 2);
    build_append_le(table_data, DMAR_INCLUDE_PCI_ALL, 1);
    build_append_le(table_data, 0, 1);
    build_append_le(table_data, 0, 2); // segment
    build_append_le(table_data, Q35_HOST_BRIDGE_IOMMU_ADDR, 8);
    build_append_le(table_data, DMAR_DEV_SCOPE_IOAPIC, 1);
    build_append_le(table_data, 8, 1);
    build_append_le(table_data, 0, 2);
    build_append_le(table_data, 0, 1); // the I/O APIC's id
    build_append_le(table_data, DMAR_IOAPIC_START_BUS, 1);
    build_append_le(table_data, 0, 1); // device
    build_append_le(table_data, 0, 1); // function

    if (facts.device_iotlb) {
        build_append_le(table_data, DMAR_TYPE_ATSR, 2);
        build_append_le(table_data, 8, 2);
        build_append_le(table_data, DMAR_ATSR_ALL_PORTS, 1);
        build_append_le(table_data, 0, 1);
        build_append_le(table_data, 0, 2); // segment
    }
    finish_table(linker, table_data, start, "DMAR", 1);
}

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
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, RSDP_LENGTH,
                                    RSDP_CHECKSUM_OFFSET);
}

// ---- PCI resources of the DSDT ----

namespace {

inline constexpr uint16_t PCI_CONFIG_PORTS = 0x0CF8;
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

void sort_ranges(CrsRangeList &ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const CrsRange &a, const CrsRange &b) { return a.base < b.base; });
}

Aml *word_io(const CrsRange &r)
{
    return aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                       uint16_t(r.base), uint16_t(r.limit), 0, uint16_t(r.limit - r.base + 1));
}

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

void crs_range_add(CrsRangeList &ranges, uint64_t base, uint64_t limit)
{
    ranges.push_back({base, limit});
}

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
    merged.push_back(cur);
    ranges = std::move(merged);
}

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

        const uint8_t type = dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
        if (type != PCI_HEADER_TYPE_BRIDGE) {
            continue;
        }
        max_bus = std::max(max_bus, dev->config[PCI_SUBORDINATE_BUS]);

        uint64_t base = pci_bridge_get_base(dev, PCI_BASE_ADDRESS_SPACE_IO);
        uint64_t limit = pci_bridge_get_limit(dev, PCI_BASE_ADDRESS_SPACE_IO);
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
            const bool fits_32bit = limit <= UINT32_MAX && limit - base + 1 <= UINT32_MAX;
            crs_range_add(fits_32bit ? temp.mem_ranges : temp.mem_64bit_ranges, base, limit);
        }
    }

    Aml *crs = aml_resource_template();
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

Aml *build_pci0_crs(uint8_t root_bus_limit, const CrsRangeSet &expanders,
                    const std::optional<CrsRange> &pci_hole,
                    const std::optional<CrsRange> &pci_hole64, bool tpm_tis)
{
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000, 0,
                                        root_bus_limit, 0x0000, uint16_t(root_bus_limit + 1)));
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
        CrsRangeList mem = expanders.mem_ranges;
        crs_range_free_gaps(mem, pci_hole->base, pci_hole->limit);
        for (const CrsRange &r : mem) {
            aml_append(crs, dword_memory(r, AML_NON_CACHEABLE));
        }
    }

    if (pci_hole64) {
        CrsRangeList mem64 = expanders.mem_64bit_ranges;
        crs_range_free_gaps(mem64, pci_hole64->base, pci_hole64->limit);
        for (const CrsRange &r : mem64) {
            aml_append(crs, qword_memory(r, AML_CACHEABLE));
        }
    }

    if (tpm_tis) {
        aml_append(crs, aml_memory32_fixed(TPM_TIS_ADDR_BASE, TPM_TIS_ADDR_SIZE, AML_READ_WRITE));
    }
    return crs;
}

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

    Aml *method = aml_method("PCEJ", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("B0EJ")));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_int(0)));
    aml_append(scope, method);
}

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
            aml_append(dev, aml_name_decl("_ADR", aml_int(uint64_t(slot) << 16)));
            aml_append(dev, eject_method());
            aml_append(parent_scope, dev);
            pcihp_dvnt_add_slot(dvnt, slot);
            continue;
        }

        const uint16_t pci_class = pci_get_word(pdev->config + PCI_CLASS_DEVICE);
        if (pci_class == PCI_CLASS_BRIDGE_ISA_ID) {
            continue;
        }
        Device *device = DEVICE(pdev);
        const bool bridge_in_acpi = bridges && !device->hotplugged &&
                                    object_dynamic_cast(OBJECT(pdev), TYPE_PCI_BRIDGE);
        const bool hotpluggable =
            has_bsel && DEVICE_GET_CLASS(device)->hotpluggable && !bridge_in_acpi;

        Aml *dev = aml_device("S%.02X", devfn);
        aml_append(dev, aml_name_decl("_ADR", aml_int(uint64_t(slot) << 16)));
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
            aml_append(pcnt, aml_name("^S%.02X.PCNT", sec->parent_dev->devfn));
        }
    }
    aml_append(parent_scope, pcnt);
}

// ---- Interrupt routing and the PCI Express root bridge ----

namespace {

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
    if (slot < 24) {
        return char('E' + (slot & 3));
    }
    if (slot == 24 || slot == 30) {
        return 'E';
    }
    return 'A';
}

} // namespace

Aml *build_iqst_method()
{
    Aml *method = aml_method("IQST", 1, AML_NOTSERIALIZED);
    Aml *disabled = aml_if(aml_and(aml_int(0x80), aml_arg(0), nullptr));
    aml_append(disabled, aml_return(aml_int(0x09)));
    aml_append(method, disabled);
    aml_append(method, aml_return(aml_int(0x0B)));
    return method;
}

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
    aml_append(method, aml_create_dword_field(aml_arg(0), aml_int(5), "PRRI"));
    aml_append(method, aml_store(aml_name("PRRI"), aml_name("%s", reg)));
    aml_append(dev, method);
    return dev;
}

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

void build_q35_pic_objects(Aml *table)
{
    aml_append(table, aml_name_decl("PICF", aml_int(0)));
    Aml *method = aml_method("_PIC", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_arg(0), aml_name("PICF")));
    aml_append(table, method);
}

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

Aml *build_q35_osc_method()
{
    Aml *method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field(aml_arg(3), aml_int(0), "CDW1"));

    Aml *if_uuid = aml_if(aml_lequal(aml_arg(0), aml_touuid(PCI_EXPRESS_OSC_UUID)));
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
inline constexpr uint16_t FW_CFG_IO_BASE = 0x0510;
inline constexpr uint8_t FW_CFG_CTL_SIZE = 2;
inline constexpr uint8_t FW_CFG_DMA_IO_SIZE = 12;
// _STA: present, enabled, shown, functioning; and without "shown".
inline constexpr uint64_t STA_PRESENT = 0x0F;
inline constexpr uint64_t STA_HIDDEN = 0x0B;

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

Aml *build_fw_cfg_aml(bool dma_enabled)
{
    Aml *dev = aml_device("FWCF");
    aml_append(dev, aml_name_decl("_HID", aml_string("ZYVA0002")));
    aml_append(dev, aml_name_decl("_STA", aml_int(STA_HIDDEN)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, FW_CFG_IO_BASE, FW_CFG_IO_BASE, 0x01,
                           dma_enabled ? FW_CFG_DMA_IO_SIZE : FW_CFG_CTL_SIZE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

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
