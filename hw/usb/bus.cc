// USB buses and ports (include/hw/usb/usb.h): the "usb-bus" and
// "usb-device" types, claiming a port at realize (with an automatic hub
// when a bus is about to run out), attach with a speed check, companion
// controllers, device paths, -usbdevice and "info usb".
#include "util/osdep.h"

#include "hw/usb/usb.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "hw/hotplug.h"
#include "hw/usb/desc.h"
#include "hw/zdev-fw.h"
#include "hw/zdev-properties.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "trace/trace-hw_usb.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Process-wide and guarded by the big lock.
ITailHead<USBBus> busses;
// Only counts up: usb_bus_release leaves it alone, so the number of a released bus is not handed
// out again.
int next_usb_bus;

// One name that usbdevice_create accepts. The strings are borrowed, because usb_legacy_register
// stores just the pointers, so they must outlive the list. A null usbdevice_init means the type
// takes no parameters and is created directly.
struct USBLegacyFactory {
    const char *name;
    const char *usbdevice_name;
    USBLegacyInit *usbdevice_init;
};
GSList *legacy_usb_factory;

const char *bus_name(USBBus *bus)
{
    return bus->parent_obj.name;
}

// "full", "high" and "super" joined by "+"; low speed is not named.
std::string speed_mask_text(int mask)
{
    std::string s;
    for (auto [bit, name] :
         {std::pair{USB_SPEED_MASK_FULL, "full"}, std::pair{USB_SPEED_MASK_HIGH, "high"},
          std::pair{USB_SPEED_MASK_SUPER, "super"}}) {
        if (mask & bit) {
            if (!s.empty()) {
                s += "+";
            }
            s += name;
        }
    }
    return s;
}

// ---- "usb-bus" ----

void usb_bus_dev_print(Monitor *mon, Device *zdev, int indent)
{
    USBDevice *dev = USB_DEVICE(zdev);
    USBBus *bus = usb_bus_from_device(dev);
    monitor_printf(mon, "%*saddr %d.%d, port %s, speed %s, name %s%s\n", indent, "", bus->busnr,
                   dev->addr, dev->port ? dev->port->path : "-", usb_speed_name(dev->speed),
                   dev->product_desc, dev->attached ? ", attached" : "");
}

// The caller frees the result with g_free. A claimed port is required, since dev->port is read
// unchecked. With full-path set the controller's own path goes in front, so port 1.3 below a
// controller at "X" gives "X/1.3"; a controller without a path leaves the bare "1.3".
char *usb_get_dev_path(Device *zdev)
{
    USBDevice *dev = USB_DEVICE(zdev);
    if (dev->flags & (1u << USB_DEV_FLAG_FULL_PATH)) {
        Device *hcd = zdev_get_parent_bus(zdev)->parent;
        char *id = hcd ? zdev_get_dev_path(hcd) : nullptr;
        if (id) {
            char *ret = g_strdup_printf("%s/%s", id, dev->port->path);
            g_free(id);
            return ret;
        }
    }
    return g_strdup(dev->port->path);
}

// Turns each dotted port number into one path element: "1.2.3" becomes "hub@1/hub@2/NAME@3", NAME
// being the device's firmware name. Numbers are read as decimal but printed as hex, so port 10
// shows as "a". The caller frees the result.
char *usb_get_fw_dev_path(Device *zdev)
{
    USBDevice *dev = USB_DEVICE(zdev);
    const char *in = dev->port->path;
    // A hop such as "1." grows to "hub@1/", which 6 bytes per input character covers; the 32 are
    // for the last element and the terminator.
    size_t size = 32 + 6 * strlen(in);
    char *fw_path = static_cast<char *>(g_malloc0(size));
    size_t pos = 0;
    while (pos < size) {
        char *end = nullptr;
        long nr = strtol(in, &end, 10);
        if (*end == '.') {
            pos += size_t(snprintf(fw_path + pos, size - pos, "hub@%lx/", nr));
            in = end + 1;
        } else {
            snprintf(fw_path + pos, size - pos, "%s@%lx", zdev_fw_name(zdev), nr);
            break;
        }
    }
    return fw_path;
}

void usb_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    k->print_dev = usb_bus_dev_print;
    k->get_dev_path = usb_get_dev_path;
    k->get_fw_dev_path = usb_get_fw_dev_path;
    hc->unplug = zdev_simple_device_unplug_cb;
}

// ---- "usb-device" ----

void usb_zdev_unrealize(Device *zdev, Error **errp);

