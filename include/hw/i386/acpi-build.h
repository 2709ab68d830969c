// The PC machines' fixed ACPI tables, built from the machine facts that
// the table set gathers: FACS, the FADT values, MADT, HPET, SRAT, MCFG,
// DMAR and the RSDP.  Each builder appends to the table data of
// "etc/acpi/tables" (the RSDP to its own array) and adds its linker
// records; headers carry the default OEM ids.
#pragma once

#include "util/osdep.h"

#include <glib.h>

#include <optional>
#include <span>
#include <vector>

#include "hw/acpi/aml-build.h"

struct AcpiDeviceIf;

// One possible CPU, in the order of the machine's possible-CPU list (its
// index is the processor id and UID of the tables).
struct AcpiPossibleCpu {
    uint32_t apic_id;
    bool present; // the CPU exists (plugged)
    int node;     // its NUMA node
};

// APIC ids from this one on need the x2APIC forms of the entries.
inline constexpr uint32_t ACPI_X2APIC_ID_FIRST = 255;

// The power-management device's register facts for the FADT.
struct AcpiPmIoFacts {
    uint32_t pm_io_base;
    uint16_t sci_int;
    uint8_t acpi_enable_cmd;
    uint8_t acpi_disable_cmd;
    uint32_t gpe0_blk;
    uint32_t gpe0_blk_len;
};

enum class AcpiChipset { Piix4, Ich9 };

// The FADT values of a PC chipset; max_cpus is the machine's maximum CPU
// count.
AcpiFadtValues acpi_pc_fadt_values(AcpiChipset chipset, const AcpiPmIoFacts &pm,
                                   unsigned max_cpus);

// 64 bytes, no header and no checksum.
void build_facs(GArray *table_data);

// The MADT entry of CPU uid: local APIC for an APIC id below 255, else
// local x2APIC.
void build_madt_cpu_entry(int uid, const AcpiPossibleCpu &cpu, GArray *entry);

// The power-management devices' madt_cpu: the entry of possible CPU uid
// of apic_ids (the machine's CpuSlotList), appended to entry (a GArray);
// a CPU counts as present while its slot holds one.
void pc_acpi_madt_cpu_entry(AcpiDeviceIf *adev, int uid, const void *apic_ids, void *entry);

// irq0_override: the interrupt source override of IRQ 0 to GSI 2.
void build_madt(GArray *table_data, BiosLinker *linker, std::span<const AcpiPossibleCpu> cpus,
                bool irq0_override);

void build_hpet(GArray *table_data, BiosLinker *linker);

// A plugged memory device in the hot-plug region.
struct AcpiSratDimm {
    uint64_t addr;
    uint64_t size;
    int node;
    bool hotpluggable;
    bool nvdimm;
};

struct AcpiSratFacts {
    std::span<const AcpiPossibleCpu> cpus;
    // RAM of each node, laid out from address 0 in node order.
    std::span<const uint64_t> node_mem;
    uint64_t below_4g_mem_size;
    uint64_t hotplug_base;
    uint64_t hotplug_size; // 0: no hot-plug region
    // In ascending address order, inside the region.
    std::span<const AcpiSratDimm> dimms;
};

// For a machine with NUMA nodes (node_mem not empty).
void build_srat(GArray *table_data, BiosLinker *linker, const AcpiSratFacts &facts);

// The window's base and size; a base of all ones (the window unmapped)
// keeps the table and its size under the reserved signature.
void build_mcfg(GArray *table_data, BiosLinker *linker, uint64_t base, uint64_t size);
inline constexpr const char *ACPI_MCFG_UNMAPPED_SIGNATURE = "ZYVA";

struct AcpiDmarFacts {
    uint8_t aw_bits;     // host address width in bits
    bool intremap;       // interrupt remapping
    bool device_iotlb;   // root-port ATS
};
void build_dmar_q35(GArray *table_data, BiosLinker *linker, const AcpiDmarFacts &facts);

// The TPM tables.  Each points at the log area "etc/tpm/log", whose
// 0x10000 zero bytes the first of them appends to tcpalog and registers.
void build_tpm_tcpa(GArray *table_data, BiosLinker *linker, GArray *tcpalog);
// How the TPM is reached; any other kind warns and gives a TPM2 table
// with control area and start method 0.
enum class AcpiTpmInterface { Tis, Crb, Other };
void build_tpm2(GArray *table_data, BiosLinker *linker, GArray *tcpalog, AcpiTpmInterface tpm);

// The AMD IOMMU's PCI function (its requester id and capability offset)
// and register base.
struct AcpiIvrsFacts {
    uint16_t devid;
    uint16_t capab_offset;
    uint64_t mmio_base;
};
void build_amd_iommu(GArray *table_data, BiosLinker *linker, const AcpiIvrsFacts &facts);

