// Stand-in for device creation from option sets (see
// standins/zdev-monitor.h).
#include "util/osdep.h"

#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "monitor/monitor-internal.h"
#include "standins/zdev-monitor.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zom/object.h"

int zdev_device_help(ZyvaOpts *opts)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (driver && (!strcmp(driver, "help") || !strcmp(driver, "?"))) {
        GSList *list = object_class_get_list_sorted(TYPE_DEVICE, false);
        for (GSList *el = list; el; el = el->next) {
            error_printf("name \"%s\"\n", object_class_get_name(static_cast<ObjectClass *>(el->data)));
        }
        g_slist_free(list);
        return 1;
    }
    if (driver && zyva_opt_has_help_opt(opts)) {
        error_printf("properties of \"%s\" are not listed in this build\n", driver);
        return 1;
    }
    return 0;
}

namespace {

struct BusSearch {
    const char *type;
    Bus *found;
};

int find_bus_of_type(Bus *bus, void *opaque)
{
    auto *search = static_cast<BusSearch *>(opaque);
    if (object_dynamic_cast(OBJECT(bus), search->type)) {
        search->found = bus;
        return 1;
    }
    return 0;
}

int set_device_property(void *opaque, const char *name, const char *value, Error **errp)
{
    if (!strcmp(name, "driver") || !strcmp(name, "id")) {
        return 0;
    }
    Error *err = nullptr;
    object_property_parse(static_cast<Object *>(opaque), value, name, &err);
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    return 0;
}

} // namespace

Device *zdev_device_add(ZyvaOpts *opts, Error **errp)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (!driver) {
        error_set_generic(errp, "Parameter 'driver' is missing");
        return nullptr;
    }
    ObjectClass *oc = object_class_by_name(driver);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_DEVICE) || object_class_is_abstract(oc)) {
        error_set_generic(errp, "'%s' is not a valid device model name", driver);
        return nullptr;
    }
    DeviceClass *dc = DEVICE_CLASS(oc);
    if (!dc->user_creatable) {
        error_set_generic(errp, "Parameter 'driver' expects pluggable device type");
        return nullptr;
    }
    if (zyva_opt_get(opts, "bus")) {
        error_set_generic(errp, "the 'bus' option of -device is not supported in this build yet");
        return nullptr;
    }
    BusSearch search{dc->bus_type, nullptr};
    if (dc->bus_type) {
        zbus_walk_children(sysbus_get_default(), nullptr, find_bus_of_type, nullptr, nullptr,
                           &search);
        if (!search.found) {
            error_set_generic(errp, "No '%s' bus found for device '%s'", dc->bus_type, driver);
            return nullptr;
        }
    }
    // Devices on no bus (memory modules, the loader) belong to nobody but
    // this function until a parent takes them.
    const bool busless = !dc->bus_type && !object_class_dynamic_cast(oc, TYPE_SYS_BUS_DEVICE);
    Device *dev = busless ? DEVICE(object_new(driver)) : zdev_try_create(search.found, driver);
    if (!dev) {
        error_set_generic(errp, "'%s' is not a valid device model name", driver);
        return nullptr;
    }
    const char *id = zyva_opts_id(opts);
    if (id) {
        object_property_add_child(container_get(zdev_get_machine(), "/peripheral"), id,
                                  OBJECT(dev), &error_abort);
    }
    Error *err = nullptr;
    bool props_set = zyva_opt_foreach(opts, set_device_property, dev, &err) == 0;
    if (props_set) {
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
    }
    if (err) {
        error_propagate(errp, err);
        // A failed realize has unparented a device it adopted itself.
        if (id || !props_set) {
            object_unparent(OBJECT(dev));
        }
        if (busless) {
            object_unref(OBJECT(dev));
        }
        return nullptr;
    }
    // The caller drops the reference it gets back.
    return dev;
}

void zmp_device_add(ZDict *args, ZObject **ret, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet", "device_add");
}
