// Hubs.  New hubs go to the head of the hub list and new ports to the head
// of their hub's port list, so walks see the newest first.  Hubs stay until
// exit, even without ports.
#include "util/osdep.h"

#include <sys/uio.h>

#include "net/hub.h"
#include "net/queue.h"

#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/intrusive-tailq.h"

namespace {

// Joins net clients into hubs, where a packet entering one port is sent out through its sibling
// ports. A port is itself a net client whose peer is the attached client, so what the peer sends
// reaches the port's receive callbacks. Those resend it from the siblings towards their own peers,
// while net_hub_port_can_receive and net_hub_flush_ports deal with ports that are not ready. Hubs
// come into being when a port is first added under their number, and the remaining functions walk
// the same two lists to look up, print or check what is attached.
struct NetHub;

// nc must stay the first member, because as_port casts a client pointer straight to the port.
struct NetHubPort {
    NetClientState nc;
    ITailLink<NetHubPort> next;
    NetHub *hub;
    int id;
};

struct NetHub {
    int id;
    ITailLink<NetHub> next;
    // Counts ports ever made, not those present: cleanup does not lower it. After hub0port0 and
    // hub0port1, deleting the first still makes the next default name hub0port2.
    int num_ports;
    ITailHead<NetHubPort> ports;
};

ITailHead<NetHub> hubs;

NetHubPort *as_port(NetClientState *nc)
{
    return reinterpret_cast<NetHubPort *>(nc);
}

bool is_port(const NetClientState *nc)
{
    return nc && nc->info->type == NET_CLIENT_DRIVER_HUBPORT;
}

// The source is skipped so that a packet does not return to its sender. The result is the full
// length whatever the sends to the siblings gave, so one stalled port does not hold up the sender.
ssize_t net_hub_port_receive(NetClientState *nc, const uint8_t *buf, size_t len)
{
    NetHubPort *source = as_port(nc);
    for (NetHubPort *port = source->hub->ports.first; port; port = port->next.next) {
        if (port != source) {
            net_send_packet(&port->nc, buf, len);
        }
    }
    return len;
}

ssize_t net_hub_port_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    NetHubPort *source = as_port(nc);
    size_t len = 0;
    // The result must cover the whole packet: pieces of 14 and 50 bytes give 64.
    for (int i = 0; i < iovcnt; i++) {
        len += iov[i].iov_len;
    }
    for (NetHubPort *port = source->hub->ports.first; port; port = port->next.next) {
        if (port != source) {
            net_sendv_packet(&port->nc, iov, iovcnt);
        }
    }
    return len;
}

// One ready sibling is enough. A port alone on its hub reports 0, as there is nowhere to send.
int net_hub_port_can_receive(NetClientState *nc)
{
    NetHubPort *source = as_port(nc);
    for (NetHubPort *port = source->hub->ports.first; port; port = port->next.next) {
        if (port != source && net_can_send_packet(&port->nc)) {
            return 1;
        }
    }
    return 0;
}

// Only unlinks the port; the hub stays, even when this was its last one.
void net_hub_port_cleanup(NetClientState *nc)
{
    NetHubPort *port = as_port(nc);
    itailq_remove<&NetHubPort::next>(&port->hub->ports, port);
}

const NetClientInfo net_hub_port_info = {
    .type = NET_CLIENT_DRIVER_HUBPORT,
    .size = sizeof(NetHubPort),
    .receive = net_hub_port_receive,
    .receive_iov = net_hub_port_receive_iov,
    .can_receive = net_hub_port_can_receive,
    .cleanup = net_hub_port_cleanup,
};

NetHub *hub_find(int id)
{
    for (NetHub *hub = hubs.first; hub; hub = hub->next.next) {
        if (hub->id == id) {
            return hub;
        }
    }
    return nullptr;
}

NetHub *net_hub_new(int id)
{
    NetHub *hub = g_new0(NetHub, 1);
    hub->id = id;
    itailq_insert_head<&NetHub::next>(&hubs, hub);
    return hub;
}

NetHubPort *net_hub_port_new(NetHub *hub, const char *name, NetClientState *peer)
{
    int id = hub->num_ports++;
    char default_name[128];
    if (!name) {
        snprintf(default_name, sizeof(default_name), "hub%dport%d", hub->id, id);
        name = default_name;
    }
    // The port's id and hub are filled in before it is linked, since the receive paths follow
    // port->hub.
    NetHubPort *port = as_port(net_client_new(&net_hub_port_info, peer, "hub", name));
    port->id = id;
    port->hub = hub;
    itailq_insert_head<&NetHubPort::next>(&hub->ports, port);
    return port;
}

} // namespace