// Registers rsdp as "etc/acpi/rsdp" in the F segment and links it to the
// RSDT at rsdt_tbl_offset in "etc/acpi/tables".
void build_rsdp(GArray *rsdp, BiosLinker *linker, unsigned rsdt_tbl_offset);

// ---- PCI resources of the DSDT ----

// An inclusive address range.
struct CrsRange {
    uint64_t base;
    uint64_t limit;
    bool operator==(const CrsRange &) const = default;
};
using CrsRangeList = std::vector<CrsRange>;

// What the expander root buses use, by kind.
struct CrsRangeSet {
    CrsRangeList io_ranges;
    CrsRangeList mem_ranges;
    CrsRangeList mem_64bit_ranges;
};

void crs_range_add(CrsRangeList &ranges, uint64_t base, uint64_t limit);
// Sorts by base and merges each range that starts right after the one
// before; overlapping or nested ranges stay apart.
void crs_range_join_adjacent(CrsRangeList &ranges);
// Replaces the used ranges by the free ones of [start, end].  The cursor
// only moves forward, and a used range reaching the top of the address
// space ends the walk.
void crs_range_free_gaps(CrsRangeList &ranges, uint64_t start, uint64_t end);

struct PCIBus;

// The resources of an expander root bus: its functions' BARs and bridge
// windows, adjacent ones merged, and its bus range; each range is also
// added to range_set, from which the main root bridge's windows are cut.
Aml *expander_bus_crs(PCIBus *bus, CrsRangeSet &range_set);

// The main root bridge's _CRS: bus numbers up to root_bus_limit, the
// configuration ports, and the I/O, VGA and PCI-hole windows that the
// expanders leave free.  An absent (empty) hole adds no window.  The
// MMCONFIG window `mmcfg`, where the guest placed it inside a hole, is left
// out of it: the bus does not decode it.
Aml *build_pci0_crs(uint8_t root_bus_limit, const CrsRangeSet &expanders,
                    const std::optional<CrsRange> &pci_hole,
                    const std::optional<CrsRange> &pci_hole64, bool tpm_tis,
                    const std::optional<CrsRange> &mmcfg = std::nullopt);

// The PIIX4 hot-plug registers, lock and eject method (into Scope
// _SB.PCI0).
void piix4_pcihp_aml(Aml *scope);
// Device PHPR claiming the hot-plug I/O block.
Aml *build_pci_hotplug_resources(uint16_t io_base, uint16_t io_len);
enum class AcpiBridgeHotplug { Off, On };
// The slot devices of bus into parent_scope (named S<devfn>), with BSEL,
// DVNT and PCNT when the bus has a hot-plug selector
// ("acpi-pcihp-bsel"); cold-plugged bridges nest their own slots when
// bridge hot-plug is on.
void build_append_pci_bus_devices(Aml *parent_scope, PCIBus *bus,
                                  AcpiBridgeHotplug bridge_hotplug);
// If (And (Arg0, 1 << slot)) { Notify (S<devfn>, Arg1) } into method.
void pcihp_dvnt_add_slot(Aml *method, int slot);

// ---- Interrupt routing and the PCI Express root bridge ----

// Method _PRT computing the 128 routing entries of a bus: slot + pin
// rotates over LNKD, LNKA, LNKB, LNKC; on PCI0 slot 1 pin A is LNKS.
enum class AcpiPrtBus { Pci0, Other };
Aml *build_prt(AcpiPrtBus bus);
// Method IQST: 0x09 (disabled) for a routing register with bit 7 set,
// else 0x0B.
Aml *build_iqst_method();
// Method IQCR: the register's IRQ as an Interrupt template; PIIX4 leaves
// a disabled register's IRQ 0, Q35 keeps its low four bits.
Aml *build_iqcr_method(AcpiChipset chipset);
// An interrupt link over a routing register (a field name), offering 5,
// 10 and 11.
Aml *build_link_dev(const char *name, uint8_t uid, const char *reg);
// An interrupt link fixed to one GSI.
Aml *build_gsi_link_dev(const char *name, uint8_t uid, uint8_t gsi);
// The Q35 routing package of 32 slots x 4 pins over the links named
// prefix + A..H.
Aml *build_q35_prt_package(const char *prefix);
// Name PICF and Method _PIC recording the guest's interrupt model (at the
// table's top level), and the Q35 _PRT for PCI0 that returns the link
// package (PRTP) in PIC mode and the GSI package (PRTA) in APIC mode.
void build_q35_pic_objects(Aml *table);
void build_q35_pci0_routing(Aml *pci0_scope);
// Method _OSC of a PCI Express root bridge: grants at most the control
// bits 0x1F for the PCI Express UUID, refuses other UUIDs.
Aml *build_q35_osc_method();

// ---- Platform devices of the DSDT ----

