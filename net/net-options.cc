// -netdev, -nic and -net into net clients, the NIC slots that boards
// consult, netdev_add and netdev_del, set_link, query-rx-filter, info
// network, the start-up checks, and the parsers the back-ends share.
#include "util/osdep.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "monitor/hmp.h"
#include "monitor/monitor-internal.h"
#include "monitor/monitor.h"
#include "net/filter.h"
#include "net/hub.h"
#include "net-internal.h"
#include "net/net.h"
#include "net/tap.h"
#include "sysemu/runstate.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-net.h"
#include "zapi-gen/zapi-visit-net.h"
#include "zapi/opts-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"

// The user-mode and socket back-ends.
int net_init_user(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// The implied name lets "-netdev user,id=n0" stand for type=user. No options are described here;
// net_client_init reads the group through a visitor for the Netdev type.
ZyvaOptsList zyva_netdev_opts = {
    .name = "netdev",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};
// A -nic group mixes NIC settings with those of its back-end; net_param_nic takes model and mac
// out before the rest is read as a Netdev.
ZyvaOptsList zyva_nic_opts = {
    .name = "nic",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};
ZyvaOptsList zyva_net_opts = {
    .name = "net",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};

// A slot counts as taken once used is set. net_param_nic and net_init_nic set it after their last
// check, so a failed attempt leaves the slot free, and the next attempt releases whatever strings
// it had stored.
NICSlot nic_slot_table[MAX_NIC_SLOTS];
int nic_slot_count;
VMChangeStateEntry *net_change_state_entry;

// Indexed by NetClientDriver. A null entry marks a kind that cannot be created here;
// client_init_kind calls through the table unchecked, so its callers must test the entry first.
NetBackendInit *const net_backend_init_table[NET_CLIENT_DRIVER__MAX] = {
    [NET_CLIENT_DRIVER_NONE] = nullptr,
    [NET_CLIENT_DRIVER_NIC] = net_init_nic,
    [NET_CLIENT_DRIVER_USER] = net_init_user,
    [NET_CLIENT_DRIVER_TAP] = net_init_tap,
    [NET_CLIENT_DRIVER_L2TPV3] = nullptr,
    [NET_CLIENT_DRIVER_SOCKET] = net_init_socket,
    [NET_CLIENT_DRIVER_VDE] = nullptr,
    [NET_CLIENT_DRIVER_BRIDGE] = nullptr,
    [NET_CLIENT_DRIVER_HUBPORT] = net_init_hubport,
    [NET_CLIENT_DRIVER_NETMAP] = nullptr,
    [NET_CLIENT_DRIVER_VHOST_USER] = nullptr,
};

namespace {

// Upper bound for a requested vector count, which keeps it apart from the -1 that stands for no
// request.
constexpr int kMaxNicVectors = 0x7ffffff;

int nic_slot_get_free()
{
    for (int i = 0; i < MAX_NIC_SLOTS; i++) {
        if (!nic_slot_table[i].used) {
            return i;
        }
    }
    return -1;
}

// The slot must hold either null or owned strings. Resetting it also zeroes the MAC address, so
// nothing from a failed attempt carries over.
void nic_slot_clear(NICSlot *slot)
{
    g_free(slot->model);
    g_free(slot->name);
    g_free(slot->devaddr);
    *slot = {};
}

// The legacy record as the Netdev the kinds' init functions read; it
// borrows the legacy record's strings.
Netdev legacy_as_netdev(const NetLegacy *legacy, NetClientDriver type, const char *name)
{
    Netdev nd = {};
    nd.id = const_cast<char *>(name);
    nd.type = type;
    const NetLegacyOptions *o = legacy->opts;
    // The copies are shallow: the strings still belong to the legacy record, so the result must
    // not go to zapi_free_Netdev, and it is valid only as long as that record lives.
    switch (o->type) {
    case NET_LEGACY_OPTIONS_TYPE_NIC:
        nd.u.nic = o->u.nic;
        break;
    case NET_LEGACY_OPTIONS_TYPE_USER:
        nd.u.user = o->u.user;
        break;
    case NET_LEGACY_OPTIONS_TYPE_TAP:
        nd.u.tap = o->u.tap;
        break;
    case NET_LEGACY_OPTIONS_TYPE_L2TPV3:
        nd.u.l2tpv3 = o->u.l2tpv3;
        break;
    case NET_LEGACY_OPTIONS_TYPE_SOCKET:
        nd.u.socket = o->u.socket;
        break;
    case NET_LEGACY_OPTIONS_TYPE_VDE:
        nd.u.vde = o->u.vde;
        break;
    case NET_LEGACY_OPTIONS_TYPE_BRIDGE:
        nd.u.bridge = o->u.bridge;
        break;
    case NET_LEGACY_OPTIONS_TYPE_NETMAP:
        nd.u.netmap = o->u.netmap;
        break;
    case NET_LEGACY_OPTIONS_TYPE_VHOST_USER:
        nd.u.vhost_user = o->u.vhost_user;
        break;
    default:
        break;
    }
    return nd;
}

NetClientDriver legacy_kind(NetLegacyOptionsType type)
{
    // The names match; only hubport is missing from the legacy list.
    const char *name = NetLegacyOptionsType_lookup.array[type];
    // Matching by name keeps the two enums free to number their members differently. The caller
    // uses the result as a table index, so a name added to the legacy list must exist in
    // NetClientDriver too.
    return static_cast<NetClientDriver>(
        zapi_enum_parse(&NetClientDriver_lookup, name, -1, nullptr));
}

// Turns the init function's result into 0 or -1. net_init_nic returns a slot index, and an index
// of 1 passed on as it is would look like a failure to net_init_clients, which stops on nonzero.
int client_init_kind(const Netdev *nd, NetClientDriver kind, const char *name, NetClientState *peer,
                     Error **errp)
{
    Error *err = nullptr;
    if (net_backend_init_table[kind](nd, name, peer, &err) < 0) {
        // An init function may fail without giving a reason; a local error shows whether it did,
        // even when the caller passed a null errp.
        if (!err) {
            error_set_generic(&err, "Device '%s' could not be initialized",
                              NetClientDriver_lookup.array[kind]);
        }
        error_propagate(errp, err);
        return -1;
    }
    return 0;
}

int net_client_init_netdev(const Netdev *nd, Error **errp)
{
    // A NIC is refused although the table has an entry for it, because this path makes back-ends,
    // with no peer, and net_init_nic needs a peer or a netdev option.
    if (nd->type == NET_CLIENT_DRIVER_NIC || !net_backend_init_table[nd->type]) {
        error_set_generic(errp, "Parameter '%s' expects %s", "type", "a netdev backend type");
        return -1;
    }
    // -nic makes its back-end outside the -netdev option list, so that
    // list's own check does not see its id: look at the back-ends made.
    if (net_find_netdev(nd->id)) {
        error_set_generic(errp, "Duplicate ID '%s' for netdev", nd->id);
        return -1;
    }
    return client_init_kind(nd, nd->type, nd->id, nullptr, errp);
}

int net_client_init_legacy(const NetLegacy *legacy, Error **errp)
{
    // The id wins over the older name option; with neither, the init function gets null.
    const char *name = legacy->has_id ? legacy->id : legacy->has_name ? legacy->name : nullptr;
    // "-net none" succeeds without creating a client or touching a hub.
    if (legacy->opts->type == NET_LEGACY_OPTIONS_TYPE_NONE) {
        return 0;
    }
    NetClientDriver kind = legacy_kind(legacy->opts->type);
    if (!net_backend_init_table[kind]) {
        error_set_generic(errp, "Parameter '%s' expects %s", "type",
                          "a net backend type (maybe it is not compiled into this binary)");
        return -1;
    }
    Netdev nd = legacy_as_netdev(legacy, kind, name);
    NetClientState *peer = nullptr;
    // Clients made here meet on a hub, number 0 unless vlan says otherwise, so "-net nic -net
    // user" puts both on hub 0. A NIC that names its netdev is tied to it directly and needs no
    // port.
    if (kind != NET_CLIENT_DRIVER_NIC || !nd.u.nic.has_netdev) {
        peer = net_hub_port_add(legacy->has_vlan ? legacy->vlan : 0, nullptr, nullptr);
    }
    if (legacy->has_vlan) {
        // Static, so the warning appears once per process however many options use vlan.
        static bool warned;
        if (!warned) {
            warned = true;
            warn_report("'vlan' is deprecated. Please use 'netdev' instead.");
        }
    }
    return client_init_kind(&nd, kind, name, peer, errp);
}

// ipv6-net=PREFIX[/LEN] into ipv6-prefix and ipv6-prefixlen.
int rewrite_ipv6_net(ZyvaOpts *opts, Error **errp)
{
    const char *ip6_net = zyva_opt_get(opts, "ipv6-net");
    if (!ip6_net) {
        return 0;
    }
    // Cut in a copy, because ip6_net points at the option's own string.
    g_autofree char *value = g_strdup(ip6_net);
    char *slash = strchr(value, '/');
    if (!slash) {
        // Without a slash the length defaults to 64: "fec0::" becomes prefix fec0:: and length 64,
        // while "fec0::/48" takes the path below and gives 48. ipv6-net is removed in both cases,
        // so the visitor meets only the two options it was turned into.
        zyva_opt_set(opts, "ipv6-prefix", value, &error_abort);
        zyva_opt_set_number(opts, "ipv6-prefixlen", 64, &error_abort);
        zyva_opt_unset(opts, "ipv6-net");
        return 0;
    }
    *slash = '\0';
    uint64_t len;
    // Parsed before an option is changed, so a failure leaves the group as it was.
    if (parse_uint_full(slash + 1, &len, 10) < 0) {
        // Nothing is created with a length that does not parse.
        error_set_generic(errp, "Parameter '%s' expects %s", "ipv6-prefix", "a number");
        return -1;
    }
    zyva_opt_set(opts, "ipv6-prefix", value, &error_abort);
    zyva_opt_set_number(opts, "ipv6-prefixlen", len, &error_abort);
    zyva_opt_unset(opts, "ipv6-net");
    return 0;
}

int net_init_netdev(void *opaque, ZyvaOpts *opts, Error **errp)
{
    return net_client_init(opts, true, errp);
}

int net_init_legacy_client(void *opaque, ZyvaOpts *opts, Error **errp)
{
    return net_client_init(opts, false, errp);
}

// Handles one -nic group, which describes a NIC and its back-end together. The NIC half goes into
// a slot for the board to consult, the remainder creates the back-end, and the id ties the two
// together.
int net_param_nic(void *opaque, ZyvaOpts *opts, Error **errp)
{
    const char *type = zyva_opt_get(opts, "type");
    // Tested before a slot is looked for, so "none" succeeds even when the table is full.
    if (type && strcmp(type, "none") == 0) {
        return 0;
    }
    int idx = nic_slot_get_free();
    if (idx == -1 || nic_slot_count >= MAX_NIC_SLOTS) {
        error_set_generic(errp, "no more on-board/default NIC slots available");
        return -1;
    }
    if (!type) {
        zyva_opt_set(opts, "type", "user", &error_abort);
    }
    NICSlot *slot = &nic_slot_table[idx];
    nic_slot_clear(slot);
    // Taken out of the group, because what remains is read as a Netdev; the slot owns the string
    // from here on.
    slot->model = zyva_opt_get_del(opts, "model");

    g_autofree char *nd_id = g_strdup(zyva_opts_id(opts));
    // The back-end is looked up by id below, so a group without one gets an id built from the slot
    // index, which differs between the slots in use.
    if (!nd_id) {
        nd_id = g_strdup_printf("%s%i", NIC_ID_PREFIX, idx);
        zyva_opts_set_id(opts, g_strdup(nd_id));
    }

    g_autofree char *mac = zyva_opt_get_del(opts, "mac");
    if (mac) {
        if (net_parse_macaddr(slot->macaddr.a, mac) < 0) {
            error_set_generic(errp, "invalid syntax for ethernet address");
            return -1;
        }
        if (macaddr_is_multicast(slot->macaddr.a)) {
            error_set_generic(errp, "NIC cannot have multicast MAC address");
            return -1;
        }
    }
    // Runs after the parse, so a MAC address given by the user is kept and a default fills the gap
    // otherwise.
    net_macaddr_default_if_unset(&slot->macaddr);

    if (net_client_init(opts, true, errp) < 0) {
        return -1;
    }
    // Found by id because net_client_init returns a status, not the client.
    slot->netdev = net_find_netdev(nd_id);
    slot->used = 1;
    nic_slot_count++;
    return 0;
}

} // namespace

// ---- Creation ----

int net_client_parse(ZyvaOptsList *list, const char *optarg)
{
    if (!list || !zyva_opts_parse_noisily(list, optarg, true)) {
        return -1;
    }
    return 0;
}

// Common path for the command line and the monitor: rewrites the IPv6 shorthand, has a visitor
// turn the option group into a typed record, and creates the client from it. Returns 0 or -1, with
// errp set on failure.
int net_client_init(ZyvaOpts *opts, bool is_netdev, Error **errp)
{
    if (is_netdev) {
        const char *type = zyva_opt_get(opts, "type");
        if (type && (strcmp(type, "?") == 0 || strcmp(type, "help") == 0)) {
            printf("Available netdev backend types:\n"
                   "socket\n"
                   "hubport\n"
                   "tap\n"
                   "user\n");
            exit(0);
        }
    }
    // Must come before the visitor is made, which is to see the rewritten options.
    if (rewrite_ipv6_net(opts, errp) < 0) {
        return -1;
    }

    Error *err = nullptr;
    Visitor *v = opts_visitor_new(opts);
    int ret = -1;
    if (is_netdev) {
        Netdev *nd = nullptr;
        if (visit_type_Netdev(v, nullptr, &nd, &err)) {
            ret = net_client_init_netdev(nd, &err);
        }
        // The record goes away whether or not creation worked, so an init function has to copy the
        // strings it keeps, as net_init_nic does with g_strdup.
        zapi_free_Netdev(nd);
    } else {
        NetLegacy *legacy = nullptr;
        if (visit_type_NetLegacy(v, nullptr, &legacy, &err)) {
            ret = net_client_init_legacy(legacy, &err);
        }
        zapi_free_NetLegacy(legacy);
    }
    visit_free(v);
    error_propagate(errp, err);
    return ret;
}

int net_netdev_add(ZyvaOpts *opts, Error **errp)
{
    return net_client_init(opts, true, errp);
}

// Stops at the first group that fails. Clients made before it stay, as does the run-state handler,
// which net_cleanup removes.
int net_init_clients(Error **errp)
{
    net_change_state_entry = zyva_add_vm_change_state_handler(net_vm_state_changed, nullptr);
    // The order matters: "-net nic,netdev=n0" looks up n0 at once, so the -netdev groups have to
    // be created first.
    if (zyva_opts_foreach(&zyva_netdev_opts, net_init_netdev, nullptr, errp) ||
        zyva_opts_foreach(&zyva_nic_opts, net_param_nic, nullptr, errp) ||
        zyva_opts_foreach(&zyva_net_opts, net_init_legacy_client, nullptr, errp)) {
        return -1;
    }
    return 0;
}

// Reserves a slot describing the NIC; no device or net client is made here. Returns the slot
// index, or -1 with the slot still free.
int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    g_assert(netdev->type == NET_CLIENT_DRIVER_NIC);
    const NetdevNicOptions *nic = &netdev->u.nic;
    int idx = nic_slot_get_free();
    if (idx == -1 || nic_slot_count >= MAX_NIC_SLOTS) {
        error_set_generic(errp, "too many NICs");
        return -1;
    }
    NICSlot *slot = &nic_slot_table[idx];
    nic_slot_clear(slot);
    // Either the netdev option or the peer supplies the back-end. net_client_init_legacy passes a
    // null peer in just the first case, which is why the assertion below holds.
    if (nic->has_netdev) {
        slot->netdev = net_find_netdev(nic->netdev);
        if (!slot->netdev) {
            error_set_generic(errp, "netdev '%s' not found", nic->netdev);
            return -1;
        }
    } else {
        g_assert(peer);
        slot->netdev = peer;
    }
    slot->name = g_strdup(name);
    if (nic->has_model) {
        slot->model = g_strdup(nic->model);
    }
    if (nic->has_addr) {
        slot->devaddr = g_strdup(nic->addr);
    }
    if (nic->has_macaddr && net_parse_macaddr(slot->macaddr.a, nic->macaddr) < 0) {
        error_set_generic(errp, "invalid syntax for ethernet address");
        return -1;
    }
    // Checked after the parse, since the multicast bit sits in the first byte of the finished
    // address.
    if (nic->has_macaddr && macaddr_is_multicast(slot->macaddr.a)) {
        error_set_generic(errp, "NIC cannot have multicast MAC address (odd 1st byte)");
        return -1;
    }
    net_macaddr_default_if_unset(&slot->macaddr);
    if (nic->has_vectors) {
        if (nic->vectors > kMaxNicVectors) {
            error_set_generic(errp, "invalid # of vectors: %u", nic->vectors);
            return -1;
        }
        slot->nvectors = nic->vectors;
    } else {
        // Keeps "not given" distinct from an explicit 0.
        slot->nvectors = -1;
    }
    slot->used = 1;
    nic_slot_count++;
    return idx;
}