NetClientState *net_hub_port_add(int hubid, const char *name, NetClientState *peer)
{
    NetHub *hub = hub_find(hubid);
    if (!hub) {
        hub = net_hub_new(hubid);
    }
    return &net_hub_port_new(hub, name, peer)->nc;
}

// The name is that of the attached client, not of the port, and the client is what is returned.
// Ports without a peer are passed over.
NetClientState *net_hub_client_by_name(int hub_id, const char *name)
{
    for (NetHub *hub = hubs.first; hub; hub = hub->next.next) {
        if (hub->id != hub_id) {
            continue;
        }
        for (NetHubPort *port = hub->ports.first; port; port = port->next.next) {
            NetClientState *peer = port->nc.peer;
            if (peer && strcmp(peer->name, name) == 0) {
                return peer;
            }
        }
    }
    return nullptr;
}

// Reuses the first port without a peer in list order; a full or unknown hub gets a new port
// through net_hub_port_add.
NetClientState *net_hub_free_port_or_new(int hub_id)
{
    NetHub *hub = hub_find(hub_id);
    if (hub) {
        for (NetHubPort *port = hub->ports.first; port; port = port->next.next) {
            if (!port->nc.peer) {
                return &port->nc;
            }
        }
    }
    return net_hub_port_add(hub_id, nullptr, nullptr);
}

void net_hub_print_info(Monitor *mon)
{
    for (NetHub *hub = hubs.first; hub; hub = hub->next.next) {
        monitor_printf(mon, "hub %d\n", hub->id);
        for (NetHubPort *port = hub->ports.first; port; port = port->next.next) {
            monitor_printf(mon, " \\ %s", port->nc.name);
            if (port->nc.peer) {
                monitor_printf(mon, ": ");
                // net_print_client ends its own line, so just the empty port below needs a
                // newline.
                net_print_client(mon, port->nc.peer);
            } else {
                monitor_printf(mon, "\n");
            }
        }
    }
}

// Accepts a port or a client attached to one; others give -ENOENT. id may be null when the caller
// merely asks whether nc is on a hub.
int net_hub_id_of_client(NetClientState *nc, int *id)
{
    NetClientState *port = is_port(nc) ? nc : is_port(nc->peer) ? nc->peer : nullptr;
    if (!port) {
        return -ENOENT;
    }
    if (id) {
        *id = as_port(port)->hub->id;
    }
    return 0;
}

void net_hub_check()
{
    for (NetHub *hub = hubs.first; hub; hub = hub->next.next) {
        bool has_nic = false;
        bool has_host_dev = false;
        for (NetHubPort *port = hub->ports.first; port; port = port->next.next) {
            NetClientState *peer = port->nc.peer;
            if (!peer) {
                warn_report("hub port %s has no peer", port->nc.name);
                continue;
            }
            switch (peer->info->type) {
            case NET_CLIENT_DRIVER_NIC:
                has_nic = true;
                break;
            case NET_CLIENT_DRIVER_USER:
            case NET_CLIENT_DRIVER_TAP:
            case NET_CLIENT_DRIVER_SOCKET:
            case NET_CLIENT_DRIVER_VDE:
            case NET_CLIENT_DRIVER_VHOST_USER:
                has_host_dev = true;
                break;
            default:
                break;
            }
        }
        // A hub with neither a NIC nor a host back-end gets neither warning.
        if (has_host_dev && !has_nic) {
            warn_report("vlan %d with no nics", hub->id);
        }
        if (has_nic && !has_host_dev) {
            warn_report("vlan %d is not connected to host network", hub->id);
        }
    }
}

// The queues flushed are the siblings', which hold packets waiting to enter the hub there and
// reach nc's peer. The walk does not stop at the first success, so each sibling gets its turn.
bool net_hub_flush_ports(NetClientState *nc)
{
    NetHubPort *source = as_port(nc);
    bool delivered = false;
    for (NetHubPort *port = source->hub->ports.first; port; port = port->next.next) {
        if (port != source && net_queue_flush(port->nc.incoming)) {
            delivered = true;
        }
    }
    return delivered;
}

int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    g_assert(netdev->type == NET_CLIENT_DRIVER_HUBPORT);
    g_assert(!peer);
    const NetdevHubportOptions *hubport = &netdev->u.hubport;
    NetClientState *backend = nullptr;
    if (hubport->has_netdev) {
        backend = net_find_netdev(hubport->netdev);
        if (!backend) {
            error_set_generic(errp, "netdev '%s' not found", hubport->netdev);
            return -1;
        }
        // A back-end has one peer; a second would be an assertion.
        if (backend->peer) {
            error_set_generic(errp, "netdev '%s' is already in use", hubport->netdev);
            return -1;
        }
    }
    // Without a netdev option backend is null and the port starts unattached, free for
    // net_hub_free_port_or_new to hand out.
    net_hub_port_add(hubport->hubid, name, backend);
    return 0;
}
