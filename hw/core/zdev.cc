// The "device" base type: creation, realize and unrealize, hotplug checks,
// saved-state registration, reset walks and lookups in the device tree.
#include "util/osdep.h"

#include "hw/boards.h"
#include "hw/hotplug.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zdev-internal.h"

namespace {

// Set by zdev_machine_creation_done(): every later device is hotplugged.
bool machine_creation_done;
bool hot_added;
bool hot_removed;
// Names the devices that realize adopts into "/machine/unattached".
int unattached_count;
Object *machine;
IListHead<DeviceRealizeListener> realize_listeners;

ObjectClass *device_base_class()
{
    static ObjectClass *klass = object_class_by_name(TYPE_DEVICE);
    return klass;
}

void listeners_realize(Device *dev)
{
    for (DeviceRealizeListener *l = realize_listeners.first; l; l = l->link.next) {
        if (l->realize) {
            l->realize(l, dev);
        }
    }
}

// Last registered first.
void listeners_unrealize(DeviceRealizeListener *l, Device *dev)
{
    if (!l) {
        return;
    }
    listeners_unrealize(l->link.next, dev);
    if (l->unrealize) {
        l->unrealize(l, dev);
    }
}

int listeners_realize_walk(Device *dev, void *opaque)
{
    listeners_realize(dev);
    return 0;
}

int device_reset_step(Device *dev, void *opaque)
{
    device_reset(dev);
    return 0;
}

int bus_reset_step(Bus *bus, void *opaque)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    if (bc->reset) {
        bc->reset(bus);
    }
    return 0;
}

void owned_buses_set_realized(Device *dev, bool value, Error **errp)
{
    for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
        object_property_set_bool(OBJECT(bus), value, "realized", errp);
    }
}

bool device_get_realized(Object *obj, Error **errp)
{
    return DEVICE(obj)->realized;
}

// The device whose removal (or failed realize) unrealizes it and what sits
// on its buses now, on this thread.
thread_local Device *device_being_removed;

// Marks the unrealizes run inside it as part of dev's going away.
class RemovalScope {
public:
    explicit RemovalScope(Device *dev) : outer_(device_being_removed)
    {
        device_being_removed = dev;
    }
    ~RemovalScope() { device_being_removed = outer_; }
    RemovalScope(const RemovalScope &) = delete;
    RemovalScope &operator=(const RemovalScope &) = delete;

private:
    Device *outer_;
};

// A realize that failed takes back what its buses realized, as a removal
// does: the devices on them go with it.
void owned_buses_unrealize_for_good(Device *dev)
{
    RemovalScope removal(dev);
    owned_buses_set_realized(dev, false, nullptr);
}

const char *device_name(Device *dev)
{
    return dev->id && *dev->id ? dev->id : object_get_type_name(OBJECT(dev));
}

bool child_buses_hold_devices(Device *dev)
{
    for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
        if (bus->children.first) {
            return true;
        }
    }
    return false;
}

