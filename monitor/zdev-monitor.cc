// Devices from the command line and the monitor: -device, device_add and
// device_del, driver aliases, "bus=" paths through the device tree, the
// device-type and property help, the containers of user devices, -global,
// and the device and object tree listings of the human monitor.
#include "util/osdep.h"

#include "monitor/zdev.h"

#include <cstring>
#include <iterator>

#include "hmp-internal.h"
#include "hw/hotplug.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "monitor/monitor-internal.h"
#include "block/block-backend.h"
#include "migration/migration.h"
#include "sysemu/option-groups.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zobject/zdict.h"
#include "zom/object.h"

ZyvaOptsList zyva_global_opts = {
    .name = "global",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "driver", .type = ZYVA_OPT_STRING},
        {.name = "property", .type = ZYVA_OPT_STRING},
        {.name = "value", .type = ZYVA_OPT_STRING},
        {},
    },
};

bool zyva_global_check(ZyvaOpts *opts, Error **errp)
{
    // A global default without one of them names nothing to set.
    for (const char *name : {"driver", "property", "value"}) {
        if (!zyva_opt_get(opts, name)) {
            error_set_generic(errp, "Parameter '%s' is missing", name);
            return false;
        }
    }
    return true;
}

int zyva_global_parse(const char *str)
{
    char driver[64];
    char property[64];
    int pos = 0;
    // DRIVER.PROPERTY=VALUE, each name at most 63 characters.
    if (sscanf(str, "%63[^.=].%63[^=]%n", driver, property, &pos) == 2 && str[pos] == '=') {
        ZyvaOpts *opts = zyva_opts_create(&zyva_global_opts, nullptr, false, &error_abort);
        zyva_opt_set(opts, "driver", driver, &error_abort);
        zyva_opt_set(opts, "property", property, &error_abort);
        zyva_opt_set(opts, "value", str + pos + 1, &error_abort);
        return 0;
    }
    ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_global_opts, str, false);
    if (!opts) {
        return -1;
    }
    Error *err = nullptr;
    if (!zyva_global_check(opts, &err)) {
        error_report_err(err);
        zyva_opts_del(opts);
        return -1;
    }
    return 0;
}

// ---- Aliases ----

namespace {

// The architecture bits of the alias rows: this build is for x86.
constexpr uint32_t kArchX86 = 1u << 3;
constexpr uint32_t kArchS390 = 1u << 9;
constexpr uint32_t kAllButS390 = ~kArchS390;

struct DeviceAlias {
    const char *type_name;
    const char *alias;
    // 0: every architecture.
    uint32_t arch_mask;
};

constexpr DeviceAlias kAliases[] = {
    {"e1000", "e1000-82540em", 0},
    {"ich9-ahci", "ahci", 0},
    {"lsi53c895a", "lsi", 0},
    {"virtio-9p-ccw", "virtio-9p", kArchS390},
    {"virtio-9p-pci", "virtio-9p", kAllButS390},
    {"virtio-balloon-ccw", "virtio-balloon", kArchS390},
    {"virtio-balloon-pci", "virtio-balloon", kAllButS390},
    {"virtio-blk-ccw", "virtio-blk", kArchS390},
    {"virtio-blk-pci", "virtio-blk", kAllButS390},
    {"virtio-gpu-ccw", "virtio-gpu", kArchS390},
    {"virtio-gpu-pci", "virtio-gpu", kAllButS390},
    {"virtio-input-host-ccw", "virtio-input-host", kArchS390},
    {"virtio-input-host-pci", "virtio-input-host", kAllButS390},
    {"virtio-keyboard-ccw", "virtio-keyboard", kArchS390},
    {"virtio-keyboard-pci", "virtio-keyboard", kAllButS390},
    {"virtio-mouse-ccw", "virtio-mouse", kArchS390},
    {"virtio-mouse-pci", "virtio-mouse", kAllButS390},
    {"virtio-net-ccw", "virtio-net", kArchS390},
    {"virtio-net-pci", "virtio-net", kAllButS390},
    {"virtio-rng-ccw", "virtio-rng", kArchS390},
    {"virtio-rng-pci", "virtio-rng", kAllButS390},
    {"virtio-scsi-ccw", "virtio-scsi", kArchS390},
    {"virtio-scsi-pci", "virtio-scsi", kAllButS390},
    {"virtio-serial-ccw", "virtio-serial", kArchS390},
    {"virtio-serial-pci", "virtio-serial", kAllButS390},
    {"virtio-tablet-ccw", "virtio-tablet", kArchS390},
    {"virtio-tablet-pci", "virtio-tablet", kAllButS390},
};
static_assert(std::size(kAliases) == 27);

bool alias_applies(const DeviceAlias &a)
{
    return a.arch_mask == 0 || (a.arch_mask & kArchX86);
}

} // namespace

