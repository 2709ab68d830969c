// The virtio entropy device: guest buffers filled from a random-number
// back-end under a per-period byte limit.
#pragma once

#include "hw/virtio/virtio.h"
#include "sysemu/rng.h"

#define TYPE_VIRTIO_RNG "virtio-rng-device"
#define VIRTIO_RNG(obj) OBJECT_CHECK(VirtioRng, (obj), TYPE_VIRTIO_RNG)

// Most bytes asked of the back-end at once; a re-request fetches the rest.
constexpr size_t VIRTIO_RNG_MAX_REQUEST = 64 * 1024;

struct Timer;

struct VirtioRngConf {
    RngBackend *rng;
    uint64_t max_bytes;
    uint32_t period_ms;
};

struct VirtioRng {
    VirtioDevice parent_obj;
    VirtQueue *vq;
    VirtioRngConf conf;
    RngBackend *rng;
    Timer *rate_limit_timer;
    int64_t quota_remaining;
    bool activate_timer;
    // Bytes asked of the back-end and not yet delivered.
    uint64_t requested;
    VMChangeStateEntry *vmstate_entry;
};