void device_set_realized(Object *obj, bool value, Error **errp)
{
    Device *dev = DEVICE(obj);
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    HotplugHandler *hotplug_ctrl = nullptr;
    bool adopted = false;
    Error *local_err = nullptr;

    // Refused both ways: such a device can be neither plugged nor pulled.
    if (dev->hotplugged && !dc->hotpluggable) {
        error_set_generic(errp, "Device '%s' does not support hotplugging",
                          object_get_type_name(obj));
        return;
    }

    if (value && !dev->realized) {
        if (!vmstate_check_only_migratable(dc->vmsd)) {
            error_set_generic(&local_err,
                              "Device %s is not migratable, but --only-migratable was specified",
                              object_get_type_name(obj));
            goto fail;
        }

        if (!obj->parent) {
            char *name = g_strdup_printf("device[%d]", unattached_count++);
            object_property_add_child(container_get(zdev_get_machine(), "/unattached"), name, obj,
                                      &error_abort);
            g_free(name);
            adopted = true;
        }

        hotplug_ctrl = zdev_get_hotplug_handler(dev);
        if (hotplug_ctrl) {
            hotplug_handler_pre_plug(hotplug_ctrl, dev, &local_err);
            if (local_err) {
                goto fail;
            }
        }

        if (dc->realize) {
            dc->realize(dev, &local_err);
            if (local_err) {
                goto fail;
            }
        }

        listeners_realize(dev);

        if (hotplug_ctrl) {
            hotplug_handler_plug(hotplug_ctrl, dev, &local_err);
            if (local_err) {
                goto post_realize_fail;
            }
        }

        g_free(dev->canonical_path);
        dev->canonical_path = object_get_canonical_path(obj);

        if (dc->vmsd &&
            vmstate_register_with_alias_id(dev, -1, dc->vmsd, dev, dev->instance_id_alias,
                                           dev->alias_required_for_version, &local_err) < 0) {
            goto post_realize_fail;
        }

        for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
            object_property_set_bool(OBJECT(bus), true, "realized", &local_err);
            if (local_err) {
                goto child_realize_fail;
            }
        }
        if (dev->hotplugged) {
            device_reset(dev);
        }
        dev->pending_deleted_event = false;
    } else if (!value && dev->realized) {
        // A management client's realized=false is not a removal: the device
        // stays in the machine and may be realized again, which only a
        // device whose unrealize undoes all of its realize survives.
        if (!device_being_removed && !dc->realizes_again) {
            error_set_generic(errp,
                              "Device '%s' cannot be unrealized while it stays in the machine: "
                              "remove it with device_del instead",
                              device_name(dev));
            return;
        }
        if (dc->unrealize_destroys_buses && !device_being_removed &&
            child_buses_hold_devices(dev)) {
            error_set_generic(errp,
                              "Device '%s' has devices behind it: remove them before "
                              "unrealizing it",
                              device_name(dev));
            return;
        }
        // Every step runs; only the first error is kept.
        for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
            object_property_set_bool(OBJECT(bus), false, "realized",
                                     local_err ? nullptr : &local_err);
        }
        if (dc->vmsd) {
            vmstate_unregister(dev, dc->vmsd, dev);
        }
        if (dc->unrealize) {
            dc->unrealize(dev, local_err ? nullptr : &local_err);
        }
        dev->pending_deleted_event = true;
        listeners_unrealize(realize_listeners.first, dev);
    }

    if (local_err) {
        // An unrealize that failed part-way: the device stays realized.
        error_propagate(errp, local_err);
        return;
    }
    dev->realized = value;
    return;

child_realize_fail:
    owned_buses_unrealize_for_good(dev);
    if (dc->vmsd) {
        vmstate_unregister(dev, dc->vmsd, dev);
    }

post_realize_fail:
    g_free(dev->canonical_path);
    dev->canonical_path = nullptr;
    if (dc->unrealize) {
        dc->unrealize(dev, nullptr);
    }

fail:
    error_propagate(errp, local_err);
    if (adopted) {
        // The number is handed out again to the next adopted device.
        object_unparent(obj);
        unattached_count--;
    }
}

bool device_get_hotpluggable(Object *obj, Error **errp)
{
    Device *dev = DEVICE(obj);
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    return dc->hotpluggable && (!dev->parent_bus || dev->parent_bus->hotplug_handler);
}

bool device_get_hotplugged(Object *obj, Error **errp)
{
    return DEVICE(obj)->hotplugged;
}