const char *zdev_type_of_alias(const char *alias)
{
    for (const DeviceAlias &a : kAliases) {
        if (alias_applies(a) && strcmp(a.alias, alias) == 0) {
            return a.type_name;
        }
    }
    return nullptr;
}

const char *zdev_alias_of_class(DeviceClass *dc)
{
    const char *name = object_class_get_name(OBJECT_CLASS(dc));
    for (const DeviceAlias &a : kAliases) {
        if (alias_applies(a) && strcmp(a.type_name, name) == 0) {
            return a.alias;
        }
    }
    return nullptr;
}

bool zdev_class_aliased(DeviceClass *dc)
{
    return zdev_alias_of_class(dc) != nullptr;
}

// ---- Type listings and help ----

namespace {

constexpr const char *kCategoryNames[DEVICE_CATEGORY_MAX + 1] = {
    "Controller/Bridge/Hub",
    "USB",
    "Storage",
    "Network",
    "Input",
    "Display",
    "Sound",
    "Misc",
    "CPU",
    "Uncategorized",
};
static_assert(DEVICE_CATEGORY_MAX == 9);

void zdev_print_devinfo_line(DeviceClass *dc)
{
    error_printf("name \"%s\"", object_class_get_name(OBJECT_CLASS(dc)));
    if (dc->bus_type) {
        error_printf(", bus %s", dc->bus_type);
    }
    if (const char *alias = zdev_alias_of_class(dc)) {
        error_printf(", alias \"%s\"", alias);
    }
    if (dc->desc) {
        error_printf(", desc \"%s\"", dc->desc);
    }
    if (!dc->user_creatable) {
        error_printf(", no-user");
    }
    error_printf("\n");
}

bool in_category(const DeviceClass *dc, int i)
{
    if (i < DEVICE_CATEGORY_MAX) {
        return dc->categories & (1ul << i);
    }
    return (dc->categories & ((1ul << DEVICE_CATEGORY_MAX) - 1)) == 0;
}

bool is_help_option(const char *s)
{
    return strcmp(s, "help") == 0 || strcmp(s, "?") == 0;
}

} // namespace

void zdev_print_devinfos(bool show_no_user)
{
    GSList *list = object_class_get_list_sorted(TYPE_DEVICE, false);
    for (int i = 0; i <= DEVICE_CATEGORY_MAX; i++) {
        bool cat_printed = false;
        for (GSList *elt = list; elt; elt = elt->next) {
            DeviceClass *dc = DEVICE_CLASS(static_cast<ObjectClass *>(elt->data));
            if (!in_category(dc, i) || (!show_no_user && !dc->user_creatable)) {
                continue;
            }
            if (!cat_printed) {
                error_printf("%s%s devices:\n", i ? "\n" : "", kCategoryNames[i]);
                cat_printed = true;
            }
            zdev_print_devinfo_line(dc);
        }
    }
    g_slist_free(list);
}

int zdev_device_help(ZyvaOpts *opts)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (driver && is_help_option(driver)) {
        zdev_print_devinfos(false);
        return 1;
    }
    if (!driver || !zyva_opt_has_help_opt(opts)) {
        return 0;
    }
    if (!object_class_by_name(driver)) {
        if (const char *type = zdev_type_of_alias(driver)) {
            driver = type;
        }
    }
    Error *err = nullptr;
    ObjectPropertyInfoList *props = zmp_device_list_properties(driver, &err);
    if (err) {
        error_report_err(err);
        return 1;
    }
    for (ObjectPropertyInfoList *p = props; p; p = p->next) {
        error_printf("%s.%s=%s", driver, p->value->name, p->value->type);
        if (p->value->has_description) {
            error_printf(" (%s)\n", p->value->description);
        } else {
            error_printf("\n");
        }
    }
    zapi_free_ObjectPropertyInfoList(props);
    return 1;
}

// ---- Buses ----

