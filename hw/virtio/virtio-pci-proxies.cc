// The user-creatable virtio PCI proxy types: each carries one virtio device
// as its child "virtio-backend" and realizes it on its own virtio bus.
#include "util/osdep.h"

#include "hw/virtio/virtio-balloon.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-input.h"
#include "hw/virtio/virtio-net.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-rng.h"
#include "hw/virtio/virtio-scsi.h"
#include "hw/virtio/virtio-serial.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

namespace {

// Marks a "vectors" property the user did not set; some realize functions replace it with a count
// derived from the device's queues or ports.
constexpr uint32_t VECTORS_UNSPECIFIED = 0xFFFFFFFF;

// The child must sit on the proxy's bus before it is realized. Failures of the realization reach
// the caller through errp.
void realize_child(VirtioPciProxy *p, Device *vdev, Error **errp)
{
    zdev_set_parent_bus(vdev, &p->bus.parent_obj);
    object_property_set_bool(OBJECT(vdev), true, "realized", errp);
}

// ---- virtio-blk-pci ----

#define TYPE_VIRTIO_BLK_PCI "virtio-blk-pci"

// The proxy base must stay the first member, because the realize and init functions cast between
// the base, the Object and this struct. The backend is embedded, so it shares the proxy's memory
// and lifetime.
struct VirtioBlkPci {
    VirtioPciProxy parent_obj;
    VirtioBlock vdev;
};

void virtio_blk_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioBlkPci *dev = reinterpret_cast<VirtioBlkPci *>(p);
    // One vector for each queue and one more: 4 queues give 5. A count set by the user is kept as
    // it is. This is settled before the child is realized.
    if (p->nvectors == VECTORS_UNSPECIFIED) {
        p->nvectors = dev->vdev.conf.num_queues + 1u;
    }
    realize_child(p, &dev->vdev.parent_obj.parent_obj, errp);
}

// The properties write straight into the VirtioPciProxy base, so their values are in place when
// realize reads them.
const DeviceProperty virtio_blk_pci_properties[] = {
    DEFINE_PROP_UINT32("class", VirtioPciProxy, class_code, 0),
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, VECTORS_UNSPECIFIED),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_blk_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    // The same class object seen at another level of the hierarchy: DeviceClass holds the generic
    // settings, PCIDeviceClass the identity the guest reads from configuration space.
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    dc->props = virtio_blk_pci_properties;
    dc->user_creatable = true;
    // Fills the proxy class's own realize hook, not dc->realize, so the realize function inherited
    // from the generic proxy type stays in force.
    VIRTIO_PCI_CLASS(klass)->realize = virtio_blk_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_BLOCK;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0100;
}

void virtio_blk_pci_instance_init(Object *obj)
{
    VirtioBlkPci *dev = reinterpret_cast<VirtioBlkPci *>(obj);
    // The backend has to be initialized before the alias below can name it as its target.
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_BLK);
    // Lets the user set bootindex on the proxy, the object they create, while the value is stored
    // in the backend. A failure here could only be a programming mistake, so it aborts.
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex", &error_abort);
}

// The instance size covers the embedded backend, which virtio_proxy_add_backend initializes in
// place.
const TypeRegistration virtio_blk_pci_info = {
    .name = TYPE_VIRTIO_BLK_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioBlkPci),
    .instance_init = virtio_blk_pci_instance_init,
    .class_init = virtio_blk_pci_class_init,
};

// ---- virtio-scsi-pci ----

#define TYPE_VIRTIO_SCSI_PCI "virtio-scsi-pci"

// Same layout rule as VirtioBlkPci: the proxy base comes first.
struct VirtioScsiPci {
    VirtioPciProxy parent_obj;
    VirtioScsi vdev;
};

