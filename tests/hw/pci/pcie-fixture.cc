// The PCI Express test functions.
#include "util/osdep.h"

#include "pcie-fixture.h"

#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// ---- tq-root-port ----

void tq_port_realize(PCIDevice *dev, Error **errp)
{
    // Set up first, with a PCI Express bus behind the port, so each later failure in this function
    // has to undo it with pci_bridge_exitfn before returning.
    pci_bridge_initfn(dev, TYPE_PCIE_BUS);
    dev->config[PCI_INTERRUPT_PIN] = 1;
    pcie_port_init_regs(dev);
    // A power controller, so that the guest can power the slot off.
    dev->cap_present |= ZYVA_PCIE_SLTCAP_PCP;
    int pos = pcie_cap_add_v2(dev, TQ_EXP, PCI_EXP_TYPE_ROOT_PORT, PCIE_PORT(dev)->port, errp);
    if (pos < 0) {
        pci_bridge_exitfn(dev);
        return;
    }
    pcie_cap_deverr_init(dev);
    pcie_cap_root_ctl_init(dev);
    pcie_cap_slot_init(dev, PCIE_SLOT(dev)->slot);
    // Failure here unwinds in reverse order, the Express capability and then the bridge, since the
    // caller gets only errp and a function that did not realize.
    if (pcie_aer_init(dev, PCI_ERR_VER, TQ_AER, PCI_ERR_SIZEOF, errp) < 0) {
        pcie_cap_remove_v2(dev);
        pci_bridge_exitfn(dev);
        return;
    }
    // The root registers lie inside the AER capability, so this can run only after pcie_aer_init
    // has succeeded.
    pcie_aer_root_init(dev);
}

// Mirrors tq_port_realize backwards: AER, then the Express capability, then the bridge under them.
void tq_port_exit(PCIDevice *dev)
{
    pcie_aer_exit(dev);
    pcie_cap_remove_v2(dev);
    pci_bridge_exitfn(dev);
}

void tq_port_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    // Sampled before the write: once pci_bridge_write_config has run, the configuration space
    // holds the new root command, and the root hook at the end needs the old one too.
    uint32_t root_cmd = pci_get_long(dev->config + TQ_AER + PCI_ERR_ROOT_COMMAND);
    // The bridge write goes first because it stores the value; the slot and AER hooks then act on
    // the updated registers.
    pci_bridge_write_config(dev, addr, val, len);
    pcie_cap_slot_write_config(dev, addr, val, len);
    pcie_aer_write_config(dev, addr, val, len);
    pcie_aer_root_write_config(dev, addr, val, len, root_cmd);
}

void tq_port_reset(Device *zdev)
{
    PCIDevice *dev = PCI_DEVICE(zdev);
    pci_bridge_reset(zdev);
    pcie_cap_deverr_reset(dev);
    pcie_cap_slot_reset(dev);
    pcie_aer_root_reset(dev);
}

void tq_port_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tq_port_realize;
    k->exit = tq_port_exit;
    k->config_write = tq_port_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x3420;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = 1;
    DEVICE_CLASS(klass)->reset = tq_port_reset;
}

// ---- tq-endpoint ----

void tq_ep_realize(PCIDevice *dev, Error **errp)
{
    // The cast holds because parent_obj is the first member of TqEndpoint and the type is
    // registered with TqEndpoint's size.
    auto *s = reinterpret_cast<TqEndpoint *>(dev);
    dev->config[PCI_INTERRUPT_PIN] = 1;
    if (pcie_cap_add_v2(dev, TQ_EXP, PCI_EXP_TYPE_ENDPOINT, 0, errp) < 0) {
        return;
    }
    pcie_cap_deverr_init(dev);
    pcie_cap_flr_init(dev);
    // With "aer" off the capability is not added at all. If adding it fails, the Express
    // capability is the one thing to take back.
    if (s->aer && pcie_aer_init(dev, PCI_ERR_VER, TQ_AER, PCI_ERR_SIZEOF, errp) < 0) {
        pcie_cap_remove_v2(dev);
    }
}

void tq_ep_exit(PCIDevice *dev)
{
    pcie_aer_exit(dev);
    pcie_cap_remove_v2(dev);
}

// The AER hook runs under the same "aer" test as in tq_ep_realize, since without the property
// there are no registers at TQ_AER to act on.
void tq_ep_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    pci_default_write_config(dev, addr, val, len);
    pcie_cap_flr_write_config(dev, addr, val, len);
    if (reinterpret_cast<TqEndpoint *>(dev)->aer) {
        pcie_aer_write_config(dev, addr, val, len);
    }
}

// The counter is not cleared here, so it keeps growing over the function's life and a test has to
// compare it with an earlier value.
void tq_ep_reset(Device *zdev)
{
    auto *s = reinterpret_cast<TqEndpoint *>(zdev);
    s->resets++;
    pcie_cap_deverr_reset(PCI_DEVICE(zdev));
}

const DeviceProperty tq_ep_props[] = {
    DEFINE_PROP_BOOL("aer", TqEndpoint, aer, true),
    DEFINE_PROP_UINT16("aer_log_max", PCIDevice, exp.aer_log.log_max, 8),
    DEFINE_PROP_END_OF_LIST(),
};

void tq_ep_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tq_ep_realize;
    k->exit = tq_ep_exit;
    k->config_write = tq_ep_write_config;
    k->vendor_id = 0x1234;
    k->device_id = 0x0e0e;
    k->class_id = PCI_CLASS_NETWORK_OTHER;
    DEVICE_CLASS(klass)->reset = tq_ep_reset;
    device_class_set_props(DEVICE_CLASS(klass), tq_ep_props);
}

const InterfaceRegistration express[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The root port adds no state, so it uses PCIExpressSlot's size; the endpoint needs room for aer
// and resets behind the PCIDevice.
const TypeRegistration tq_types[] = {
    {
        .name = TYPE_TQ_ROOT_PORT,
        .parent = TYPE_PCIE_SLOT,
        .instance_size = sizeof(PCIExpressSlot),
        .class_init = tq_port_class_init,
        .interfaces = express,
    },
    {
        .name = TYPE_TQ_ENDPOINT,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(TqEndpoint),
        .class_init = tq_ep_class_init,
        .interfaces = express,
    },
};

void tq_register_types()
{
    type_register_static_array(tq_types, ARRAY_SIZE(tq_types));
}

} // namespace

type_init(tq_register_types)