namespace {

// An element of a path keeps at most this many characters.
constexpr size_t kElemMax = 127;

bool zbus_is_full(Bus *bus)
{
    const BusClass *bc = BUS_GET_CLASS(bus);
    return bc->max_dev && bus->max_index >= bc->max_dev;
}

bool zbus_is_hotpluggable(Bus *bus)
{
    return bus->hotplug_handler != nullptr;
}

// The first bus below bus (itself included, depth first, children in the
// bus's order) that matches by name (or, without one, by type) and is not
// full; else the first full match; else null.
Bus *zbus_search_tree(Bus *bus, const char *name, const char *bus_type)
{
    const bool match =
        name ? strcmp(bus->name, name) == 0 : object_dynamic_cast(OBJECT(bus), bus_type) != nullptr;
    if (match && !zbus_is_full(bus)) {
        return bus;
    }
    Bus *pick = match ? bus : nullptr;
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        for (Bus *child = kid->child->child_bus.first; child; child = child->sibling.next) {
            Bus *ret = zbus_search_tree(child, name, bus_type);
            if (ret && !zbus_is_full(ret)) {
                return ret;
            }
            if (ret && !pick) {
                pick = ret;
            }
        }
    }
    return pick;
}

// The device on bus with that id, else type name, else alias.
Device *zbus_find_dev(Bus *bus, const char *elem)
{
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        if (kid->child->id && strcmp(kid->child->id, elem) == 0) {
            return kid->child;
        }
    }
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        if (strcmp(object_get_type_name(OBJECT(kid->child)), elem) == 0) {
            return kid->child;
        }
    }
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        const char *alias = zdev_alias_of_class(DEVICE_GET_CLASS(kid->child));
        if (alias && strcmp(alias, elem) == 0) {
            return kid->child;
        }
    }
    return nullptr;
}

Bus *zdev_child_bus_by_name(Device *dev, const char *elem)
{
    for (Bus *child = dev->child_bus.first; child; child = child->sibling.next) {
        if (strcmp(child->name, elem) == 0) {
            return child;
        }
    }
    return nullptr;
}

int child_bus_count(Device *dev)
{
    int n = 0;
    for (Bus *child = dev->child_bus.first; child; child = child->sibling.next) {
        n++;
    }
    return n;
}

void zbus_list_dev(Bus *bus, Error **errp)
{
    error_append_hint(errp, "devices at \"%s\":", bus->name);
    const char *sep = " ";
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        Device *dev = kid->child;
        error_append_hint(errp, "%s\"%s\"", sep, object_get_type_name(OBJECT(dev)));
        if (dev->id) {
            error_append_hint(errp, "/\"%s\"", dev->id);
        }
        sep = ", ";
    }
    error_append_hint(errp, "\n");
}

void zbus_list_bus(Device *dev, Error **errp)
{
    error_append_hint(
        errp, "child buses at \"%s\":", dev->id ? dev->id : object_get_type_name(OBJECT(dev)));
    const char *sep = " ";
    for (Bus *child = dev->child_bus.first; child; child = child->sibling.next) {
        error_append_hint(errp, "%s\"%s\"", sep, child->name);
        sep = ", ";
    }
    error_append_hint(errp, "\n");
}

// Copies the element at path + *pos (up to the next "/") into elem and
// moves *pos past it; false for an element too long to keep, with the
// error naming all of it.
bool next_elem(const char *path, size_t *pos, char (&elem)[kElemMax + 1], Error **errp)
{
    const char *start = path + *pos;
    const size_t len = strcspn(start, "/");
    if (len > kElemMax) {
        error_set_generic(errp, "Bus '%.*s' not found", int(len), start);
        return false;
    }
    memcpy(elem, start, len);
    elem[len] = '\0';
    *pos += len;
    return true;
}

void skip_slashes(const char *path, size_t *pos)
{
    while (path[*pos] == '/') {
        (*pos)++;
    }
}

} // namespace

