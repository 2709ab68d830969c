// The virtio memory balloon: the host asks for a number of 4 KiB pages,
// the guest hands frames over on the inflate queue and takes them back on
// the deflate queue, and posts memory statistics that the device polls.
#pragma once

#include "hw/virtio/virtio.h"

#define TYPE_VIRTIO_BALLOON "virtio-balloon-device"
#define VIRTIO_BALLOON(obj) OBJECT_CHECK(VirtioBalloon, (obj), TYPE_VIRTIO_BALLOON)

constexpr unsigned VIRTIO_BALLOON_PFN_SHIFT = 12;
constexpr size_t VIRTIO_BALLOON_PAGE_SIZE = size_t(1) << VIRTIO_BALLOON_PFN_SHIFT;
constexpr size_t VIRTIO_BALLOON_CONFIG_SIZE = 8;

constexpr unsigned VIRTIO_BALLOON_F_MUST_TELL_HOST = 0;
constexpr unsigned VIRTIO_BALLOON_F_STATS_VQ = 1;
constexpr unsigned VIRTIO_BALLOON_F_DEFLATE_ON_OOM = 2;

enum : uint16_t {
    VIRTIO_BALLOON_S_SWAP_IN = 0,
    VIRTIO_BALLOON_S_SWAP_OUT = 1,
    VIRTIO_BALLOON_S_MAJFLT = 2,
    VIRTIO_BALLOON_S_MINFLT = 3,
    VIRTIO_BALLOON_S_MEMFREE = 4,
    VIRTIO_BALLOON_S_MEMTOT = 5,
    VIRTIO_BALLOON_S_AVAIL = 6,
    VIRTIO_BALLOON_S_CACHES = 7,
    VIRTIO_BALLOON_S_NR = 8,
};

// One statistics entry in guest memory: tag then value, no padding.
constexpr size_t VIRTIO_BALLOON_STAT_SIZE = 10;

struct Timer;

struct VirtioBalloon {
    VirtioDevice parent_obj;
    VirtQueue *ivq;
    VirtQueue *dvq;
    VirtQueue *svq;
    uint32_t num_pages;
    uint32_t actual;
    // All ones: not reported by the guest.
    uint64_t stats[VIRTIO_BALLOON_S_NR];
    VirtQueueElement *stats_vq_elem;
    size_t stats_vq_offset;
    Timer *stats_timer;
    int64_t stats_last_update;
    int64_t stats_poll_interval;
    uint32_t host_features;
};
