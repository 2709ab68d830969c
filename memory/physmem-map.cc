// Host mappings of guest memory: RAM is mapped in place, anything else
// through the single bounce buffer of one page; callers refused because the
// buffer is busy queue a bottom half that is scheduled when it is free
// (through the record/replay log: the retry moves guest memory).  A bounce
// mapping of a range no bus master reaches (a hole, a region closed to DMA)
// neither reads it nor writes it back: what a device moves there is lost, as
// in a hole.
#include "util/osdep.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/dma-map.h"
#include "exec/memory.h"
#include "exec/phys-dispatch.h"
#include "exec/ramblock.h"
#include "exec/ram_addr.h"
#include "physmem-internal.h"
#include "sysemu/replay.h"
#include "util/intrusive-list.h"
#include "util/oslib.h"
#include "util/rcu.h"
#include "util/thread.h"

namespace {

constexpr hwaddr BOUNCE_BUFFER_MAX = 4096;

// Claimed by whoever swaps in_use from false to true; the other fields
// belong to that mapping until its unmap clears in_use.  buffer is atomic
// because every unmap compares its pointer with it.
struct BounceBuffer {
    MemoryRegion *mr;
    hwaddr addr;
    hwaddr len;
    // The range reaches memory (view_dma_reachable) when mapped.
    bool reaches;
    std::atomic<void *> buffer;
    std::atomic<bool> in_use;
};

BounceBuffer bounce;

struct MapClient {
    BottomHalf *bh;
    IListLink<MapClient> link;
};

ZyvaMutex map_client_list_lock;
IListHead<MapClient> map_client_list;

// Under map_client_list_lock.
void map_clients_notify_locked()
{
    while (MapClient *client = map_client_list.first) {
        replay_bh_schedule_event(client->bh);
        ilist_remove<&MapClient::link>(client);
        g_free(client);
    }
}

void map_clients_notify()
{
    zyva_mutex_lock(&map_client_list_lock);
    map_clients_notify_locked();
    zyva_mutex_unlock(&map_client_list_lock);
}

// How far the mapping of [addr, addr + target_len) stays in mr at offsets
// consecutive from base; len is the length already found there.
hwaddr view_extend_contiguous(FlatView *fv, hwaddr addr, hwaddr target_len, MemoryRegion *mr,
                              hwaddr base, hwaddr len, bool is_write)
{
    hwaddr done = 0;

    for (;;) {
        target_len -= len;
        addr += len;
        done += len;
        if (target_len == 0) {
            return done;
        }
        len = target_len;
        hwaddr xlat;
        MemoryRegion *this_mr = view_translate(fv, addr, &xlat, &len, is_write);
        if (this_mr != mr || xlat != base + done) {
            return done;
        }
    }
}

} // namespace

void map_clients_init()
{
    zyva_mutex_init(&map_client_list_lock);
}

void map_client_register(BottomHalf *bh)
{
    auto *client = g_new0(MapClient, 1);

    zyva_mutex_lock(&map_client_list_lock);
    client->bh = bh;
    ilist_insert_head<&MapClient::link>(&map_client_list, client);
    if (!bounce.in_use.load()) {
        map_clients_notify_locked();
    }
    zyva_mutex_unlock(&map_client_list_lock);
}

void map_client_unregister(BottomHalf *bh)
{
    zyva_mutex_lock(&map_client_list_lock);
    for (MapClient *client = map_client_list.first; client; client = client->link.next) {
        if (client->bh == bh) {
            ilist_remove<&MapClient::link>(client);
            g_free(client);
            break;
        }
    }
    zyva_mutex_unlock(&map_client_list_lock);
}

void *address_space_map(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write)
{
    hwaddr len = *plen;
    hwaddr l = len;
    hwaddr xlat;

    if (len == 0) {
        return nullptr;
    }

    rcu_read_lock();
    FlatView *fv = address_space_to_flatview(as);
    MemoryRegion *mr = view_translate(fv, addr, &xlat, &l, is_write);

    if (!access_is_direct(mr, is_write)) {
        if (bounce.in_use.exchange(true)) {
            rcu_read_unlock();
            return nullptr;
        }
        // One page at most: the length is the caller's.
        l = MIN(l, BOUNCE_BUFFER_MAX);
        void *buffer = zyva_memalign(BOUNCE_BUFFER_MAX, l);
        bounce.addr = addr;
        bounce.len = l;
        memory_region_ref(mr);
        bounce.mr = mr;
        bounce.reaches = view_dma_reachable(fv, addr, l, is_write);
        bounce.buffer.store(buffer);
        if (!is_write) {
            if (bounce.reaches) {
                view_read(fv, addr, MEMTXATTRS_UNSPECIFIED, static_cast<uint8_t *>(buffer), l);
            } else {
                // What a hole reads.
                memset(buffer, 0, l);
            }
        }
        rcu_read_unlock();
        *plen = l;
        return buffer;
    }

    memory_region_ref(mr);
    *plen = view_extend_contiguous(fv, addr, len, mr, xlat, l, is_write);
    void *ptr = ram_block_host_range(mr->ram_block, xlat, plen);
    rcu_read_unlock();
    return ptr;
}

void address_space_unmap(AddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len)
{
    if (buffer != bounce.buffer.load()) {
        ram_addr_t addr1;
        MemoryRegion *mr = memory_region_from_host(buffer, &addr1);
        assert(mr != NULL);
        if (is_write) {
            invalidate_and_set_dirty(mr, addr1, access_len);
        }
        memory_region_unref(mr);
        return;
    }

    // The caller accessed at most what it was given.
    g_assert(access_len <= bounce.len);
    if (is_write && bounce.reaches) {
        address_space_write(as, bounce.addr, MEMTXATTRS_UNSPECIFIED,
                            static_cast<const uint8_t *>(buffer), access_len);
    }
    bounce.buffer.store(nullptr);
    zyva_vfree(buffer);
    memory_region_unref(bounce.mr);
    bounce.in_use.exchange(false);
    map_clients_notify();
}

void *cpu_physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write)
{
    return address_space_map(&address_space_memory, addr, plen, is_write);
}

void cpu_physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len)
{
    address_space_unmap(&address_space_memory, buffer, len, is_write, access_len);
}
