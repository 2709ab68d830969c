// Hubs: broadcast segments joining any number of clients.  A packet that
// reaches one port leaves through every other; the hub floods, it never
// learns.
#pragma once

#include "net/net.h"

// A new port of hub hubid (made when none has that id).
NetClientState *net_hub_port_add(int hubid, const char *name, NetClientState *peer);
int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
// Flushes the other ports of nc's hub; true when one of them ended empty.
bool net_hub_flush_ports(NetClientState *nc);
// 0 and the hub id when nc or its peer is a hub port; else -ENOENT.
int net_hub_id_of_client(NetClientState *nc, int *id);
// The peer named name of a port of hub hub_id, or null.
NetClientState *net_hub_client_by_name(int hub_id, const char *name);
// The first port without a peer of hub hub_id, else a new one.
NetClientState *net_hub_free_port_or_new(int hub_id);
void net_hub_print_info(Monitor *mon);
void net_hub_check();
