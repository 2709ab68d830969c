// Devices and buses: the device tree of the emulated machine.
//
// All emulated hardware consists of instances of the abstract type
// "device".  A device is created (its instance init installs the static
// properties of its class chain, then the global property defaults apply),
// configured through its properties, put on a bus, and realized by setting
// its boolean property "realized"; clearing it unrealizes the device, and
// unparenting it from the object tree unrealizes and releases it.  A device
// sits on at most one parent bus and may own any number of child buses, so
// devices and buses form the tree below the main system bus.
//
// Adding a device type takes its records, checked casts and a registration:
//
//     #define TYPE_FOO "foo"
//     struct Foo { Device parent_obj; uint32_t level; IrqLine *out; };
//     #define FOO(obj) OBJECT_CHECK(Foo, (obj), TYPE_FOO)
//
//     static void foo_realize(Device *dev, Error **errp) { ... }
//     static void foo_class_init(ObjectClass *klass, void *data)
//     {
//         DeviceClass *dc = DEVICE_CLASS(klass);
//         dc->realize = foo_realize;
//         dc->reset = foo_reset;
//         device_class_set_props(dc, foo_properties);
//     }
//     static const TypeRegistration foo_info = {
//         .name = TYPE_FOO, .parent = TYPE_DEVICE,
//         .instance_size = sizeof(Foo), .class_init = foo_class_init,
//     };
//     static void foo_register_types() { type_register_static(&foo_info); }
//     type_init(foo_register_types)
//
// The device tree takes no locks: it is used on the main thread or by a
// thread that holds the big lock.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/irq.h"
#include "util/intrusive-list.h"
#include "zom/object.h"

struct Bus;
struct Device;
struct HotplugHandler;
struct Monitor;
struct VMStateDescription;
struct ZEnumLookup;
struct ZyvaOpts;

#define TYPE_DEVICE "device"
#define TYPE_BUS "bus"

// Bit numbers of DeviceClass::categories, as the monitor's device listing
// names them.
enum DeviceCategory : int {
    DEVICE_CATEGORY_BRIDGE = 0,
    DEVICE_CATEGORY_USB = 1,
    DEVICE_CATEGORY_STORAGE = 2,
    DEVICE_CATEGORY_NETWORK = 3,
    DEVICE_CATEGORY_INPUT = 4,
    DEVICE_CATEGORY_DISPLAY = 5,
    DEVICE_CATEGORY_SOUND = 6,
    DEVICE_CATEGORY_MISC = 7,
    DEVICE_CATEGORY_CPU = 8,
    DEVICE_CATEGORY_MAX
};

// ---- Static properties ----
//
// A device class lists its configuration in a static table of records
// ended by one without a name (DeviceClass::props).  The kinds, their text
// forms and the table macros live in hw/zdev-properties.h.

struct DeviceProperty;

// How one kind of static property is stored, read and written.
struct DevicePropertyKind {
    // Becomes the object property's type text.
    const char *name;
    const char *description;
    // Value names of an enumeration kind.
    const ZEnumLookup *enum_table;
    // Text form for the "legacy-%s" view; returns the length written.
    int (*print)(Device *dev, const DeviceProperty *prop, char *dest, size_t len);
    // Applies the record's default value.
    void (*set_default_value)(Object *obj, const DeviceProperty *prop);
    // Installs the property itself instead of the get/set pair below.
    void (*create)(Object *obj, const DeviceProperty *prop, Error **errp);
    // Receive the record as their opaque pointer.
    ObjectPropertyAccessor *get;
    ObjectPropertyAccessor *set;
    ObjectPropertyRelease *release;
};

// One entry of a class's static property table.
struct DeviceProperty {
    const char *name;
    const DevicePropertyKind *info;
    // Of the backing field from the start of the device instance.
    ptrdiff_t offset;
    // For the bit kinds.
    uint8_t bitnr;
    bool set_default;
    // Read as signed or unsigned by the kind.
    union {
        int64_t i;
        uint64_t u;
    } defval;
    // For the array-length kind: where the array pointer goes, the kind and
    // the size of one element.
    int32_t arrayoffset;
    const DevicePropertyKind *arrayinfo;
    int32_t arrayfieldsize;
    // For the link kind: type name of the target.
    const char *link_type;
};

// ---- Devices ----