Bus *zbus_find(const char *path, Error **errp)
{
    char elem[kElemMax + 1];
    size_t pos = 0;
    Bus *bus;
    if (path[0] == '/') {
        bus = sysbus_get_default();
    } else {
        if (!next_elem(path, &pos, elem, errp)) {
            return nullptr;
        }
        bus = zbus_search_tree(sysbus_get_default(), elem, nullptr);
        if (!bus) {
            error_set_generic(errp, "Bus '%s' not found", elem);
            return nullptr;
        }
    }
    for (;;) {
        skip_slashes(path, &pos);
        if (path[pos] == '\0') {
            break;
        }
        if (!next_elem(path, &pos, elem, errp)) {
            return nullptr;
        }
        Device *dev = zbus_find_dev(bus, elem);
        if (!dev) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", elem);
            zbus_list_dev(bus, errp);
            return nullptr;
        }
        skip_slashes(path, &pos);
        if (path[pos] == '\0') {
            // A device at the end stands for its only child bus.
            const int n = child_bus_count(dev);
            if (n == 1) {
                bus = dev->child_bus.first;
                break;
            }
            if (n) {
                error_set_generic(errp, "Device '%s' has multiple child buses", elem);
                zbus_list_bus(dev, errp);
            } else {
                error_set_generic(errp, "Device '%s' has no child bus", elem);
            }
            return nullptr;
        }
        if (!next_elem(path, &pos, elem, errp)) {
            return nullptr;
        }
        bus = zdev_child_bus_by_name(dev, elem);
        if (!bus) {
            error_set_generic(errp, "Bus '%s' not found", elem);
            zbus_list_bus(dev, errp);
            return nullptr;
        }
    }
    if (zbus_is_full(bus)) {
        error_set_generic(errp, "Bus '%s' is full", path);
        return nullptr;
    }
    return bus;
}

// ---- Containers ----

namespace {

Object *peripheral;
Object *peripheral_anon;
// Names the anonymous devices; never goes back.
int anon_count;

Object *zdev_get_peripheral()
{
    if (!peripheral) {
        peripheral = container_get(zdev_get_machine(), "/peripheral");
    }
    return peripheral;
}

Object *zdev_get_peripheral_anon()
{
    if (!peripheral_anon) {
        peripheral_anon = container_get(zdev_get_machine(), "/peripheral-anon");
    }
    return peripheral_anon;
}

void zdev_attach_with_id(Device *dev, const char *id)
{
    if (id) {
        dev->id = g_strdup(id);
        object_property_add_child(zdev_get_peripheral(), dev->id, OBJECT(dev), nullptr);
        return;
    }
    g_autofree char *name = g_strdup_printf("device[%d]", anon_count++);
    object_property_add_child(zdev_get_peripheral_anon(), name, OBJECT(dev), nullptr);
}

} // namespace

void zdev_machine_init()
{
    zdev_get_peripheral_anon();
    zdev_get_peripheral();
}

// ---- Creation ----

namespace {

// The class of the driver (replaced by the type of an alias); null with
// the error.
DeviceClass *zdev_get_device_class(const char **driver, Error **errp)
{
    const char *original_name = *driver;
    ObjectClass *oc = object_class_by_name(*driver);
    if (!oc) {
        if (const char *type = zdev_type_of_alias(*driver)) {
            *driver = type;
            oc = object_class_by_name(*driver);
        }
    }
    if (!oc || !object_class_dynamic_cast(oc, TYPE_DEVICE)) {
        if (*driver != original_name) {
            error_set_generic(errp, "'%s' (alias '%s') is not a valid device model name",
                              original_name, *driver);
        } else {
            error_set_generic(errp, "'%s' is not a valid device model name", *driver);
        }
        return nullptr;
    }
    if (object_class_is_abstract(oc)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "driver", "non-abstract device type");
        return nullptr;
    }
    DeviceClass *dc = DEVICE_CLASS(oc);
    if (!dc->user_creatable || (zdev_machine_creation_is_done() && !dc->hotpluggable)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "driver", "pluggable device type");
        return nullptr;
    }
    return dc;
}

