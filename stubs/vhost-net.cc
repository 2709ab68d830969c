// No vhost-net in this build: no client has a vhost back end, starting one
// fails and the rest are no-ops, so the virtio network device and the net
// filters always take their in-process paths.
#include "util/osdep.h"

#include "net/vhost-net.h"

#include <cerrno>
#include <cstdio>

vhost_net *vhost_net_init(VhostNetOptions *)
{
    fprintf(stderr, "vhost-net support is not compiled in\n");
    return nullptr;
}

int vhost_net_start(VirtioDevice *, NetClientState *, int)
{
    return -ENOSYS;
}

void vhost_net_stop(VirtioDevice *, NetClientState *, int) {}

void vhost_net_cleanup(vhost_net *) {}

uint64_t vhost_net_get_features(vhost_net *, uint64_t features)
{
    return features;
}

void vhost_net_ack_features(vhost_net *, uint64_t) {}

uint64_t vhost_net_get_acked_features(vhost_net *)
{
    return 0;
}

bool vhost_net_virtqueue_pending(vhost_net *, int)
{
    return false;
}

void vhost_net_virtqueue_mask(vhost_net *, VirtioDevice *, int, bool) {}

int vhost_net_notify_migration_done(vhost_net *, char *)
{
    return -1;
}

vhost_net *get_vhost_net(NetClientState *)
{
    return nullptr;
}

int vhost_set_vring_enable(NetClientState *, int)
{
    return 0;
}

int vhost_net_set_mtu(vhost_net *, uint16_t)
{
    return 0;
}

int vhost_net_max_queues(NetClientState *)
{
    return 1;
}
