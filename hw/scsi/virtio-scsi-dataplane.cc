// The virtio SCSI data plane: the adapter's queues served from its own
// context through host notifiers.  Start and stop run on the main loop with
// the big lock held; a start that fails leaves the adapter fenced, served
// by the main-loop handlers under the context lock until the next stop.
#include "util/osdep.h"

#include "hw/virtio/virtio-scsi.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "hw/virtio/virtio-bus.h"
#include "sysemu/iothread.h"
#include "sysemu/replay.h"
#include "util/error.h"
#include "util/main-loop.h"

#include <cassert>
#include <cerrno>
#include <cstdio>

namespace {

VirtioDevice *vdev_of(VirtioScsi *s)
{
    return &s->parent_obj.parent_obj;
}

int queue_count(VirtioScsi *s)
{
    return int(s->parent_obj.conf.num_queues) + VIRTIO_SCSI_VQ_CMD_BASE;
}

VirtioBusClass *bus_class(VirtioDevice *vdev, Device **proxy)
{
    Bus *bus = vdev->parent_obj.parent_bus;
    *proxy = bus->parent;
    return VIRTIO_BUS_GET_CLASS(bus);
}

// The handlers run only while started: they are attached after the start
// flags are set up and detached before stop clears them.
template <bool (*Drain)(VirtioScsi *, VirtQueue *)>
bool handle_queue(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    aio_context_acquire(s->ctx);
    assert(s->ctx && s->dataplane_started);
    bool progress = Drain(s, vq);
    aio_context_release(s->ctx);
    return progress;
}

bool handle_event(VirtioDevice *vdev, VirtQueue *)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    aio_context_acquire(s->ctx);
    assert(s->ctx && s->dataplane_started);
    bool progress = virtio_scsi_flush_missed_event(s);
    aio_context_release(s->ctx);
    return progress;
}

int vring_init(VirtioScsi *s, VirtQueue *vq, int n, VirtIOHandleAIOOutput *fn)
{
    int rc = virtio_bus_set_host_notifier(virtio_device_bus(vdev_of(s)), n, true);
    if (rc != 0) {
        fprintf(stderr, "virtio-scsi: Failed to set host notifier (%d)\n", rc);
        s->dataplane_fenced = true;
        return rc;
    }
    virtqueue_set_aio_host_notifier_handler(vq, s->ctx, fn);
    return 0;
}

void stop_bh(void *opaque)
{
    VirtioScsi *s = static_cast<VirtioScsi *>(opaque);
    for (int i = 0; i < queue_count(s); i++) {
        VirtQueue *vq = virtio_queue_at(vdev_of(s), i);
        // After a failed start only the queues before the failure have one.
        if (event_notifier_get_handle(virtqueue_get_host_notifier(vq)) >= 0) {
            virtqueue_set_aio_host_notifier_handler(vq, s->ctx, nullptr);
        }
    }
}

// The first count queues' notifiers.
void release_host_notifiers(VirtioScsi *s, int count)
{
    VirtioBus *bus = virtio_device_bus(vdev_of(s));
    for (int i = 0; i < count; i++) {
        virtio_bus_set_host_notifier(bus, i, false);
        virtio_bus_cleanup_host_notifier(bus, i);
    }
}

} // namespace

void virtio_scsi_dataplane_setup(VirtioScsi *s, Error **errp)
{
    VirtioDevice *vdev = vdev_of(s);
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    Object *iothread = s->parent_obj.conf.iothread;
    if (iothread && replay_mode.load() != REPLAY_MODE_NONE) {
        // Requests and completions in another thread take no part in the
        // log's order (and kicks have no event files there).
        error_set_generic(errp, "virtio-scsi with an iothread cannot be recorded or replayed");
        return;
    }
    if (iothread) {
        if (!k->set_guest_notifiers || !k->ioeventfd_assign) {
            error_set_generic(errp, "device is incompatible with iothread "
                                    "(transport does not support notifiers)");
            return;
        }
        if (!virtio_device_ioeventfd_enabled(vdev)) {
            error_set_generic(errp, "ioeventfd is required for iothread");
            return;
        }
        s->ctx = iothread_get_aio_context(IOTHREAD(iothread));
        return;
    }
    if (virtio_device_ioeventfd_enabled(vdev)) {
        s->ctx = zyva_get_aio_context();
    }
}

int virtio_scsi_dataplane_start(VirtioDevice *vdev)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (s->dataplane_started || s->dataplane_starting || s->dataplane_fenced) {
        return 0;
    }
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    int nvqs = queue_count(s);
    int ready = 0;
    s->dataplane_starting = true;

    int rc = k->set_guest_notifiers ? k->set_guest_notifiers(proxy, nvqs, true) : -ENOSYS;
    if (rc != 0) {
        fprintf(stderr,
                "virtio-scsi: Failed to set guest notifiers (%d), ensure -enable-kvm is set\n", rc);
        goto fail_guest_notifiers;
    }

    aio_context_acquire(s->ctx);
    for (ready = 0; ready < nvqs; ready++) {
        VirtQueue *vq = virtio_queue_at(vdev, ready);
        VirtIOHandleAIOOutput *fn =
            ready == VIRTIO_SCSI_VQ_CTRL    ? handle_queue<virtio_scsi_drain_ctrl_queue>
            : ready == VIRTIO_SCSI_VQ_EVENT ? handle_event
                                            : handle_queue<virtio_scsi_drain_cmd_queue>;
        rc = vring_init(s, vq, ready, fn);
        if (rc != 0) {
            break;
        }
    }
    if (rc != 0) {
        aio_wait_bh_oneshot(s->ctx, stop_bh, s);
        aio_context_release(s->ctx);
        // The failed one was cleaned up by the bus; later ones never made.
        release_host_notifiers(s, ready);
        k->set_guest_notifiers(proxy, nvqs, false);
        goto fail_guest_notifiers;
    }
    s->dataplane_starting = false;
    s->dataplane_started = true;
    // A kick taken by a main-loop handler, the one that asked for this
    // start among them, is served here rather than lost.
    for (int i = 0; i < nvqs; i++) {
        event_notifier_set(virtqueue_get_host_notifier(virtio_queue_at(vdev, i)));
    }
    aio_context_release(s->ctx);
    return 0;

fail_guest_notifiers:
    s->dataplane_fenced = true;
    s->dataplane_starting = false;
    s->dataplane_started = true;
    return -ENOSYS;
}

void virtio_scsi_dataplane_stop(VirtioDevice *vdev)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (!s->dataplane_started || s->dataplane_stopping) {
        return;
    }
    if (s->dataplane_fenced) {
        s->dataplane_fenced = false;
        s->dataplane_started = false;
        return;
    }
    Device *proxy;
    VirtioBusClass *k = bus_class(vdev, &proxy);
    s->dataplane_stopping = true;
    aio_context_acquire(s->ctx);
    aio_wait_bh_oneshot(s->ctx, stop_bh, s);
    aio_context_release(s->ctx);
    blk_drain_all();
    release_host_notifiers(s, queue_count(s));
    k->set_guest_notifiers(proxy, queue_count(s), false);
    s->dataplane_stopping = false;
    s->dataplane_started = false;
}