int set_property(void *opaque, const char *name, const char *value, Error **errp)
{
    if (strcmp(name, "driver") == 0 || strcmp(name, "bus") == 0) {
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

// The bus of the set's "bus" path, or the first free bus of the class's
// type; null with *errp set when there is none, null without an error for
// a class that takes no bus.
Bus *device_bus(ZyvaOpts *opts, DeviceClass *dc, const char *driver, Error **errp)
{
    if (const char *path = zyva_opt_get(opts, "bus")) {
        Bus *bus = zbus_find(path, errp);
        if (!bus) {
            return nullptr;
        }
        if (!dc->bus_type || !object_dynamic_cast(OBJECT(bus), dc->bus_type)) {
            error_set_generic(errp, "Device '%s' can't go on %s bus", driver,
                              object_get_type_name(OBJECT(bus)));
            return nullptr;
        }
        return bus;
    }
    if (!dc->bus_type) {
        return nullptr;
    }
    Bus *bus = zbus_search_tree(sysbus_get_default(), nullptr, dc->bus_type);
    if (!bus || zbus_is_full(bus)) {
        error_set_generic(errp, "No '%s' bus found for device '%s'", dc->bus_type, driver);
        return nullptr;
    }
    return bus;
}

} // namespace

Device *zdev_device_add(ZyvaOpts *opts, Error **errp)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (!driver) {
        error_set_generic(errp, "Parameter '%s' is missing", "driver");
        return nullptr;
    }
    DeviceClass *dc = zdev_get_device_class(&driver, errp);
    if (!dc) {
        return nullptr;
    }
    Error *err = nullptr;
    Bus *bus = device_bus(opts, dc, driver, &err);
    if (err) {
        error_propagate(errp, err);
        return nullptr;
    }
    const bool hotplug = zdev_machine_creation_is_done();
    if (hotplug && bus && !zbus_is_hotpluggable(bus)) {
        error_set_generic(errp, "Bus '%s' does not support hotplugging", bus->name);
        return nullptr;
    }
    if (!migration_is_idle()) {
        error_set_generic(errp, "device_add not allowed while migrating");
        return nullptr;
    }

    Device *dev = DEVICE(object_new(driver));
    // Leaves nothing behind: off its bus and container, then released.
    auto fail = [&](Error *e) -> Device * {
        error_propagate(errp, e);
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
        return nullptr;
    };
    if (bus) {
        zdev_set_parent_bus(dev, bus);
    } else if (hotplug && !zdev_get_machine_hotplug_handler(dev)) {
        error_set_generic(&err, "Device '%s' can not be hotplugged on this machine", driver);
        return fail(err);
    }
    zdev_attach_with_id(dev, zyva_opts_id(opts));
    if (zyva_opt_foreach(opts, set_property, dev, &err)) {
        return fail(err);
    }
    dev->opts = opts;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    if (err) {
        dev->opts = nullptr;
        return fail(err);
    }
    return dev;
}

void zmp_device_add(ZDict *args, ZObject **ret, Error **errp)
{
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_dict(&zyva_device_opts, args, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (!monitor_cur_is_zmp() && zdev_device_help(opts)) {
        zyva_opts_del(opts);
        return;
    }
    Device *dev = zdev_device_add(opts, &err);
    if (!dev) {
        error_propagate(errp, err);
        zyva_opts_del(opts);
        return;
    }
    // The device lives on in its container and keeps its option set.
    object_unref(OBJECT(dev));
}

// ---- Removal ----

Device *find_device_state(const char *id, Error **errp)
{
    Object *obj;
    if (id[0] == '/') {
        obj = object_resolve_path(id, nullptr);
    } else {
        g_autofree char *root_path = object_get_canonical_path(zdev_get_peripheral());
        g_autofree char *path = g_strdup_printf("%s/%s", root_path, id);
        obj = object_resolve_path_type(path, TYPE_DEVICE, nullptr);
    }
    if (!obj) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return nullptr;
    }
    if (!object_dynamic_cast(obj, TYPE_DEVICE)) {
        error_set_generic(errp, "%s is not a hotpluggable device", id);
        return nullptr;
    }
    return DEVICE(obj);
}

void zdev_unplug(Device *dev, Error **errp)
{
    if (dev->parent_bus && !zbus_is_hotpluggable(dev->parent_bus)) {
        error_set_generic(errp, "Bus '%s' does not support hotplugging", dev->parent_bus->name);
        return;
    }
    HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(dev);
    // A hotpluggable device without a handler (no bus, a machine without
    // one) cannot go either.
    if (!DEVICE_GET_CLASS(dev)->hotpluggable || !hotplug_ctrl) {
        error_set_generic(errp, "Device '%s' does not support hotplugging",
                          object_get_type_name(OBJECT(dev)));
        return;
    }
    if (!migration_is_idle()) {
        error_set_generic(errp, "device_del not allowed while migrating");
        return;
    }
    zdev_set_hot_removed();
    if (HOTPLUG_HANDLER_GET_CLASS(hotplug_ctrl)->unplug_request) {
        hotplug_handler_unplug_request(hotplug_ctrl, dev, errp);
    } else {
        hotplug_handler_unplug(hotplug_ctrl, dev, errp);
    }
}

void zmp_device_del(const char *id, Error **errp)
{
    if (Device *dev = find_device_state(id, errp)) {
        zdev_unplug(dev, errp);
    }
}

BlockBackend *blk_by_zdev_id(const char *id, Error **errp)
{
    Device *dev = find_device_state(id, errp);
    if (!dev) {
        return nullptr;
    }
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_get_attached_dev(blk) == dev) {
            return blk;
        }
    }
    error_set_generic(errp, "Device does not have a block device backend");
    return nullptr;
}

