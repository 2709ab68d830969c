// The abstract net filter type: its properties, attaching to a back-end at
// completion, the direction and status checks of every offer, and handing
// on a packet that a filter held.
#include "util/osdep.h"

#include "net/filter.h"

#include <atomic>

#include "monitor/monitor.h"
#include "net/queue.h"
#include "util/error.h"
#include "util/iov.h"
#include "zapi-gen/zapi-types-net.h"
#include "zom/object-interfaces.h"

namespace {

// Keeps the filters of a net back-end in a list and gives a filter object its common life cycle.
// Init sets defaults, the property setters store settings, and completion resolves the netdev id,
// runs the class's setup and then links the filter. From there zyva_netfilter_receive gates each
// offer before the class's receive_iov sees it; a result of 0 lets the packet go on, and another
// value ends the walk. A packet that a filter held resumes behind it through
// net_filter_pass_to_next. Finalisation runs the class's cleanup first and detaches afterwards.
NetFilterState *filter_of(Object *obj)
{
    return NETFILTER(obj);
}

bool is_attached(NetFilterState *nf)
{
    // Both tests are needed: a setup that fails in netfilter_complete leaves netdev set while the
    // filter was never linked.
    return nf->netdev && itailq_is_linked<&NetFilterState::next>(nf);
}

// Does nothing for an unlinked filter, since both netfilter_unparent and finalisation call it.
void detach(NetFilterState *nf)
{
    if (is_attached(nf)) {
        itailq_remove<&NetFilterState::next>(&nf->netdev->filters, nf);
    }
}

char *get_netdev(Object *obj, Error **errp)
{
    return g_strdup(filter_of(obj)->netdev_id);
}

// Stores the id only; netfilter_complete looks it up, and a later change does not move a filter
// that is already attached.
void set_netdev(Object *obj, const char *value, Error **errp)
{
    NetFilterState *nf = filter_of(obj);
    g_free(nf->netdev_id);
    nf->netdev_id = g_strdup(value);
}

int get_direction(Object *obj, Error **errp)
{
    return filter_of(obj)->direction;
}

void set_direction(Object *obj, int value, Error **errp)
{
    filter_of(obj)->direction = NetFilterDirection(value);
}

char *get_status(Object *obj, Error **errp)
{
    return g_strdup(filter_of(obj)->on ? "on" : "off");
}

void set_status(Object *obj, const char *value, Error **errp)
{
    NetFilterState *nf = filter_of(obj);
    bool on;
    if (strcmp(value, "on") == 0) {
        on = true;
    } else if (strcmp(value, "off") == 0) {
        on = false;
    } else {
        error_set_generic(errp, "Invalid value for netfilter status, should be 'on' or 'off'");
        return;
    }
    if (on == nf->on) {
        return;
    }
    // The flag changes before the callback, so status_changed finds the new state in nf->on.
    // Before completion netdev is null and just the flag is stored.
    nf->on = on;
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    if (nf->netdev && nfc->status_changed) {
        nfc->status_changed(nf, errp);
    }
}

void netfilter_init(Object *obj)
{
    NetFilterState *nf = filter_of(obj);
    nf->on = true;
    nf->direction = NET_FILTER_DIRECTION_ALL;
}

void netfilter_complete(UserCreatable *uc, Error **errp)
{
    NetFilterState *nf = NETFILTER(uc);
    if (!nf->netdev_id) {
        error_set_generic(errp, "Parameter 'netdev' is required");
        return;
    }
    NetClientState *ncs[MAX_QUEUE_NUM];
    // NICs are left out of the search, so the id of a NIC counts as not found.
    int queues = net_clients_find_except(nf->netdev_id, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    if (queues < 1) {
        error_set_generic(errp, "Parameter '%s' expects %s", "netdev", "a network backend id");
        return;
    }
    if (queues > 1) {
        error_set_generic(errp, "multiqueue is not supported");
        return;
    }
    // Set before setup runs, so that setup can already use the back-end.
    nf->netdev = ncs[0];
    NetFilterClass *nfc = NETFILTER_GET_CLASS(uc);
    if (nfc->setup) {
        Error *local_err = nullptr;
        nfc->setup(nf, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    // Linked last, so a filter whose setup failed is offered no packets.
    itailq_insert_tail<&NetFilterState::next>(&nf->netdev->filters, nf);
}

void netfilter_finalize(Object *obj)
{
    NetFilterState *nf = filter_of(obj);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    // Cleanup comes before detach because it may still send held packets on, as the rewriter does,
    // and that walk starts from this filter's links. It also runs for a filter that never
    // completed, so it must cope with fields setup did not fill.
    if (nfc->cleanup) {
        nfc->cleanup(nf);
    }
    detach(nf);
    g_free(nf->netdev_id);
}

void netfilter_class_init(ObjectClass *klass, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = netfilter_complete;
    object_class_property_add_str(klass, "netdev", get_netdev, set_netdev, &error_abort);
    object_class_property_add_enum(klass, "queue", "NetFilterDirection", &NetFilterDirection_lookup,
                                   get_direction, set_direction, &error_abort);
    object_class_property_add_str(klass, "status", get_status, set_status, &error_abort);
}

const InterfaceRegistration netfilter_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration netfilter_info = {
    .name = TYPE_NETFILTER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(NetFilterState),
    .instance_init = netfilter_init,
    .instance_finalize = netfilter_finalize,
    .abstract = true,
    .class_size = sizeof(NetFilterClass),
    .class_init = netfilter_class_init,
    .interfaces = netfilter_interfaces,
};

void register_types()
{
    type_register_static(&netfilter_info);
}

} // namespace

type_init(register_types)

    NetFilterState *netfilter_next(NetFilterState *nf)
{
    return nf->next.next;
}

NetFilterState *netfilter_prev(NetFilterState *nf)
{
    return nf->next.prev;
}

// With filters A then B in the list, TX visits A, B and RX visits B, A. Callers resolve ALL first,
// since anything but TX walks backwards here.
NetFilterState *net_filter_next(NetFilterState *nf, NetFilterDirection direction)
{
    return direction == NET_FILTER_DIRECTION_TX ? netfilter_next(nf) : netfilter_prev(nf);
}

ssize_t zyva_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb)
{
    if (!nf->on) {
        return 0;
    }
    if (nf->direction != NET_FILTER_DIRECTION_ALL && nf->direction != direction) {
        return 0;
    }
    return NETFILTER_GET_CLASS(nf)->receive_iov(nf, sender, flags, iov, iovcnt, sent_cb);
}

// Delivery callback for a filter's own queue, with the filter as opaque. Returning the full size
// for a packet that is dropped counts it as delivered, so it is not kept for another try.
ssize_t net_filter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, void *opaque)
{
    auto *nf = static_cast<NetFilterState *>(opaque);
    ssize_t size = iov_size(iov, iovcnt);
    NetClientState *netdev = nf->netdev;
    // A sender that is neither end of the filter's link any more was deleted
    // while its packet was held: its record may be gone, so it is not read.
    if (!sender || !netdev || (sender != netdev && sender != netdev->peer) || !sender->peer) {
        return size;
    }
    // Dropped as at the start of every delivery.
    if (size == 0) {
        return 0;
    }
    // A one-way filter is offered packets of its own direction alone, so its setting gives the
    // way; for ALL the sender decides.
    NetFilterDirection direction = nf->direction;
    if (direction == NET_FILTER_DIRECTION_ALL) {
        direction = sender == netdev ? NET_FILTER_DIRECTION_TX : NET_FILTER_DIRECTION_RX;
    }
    for (NetFilterState *next = net_filter_next(nf, direction); next;
         next = net_filter_next(next, direction)) {
        // The sender was told at once that the packet was taken.
        ssize_t ret = zyva_netfilter_receive(next, direction, sender, flags, iov, iovcnt, nullptr);
        if (ret) {
            return ret;
        }
    }
    // Tested again because filter callbacks ran since the first check.
    if (sender->peer) {
        net_queue_send_iov(sender->peer->incoming, sender, flags, iov, iovcnt, nullptr);
    }
    return size;
}

void netfilter_unparent(NetFilterState *nf)
{
    Object *obj = OBJECT(nf);
    // This reference keeps the object alive across the unparent, so its count can still be read. A
    // count of 1 then means that the unref below finalises it; 2 or more means another holder
    // remains.
    object_ref(obj);
    object_unparent(obj);
    // Finalisation unlinks it; one still referenced elsewhere leaves the
    // list all the same, so the client's walk over its filters ends.
    if (std::atomic_ref<uint32_t>(obj->ref).load() > 1) {
        detach(nf);
    }
    object_unref(obj);
}

void netfilter_print_info(Monitor *mon, NetFilterState *nf)
{
    Object *obj = OBJECT(nf);
    g_autofree char *id = object_get_canonical_path_component(obj);
    monitor_printf(mon, "  - %s: type=%s", id, object_get_type_name(obj));
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        // The type already opened the line.
        if (strcmp(prop->name, "type") == 0) {
            continue;
        }
        g_autofree char *value = object_property_print(obj, prop->name, false, nullptr);
        monitor_printf(mon, ",%s=%s", prop->name, value ? value : "");
    }
    monitor_printf(mon, "\n");
}