// ---- Monitor commands ----

void zmp_netdev_add(ZDict *args, ZObject **ret, Error **errp)
{
    Error *err = nullptr;
    ZyvaOptsList *list = &zyva_netdev_opts;
    if (!list) {
        error_propagate(errp, err);
        return;
    }
    ZyvaOpts *opts = zyva_opts_from_dict(list, args, &err);
    if (!opts) {
        error_propagate(errp, err);
        return;
    }
    if (net_netdev_add(opts, &err) < 0) {
        // The group is dropped on failure so that the id can be used again. On success it stays,
        // because zmp_netdev_del looks for it there.
        zyva_opts_del(opts);
        error_propagate(errp, err);
    }
}

void zmp_netdev_del(const char *id, Error **errp)
{
    NetClientState *nc = net_find_netdev(id);
    if (!nc) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return;
    }
    // A -nic group made its back-end as a netdev too.
    ZyvaOpts *opts = zyva_opts_find(&zyva_netdev_opts, id);
    // Clients created by -net keep their options in zyva_net_opts, which is not searched, so they
    // end in the error below.
    if (!opts) {
        opts = zyva_opts_find(&zyva_nic_opts, id);
    }
    if (!opts) {
        error_set_generic(errp, "Device '%s' is not a netdev", id);
        return;
    }
    // The options are looked up before this point, so a refused request leaves the client in
    // place. Removing the group as well frees the id for a later netdev_add.
    net_client_delete(nc);
    zyva_opts_del(opts);
}

