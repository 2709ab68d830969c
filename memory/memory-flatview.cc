// Flat views and address spaces: rendering a region tree into a sorted
// array of non-overlapping ranges, sharing views between address spaces
// with the same root, installing them, and lookups by range.
#include "util/osdep.h"

#include <atomic>

#include "exec/memory.h"
#include "memory-internal.h"
#include "trace/trace-root.h"

ITailHead<AddressSpace> address_spaces;

namespace {

// Root region (null for the empty view) to the view rendered from it; each
// value owns one reference.
GHashTable *flat_views;
// The view of no root, rendered once and kept by a reference of its own.
FlatView *empty_view;

FlatView *flatview_new(MemoryRegion *mr_root)
{
    auto *view = new FlatView();
    view->ref.store(1, std::memory_order_relaxed);
    view->root = mr_root;
    memory_region_ref(mr_root);
    trace_flatview_new(view, mr_root);
    return view;
}

void flatview_destroy(FlatView *view)
{
    trace_flatview_destroy(view, view->root);
    if (view->dispatch) {
        dispatch_free(view->dispatch);
    }
    for (unsigned i = 0; i < view->nr; i++) {
        memory_region_unref(view->ranges[i].mr);
    }
    g_free(view->ranges);
    memory_region_unref(view->root);
    delete view;
}

void flatview_destroy_rcu(RcuHead *head)
{
    flatview_destroy(container_of(head, FlatView, rcu));
}

// Inserts at index pos; the view takes a reference on the range's region.
void flatview_insert(FlatView *view, unsigned pos, const FlatRange *range)
{
    if (view->nr == view->nr_allocated) {
        view->nr_allocated = MAX(2 * view->nr, 10u);
        view->ranges = g_renew(FlatRange, view->ranges, view->nr_allocated);
    }
    memmove(view->ranges + pos + 1, view->ranges + pos, (view->nr - pos) * sizeof(FlatRange));
    view->ranges[pos] = *range;
    memory_region_ref(range->mr);
    ++view->nr;
}

// Advances of the gap fill may reach 2^64 when a whole-space region meets
// another; the offset then wraps with the rest exhausted.
uint64_t advance_u64(Int128 n)
{
    return int128_getlo(n);
}

// Renders mr with its container's offset 0 at `base`, clipped to `clip`.
// Subregions are rendered first and each later render only fills gaps, so
// a subregion covers its container and earlier siblings cover later ones.
void render_memory_region(FlatView *view, MemoryRegion *mr, Int128 base, AddrRange clip,
                          bool readonly)
{
    if (!mr->enabled) {
        return;
    }
    int128_addto(&base, int128_make64(mr->addr));
    readonly |= mr->readonly;

    AddrRange tmp = addrrange_make(base, mr->size);
    if (!addrrange_intersects(tmp, clip)) {
        return;
    }
    clip = addrrange_intersection(tmp, clip);

    if (mr->alias) {
        // Offset x of the alias shows offset x + alias_offset of the target.
        int128_subfrom(&base, int128_make64(mr->alias->addr));
        int128_subfrom(&base, int128_make64(mr->alias_offset));
        render_memory_region(view, mr->alias, base, clip, readonly);
        return;
    }

    for (MemoryRegion *sub = mr->subregions.first; sub; sub = sub->subregions_link.next) {
        render_memory_region(view, sub, base, clip, readonly);
    }

    if (!mr->terminates) {
        return;
    }

    hwaddr offset_in_region = int128_get64(int128_sub(clip.start, base));
    base = clip.start;
    Int128 remain = clip.size;

    FlatRange fr = {};
    fr.mr = mr;
    fr.dirty_log_mask = memory_region_get_dirty_log_mask(mr);
    fr.romd_mode = mr->romd_mode;
    fr.readonly = readonly;

    // Fill the gaps of the clip that nothing rendered so far covers.
    unsigned i;
    for (i = 0; i < view->nr && int128_nz(remain); ++i) {
        if (int128_ge(base, addrrange_end(view->ranges[i].addr))) {
            continue;
        }
        if (int128_lt(base, view->ranges[i].addr.start)) {
            Int128 now = int128_min(remain, int128_sub(view->ranges[i].addr.start, base));
            fr.offset_in_region = offset_in_region;
            fr.addr = addrrange_make(base, now);
            flatview_insert(view, i, &fr);
            ++i;
            int128_addto(&base, now);
            offset_in_region += advance_u64(now);
            int128_subfrom(&remain, now);
        }
        Int128 now = int128_sub(
            int128_min(int128_add(base, remain), addrrange_end(view->ranges[i].addr)), base);
        int128_addto(&base, now);
        offset_in_region += advance_u64(now);
        int128_subfrom(&remain, now);
    }
    if (int128_nz(remain)) {
        fr.offset_in_region = offset_in_region;
        fr.addr = addrrange_make(base, remain);
        flatview_insert(view, i, &fr);
    }
}

// Whether r2 continues r1 exactly: same region, consecutive offsets, same
// attributes.
bool can_merge(const FlatRange *r1, const FlatRange *r2)
{
    return int128_eq(addrrange_end(r1->addr), r2->addr.start) && r1->mr == r2->mr &&
           int128_eq(int128_add(int128_make64(r1->offset_in_region), r1->addr.size),
                     int128_make64(r2->offset_in_region)) &&
           r1->dirty_log_mask == r2->dirty_log_mask && r1->romd_mode == r2->romd_mode &&
           r1->readonly == r2->readonly;
}

// Merges runs of ranges that continue each other.  A merged-away range
// gives back the region reference its insertion took.
void flatview_simplify(FlatView *view)
{
    unsigned i = 0;
    while (i < view->nr) {
        unsigned j = i + 1;
        while (j < view->nr && can_merge(&view->ranges[j - 1], &view->ranges[j])) {
            int128_addto(&view->ranges[i].addr.size, view->ranges[j].addr.size);
            ++j;
        }
        ++i;
        for (unsigned k = i; k < j; k++) {
            memory_region_unref(view->ranges[k].mr);
        }
        memmove(&view->ranges[i], &view->ranges[j], (view->nr - j) * sizeof(view->ranges[j]));
        view->nr -= j - i;
    }
}

// Renders a root into a new view with its page map; the caller owns the
// creation reference.
FlatView *render_flatview(MemoryRegion *mr)
{
    FlatView *view = flatview_new(mr);
    if (mr) {
        render_memory_region(view, mr, int128_zero(), addrrange_make(int128_zero(), int128_2_64()),
                             false);
    }
    flatview_simplify(view);

    view->dispatch = dispatch_new(view);
    for (unsigned i = 0; i < view->nr; i++) {
        MemoryRegionSection mrs = section_from_flat_range(&view->ranges[i], view);
        dispatch_add_section(view, &mrs);
    }
    dispatch_compact(view->dispatch);
    return view;
}

void generate_memory_topology(MemoryRegion *mr)
{
    // The table takes over the creation reference (and drops a replaced
    // view's).
    g_hash_table_replace(flat_views, mr, render_flatview(mr));
}

void flatview_unref_notify(gpointer view)
{
    flatview_unref(static_cast<FlatView *>(view));
}

void flatviews_init()
{
    if (flat_views) {
        return;
    }
    flat_views =
        g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, flatview_unref_notify);
    if (!empty_view) {
        empty_view = render_flatview(nullptr);
    }
    flatview_ref(empty_view);
    g_hash_table_replace(flat_views, nullptr, empty_view);
}