// Claims a port, runs the device's own realize, then attaches; a failure undoes the steps before
// it. After a failed claim there is nothing to give back, as dev->port is still null.
void usb_zdev_realize(Device *zdev, Error **errp)
{
    USBDevice *dev = USB_DEVICE(zdev);
    g_strlcpy(dev->product_desc, usb_device_get_product_desc(dev), sizeof(dev->product_desc));
    // Set before usb_device_realize, so a device that clears it there ends up realized but not
    // attached.
    dev->auto_attach = 1;
    dev->strings = nullptr;
    usb_ep_init(dev);

    Error *local_err = nullptr;
    usb_claim_port(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    usb_device_realize(dev, &local_err);
    if (local_err) {
        usb_release_port(dev);
        error_propagate(errp, local_err);
        return;
    }
    if (dev->auto_attach) {
        usb_device_attach(dev, &local_err);
        if (local_err) {
            // A failed attach leaves attached false, so this skips the detach but still runs the
            // device's unrealize and gives the port back. The null drops a second error, and the
            // attach error is the one reported.
            usb_zdev_unrealize(zdev, nullptr);
            error_propagate(errp, local_err);
            return;
        }
    }
}

// Detaching has to come before the release, because usb_device_detach asserts that the device
// still holds a port.
void usb_zdev_unrealize(Device *zdev, Error **errp)
{
    USBDevice *dev = USB_DEVICE(zdev);
    while (dev->strings) {
        USBDescString *s = dev->strings;
        dev->strings = s->next;
        g_free(s->str);
        g_free(s);
    }
    if (dev->attached) {
        usb_device_detach(dev);
    }
    usb_device_unrealize(dev, errp);
    if (dev->port) {
        usb_release_port(dev);
    }
}

bool usb_get_attached(Object *obj, Error **errp)
{
    return USB_DEVICE(obj)->attached;
}

void usb_set_attached(Object *obj, bool value, Error **errp)
{
    USBDevice *dev = USB_DEVICE(obj);
    // Besides saving work, this keeps the assertions in usb_check_attach and usb_device_detach
    // from firing, since each expects the opposite state.
    if (dev->attached == value) {
        return;
    }
    if (value) {
        usb_device_attach(dev, errp);
    } else {
        usb_device_detach(dev);
    }
}

void usb_device_instance_init(Object *obj)
{
    USBDevice *dev = USB_DEVICE(obj);
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->attached_settable) {
        object_property_add_bool(obj, "attached", usb_get_attached, usb_set_attached, &error_abort);
    } else {
        object_property_add_bool(obj, "attached", usb_get_attached, nullptr, &error_abort);
    }
}

// A null "port" lets usb_claim_port choose one. The two bit properties share the flags word and
// are on by default.
const DeviceProperty usb_props[] = {
    DEFINE_PROP_STRING("port", USBDevice, port_path),
    DEFINE_PROP_STRING("serial", USBDevice, serial),
    DEFINE_PROP_BIT("full-path", USBDevice, flags, USB_DEV_FLAG_FULL_PATH, true),
    DEFINE_PROP_BIT("msos-desc", USBDevice, flags, USB_DEV_FLAG_MSOS_DESC_ENABLE, true),
    DEFINE_PROP_END_OF_LIST(),
};

void usb_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->bus_type = TYPE_USB_BUS;
    k->realize = usb_zdev_realize;
    k->unrealize = usb_zdev_unrealize;
    device_class_set_props(k, usb_props);
}

const InterfaceRegistration usb_bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

const TypeRegistration usb_bus_types[] = {
    {
        .name = TYPE_USB_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(USBBus),
        .class_init = usb_bus_class_init,
        .interfaces = usb_bus_interfaces,
    },
    {
        .name = TYPE_USB_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(USBDevice),
        .instance_init = usb_device_instance_init,
        .abstract = true,
        .class_size = sizeof(USBDeviceClass),
        .class_init = usb_device_class_init,
    },
};

void usb_register_types()
{
    type_register_static_array(usb_bus_types, ARRAY_SIZE(usb_bus_types));
}

} // namespace

type_init(usb_register_types)

    // ---- Buses ----

    void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, Device *host)
{
    zbus_init(bus, bus_size, TYPE_USB_BUS, host, nullptr);
    zbus_set_hotplug_handler_self(&bus->parent_obj, &error_abort);
    bus->ops = ops;
    bus->busnr = next_usb_bus++;
    // From here on nfree and nused must equal the list lengths: usb_claim_port decides by nfree
    // alone whether the free list has a first entry.
    bus->free = {};
    bus->used = {};
    bus->nfree = 0;
    bus->nused = 0;
    itailq_insert_tail<&USBBus::next>(&busses, bus);
}

