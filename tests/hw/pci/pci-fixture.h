// A small PCI machine for the PCI core's tests: a host bridge whose root
// bus has its own memory and I/O regions and an interrupt sink that
// records every call, plus a few function types.
//
// "tp-dev": a conventional function with INTA#, a 4 KiB memory BAR 0, an
// 8-byte I/O BAR 1, a 1 MiB 64-bit prefetchable BAR 2 and a 2 KiB ROM BAR.
// "tp-pcie-dev": the same as a PCI Express function.
// "tp-bare": a conventional function with no BARs and no pin.
// "tp-bridge": a type-1 function that owns a secondary bus with the
// standard swizzle; the bus shares the root bus's regions.
// "tp-nic": a user-creatable network function with a "mac" property.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "net/net.h"
#include "hw/core/zdev-test.h"

#define TYPE_TP_HOST "tp-host"
#define TYPE_TP_DEV "tp-dev"
#define TYPE_TP_PCIE_DEV "tp-pcie-dev"
#define TYPE_TP_BARE "tp-bare"
#define TYPE_TP_BRIDGE "tp-bridge"
#define TYPE_TP_NIC "tp-nic"

struct TpDev {
    PCIDevice parent_obj;
    MemoryRegion mmio;
    MemoryRegion io;
    MemoryRegion mmio64;
    MemoryRegion rom_bar;
    MacAddr mac;
};

struct TpBridge {
    PCIDevice parent_obj;
    PCIBus sec_bus;
};

#define TP_DEV(obj) OBJECT_CHECK(TpDev, (obj), TYPE_TP_DEV)

// What BAR regions of "tp-dev" answer to a read: a tag per region plus
// the offset.
inline constexpr uint64_t TP_MMIO_TAG = 0x11000000;
inline constexpr uint64_t TP_IO_TAG = 0x2200;
inline constexpr uint64_t TP_MMIO64_TAG = 0x33000000;
inline constexpr uint64_t TP_ROM_TAG = 0x44000000;

// The operations of those regions: a read answers the region's opaque (its
// tag) plus the offset; a write is ignored.
extern const MemoryRegionOps tp_tag_ops;

// One machine per test: the host bridge, its root bus (4 pins, map_irq
// the identity) and address spaces over the bus's regions.
class PciTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A function of the type on bus (the root bus when null), realized;
    // null with the error's message in last_error when realize fails.
    PCIDevice *add(const char *type, int devfn, PCIBus *bus = nullptr, bool multifunction = false);
    // The same, with a property set before realize.
    PCIDevice *add_with(const char *type, int devfn, const char *prop, const char *value,
                        PCIBus *bus = nullptr);
    // Gives a "tp-bridge" its primary, secondary and subordinate numbers.
    void set_bus_numbers(PCIDevice *bridge, uint8_t primary, uint8_t secondary,
                         uint8_t subordinate);
    PCIBus *secondary_bus(PCIDevice *bridge);

    uint32_t cfg_read(PCIDevice *dev, uint32_t offset, int len)
    {
        return dev->config_read(dev, offset, len);
    }
    void cfg_write(PCIDevice *dev, uint32_t offset, uint32_t value, int len)
    {
        dev->config_write(dev, offset, value, len);
    }
    // A read of the bus's memory or I/O space (all ones where nothing is).
    uint32_t mem_read(uint64_t addr);
    uint32_t io_read(uint64_t addr);

    PCIHostBridge *host = nullptr;
    PCIBus *bus = nullptr;
    MemoryRegion *mem = nullptr;
    MemoryRegion *io = nullptr;
    // On the heap and never freed: their destruction finishes on the RCU
    // thread after the test object is gone.
    AddressSpace *mem_as = nullptr;
    AddressSpace *io_as = nullptr;
    std::string last_error;
};

// Calls of the root bus's sink: (pin, level), oldest first.
extern std::vector<std::pair<int, int>> tp_sink_calls;

// Runs the machine-creation-done notifiers once per process: from then on
// every new function gets its "bus master" alias at once.
void tp_machine_done();
