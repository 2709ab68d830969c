// The guest memory dump's mapping list: sorted by physical address, with
// a new mapping merged into the neighbours it continues.
#include "util/osdep.h"

#include "sysemu/memory-mapping.h"

#include <algorithm>

void memory_mapping_list_init(MemoryMappingList *list)
{
    list->list.clear();
}

void memory_mapping_list_free(MemoryMappingList *list)
{
    list->list.clear();
    list->list.shrink_to_fit();
}

namespace {

// b starts where a ends, physically and virtually.
bool continues(const MemoryMapping &a, uint64_t phys, uint64_t virt)
{
    return a.phys_addr + a.length == phys && a.virt_addr + a.length == virt;
}

} // namespace

void memory_mapping_list_add_sorted(MemoryMappingList *list, uint64_t phys, uint64_t virt,
                                    uint64_t length)
{
    auto &v = list->list;
    auto next = std::upper_bound(v.begin(), v.end(), phys, [](uint64_t p, const MemoryMapping &m) {
        return p < m.phys_addr;
    });
    if (next != v.begin() && continues(*std::prev(next), phys, virt)) {
        auto prev = std::prev(next);
        prev->length += length;
        // The grown mapping may now reach the following one.
        if (next != v.end() && continues(*prev, next->phys_addr, next->virt_addr)) {
            prev->length += next->length;
            v.erase(next);
        }
        return;
    }
    if (next != v.end() && phys + length == next->phys_addr && virt + length == next->virt_addr) {
        next->phys_addr = phys;
        next->virt_addr = virt;
        next->length += length;
        return;
    }
    v.insert(next, MemoryMapping{phys, virt, length});
}