void flatviews_reset()
{
    if (flat_views) {
        g_hash_table_unref(flat_views);
        flat_views = nullptr;
    }
    flatviews_init();
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
        if (g_hash_table_lookup(flat_views, physmr)) {
            continue;
        }
        generate_memory_topology(physmr);
    }
}

void address_space_set_flatview(AddressSpace *as)
{
    FlatView *old_view = address_space_to_flatview(as);
    MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
    auto *new_view = static_cast<FlatView *>(g_hash_table_lookup(flat_views, physmr));

    g_assert(new_view);
    if (old_view == new_view) {
        return;
    }
    if (old_view) {
        flatview_ref(old_view);
    }
    flatview_ref(new_view);

    if (!ZTAILQ_EMPTY(&as->listeners)) {
        FlatView tmpview{};
        const FlatView *old_view2 = old_view ? old_view : &tmpview;
        address_space_update_topology_pass(as, old_view2, new_view, false);
        address_space_update_topology_pass(as, old_view2, new_view, true);
    }

    std::atomic_ref<FlatView *>(as->current_map).store(new_view, std::memory_order_release);
    if (old_view) {
        // The reference taken above, then the address space's own: the old
        // regions lived through the listener calls.
        flatview_unref(old_view);
        flatview_unref(old_view);
    }
}

