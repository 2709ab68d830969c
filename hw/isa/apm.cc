// The power-management control (0xB2) and status (0xB3) ports.  A write of
// the control port is passed on to the owner's callback, which decides what
// it means (on the chipsets that have them, usually an SMI); the status
// port is a scratch byte between firmware and its SMI handler.
#include "util/osdep.h"

#include "hw/isa/apm.h"

#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "zom/object.h"

namespace {

void apm_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *apm = static_cast<APMState *>(opaque);
    if (addr & 1) {
        apm->apms = uint8_t(val);
        return;
    }
    apm->apmc = uint8_t(val);
    if (apm->callback) {
        apm->callback(apm->apmc, apm->arg);
    }
}

uint64_t apm_ioport_readb(void *opaque, hwaddr addr, unsigned size)
{
    auto *apm = static_cast<APMState *>(opaque);
    return (addr & 1) ? apm->apms : apm->apmc;
}

// Byte-wide ports: a wider access is split, low byte at 0xB2.
const MemoryRegionOps apm_ops = {
    .read = apm_ioport_readb,
    .write = apm_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

} // namespace

const VMStateDescription vmstate_apm = {
    .name = "APM State",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(apmc, APMState),
            VMSTATE_UINT8(apms, APMState),
            VMSTATE_END_OF_LIST(),
        },
};

void apm_init(PCIDevice *dev, APMState *apm, apm_ctrl_changed_t callback, void *arg)
{
    apm->callback = callback;
    apm->arg = arg;
    memory_region_init_io(&apm->io, OBJECT(dev), &apm_ops, apm, "apm-io", 2);
    memory_region_add_subregion_overlap(pci_address_space_io(dev), APM_CNT_IOPORT, &apm->io, 0);
}
