// The virtio block data plane: queues served from an event-loop context
// (an I/O thread's, or the main loop's) through host notifiers, interrupts
// raised through guest notifiers and batched when event index is off.
#pragma once

#include "hw/virtio/virtio-blk.h"

struct VirtioBlkDataPlane;

// True with *dataplane set when the transport can use host notifiers;
// false without an error when it cannot, false with one when "iothread"
// asks for what the transport lacks.
bool virtio_blk_data_plane_create(VirtioDevice *vdev, VirtioBlkConf *conf,
                                  VirtioBlkDataPlane **dataplane, Error **errp);
void virtio_blk_data_plane_destroy(VirtioBlkDataPlane *s);
void virtio_blk_data_plane_notify(VirtioBlkDataPlane *s, VirtQueue *vq);
// The device's host-notifier start and stop.
int virtio_blk_data_plane_start(VirtioDevice *vdev);
void virtio_blk_data_plane_stop(VirtioDevice *vdev);