void virtio_scsi_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioScsiPci *dev = reinterpret_cast<VirtioScsiPci *>(p);
    // The virtio device lies two bases deep here, since a common SCSI part, which also holds conf,
    // comes between VirtioScsi and VirtioDevice.
    VirtioDevice *vdev = &dev->vdev.parent_obj.parent_obj;
    // conf.num_queues counts request queues only, so 4 of them give 7 vectors.
    if (p->nvectors == VECTORS_UNSPECIFIED) {
        // Control and event queues and the configuration vector.
        p->nvectors = dev->vdev.parent_obj.conf.num_queues + 3u;
    }
    // Names the child's bus after the proxy, so an id of "scsi0" gives "scsi0.0". This must happen
    // before the child is realized; without an id no name is set.
    const char *id = p->pci_dev.zdev.id;
    if (id) {
        char *bus_name = g_strdup_printf("%s.0", id);
        virtio_set_child_bus_name(vdev, bus_name);
        g_free(bus_name);
    }
    realize_child(p, &vdev->parent_obj, errp);
}

// Unlike the block proxy, there is no "class" property here, so the user cannot choose the class
// code.
const DeviceProperty virtio_scsi_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, VECTORS_UNSPECIFIED),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_scsi_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    dc->props = virtio_scsi_pci_properties;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_scsi_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_SCSI;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0100;
}

// Runs before any property is set, so the backend already exists when the user configures the
// device.
void virtio_scsi_pci_instance_init(Object *obj)
{
    VirtioScsiPci *dev = reinterpret_cast<VirtioScsiPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_SCSI);
}

const TypeRegistration virtio_scsi_pci_info = {
    .name = TYPE_VIRTIO_SCSI_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioScsiPci),
    .instance_init = virtio_scsi_pci_instance_init,
    .class_init = virtio_scsi_pci_class_init,
};

// ---- virtio-net-pci ----

#define TYPE_VIRTIO_NET_PCI "virtio-net-pci"

// The proxy base must stay first for the casts in the functions below.
struct VirtioNetPci {
    VirtioPciProxy parent_obj;
    VirtioNetState vdev;
};

void virtio_net_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioNetPci *dev = reinterpret_cast<VirtioNetPci *>(p);
    // The network client is named after the proxy's id and type, which the user knows, rather than
    // after the embedded backend. The name is given before the child is realized.
    Device *proxy = &p->pci_dev.zdev;
    virtio_net_set_client_name(&dev->vdev, proxy->id, object_get_type_name(OBJECT(proxy)));
    realize_child(p, &dev->vdev.parent_obj.parent_obj, errp);
}

// The vector count is a fixed 3 by default, not derived from the number of queues, so realize
// leaves nvectors alone.
const DeviceProperty virtio_net_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 3),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_net_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_NETWORK;
    dc->props = virtio_net_pci_properties;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_net_pci_realize;
    // A boot ROM is attached to this type; none of the other proxies here names one.
    pcidev_k->romfile = "efi-virtio.rom";
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_NET;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0200;
}

void virtio_net_pci_instance_init(Object *obj)
{
    VirtioNetPci *dev = reinterpret_cast<VirtioNetPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_NET);
    // As for the block proxy, the boot order is set on the proxy and kept by the backend.
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex", &error_abort);
}

const TypeRegistration virtio_net_pci_info = {
    .name = TYPE_VIRTIO_NET_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioNetPci),
    .instance_init = virtio_net_pci_instance_init,
    .class_init = virtio_net_pci_class_init,
};

// ---- virtio-serial-pci ----

#define TYPE_VIRTIO_SERIAL_PCI "virtio-serial-pci"

// These two class codes are not private to the serial proxy: the random number and balloon proxies
// below also use the second one.
constexpr uint32_t PCI_CLASS_COMMUNICATION_OTHER = 0x0780;
constexpr uint32_t PCI_CLASS_OTHER_UNCLASSIFIED = 0x00FF;

// The backend's VirtioDevice is its direct base, one level down, unlike in the SCSI proxy.
struct VirtioSerialPci {
    VirtioPciProxy parent_obj;
    VirtioSerial vdev;
};