void address_space_update_topology(AddressSpace *as)
{
    MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
    flatviews_init();
    if (!g_hash_table_lookup(flat_views, physmr)) {
        generate_memory_topology(physmr);
    }
    address_space_set_flatview(as);
}

void do_address_space_destroy(RcuHead *head)
{
    AddressSpace *as = container_of(head, AddressSpace, rcu);
    g_assert(ZTAILQ_EMPTY(&as->listeners));
    flatview_unref(as->current_map);
    g_free(as->name);
    g_free(as->ioeventfds);
    // The root's reference may be the last one on the record's owner.
    as->destroy_pending = false;
    memory_region_unref(as->root);
}

// The lowest range of the view overlapping `range`, or null.
FlatRange *flatview_lookup(FlatView *view, AddrRange range)
{
    unsigned lo = 0, hi = view->nr;
    FlatRange *found = nullptr;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        FlatRange *fr = &view->ranges[mid];
        if (int128_le(addrrange_end(range), fr->addr.start)) {
            hi = mid;
        } else if (int128_ge(range.start, addrrange_end(fr->addr))) {
            lo = mid + 1;
        } else {
            found = fr;
            break;
        }
    }
    if (!found) {
        return nullptr;
    }
    while (found > view->ranges && addrrange_intersects(found[-1].addr, range)) {
        --found;
    }
    return found;
}

} // namespace

MemoryRegion *memory_region_get_flatview_root(MemoryRegion *mr)
{
    while (mr && mr->enabled) {
        if (mr->alias) {
            // Rendering adds the root's own addr; the target stands in for
            // the alias only where that gives the same view: same addr, and
            // no read-only flag of the alias to pass down.
            if (!mr->alias_offset && int128_ge(mr->size, mr->alias->size) && !mr->readonly &&
                mr->addr == mr->alias->addr) {
                mr = mr->alias;
                continue;
            }
        } else if (!mr->terminates) {
            unsigned int found = 0;
            MemoryRegion *next = nullptr;
            for (MemoryRegion *child = mr->subregions.first; child;
                 child = child->subregions_link.next) {
                if (child->enabled) {
                    if (++found > 1) {
                        next = nullptr;
                        break;
                    }
                    if (!child->addr && int128_ge(mr->size, child->size)) {
                        next = child;
                    }
                }
            }
            if (found == 0) {
                return nullptr;
            }
            // The same holds for a lone child: the container must not move
            // it nor pass a read-only flag down.
            if (next && !mr->readonly && !mr->addr) {
                mr = next;
                continue;
            }
        }
        return mr;
    }
    return nullptr;
}

