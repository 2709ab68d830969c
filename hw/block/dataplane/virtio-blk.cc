// The virtio block data plane.  Start and stop run under the big lock in
// the main thread; while running, queue handling, completions, notify and
// the interrupt bottom half run in the data plane's context, so the batch
// bitmap is only touched there.
#include "util/osdep.h"

#include "virtio-blk.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "hw/virtio/virtio-bus.h"
#include "sysemu/iothread.h"
#include "sysemu/replay.h"
#include "trace/trace-hw_block.h"
#include "util/error.h"

#include <cerrno>
#include <cstdio>

// Runs a virtio block device's queues in an AioContext: the configured iothread's, or else the
// main one. Create picks the context and allocates this state; start assigns the guest and host
// notifiers, moves the backend over and attaches the queue handlers, and stop undoes these steps
// in reverse order. Guest interrupts are either sent at once or collected as bits that a bottom
// half in the same context drains. The started and disabled flags live in VirtioBlock, and a
// failed start leaves both set until the next stop.
struct VirtioBlkDataPlane {
    // True while start is assigning notifiers, so that a nested start returns 0 instead of
    // assigning them twice.
    bool starting;
    bool stopping;
    VirtioBlkConf *conf;
    VirtioDevice *vdev;
    BottomHalf *bh;
    // One bit per queue with an interrupt pending: queue n is bit n % 32 of word n / 32.
    uint32_t *batch_notify_vqs;
    unsigned batch_words;
    // Chosen anew by each start from the guest's negotiated features.
    bool batch_notifications;
    // Null when the main context is used; otherwise a reference is held until destroy.
    IOThread *iothread;
    AioContext *ctx;
};

namespace {

VirtioBlock *blk_of(VirtioDevice *vdev)
{
    return VIRTIO_BLK(vdev);
}

void notify_guest_bh(void *opaque)
{
    VirtioBlkDataPlane *s = static_cast<VirtioBlkDataPlane *>(opaque);
    for (unsigned w = 0; w < s->batch_words; w++) {
        uint32_t bits = s->batch_notify_vqs[w];
        // Cleared before signalling, so a bit set from here on is kept for the next run instead of
        // being wiped.
        s->batch_notify_vqs[w] = 0;
        while (bits) {
            unsigned b = unsigned(__builtin_ctz(bits));
            // Drops the lowest set bit, the one just found. Bits 0b101 in word 1 signal queues 32
            // and 34.
            bits &= bits - 1;
            virtio_notify_irqfd(s->vdev, virtio_queue_at(s->vdev, int(32 * w + b)));
        }
    }
}

bool handle_output(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioBlock *s = blk_of(vdev);
    g_assert(s->dataplane && s->dataplane_started);
    return virtio_blk_handle_vq(s, vq);
}

// Runs inside s->ctx, so no queue handler there can be halfway through while the null handlers
// detach them.
void stop_bh(void *opaque)
{
    VirtioBlkDataPlane *s = static_cast<VirtioBlkDataPlane *>(opaque);
    for (unsigned i = 0; i < s->conf->num_queues; i++) {
        virtqueue_set_aio_host_notifier_handler(virtio_queue_at(s->vdev, int(i)), s->ctx, nullptr);
    }
}

// Also yields the bus's parent, the transport device that the class's notifier callbacks take as
// their argument.
VirtioBusClass *bus_class(VirtioDevice *vdev, Device **proxy)
{
    Bus *bus = vdev->parent_obj.parent_bus;
    *proxy = bus->parent;
    return VIRTIO_BUS_GET_CLASS(bus);
}

// The move wants the backend's current context held, and only that one: a
// forced node move may have taken the node out of the data plane's.
void move_backend(BlockBackend *blk, AioContext *to)
{
    AioContext *from = blk_get_aio_context(blk);
    aio_context_acquire(from);
    blk_set_aio_context(blk, to);
    aio_context_release(from);
}

} // namespace

