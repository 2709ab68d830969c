// Device properties that name back-ends: drives, character devices,
// network back-ends and hub ports, and the NIC set-up of a -net nic entry.
#include "util/osdep.h"

#include "block/aio.h"
#include "chardev/char-fe.h"
#include "hw/zdev-properties-system.h"
#include "block/block-backend.h"
#include "block/blockdev.h"
#include "net/hub.h"
#include "net/net.h"
#include "util/error.h"
#include "zapi/visitor.h"

namespace {

const DeviceProperty *prop_of(void *opaque)
{
    return static_cast<const DeviceProperty *>(opaque);
}

template <typename T> T *field_of(Object *obj, void *opaque)
{
    return static_cast<T *>(zdev_get_prop_ptr(DEVICE(obj), prop_of(opaque)));
}

// Reads the text of a back-end property; false (with the error set) on a
// realized device or a visitor error.
bool read_backend_name(Object *obj, Visitor *v, const char *name, char **str, Error **errp)
{
    Device *dev = DEVICE(obj);
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return false;
    }
    return visit_type_str(v, name, str, errp);
}

void visit_const_str(Visitor *v, const char *name, const char *value, Error **errp)
{
    // Output visitors only read the text.
    char *text = const_cast<char *>(value);
    visit_type_str(v, name, &text, errp);
}

// The text that names blk in a drive property: its backend name, else
// the name of its root node; "" for none.
const char *drive_ref(BlockBackend *blk)
{
    if (!blk) {
        return "";
    }
    const char *ref = blk_name(blk);
    if (*ref) {
        return ref;
    }
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_get_node_name(bs) : "";
}

// Detaches the device from blk under the lock of blk's context.
void detach_drive(BlockBackend *blk, Device *dev, bool auto_del)
{
    AioContext *ctx = blk_get_aio_context(blk);
    aio_context_acquire(ctx);
    if (auto_del) {
        blockdev_auto_del(blk);
    }
    blk_detach_dev(blk, dev);
    aio_context_release(ctx);
}

// ---- Drives ----

void prop_get_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_const_str(v, name, drive_ref(*field_of<BlockBackend *>(obj, opaque)), errp);
}

void prop_set_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    const DeviceProperty *prop = prop_of(opaque);
    BlockBackend **ptr = field_of<BlockBackend *>(obj, opaque);
    BlockBackend *old = *ptr;
    BlockBackend *made = nullptr;
    char *str;

    if (!read_backend_name(obj, v, name, &str, errp)) {
        return;
    }

    // A backend the device leaves is detached, so that it does not keep
    // pointing at the device.
    if (!*str) {
        *ptr = nullptr;
        if (old) {
            detach_drive(old, dev, false);
        }
        g_free(str);
        return;
    }

    BlockBackend *blk = blk_by_name(str);
    if (!blk) {
        // A block node without backend gets an anonymous one of its own.
        BlockNode *bs = bdrv_lookup_bs(str, str, nullptr);
        if (bs) {
            blk = made = blk_new(BLK_PERM_ALL, BLK_PERM_ALL);
            if (blk_insert_bs(blk, bs, errp) < 0) {
                goto out;
            }
        }
    }
    if (!blk) {
        error_set_from_zdev_prop_error(errp, -ENOENT, dev, prop, str);
        goto out;
    }
    if (blk_attach_dev(blk, dev) < 0) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->interface != IF_NONE) {
            error_set_generic(errp,
                              "Drive '%s' is already in use because it has been automatically "
                              "connected to another device (did you need 'if=none' in the "
                              "drive options?)",
                              str);
        } else {
            error_set_generic(errp, "Drive '%s' is already in use by another device", str);
        }
        goto out;
    }
    *ptr = blk;
    if (old) {
        detach_drive(old, dev, false);
    }

out:
    // The attachment holds its own reference.
    blk_unref(made);
    g_free(str);
}

void prop_release_drive(Object *obj, const char *name, void *opaque)
{
    BlockBackend **ptr = field_of<BlockBackend *>(obj, opaque);
    if (*ptr) {
        detach_drive(*ptr, DEVICE(obj), true);
        *ptr = nullptr;
    }
}

// ---- Character devices ----

void prop_get_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    CharFrontEnd *fe = field_of<CharFrontEnd>(obj, opaque);
    visit_const_str(v, name, fe->chr && fe->chr->label ? fe->chr->label : "", errp);
}

void prop_set_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    const DeviceProperty *prop = prop_of(opaque);
    CharFrontEnd *fe = field_of<CharFrontEnd>(obj, opaque);
    char *str;

    if (!read_backend_name(obj, v, name, &str, errp)) {
        return;
    }

    // The character device is unbound, not merely forgotten, so that it
    // does not keep pointing at this front end.
    if (!*str) {
        zyva_chr_fe_deinit(fe, false);
        g_free(str);
        return;
    }

    Chardev *chr = zyva_chr_find(str);
    if (!chr) {
        error_set_from_zdev_prop_error(errp, -ENOENT, dev, prop, str);
        g_free(str);
        return;
    }

    Chardev *old = fe->chr;
    zyva_chr_fe_deinit(fe, false);
    Error *local_err = nullptr;
    if (!zyva_chr_fe_init(fe, chr, &local_err)) {
        error_prepend(&local_err,
                      "Property '%s.%s' can't take value '%s': ", object_get_type_name(obj),
                      prop->name, str);
        error_propagate(errp, local_err);
        // The device was bound to this front end a moment ago.
        if (old) {
            zyva_chr_fe_init(fe, old, &error_abort);
        }
    }
    g_free(str);
}

