// "pci-bridge" and "pci-bridge-seat": realize with and without the chassis
// number, the hot-plug controller and MSI, the capability chain, BAR 0 and
// the slot identification capability.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../pci/pci-fixture.h"
#include "hw/hotplug.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "take-error.h"
#include "util/rcu.h"

namespace {

// Puts a bridge into slot 4 of the inherited fixture's bus, sets its properties from text,
// realizes it and checks what configuration space and the device's fields then show. Tests start
// from create(), which returns null on failure and keeps the error in err_ for message() to read.
// capabilities() and find_cap() walk the capability list, so no test depends on fixed capability
// offsets. A test that wants MSI sets msi_supported before create(), because realizing decides
// which capabilities the bridge gets.
class PciBridgeDevTest : public PciTest {
protected:
    void TearDown() override
    {
        // The tests for missing MSI never set this flag themselves, so a value left at true would
        // break them.
        msi_supported = false;
        PciTest::TearDown();
    }

    // A bridge with the properties set; null with the error kept on failure.
    PCIDevice *create(const char *type, std::vector<std::pair<const char *, const char *>> props)
    {
        // The slot is fixed, so a second create() in one test works only if the first bridge has
        // left it.
        PCIDevice *dev = pci_create(bus, PCI_DEVFN(4, 0), type);
        for (auto [name, value] : props) {
            Error *perr = nullptr;
            // A value that does not parse fails the test but does not stop it: the realize below
            // still runs.
            object_property_parse(OBJECT(dev), value, name, &perr);
            EXPECT_EQ(take_error(perr), "") << name;
        }
        // An Error pointer must be null when passed on, so the error of an earlier create() goes
        // first.
        error_free(err_);
        err_ = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err_);
        // A failed realize has already unparented the device, so its pointer must not reach the
        // caller.
        return err_ ? nullptr : dev;
    }
    std::string message() { return err_ ? error_get_message(err_) : ""; }
    // The capability IDs in list order.
    std::vector<uint8_t> capabilities(PCIDevice *dev)
    {
        std::vector<uint8_t> ids;
        uint8_t next = static_cast<uint8_t>(cfg_read(dev, PCI_CAPABILITY_LIST, 1));
        // Offset 0 ends the list. The bound stops a chain that loops, and the 48 IDs then fail the
        // caller's comparison.
        while (next && ids.size() < 48) {
            ids.push_back(static_cast<uint8_t>(cfg_read(dev, next, 1)));
            next = static_cast<uint8_t>(cfg_read(dev, next + 1u, 1));
        }
        return ids;
    }
    uint8_t find_cap(PCIDevice *dev, uint8_t id)
    {
        uint8_t next = static_cast<uint8_t>(cfg_read(dev, PCI_CAPABILITY_LIST, 1));
        for (int n = 0; next && n < 48; ++n) {
            if (cfg_read(dev, next, 1) == id) {
                return next;
            }
            next = static_cast<uint8_t>(cfg_read(dev, next + 1u, 1));
        }
        // 0 can mean "not found" because it is the end mark and so never the offset of a
        // capability.
        return 0;
    }

    Error *err_ = nullptr;
};

TEST_F(PciBridgeDevTest, AChassisNumberIsRequired)
{
    EXPECT_EQ(create("pci-bridge", {}), nullptr);
    EXPECT_EQ(message(), "Bridge chassis not specified. Each bridge is required to be assigned a "
                         "unique chassis id > 0.");
    // Nothing is left on the bus.
    EXPECT_EQ(bus->devices[PCI_DEVFN(4, 0)], nullptr);
    // Only another create() would free the kept error, so a test that ends on a failure does it
    // itself.
    error_free(err_);
}

