// The TAP back-end: a link to a TAP interface of the host.
#pragma once

#include "net/net.h"

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// What a virtio network device may ask of a tap peer: no vnet header, one
// queue, no vhost.
int tap_win32_probe_vnet_hdr_len(int fd, int len);
void tap_win32_fd_set_vnet_hdr_len(int fd, int len);
int tap_win32_fd_set_vnet_le(int fd, int is_le);
int tap_win32_fd_set_vnet_be(int fd, int is_be);
struct vhost_net *tap_win32_get_vhost_net(NetClientState *nc);
int tap_win32_queue_enable(NetClientState *nc);
int tap_win32_queue_disable(NetClientState *nc);