// A device's named group of GPIO input lines and output links.  Output
// lines are not stored here: each output is a link property of the device
// over a line slot that the device owns.
struct GpioGroup {
    // Null for the unnamed group.
    char *name;
    // Owned; index = line number within the group.
    IrqLine **in;
    int32_t num_in;
    int32_t num_out;
    IListLink<GpioGroup> node;
};

struct Device {
    Object parent_obj;

    // The user's identifier (-device id=...); null for devices of board code.
    char *id;
    // Captured by a successful realize, for the device-deleted event.
    char *canonical_path;
    bool realized;
    // Set from unrealize on: finalisation then sends the deleted event.
    bool pending_deleted_event;
    // The option set the device was created from; deleted at finalisation.
    ZyvaOpts *opts;
    // 1 when created after machine creation was declared done.
    int32_t hotplugged;
    // Holds a reference on the bus.
    Bus *parent_bus;
    // Most recently created first.
    IListHead<GpioGroup> gpios;
    // Owned buses, most recently attached first.
    IListHead<Bus> child_bus;
    // Also the index that names the next owned bus.
    int32_t num_child_bus;
    // Saved-state alias instance id, -1 for none.
    int32_t instance_id_alias;
    int32_t alias_required_for_version;
};

typedef void DeviceRealize(Device *dev, Error **errp);
typedef void DeviceUnrealize(Device *dev, Error **errp);
typedef void DeviceReset(Device *dev);
// Old-style hooks: a negative result is a failure.
typedef int DeviceInit(Device *dev);
typedef int DeviceExit(Device *dev);

struct DeviceClass {
    ObjectClass parent_class;

    // Bit set of DeviceCategory.
    unsigned long categories;
    const char *fw_name;
    const char *desc;
    // The class's own static properties; never inherited (each derived
    // class starts with none before its class init runs).
    const DeviceProperty *props;
    // Whether -device may create the type.
    bool user_creatable;
    bool hotpluggable;

    DeviceReset *reset;
    DeviceRealize *realize;
    DeviceUnrealize *unrealize;

    const VMStateDescription *vmsd;

    // Run by the default realize and unrealize.
    DeviceInit *init;
    DeviceExit *exit;
    // Type name of the bus kind the device plugs into.
    const char *bus_type;
    // The unrealize leaves the device as its creation left it, ready to be
    // realized again.  Outside a removal, only such a device unrealizes: an
    // unrealize that keeps child buses, saved state, listeners or regions
    // registered would have the next realize register them twice.
    bool realizes_again;
    // The unrealize destroys the device's buses with what is on them (a
    // bridge's secondary bus): outside its removal, such a device refuses
    // to unrealize while a bus of its own holds devices.
    bool unrealize_destroys_buses;
};

// Told of every device that realizes or unrealizes.
struct DeviceRealizeListener {
    void (*realize)(DeviceRealizeListener *listener, Device *dev);
    void (*unrealize)(DeviceRealizeListener *listener, Device *dev);
    IListLink<DeviceRealizeListener> link;
};

static_assert(std::is_standard_layout_v<Device> &&
              std::is_trivially_default_constructible_v<Device> &&
              std::is_trivially_copyable_v<Device>);
static_assert(std::is_standard_layout_v<DeviceClass> &&
              std::is_trivially_default_constructible_v<DeviceClass> &&
              std::is_trivially_copyable_v<DeviceClass>);
static_assert(std::is_standard_layout_v<DeviceProperty> &&
              std::is_trivially_copyable_v<DeviceProperty>);
static_assert(offsetof(Device, parent_obj) == 0 && offsetof(DeviceClass, parent_class) == 0);

#define DEVICE(obj) OBJECT_CHECK(Device, (obj), TYPE_DEVICE)
#define DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(DeviceClass, (klass), TYPE_DEVICE)
#define DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(DeviceClass, (obj), TYPE_DEVICE)

inline void device_class_set_props(DeviceClass *dc, const DeviceProperty *props)
{
    dc->props = props;
}

// ---- Buses ----

// One device on a bus; holds a reference on the device.
struct BusChildLink {
    Device *child;
    // max_index of the bus when the device was added; names "child[%d]".
    int32_t index;
    IListLink<BusChildLink> sibling;
};

struct Bus {
    Object parent_obj;

    // The owning device; null for free-standing buses.
    Device *parent;
    char *name;
    // Target of the "hotplug-handler" link; a bus with one is hotpluggable.
    Object *hotplug_handler;
    // Index of the next child; only grows.
    int32_t max_index;
    bool realized;
    // Most recently added first.
    IListHead<BusChildLink> children;
    // In the parent device's child_bus list.
    IListLink<Bus> sibling;
};

