// The monitor's dump of a physical page map: the section table, then every
// node with its entries folded into runs of equal ones.
#include "util/osdep.h"

#include <atomic>

#include "exec/phys-dispatch.h"

namespace {

// Tags of the fixed sections, by number.
constexpr const char *special_section_tags[] = {
    " [unassigned]",
    " [not dirty]",
    " [ROM]",
    " [watch]",
};

// One run [first, last] of equal entries.
void print_phys_entries(fprintf_function mon, void *opaque, int first, int last, PhysMapEntry e)
{
    if (first == last) {
        mon(opaque, "\t%3d      ", first);
    } else {
        mon(opaque, "\t%3d..%-3d ", first, last);
    }
    mon(opaque, " skip=%d ", int(e.skip));
    if (e.ptr == PHYS_MAP_NODE_NIL) {
        mon(opaque, " ptr=NIL");
    } else if (e.skip) {
        mon(opaque, " ptr=[%d]", int(e.ptr));
    } else {
        mon(opaque, " ptr=#%d", int(e.ptr));
    }
    mon(opaque, "\n");
}

bool entries_equal(PhysMapEntry a, PhysMapEntry b)
{
    return a.ptr == b.ptr && a.skip == b.skip;
}

} // namespace

void dispatch_print(fprintf_function mon, void *opaque, PhysDispatch *d, MemoryRegion *root)
{
    MemoryRegionSection *mru = d->mru_section.load(std::memory_order_relaxed);

    mon(opaque, "  Dispatch\n");
    mon(opaque, "    Physical sections\n");
    for (uint32_t i = 0; i < d->sections_nb; i++) {
        MemoryRegionSection *s = &d->sections[i];
        MemoryRegion *mr = s->mr;
        uint64_t start = s->offset_within_address_space;

        mon(opaque, "      #%d @%016" PRIx64 "..%016" PRIx64 " %s%s%s%s%s", int(i), start,
            int128_range_last(start, s->size), mr->name ? mr->name : "(noname)",
            i < ARRAY_SIZE(special_section_tags) ? special_section_tags[i] : "",
            mr == root ? " [ROOT]" : "", s == mru ? " [MRU]" : "",
            mr->is_iommu ? " [iommu]" : "");
        if (mr->alias) {
            mon(opaque, " alias=%s", mr->alias->name ? mr->alias->name : "noname");
        }
        mon(opaque, "\n");
    }

    mon(opaque, "    Nodes (%d bits per level, %d levels) ptr=[%d] skip=%d\n", P_L2_BITS,
        P_L2_LEVELS, int(d->phys_map.ptr), int(d->phys_map.skip));
    for (uint32_t n = 0; n < d->nodes_nb; n++) {
        const PhysMapEntry *node = d->nodes[n];

        mon(opaque, "      [%d]\n", int(n));
        int first = 0;
        for (int j = 1; j < P_L2_SIZE; j++) {
            if (!entries_equal(node[j], node[first])) {
                print_phys_entries(mon, opaque, first, j - 1, node[first]);
                first = j;
            }
        }
        print_phys_entries(mon, opaque, first, P_L2_SIZE - 1, node[first]);
    }
}
