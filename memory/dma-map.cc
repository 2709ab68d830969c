// Bus-master reach of guest memory (see include/exec/dma-map.h).
#include "util/osdep.h"

#include "exec/dma-map.h"

#include <algorithm>

#include "exec/memory.h"
#include "physmem-internal.h"
#include "util/rcu.h"

namespace {

// The most the bounce buffer maps of a range that is not RAM.
constexpr hwaddr BOUNCE_PIECE = 4096;

} // namespace

bool view_dma_reachable(FlatView *fv, hwaddr addr, hwaddr len, bool is_write)
{
    while (len > 0) {
        hwaddr l = len;
        hwaddr xlat;
        MemoryRegion *mr = view_translate(fv, addr, &xlat, &l, is_write);
        if (mr->no_dma) {
            return false;
        }
        if (!access_is_direct(mr, is_write)) {
            // One callback access at a time, as the copy would make it.
            l = mmio_access_size(mr, l, addr);
            if (!memory_region_access_valid(mr, xlat, unsigned(l), is_write)) {
                return false;
            }
        }
        len -= l;
        addr += l;
    }
    return true;
}

bool address_space_dma_reachable(AddressSpace *as, hwaddr addr, hwaddr len, bool is_write)
{
    rcu_read_lock();
    const bool result = view_dma_reachable(address_space_to_flatview(as), addr, len, is_write);
    rcu_read_unlock();
    return result;
}

void *address_space_map_dma(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                            DmaMapRefusal *refusal)
{
    if (*plen == 0) {
        *refusal = DmaMapRefusal::Unbacked;
        return nullptr;
    }
    // RAM maps in place and only as far as the region goes, so its start
    // decides; anything else goes through the bounce buffer, whose page may
    // run over several regions that must all take the access.  The check
    // comes first so that nothing closed to DMA is read into the buffer.
    rcu_read_lock();
    FlatView *fv = address_space_to_flatview(as);
    hwaddr l = *plen;
    hwaddr xlat;
    MemoryRegion *mr = view_translate(fv, addr, &xlat, &l, is_write);
    const bool reaches = access_is_direct(mr, is_write)
                             ? !mr->no_dma
                             : view_dma_reachable(fv, addr, std::min(l, BOUNCE_PIECE), is_write);
    rcu_read_unlock();
    if (!reaches) {
        *refusal = DmaMapRefusal::Unbacked;
        return nullptr;
    }
    void *p = address_space_map(as, addr, plen, is_write);
    *refusal = p ? DmaMapRefusal::None : DmaMapRefusal::Busy;
    return p;
}
