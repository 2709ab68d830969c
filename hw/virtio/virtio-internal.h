// Ring field accessors shared by the core and the queues.  The caller is
// inside an RCU read-side section; a queue without caches reads as an
// empty ring and ignores writes.
#pragma once

#include <atomic>

#include "hw/virtio/virtio.h"

// Whether a driver's change of what = "the features" or a queue's layout
// comes too late: once the driver set DRIVER_OK its queues are served, on an
// I/O thread for some devices, which reads the layout and the features
// without a lock.  A driver sets them up before DRIVER_OK (or after a
// reset); a later change is dropped and logged as a guest error.  Before
// DRIVER_OK a data plane that an early kick started is stopped first.
bool virtio_change_after_driver_ok(VirtioDevice *vdev, const char *what);

constexpr hwaddr VRING_AVAIL_FLAGS = 0;
constexpr hwaddr VRING_AVAIL_IDX = 2;
constexpr hwaddr VRING_AVAIL_RING = 4;
constexpr hwaddr VRING_USED_FLAGS = 0;
constexpr hwaddr VRING_USED_IDX = 2;
constexpr hwaddr VRING_USED_RING = 4;

static inline VringCaches *vring_get_caches(VirtQueue *vq)
{
    return vq->vring.caches.load(std::memory_order_acquire);
}

// A ring access that did not reach RAM: the ring moved (an IOMMU's tables
// changed under a running queue) onto device memory that this thread may
// not dispatch to, or onto nothing.  Breaks the device, once; what was
// read is not used and the request is not served.
void virtqueue_ring_fault(VirtQueue *vq, const char *ring);

static inline bool vring_access_ok(VirtQueue *vq, MemTxResult r, const char *ring)
{
    if (r == MEMTX_OK) {
        return true;
    }
    virtqueue_ring_fault(vq, ring);
    return false;
}

static inline uint16_t vring_avail_flags(VirtQueue *vq)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return 0;
    }
    MemTxResult r;
    auto flags = uint16_t(
        address_space_lduw_le_cached(&c->avail, VRING_AVAIL_FLAGS, MEMTXATTRS_UNSPECIFIED, &r));
    return vring_access_ok(vq, r, "available") ? flags : 0;
}

// Also remembered as shadow_avail_idx.  The fence keeps the ring entries and
// descriptors the index announces from being read before it on a weakly
// ordered host (x86 orders loads already: no instruction there).  A ring
// that cannot be read looks empty.
static inline uint16_t vring_avail_idx(VirtQueue *vq)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return vq->last_avail_idx;
    }
    MemTxResult r;
    auto idx = uint16_t(
        address_space_lduw_le_cached(&c->avail, VRING_AVAIL_IDX, MEMTXATTRS_UNSPECIFIED, &r));
    if (!vring_access_ok(vq, r, "available")) {
        return vq->shadow_avail_idx = vq->last_avail_idx;
    }
    vq->shadow_avail_idx = idx;
    std::atomic_thread_fence(std::memory_order_acquire);
    return vq->shadow_avail_idx;
}

static inline uint16_t vring_used_idx(VirtQueue *vq)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return 0;
    }
    MemTxResult r;
    auto idx = uint16_t(
        address_space_lduw_le_cached(&c->used, VRING_USED_IDX, MEMTXATTRS_UNSPECIFIED, &r));
    return vring_access_ok(vq, r, "used") ? idx : 0;
}

void virtqueue_place_rings(VirtioDevice *vdev, int n);
