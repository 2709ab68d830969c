// Memory listeners, ioeventfds, coalesced MMIO ranges and the global dirty
// log: how components that mirror the memory map elsewhere learn, range by
// range, what changed.
#include "util/osdep.h"

#include <atomic>
#include <functional>

#include "exec/memory.h"
#include "memory-internal.h"
#include "sysemu/runstate.h"

ITailHead<MemoryListener> memory_listeners;
std::atomic<bool> global_dirty_log{false};

namespace {

// The run-state handler of a stop requested while the machine was paused.
VMChangeStateEntry *vmstate_change;

// Listeners of equal priority keep their registration order.
template <auto Link> void listener_insert(ITailHead<MemoryListener> *list, MemoryListener *listener)
{
    if (ZTAILQ_EMPTY(list) || listener->priority >= list->last->priority) {
        itailq_insert_tail<Link>(list, listener);
        return;
    }
    MemoryListener *other = list->first;
    while (listener->priority >= other->priority) {
        other = (other->*Link).next;
    }
    itailq_insert_before<Link>(list, other, listener);
}

// Replays the current view to one listener as if it had all just come.
void listener_add_address_space(MemoryListener *listener, AddressSpace *as)
{
    if (listener->begin) {
        listener->begin(listener);
    }
    if (global_dirty_log.load(std::memory_order_relaxed) && listener->log_global_start) {
        listener->log_global_start(listener);
    }
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatRange *fr = &view->ranges[i];
        MemoryRegionSection section = section_from_flat_range(fr, view);
        if (listener->region_add) {
            listener->region_add(listener, &section);
        }
        if (fr->dirty_log_mask && listener->log_start) {
            listener->log_start(listener, &section, 0, fr->dirty_log_mask);
        }
    }
    if (listener->commit) {
        listener->commit(listener);
    }
    flatview_unref(view);
}

// Replays the removal of the current view to one listener.
void listener_del_address_space(MemoryListener *listener, AddressSpace *as)
{
    if (listener->begin) {
        listener->begin(listener);
    }
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatRange *fr = &view->ranges[i];
        MemoryRegionSection section = section_from_flat_range(fr, view);
        if (fr->dirty_log_mask && listener->log_stop) {
            listener->log_stop(listener, &section, fr->dirty_log_mask, 0);
        }
        if (listener->region_del) {
            listener->region_del(listener, &section);
        }
    }
    if (listener->commit) {
        listener->commit(listener);
    }
    flatview_unref(view);
}

using RegionCallback = void (*MemoryListener::*)(MemoryListener *, MemoryRegionSection *);
using LogCallback = void (*MemoryListener::*)(MemoryListener *, MemoryRegionSection *, uint8_t,
                                              uint8_t);

// Tells the address space's listeners about one flat range; the section
// names the view currently installed.
void update_region(AddressSpace *as, const FlatRange *fr, ListenerOrder order,
                   RegionCallback callback)
{
    MemoryRegionSection section = section_from_flat_range(fr, address_space_to_flatview(as));
    address_space_listeners_foreach(as, order, [&](MemoryListener *l) {
        if (l->*callback) {
            (l->*callback)(l, &section);
        }
    });
}

void update_log(AddressSpace *as, const FlatRange *fr, ListenerOrder order, LogCallback callback,
                uint8_t old_mask, uint8_t new_mask)
{
    MemoryRegionSection section = section_from_flat_range(fr, address_space_to_flatview(as));
    address_space_listeners_foreach(as, order, [&](MemoryListener *l) {
        if (l->*callback) {
            (l->*callback)(l, &section, old_mask, new_mask);
        }
    });
}