// ---- Listings of the human monitor ----

namespace {

void zbus_print(Monitor *mon, Bus *bus, int indent);

void zdev_print_prop_list(Monitor *mon, Device *dev, const DeviceProperty *props, int indent)
{
    for (; props && props->name; props++) {
        Error *err = nullptr;
        g_autofree char *legacy_name = g_strdup_printf("legacy-%s", props->name);
        char *value;
        if (object_property_find(OBJECT(dev), legacy_name, nullptr)) {
            value = object_property_get_str(OBJECT(dev), legacy_name, &err);
        } else {
            value = object_property_print(OBJECT(dev), props->name, true, &err);
        }
        if (err) {
            error_free(err);
            continue;
        }
        monitor_printf(mon, "%*s%s = %s\n", indent, "", props->name,
                       value && *value ? value : "<null>");
        g_free(value);
    }
}

void zdev_print(Monitor *mon, Device *dev, int indent)
{
    monitor_printf(mon, "%*sdev: %s, id \"%s\"\n", indent, "", object_get_type_name(OBJECT(dev)),
                   dev->id ? dev->id : "");
    indent += 2;
    for (GpioGroup *ngl = dev->gpios.first; ngl; ngl = ngl->node.next) {
        if (ngl->num_in) {
            monitor_printf(mon, "%*sgpio-in \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "",
                           ngl->num_in);
        }
        if (ngl->num_out) {
            monitor_printf(mon, "%*sgpio-out \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "",
                           ngl->num_out);
        }
    }
    ObjectClass *base = object_class_by_name(TYPE_DEVICE);
    for (ObjectClass *klass = object_get_class_of(OBJECT(dev)); klass && klass != base;
         klass = object_class_get_parent(klass)) {
        zdev_print_prop_list(mon, dev, DEVICE_CLASS(klass)->props, indent);
    }
    if (dev->parent_bus) {
        BusClass *bc = BUS_GET_CLASS(dev->parent_bus);
        if (bc->print_dev) {
            bc->print_dev(mon, dev, indent);
        }
    }
    for (Bus *child = dev->child_bus.first; child; child = child->sibling.next) {
        zbus_print(mon, child, indent);
    }
}

void zbus_print(Monitor *mon, Bus *bus, int indent)
{
    monitor_printf(mon, "%*sbus: %s\n", indent, "", bus->name);
    indent += 2;
    monitor_printf(mon, "%*stype %s\n", indent, "", object_get_type_name(OBJECT(bus)));
    for (BusChildLink *kid = bus->children.first; kid; kid = kid->sibling.next) {
        zdev_print(mon, kid->child, indent);
    }
}

struct CompositionPrinter {
    Monitor *mon;
    int indent;
};

void print_zom_composition(Monitor *mon, Object *obj, int indent);

int print_zom_composition_child(Object *obj, void *opaque)
{
    auto *p = static_cast<CompositionPrinter *>(opaque);
    print_zom_composition(p->mon, obj, p->indent);
    return 0;
}

void print_zom_composition(Monitor *mon, Object *obj, int indent)
{
    g_autofree char *name =
        obj == object_get_root() ? g_strdup("") : object_get_canonical_path_component(obj);
    monitor_printf(mon, "%*s/%s (%s)\n", indent, "", name, object_get_type_name(obj));
    CompositionPrinter p{mon, indent + 2};
    object_child_foreach(obj, print_zom_composition_child, &p);
}

} // namespace

void hmp_info_ztree(Monitor *mon, const ZDict *args)
{
    if (Bus *bus = sysbus_get_default()) {
        zbus_print(mon, bus, 0);
    }
}

void hmp_info_zdm(Monitor *mon, const ZDict *args)
{
    zdev_print_devinfos(true);
}

void hmp_info_zom_tree(Monitor *mon, const ZDict *args)
{
    const char *path = zdict_get_try_str(args, "path");
    Object *obj;
    if (path) {
        bool ambiguous = false;
        obj = object_resolve_path(path, &ambiguous);
        if (ambiguous) {
            monitor_printf(mon, "Warning: Path '%s' is ambiguous.\n", path);
            return;
        }
        if (!obj) {
            monitor_printf(mon, "Path '%s' could not be resolved.\n", path);
            return;
        }
    } else {
        obj = zdev_get_machine();
    }
    print_zom_composition(mon, obj, 0);
}
