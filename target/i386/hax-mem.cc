// Guest memory under HAX: every host RAM block is registered with the
// driver when it is allocated, and the driver's map of guest physical
// memory follows the RAM and ROM parts of the system address space.  The
// changes of one memory transaction are collected in a list, merged there,
// and only their net effect goes to the driver at commit: a range removed
// and added back unchanged sends nothing, and a hole punched into a mapping
// sends only the unmapping of the hole.  I/O regions are never mapped.
//
// Everything here runs with the big lock held, on the thread that commits
// the transaction.
#include "util/osdep.h"

#include "hax-i386.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <list>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "sysemu/numa.h"
#include "util/error-report.h"
#include "util/pagesize.h"

namespace {

// One pending change of the driver's map.
struct HaxMapping {
    uint64_t start_pa;
    uint32_t size;
    uint64_t host_va;
    uint8_t flags;
};

// Ordered by start, never overlapping; empty outside a transaction.
std::list<HaxMapping> mappings;
using MappingIter = std::list<HaxMapping>::iterator;

// The largest page-aligned size of one driver mapping.
uint64_t max_mapping_size()
{
    return uint64_t(0xffffffffu) & ~uint64_t(host_page_size - 1);
}

void hax_mapping_insert_before(MappingIter pos, uint64_t start_pa, uint32_t size,
                               uint64_t host_va, uint8_t flags)
{
    mappings.insert(pos, HaxMapping{start_pa, size, host_va, flags});
}

// An unmap and a map of the same memory, in either order.
bool hax_mapping_cancels(const HaxMapping &entry, uint64_t host_va, uint8_t flags)
{
    return entry.host_va == host_va && (entry.flags ^ flags) == HAX_RAM_INFO_INVALID;
}

void hax_mapping_update(uint64_t start_pa, uint32_t size, uint64_t host_va, uint8_t flags)
{
    for (MappingIter it = mappings.begin(); it != mappings.end() && size > 0;) {
        // The entry may be freed below.
        MappingIter next = std::next(it);
        HaxMapping &entry = *it;
        if (entry.start_pa + entry.size <= start_pa) {
            it = next;
            continue;
        }
        if (start_pa < entry.start_pa) {
            // The part before the entry is new.
            const uint64_t gap = entry.start_pa - start_pa;
            const uint32_t chunk = gap >= size ? size : uint32_t(gap);
            hax_mapping_insert_before(it, start_pa, chunk, host_va, flags);
            start_pa += chunk;
            host_va += chunk;
            size -= chunk;
            if (size == 0) {
                break;
            }
        } else if (start_pa > entry.start_pa) {
            // Split the entry at the start: its front keeps what it was.
            const uint32_t front = uint32_t(start_pa - entry.start_pa);
            hax_mapping_insert_before(it, entry.start_pa, front, entry.host_va, entry.flags);
            entry.start_pa += front;
            entry.host_va += front;
            entry.size -= front;
        }
        // The change now starts where the entry starts.
        const uint32_t chunk = std::min(size, entry.size);
        if (chunk > 0) {
            const bool cancels = hax_mapping_cancels(entry, host_va, flags);
            if (chunk < entry.size) {
                entry.start_pa += chunk;
                entry.host_va += chunk;
                entry.size -= chunk;
                if (!cancels) {
                    hax_mapping_insert_before(it, start_pa, chunk, host_va, flags);
                }
            } else if (cancels) {
                mappings.erase(it);
            } else {
                entry.host_va = host_va;
                entry.flags = flags;
            }
            start_pa += chunk;
            host_va += chunk;
            size -= chunk;
        }
        it = next;
    }
    if (size > 0) {
        hax_mapping_insert_before(mappings.end(), start_pa, size, host_va, flags);
    }
}

// readonly: the section's, which at a deletion is what the driver was told
// when the range was mapped (the region itself may already be read-only).
void hax_section_process(MemoryRegion *mr, uint64_t start_pa, Int128 section_size,
                         uint64_t offset_in_region, bool readonly, uint8_t flags)
{
    // A section of the whole 2^64 space cannot be a RAM section.
    if (int128_gethi(section_size) != 0) {
        return;
    }
    uint64_t size = int128_get64(section_size);
    if (!memory_region_is_ram(mr)) {
        if (memory_region_is_romd(mr)) {
            warn_report("Ignoring ROMD region 0x%016llx->0x%016llx",
                        static_cast<unsigned long long>(start_pa),
                        static_cast<unsigned long long>(start_pa + size));
        }
        return;
    }
    const uint64_t page = host_page_size;
    const uint64_t delta = (page - (start_pa & (page - 1))) & (page - 1);
    if (delta > size) {
        return;
    }
    start_pa += delta;
    size = (size - delta) & ~(page - 1);
    if (size == 0 || (start_pa & (page - 1)) != 0) {
        return;
    }
    uint64_t host_va = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(mr)) +
                       offset_in_region + delta;
    if (readonly) {
        flags |= HAX_RAM_INFO_ROM;
    }
    const uint64_t limit = max_mapping_size();
    while (size > limit) {
        hax_mapping_update(start_pa, uint32_t(limit), host_va, flags);
        start_pa += limit;
        host_va += limit;
        size -= limit;
    }
    hax_mapping_update(start_pa, uint32_t(size), host_va, flags);
}