struct BusClass {
    ObjectClass parent_class;

    // Bus-specific lines about a device in the monitor's device tree.
    void (*print_dev)(Monitor *mon, Device *dev, int indent);
    // Owned texts, or null.
    char *(*get_dev_path)(Device *dev);
    char *(*get_fw_dev_path)(Device *dev);
    void (*reset)(Bus *bus);
    void (*realize)(Bus *bus, Error **errp);
    void (*unrealize)(Bus *bus, Error **errp);

    // Most devices the bus accepts; 0: no limit.
    int32_t max_dev;
    // Counter of automatic bus names; per concrete class.
    int32_t automatic_ids;
};

static_assert(std::is_standard_layout_v<Bus> && std::is_trivially_default_constructible_v<Bus> &&
              std::is_trivially_copyable_v<Bus>);
static_assert(std::is_standard_layout_v<BusClass> &&
              std::is_trivially_default_constructible_v<BusClass> &&
              std::is_trivially_copyable_v<BusClass>);
static_assert(offsetof(Bus, parent_obj) == 0 && offsetof(BusClass, parent_class) == 0);

#define BUS(obj) OBJECT_CHECK(Bus, (obj), TYPE_BUS)
#define BUS_CLASS(klass) OBJECT_CLASS_CHECK(BusClass, (klass), TYPE_BUS)
#define BUS_GET_CLASS(obj) OBJECT_GET_CLASS(BusClass, (obj), TYPE_BUS)

// ---- Creation and realize ----

// A new device of the type on the bus (the main system bus when bus is
// null; the type must then be a system-bus device); the bus's child link
// keeps it alive.  Null when no such type is registered.
Device *zdev_try_create(Bus *bus, const char *type);
// The same for board code: an unknown type is reported and aborts.
Device *zdev_create(Bus *bus, const char *type);
// Realizes an unrealized device; a failure is reported with
// "Initialization of device %s failed: " and exits with status 1.
void zdev_realize_or_exit(Device *dev);
// Moves the device onto bus.
void zdev_set_parent_bus(Device *dev, Bus *bus);
Bus *zdev_get_parent_bus(Device *dev);
const VMStateDescription *zdev_get_vmsd(Device *dev);
// Only before realize.
void zdev_set_vmstate_alias_id(Device *dev, int alias_id, int required_for_version);
// From now on every new device is hotplugged.
void zdev_machine_creation_done();
// Whether zdev_machine_creation_done() was called: requests now run in
// hotplug mode.
bool zdev_machine_creation_is_done();
// Whether devices were hot-added or hot-removed since start-up.
bool zdev_machine_modified();
// Set by the monitor's device removal.
void zdev_set_hot_removed();

// Realize and unrealize hooks of "device": the old-style init and exit.
void device_realize(Device *dev, Error **errp);
void device_unrealize(Device *dev, Error **errp);

// ---- Hotplug handlers ----

// The machine's handler for the device, or null.
HotplugHandler *zdev_get_machine_hotplug_handler(Device *dev);
// The parent bus's handler, else the machine's.
HotplugHandler *zdev_get_hotplug_handler(Device *dev);
// An unplug hook for handlers: unparents (so unrealizes and releases) the
// device.
void zdev_simple_device_unplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);

// ---- Reset and tree walks ----

void device_reset(Device *dev);
// Post-order: everything below a device is reset before the device, every
// device on a bus (with its subtree) before the bus.
void zdev_reset_all(Device *dev);
void zbus_reset_all(Bus *bus);
// The same as reset handlers (hw/reset.h); opaque is the device or bus.
void zdev_reset_all_fn(void *opaque);
void zbus_reset_all_fn(void *opaque);

typedef int ZDevWalkerFunc(Device *dev, void *opaque);
typedef int ZBusWalkerFunc(Bus *bus, void *opaque);
// Each step may be null.  A non-zero result of a pre or post step, or a
// negative result of a nested walk, ends the walk and is returned; 0
// otherwise.
int zdev_walk_children(Device *dev, ZDevWalkerFunc *pre_devfn, ZBusWalkerFunc *pre_busfn,
                       ZDevWalkerFunc *post_devfn, ZBusWalkerFunc *post_busfn, void *opaque);
int zbus_walk_children(Bus *bus, ZDevWalkerFunc *pre_devfn, ZBusWalkerFunc *pre_busfn,
                       ZDevWalkerFunc *post_devfn, ZBusWalkerFunc *post_busfn, void *opaque);

