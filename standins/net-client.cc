// Stand-in for the net clients and hubs: one list, no packets.
#include "util/osdep.h"

#include <vector>

#include "standins/net-client.h"

namespace {

struct NetHubPort {
    NetClientState nc;
    int hub_id;
};

std::vector<NetClientState *> &clients()
{
    static auto *list = new std::vector<NetClientState *>;
    return *list;
}

std::vector<NetHubPort *> &hub_ports()
{
    static auto *list = new std::vector<NetHubPort *>;
    return *list;
}

NetHubPort *as_hub_port(NetClientState *nc)
{
    if (!nc || nc->type != NET_CLIENT_DRIVER_HUBPORT) {
        return nullptr;
    }
    return reinterpret_cast<NetHubPort *>(nc);
}

} // namespace

int net_clients_find_except(const char *id, NetClientState **ncs, NetClientDriver type, int max)
{
    int count = 0;
    for (NetClientState *nc : clients()) {
        if (nc->type == type || !nc->name || (id && strcmp(nc->name, id) != 0)) {
            continue;
        }
        if (count < max) {
            ncs[count] = nc;
        }
        count++;
    }
    return count;
}

NetClientState *net_hub_port_find_or_add(int hub_id)
{
    int ports = 0;
    for (NetHubPort *port : hub_ports()) {
        if (port->hub_id == hub_id) {
            if (!port->nc.peer) {
                return &port->nc;
            }
            ports++;
        }
    }
    NetHubPort *port = g_new0(NetHubPort, 1);
    port->nc.type = NET_CLIENT_DRIVER_HUBPORT;
    port->nc.name = g_strdup_printf("hub%dport%d", hub_id, ports);
    port->hub_id = hub_id;
    hub_ports().push_back(port);
    clients().push_back(&port->nc);
    return &port->nc;
}

int net_hub_id_of_client(NetClientState *nc, int *id)
{
    NetHubPort *port = as_hub_port(nc);
    if (!port && nc) {
        port = as_hub_port(nc->peer);
    }
    if (!port) {
        return -ENOENT;
    }
    if (id) {
        *id = port->hub_id;
    }
    return 0;
}

NetClientState *net_standin_client_new(NetClientDriver type, const char *name)
{
    g_assert(type != NET_CLIENT_DRIVER_HUBPORT);
    NetClientState *nc = g_new0(NetClientState, 1);
    nc->type = type;
    nc->name = g_strdup(name);
    clients().push_back(nc);
    return nc;
}

void net_standin_connect(NetClientState *a, NetClientState *b)
{
    g_assert(!a->peer && !b->peer);
    a->peer = b;
    b->peer = a;
}