// Sets the link of each queue of the named client, then notifies. link_down is the inverse of up,
// and the flags change before the callbacks so that these read the new state.
void zmp_set_link(const char *name, bool up, Error **errp)
{
    g_autofree auto **ncs = g_new0(NetClientState *, MAX_QUEUE_NUM);
    // The excluded type is the enum's end marker, so no kind is left out and NICs can be named
    // too. The count is capped at the array size, since it may exceed what was stored.
    int queues = MIN(net_clients_find_except(name, ncs, NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM),
                     MAX_QUEUE_NUM);
    if (queues == 0) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", name);
        return;
    }
    NetClientState *nc = ncs[0];
    for (int i = 0; i < queues; i++) {
        ncs[i]->link_down = !up;
    }
    if (nc->info->link_status_changed) {
        nc->info->link_status_changed(nc);
    }
    if (!nc->peer) {
        return;
    }
    // A NIC goes down with its back-end; a hub port or back-end peer keeps
    // its own flag.
    if (nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = !up;
            }
        }
    }
    // The peer is notified whatever its kind, even if its own flag was left alone.
    if (nc->peer->info->link_status_changed) {
        nc->peer->info->link_status_changed(nc->peer);
    }
}

// Without a name, lists the NICs that can answer and skips the rest. With a name, a client that is
// no NIC or cannot answer is an error, and the search ends at the first answer.
RxFilterInfoList *zmp_query_rx_filter(bool has_name, const char *name, Error **errp)
{
    RxFilterInfoList *head = nullptr;
    // tail points at the link to fill next, so entries are appended in client order without a
    // special case for the first.
    RxFilterInfoList **tail = &head;
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
        if (has_name && strcmp(nc->name, name) != 0) {
            continue;
        }
        if (nc->info->type != NET_CLIENT_DRIVER_NIC) {
            if (has_name) {
                error_set_generic(errp, "net client(%s) isn't a NIC", name);
                zapi_free_RxFilterInfoList(head);
                return nullptr;
            }
            continue;
        }
        // One entry per NIC: its further queues are passed over.
        if (nc->queue_index != 0) {
            continue;
        }
        if (nc->info->query_rx_filter) {
            RxFilterInfoList *entry = g_new0(RxFilterInfoList, 1);
            entry->value = nc->info->query_rx_filter(nc);
            *tail = entry;
            tail = &entry->next;
        } else if (has_name) {
            error_set_generic(errp, "net client(%s) doesn't support rx-filter querying", name);
            zapi_free_RxFilterInfoList(head);
            return nullptr;
        }
        if (has_name) {
            break;
        }
    }
    // An empty list is a normal answer when no name was given.
    if (!head && has_name) {
        error_set_generic(errp, "invalid net client name: %s", name);
    }
    return head;
}

