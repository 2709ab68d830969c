// The vhost-net interface. This build has no vhost back end: every query
// answers that none exists, so callers take their ordinary paths.
#pragma once

#include "net/net.h"

struct VirtioDevice;
struct vhost_net;

struct VhostNetOptions {
    int backend_type;
    NetClientState *net_backend;
    uint32_t busyloop_timeout;
    void *opaque;
};

// Prints "vhost-net support is not compiled in" and returns null.
vhost_net *vhost_net_init(VhostNetOptions *options);
int vhost_net_start(VirtioDevice *dev, NetClientState *ncs, int total_queues);
void vhost_net_stop(VirtioDevice *dev, NetClientState *ncs, int total_queues);
void vhost_net_cleanup(vhost_net *net);
uint64_t vhost_net_get_features(vhost_net *net, uint64_t features);
void vhost_net_ack_features(vhost_net *net, uint64_t features);
uint64_t vhost_net_get_acked_features(vhost_net *net);
bool vhost_net_virtqueue_pending(vhost_net *net, int n);
void vhost_net_virtqueue_mask(vhost_net *net, VirtioDevice *dev, int idx, bool mask);
int vhost_net_notify_migration_done(vhost_net *net, char *mac_addr);
vhost_net *get_vhost_net(NetClientState *nc);
int vhost_set_vring_enable(NetClientState *nc, int enable);
int vhost_net_set_mtu(vhost_net *net, uint16_t mtu);
int vhost_net_max_queues(NetClientState *nc);
