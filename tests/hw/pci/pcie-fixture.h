// PCI Express functions for the tests of the PCI Express capability, slots
// and error reporting, on the machine of pci-fixture.h.
//
// "tq-root-port": a "pcie-slot" root port with INTA#: version-2 capability
// at 0x40, error reporting, root control, a slot, AER at 0x100 with the
// root registers; its configuration write runs the bridge, slot and AER
// hooks and its reset the slot and root resets.
// "tq-endpoint": an endpoint with INTA#: capability at 0x40 with error
// reporting and function-level reset, AER at 0x100 ("aer" property, on by
// default, with queue length "aer_log_max", default 8).
#pragma once

#include "pci-fixture.h"

#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"

#define TYPE_TQ_ROOT_PORT "tq-root-port"
#define TYPE_TQ_ENDPOINT "tq-endpoint"

inline constexpr uint8_t TQ_EXP = 0x40;
inline constexpr uint16_t TQ_AER = 0x100;

struct TqEndpoint {
    PCIDevice parent_obj;
    bool aer;
    // Resets seen by the function (function-level reset included).
    int resets;
};

class PcieTest : public PciTest {
protected:
    // A root port at devfn with its bus numbers set (secondary = subordinate
    // = bus_nr).
    PCIDevice *add_root_port(int devfn, uint8_t bus_nr, uint16_t slot = 1);

    uint16_t exp_word(PCIDevice *dev, uint32_t reg)
    {
        return static_cast<uint16_t>(cfg_read(dev, TQ_EXP + reg, 2));
    }
    uint32_t aer_long(PCIDevice *dev, uint32_t reg)
    {
        return cfg_read(dev, TQ_AER + reg, 4);
    }
    // The number of sink calls that raised a pin.
    static int raises();
};