bool flatview_ref(FlatView *view)
{
    uint32_t old = view->ref.load(std::memory_order_relaxed);
    do {
        if (old == 0) {
            return false;
        }
    } while (!view->ref.compare_exchange_weak(old, old + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
    return true;
}

void flatview_unref(FlatView *view)
{
    if (view->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        trace_flatview_destroy_rcu(view, view->root);
        g_assert(view->root);
        call_rcu(&view->rcu, flatview_destroy_rcu);
    }
}

FlatView *address_space_get_flatview(AddressSpace *as)
{
    FlatView *view;
    rcu_read_lock();
    do {
        view = address_space_to_flatview(as);
        // A view whose count already reached zero is being freed: the
        // address space has published its successor, read again.
    } while (!flatview_ref(view));
    rcu_read_unlock();
    return view;
}

void memory_map_rebuild()
{
    flatviews_reset();

    memory_listeners_foreach(ListenerOrder::Forward, [](MemoryListener *l) {
        if (l->begin) {
            l->begin(l);
        }
    });
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        address_space_set_flatview(as);
        address_space_update_ioeventfds(as);
    }
    memory_region_update_pending = false;
    ioeventfd_update_pending = false;
    memory_listeners_foreach(ListenerOrder::Forward, [](MemoryListener *l) {
        if (l->commit) {
            l->commit(l);
        }
    });
}

void address_space_init(AddressSpace *as, MemoryRegion *root, const char *name)
{
    // An address space embedded in a device that is realized again may
    // still wait for its destruction: that must run before the record is
    // reused, or the queue it sits on is overwritten.
    if (as->destroy_pending) {
        drain_call_rcu();
    }
    memory_region_ref(root);
    as->rcu.next.store(nullptr, std::memory_order_relaxed);
    as->rcu.func = nullptr;
    as->root = root;
    as->current_map = nullptr;
    as->ioeventfd_nb = 0;
    as->ioeventfds = nullptr;
    as->listeners = {};
    as->address_spaces_link = {};
    itailq_insert_tail<&AddressSpace::address_spaces_link>(&address_spaces, as);
    as->name = g_strdup(name ? name : "anonymous");
    address_space_update_topology(as);
    address_space_update_ioeventfds(as);
}

void address_space_destroy(AddressSpace *as)
{
    MemoryRegion *root = as->root;

    // Flush out the old view before the address space goes.
    memory_region_transaction_begin();
    as->root = nullptr;
    memory_region_transaction_commit();
    itailq_remove<&AddressSpace::address_spaces_link>(&address_spaces, as);

    // Readers may still hold the view: free after a grace period.
    as->root = root;
    as->destroy_pending = true;
    call_rcu(&as->rcu, do_address_space_destroy);
}

AddressSpace *memory_region_to_address_space(MemoryRegion *mr)
{
    while (mr->container) {
        mr = mr->container;
    }
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        if (mr == as->root) {
            return as;
        }
    }
    return nullptr;
}

MemoryRegionSection memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size)
{
    MemoryRegionSection ret = {};

    rcu_read_lock();
    addr += mr->addr;
    MemoryRegion *root = mr;
    while (root->container) {
        root = root->container;
        addr += root->addr;
    }
    AddressSpace *as = memory_region_to_address_space(root);
    if (!as) {
        rcu_read_unlock();
        return ret;
    }

    AddrRange range = addrrange_make(int128_make64(addr), int128_make64(size));
    FlatView *view = address_space_to_flatview(as);
    FlatRange *fr = flatview_lookup(view, range);
    if (!fr) {
        rcu_read_unlock();
        return ret;
    }

    ret.mr = fr->mr;
    ret.fv = view;
    range = addrrange_intersection(range, fr->addr);
    ret.offset_within_region =
        fr->offset_in_region + int128_get64(int128_sub(range.start, fr->addr.start));
    ret.size = range.size;
    ret.offset_within_address_space = int128_get64(range.start);
    ret.readonly = fr->readonly;
    memory_region_ref(ret.mr);
    rcu_read_unlock();
    return ret;
}

bool memory_region_present(MemoryRegion *container, hwaddr addr)
{
    MemoryRegion *mr = memory_region_find(container, addr, 1).mr;
    bool present = mr && mr != container;
    memory_region_unref(mr);
    return present;
}
