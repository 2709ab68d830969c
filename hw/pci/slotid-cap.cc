// The slot identification capability.
#include "util/osdep.h"

#include <cerrno>

#include "hw/pci/slotid_cap.h"
#include "hw/pci/pci_regs.h"
#include "util/error.h"

namespace {

constexpr uint8_t SLOTID_CAP_LENGTH = 4;
constexpr unsigned SLOTID_EXP_SLOTS = 2;
constexpr unsigned SLOTID_CHASSIS = 3;
// Every bridge is the first in its chassis.
constexpr uint8_t SLOTID_FIRST_IN_CHASSIS = 0x20;
constexpr int SLOTID_NSLOTS_MAX = 0x1f;

} // namespace

int slotid_cap_init(PCIDevice *d, int nslots, uint8_t chassis, unsigned offset, Error **errp)
{
    if (!chassis) {
        error_set_generic(errp, "Bridge chassis not specified. Each bridge is required to be "
                                "assigned a unique chassis id > 0.");
        return -EINVAL;
    }
    if (nslots < 0 || nslots > SLOTID_NSLOTS_MAX) {
        // A programming error of the caller; no message for the user.
        return -EINVAL;
    }

    int cap = pci_add_capability(d, PCI_CAP_ID_SLOTID, static_cast<uint8_t>(offset),
                                 SLOTID_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    d->config[cap + SLOTID_EXP_SLOTS] = static_cast<uint8_t>(SLOTID_FIRST_IN_CHASSIS | nslots);
    d->cmask[cap + SLOTID_EXP_SLOTS] = 0xff;
    // The guest may renumber the chassis; a reset keeps its number.
    d->config[cap + SLOTID_CHASSIS] = chassis;
    d->wmask[cap + SLOTID_CHASSIS] = 0xff;
    d->cap_present |= ZYVA_PCI_CAP_SLOTID;
    return 0;
}

void slotid_cap_cleanup(PCIDevice *d)
{
    d->cap_present &= ~ZYVA_PCI_CAP_SLOTID;
}