// Only unlinks the bus; its memory and its ports are left to the owner.
void usb_bus_release(USBBus *bus)
{
    assert(next_usb_bus > 0);
    itailq_remove<&USBBus::next>(&busses, bus);
}

// A busnr of -1 asks for the first registered bus, which is what usbdevice_create uses. Returns
// null when the list is empty or no bus has the number.
USBBus *usb_bus_find(int busnr)
{
    if (busnr == -1) {
        return busses.first;
    }
    for (USBBus *bus = busses.first; bus; bus = bus->next.next) {
        if (bus->busnr == busnr) {
            return bus;
        }
    }
    return nullptr;
}

USBBus *usb_bus_first()
{
    return busses.first;
}

// Returns null for a device on no bus. Claim, release, attach check and detach use the result
// unchecked, so they need a device already placed on one.
USBBus *usb_bus_from_device(USBDevice *dev)
{
    Bus *bus = zdev_get_parent_bus(DEVICE(dev));
    return bus ? USB_BUS(bus) : nullptr;
}

// The speed code is the index, so 0 gives "1.5" and 3 gives "5000", in Mb/s. Values outside the
// table, negative ones included, give "?".
const char *usb_speed_name(int speed)
{
    static const char *const txt[] = {"1.5", "12", "480", "5000"};
    if (speed >= 0 && speed < int(ARRAY_SIZE(txt))) {
        return txt[speed];
    }
    return "?";
}

// ---- Ports ----

void usb_port_init(USBPort *port, void *opaque, int index, const USBPortOps *ops, int speedmask)
{
    port->opaque = opaque;
    port->index = index;
    port->ops = ops;
    port->speedmask = speedmask;
    port->dev = nullptr;
    port->next = {};
    // Paths count from 1 while index counts from 0, so index 0 becomes port "1". The null upstream
    // makes it a root port; a port on a hub needs another usb_port_location call to get the hub's
    // path in front.
    usb_port_location(port, nullptr, index + 1);
}

void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops,
                       int speedmask)
{
    usb_port_init(port, opaque, index, ops, speedmask);
    itailq_insert_tail<&USBPort::next>(&bus->free, port);
    bus->nfree++;
}

// Puts no port on a free list itself: the ports are initialised and handed to the
// register_companion hook of the master bus. A missing bus or hook sets errp before any port is
// touched.
void usb_register_companion(const char *masterbus, USBPort *ports[], uint32_t portcount,
                            uint32_t firstport, void *opaque, const USBPortOps *ops, int speedmask,
                            Error **errp)
{
    USBBus *bus = nullptr;
    for (USBBus *b = busses.first; b; b = b->next.next) {
        if (strcmp(bus_name(b), masterbus) == 0) {
            bus = b;
            break;
        }
    }
    if (!bus) {
        error_set_generic(errp, "USB bus '%s' not found", masterbus);
        return;
    }
    if (!bus->ops || !bus->ops->register_companion) {
        error_set_generic(errp,
                          "Can't use USB bus '%s' as masterbus, it doesn't support companion "
                          "controllers",
                          masterbus);
        return;
    }
    for (uint32_t i = 0; i < portcount; i++) {
        usb_port_init(ports[i], opaque, int(i), ops, speedmask);
    }
    bus->ops->register_companion(bus, ports, portcount, firstport, errp);
}

// Port 3 on a hub at "1.2" with hubcount 1 becomes "1.2.3" with hubcount 2; as a root port it is
// "3" with hubcount 0. The upstream location must be set first, since it is copied, not followed.
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr)
{
    int n;
    if (upstream) {
        n = snprintf(downstream->path, sizeof(downstream->path), "%s.%d", upstream->path, portnr);
        downstream->hubcount = upstream->hubcount + 1;
    } else {
        n = snprintf(downstream->path, sizeof(downstream->path), "%d", portnr);
        downstream->hubcount = 0;
    }
    // n is the length the full path needs, so n equal to the buffer size already means that a
    // character was lost to the terminator.
    g_assert(n < int(sizeof(downstream->path)));
}

void usb_unregister_port(USBBus *bus, USBPort *port)
{
    // The port must be back on the free list before the removal below. Unparenting the device
    // unrealizes it, and usb_release_port then moves the port there.
    if (port->dev) {
        object_unparent(OBJECT(port->dev));
    }
    itailq_remove<&USBPort::next>(&bus->free, port);
    bus->nfree--;
}

