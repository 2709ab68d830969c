// The abstract PCI Express port and slot types and the chassis registry.

#include "util/osdep.h"

#include "hw/pci/pcie_port.h"

#include "hw/hotplug.h"
#include "hw/pci/pcie.h"
#include "hw/zdev-properties.h"

namespace {

struct PCIExpressChassis {
    uint8_t number;
    // Newest first.
    IListHead<PCIExpressSlot> slots;
    IListLink<PCIExpressChassis> next;
};

// Newest first.
IListHead<PCIExpressChassis> chassis_list;

PCIExpressChassis *pcie_chassis_find(uint8_t number)
{
    for (PCIExpressChassis *c = chassis_list.first; c; c = c->next.next) {
        if (c->number == number) {
            return c;
        }
    }
    return nullptr;
}

PCIExpressSlot *pcie_chassis_find_slot_with_chassis(PCIExpressChassis *c, uint16_t slot)
{
    for (PCIExpressSlot *s = c->slots.first; s; s = s->next.next) {
        if (s->slot == slot) {
            return s;
        }
    }
    return nullptr;
}

const DeviceProperty pcie_port_props[] = {
    DEFINE_PROP_UINT8("port", PCIExpressPort, port, 0),
    DEFINE_PROP_UINT16("aer_log_max", PCIDevice, exp.aer_log.log_max, 8),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty pcie_slot_props[] = {
    DEFINE_PROP_UINT8("chassis", PCIExpressSlot, chassis, 0),
    DEFINE_PROP_UINT16("slot", PCIExpressSlot, slot, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void pcie_port_class_init(ObjectClass *oc, void *)
{
    device_class_set_props(DEVICE_CLASS(oc), pcie_port_props);
}

void pcie_slot_class_init(ObjectClass *oc, void *)
{
    device_class_set_props(DEVICE_CLASS(oc), pcie_slot_props);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    hc->plug = pcie_cap_slot_hotplug_cb;
    hc->unplug_request = pcie_cap_slot_hot_unplug_request_cb;
}

const InterfaceRegistration pcie_slot_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

const TypeRegistration pcie_port_types[] = {
    {
        .name = TYPE_PCIE_PORT,
        .parent = TYPE_PCI_BRIDGE,
        .instance_size = sizeof(PCIExpressPort),
        .abstract = true,
        .class_init = pcie_port_class_init,
    },
    {
        .name = TYPE_PCIE_SLOT,
        .parent = TYPE_PCIE_PORT,
        .instance_size = sizeof(PCIExpressSlot),
        .abstract = true,
        .class_init = pcie_slot_class_init,
        .interfaces = pcie_slot_interfaces,
    },
};

void pcie_port_register_types()
{
    type_register_static_array(pcie_port_types, ARRAY_SIZE(pcie_port_types));
}

} // namespace

type_init(pcie_port_register_types)

void pcie_port_init_regs(PCIDevice *dev)
{
    pci_set_word(dev->config + PCI_STATUS, 0);
    pci_set_word(dev->config + PCI_SEC_STATUS, 0);
    uint16_t ro = PCI_BRIDGE_CTL_MASTER_ABORT | PCI_BRIDGE_CTL_FAST_BACK | PCI_BRIDGE_CTL_DISCARD |
                  PCI_BRIDGE_CTL_SEC_DISCARD | PCI_BRIDGE_CTL_DISCARD_STATUS |
                  PCI_BRIDGE_CTL_DISCARD_SERR;
    uint8_t *wmask = dev->wmask + PCI_BRIDGE_CONTROL;
    pci_set_word(wmask, pci_get_word(wmask) & ~ro);
}

void pcie_chassis_create(uint8_t chassis_number)
{
    if (pcie_chassis_find(chassis_number)) {
        return;
    }
    auto *c = g_new0(PCIExpressChassis, 1);
    c->number = chassis_number;
    ilist_insert_head<&PCIExpressChassis::next>(&chassis_list, c);
}

PCIExpressSlot *pcie_chassis_find_slot(uint8_t chassis_number, uint16_t slot)
{
    PCIExpressChassis *c = pcie_chassis_find(chassis_number);
    return c ? pcie_chassis_find_slot_with_chassis(c, slot) : nullptr;
}

int pcie_chassis_add_slot(PCIExpressSlot *slot)
{
    PCIExpressChassis *c = pcie_chassis_find(slot->chassis);
    if (!c) {
        return -ENODEV;
    }
    if (pcie_chassis_find_slot_with_chassis(c, slot->slot)) {
        return -EBUSY;
    }
    ilist_insert_head<&PCIExpressSlot::next>(&c->slots, slot);
    return 0;
}

void pcie_chassis_del_slot(PCIExpressSlot *slot)
{
    if (ilist_is_linked<&PCIExpressSlot::next>(slot)) {
        ilist_remove<&PCIExpressSlot::next>(slot);
    }
}
