// "ICH9 SMB": the PM SMBus register block as a PCI function.
#include "util/osdep.h"

#include "hw/i2c/ich9_smbus.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Presents the PM SMBus register block as a PCI function: realize sets up the SMBus and offers its
// registers as an I/O BAR, and the config-write hook switches that region on or off as the guest
// changes the host configuration byte. ich9_smb_init creates the function on a given bus and
// returns the I2C bus inside it to the caller. The hooks reach the shared ICH9SMBState through the
// checked cast ich9_smb.
ICH9SMBState *ich9_smb(PCIDevice *d)
{
    return OBJECT_CHECK(ICH9SMBState, d, TYPE_ICH9_SMB_DEVICE);
}

const VMStateField vmstate_ich9_smbus_fields[] = {
    VMSTATE_PCI_DEVICE(dev, ICH9SMBState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ich9_smbus = {
    .name = "ich9_smb",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ich9_smbus_fields,
};

void ich9_smbus_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    ICH9SMBState *s = ich9_smb(d);
    // The default handler runs first, because the test below reads the host configuration byte
    // back from config, where the write has to have arrived.
    pci_default_write_config(d, address, val, len);
    // True when the written bytes include the host configuration byte: a 4-byte write starting two
    // bytes before it does, a 2-byte write there does not.
    if (address <= ICH9_SMB_HOSTC && ICH9_SMB_HOSTC < address + static_cast<uint32_t>(len)) {
        uint8_t hostc = d->config[ICH9_SMB_HOSTC];
        // The guest's registers answer in SMBus mode only.
        memory_region_set_enabled(&s->smb.io, (hostc & ICH9_SMB_HOSTC_HST_EN) &&
                                                  !(hostc & ICH9_SMB_HOSTC_I2C_EN));
    }
}

void ich9_smbus_realize(PCIDevice *d, Error **errp)
{
    ICH9SMBState *s = ich9_smb(d);
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    d->config[ICH9_SMB_HOSTC] = 0;
    // The block is initialised before the BAR is registered, since the BAR hands out s->smb.io.
    pm_smbus_init(DEVICE(d), &s->smb);
    pci_register_bar(d, ICH9_SMB_SMB_BASE_BAR, PCI_BASE_ADDRESS_SPACE_IO, &s->smb.io);
}

void ich9_smb_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x8086;
    k->device_id = 0x2930;
    k->revision = 0x02;
    k->class_id = PCI_CLASS_SERIAL_SMBUS;
    k->realize = ich9_smbus_realize;
    k->config_write = ich9_smbus_write_config;
    dc->vmsd = &vmstate_ich9_smbus;
    dc->desc = "ICH9 SMBUS Bridge";
    // Part of the southbridge, created by the board.
    dc->user_creatable = false;
}

const InterfaceRegistration ich9_smb_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration ich9_smb_info = {
    .name = TYPE_ICH9_SMB_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(ICH9SMBState),
    .class_init = ich9_smb_class_init,
    .interfaces = ich9_smb_interfaces,
};

void ich9_smb_register()
{
    type_register_static(&ich9_smb_info);
}

} // namespace

type_init(ich9_smb_register)

I2CBus *ich9_smb_init(PCIBus *bus, int devfn, uint32_t smb_io_base)
{
    (void)smb_io_base;
    PCIDevice *d = pci_create_simple_multifunction(bus, devfn, true, TYPE_ICH9_SMB_DEVICE);
    return ich9_smb(d)->smb.smbus;
}
