// "intel-iommu": a VT-d remapping unit for the PC boards.  Its 560-byte
// register block sits at 0xfed90000: capabilities, global command and
// status, one fault recording register with the fault event, the
// context-cache and IOTLB command registers and the invalidation queue.
//
// Every register access runs under the big lock.  Guest tables and
// descriptors are read through system memory.
#pragma once

#include "util/osdep.h"

#include <glib.h>

#include <type_traits>

#include "exec/memory.h"
#include "hw/i386/x86-iommu.h"
#include "util/intrusive-list.h"

#define TYPE_INTEL_IOMMU_DEVICE "intel-iommu"
#define INTEL_IOMMU_DEVICE(obj) OBJECT_CHECK(IntelIommuDevice, (obj), TYPE_INTEL_IOMMU_DEVICE)

enum OnOffAuto : int32_t;
struct VMStateDescription;

inline constexpr hwaddr Q35_HOST_BRIDGE_IOMMU_ADDR = 0xfed90000;
inline constexpr unsigned DMAR_REG_SIZE = 0x230;

// Register offsets.
inline constexpr hwaddr DMAR_VER_REG = 0x00;
inline constexpr hwaddr DMAR_CAP_REG = 0x08;
inline constexpr hwaddr DMAR_ECAP_REG = 0x10;
inline constexpr hwaddr DMAR_GCMD_REG = 0x18;
inline constexpr hwaddr DMAR_GSTS_REG = 0x1c;
inline constexpr hwaddr DMAR_RTADDR_REG = 0x20;
inline constexpr hwaddr DMAR_RTADDR_REG_HI = 0x24;
inline constexpr hwaddr DMAR_CCMD_REG = 0x28;
inline constexpr hwaddr DMAR_CCMD_REG_HI = 0x2c;
inline constexpr hwaddr DMAR_FSTS_REG = 0x34;
inline constexpr hwaddr DMAR_FECTL_REG = 0x38;
inline constexpr hwaddr DMAR_FEDATA_REG = 0x3c;
inline constexpr hwaddr DMAR_FEADDR_REG = 0x40;
inline constexpr hwaddr DMAR_FEUADDR_REG = 0x44;
inline constexpr hwaddr DMAR_PMEN_REG = 0x64;
inline constexpr hwaddr DMAR_IQH_REG = 0x80;
inline constexpr hwaddr DMAR_IQT_REG = 0x88;
inline constexpr hwaddr DMAR_IQA_REG = 0x90;
inline constexpr hwaddr DMAR_IQA_REG_HI = 0x94;
inline constexpr hwaddr DMAR_ICS_REG = 0x9c;
inline constexpr hwaddr DMAR_IECTL_REG = 0xa0;
inline constexpr hwaddr DMAR_IEDATA_REG = 0xa4;
inline constexpr hwaddr DMAR_IEADDR_REG = 0xa8;
inline constexpr hwaddr DMAR_IEUADDR_REG = 0xac;
inline constexpr hwaddr DMAR_IRTA_REG = 0xb8;
inline constexpr hwaddr DMAR_IVA_REG = 0xf0;
inline constexpr hwaddr DMAR_IOTLB_REG = 0xf8;
inline constexpr hwaddr DMAR_IOTLB_REG_HI = 0xfc;
inline constexpr hwaddr DMAR_FRCD_REG_0_0 = 0x220;
inline constexpr hwaddr DMAR_FRCD_REG_0_2 = 0x228;
inline constexpr hwaddr DMAR_FRCD_REG_0_3 = 0x22c;
inline constexpr int DMAR_FRCD_REG_NR = 1;

// GCMD and GSTS.
inline constexpr uint32_t VTD_GCMD_TE = 1u << 31;
inline constexpr uint32_t VTD_GCMD_SRTP = 1u << 30;
inline constexpr uint32_t VTD_GCMD_QIE = 1u << 26;
inline constexpr uint32_t VTD_GCMD_IRE = 1u << 25;
inline constexpr uint32_t VTD_GCMD_SIRTP = 1u << 24;
inline constexpr uint32_t VTD_GSTS_TES = VTD_GCMD_TE;
inline constexpr uint32_t VTD_GSTS_RTPS = VTD_GCMD_SRTP;
inline constexpr uint32_t VTD_GSTS_QIES = VTD_GCMD_QIE;
inline constexpr uint32_t VTD_GSTS_IRES = VTD_GCMD_IRE;
inline constexpr uint32_t VTD_GSTS_IRTPS = VTD_GCMD_SIRTP;

// FSTS, FECTL/IECTL, ICS.
inline constexpr uint32_t VTD_FSTS_PFO = 1u << 0;
inline constexpr uint32_t VTD_FSTS_PPF = 1u << 1;
inline constexpr uint32_t VTD_FSTS_IQE = 1u << 4;
inline constexpr unsigned VTD_FSTS_FRI_SHIFT = 8;
inline constexpr uint32_t VTD_FSTS_FRI_MASK = 0xff00;
inline constexpr uint32_t VTD_CTL_IM = 1u << 31;
inline constexpr uint32_t VTD_CTL_IP = 1u << 30;
inline constexpr uint32_t VTD_ICS_IWC = 1u << 0;

