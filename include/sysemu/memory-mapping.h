// The guest memory dump's two views of guest memory, taken while the
// machine is stopped: the physical block list (the guest's RAM by
// guest-physical address, each block with the host memory behind it) and
// the mapping list (guest-physical ranges with the guest-virtual addresses
// they are seen at), which becomes the program headers of an ELF dump.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <vector>

struct Error;
struct MemoryRegion;

// One mapping whose physical and virtual addresses advance together.
struct MemoryMapping {
    uint64_t phys_addr;
    uint64_t virt_addr; // 0 in the simple list
    uint64_t length;
};

struct MemoryMappingList {
    // Ascending physical address; a new mapping goes before existing ones
    // of the same start.
    std::vector<MemoryMapping> list;
    // The index of the mapping extended or created last, the first place
    // the next insertion looks; -1 when none.
    ptrdiff_t last_mapping = -1;
};

void memory_mapping_list_init(MemoryMappingList *list);
void memory_mapping_list_free(MemoryMappingList *list);
// Adds [phys, phys + length) at virt: it extends the mapping it continues
// (physically and virtually), merges into a mapping it meets at the same
// virtual-to-physical offset, or becomes a mapping of its own.  Called by
// the page-table walkers for every present page.
void memory_mapping_list_add_sorted(MemoryMappingList *list, uint64_t phys, uint64_t virt,
                                    uint64_t length);
// Keeps only what lies in [begin, begin + length).
void memory_mapping_list_clip(MemoryMappingList *list, int64_t begin, int64_t length);

// One contiguous piece of guest RAM, contiguous in host memory too.
struct GuestPhysBlock {
    uint64_t target_start;
    uint64_t target_end; // exclusive
    uint8_t *host_addr;
    // The block holds a reference, so its memory stays while the dump runs.
    MemoryRegion *mr;
};

struct GuestPhysBlockList {
    // Ascending, never overlapping.
    std::vector<GuestPhysBlock> head;
};

void guest_phys_blocks_init(GuestPhysBlockList *list);
// Drops every block and its region reference.
void guest_phys_blocks_free(GuestPhysBlockList *list);
// Fills the list from the current memory map of the system address space:
// RAM only, without device RAM mapped for direct access.
void guest_phys_blocks_append(GuestPhysBlockList *list);

// The mappings of the first CPU with paging and every CPU after it (the
// first error ends the walk); without paging, one identity mapping per
// block.
void guest_memory_mapping_collect(MemoryMappingList *list, const GuestPhysBlockList *blocks,
                                  Error **errp);
// One mapping per block at virtual address 0.
void guest_memory_mapping_simple(MemoryMappingList *list, const GuestPhysBlockList *blocks);