void prop_release_chr(Object *obj, const char *name, void *opaque)
{
    zyva_chr_fe_deinit(field_of<CharFrontEnd>(obj, opaque), false);
}

// ---- Network back-ends ----

void prop_get_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NICPeers *peers = field_of<NICPeers>(obj, opaque);
    NetClientState *nc = peers->backends[0];
    visit_const_str(v, name, nc && nc->name ? nc->name : "", errp);
}

// Every queue is checked before any slot is written, so a refused text
// leaves the peers as they were.
void prop_set_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    const DeviceProperty *prop = prop_of(opaque);
    NICPeers *peers = field_of<NICPeers>(obj, opaque);
    NetClientState **ncs = nullptr;
    char *str;
    int queues;
    int ret = 0;

    if (!read_backend_name(obj, v, name, &str, errp)) {
        return;
    }

    // No back-end: the device is left unconnected.
    if (!*str) {
        for (int i = 0; i < MAX_QUEUE_NUM; i++) {
            peers->backends[i] = nullptr;
        }
        peers->queues = 0;
        goto out;
    }

    ncs = g_new0(NetClientState *, MAX_QUEUE_NUM);
    queues = net_clients_find_except(str, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    if (queues == 0) {
        ret = -ENOENT;
        goto out;
    }
    if (queues > MAX_QUEUE_NUM) {
        error_set_generic(errp, "queues of backend '%s'(%d) exceeds ZYVA limitation(%d)", str,
                          queues, MAX_QUEUE_NUM);
        goto out;
    }
    for (int i = 0; i < queues; i++) {
        if (!ncs[i]) {
            ret = -ENOENT;
        } else if (ncs[i]->peer) {
            ret = -EEXIST;
        } else if (peers->backends[i]) {
            ret = -EINVAL;
        }
        if (ret) {
            goto out;
        }
    }
    for (int i = 0; i < queues; i++) {
        peers->backends[i] = ncs[i];
        ncs[i]->queue_index = uint32_t(i);
    }
    peers->queues = queues;

out:
    error_set_from_zdev_prop_error(errp, ret, dev, prop, str);
    g_free(ncs);
    g_free(str);
}

// ---- Hub ports ----

// The hub id of the port, or -1.
int32_t vlan_hub_id(NetClientState *nc)
{
    int id;
    if (nc && net_hub_id_of_client(nc, &id) == 0) {
        return id;
    }
    return -1;
}

void prop_get_vlan(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int32_t id = vlan_hub_id(*field_of<NetClientState *>(obj, opaque));
    visit_type_int32(v, name, &id, errp);
}

int print_vlan(Device *dev, const DeviceProperty *prop, char *dest, size_t len)
{
    NetClientState *nc = *static_cast<NetClientState **>(zdev_get_prop_ptr(dev, prop));
    int id;
    if (!nc || net_hub_id_of_client(nc, &id) != 0) {
        return snprintf(dest, len, "<null>");
    }
    return snprintf(dest, len, "%d", id);
}

void prop_set_vlan(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    NetClientState **ptr = field_of<NetClientState *>(obj, opaque);
    int32_t id;

    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    if (!visit_type_int32(v, name, &id, errp)) {
        return;
    }
    if (id == -1) {
        *ptr = nullptr;
        return;
    }
    if (*ptr) {
        error_set_from_zdev_prop_error(errp, -EINVAL, dev, prop_of(opaque), name);
        return;
    }
    NetClientState *port = net_hub_free_port_or_new(id);
    if (!port) {
        error_set_generic(errp, "Parameter '%s' expects %s", name, "int32");
        return;
    }
    *ptr = port;
}

} // namespace

const DevicePropertyKind zdev_prop_drive = {
    .name = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .get = prop_get_drive,
    .set = prop_set_drive,
    .release = prop_release_drive,
};

const DevicePropertyKind zdev_prop_chr = {
    .name = "str",
    .description = "ID of a chardev to use as a backend",
    .get = prop_get_chr,
    .set = prop_set_chr,
    .release = prop_release_chr,
};

const DevicePropertyKind zdev_prop_netdev = {
    .name = "str",
    .description = "ID of a netdev to use as a backend",
    .get = prop_get_netdev,
    .set = prop_set_netdev,
};

const DevicePropertyKind zdev_prop_vlan = {
    .name = "int32",
    .description = "Integer VLAN id to connect to",
    .print = print_vlan,
    .get = prop_get_vlan,
    .set = prop_set_vlan,
};

void zdev_prop_set_drive(Device *dev, const char *name, BlockBackend *value, Error **errp)
{
    object_property_set_str(OBJECT(dev), drive_ref(value), name, errp);
}

bool zdev_prop_set_chr(Device *dev, const char *name, Chardev *value, Error **errp)
{
    g_assert(!value || value->label);
    Error *local_err = nullptr;
    object_property_set_str(OBJECT(dev), value ? value->label : "", name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

void zdev_prop_set_netdev(Device *dev, const char *name, NetClientState *value)
{
    g_assert(!value || value->name);
    object_property_set_str(OBJECT(dev), value ? value->name : "", name, &error_abort);
}

void zdev_set_nic_properties(Device *dev, NICSlot *nd)
{
    zdev_prop_set_macaddr(dev, "mac", nd->macaddr.a);
    if (nd->netdev) {
        zdev_prop_set_netdev(dev, "netdev", nd->netdev);
    }
    if (nd->nvectors != -1 && object_property_find(OBJECT(dev), "vectors", nullptr)) {
        zdev_prop_set_uint32(dev, "vectors", uint32_t(nd->nvectors));
    }
    nd->instantiated = true;
}