// Scope \ with the debug port 0x402 and Method DBUG writing its
// argument as hexadecimal text and a line feed there.
Aml *build_dbg_aml();
// Device HPET, whose _STA reports it absent unless the timer's vendor id
// and period read sensibly.
Aml *build_hpet_aml();
// Name _S3, _S4 (unless disabled) and _S5 into scope.
void build_sleep_states(Aml *scope, bool s3_disabled, bool s4_disabled, uint8_t s4_val);
// Device FWCF: the configuration device's ports, 12 bytes with DMA.
Aml *build_fw_cfg_aml(bool dma_enabled);
// Device PEVT on the pvpanic port.
Aml *build_pvpanic_aml(uint16_t port);
// Device GPE0 claiming the GPE block.
Aml *build_gpe0_resources(uint16_t address, uint8_t length);

// ---- Machine facts ----

struct Machine;
struct Object;

// What the power-management device ("PIIX4_PM" or "ICH9-LPC", exactly
// one of which exists) gives the tables.
struct AcpiPmFacts {
    AcpiChipset chipset;
    bool s3_disabled;
    bool s4_disabled;
    bool pcihp_bridge_en;
    uint8_t s4_val;
    AcpiFadtValues fadt;
    uint16_t cpu_hp_io_base;
    // PIIX4 only; 0 elsewhere.
    uint16_t pcihp_io_base;
    uint16_t pcihp_io_len;
};
void acpi_pm_facts(Machine *machine, AcpiPmFacts *pm);

struct AcpiMiscFacts {
    bool is_piix4;
    bool has_hpet;
    unsigned tpm_version; // 0: none
    AcpiTpmInterface tpm_interface;
    uint16_t pvpanic_port;     // 0: none
    uint16_t applesmc_io_base; // 0: none
};
void acpi_misc_facts(AcpiMiscFacts *misc);

// "/machine/i440fx", else "/machine/q35", as a PCI host bridge; null
// without either.
Object *acpi_get_i386_pci_host();
// The host's 32-bit and 64-bit PCI holes; a hole whose start and end are
// both 0 is empty (nullopt).
void acpi_get_pci_holes(std::optional<CrsRange> *hole, std::optional<CrsRange> *hole64);

struct AcpiMcfgWindow {
    uint64_t base;
    uint64_t size;
};
// The host's "MCFG" window; none when the host has no such property.
std::optional<AcpiMcfgWindow> acpi_get_mcfg();

// The machine's possible CPUs in list order, with presence and node.
std::vector<AcpiPossibleCpu> acpi_possible_cpus(Machine *machine);
void build_madt_for_machine(GArray *table_data, BiosLinker *linker, Machine *machine);
// For a machine with NUMA nodes.
void build_srat_for_machine(GArray *table_data, BiosLinker *linker, Machine *machine);
// For a machine whose IOMMU is Intel's.
void build_dmar_for_machine(GArray *table_data, BiosLinker *linker);

// ---- The DSDT ----

// Scope \_SB with one Processor C<index> per possible CPU (id = the
// index, no register block), its _STA 0x0F while the CPU exists, else 0.
void build_cpus_aml(Aml *table, Machine *machine);
// The whole DSDT of a PC machine, appended to table_data.
void build_dsdt(GArray *table_data, BiosLinker *linker, const AcpiPmFacts &pm,
                const AcpiMiscFacts &misc, const std::optional<CrsRange> &pci_hole,
                const std::optional<CrsRange> &pci_hole64, Machine *machine);

// ---- Table set and publication ----

struct FWCfgState;
struct MemoryRegion;
struct VMStateDescription;

// One published file over its own resizable RAM, which migrates with the
// machine.
struct PublishedBlob {
    const char *name;
    MemoryRegion *mr; // null: not published this way
    uint64_t max_size;
};

// What acpi_setup published; created once, never freed.
struct AcpiPublishState {
    FWCfgState *fw_cfg;
    PublishedBlob tables;
    // The tables were rebuilt since the last reset.
    uint8_t patched;
    // The kept RSDP when it is a plain file, else null.
    GArray *rsdp;
    // The RSDP's blob when the machine keeps it in RAM.
    PublishedBlob rsdp_blob;
    PublishedBlob linker;
};

// "acpi_build": the patched flag, so that a migration target keeps the
// tables it received until its next reset.
extern const VMStateDescription vmstate_acpi_build;

// The machine's table set: FACS, DSDT, FADT, MADT, then the tables the
// machine calls for, the -acpitable ones, RSDT and RSDP; the table data
// padded to a multiple of 128 KiB, the linker script to 4 KiB.
void acpi_build(AcpiBuildTables *tables, Machine *machine);
// At machine-done: publishes "etc/acpi/tables", "etc/table-loader",
// "etc/acpi/rsdp" and "etc/tpm/log" on the machine's fw_cfg, unless it
// has none, builds no tables or runs with -no-acpi.  The first firmware
// read after each reset rebuilds the three table files; a rebuild that
// would not fit them leaves all three as they were.
void acpi_setup();
