// "pci-bridge": the user-creatable PCI-to-PCI bridge, with a standard
// hot-plug controller behind a 64-bit memory BAR, an MSI vector for the
// controller's interrupt and the slot identification capability.
// "pci-bridge-seat" is the same device under another device ID.
#include "util/osdep.h"

#include <cassert>
#include <cerrno>

#include "hw/hotplug.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/shpc.h"
#include "hw/pci/slotid_cap.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-common.h"

// Realize stacks the device in layers: the generic bridge with its secondary bus, the optional
// hot-plug controller and its register window, the slot identification capability, MSI, and last
// the BAR. A layer that fails takes down those beneath it, and the exit function undoes them from
// the top. Whether there is a controller is read from the PCI device's shpc pointer, which config
// writes, reset, migration and both hot-plug callbacks test before they go near it. The
// controller's memory is released by shpc_free, at finalize or at the start of another realize.
#define TYPE_PCI_BRIDGE_DEV "pci-bridge"
#define TYPE_PCI_BRIDGE_SEAT_DEV "pci-bridge-seat"

namespace {

struct PCIBridgeDev {
    PCIBridge parent_obj;

    // "shpc-bar": the controller's register block, BAR 0.
    MemoryRegion bar;
    // Read at realize, when the slot identification capability is made.
    uint8_t chassis_nr;
    // Holds what the user asked for, one bit per option; after realize the shpc pointer tells what
    // is really there.
    uint32_t flags;
    // With on, a machine without MSI makes realize fail; with auto the bridge goes on; with off
    // msi_init is not called.
    OnOffAuto msi;
};

#define PCI_BRIDGE_DEV(obj) OBJECT_CHECK(PCIBridgeDev, (obj), TYPE_PCI_BRIDGE_DEV)

// A bit number, not a mask: realize tests 1u << 0, which is 1.
constexpr int PCI_BRIDGE_DEV_F_SHPC_REQ = 0;

constexpr uint16_t PCI_VENDOR_ID_REDHAT = 0x1b36;
constexpr uint16_t PCI_DEVICE_ID_REDHAT_BRIDGE = 0x0001;
constexpr uint16_t PCI_DEVICE_ID_REDHAT_BRIDGE_SEAT = 0x000a;

// Decides whether the controller's state is part of the migration stream, so both ends need the
// same "shpc" setting.
bool shpc_present(void *opaque, int version_id)
{
    return static_cast<PCIDevice *>(opaque)->shpc != nullptr;
}

void pci_bridge_dev_realize(PCIDevice *dev, Error **errp)
{
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBridgeDev *bridge_dev = PCI_BRIDGE_DEV(dev);
    Error *local_err = nullptr;
    int err;

    // Comes first because shpc_init below is given the secondary bus that this sets up.
    pci_bridge_initfn(dev, TYPE_PCI_BUS);

    // Realized before (the bridge initialisation has waited for the old
    // views' readers): the controller and its window are made anew.
    shpc_free(dev);
    // No parent on the first realize. On a later one the old window must leave its owner before
    // memory_region_init reuses the same storage.
    if (OBJECT(&bridge_dev->bar)->parent) {
        object_unparent(OBJECT(&bridge_dev->bar));
    }
    if (bridge_dev->flags & (1u << PCI_BRIDGE_DEV_F_SHPC_REQ)) {
        // Pin value 1 is INTA; without a controller the bridge has no interrupt to raise.
        dev->config[PCI_INTERRUPT_PIN] = 0x1;
        memory_region_init(&bridge_dev->bar, OBJECT(dev), "shpc-bar",
                           static_cast<uint64_t>(shpc_bar_size(dev)));
        err = shpc_init(dev, &br->sec_bus, &bridge_dev->bar, 0, errp);
        // Only the generic bridge exists so far, so it is all there is to undo; shpc_init has
        // already filled errp.
        if (err) {
            pci_bridge_exitfn(dev);
            return;
        }
    } else {
        // The vector only serves the controller.
        bridge_dev->msi = ON_OFF_AUTO_OFF;
    }

    err = slotid_cap_init(dev, 0, bridge_dev->chassis_nr, 0, errp);
    if (err) {
        // The capability is made with or without a controller, so this path cannot assume one.
        if (dev->shpc) {
            shpc_cleanup(dev, &bridge_dev->bar);
        }
        pci_bridge_exitfn(dev);
        return;
    }

    if (bridge_dev->msi != ON_OFF_AUTO_OFF) {
        // A machine without MSI answers -ENOTSUP; anything else is a bug here.
        int rc = msi_init(dev, 0, 1, true, true, &local_err);
        assert(!rc || rc == -ENOTSUP);
        // Here rc is -ENOTSUP. Propagating hands local_err to the caller, so this path must return
        // before the error_free below.
        if (rc && bridge_dev->msi == ON_OFF_AUTO_ON) {
            error_append_hint(&local_err, "You have to use msi=auto (default) or msi=off with "
                                          "this machine type.\n");
            error_propagate(errp, local_err);
            slotid_cap_cleanup(dev);
            if (dev->shpc) {
                shpc_cleanup(dev, &bridge_dev->bar);
            }
            pci_bridge_exitfn(dev);
            return;
        }
        // With auto the bridge goes on without MSI.
        error_free(local_err);
    }

    // Left to the end, after the last return on failure, so that no error path has to withdraw the
    // BAR.
    if (dev->shpc) {
        pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &bridge_dev->bar);
    }
}