// Prints one line ending in a newline, then the filters in list order, which is the order TX
// packets meet them.
void net_print_client(Monitor *mon, NetClientState *nc)
{
    monitor_printf(mon, "%s: index=%d,type=%s,%s\n", nc->name, nc->queue_index,
                   NetClientDriver_lookup.array[nc->info->type], nc->info_text);
    if (!nc->filters.first) {
        return;
    }
    monitor_printf(mon, "filters:\n");
    for (NetFilterState *nf = nc->filters.first; nf; nf = netfilter_next(nf)) {
        netfilter_print_info(mon, nf);
    }
}

void hmp_info_network(Monitor *mon, const ZDict *args)
{
    net_hub_print_info(mon);
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
        NetClientState *peer = nc->peer;
        NetClientDriver type = nc->info->type;
        // Hub ports and the clients attached to them were already printed by net_hub_print_info.
        if (type == NET_CLIENT_DRIVER_HUBPORT ||
            (peer && peer->info->type == NET_CLIENT_DRIVER_HUBPORT)) {
            continue;
        }
        // A back-end joined to a NIC is not printed on its own turn but below that NIC, so the
        // pair appears once.
        if (!peer || type == NET_CLIENT_DRIVER_NIC) {
            net_print_client(mon, nc);
        }
        if (peer && type == NET_CLIENT_DRIVER_NIC) {
            monitor_printf(mon, " \\ ");
            net_print_client(mon, peer);
        }
    }
}