// ---- GPIO lines ----
//
// Line properties are named "%s[%u]" of the group name, or of
// "unnamed-gpio-in" and "unnamed-gpio-out" for the unnamed groups.

// Adds n input lines to the group; handler gets opaque and the line number.
void zdev_init_gpio_in_named_with_opaque(Device *dev, IrqHandler handler, void *opaque,
                                         const char *name, int n);
// The same with the device as opaque.
void zdev_init_gpio_in_named(Device *dev, IrqHandler handler, const char *name, int n);
void zdev_init_gpio_in(Device *dev, IrqHandler handler, int n);
// Adds n outputs over the device's n line slots (cleared here); the device
// drives an output with irq_set_level(pins[i], level).
void zdev_init_gpio_out_named(Device *dev, IrqLine **pins, const char *name, int n);
void zdev_init_gpio_out(Device *dev, IrqLine **pins, int n);
// The n-th input line; n must be a line of the group.
IrqLine *zdev_get_gpio_in_named(Device *dev, const char *name, int n);
IrqLine *zdev_get_gpio_in(Device *dev, int n);
// Connects output n to line, or clears it for null.
void zdev_connect_gpio_out_named(Device *dev, const char *name, int n, IrqLine *line);
void zdev_connect_gpio_out(Device *dev, int n, IrqLine *line);
// The line output n is connected to, or null.
IrqLine *zdev_get_gpio_out_connector(Device *dev, const char *name, int n);
// Clears output n and returns the line it held.
IrqLine *zdev_disconnect_gpio_out_named(Device *dev, const char *name, int n);
// Reconnects output n to line and returns the previous line, so the caller
// can forward to it.
IrqLine *zdev_intercept_gpio_out(Device *dev, IrqLine *line, const char *name, int n);
// Re-exports a group of an inner device on its container device.
void zdev_pass_gpios(Device *dev, Device *container, const char *name);
// The group of that name (null: the unnamed one), created empty when
// missing.
GpioGroup *zdev_get_named_gpio_list(Device *dev, const char *name);

// ---- Lookups ----

// The object child of that name when it is a bus, else the first owned bus
// with that name, else null.
Bus *zdev_get_child_bus(Device *dev, const char *name);
// Depth first below bus, children in list order.
Device *zdev_find_recursive(Bus *bus, const char *id);
// From the parent bus class's hook; owned text or null.
char *zdev_get_dev_path(Device *dev);
// Aliases on source every static property of target's class chain.
void zdev_alias_all_properties(Device *target, Object *source);
// The realized, hotpluggable devices among parent's direct children.
GSList *zdev_build_hotpluggable_device_list(Object *parent);
// "/machine", made as a container when missing; cached.
Object *zdev_get_machine();

// Install a new hook and hand back the one it replaces, so that the new
// hook can chain to it.
void device_class_set_parent_reset(DeviceClass *dc, DeviceReset *dev_reset,
                                   DeviceReset **parent_reset);
void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize *dev_realize,
                                     DeviceRealize **parent_realize);
void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize *dev_unrealize,
                                       DeviceUnrealize **parent_unrealize);

// Appends the listener and tells it (and, again, every earlier listener)
// of each device below the main system bus.
void zdev_realize_listener_register(DeviceRealizeListener *listener);
void zdev_realize_listener_unregister(DeviceRealizeListener *listener);

// Installs one record of a class's static table on a new device: its
// "legacy-%s" view, then the property itself, its description and default.
void zdev_property_add_static(Device *dev, const DeviceProperty *prop, Error **errp);
// Applies the global property defaults to a new device.
void zdev_prop_set_globals(Device *dev);

// ---- Buses ----

// A new bus of the type, named and attached to parent (may be null).
Bus *zbus_create(const char *typename_, Device *parent, const char *name);
// The same over caller storage of size bytes.
void zbus_init(void *bus, size_t size, const char *typename_, Device *parent, const char *name);
// Names the bus and attaches it; does not set "realized".
void zbus_realize(Bus *bus, Device *parent, const char *name);
void zbus_set_hotplug_handler(Bus *bus, Object *handler, Error **errp);
void zbus_set_hotplug_handler_self(Bus *bus, Error **errp);
void zdev_bus_add_child(Bus *bus, Device *child);
// Nothing when the device is not on the bus.
void zdev_bus_remove_child(Bus *bus, Device *child);
