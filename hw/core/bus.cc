// The "bus" base type: naming and attaching buses, their child lists,
// realize and unrealize, and the bus half of the tree walk.
#include "util/osdep.h"

#include "hw/hotplug.h"
#include "hw/reset.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "util/error.h"
#include "zdev-internal.h"

namespace {

// "child[%d]" of any 32-bit index fits.
constexpr size_t CHILD_NAME_SIZE = 32;

bool bus_get_realized(Object *obj, Error **errp)
{
    return BUS(obj)->realized;
}

void bus_set_realized(Object *obj, bool value, Error **errp)
{
    Bus *bus = BUS(obj);
    BusClass *bc = BUS_GET_CLASS(bus);
    Error *local_err = nullptr;

    if (value && !bus->realized) {
        if (bc->realize) {
            bc->realize(bus, &local_err);
        }
    } else if (!value && bus->realized) {
        for (BusChildLink *kid = bus->children.first; kid && !local_err; kid = kid->sibling.next) {
            object_property_set_bool(OBJECT(kid->child), false, "realized", &local_err);
        }
        if (bc->unrealize && !local_err) {
            bc->unrealize(bus, &local_err);
        }
    }

    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    bus->realized = value;
}

void zbus_initfn(Object *obj)
{
    Bus *bus = BUS(obj);

    object_property_add_link(obj, "hotplug-handler", TYPE_HOTPLUG_HANDLER, &bus->hotplug_handler,
                             object_property_allow_set_link, 0, &error_abort);
    object_property_add_bool(obj, "realized", bus_get_realized, bus_set_realized, &error_abort);
}

void zbus_finalize(Object *obj)
{
    Bus *bus = BUS(obj);
    g_free(bus->name);
    bus->name = nullptr;
}

char *default_bus_get_fw_dev_path(Device *dev)
{
    return g_strdup(object_get_type_name(OBJECT(dev)));
}

void bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *bc = BUS_CLASS(klass);

    klass->unparent = bus_unparent;
    bc->get_fw_dev_path = default_bus_get_fw_dev_path;
}

const TypeRegistration bus_type_info = {
    .name = TYPE_BUS,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Bus),
    .instance_init = zbus_initfn,
    .instance_finalize = zbus_finalize,
    .abstract = true,
    .class_size = sizeof(BusClass),
    .class_init = bus_class_init,
};

void bus_register_types()
{
    type_register_static(&bus_type_info);
}

char *automatic_bus_name(Bus *bus)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    char *name = g_strdup_printf("%s.%d", object_get_type_name(OBJECT(bus)), bc->automatic_ids++);
    for (char *p = name; *p; p++) {
        *p = g_ascii_tolower(*p);
    }
    return name;
}

} // namespace

type_init(bus_register_types)

    void bus_unparent(Object *obj)
{
    Bus *bus = BUS(obj);

    while (BusChildLink *kid = bus->children.first) {
        Object *dev = OBJECT(kid->child);
        if (dev->parent) {
            object_unparent(dev);
            continue;
        }
        // A device that was put on the bus but never realized has no
        // parent for object_unparent() to detach it from; its unparent
        // steps take it off the bus, which releases it.
        object_ref(dev);
        device_unparent(dev);
        object_unref(dev);
    }

    // The handler link holds a reference that its property's release
    // does not give back; a bus that is its own handler would otherwise
    // keep itself alive.
    if (Object *handler = bus->hotplug_handler) {
        bus->hotplug_handler = nullptr;
        object_unref(handler);
    }

    if (bus->parent) {
        ilist_remove<&Bus::sibling>(bus);
        bus->parent->num_child_bus--;
        bus->parent = nullptr;
        return;
    }
    g_assert(bus != sysbus_get_default());
    reset_handler_unregister(zbus_reset_all_fn, bus);
}

void zbus_realize(Bus *bus, Device *parent, const char *name)
{
    bus->parent = parent;

    if (name) {
        bus->name = g_strdup(name);
    } else if (parent && parent->id) {
        // Naming by id leaves the class's counter alone.
        bus->name = g_strdup_printf("%s.%d", parent->id, parent->num_child_bus);
    } else {
        bus->name = automatic_bus_name(bus);
    }

    if (bus->parent) {
        // A bus is listed once, however often its device is realized: one
        // made again in place while still listed stays where it is.
        bool listed = false;
        for (Bus *b = bus->parent->child_bus.first; b && !listed; b = b->sibling.next) {
            listed = b == bus;
        }
        if (!listed) {
            ilist_insert_head<&Bus::sibling>(&bus->parent->child_bus, bus);
            bus->parent->num_child_bus++;
        }
        Error *err = nullptr;
        object_property_add_child(OBJECT(bus->parent), bus->name, OBJECT(bus), &err);
        if (err) {
            // The name is taken: the parent's list keeps the creation
            // reference, so that the bus lives as long as it is listed.
            error_free(err);
            return;
        }
        object_unref(OBJECT(bus));
    } else if (bus != sysbus_get_default()) {
        // The main system bus's reset is registered by start-up.
        reset_handler_register(zbus_reset_all_fn, bus);
    }
}

Bus *zbus_create(const char *typename_, Device *parent, const char *name)
{
    Bus *bus = BUS(object_new(typename_));
    zbus_realize(bus, parent, name);
    return bus;
}

void zbus_init(void *bus, size_t size, const char *typename_, Device *parent, const char *name)
{
    object_initialize(bus, size, typename_);
    zbus_realize(BUS(bus), parent, name);
}

void zbus_set_hotplug_handler(Bus *bus, Object *handler, Error **errp)
{
    object_property_set_link(OBJECT(bus), handler, "hotplug-handler", errp);
}

void zbus_set_hotplug_handler_self(Bus *bus, Error **errp)
{
    zbus_set_hotplug_handler(bus, OBJECT(bus), errp);
}

void zdev_bus_add_child(Bus *bus, Device *child)
{
    auto *kid = g_new0(BusChildLink, 1);
    kid->index = bus->max_index++;
    kid->child = child;
    object_ref(OBJECT(child));
    ilist_insert_head<&BusChildLink::sibling>(&bus->children, kid);

    char name[CHILD_NAME_SIZE];
    snprintf(name, sizeof(name), "child[%d]", kid->index);
    object_property_add_link(OBJECT(bus), name, object_get_type_name(OBJECT(child)),
                             reinterpret_cast<Object **>(&kid->child), nullptr, 0, nullptr);
}

void zdev_bus_remove_child(Bus *bus, Device *child)
{
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        if (kid->child != child) {
            continue;
        }
        char name[CHILD_NAME_SIZE];
        snprintf(name, sizeof(name), "child[%d]", kid->index);
        ilist_remove<&BusChildLink::sibling>(kid);
        // The link points into the entry: delete it before the entry goes.
        object_property_del(OBJECT(bus), name, nullptr);
        object_unref(OBJECT(kid->child));
        g_free(kid);
        return;
    }
}

int zbus_walk_children(Bus *bus, ZDevWalkerFunc *pre_devfn, ZBusWalkerFunc *pre_busfn,
                       ZDevWalkerFunc *post_devfn, ZBusWalkerFunc *post_busfn, void *opaque)
{
    int err;

    if (pre_busfn && (err = pre_busfn(bus, opaque)) != 0) {
        return err;
    }
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        err = zdev_walk_children(kid->child, pre_devfn, pre_busfn, post_devfn, post_busfn, opaque);
        if (err < 0) {
            return err;
        }
    }
    if (post_busfn && (err = post_busfn(bus, opaque)) != 0) {
        return err;
    }
    return 0;
}
