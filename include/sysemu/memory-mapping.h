// The guest memory dump's lists: guest-physical to virtual mappings,
// sorted by physical address with contiguous neighbours merged, and the
// guest-physical blocks of RAM that a dump writes.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <vector>

struct MemoryMapping {
    uint64_t phys_addr;
    uint64_t virt_addr;
    uint64_t length;
};

struct MemoryMappingList {
    // Ascending physical address.
    std::vector<MemoryMapping> list;
};

void memory_mapping_list_init(MemoryMappingList *list);
void memory_mapping_list_free(MemoryMappingList *list);
// Adds [phys, phys + length) at virt, extending a neighbour whose physical
// and virtual ranges both continue into it.
void memory_mapping_list_add_sorted(MemoryMappingList *list, uint64_t phys, uint64_t virt,
                                    uint64_t length);

struct GuestPhysBlock {
    uint64_t target_start;
    uint64_t target_end; // exclusive
    uint8_t *host_addr;
};

struct GuestPhysBlockList {
    std::vector<GuestPhysBlock> head;
};