// Moves a port from the free to the used list and links port and device both ways. On an error
// dev->port stays null, which usb_zdev_realize relies on.
void usb_claim_port(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_from_device(dev);
    assert(dev->port == nullptr);

    USBPort *port = nullptr;
    if (dev->port_path) {
        // Just the free list is searched, so a taken port and a path that does not exist give the
        // same error. Naming a port also bypasses the automatic hub.
        for (port = bus->free.first; port; port = port->next.next) {
            if (strcmp(port->path, dev->port_path) == 0) {
                break;
            }
        }
        if (port == nullptr) {
            error_set_generic(errp, "usb port %s (bus %s) not found (in use?)", dev->port_path,
                              bus_name(bus));
            return;
        }
    } else {
        // The type check stops recursion: the hub claims its own port through this function and
        // must not ask for another hub. If creating the hub fails, the error is dropped and the
        // device takes whatever port is still free.
        if (bus->nfree == 1 && strcmp(object_get_type_name(OBJECT(dev)), TYPE_USB_HUB) != 0) {
            // Make room: the hub takes the last port and offers eight.
            usb_try_create_simple(bus, TYPE_USB_HUB, nullptr);
        }
        if (bus->nfree == 0) {
            error_set_generic(errp, "tried to attach usb device %s to a bus with no free ports",
                              dev->product_desc);
            return;
        }
        // Read after the hub step, which changes the list. With ports 1 and 2 free, the first
        // device gets port 1; the second finds nfree at 1, the hub goes on port 2, and the device
        // gets the first port the hub registered.
        port = bus->free.first;
    }
    trace_usb_port_claim(bus->busnr, port->path);

    itailq_remove<&USBPort::next>(&bus->free, port);
    bus->nfree--;
    dev->port = port;
    port->dev = dev;
    itailq_insert_tail<&USBPort::next>(&bus->used, port);
    bus->nused++;
}

// Does not detach; usb_zdev_unrealize does that beforehand. The port goes to the tail: with 2 and
// 3 free, releasing 1 gives the order 2, 3, 1, so the next automatic claim takes 2.
void usb_release_port(USBDevice *dev)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    trace_usb_port_release(bus->busnr, port->path);

    itailq_remove<&USBPort::next>(&bus->used, port);
    bus->nused--;
    dev->port = nullptr;
    port->dev = nullptr;
    itailq_insert_tail<&USBPort::next>(&bus->free, port);
    bus->nfree++;
}

// Passes when the two masks share at least one bit: a full+high device fits a full-only port, a
// high-only device does not. It changes nothing on the device or the port.
void usb_check_attach(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    assert(!dev->attached);

    std::string devspeed = speed_mask_text(dev->speedmask);
    std::string portspeed = speed_mask_text(port->speedmask);
    trace_usb_port_attach(bus->busnr, port->path, devspeed.c_str(), portspeed.c_str());

    if (!(port->speedmask & dev->speedmask)) {
        error_set_generic(errp,
                          "Warning: speed mismatch trying to attach usb device \"%s\" (%s speed) "
                          "to bus \"%s\", port \"%s\" (%s speed)",
                          dev->product_desc, devspeed.c_str(), bus_name(bus), port->path,
                          portspeed.c_str());
    }
}

void usb_device_attach(USBDevice *dev, Error **errp)
{
    USBPort *port = dev->port;
    Error *local_err = nullptr;
    usb_check_attach(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Set before usb_attach, so code reached from there already sees the device as attached.
    // usb_device_detach mirrors this by clearing the flag after usb_detach.
    dev->attached = true;
    usb_attach(port);
}

void usb_device_detach(USBDevice *dev)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    assert(dev->attached);
    trace_usb_port_detach(bus->busnr, port->path);
    usb_detach(port);
    dev->attached = false;
}

// ---- Creating devices ----

USBDevice *usb_create(USBBus *bus, const char *name)
{
    return USB_DEVICE(zdev_create(&bus->parent_obj, name));
}

// Setting "realized" runs usb_zdev_realize, so the port is claimed and the attach attempted before
// this returns. Failure gives null, with the reason in errp.
USBDevice *usb_try_create_simple(USBBus *bus, const char *name, Error **errp)
{
    Device *dev = zdev_try_create(&bus->parent_obj, name);
    if (!dev) {
        error_set_generic(errp, "Failed to create USB device '%s'", name);
        return nullptr;
    }
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    if (err) {
        error_propagate(errp, err);
        error_prepend(errp, "Failed to initialize USB device '%s': ", name);
        return nullptr;
    }
    return USB_DEVICE(dev);
}

