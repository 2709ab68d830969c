// The slot devices of the PC DSDT on a small PCI bus: empty slots of a
// hot-plug bus, hot-pluggable functions, VGA and ISA-bridge functions, a
// cold-plugged bridge nesting its own slots, and the notify methods, read
// back by acpica's disassembler.
#include "util/osdep.h"

#include <string>

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include "hw/acpi/acpi-fixture.h"
#include "hw/pci/pci-fixture.h"
#include "hw/pci/pci_regs.h"
#include "zom/object.h"

namespace {

class PciSlotsTest : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        root_ = aml_allocator_begin();
    }
    void TearDown() override
    {
        aml_allocator_end();
        PciTest::TearDown();
    }

    // Scope \_SB.PCI0 with the hot-plug helpers the slots call, the slots
    // of the root bus, as an SSDT; disassembled without comments and
    // blanks.
    std::string slots(AcpiBridgeHotplug bridge_hotplug)
    {
        Aml *sb = aml_scope("\\_SB");
        Aml *pci0 = aml_device("PCI0");
        piix4_pcihp_aml(pci0);
        build_append_pci_bus_devices(pci0, bus, bridge_hotplug);
        aml_append(sb, pci0);
        aml_append(root_, sb);

        asl_ = acpi_oracle::clean_disassembly(acpi_oracle::linked_ssdt(root_));
        return acpi_oracle::without_blanks(asl_);
    }

    // Functions in slots 1 (plain), 4 (ISA bridge) and 5 (VGA).
    void populate()
    {
        ASSERT_NE(add(TYPE_TP_DEV, 1 << 3), nullptr) << last_error;
        PCIDevice *isa = add(TYPE_TP_BARE, 4 << 3);
        ASSERT_NE(isa, nullptr) << last_error;
        pci_set_word(isa->config + PCI_CLASS_DEVICE, 0x0601);
        PCIDevice *vga = add(TYPE_TP_BARE, 5 << 3);
        ASSERT_NE(vga, nullptr) << last_error;
        pci_set_word(vga->config + PCI_CLASS_DEVICE, 0x0300);
    }

    Aml *root_ = nullptr;
    std::string asl_;
    uint32_t bsel_ = 0;
};

TEST_F(PciSlotsTest, HotplugBusDescribesEverySlot)
{
    object_property_add_uint32_ptr(OBJECT(bus), "acpi-pcihp-bsel", &bsel_, &error_abort);
    populate();
    const std::string asl = slots(AcpiBridgeHotplug::On);
    for (const char *want : {
             "Name(BSEL,Zero)",
             // An empty slot of a hot-plug bus can still take a device.
             "Device(S18){Name(_SUN,0x03)Name(_ADR,0x00030000)Method(_EJ0,1,NotSerialized)"
             "{PCEJ(BSEL,_SUN)}}",
             "Device(S08){Name(_ADR,0x00010000)Name(_SUN,One)Method(_EJ0,1,NotSerialized)"
             "{PCEJ(BSEL,_SUN)}}",
             "Device(S28){Name(_ADR,0x00050000)Method(_S1D,0,NotSerialized){Return(Zero)}"
             "Method(_S2D,0,NotSerialized){Return(Zero)}Method(_S3D,0,NotSerialized)"
             "{Return(Zero)}}",
             "If((Arg0&0x08)){Notify(S18,Arg1)}",
             "If((Arg0&0x02)){Notify(S08,Arg1)}",
             "Method(PCNT,0,NotSerialized){BNUM=ZeroDVNT(PCIU,One)DVNT(PCID,0x03)}",
         }) {
        EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
    }
    // The ISA bridge gets no object, the VGA function no eject.
    EXPECT_EQ(asl.find("Device(S20)"), std::string::npos) << asl_;
    EXPECT_EQ(asl.find("Notify(S28"), std::string::npos) << asl_;
}

TEST_F(PciSlotsTest, WithoutSelectorOnlyPresentFunctionsAppear)
{
    populate();
    const std::string asl = slots(AcpiBridgeHotplug::On);
    EXPECT_NE(asl.find("Device(S08){Name(_ADR,0x00010000)}"), std::string::npos) << asl_;
    EXPECT_EQ(asl.find("Device(S18)"), std::string::npos) << asl_;
    EXPECT_EQ(asl.find("BSEL,"), std::string::npos) << asl_;
    EXPECT_EQ(asl.find("DVNT"), std::string::npos) << asl_;
    EXPECT_NE(asl.find("Method(PCNT,0,NotSerialized){}"), std::string::npos) << asl_;
}

TEST_F(PciSlotsTest, ColdPluggedBridgeNestsItsSlots)
{
    PCIDevice *bridge = add_with("pci-bridge", 6 << 3, "chassis_nr", "1");
    ASSERT_NE(bridge, nullptr) << last_error;
    ASSERT_NE(add(TYPE_TP_DEV, 2 << 3, secondary_bus(bridge)), nullptr) << last_error;
    const std::string on = slots(AcpiBridgeHotplug::On);
    EXPECT_NE(on.find("Device(S30){Name(_ADR,0x00060000)Device(S10){Name(_ADR,0x00020000)}"
                      "Method(PCNT,0,NotSerialized){}}"),
              std::string::npos)
        << asl_;
    EXPECT_NE(on.find("Method(PCNT,0,NotSerialized){^S30.PCNT()}"), std::string::npos) << asl_;
}

TEST_F(PciSlotsTest, BridgeHotplugOffLeavesTheBridgeOpaque)
{
    PCIDevice *bridge = add_with("pci-bridge", 6 << 3, "chassis_nr", "1");
    ASSERT_NE(bridge, nullptr) << last_error;
    ASSERT_NE(add(TYPE_TP_DEV, 2 << 3, secondary_bus(bridge)), nullptr) << last_error;
    const std::string off = slots(AcpiBridgeHotplug::Off);
    EXPECT_NE(off.find("Device(S30){Name(_ADR,0x00060000)}"), std::string::npos) << asl_;
    EXPECT_EQ(off.find("S30.PCNT"), std::string::npos) << asl_;
}

} // namespace