bool virtio_blk_data_plane_create(VirtioDevice *vdev, VirtioBlkConf *conf,
                                  VirtioBlkDataPlane **dataplane, Error **errp)
{
    *dataplane = nullptr;
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    if (conf->iothread && replay_mode.load() != REPLAY_MODE_NONE) {
        // Requests and completions in another thread take no part in the
        // log's order (and kicks have no event files there).
        error_set_generic(errp, "virtio-blk with an iothread cannot be recorded or replayed");
        return false;
    }
    if (conf->iothread) {
        // Start and stop depend on these transport callbacks, so an iothread is refused up front
        // without them.
        if (!k->set_guest_notifiers || !k->ioeventfd_assign) {
            error_set_generic(errp, "device is incompatible with iothread "
                                    "(transport does not support notifiers)");
            return false;
        }
        if (!virtio_device_ioeventfd_enabled(vdev)) {
            error_set_generic(errp, "ioeventfd is required for iothread");
            return false;
        }
        if (blk_op_is_blocked(conf->conf.blk, BLOCK_OP_TYPE_DATAPLANE, errp)) {
            error_prepend(errp, "cannot start virtio-blk dataplane: ");
            return false;
        }
    }
    // Without an iothread, missing ioeventfd is no error: the result is false with errp untouched
    // and *dataplane null, so callers must look at errp to tell this from a failure.
    if (!virtio_device_ioeventfd_enabled(vdev)) {
        return false;
    }
    VirtioBlkDataPlane *s = g_new0(VirtioBlkDataPlane, 1);
    s->vdev = vdev;
    s->conf = conf;
    if (conf->iothread) {
        s->iothread = IOTHREAD(conf->iothread);
        object_ref(OBJECT(s->iothread));
        s->ctx = iothread_get_aio_context(s->iothread);
    } else {
        s->ctx = zyva_get_aio_context();
    }
    s->bh = aio_bh_new(s->ctx, notify_guest_bh, s);
    // Rounds up to whole words: 32 queues need (32 + 31) / 32 = 1 word, 33 need 2.
    s->batch_words = (conf->num_queues + 31u) / 32u;
    s->batch_notify_vqs = g_new0(uint32_t, s->batch_words);
    *dataplane = s;
    return true;
}

// Accepts null. The data plane must be stopped first, even after a failed start, since that also
// leaves dataplane_started set.
void virtio_blk_data_plane_destroy(VirtioBlkDataPlane *s)
{
    if (!s) {
        return;
    }
    VirtioBlock *vblk = blk_of(s->vdev);
    g_assert(!vblk->dataplane_started);
    g_free(s->batch_notify_vqs);
    bh_delete(s->bh);
    if (s->iothread) {
        object_unref(OBJECT(s->iothread));
    }
    g_free(s);
}

void virtio_blk_data_plane_notify(VirtioBlkDataPlane *s, VirtQueue *vq)
{
    if (!s->batch_notifications) {
        virtio_notify_irqfd(s->vdev, vq);
        return;
    }
    unsigned n = unsigned(virtqueue_get_index(vq));
    // Queue 35 sets bit 3 of word 1. Further completions on a queue before the bottom half runs
    // hit the same bit, so they share one interrupt.
    s->batch_notify_vqs[n / 32] |= 1u << (n % 32);
    bh_schedule(s->bh);
}

