// The four views of one programmable-attribute segment.
#include "util/osdep.h"

#include "hw/pci-host/pam.h"

#include "zom/object.h"

// pam_init lays four aliases over one range of system memory, all disabled, and pam_update keeps
// one of them enabled according to the segment's register byte, remembering it in current.
void pam_init(Object *owner, MemoryRegion *ram, MemoryRegion *system, MemoryRegion *pci,
              PamRegion *pam, uint32_t start, uint32_t size)
{
    memory_region_init_alias(&pam->alias[PAM_ATTR_RW], owner, "pam-ram", ram, start, size);
    memory_region_init_alias(&pam->alias[PAM_ATTR_RO], owner, "pam-rom", ram, start, size);
    memory_region_set_readonly(&pam->alias[PAM_ATTR_RO], true);
    memory_region_init_alias(&pam->alias[PAM_ATTR_PCI], owner, "pam-pci", pci, start, size);
    memory_region_init_alias(&pam->alias[PAM_ATTR_WO], owner, "pam-pci", ram, start, size);

    memory_region_transaction_begin();
    for (int i = 0; i < 4; i++) {
        memory_region_set_enabled(&pam->alias[i], false);
        memory_region_add_subregion_overlap(system, start, &pam->alias[i], 1);
    }
    memory_region_transaction_commit();
    // A valid index even though nothing is enabled yet, so the first pam_update can switch it off
    // harmlessly.
    pam->current = 0;
}

void pam_update(PamRegion *pam, int idx, uint8_t val)
{
    g_assert(0 <= idx && idx <= 12);
    // Off before on: if the attribute has not changed, the same alias ends up enabled again.
    memory_region_set_enabled(&pam->alias[pam->current], false);
    pam->current = pam_attribute(idx, val);
    memory_region_set_enabled(&pam->alias[pam->current], true);
}