void device_initfn(Object *obj)
{
    Device *dev = DEVICE(obj);

    if (machine_creation_done) {
        dev->hotplugged = 1;
        hot_added = true;
    }
    dev->instance_id_alias = -1;
    dev->realized = false;

    object_property_add_bool(obj, "realized", device_get_realized, device_set_realized,
                             &error_abort);
    object_property_add_bool(obj, "hotpluggable", device_get_hotpluggable, nullptr, &error_abort);
    object_property_add_bool(obj, "hotplugged", device_get_hotplugged, nullptr, &error_abort);

    for (ObjectClass *klass = object_get_class_of(obj); klass != device_base_class();
         klass = object_class_get_parent(klass)) {
        for (const DeviceProperty *prop = DEVICE_CLASS(klass)->props; prop && prop->name; prop++) {
            zdev_property_add_static(dev, prop, &error_abort);
        }
    }

    object_property_add_link(obj, "parent_bus", TYPE_BUS,
                             reinterpret_cast<Object **>(&dev->parent_bus), nullptr, 0,
                             &error_abort);
}

void device_post_init(Object *obj)
{
    zdev_prop_set_globals(DEVICE(obj));
}

void device_finalize(Object *obj)
{
    Device *dev = DEVICE(obj);

    // Output lines belong to whoever made them.
    while (GpioGroup *group = dev->gpios.first) {
        ilist_remove<&GpioGroup::node>(group);
        irq_free_array(group->in, group->num_in);
        g_free(group->name);
        g_free(group);
    }

    if (dev->pending_deleted_event) {
        g_assert(dev->canonical_path);
        zapi_event_send_device_deleted(dev->id != nullptr, dev->id, dev->canonical_path,
                                       &error_abort);
    }
    g_free(dev->canonical_path);
    dev->canonical_path = nullptr;
    g_free(dev->id);
    dev->id = nullptr;

    zyva_opts_del(dev->opts);
    dev->opts = nullptr;
}

void device_class_base_init(ObjectClass *klass, void *data)
{
    // Static properties are never inherited: each class's table lists only
    // its own, and instance init walks the chain.
    DEVICE_CLASS(klass)->props = nullptr;
}

void device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    klass->unparent = device_unparent;
    dc->realize = device_realize;
    dc->unrealize = device_unrealize;
    dc->user_creatable = true;
    dc->hotpluggable = true;
}

const TypeRegistration device_type_info = {
    .name = TYPE_DEVICE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Device),
    .instance_init = device_initfn,
    .instance_post_init = device_post_init,
    .instance_finalize = device_finalize,
    .abstract = true,
    .class_size = sizeof(DeviceClass),
    .class_init = device_class_init,
    .class_base_init = device_class_base_init,
};

void zdev_register_types()
{
    type_register_static(&device_type_info);
}

int hotpluggable_device_collect(Object *obj, void *opaque)
{
    auto **list = static_cast<GSList **>(opaque);
    auto *dev = reinterpret_cast<Device *>(object_dynamic_cast(obj, TYPE_DEVICE));
    if (dev && dev->realized && object_property_get_bool(obj, "hotpluggable", nullptr)) {
        *list = g_slist_append(*list, dev);
    }
    return 0;
}

} // namespace

type_init(zdev_register_types)

    // ---- Unparent ----

    void device_unparent(Object *obj)
{
    Device *dev = DEVICE(obj);

    if (dev->realized) {
        RemovalScope removal(dev);
        object_property_set_bool(obj, false, "realized", nullptr);
    }
    while (Bus *bus = dev->child_bus.first) {
        if (OBJECT(bus)->parent) {
            object_unparent(OBJECT(bus));
            continue;
        }
        // Its child property could not be added, so the device's list
        // holds the creation reference instead.
        bus_unparent(OBJECT(bus));
        object_unref(OBJECT(bus));
    }
    if (dev->parent_bus) {
        Bus *bus = dev->parent_bus;
        zdev_bus_remove_child(bus, dev);
        dev->parent_bus = nullptr;
        object_unref(OBJECT(bus));
    }
}

// ---- Creation and realize ----