void address_space_add_del_ioeventfds(AddressSpace *as, MemoryRegionIoeventfd *fds_new,
                                      unsigned fds_new_nb, MemoryRegionIoeventfd *fds_old,
                                      unsigned fds_old_nb)
{
    unsigned iold = 0, inew = 0;
    while (iold < fds_old_nb || inew < fds_new_nb) {
        MemoryRegionIoeventfd *fd;
        bool add;
        if (iold < fds_old_nb && (inew == fds_new_nb ||
                                  memory_region_ioeventfd_before(&fds_old[iold], &fds_new[inew]))) {
            fd = &fds_old[iold++];
            add = false;
        } else if (inew < fds_new_nb &&
                   (iold == fds_old_nb ||
                    memory_region_ioeventfd_before(&fds_new[inew], &fds_old[iold]))) {
            fd = &fds_new[inew++];
            add = true;
        } else {
            ++iold;
            ++inew;
            continue;
        }
        MemoryRegionSection section = {};
        section.fv = address_space_to_flatview(as);
        section.offset_within_address_space = int128_get64(fd->addr.start);
        section.size = fd->addr.size;
        if (add) {
            address_space_listeners_foreach(as, ListenerOrder::Reverse, [&](MemoryListener *l) {
                if (l->eventfd_add) {
                    l->eventfd_add(l, &section, fd->match_data, fd->data, fd->e);
                }
            });
        } else {
            address_space_listeners_foreach(as, ListenerOrder::Forward, [&](MemoryListener *l) {
                if (l->eventfd_del) {
                    l->eventfd_del(l, &section, fd->match_data, fd->data, fd->e);
                }
            });
        }
    }
}

// Tells the listeners of every address space that shows mr which of its
// writes may be coalesced now.
void memory_region_update_coalesced_range(MemoryRegion *mr)
{
    for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
        FlatView *view = address_space_get_flatview(as);
        for (unsigned i = 0; i < view->nr; i++) {
            FlatRange *fr = &view->ranges[i];
            if (fr->mr != mr) {
                continue;
            }
            MemoryRegionSection section = section_from_flat_range(fr, view);
            hwaddr start = int128_get64(fr->addr.start);
            hwaddr size = int128_get64(fr->addr.size);
            address_space_listeners_foreach(as, ListenerOrder::Reverse, [&](MemoryListener *l) {
                if (l->coalesced_mmio_del) {
                    l->coalesced_mmio_del(l, &section, start, size);
                }
            });
            Int128 delta = int128_sub(fr->addr.start, int128_make64(fr->offset_in_region));
            for (CoalescedMemoryRange *cmr = mr->coalesced.first; cmr; cmr = cmr->link.next) {
                AddrRange tmp = addrrange_shift(cmr->addr, delta);
                if (!addrrange_intersects(tmp, fr->addr)) {
                    continue;
                }
                tmp = addrrange_intersection(tmp, fr->addr);
                hwaddr tmp_start = int128_get64(tmp.start);
                hwaddr tmp_size = int128_get64(tmp.size);
                address_space_listeners_foreach(as, ListenerOrder::Forward, [&](MemoryListener *l) {
                    if (l->coalesced_mmio_add) {
                        l->coalesced_mmio_add(l, &section, tmp_start, tmp_size);
                    }
                });
            }
        }
        flatview_unref(view);
    }
}

void memory_global_dirty_log_rebuild()
{
    memory_region_transaction_begin();
    memory_region_mark_map_changed();
    memory_region_transaction_commit();
}

void memory_global_dirty_log_do_stop()
{
    global_dirty_log.store(false, std::memory_order_relaxed);
    // Refreshes the migration bit of every RAM range's mask.
    memory_global_dirty_log_rebuild();
    memory_listeners_foreach(ListenerOrder::Reverse, [](MemoryListener *l) {
        if (l->log_global_stop) {
            l->log_global_stop(l);
        }
    });
}

void memory_vm_change_state_handler(void *opaque, int running, RunState state)
{
    if (!running) {
        return;
    }
    memory_global_dirty_log_do_stop();
    if (vmstate_change) {
        zyva_del_vm_change_state_handler(vmstate_change);
        vmstate_change = nullptr;
    }
}

} // namespace

bool memory_region_ioeventfd_before(const MemoryRegionIoeventfd *a, const MemoryRegionIoeventfd *b)
{
    if (int128_lt(a->addr.start, b->addr.start)) {
        return true;
    }
    if (int128_gt(a->addr.start, b->addr.start)) {
        return false;
    }
    if (int128_lt(a->addr.size, b->addr.size)) {
        return true;
    }
    if (int128_gt(a->addr.size, b->addr.size)) {
        return false;
    }
    if (a->match_data != b->match_data) {
        return a->match_data < b->match_data;
    }
    if (a->match_data) {
        if (a->data < b->data) {
            return true;
        }
        if (a->data > b->data) {
            return false;
        }
    }
    return std::less<const EventNotifier *>()(a->e, b->e);
}