TEST_F(PciBridgeDevTest, WithMsiTheChainIsMsiSlotIdThenShpc)
{
    msi_supported = true;
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "1"}});
    ASSERT_NE(dev, nullptr) << message();
    EXPECT_EQ(capabilities(dev), (std::vector<uint8_t>{0x05, 0x04, 0x0c}));
    uint8_t slotid = find_cap(dev, 0x04);
    // Byte 2 is the expansion slot register: 0x20 sets the first-in-chassis bit and leaves the
    // slot count at 0. Byte 3 is the chassis number, here the property's 1.
    EXPECT_EQ(cfg_read(dev, slotid + 2u, 1), 0x20u);
    EXPECT_EQ(cfg_read(dev, slotid + 3u, 1), 1u);
    EXPECT_TRUE(msi_present(dev));
    EXPECT_EQ(dev->cap_present & (ZYVA_PCI_CAP_SHPC | ZYVA_PCI_CAP_SLOTID),
              ZYVA_PCI_CAP_SHPC | ZYVA_PCI_CAP_SLOTID);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);

    // Class 0x0604 is base class 06, a bridge, with subclass 04, PCI-to-PCI.
    struct {
        uint32_t reg;
        uint32_t value;
    } ids[] = {{PCI_VENDOR_ID, 0x1b36}, {PCI_DEVICE_ID, 0x0001}, {PCI_CLASS_DEVICE, 0x0604}};
    for (auto [reg, value] : ids) {
        EXPECT_EQ(cfg_read(dev, reg, 2), value) << reg;
    }
}

TEST_F(PciBridgeDevTest, TheSeatDiffersOnlyInItsDeviceId)
{
    PCIDevice *dev = create("pci-bridge-seat", {{"chassis_nr", "2"}});
    ASSERT_NE(dev, nullptr) << message();
    EXPECT_EQ(cfg_read(dev, PCI_DEVICE_ID, 2), 0x000au);
    EXPECT_EQ(std::string(DEVICE_GET_CLASS(dev)->desc), "Standard PCI Bridge (multiseat)");
    EXPECT_EQ(std::string(DEVICE_CLASS(object_class_by_name("pci-bridge"))->desc),
              "Standard PCI Bridge");
    EXPECT_NE(dev->shpc, nullptr);
}

TEST_F(PciBridgeDevTest, AutoMsiGoesWithoutItWhereMsiIsUnsupported)
{
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "1"}});
    ASSERT_NE(dev, nullptr) << message();
    EXPECT_FALSE(msi_present(dev));
    EXPECT_EQ(capabilities(dev), (std::vector<uint8_t>{0x04, 0x0c}));
}

TEST_F(PciBridgeDevTest, RequiredMsiFailsWithTheHint)
{
    EXPECT_EQ(create("pci-bridge", {{"chassis_nr", "1"}, {"msi", "on"}}), nullptr);
    ASSERT_NE(err_, nullptr);
    EXPECT_EQ(bus->devices[PCI_DEVFN(4, 0)], nullptr);
    ::testing::internal::CaptureStderr();
    error_report_err(err_);
    // error_report_err() has freed the error, and create() below would free it again through a
    // stale pointer.
    err_ = nullptr;
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("You have to use msi=auto (default) or msi=off with this machine "
                           "type.\n"),
              std::string::npos)
        << printed;
    // The same bridge realizes in the slot afterwards: the failure left nothing.
    EXPECT_NE(create("pci-bridge", {{"chassis_nr", "1"}}), nullptr) << message();
}

TEST_F(PciBridgeDevTest, WithoutShpcThereIsNoBarNoMsiAndNoHotPlug)
{
    msi_supported = true;
    // MSI is both supported and asked for here, so its absence below comes from shpc=off alone.
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "3"}, {"shpc", "off"}, {"msi", "on"}});
    ASSERT_NE(dev, nullptr) << message();
    EXPECT_EQ(capabilities(dev), (std::vector<uint8_t>{0x04}));
    EXPECT_EQ(dev->shpc, nullptr);
    // A BAR that exists keeps some of the ones written to it; one that was never registered reads
    // back 0.
    cfg_write(dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(dev, PCI_BASE_ADDRESS_0, 4), 0u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 0u);

    PCIBus *sec = &PCI_BRIDGE(dev)->sec_bus;
    PCIDevice *leaf = pci_create(sec, PCI_DEVFN(1, 0), TYPE_TP_BARE);
    DEVICE(leaf)->hotplugged = true;
    // Nothing handles the secondary bus: ask the bridge itself.
    Error *err = nullptr;
    hotplug_handler_plug(HOTPLUG_HANDLER(dev), DEVICE(leaf), &err);
    EXPECT_EQ(take_error(err), "standard hotplug controller has been disabled for this pci-bridge");
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(dev), DEVICE(leaf), &err);
    EXPECT_EQ(take_error(err), "standard hotplug controller has been disabled for this pci-bridge");
    object_unparent(OBJECT(leaf));
}