// Fault reasons, as recorded.
enum VtdFaultReason : uint8_t {
    VTD_FR_RESERVED = 0,
    VTD_FR_ROOT_ENTRY_P = 1,
    VTD_FR_CONTEXT_ENTRY_P = 2,
    VTD_FR_CONTEXT_ENTRY_INV = 3,
    VTD_FR_ADDR_BEYOND_MGAW = 4,
    VTD_FR_WRITE = 5,
    VTD_FR_READ = 6,
    VTD_FR_PAGING_ENTRY_INV = 7,
    VTD_FR_ROOT_TABLE_INV = 8,
    VTD_FR_CONTEXT_TABLE_INV = 9,
    VTD_FR_ROOT_ENTRY_RSVD = 10,
    VTD_FR_CONTEXT_ENTRY_RSVD = 11,
    VTD_FR_PAGING_ENTRY_RSVD = 12,
    VTD_FR_IR_REQ_RSVD = 32,
    VTD_FR_IR_ENTRY_P = 34,
    VTD_FR_IR_ROOT_INVAL = 35,
    VTD_FR_IR_IRTE_RSVD = 36,
    VTD_FR_IR_SID_ERR = 38,
    VTD_FR_MAX = 40,
};

inline constexpr uint8_t VTD_HOST_AW_39BIT = 39;
inline constexpr uint8_t VTD_HOST_AW_48BIT = 48;
// The largest address mask of a page-selective invalidation.
inline constexpr unsigned VTD_MAMV = 18;

// One IOTLB entry: a leaf of the second-level tables for one domain.
struct VtdIotlbEntry {
    uint64_t gfn;        // the I/O address with the page offset cleared, >> 12
    uint16_t domain_id;
    uint64_t slpte;      // the leaf entry
    uint64_t mask;       // the page's address mask, NOT (size - 1)
    uint8_t access_flags; // bit 0 read, bit 1 write
};

#define TYPE_INTEL_IOMMU_MEMORY_REGION "intel-iommu-iommu-memory-region"

struct IntelIommuDevice;

// The context entry a device space read last, valid while gen equals the
// unit's context-cache generation.
struct VtdContextCacheEntry {
    uint32_t gen;
    uint64_t lo, hi;
};

// The DMA address space of one PCI function behind the unit.  Its root
// holds the interrupt window at 0xfee00000 (priority 64) and, at 0, either
// the system-memory alias (translation off or pass-through) or the IOMMU
// region.
struct VtdDeviceSpace {
    PCIBus *bus;
    uint8_t devfn;
    IntelIommuDevice *iommu_state;
    VtdContextCacheEntry context_cache_entry;
    IOMMUMemoryRegion iommu;
    MemoryRegion root;
    MemoryRegion sys_alias;
    // Over the unit's register page while sys_alias is enabled.
    MemoryRegion regs_hole;
    MemoryRegion iommu_ir;
    AddressSpace as;
    // On the unit's notifiers list while the IOMMU region has notifiers.
    IListLink<VtdDeviceSpace> notifier_link;
    bool on_notifier_list;
};

// The device spaces of one PCI bus, by devfn, created on demand.
struct VtdBusTable {
    PCIBus *bus;
    VtdDeviceSpace *dev_as[256];
};

struct IntelIommuDevice {
    X86IommuDevice x86_iommu;
    MemoryRegion csrmem;
    uint8_t csr[DMAR_REG_SIZE];
    uint8_t wmask[DMAR_REG_SIZE];
    uint8_t w1cmask[DMAR_REG_SIZE];
    uint8_t womask[DMAR_REG_SIZE];
    uint32_t version;
    bool caching_mode;

    uint64_t root;
    bool root_extended;
    bool dmar_enabled;

    uint16_t iq_head;
    uint16_t iq_tail;
    uint64_t iq;
    uint16_t iq_size;
    bool qi_enabled;
    uint8_t iq_last_desc_type;
    // Set while the queue is being processed: a tail written meanwhile
    // (a wait's status write may land on IQT) only moves the tail.
    bool iq_running;

    uint16_t next_frcd_reg;
    uint64_t cap;
    uint64_t ecap;

    uint32_t context_cache_gen;
    // Key: the IOTLB key of an entry (owned), value: VtdIotlbEntry (owned).
    GHashTable *iotlb;
    // Key: the bus's address as a 64-bit value (owned), value: VtdBusTable
    // (owned).
    GHashTable *bus_tables;
    // Filled on demand from bus_tables.
    VtdBusTable *bus_by_number[256];
    // Spaces whose IOMMU region has notifiers, newest first.
    IListHead<VtdDeviceSpace> notifiers;
    // Reserved bits of second-level entries: [with bit 7][level].
    uint64_t slpte_rsvd[2][5];

    bool intr_enabled;
    uint64_t intr_root;
    uint32_t intr_size;
    bool intr_eime;
    OnOffAuto intr_eim;
    bool buggy_eim;
    uint8_t aw_bits;
};

static_assert(std::is_standard_layout_v<IntelIommuDevice> &&
              offsetof(IntelIommuDevice, x86_iommu) == 0);

extern const VMStateDescription vmstate_vtd;

// The DMA address space of a function (devfn below 256) on a bus behind
// the unit, created on first use.
VtdDeviceSpace *vtd_find_add_as(IntelIommuDevice *s, PCIBus *bus, int devfn);

// Records a DMA remapping fault (reason below VTD_FR_MAX) and raises the
// fault event as the fault registers allow.
void vtd_report_fault(IntelIommuDevice *s, uint16_t source_id, hwaddr addr, VtdFaultReason reason,
                      bool is_write);