int virtio_blk_data_plane_start(VirtioDevice *vdev)
{
    VirtioBlock *vblk = blk_of(vdev);
    VirtioBlkDataPlane *s = static_cast<VirtioBlkDataPlane *>(vblk->dataplane);
    if (vblk->dataplane_started || s->starting) {
        return 0;
    }
    unsigned nvqs = s->conf->num_queues;
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    VirtioBus *bus = virtio_device_bus(vdev);
    s->starting = true;
    // With EVENT_IDX the guest already limits interrupts through the ring, so batching is used
    // only without it.
    s->batch_notifications = !virtio_guest_feature_test(vdev, VIRTIO_RING_F_EVENT_IDX);

    // A transport lacking the callback takes the same failure path as one whose callback fails.
    int r = k->set_guest_notifiers ? k->set_guest_notifiers(proxy, int(nvqs), true) : -ENOSYS;
    if (r != 0) {
        fprintf(stderr, "virtio-blk failed to set guest notifier (%d), ensure -enable-kvm is set\n",
                r);
        goto fail;
    }
    for (unsigned i = 0; i < nvqs; i++) {
        r = virtio_bus_set_host_notifier(bus, int(i), true);
        if (r != 0) {
            fprintf(stderr, "virtio-blk failed to set host notifier (%d)\n", r);
            // Undoes only the queues before the failing one: if queue 2 fails, i runs through 1
            // and 0.
            while (i--) {
                virtio_bus_set_host_notifier(bus, int(i), false);
                virtio_bus_cleanup_host_notifier(bus, int(i));
            }
            // The guest notifiers this start assigned go back too.
            k->set_guest_notifiers(proxy, int(nvqs), false);
            goto fail;
        }
    }
    s->starting = false;
    // Must be set before the handlers are attached, because handle_output asserts it.
    vblk->dataplane_started = true;
    trace_virtio_blk_data_plane_start(s);
    move_backend(vblk->blk, s->ctx);
    for (unsigned i = 0; i < nvqs; i++) {
        // Requests queued before the handlers exist might have no kick pending, so each queue gets
        // one; the event stays set until its handler is attached and picks it up.
        event_notifier_set(virtqueue_get_host_notifier(virtio_queue_at(vdev, int(i))));
    }
    aio_context_acquire(s->ctx);
    for (unsigned i = 0; i < nvqs; i++) {
        virtqueue_set_aio_host_notifier_handler(virtio_queue_at(vdev, int(i)), s->ctx,
                                                handle_output);
    }
    aio_context_release(s->ctx);
    return 0;

fail:
    // Started together with disabled records a failed attempt: further starts return 0 without
    // retrying until stop clears both flags. The caller gets -ENOSYS whatever the underlying error
    // was.
    vblk->dataplane_disabled = true;
    s->starting = false;
    vblk->dataplane_started = true;
    return -ENOSYS;
}

void virtio_blk_data_plane_stop(VirtioDevice *vdev)
{
    VirtioBlock *vblk = blk_of(vdev);
    VirtioBlkDataPlane *s = static_cast<VirtioBlkDataPlane *>(vblk->dataplane);
    if (!vblk->dataplane_started || s->stopping) {
        return;
    }
    // A failed start has already given its notifiers back, so only the flags are reset; the next
    // start tries again.
    if (vblk->dataplane_disabled) {
        vblk->dataplane_disabled = false;
        vblk->dataplane_started = false;
        return;
    }
    unsigned nvqs = s->conf->num_queues;
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    VirtioBus *bus = virtio_device_bus(vdev);
    s->stopping = true;
    trace_virtio_blk_data_plane_stop(s);
    aio_context_acquire(s->ctx);
    // Returns once stop_bh has run, so no handler is left to submit requests when the backend
    // moves back to the main context.
    aio_wait_bh_oneshot(s->ctx, stop_bh, s);
    aio_context_release(s->ctx);
    move_backend(vblk->blk, zyva_get_aio_context());
    for (unsigned i = 0; i < nvqs; i++) {
        virtio_bus_set_host_notifier(bus, int(i), false);
        virtio_bus_cleanup_host_notifier(bus, int(i));
    }
    k->set_guest_notifiers(proxy, int(nvqs), false);
    // Cleared only after the teardown: handlers still running before the detach pass their
    // assertion, and a start called meanwhile returns early.
    vblk->dataplane_started = false;
    s->stopping = false;
}