USBDevice *usb_create_simple(USBBus *bus, const char *name)
{
    return usb_try_create_simple(bus, name, &error_fatal);
}

void usb_legacy_register(const char *type_name, const char *usbdevice_name,
                         USBLegacyInit *usbdevice_init)
{
    if (usbdevice_name) {
        auto *f = g_new0(USBLegacyFactory, 1);
        f->name = type_name;
        f->usbdevice_name = usbdevice_name;
        f->usbdevice_init = usbdevice_init;
        legacy_usb_factory = g_slist_append(legacy_usb_factory, f);
    }
}

// Splits at the first colon: "disk:a:b" gives driver "disk" and params "a:b". An unknown driver
// returns null without a message, whereas the later failures report one.
USBDevice *usbdevice_create(const char *cmdline)
{
    char driver[32];
    const char *params;
    const char *colon = strchr(cmdline, ':');
    if (colon) {
        params = colon + 1;
        // A name over 31 characters is cut to leave room for the terminator, as g_strlcpy does in
        // the other branch.
        size_t n = std::min<size_t>(size_t(colon - cmdline), sizeof(driver) - 1);
        memcpy(driver, cmdline, n);
        driver[n] = '\0';
    } else {
        params = "";
        g_strlcpy(driver, cmdline, sizeof(driver));
    }

    const USBLegacyFactory *f = nullptr;
    for (GSList *l = legacy_usb_factory; l; l = l->next) {
        auto *entry = static_cast<const USBLegacyFactory *>(l->data);
        if (strcmp(entry->usbdevice_name, driver) == 0) {
            f = entry;
            break;
        }
    }
    if (f == nullptr) {
        return nullptr;
    }

    USBBus *bus = usb_bus_find(-1);
    if (!bus) {
        error_report("Error: no usb bus to attach usbdevice %s, please try -machine usb=on and "
                     "check that the machine model supports USB",
                     driver);
        return nullptr;
    }

    USBDevice *dev;
    if (f->usbdevice_init) {
        dev = f->usbdevice_init(bus, params);
    } else {
        // params is empty without a colon and also with nothing after it, so "name:" passes and
        // "name:x" is refused.
        if (*params) {
            error_report("usbdevice %s accepts no params", driver);
            return nullptr;
        }
        dev = USB_DEVICE(zdev_try_create(&bus->parent_obj, f->name));
    }
    if (!dev) {
        error_report("Failed to create USB device '%s'", f->name);
        return nullptr;
    }
    Error *err = nullptr;
    // Both routes are realized here, so usbdevice_init only has to create and configure the
    // device.
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    if (err) {
        error_reportf_err(err, "Failed to initialize USB device '%s': ", f->name);
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return dev;
}

// ---- The monitor ----

void hmp_info_usb(Monitor *mon, const ZDict *args)
{
    if (busses.first == nullptr) {
        monitor_printf(mon, "USB support not enabled\n");
        return;
    }
    for (USBBus *bus = busses.first; bus; bus = bus->next.next) {
        // Walking the used list leaves out free ports but includes a device that is detached and
        // still holds its port.
        for (USBPort *port = bus->used.first; port; port = port->next.next) {
            USBDevice *dev = port->dev;
            if (!dev) {
                continue;
            }
            const char *id = DEVICE(dev)->id;
            monitor_printf(mon, "  Device %d.%d, Port %s, Speed %s Mb/s, Product %s%s%s\n",
                           bus->busnr, dev->addr, port->path, usb_speed_name(dev->speed),
                           dev->product_desc, id ? ", ID: " : "", id ? id : "");
        }
    }
}

void hmp_info_usbhost(Monitor *mon, const ZDict *args)
{
    monitor_printf(mon, "USB host devices not supported\n");
}

namespace {

const HmpCommand usb_hmp_info_rows[] = {
    {"usb", nullptr, nullptr, nullptr, hmp_info_usb},
    {"usbhost", nullptr, nullptr, nullptr, hmp_info_usbhost},
    {},
};

// Registers during static initialisation: the comma expression makes the call and yields true for
// the flag.
[[maybe_unused]] const bool usb_hmp_registered =
    (hmp_register_info_commands(usb_hmp_info_rows), true);

} // namespace
