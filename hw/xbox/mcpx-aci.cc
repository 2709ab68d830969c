// The Xbox's audio codec interface (include/hw/xbox/mcpx-aci.h): a PCI
// shell around the AC'97 core that the console's audio driver programs.
#include "util/osdep.h"

#include "hw/xbox/mcpx-aci.h"

#include "exec/memory.h"
#include "hw/audio/ac97.h"
#include "hw/xbox/xbox-pci.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Presents the AC'97 core as a PCI function: the core handles the register accesses, and this code
// places its two tables in the guest's address spaces. Realize maps them into one memory BAR and
// aliases each as an I/O BAR, so either route reaches the same core state. Reset and the core's
// part of migration are left to the core, while exit also undoes the mapping made by realize.
struct MCPXACIState {
    PCIDevice dev;
    AC97LinkState aci;
    MemoryRegion mmio;
    // The I/O BARs show the core's two tables again.
    MemoryRegion nam_io;
    MemoryRegion nabm_io;
};

MCPXACIState *mcpx_aci(void *obj)
{
    return OBJECT_CHECK(MCPXACIState, obj, TYPE_MCPX_ACI);
}

void mcpx_aci_realize(PCIDevice *dev, Error **errp)
{
    MCPXACIState *s = mcpx_aci(dev);
    // Pin 1 is INTA#; a zero here would tell the guest that the function has no interrupt.
    dev->config[PCI_INTERRUPT_PIN] = 1;

    // The callbacks belong to the core, so their opaque pointer is the embedded link state, not
    // the PCI device.
    memory_region_init_io(&s->aci.io_nam, OBJECT(dev), &ac97_io_nam_ops, &s->aci, "mcpx-aci-nam",
                          MCPX_ACI_NAM_BYTES);
    memory_region_init_io(&s->aci.io_nabm, OBJECT(dev), &ac97_io_nabm_ops, &s->aci, "mcpx-aci-nabm",
                          MCPX_ACI_NABM_BYTES);
    // A plain container without callbacks: accesses are answered by the tables placed in it.
    memory_region_init(&s->mmio, OBJECT(dev), "mcpx-aci-mmio", MCPX_ACI_MMIO_BYTES);
    memory_region_add_subregion(&s->mmio, 0, &s->aci.io_nam);
    memory_region_add_subregion(&s->mmio, MCPX_ACI_NABM_OFFSET, &s->aci.io_nabm);
    // A region can sit in only one container, and the tables are already in the memory BAR, so the
    // I/O BARs get aliases.
    memory_region_init_alias(&s->nam_io, OBJECT(dev), "mcpx-aci-nam-io", &s->aci.io_nam, 0,
                             MCPX_ACI_NAM_BYTES);
    memory_region_init_alias(&s->nabm_io, OBJECT(dev), "mcpx-aci-nabm-io", &s->aci.io_nabm, 0,
                             MCPX_ACI_NABM_BYTES);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->nam_io);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->nabm_io);
    pci_register_bar(dev, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);

    ac97_common_init(&s->aci, dev, pci_get_address_space(dev));
}

// Board devices are not unplugged, but a test's board goes away.  The
// tables leave the memory BAR: mapped there they hold references to
// the function itself, which would then never be freed.
void mcpx_aci_exit(PCIDevice *dev)
{
    MCPXACIState *s = mcpx_aci(dev);
    ac97_common_exit(&s->aci);
    memory_region_del_subregion(&s->mmio, &s->aci.io_nam);
    memory_region_del_subregion(&s->mmio, &s->aci.io_nabm);
}

// Only the core is reset here; the regions built at realize stay in place.
void mcpx_aci_reset(Device *dev)
{
    ac97_on_reset(&mcpx_aci(dev)->aci);
}

// The memory regions are not saved, since realize builds them again on the receiving side before
// the state loads.
const VMStateField vmstate_mcpx_aci_fields[] = {
    VMSTATE_PCI_DEVICE(dev, MCPXACIState),
    VMSTATE_STRUCT(aci, MCPXACIState, 1, vmstate_ac97_link, AC97LinkState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_mcpx_aci = {
    .name = "mcpx-aci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_mcpx_aci_fields,
};

void mcpx_aci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = mcpx_aci_realize;
    k->exit = mcpx_aci_exit;
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_MCPX_ACI;
    k->revision = MCPX_ACI_REVISION;
    k->class_id = 0x0401;
    dc->categories |= 1ul << DEVICE_CATEGORY_SOUND;
    dc->desc = "MCPX audio codec interface";
    dc->reset = mcpx_aci_reset;
    dc->vmsd = &vmstate_mcpx_aci;
    // Part of the board.
    dc->user_creatable = false;
}

// The empty entry ends the list.
const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration mcpx_aci_type = {
    .name = TYPE_MCPX_ACI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(MCPXACIState),
    .class_init = mcpx_aci_class_init,
    .interfaces = conventional_pci,
};

void mcpx_aci_register_types()
{
    type_register_static(&mcpx_aci_type);
}

} // namespace

type_init(mcpx_aci_register_types)
