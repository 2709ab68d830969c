// State and helpers shared by the sources of the region tree, the access
// dispatch, the flat views and the listeners.  Everything here is guarded
// by the big lock unless it says otherwise.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/memory.h"

// The open-transaction depth and what its outermost commit must do.
extern unsigned memory_region_transaction_depth;
extern bool memory_region_update_pending;
extern bool ioeventfd_update_pending;

// Every address space, in initialisation order.
extern ITailHead<AddressSpace> address_spaces;
// Every registered listener, by ascending priority.
extern ITailHead<MemoryListener> memory_listeners;

// The common part of every region initialiser, after the object is
// initialised: size, name, owner, and the child property of a named region.
void memory_region_do_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size);

// The region whose rendering gives the address space's view (so that
// address spaces share views); null for the empty view.
MemoryRegion *memory_region_get_flatview_root(MemoryRegion *mr);

// Renders every address space again, installs the new views and tells the
// listeners; clears both pending flags.
void memory_map_rebuild();

// The listener-side halves of installing a view and of a map change.
void address_space_update_topology_pass(AddressSpace *as, const FlatView *old_view,
                                        const FlatView *new_view, bool adding);
void address_space_update_ioeventfds(AddressSpace *as);

// Puts data of the given size into the region's byte order (the same
// operation in both directions); sizes other than 1, 2, 4 and 8 of a
// big-endian region are a fatal internal error.
void adjust_endianness(MemoryRegion *mr, uint64_t *data, unsigned size);

// ---- Address ranges ----

static inline AddrRange addrrange_make(Int128 start, Int128 size)
{
    return AddrRange{start, size};
}

static inline Int128 addrrange_end(AddrRange r)
{
    return int128_add(r.start, r.size);
}

static inline bool addrrange_equal(AddrRange r1, AddrRange r2)
{
    return int128_eq(r1.start, r2.start) && int128_eq(r1.size, r2.size);
}

static inline AddrRange addrrange_shift(AddrRange range, Int128 delta)
{
    int128_addto(&range.start, delta);
    return range;
}

static inline bool addrrange_contains(AddrRange range, Int128 addr)
{
    return int128_ge(addr, range.start) && int128_lt(addr, addrrange_end(range));
}

static inline bool addrrange_intersects(AddrRange r1, AddrRange r2)
{
    return addrrange_contains(r1, r2.start) || addrrange_contains(r2, r1.start);
}

static inline AddrRange addrrange_intersection(AddrRange r1, AddrRange r2)
{
    Int128 start = int128_max(r1.start, r2.start);
    Int128 end = int128_min(addrrange_end(r1), addrrange_end(r2));
    return addrrange_make(start, int128_sub(end, start));
}

// ---- Flat ranges and sections ----

static inline MemoryRegionSection section_from_flat_range(const FlatRange *fr, FlatView *fv)
{
    return MemoryRegionSection{
        .mr = fr->mr,
        .fv = fv,
        .offset_within_region = fr->offset_in_region,
        .size = fr->addr.size,
        .offset_within_address_space = int128_get64(fr->addr.start),
        .readonly = fr->readonly,
    };
}

// Equal as listeners see them: the dirty-log mask is not compared.
static inline bool flatrange_equal(const FlatRange *a, const FlatRange *b)
{
    return a->mr == b->mr && addrrange_equal(a->addr, b->addr) &&
           a->offset_in_region == b->offset_in_region && a->romd_mode == b->romd_mode &&
           a->readonly == b->readonly;
}

// ---- Ioeventfd order ----

// Start, size, match_data (false first), data when matching, notifier.
bool memory_region_ioeventfd_before(const MemoryRegionIoeventfd *a, const MemoryRegionIoeventfd *b);

static inline bool memory_region_ioeventfd_equal(const MemoryRegionIoeventfd *a,
                                                 const MemoryRegionIoeventfd *b)
{
    return !memory_region_ioeventfd_before(a, b) && !memory_region_ioeventfd_before(b, a);
}

// ---- Listener walks ----

enum class ListenerOrder { Forward, Reverse };

// Calls fn on every registered listener.
template <typename Fn> inline void memory_listeners_foreach(ListenerOrder order, Fn &&fn)
{
    if (order == ListenerOrder::Forward) {
        for (MemoryListener *l = memory_listeners.first, *next; l; l = next) {
            next = l->link.next;
            fn(l);
        }
    } else {
        for (MemoryListener *l = memory_listeners.last, *prev; l; l = prev) {
            prev = l->link.prev;
            fn(l);
        }
    }
}

// Calls fn on the listeners of one address space.
template <typename Fn>
inline void address_space_listeners_foreach(AddressSpace *as, ListenerOrder order, Fn &&fn)
{
    if (order == ListenerOrder::Forward) {
        for (MemoryListener *l = as->listeners.first, *next; l; l = next) {
            next = l->link_as.next;
            fn(l);
        }
    } else {
        for (MemoryListener *l = as->listeners.last, *prev; l; l = prev) {
            prev = l->link_as.prev;
            fn(l);
        }
    }
}