void net_check_clients()
{
    net_hub_check();
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
        if (!nc->peer) {
            warn_report("%s %s has no peer",
                        nc->info->type == NET_CLIENT_DRIVER_NIC ? "nic" : "netdev", nc->name);
        }
    }
    // A slot that is used but not instantiated was requested by the user and never picked up by a
    // board.
    for (const NICSlot &slot : nic_slot_table) {
        if (slot.used && !slot.instantiated) {
            warn_report("requested NIC (%s, model %s) was not created "
                        "(not supported by this machine?)",
                        slot.name ? slot.name : "anonymous",
                        slot.model ? slot.model : "unspecified");
        }
    }
}

// ---- Parsers ----

int net_split_at_char(char *buf, int buf_size, const char **pp, int sep)
{
    const char *p = *pp;
    const char *end = strchr(p, sep);
    if (!end) {
        return -1;
    }
    g_strlcpy(buf, p, MIN(buf_size, end - p + 1));
    *pp = end + 1;
    return 0;
}

int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp)
{
    char host[512];
    const char *p = str;
    if (net_split_at_char(host, sizeof(host), &p, ':') < 0) {
        error_set_generic(errp, "host address '%s' doesn't contain ':' separating host from port",
                          str);
        return -1;
    }
    saddr->sin_family = AF_INET;
    // An empty host, as in ":80", means the wildcard address. A leading digit commits to the
    // numeric form, so a host name that starts with a digit is not resolved.
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = 0;
    } else if (g_ascii_isdigit(host[0])) {
        if (inet_pton(AF_INET, host, &saddr->sin_addr) != 1) {
            error_set_generic(errp, "host address '%s' is not a valid IPv4 address", host);
            return -1;
        }
    } else {
        struct hostent *he = gethostbyname(host);
        if (!he) {
            error_set_generic(errp, "can't resolve host address '%s'", host);
            return -1;
        }
        // Copied at once, since gethostbyname returns storage that a later call may overwrite.
        saddr->sin_addr = *reinterpret_cast<struct in_addr *>(he->h_addr);
    }
    // A port that does not fit in 16 bits is refused, not cut.
    char *end;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    // Base 0 follows the C prefixes: "80" and "0x50" both give port 80, while "010" gives 8.
    long port = strtol(p, &end, 0);
    if (end == p || errno || port < 0 || port > 65535) {
        error_set_generic(errp, "port number '%s' is invalid", p);
        return -1;
    }
    saddr->sin_port = htons(port);
    return 0;
}