void virtio_serial_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioSerialPci *dev = reinterpret_cast<VirtioSerialPci *>(p);
    VirtioDevice *vdev = &dev->vdev.parent_obj;
    // A class code outside the accepted set is replaced without an error. The property's default
    // of 0 is outside it, so a device with no class given gets 0x0780.
    if (p->class_code != PCI_CLASS_COMMUNICATION_OTHER &&
        p->class_code != PCI_CLASS_DISPLAY_OTHER && p->class_code != PCI_CLASS_OTHER_UNCLASSIFIED) {
        p->class_code = PCI_CLASS_COMMUNICATION_OTHER;
    }
    // Reached only if the user asks for 0xFFFFFFFF, because the property defaults to 2. The count
    // then follows the ports: 31 ports give 32 vectors.
    if (p->nvectors == VECTORS_UNSPECIFIED) {
        p->nvectors = dev->vdev.max_ports + 1u;
    }
    // Same naming as for SCSI: the child's bus becomes "<id>.0", and the name must be set before
    // realize.
    const char *id = p->pci_dev.zdev.id;
    if (id) {
        char *bus_name = g_strdup_printf("%s.0", id);
        virtio_set_child_bus_name(vdev, bus_name);
        g_free(bus_name);
    }
    realize_child(p, &vdev->parent_obj, errp);
}

const DeviceProperty virtio_serial_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 2),
    DEFINE_PROP_UINT32("class", VirtioPciProxy, class_code, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_serial_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    dc->props = virtio_serial_pci_properties;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_serial_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_CONSOLE;
    pcidev_k->revision = 0;
    // The class-wide value; the "class" property is a separate field of each instance, checked in
    // realize.
    pcidev_k->class_id = PCI_CLASS_COMMUNICATION_OTHER;
}

void virtio_serial_pci_instance_init(Object *obj)
{
    VirtioSerialPci *dev = reinterpret_cast<VirtioSerialPci *>(obj);
    // No aliases are added for this backend, unlike for the block and network ones.
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_SERIAL);
}

const TypeRegistration virtio_serial_pci_info = {
    .name = TYPE_VIRTIO_SERIAL_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioSerialPci),
    .instance_init = virtio_serial_pci_instance_init,
    .class_init = virtio_serial_pci_class_init,
};

// ---- virtio-rng-pci ----

#define TYPE_VIRTIO_RNG_PCI "virtio-rng-pci"

// The proxy base must stay first here too.
struct VirtioRngPci {
    VirtioPciProxy parent_obj;
    VirtioRng vdev;
};

void virtio_rng_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioRngPci *dev = reinterpret_cast<VirtioRngPci *>(p);
    // A local error is needed because errp may be null, and the link below must be set only if the
    // child came up.
    Error *err = nullptr;
    realize_child(p, &dev->vdev.parent_obj.parent_obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // Shows the default back-end the child made for itself.
    object_property_set_link(OBJECT(p), OBJECT(dev->vdev.conf.rng), "rng", nullptr);
}

// No property list is set here, so this type adds no user settings of its own to those of its
// parent.
void virtio_rng_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_rng_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_RNG;
    pcidev_k->revision = 0;
    pcidev_k->class_id = PCI_CLASS_OTHER_UNCLASSIFIED;
}

void virtio_rng_pci_instance_init(Object *obj)
{
    VirtioRngPci *dev = reinterpret_cast<VirtioRngPci *>(obj);
    // The backend is only initialized here; conf.rng is read once realize has succeeded.
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_RNG);
}

const TypeRegistration virtio_rng_pci_info = {
    .name = TYPE_VIRTIO_RNG_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioRngPci),
    .instance_init = virtio_rng_pci_instance_init,
    .class_init = virtio_rng_pci_class_init,
};

// ---- virtio-balloon-pci ----

#define TYPE_VIRTIO_BALLOON_PCI "virtio-balloon-pci"

constexpr uint32_t PCI_CLASS_MEMORY_RAM = 0x0500;

// Proxy base first, as the casts require, then the embedded backend.
struct VirtioBalloonPci {
    VirtioPciProxy parent_obj;
    VirtioBalloon vdev;
};

