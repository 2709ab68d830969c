// The monitor's "mtree" dump: the region tree of every address space (and
// of every region an alias shows), or the rendered flat views with their
// page maps.  Runs with the big lock, like every reader of the tree.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "exec/phys-dispatch.h"
#include "memory-internal.h"

namespace {

constexpr const char *MTREE_INDENT = "  ";

const char *memory_region_type(MemoryRegion *mr)
{
    if (memory_region_is_ram_device(mr)) {
        return "ramd";
    }
    if (memory_region_is_romd(mr)) {
        return "romd";
    }
    if (memory_region_is_rom(mr)) {
        return "rom";
    }
    if (memory_region_is_ram(mr)) {
        return "ram";
    }
    return "i/o";
}

// Aliased regions still to print after the address spaces; grows while it
// is walked.
using AliasQueue = std::vector<MemoryRegion *>;

void mtree_print_mr(fprintf_function mon, void *f, MemoryRegion *mr, unsigned level, hwaddr base,
                    AliasQueue *alias_queue)
{
    if (!mr) {
        return;
    }
    for (unsigned i = 0; i < level; i++) {
        mon(f, "%s", MTREE_INDENT);
    }

    hwaddr cur_start = base + mr->addr;
    hwaddr cur_end = int128_range_last(cur_start, mr->size);
    if (cur_start < base || cur_end < cur_start) {
        mon(f, "[DETECTED OVERFLOW!] ");
    }

    const char *disabled = mr->enabled ? "" : " [disabled]";
    if (mr->alias) {
        MemoryRegion *orig = mr->alias;
        if (std::find(alias_queue->begin(), alias_queue->end(), orig) == alias_queue->end()) {
            alias_queue->push_back(orig);
        }
        mon(f,
            "%016" PRIx64 "-%016" PRIx64 " (prio %d, %s): alias %s @%s %016" PRIx64 "-%016" PRIx64
            "%s\n",
            cur_start, cur_end, mr->priority, memory_region_type(mr), memory_region_name(mr),
            memory_region_name(orig), mr->alias_offset, int128_range_last(mr->alias_offset, mr->size),
            disabled);
    } else {
        mon(f, "%016" PRIx64 "-%016" PRIx64 " (prio %d, %s): %s%s\n", cur_start, cur_end,
            mr->priority, memory_region_type(mr), memory_region_name(mr), disabled);
    }

    // By address; at one address the higher priority first, then in list
    // order.
    std::vector<MemoryRegion *> subregions;
    for (MemoryRegion *sub = mr->subregions.first; sub; sub = sub->subregions_link.next) {
        subregions.push_back(sub);
    }
    std::stable_sort(subregions.begin(), subregions.end(),
                     [](const MemoryRegion *a, const MemoryRegion *b) {
                         if (a->addr != b->addr) {
                             return a->addr < b->addr;
                         }
                         return a->priority > b->priority;
                     });
    for (MemoryRegion *sub : subregions) {
        mtree_print_mr(mon, f, sub, level + 1, cur_start, alias_queue);
    }
}

// The address spaces that show one view, in gathering order.
struct ViewAddressSpaces {
    FlatView *view;
    std::vector<AddressSpace *> spaces;
};

void mtree_print_flatview(fprintf_function mon, void *f, const ViewAddressSpaces &entry,
                          int counter, bool dispatch_tree)
{
    FlatView *view = entry.view;

    mon(f, "FlatView #%d\n", counter);
    for (AddressSpace *as : entry.spaces) {
        mon(f, " AS \"%s\", root: %s", as->name, memory_region_name(as->root));
        if (as->root->alias) {
            mon(f, ", alias %s", memory_region_name(as->root->alias));
        }
        mon(f, "\n");
    }
    mon(f, " Root memory region: %s\n", view->root ? memory_region_name(view->root) : "(none)");

    if (view->nr == 0) {
        mon(f, "%sNo rendered FlatView\n\n", MTREE_INDENT);
        return;
    }
    for (unsigned i = 0; i < view->nr; i++) {
        const FlatRange *range = &view->ranges[i];
        MemoryRegion *mr = range->mr;
        uint64_t start = int128_get64(range->addr.start);
        uint64_t end = int128_range_last(start, range->addr.size);
        const char *type = range->readonly ? "rom" : memory_region_type(mr);

        if (range->offset_in_region) {
            mon(f, "%s%016" PRIx64 "-%016" PRIx64 " (prio %d, %s): %s @%016" PRIx64 "\n",
                MTREE_INDENT, start, end, mr->priority, type, memory_region_name(mr),
                range->offset_in_region);
        } else {
            mon(f, "%s%016" PRIx64 "-%016" PRIx64 " (prio %d, %s): %s\n", MTREE_INDENT, start,
                end, mr->priority, type, memory_region_name(mr));
        }
    }
    if (dispatch_tree && view->root) {
        dispatch_print(mon, f, view->dispatch, view->root);
    }
    mon(f, "\n");
}

void mtree_info_flatviews(fprintf_function mon, void *f, bool dispatch_tree)
{
    // Views in the order their first address space was met.
    std::vector<ViewAddressSpaces> views;
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        FlatView *view = address_space_get_flatview(as);
        auto it = std::find_if(views.begin(), views.end(),
                               [view](const ViewAddressSpaces &e) { return e.view == view; });
        if (it == views.end()) {
            views.push_back({view, {}});
            it = views.end() - 1;
        }
        it->spaces.push_back(as);
    }

    int counter = 0;
    for (const ViewAddressSpaces &entry : views) {
        mtree_print_flatview(mon, f, entry, counter++, dispatch_tree);
    }

    // One reference was taken per address space.
    for (const ViewAddressSpaces &entry : views) {
        for (size_t i = 0; i < entry.spaces.size(); i++) {
            flatview_unref(entry.view);
        }
    }
}

} // namespace

void mtree_info(fprintf_function mon, void *f, bool flatview, bool dispatch_tree)
{
    if (flatview) {
        mtree_info_flatviews(mon, f, dispatch_tree);
        return;
    }

    AliasQueue alias_queue;
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        mon(f, "address-space: %s\n", as->name);
        mtree_print_mr(mon, f, as->root, 1, 0, &alias_queue);
        mon(f, "\n");
    }
    // Indexed: printing may append.
    for (size_t i = 0; i < alias_queue.size(); i++) {
        MemoryRegion *mr = alias_queue[i];
        mon(f, "memory-region: %s\n", memory_region_name(mr));
        mtree_print_mr(mon, f, mr, 1, 0, &alias_queue);
        mon(f, "\n");
    }
}