Device *zdev_try_create(Bus *bus, const char *type)
{
    if (!object_class_by_name(type)) {
        return nullptr;
    }
    Device *dev = DEVICE(object_new(type));
    if (!bus) {
        g_assert(object_dynamic_cast(OBJECT(dev), TYPE_SYS_BUS_DEVICE));
        bus = sysbus_get_default();
    }
    zdev_set_parent_bus(dev, bus);
    object_unref(OBJECT(dev));
    return dev;
}

Device *zdev_create(Bus *bus, const char *type)
{
    Device *dev = zdev_try_create(bus, type);
    if (!dev) {
        if (bus) {
            error_report("Unknown device '%s' for bus '%s'", type,
                         object_get_type_name(OBJECT(bus)));
        } else {
            error_report("Unknown device '%s' for default sysbus", type);
        }
        abort();
    }
    return dev;
}

void zdev_realize_or_exit(Device *dev)
{
    g_assert(!dev->realized);

    Error *err = nullptr;
    object_ref(OBJECT(dev));
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    if (err) {
        error_reportf_err(
            err, "Initialization of device %s failed: ", object_get_type_name(OBJECT(dev)));
        exit(1);
    }
    object_unref(OBJECT(dev));
}

void zdev_set_parent_bus(Device *dev, Bus *bus)
{
    Bus *old = dev->parent_bus;
    if (old) {
        object_ref(OBJECT(dev));
        zdev_bus_remove_child(old, dev);
        object_unref(OBJECT(old));
    }
    dev->parent_bus = bus;
    object_ref(OBJECT(bus));
    zdev_bus_add_child(bus, dev);
    if (old) {
        object_unref(OBJECT(dev));
    }
}

Bus *zdev_get_parent_bus(Device *dev)
{
    return dev->parent_bus;
}

const VMStateDescription *zdev_get_vmsd(Device *dev)
{
    return DEVICE_GET_CLASS(dev)->vmsd;
}

void zdev_set_vmstate_alias_id(Device *dev, int alias_id, int required_for_version)
{
    g_assert(!dev->realized);
    dev->instance_id_alias = alias_id;
    dev->alias_required_for_version = required_for_version;
}

void zdev_machine_creation_done()
{
    machine_creation_done = true;
}

bool zdev_machine_creation_is_done()
{
    return machine_creation_done;
}

bool zdev_machine_modified()
{
    return hot_added || hot_removed;
}

void zdev_set_hot_removed()
{
    hot_removed = true;
}

void device_realize(Device *dev, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (dc->init && dc->init(dev) < 0) {
        error_set_generic(errp, "Device initialization failed.");
    }
}

void device_unrealize(Device *dev, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (dc->exit && dc->exit(dev) < 0) {
        error_set_generic(errp, "Device exit failed.");
    }
}

// ---- Hotplug handlers ----

HotplugHandler *zdev_get_machine_hotplug_handler(Device *dev)
{
    Object *obj = object_dynamic_cast(zdev_get_machine(), TYPE_MACHINE);
    if (!obj) {
        return nullptr;
    }
    MachineClass *mc = MACHINE_GET_CLASS(obj);
    return mc->get_hotplug_handler ? mc->get_hotplug_handler(MACHINE(obj), dev) : nullptr;
}

HotplugHandler *zdev_get_hotplug_handler(Device *dev)
{
    if (dev->parent_bus && dev->parent_bus->hotplug_handler) {
        return HOTPLUG_HANDLER(dev->parent_bus->hotplug_handler);
    }
    return zdev_get_machine_hotplug_handler(dev);
}

void zdev_simple_device_unplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    object_unparent(OBJECT(dev));
}

// ---- Reset and walks ----

void device_reset(Device *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (dc->reset) {
        dc->reset(dev);
    }
}

void zdev_reset_all(Device *dev)
{
    zdev_walk_children(dev, nullptr, nullptr, device_reset_step, bus_reset_step, nullptr);
}

void zbus_reset_all(Bus *bus)
{
    zbus_walk_children(bus, nullptr, nullptr, device_reset_step, bus_reset_step, nullptr);
}