void virtio_balloon_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioBalloonPci *dev = reinterpret_cast<VirtioBalloonPci *>(p);
    // Only the two listed class codes are kept. Anything else, including the default of 0, quietly
    // becomes 0x00FF, while 0x0500 set by the user stays.
    if (p->class_code != PCI_CLASS_OTHER_UNCLASSIFIED && p->class_code != PCI_CLASS_MEMORY_RAM) {
        p->class_code = PCI_CLASS_OTHER_UNCLASSIFIED;
    }
    realize_child(p, &dev->vdev.parent_obj.parent_obj, errp);
}

// Only the class code is added here; this type has no "vectors" or "ioeventfd" property of its
// own.
const DeviceProperty virtio_balloon_pci_properties[] = {
    DEFINE_PROP_UINT32("class", VirtioPciProxy, class_code, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_balloon_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    dc->props = virtio_balloon_pci_properties;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_balloon_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_BALLOON;
    pcidev_k->revision = 0;
    // The same value realize falls back to for an instance's class code.
    pcidev_k->class_id = PCI_CLASS_OTHER_UNCLASSIFIED;
}

void virtio_balloon_pci_instance_init(Object *obj)
{
    VirtioBalloonPci *dev = reinterpret_cast<VirtioBalloonPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_BALLOON);
    // The statistics and their polling interval belong to the backend; the aliases make them
    // reachable on the proxy. They must follow the call that initializes the backend.
    object_property_add_alias(obj, "guest-stats", OBJECT(&dev->vdev), "guest-stats", &error_abort);
    object_property_add_alias(obj, "guest-stats-polling-interval", OBJECT(&dev->vdev),
                              "guest-stats-polling-interval", &error_abort);
}

const TypeRegistration virtio_balloon_pci_info = {
    .name = TYPE_VIRTIO_BALLOON_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioBalloonPci),
    .instance_init = virtio_balloon_pci_instance_init,
    .class_init = virtio_balloon_pci_class_init,
};

// ---- virtio-input-pci and its HID kinds ----

#define TYPE_VIRTIO_INPUT_PCI "virtio-input-pci"
#define TYPE_VIRTIO_INPUT_HID_PCI "virtio-input-hid-pci"

constexpr uint32_t PCI_CLASS_INPUT_KEYBOARD = 0x0900;
constexpr uint32_t PCI_CLASS_INPUT_MOUSE = 0x0902;
// The default for the whole input family; the keyboard and mouse types override it, the tablet
// keeps it.
constexpr uint32_t PCI_CLASS_INPUT_OTHER = 0x0980;

// The view that the shared realize function uses for every input proxy, including those that are
// really a VirtioInputHidPci.
struct VirtioInputPci {
    VirtioPciProxy parent_obj;
    VirtioInput vdev;
};

// Must match VirtioInputPci at its start: virtio_input_pci_realize casts either struct to
// VirtioInputPci, so the backend has to stay directly behind the proxy base and VirtioInputHid has
// to begin with a VirtioInput.
struct VirtioInputHidPci {
    VirtioPciProxy parent_obj;
    VirtioInputHid vdev;
};

void virtio_input_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioInputPci *dev = reinterpret_cast<VirtioInputPci *>(p);
    Device *vdev = &dev->vdev.parent_obj.parent_obj;
    // The steps of realize_child are written out because the switch to virtio 1 has to fall before
    // the child is realized.
    zdev_set_parent_bus(vdev, &p->bus.parent_obj);
    // Whatever disable-legacy and disable-modern say.
    virtio_pci_force_virtio_1(p);
    object_property_set_bool(OBJECT(vdev), true, "realized", errp);
}

const DeviceProperty virtio_input_pci_properties[] = {
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 2),
    DEFINE_PROP_END_OF_LIST(),
};

// Sets what all input proxies share. The derived classes start from a copy of these values, so
// they change only what differs. user_creatable is not set, as this type is abstract.
void virtio_input_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    dc->props = virtio_input_pci_properties;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_input_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = 0;
    pcidev_k->revision = 0;
    pcidev_k->class_id = PCI_CLASS_INPUT_OTHER;
}