// Accepts a plain number for the last three bytes or six hex bytes. On failure some bytes may
// already be written, so the caller must discard the address.
int net_parse_macaddr(uint8_t *macaddr, const char *p)
{
    int64_t offset;
    // 0x123456 sets the last three bytes to 12, 34 and 56 and leaves the first three as the caller
    // had them. A string that is refused here, or a number out of range, goes on to the loop.
    if (zyva_strtoi64(p, nullptr, 0, &offset) == 0 && offset >= 0 && offset <= 0xffffff) {
        macaddr[3] = (offset & 0xff0000) >> 16;
        macaddr[4] = (offset & 0xff00) >> 8;
        macaddr[5] = offset & 0xff;
        return 0;
    }
    for (int i = 0; i < 6; i++) {
        char *last;
        unsigned long byte = strtoul(p, &last, 16);
        // last == p catches an empty field, and the limit catches one that is too wide, such as
        // 1ff.
        if (last == p || byte > 0xff) {
            return -1;
        }
        macaddr[i] = byte;
        if (i == 5) {
            if (*last != '\0') {
                return -1;
            }
        } else {
            // Either separator is accepted after each of the first five bytes; the sixth must end
            // the string.
            if (*last != ':' && *last != '-') {
                return -1;
            }
            p = last + 1;
        }
    }
    return 0;
}

namespace {

// The monitor's "info" table holds the row's arguments and help.
const HmpCommand net_hmp_info_rows[] = {
    {.name = "network", .cmd = hmp_info_network},
    {},
};

// The comma expression runs the registration during static initialisation and yields true. The
// variable exists just to trigger that call and is not read, hence the attribute.
[[maybe_unused]] const bool info_rows_registered =
    (hmp_register_info_commands(net_hmp_info_rows), true);

} // namespace
