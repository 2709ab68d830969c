// Helpers shared by the physical-access sources: whether an access may go
// straight to host memory, how a callback access is locked and sized, and
// the read and write loops over a flat view.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <bit>

#include "exec/memory.h"

// The flags that the region tree changes while accesses run on other
// threads are read through relaxed atomic views.
static inline bool region_flag(bool &flag)
{
    return std::atomic_ref<bool>(flag).load(std::memory_order_relaxed);
}

// Writes go straight to RAM that is neither read-only nor a RAM device;
// reads also to a ROM device in ROM mode.
static inline bool access_is_direct(MemoryRegion *mr, bool is_write)
{
    if (is_write) {
        return mr->ram && !region_flag(mr->readonly) && !mr->ram_device;
    }
    return (mr->ram && !mr->ram_device) || (mr->rom_device && region_flag(mr->romd_mode));
}

// Takes the big lock for a callback access when the region wants it and
// the thread lacks it; true when the caller must release it afterwards.
bool mmio_access_lock(MemoryRegion *mr);

// Whether a callback access to mr would have to take the big lock on this
// thread (the region wants it or coalesced MMIO must be flushed).
bool mmio_access_needs_lock(MemoryRegion *mr);

// Copies [addr, addr + len) of the view into buf when one plain RAM section
// holds it whole (the last one read, or the one a lookup finds): the fast
// path of buffer reads.  False, nothing copied, otherwise.  The caller is
// inside an RCU read-side section.
bool view_read_ram_span(FlatView *fv, hwaddr addr, uint8_t *buf, hwaddr len);

// The size of the next callback access of at most l bytes at addr: the
// region's valid maximum (4 when unset), bounded by the alignment of addr
// unless the callbacks take unaligned accesses, rounded down to a power of
// two.
static inline hwaddr mmio_access_size(MemoryRegion *mr, hwaddr l, hwaddr addr)
{
    hwaddr max = mr->ops->valid.max_access_size;
    if (max == 0) {
        max = 4;
    }
    if (!mr->ops->impl.unaligned) {
        hwaddr align = addr & -addr;
        if (align != 0 && align < max) {
            max = align;
        }
    }
    return std::bit_floor(MIN(l, max));
}

// Sets up the map-client list; part of exec_memory_init.
void map_clients_init();