// Runs after the parent's class setup, so the class code given here wins; realize, category and
// vendor are inherited.
void virtio_keyboard_pci_class_init(ObjectClass *klass, void *)
{
    reinterpret_cast<DeviceClass *>(klass)->user_creatable = true;
    reinterpret_cast<PCIDeviceClass *>(klass)->class_id = PCI_CLASS_INPUT_KEYBOARD;
}

void virtio_mouse_pci_class_init(ObjectClass *klass, void *)
{
    reinterpret_cast<DeviceClass *>(klass)->user_creatable = true;
    reinterpret_cast<PCIDeviceClass *>(klass)->class_id = PCI_CLASS_INPUT_MOUSE;
}

// Only makes the type available to the user; the class code stays 0x0980 from the parent.
void virtio_tablet_pci_class_init(ObjectClass *klass, void *)
{
    reinterpret_cast<DeviceClass *>(klass)->user_creatable = true;
}

// The three HID kinds share one struct and one realize function; what separates them is the
// backend type initialized here and the small class setup above.
void virtio_keyboard_pci_instance_init(Object *obj)
{
    VirtioInputHidPci *dev = reinterpret_cast<VirtioInputHidPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_KEYBOARD);
}

void virtio_mouse_pci_instance_init(Object *obj)
{
    VirtioInputHidPci *dev = reinterpret_cast<VirtioInputHidPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_MOUSE);
}

void virtio_tablet_pci_instance_init(Object *obj)
{
    VirtioInputHidPci *dev = reinterpret_cast<VirtioInputHidPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_TABLET);
}

// A chain of types: the abstract input proxy supplies class setup and realize, the abstract HID
// type enlarges the instance for its backend, and the three concrete types add backend and class
// code. A new HID kind needs only one more row with its two init functions.
const TypeRegistration virtio_input_pci_types[] = {
    {
        .name = TYPE_VIRTIO_INPUT_PCI,
        .parent = TYPE_VIRTIO_PCI,
        .instance_size = sizeof(VirtioInputPci),
        .abstract = true,
        .class_init = virtio_input_pci_class_init,
    },
    {
        .name = TYPE_VIRTIO_INPUT_HID_PCI,
        .parent = TYPE_VIRTIO_INPUT_PCI,
        .instance_size = sizeof(VirtioInputHidPci),
        .abstract = true,
    },
    {
        .name = "virtio-keyboard-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance_size = sizeof(VirtioInputHidPci),
        .instance_init = virtio_keyboard_pci_instance_init,
        .class_init = virtio_keyboard_pci_class_init,
    },
    {
        .name = "virtio-mouse-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance_size = sizeof(VirtioInputHidPci),
        .instance_init = virtio_mouse_pci_instance_init,
        .class_init = virtio_mouse_pci_class_init,
    },
    {
        .name = "virtio-tablet-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance_size = sizeof(VirtioInputHidPci),
        .instance_init = virtio_tablet_pci_instance_init,
        .class_init = virtio_tablet_pci_class_init,
    },
};

// The other proxy rows come with their devices.
void virtio_pci_register_types()
{
    // Parents are given by name, and these types are registered ahead of virtio_pci_info, their
    // common base, so registration must not depend on the parent being known already.
    type_register_static(&virtio_rng_pci_info);
    for (const TypeRegistration &t : virtio_input_pci_types) {
        type_register_static(&t);
    }
    // The generic proxy type and its bus, on which all the types in this function build; both must
    // be registered before any proxy is created.
    type_register_static(&virtio_pci_bus_info);
    type_register_static(&virtio_pci_info);
    type_register_static(&virtio_blk_pci_info);
    type_register_static(&virtio_scsi_pci_info);
    type_register_static(&virtio_net_pci_info);
    type_register_static(&virtio_balloon_pci_info);
    type_register_static(&virtio_serial_pci_info);
}

} // namespace

type_init(virtio_pci_register_types)