void memory_listener_register(MemoryListener *listener, AddressSpace *as)
{
    listener->address_space = as;
    listener_insert<&MemoryListener::link>(&memory_listeners, listener);
    listener_insert<&MemoryListener::link_as>(&as->listeners, listener);
    listener_add_address_space(listener, as);
}

void memory_listener_unregister(MemoryListener *listener)
{
    AddressSpace *as = listener->address_space;
    if (!as) {
        return;
    }
    listener_del_address_space(listener, as);
    itailq_remove<&MemoryListener::link>(&memory_listeners, listener);
    itailq_remove<&MemoryListener::link_as>(&as->listeners, listener);
    listener->address_space = nullptr;
}

void address_space_update_topology_pass(AddressSpace *as, const FlatView *old_view,
                                        const FlatView *new_view, bool adding)
{
    unsigned iold = 0, inew = 0;

    // Both arrays are sorted: walk them together like a merge.
    while (iold < old_view->nr || inew < new_view->nr) {
        const FlatRange *frold = iold < old_view->nr ? &old_view->ranges[iold] : nullptr;
        const FlatRange *frnew = inew < new_view->nr ? &new_view->ranges[inew] : nullptr;

        if (frold &&
            (!frnew || int128_lt(frold->addr.start, frnew->addr.start) ||
             (int128_eq(frold->addr.start, frnew->addr.start) && !flatrange_equal(frold, frnew)))) {
            // In the old view only.
            if (!adding) {
                update_region(as, frold, ListenerOrder::Reverse, &MemoryListener::region_del);
            }
            ++iold;
        } else if (frold && frnew && flatrange_equal(frold, frnew)) {
            // In both; the dirty-log mask may still differ.
            if (adding) {
                update_region(as, frnew, ListenerOrder::Forward, &MemoryListener::region_nop);
                if (frnew->dirty_log_mask & ~frold->dirty_log_mask) {
                    update_log(as, frnew, ListenerOrder::Forward, &MemoryListener::log_start,
                               frold->dirty_log_mask, frnew->dirty_log_mask);
                }
                if (frold->dirty_log_mask & ~frnew->dirty_log_mask) {
                    update_log(as, frnew, ListenerOrder::Reverse, &MemoryListener::log_stop,
                               frold->dirty_log_mask, frnew->dirty_log_mask);
                }
            }
            ++iold;
            ++inew;
        } else {
            // In the new view only.
            if (adding) {
                update_region(as, frnew, ListenerOrder::Forward, &MemoryListener::region_add);
            }
            ++inew;
        }
    }
}

void address_space_update_ioeventfds(AddressSpace *as)
{
    MemoryRegionIoeventfd *ioeventfds = nullptr;
    unsigned ioeventfd_nb = 0;
    unsigned ioeventfd_max = 0;

    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatRange *fr = &view->ranges[i];
        Int128 delta = int128_sub(fr->addr.start, int128_make64(fr->offset_in_region));
        for (unsigned j = 0; j < fr->mr->ioeventfd_nb; j++) {
            AddrRange tmp = addrrange_shift(fr->mr->ioeventfds[j].addr, delta);
            if (!addrrange_intersects(fr->addr, tmp)) {
                continue;
            }
            if (ioeventfd_nb == ioeventfd_max) {
                ioeventfd_max = MAX(ioeventfd_max * 2, 4u);
                ioeventfds = g_renew(MemoryRegionIoeventfd, ioeventfds, ioeventfd_max);
            }
            ioeventfds[ioeventfd_nb] = fr->mr->ioeventfds[j];
            ioeventfds[ioeventfd_nb].addr = tmp;
            ++ioeventfd_nb;
        }
    }

    address_space_add_del_ioeventfds(as, ioeventfds, ioeventfd_nb, as->ioeventfds,
                                     as->ioeventfd_nb);

    g_free(as->ioeventfds);
    as->ioeventfds = ioeventfds;
    as->ioeventfd_nb = ioeventfd_nb;
    flatview_unref(view);
}