TEST_F(PciBridgeDevTest, BarZeroIs256BytesOf64BitMemory)
{
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "1"}});
    ASSERT_NE(dev, nullptr) << message();
    cfg_write(dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xffffffff, 4);
    // The low four bits, 0x4, mean 64-bit memory without prefetch. Clearing them leaves
    // 0xffffff00, whose two's complement is 0x100, or 256 bytes.
    EXPECT_EQ(cfg_read(dev, PCI_BASE_ADDRESS_0, 4), 0xffffff04u);
    EXPECT_EQ(cfg_read(dev, PCI_BASE_ADDRESS_0 + 4, 4), 0xffffffffu);
}

TEST_F(PciBridgeDevTest, TheGuestMayRenumberTheChassisAndAResetKeepsIt)
{
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "1"}});
    ASSERT_NE(dev, nullptr) << message();
    uint8_t slotid = find_cap(dev, 0x04);
    // This 16-bit write also reaches the chassis number, putting 0 there until the next line
    // writes 9. The slot register ignores its 0x3f and still reads 0x20 below.
    cfg_write(dev, slotid + 2u, 0x3f, 2);
    cfg_write(dev, slotid + 3u, 0x09, 1);
    DEVICE_GET_CLASS(dev)->reset(DEVICE(dev));
    EXPECT_EQ(cfg_read(dev, slotid + 2u, 1), 0x20u);
    EXPECT_EQ(cfg_read(dev, slotid + 3u, 1), 0x09u);
}

TEST_F(PciBridgeDevTest, UnrealizedAndRealizedAgainTheBridgeListsItsBusOnce)
{
    PCIDevice *dev = create("pci-bridge", {{"chassis_nr", "2"}});
    ASSERT_NE(dev, nullptr) << message();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        object_property_set_bool(OBJECT(dev), false, "realized", &error_abort);
        EXPECT_EQ(DEVICE(dev)->child_bus.first, nullptr);
        EXPECT_EQ(DEVICE(dev)->num_child_bus, 0);
        object_property_set_bool(OBJECT(dev), true, "realized", &error_abort);
        // One bus, listed once, whose list ends.
        Bus *first = DEVICE(dev)->child_bus.first;
        // This must be an ASSERT, since the next line dereferences the pointer.
        ASSERT_EQ(first, BUS(&PCI_BRIDGE(dev)->sec_bus));
        EXPECT_EQ(first->sibling.next, nullptr);
        EXPECT_EQ(DEVICE(dev)->num_child_bus, 1);
        int listed = 0;
        // A bus inserted twice could become its own sibling, so the count stops at 4 instead of
        // looping forever.
        for (PCIBus *b = bus->child.first; b && listed < 4; b = b->sibling.next) {
            listed += b == &PCI_BRIDGE(dev)->sec_bus;
        }
        EXPECT_EQ(listed, 1);
    }
    // The secondary bus still takes devices.
    PCIDevice *leaf = pci_create(&PCI_BRIDGE(dev)->sec_bus, PCI_DEVFN(1, 0), TYPE_TP_BARE);
    object_property_set_bool(OBJECT(leaf), true, "realized", &error_abort);
    EXPECT_EQ(PCI_BRIDGE(dev)->sec_bus.devices[PCI_DEVFN(1, 0)], leaf);
    // The leaf sits on the bridge's secondary bus, so it goes before the bridge.
    object_unparent(OBJECT(leaf));
    // Unrealizing left the freeing of the bridge's address spaces to RCU
    // callbacks: they run before the fixture's bus goes.
    object_unparent(OBJECT(dev));
    drain_call_rcu();
}

} // namespace