void zdev_reset_all_fn(void *opaque)
{
    zdev_reset_all(DEVICE(opaque));
}

void zbus_reset_all_fn(void *opaque)
{
    zbus_reset_all(BUS(opaque));
}

int zdev_walk_children(Device *dev, ZDevWalkerFunc *pre_devfn, ZBusWalkerFunc *pre_busfn,
                       ZDevWalkerFunc *post_devfn, ZBusWalkerFunc *post_busfn, void *opaque)
{
    int err;

    if (pre_devfn && (err = pre_devfn(dev, opaque)) != 0) {
        return err;
    }
    for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
        err = zbus_walk_children(bus, pre_devfn, pre_busfn, post_devfn, post_busfn, opaque);
        if (err < 0) {
            return err;
        }
    }
    if (post_devfn && (err = post_devfn(dev, opaque)) != 0) {
        return err;
    }
    return 0;
}

// ---- Lookups ----

Bus *zdev_get_child_bus(Device *dev, const char *name)
{
    Object *child = object_resolve_path_component(OBJECT(dev), name);
    if (child && object_dynamic_cast(child, TYPE_BUS)) {
        return BUS(child);
    }
    for (Bus *bus = dev->child_bus.first; bus; bus = bus->sibling.next) {
        if (strcmp(name, bus->name) == 0) {
            return bus;
        }
    }
    return nullptr;
}

Device *zdev_find_recursive(Bus *bus, const char *id)
{
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        Device *dev = kid->child;
        if (dev->id && strcmp(dev->id, id) == 0) {
            return dev;
        }
        for (Bus *child = dev->child_bus.first; child; child = child->sibling.next) {
            if (Device *found = zdev_find_recursive(child, id)) {
                return found;
            }
        }
    }
    return nullptr;
}

char *zdev_get_dev_path(Device *dev)
{
    if (!dev || !dev->parent_bus) {
        return nullptr;
    }
    BusClass *bc = BUS_GET_CLASS(dev->parent_bus);
    return bc->get_dev_path ? bc->get_dev_path(dev) : nullptr;
}

void zdev_alias_all_properties(Device *target, Object *source)
{
    for (ObjectClass *klass = object_get_class_of(OBJECT(target)); klass != device_base_class();
         klass = object_class_get_parent(klass)) {
        for (const DeviceProperty *prop = DEVICE_CLASS(klass)->props; prop && prop->name; prop++) {
            object_property_add_alias(source, prop->name, OBJECT(target), prop->name, &error_abort);
        }
    }
}

GSList *zdev_build_hotpluggable_device_list(Object *parent)
{
    GSList *list = nullptr;
    object_child_foreach(parent, hotpluggable_device_collect, &list);
    return list;
}

Object *zdev_get_machine()
{
    if (!machine) {
        machine = container_get(object_get_root(), "/machine");
    }
    return machine;
}

void device_class_set_parent_reset(DeviceClass *dc, DeviceReset *dev_reset,
                                   DeviceReset **parent_reset)
{
    *parent_reset = dc->reset;
    dc->reset = dev_reset;
}

void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize *dev_realize,
                                     DeviceRealize **parent_realize)
{
    *parent_realize = dc->realize;
    dc->realize = dev_realize;
}

void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize *dev_unrealize,
                                       DeviceUnrealize **parent_unrealize)
{
    *parent_unrealize = dc->unrealize;
    dc->unrealize = dev_unrealize;
}

void zdev_realize_listener_register(DeviceRealizeListener *listener)
{
    ilist_insert_tail<&DeviceRealizeListener::link>(&realize_listeners, listener);
    zbus_walk_children(sysbus_get_default(), nullptr, nullptr, listeners_realize_walk, nullptr,
                       nullptr);
}

void zdev_realize_listener_unregister(DeviceRealizeListener *listener)
{
    ilist_remove<&DeviceRealizeListener::link>(listener);
}