void hax_transaction_begin(MemoryListener *listener)
{
    g_assert(mappings.empty() && "ZTAILQ_EMPTY(&mappings)");
}

void hax_transaction_commit(MemoryListener *listener)
{
    for (const HaxMapping &m : mappings) {
        uint64_t host_va = m.host_va;
        uint8_t flags = m.flags;
        if (flags & HAX_RAM_INFO_INVALID) {
            // The driver takes an unmapping without address or other flags.
            flags = HAX_RAM_INFO_INVALID;
            host_va = 0;
        }
        if (hax_map_ram(m.start_pa, m.size, host_va, flags) < 0) {
            fprintf(stderr, "%s: Failed mapping @0x%016llx+0x%x flags %02x\n",
                    "hax_transaction_commit", static_cast<unsigned long long>(m.start_pa),
                    m.size, flags);
        }
    }
    mappings.clear();
}

void hax_region_add(MemoryListener *listener, MemoryRegionSection *section)
{
    memory_region_ref(section->mr);
    hax_section_process(section->mr, section->offset_within_address_space, section->size,
                        section->offset_within_region, section->readonly, 0);
}

void hax_region_del(MemoryListener *listener, MemoryRegionSection *section)
{
    hax_section_process(section->mr, section->offset_within_address_space, section->size,
                        section->offset_within_region, section->readonly, HAX_RAM_INFO_INVALID);
    memory_region_unref(section->mr);
}

void hax_log_sync(MemoryListener *listener, MemoryRegionSection *section)
{
    MemoryRegion *mr = section->mr;
    if (!memory_region_is_ram(mr)) {
        return;
    }
    memory_region_set_dirty(mr, section->offset_within_region, int128_get64(section->size));
}

MemoryListener hax_memory_listener = {
    .begin = hax_transaction_begin,
    .commit = hax_transaction_commit,
    .region_add = hax_region_add,
    .region_del = hax_region_del,
    .log_sync = hax_log_sync,
    .priority = 10,
};

void hax_ram_block_added(RAMBlockNotifier *n, void *host, size_t size)
{
    if (hax_register_ram(reinterpret_cast<uintptr_t>(host), size) < 0) {
        fprintf(stderr, "HAX failed to populate RAM\n");
        abort();
    }
}

RAMBlockNotifier hax_ram_notifier = {
    .ram_block_added = hax_ram_block_added,
};

} // namespace

void hax_memory_setup()
{
    ram_block_notifier_add(&hax_ram_notifier);
    memory_listener_register(&hax_memory_listener, &address_space_memory);
}

void hax_memory_teardown()
{
    memory_listener_unregister(&hax_memory_listener);
    ram_block_notifier_remove(&hax_ram_notifier);
}