void pci_bridge_dev_exitfn(PCIDevice *dev)
{
    PCIBridgeDev *bridge_dev = PCI_BRIDGE_DEV(dev);
    // Asked of the device rather than of the msi setting, since auto may have ended up without
    // MSI.
    if (msi_present(dev)) {
        msi_uninit(dev);
    }
    slotid_cap_cleanup(dev);
    if (dev->shpc) {
        shpc_cleanup(dev, &bridge_dev->bar);
    }
    pci_bridge_exitfn(dev);
}

void pci_bridge_dev_instance_finalize(Object *obj)
{
    // Nothing when realize never got the controller or failed before it.
    shpc_free(PCI_DEVICE(obj));
}

void pci_bridge_dev_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The generic bridge takes each write first; the controller's capability then sees the same
    // write with the values unchanged.
    pci_bridge_write_config(d, address, val, len);
    if (d->shpc) {
        shpc_cap_write_config(d, address, val, len);
    }
}

void zdev_pci_bridge_dev_reset(Device *zdev)
{
    PCIDevice *dev = PCI_DEVICE(zdev);
    pci_bridge_reset(zdev);
    if (dev->shpc) {
        shpc_reset(dev);
    }
}

// hotplug_dev is the bridge and dev the device being plugged in. Without a controller the request
// ends here with an error.
void pci_bridge_dev_hotplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    if (!pci_hotplug_dev->shpc) {
        error_set_generic(errp, "standard hotplug controller has been disabled for this %s",
                          TYPE_PCI_BRIDGE_DEV);
        return;
    }
    shpc_device_hotplug_cb(hotplug_dev, dev, errp);
}

void pci_bridge_dev_hot_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    if (!pci_hotplug_dev->shpc) {
        error_set_generic(errp, "standard hotplug controller has been disabled for this %s",
                          TYPE_PCI_BRIDGE_DEV);
        return;
    }
    shpc_device_hot_unplug_request_cb(hotplug_dev, dev, errp);
}

const DeviceProperty pci_bridge_dev_properties[] = {
    DEFINE_PROP_UINT8("chassis_nr", PCIBridgeDev, chassis_nr, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", PCIBridgeDev, msi, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BIT("shpc", PCIBridgeDev, flags, PCI_BRIDGE_DEV_F_SHPC_REQ, true),
    DEFINE_PROP_END_OF_LIST(),
};

// The first entry counts its offset from PCIBridge although the state is a PCIBridgeDev; the two
// agree because parent_obj is the first member.
const VMStateField pci_bridge_dev_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCIBridge),
    SHPC_VMSTATE(parent_obj.parent_obj, PCIBridgeDev, shpc_present),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription pci_bridge_dev_vmstate = {
    .name = "pci_bridge",
    .version_id = 0,
    .priority = MIG_PRI_PCI_BUS,
    .fields = pci_bridge_dev_fields,
};

void pci_bridge_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);

    k->realize = pci_bridge_dev_realize;
    k->exit = pci_bridge_dev_exitfn;
    k->config_write = pci_bridge_dev_write_config;
    k->vendor_id = PCI_VENDOR_ID_REDHAT;
    k->device_id = PCI_DEVICE_ID_REDHAT_BRIDGE;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = 1;
    dc->desc = "Standard PCI Bridge";
    // Its exit takes down what its realize built, secondary bus included.
    dc->realizes_again = true;
    dc->reset = zdev_pci_bridge_dev_reset;
    device_class_set_props(dc, pci_bridge_dev_properties);
    dc->vmsd = &pci_bridge_dev_vmstate;
    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    hc->plug = pci_bridge_dev_hotplug_cb;
    hc->unplug_request = pci_bridge_dev_hot_unplug_request_cb;
}

// Runs on a class that already holds what pci_bridge_dev_class_init set, so only the differences
// are written.
void pci_bridge_dev_seat_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->device_id = PCI_DEVICE_ID_REDHAT_BRIDGE_SEAT;
    dc->desc = "Standard PCI Bridge (multiseat)";
}

// The hot-plug interface is what allows the class cast to HotplugHandlerClass in
// pci_bridge_dev_class_init; the empty entry ends the list.
const InterfaceRegistration pci_bridge_dev_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

const TypeRegistration pci_bridge_dev_info = {
    .name = TYPE_PCI_BRIDGE_DEV,
    .parent = TYPE_PCI_BRIDGE,
    .instance_size = sizeof(PCIBridgeDev),
    .instance_finalize = pci_bridge_dev_instance_finalize,
    .class_init = pci_bridge_dev_class_init,
    .interfaces = pci_bridge_dev_interfaces,
};

const TypeRegistration pci_bridge_dev_seat_info = {
    .name = TYPE_PCI_BRIDGE_SEAT_DEV,
    .parent = TYPE_PCI_BRIDGE_DEV,
    .instance_size = sizeof(PCIBridgeDev),
    .class_init = pci_bridge_dev_seat_class_init,
};

void pci_bridge_dev_register()
{
    type_register_static(&pci_bridge_dev_info);
    type_register_static(&pci_bridge_dev_seat_info);
}
type_init(pci_bridge_dev_register)

} // namespace
