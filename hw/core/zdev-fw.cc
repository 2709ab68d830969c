// Firmware device paths of devices.
#include "util/osdep.h"

#include "hw/fw-path-provider.h"
#include "hw/zdev-core.h"
#include "hw/zdev-fw.h"

namespace {

// Appends the elements from the main system bus down to dev, each followed
// by "/"; a level without an element adds nothing.
void fw_dev_path_append(Device *dev, GString *path)
{
    if (dev && dev->parent_bus) {
        fw_dev_path_append(dev->parent_bus->parent, path);
        char *element = zdev_get_fw_dev_path_from_handler(dev->parent_bus, dev);
        if (!element) {
            element = bus_get_fw_dev_path(dev->parent_bus, dev);
        }
        if (!element) {
            return;
        }
        g_string_append(path, element);
        g_free(element);
    }
    g_string_append_c(path, '/');
}

} // namespace

const char *zdev_fw_name(Device *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    return dc->fw_name ? dc->fw_name : object_get_type_name(OBJECT(dev));
}

char *bus_get_fw_dev_path(Bus *bus, Device *dev)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    return bc->get_fw_dev_path ? bc->get_fw_dev_path(dev) : nullptr;
}

char *zdev_get_fw_dev_path_from_handler(Bus *bus, Device *dev)
{
    char *element = nullptr;
    for (Object *obj = OBJECT(dev)->parent; obj && !element; obj = obj->parent) {
        element = fw_path_provider_try_get_dev_path(obj, bus, dev);
    }
    return element;
}

char *zdev_get_own_fw_dev_path_from_handler(Bus *bus, Device *dev)
{
    return fw_path_provider_try_get_dev_path(OBJECT(dev), bus, dev);
}

char *zdev_get_fw_dev_path(Device *dev)
{
    // Built whole, however long: firmware paths of deep trees are not cut.
    GString *path = g_string_new(nullptr);
    fw_dev_path_append(dev, path);
    if (path->len) {
        g_string_truncate(path, path->len - 1);
    }
    return g_string_free(path, false);
}
