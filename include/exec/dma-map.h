// Bus-master access to guest memory: whether a range reaches memory a
// device may access, and mappings for DMA that are refused where it does
// not.
//
// A range reaches memory when every byte of it is RAM (ROM for reading), or
// lies in a region whose callbacks take the access and that is not closed to
// DMA (MemoryRegion::no_dma).  A hole, a range an IOMMU refused, a write into
// ROM and a region closed to DMA do not.  Every bus master decides "this DMA
// reaches no memory" through this rule.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct AddressSpace;
struct FlatView;

// Why address_space_map_dma gave no mapping.
enum class DmaMapRefusal {
    None,
    // The single bounce buffer is in use: retry as a map client.
    Busy,
    // The start of the range reaches no memory: the transfer fails.
    Unbacked,
};

// The caller of the view form is inside an RCU read-side section.
bool view_dma_reachable(FlatView *fv, hwaddr addr, hwaddr len, bool is_write);
bool address_space_dma_reachable(AddressSpace *as, hwaddr addr, hwaddr len, bool is_write);

// address_space_map for a bus master: the mapping (with *plen shrunk to what
// is contiguous) only when all it covers reaches memory.  Otherwise null,
// *refusal saying why; nothing of the guest is read.  A length of 0 maps
// nothing and is Unbacked.
void *address_space_map_dma(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                            DmaMapRefusal *refusal);
