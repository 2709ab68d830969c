// The guest memory dump's lists: the RAM blocks collected from the flat
// view of the system address space, and the mapping list with its sorted,
// merging insertion (also fed by the page-table walkers) and clipping.
#include "util/osdep.h"

#include "sysemu/memory-mapping.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/core/cpu.h"
#include "util/error.h"
#include "util/int128.h"

#include <algorithm>
#include <vector>

void memory_mapping_list_init(MemoryMappingList *list)
{
    list->list.clear();
    list->last_mapping = -1;
}

void memory_mapping_list_free(MemoryMappingList *list)
{
    list->list.clear();
    list->list.shrink_to_fit();
    list->last_mapping = -1;
}

namespace {

// m ends where (phys, virt) begins, in both address spaces.
bool continues(const MemoryMapping &m, uint64_t phys, uint64_t virt)
{
    return phys == m.phys_addr + m.length && virt == m.virt_addr + m.length;
}

// A new mapping, before the first one that starts at or after phys.
void create_mapping(MemoryMappingList *list, uint64_t phys, uint64_t virt, uint64_t length)
{
    auto &v = list->list;
    auto pos = std::find_if(v.begin(), v.end(),
                            [phys](const MemoryMapping &m) { return m.phys_addr >= phys; });
    list->last_mapping = pos - v.begin();
    v.insert(pos, MemoryMapping{phys, virt, length});
}

} // namespace

void memory_mapping_list_add_sorted(MemoryMappingList *list, uint64_t phys, uint64_t virt,
                                    uint64_t length)
{
    auto &v = list->list;
    if (v.empty()) {
        create_mapping(list, phys, virt, length);
        return;
    }
    if (list->last_mapping >= 0 && continues(v[size_t(list->last_mapping)], phys, virt)) {
        v[size_t(list->last_mapping)].length += length;
        return;
    }
    for (size_t i = 0; i < v.size(); i++) {
        MemoryMapping &m = v[i];
        if (continues(m, phys, virt)) {
            m.length += length;
            list->last_mapping = ptrdiff_t(i);
            return;
        }
        if (phys + length < m.phys_addr) {
            break;
        }
        if (phys >= m.phys_addr + m.length) {
            continue;
        }
        // The ranges meet; a different virtual-to-physical offset is a
        // conflict and the walk goes on.
        if (virt - m.virt_addr != phys - m.phys_addr) {
            continue;
        }
        if (virt < m.virt_addr) {
            m.length += m.virt_addr - virt;
            m.virt_addr = virt;
            m.phys_addr = phys;
        }
        if (virt + length > m.virt_addr + m.length) {
            m.length = virt + length - m.virt_addr;
        }
        // Later mappings are not re-examined: this one may now overlap its
        // successor.
        list->last_mapping = ptrdiff_t(i);
        return;
    }
    create_mapping(list, phys, virt, length);
}

void memory_mapping_list_clip(MemoryMappingList *list, int64_t begin, int64_t length)
{
    const uint64_t b = uint64_t(begin);
    const uint64_t e = uint64_t(begin + length);
    auto &v = list->list;
    std::erase_if(v, [b, e](const MemoryMapping &m) {
        return m.phys_addr >= e || m.phys_addr + m.length <= b;
    });
    for (MemoryMapping &m : v) {
        if (m.phys_addr < b) {
            m.length -= b - m.phys_addr;
            if (m.virt_addr) {
                m.virt_addr += b - m.phys_addr;
            }
            m.phys_addr = b;
        }
        if (m.phys_addr + m.length > e) {
            m.length = e - m.phys_addr;
        }
    }
    list->last_mapping = -1;
}

// ---- RAM blocks ----

void guest_phys_blocks_init(GuestPhysBlockList *list)
{
    list->head.clear();
}

void guest_phys_blocks_free(GuestPhysBlockList *list)
{
    for (GuestPhysBlock &block : list->head) {
        memory_region_unref(block.mr);
    }
    list->head.clear();
}

namespace {

struct GuestPhysListener {
    MemoryListener listener;
    GuestPhysBlockList *list;
};

void guest_phys_blocks_region_add(MemoryListener *listener, MemoryRegionSection *section)
{
    auto *g = reinterpret_cast<GuestPhysListener *>(listener);
    if (!memory_region_is_ram(section->mr) || memory_region_is_ram_device(section->mr)) {
        return;
    }
    const uint64_t start = section->offset_within_address_space;
    const uint64_t end = start + int128_get64(section->size);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(section->mr)) +
                 section->offset_within_region;
    auto &v = g->list->head;
    if (!v.empty()) {
        GuestPhysBlock &pred = v.back();
        // Sections arrive in increasing address order.
        g_assert(pred.target_end <= start);
        if (pred.target_end == start &&
            pred.host_addr + (pred.target_end - pred.target_start) == host) {
            pred.target_end = end;
            return;
        }
    }
    memory_region_ref(section->mr);
    v.push_back(GuestPhysBlock{start, end, host, section->mr});
}

} // namespace

void guest_phys_blocks_append(GuestPhysBlockList *list)
{
    GuestPhysListener g{};
    g.listener.region_add = guest_phys_blocks_region_add;
    g.list = list;
    // Registration replays the current flat view in address order.
    memory_listener_register(&g.listener, &address_space_memory);
    memory_listener_unregister(&g.listener);
}

void guest_memory_mapping_collect(MemoryMappingList *list, const GuestPhysBlockList *blocks,
                                  Error **errp)
{
    CPUState *first = nullptr;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (cpu_paging_enabled(cpu)) {
            first = cpu;
            break;
        }
    }
    if (first) {
        for (cpu = first; cpu; cpu = CPU_NEXT(cpu)) {
            Error *err = nullptr;
            cpu_get_memory_mapping(cpu, list, &err);
            if (err) {
                error_propagate(errp, err);
                return;
            }
        }
        return;
    }
    // Without paging virtual equals physical.
    for (const GuestPhysBlock &block : blocks->head) {
        create_mapping(list, block.target_start, block.target_start,
                       block.target_end - block.target_start);
    }
}

void guest_memory_mapping_simple(MemoryMappingList *list, const GuestPhysBlockList *blocks)
{
    for (const GuestPhysBlock &block : blocks->head) {
        create_mapping(list, block.target_start, 0, block.target_end - block.target_start);
    }
}
