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

// The helpers over any PCI test machine (the plain one, or the one that
// records messages).
template <class Base> class PcieTestOf : public Base {
protected:
    // A root port at devfn with its bus numbers set (secondary = subordinate
    // = bus_nr).
    PCIDevice *add_root_port(int devfn, uint8_t bus_nr, uint16_t slot = 1)
    {
        PCIDevice *port = pci_create(this->bus, devfn, TYPE_TQ_ROOT_PORT);
        Error *err = nullptr;
        object_property_set_uint(OBJECT(port), slot, "slot", &err);
        EXPECT_EQ(err, nullptr);
        object_property_set_bool(OBJECT(port), true, "realized", &err);
        EXPECT_EQ(err, nullptr);
        this->set_bus_numbers(port, 0, bus_nr, bus_nr);
        return port;
    }
    uint16_t exp_word(PCIDevice *dev, uint32_t reg)
    {
        return static_cast<uint16_t>(this->cfg_read(dev, TQ_EXP + reg, 2));
    }
    uint32_t aer_long(PCIDevice *dev, uint32_t reg)
    {
        return this->cfg_read(dev, TQ_AER + reg, 4);
    }
    // The number of sink calls that raised a pin.
    static int raises()
    {
        int n = 0;
        for (auto [pin, level] : tp_sink_calls) {
            n += level != 0;
        }
        return n;
    }
};

using PcieTest = PcieTestOf<PciTest>;