void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    MemoryRegionIoeventfd mrfd = {
        .addr = addrrange_make(int128_make64(addr), int128_make64(size)),
        .match_data = match_data,
        .data = data,
        .e = e,
    };
    if (size) {
        adjust_endianness(mr, &mrfd.data, size);
    }
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; ++i) {
        if (memory_region_ioeventfd_before(&mrfd, &mr->ioeventfds[i])) {
            break;
        }
    }
    ++mr->ioeventfd_nb;
    mr->ioeventfds = g_renew(MemoryRegionIoeventfd, mr->ioeventfds, mr->ioeventfd_nb);
    memmove(&mr->ioeventfds[i + 1], &mr->ioeventfds[i],
            sizeof(mr->ioeventfds[i]) * (mr->ioeventfd_nb - 1 - i));
    mr->ioeventfds[i] = mrfd;
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    MemoryRegionIoeventfd mrfd = {
        .addr = addrrange_make(int128_make64(addr), int128_make64(size)),
        .match_data = match_data,
        .data = data,
        .e = e,
    };
    if (size) {
        adjust_endianness(mr, &mrfd.data, size);
    }
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; ++i) {
        if (memory_region_ioeventfd_equal(&mrfd, &mr->ioeventfds[i])) {
            break;
        }
    }
    g_assert(i != mr->ioeventfd_nb);
    memmove(&mr->ioeventfds[i], &mr->ioeventfds[i + 1],
            sizeof(mr->ioeventfds[i]) * (mr->ioeventfd_nb - (i + 1)));
    --mr->ioeventfd_nb;
    mr->ioeventfds = g_renew(MemoryRegionIoeventfd, mr->ioeventfds, mr->ioeventfd_nb + 1);
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size)
{
    auto *cmr = g_new0(CoalescedMemoryRange, 1);
    cmr->addr = addrrange_make(int128_make64(offset), int128_make64(size));
    itailq_insert_tail<&CoalescedMemoryRange::link>(&mr->coalesced, cmr);
    memory_region_update_coalesced_range(mr);
    memory_region_set_flush_coalesced(mr);
}

void memory_region_set_coalescing(MemoryRegion *mr)
{
    memory_region_clear_coalescing(mr);
    memory_region_add_coalescing(mr, 0, int128_get64(mr->size));
}

void memory_region_clear_coalescing(MemoryRegion *mr)
{
    bool updated = false;

    coalesced_mmio_flush();
    std::atomic_ref<bool>(mr->flush_coalesced_mmio).store(false, std::memory_order_relaxed);
    while (!ZTAILQ_EMPTY(&mr->coalesced)) {
        CoalescedMemoryRange *cmr = mr->coalesced.first;
        itailq_remove<&CoalescedMemoryRange::link>(&mr->coalesced, cmr);
        g_free(cmr);
        updated = true;
    }
    if (updated) {
        memory_region_update_coalesced_range(mr);
    }
}

void memory_global_dirty_log_start()
{
    if (vmstate_change) {
        zyva_del_vm_change_state_handler(vmstate_change);
        vmstate_change = nullptr;
    }
    global_dirty_log.store(true, std::memory_order_relaxed);
    memory_listeners_foreach(ListenerOrder::Forward, [](MemoryListener *l) {
        if (l->log_global_start) {
            l->log_global_start(l);
        }
    });
    memory_global_dirty_log_rebuild();
}

void memory_global_dirty_log_stop()
{
    if (!runstate_is_running()) {
        if (vmstate_change) {
            return;
        }
        vmstate_change = zyva_add_vm_change_state_handler(memory_vm_change_state_handler, nullptr);
        return;
    }
    memory_global_dirty_log_do_stop();
}

void memory_region_sync_dirty_bitmap(MemoryRegion *mr)
{
    // A null mr syncs every logged range.  An address space with several
    // syncing listeners is walked once per listener.
    memory_listeners_foreach(ListenerOrder::Forward, [mr](MemoryListener *listener) {
        if (!listener->log_sync) {
            return;
        }
        FlatView *view = address_space_get_flatview(listener->address_space);
        for (unsigned i = 0; i < view->nr; i++) {
            FlatRange *fr = &view->ranges[i];
            if (fr->dirty_log_mask && (!mr || fr->mr == mr)) {
                MemoryRegionSection section = section_from_flat_range(fr, view);
                listener->log_sync(listener, &section);
            }
        }
        flatview_unref(view);
    });
}

void memory_global_dirty_log_sync()
{
    memory_region_sync_dirty_bitmap(nullptr);
}
