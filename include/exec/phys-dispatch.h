// The physical page map: every flat view owns a PhysDispatch, a radix map
// from guest page number to a numbered section of the view, through which
// physical accesses and the soft TLB find the region behind an address.
//
// A page that several ranges share is split by a Subpage, an I/O region with
// one section number per byte that re-enters the flat view at the absolute
// address.  Four special regions have fixed section numbers in every
// dispatch; the soft TLB ORs a section number into the low 12 bits of a
// page-aligned value, so a dispatch holds at most 4096 sections.
//
// A dispatch is built once (dispatch_new, dispatch_add_section per range in
// address order, dispatch_compact; exec/memory.h) by the thread committing a
// map transaction, published with its flat view and read under RCU by any
// thread; it is freed with the view.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/cpu-defs.h"
#include "exec/memory.h"
#include "util/fprintf-fn.h"

struct CPUState;

// One entry of the map: skip count in bits 0-5, pointer in bits 6-31.  With
// skip 0 the pointer is a section number, else a node number and the lookup
// descends skip levels.
struct PhysMapEntry {
    uint32_t skip : 6;
    uint32_t ptr : 26;
};
static_assert(sizeof(PhysMapEntry) == 4);

// No node.
inline constexpr uint32_t PHYS_MAP_NODE_NIL = (UINT32_C(1) << 26) - 1;

inline constexpr int P_L2_BITS = 9;
inline constexpr int P_L2_SIZE = 1 << P_L2_BITS;
// Level 0 indexes page-number bits 0-8, level 5 bits 45-53.
inline constexpr int P_L2_LEVELS = 6;

typedef PhysMapEntry PhysMapNode[P_L2_SIZE];

// Fixed section numbers, the same in every dispatch; the soft TLB relies on
// them.
inline constexpr uint16_t PHYS_SECTION_UNASSIGNED = 0;
inline constexpr uint16_t PHYS_SECTION_NOTDIRTY = 1;
inline constexpr uint16_t PHYS_SECTION_ROM = 2;
inline constexpr uint16_t PHYS_SECTION_WATCH = 3;

// Section numbers fit the low bits of a page-aligned soft-TLB value.
inline constexpr uint32_t PHYS_SECTIONS_MAX = 4096;

// The host bytes a plain RAM section reads straight from: [start, start +
// size) in the address space maps to host; size 0 for any other section.
// The size stops at the end of the RAM block.
struct PhysRamSpan {
    hwaddr start;
    hwaddr size;
    uint8_t *host;
};

struct PhysDispatch {
    // The page-level section of the last lookup; a hint that readers update
    // without a lock.  Always a section of this dispatch.
    std::atomic<MemoryRegionSection *> mru_section;
    // The RAM span of the last buffer read served whole from RAM, a hint
    // like mru_section; null or a span of ram_spans.
    std::atomic<const PhysRamSpan *> mru_ram_span;
    PhysMapEntry phys_map;
    uint32_t sections_nb;
    uint32_t sections_nb_alloc;
    uint32_t nodes_nb;
    uint32_t nodes_nb_alloc;
    PhysMapNode *nodes;
    MemoryRegionSection *sections;
    // One per section, computed as the section is added.
    PhysRamSpan *ram_spans;
    // A section beyond the limit was refused (warned once per dispatch).
    bool sections_overflowed;
};

// A guest page shared by several ranges.
struct Subpage {
    // Has the subpage flag; its opaque is this record.
    MemoryRegion iomem;
    FlatView *fv;
    // Guest physical address of the page.
    hwaddr base;
    // Section number of each byte of the page.
    uint16_t sub_section[4096];
};

// Creates the four special regions (io_mem_unassigned and the others,
// exec/memory.h) at start-up; later calls do nothing.
void io_mem_init();

// The section of the page of addr (section 0 when nothing covers addr).
MemoryRegionSection *phys_page_find(PhysDispatch *d, hwaddr addr);
// The same through the hint; with resolve_subpage, a subpage gives the
// section of addr's own byte (the hint keeps the page-level section).
MemoryRegionSection *dispatch_lookup_section(PhysDispatch *d, hwaddr addr, bool resolve_subpage);

// Defined with the physical access:
//
// The section of addr and, through *xlat, the offset in its region; for a
// RAM region *plen is clamped to what the section covers from addr.  No
// IOMMU is followed.  Inside an RCU read-side section.
MemoryRegionSection *dispatch_translate(PhysDispatch *d, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                        bool resolve_subpage);

// Byte-buffer accesses through a flat view at absolute addresses.  Subpages
// re-enter their view through them.
MemTxResult view_read(FlatView *fv, hwaddr addr, MemTxAttrs attrs, uint8_t *buf, int32_t len);
MemTxResult view_write(FlatView *fv, hwaddr addr, MemTxAttrs attrs, const uint8_t *buf,
                       int32_t len);

// Whether a region is none of the special regions and no ROM device (code
// cannot be fetched from it directly).
bool region_is_unbacked(MemoryRegion *mr);

// The operations of io_mem_watch: the watchpoint check, then the access at
// the same physical address in the current vCPU's address space.
extern const MemoryRegionOps watch_mem_ops;

// The monitor's dump of a dispatch: its sections, with root the region
// rendered into it, then its nodes.
void dispatch_print(fprintf_function mon, void *opaque, PhysDispatch *d, MemoryRegion *root);

// ---- The soft TLB's view of the map ----

// One address space of a vCPU.
struct CPUAddressSpace {
    CPUState *cpu;
    AddressSpace *as;
    // The dispatch of the address space's current view, for RCU readers.
    std::atomic<PhysDispatch *> memory_dispatch;
    // Refreshes memory_dispatch after every map change.
    MemoryListener tcg_as_listener;
};

// TLB_MMIO and the PAGE_* protection bits are the soft TLB's
// (exec/cpu-defs.h).

// The I/O value of a soft-TLB entry: for RAM the RAM address of the page
// ORed with the ROM or not-dirty section, else the section number plus the
// offset; a page with a matching watchpoint gets the watch section plus the
// physical address and TLB_MMIO in *address.
hwaddr section_iotlb_value(CPUState *cpu, MemoryRegionSection *section, uint64_t vaddr,
                           hwaddr paddr, hwaddr xlat, int prot, uint64_t *address);
// Translates addr in the vCPU's address space asidx without subpage
// resolution; the section must not be an IOMMU region.
MemoryRegionSection *cpu_translate_for_iotlb(CPUState *cpu, int asidx, hwaddr addr, hwaddr *xlat,
                                             hwaddr *plen);
// The region of the section number in an I/O value, in the address space
// that attrs select.
MemoryRegion *iotlb_to_region(CPUState *cpu, hwaddr index, MemTxAttrs attrs);
// The commit callback of a CPU address space's listener.
void cpu_dispatch_commit(MemoryListener *listener);
