// The PCI Express capability, the extended-capability list, the hot-plug
// slot of a root port and the chassis registry, through the configuration
// handlers.
#include "util/osdep.h"

#include "pcie-fixture.h"

#include "hw/hotplug.h"
#include "take-error.h"
#include "util/error.h"

namespace {

// The bus below a port, where the slot's devices are plugged.
PCIBus *sec_bus(PCIDevice *port)
{
    return pci_bridge_get_sec_bus(PCI_BRIDGE(port));
}

// ---- The capability ----

TEST_F(PcieTest, EndpointTypeDependsOnTheBus)
{
    PCIDevice *ep = add(TYPE_TQ_ENDPOINT, PCI_DEVFN(1, 0));
    ASSERT_NE(ep, nullptr) << last_error;
    EXPECT_EQ(pcie_cap_port_type(ep), PCI_EXP_TYPE_ENDPOINT);

    // An endpoint placed directly on an express root bus is integrated into the root complex, so
    // the same init call must choose the other type. Position 0 asks for a free offset, and 0x40
    // is the first one after the standard header.
    PCIBus *express_root = pci_register_root_bus(DEVICE(host), "tq-pcie.0", nullptr, nullptr,
                                                 nullptr, mem, io, 0, 0, TYPE_PCIE_BUS);
    PCIDevice *rc = pci_create(express_root, PCI_DEVFN(0, 0), TYPE_TP_PCIE_DEV);
    zdev_realize_or_exit(DEVICE(rc));
    ASSERT_EQ(pcie_endpoint_cap_init(rc, 0), 0x40);
    EXPECT_EQ(pcie_cap_port_type(rc), PCI_EXP_TYPE_RC_END);
}

// A capability version and the number of bytes it must occupy.
struct CapVersionCase {
    int version;
    uint8_t size;
};

class PcieCapVersion : public PcieTest, public ::testing::WithParamInterface<CapVersionCase> {};

TEST_P(PcieCapVersion, FillsTheRegisters)
{
    const CapVersionCase c = GetParam();
    PCIDevice *dev = add(TYPE_TP_PCIE_DEV, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    // Has to be set before the capability is added, because link status is filled in at that
    // moment.
    dev->cap_present |= ZYVA_PCIE_LNKSTA_DLLLA;
    Error *err = nullptr;
    int pos = c.version == 2 ? pcie_cap_add_v2(dev, 0x60, PCI_EXP_TYPE_DOWNSTREAM, 3, &err)
                             : pcie_cap_add_v1(dev, 0x60, PCI_EXP_TYPE_DOWNSTREAM, 3);
    ASSERT_EQ(pos, 0x60);
    EXPECT_EQ(cfg_read(dev, 0x60, 1), PCI_CAP_ID_EXP);
    // Type 6, a downstream port, in bits 4 to 7 gives 0x60; the version is in the low four bits.
    EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_FLAGS, 2), 0x60u | c.version);
    EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_DEVCAP, 4), PCI_EXP_DEVCAP_RBER);
    // Port number 3 in the top byte, L0s support (0x400), and a link of width 1 at speed 1 (0x11).
    EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_LNKCAP, 4), 0x03000411u);
    // Link active (0x2000) on top of the same width and speed. The compare mask is 0 here, so a
    // saved state may hold a different link status.
    EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_LNKSTA, 2), 0x2011u);
    EXPECT_EQ(dev->cmask[0x60 + PCI_EXP_LNKSTA], 0);
    // The capability occupies exactly its size.
    EXPECT_TRUE(dev->used[0x60 + c.size - 1]);
    EXPECT_FALSE(dev->used[0x60 + c.size]);
    if (c.version == 2) {
        // Extended format field and end-to-end TLP prefixes are announced (bits 20 and 21). Of
        // device control 2, only the prefix blocking bit can be written.
        EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_DEVCAP2, 4), 0x300000u);
        cfg_write(dev, 0x60 + PCI_EXP_DEVCTL2, 0xffff, 2);
        EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_DEVCTL2, 2), PCI_EXP_DEVCTL2_EETLPPB);
    }
    // Error reporting off: device control is read-only.
    cfg_write(dev, 0x60 + PCI_EXP_DEVCTL, 0xf, 2);
    EXPECT_EQ(cfg_read(dev, 0x60 + PCI_EXP_DEVCTL, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, PcieCapVersion,
                         ::testing::Values(CapVersionCase{1, PCI_EXP_VER1_SIZEOF},
                                           CapVersionCase{2, PCI_EXP_VER2_SIZEOF}));

// Of the byte 0xff written to device control, just the four error reporting enables stick. The
// status is then set directly in config, since a guest write can only clear these bits: 0x000f
// with 0x0005 written leaves 0x000a.
TEST_F(PcieTest, ErrorReportingMakesControlWritableAndStatusWriteOneToClear)
{
    PCIDevice *ep = add(TYPE_TQ_ENDPOINT, PCI_DEVFN(1, 0));
    ASSERT_NE(ep, nullptr);
    cfg_write(ep, TQ_EXP + PCI_EXP_DEVCTL, 0x00ff, 2);
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVCTL), 0x000f);
    pci_set_word(ep->config + TQ_EXP + PCI_EXP_DEVSTA, 0x000f);
    cfg_write(ep, TQ_EXP + PCI_EXP_DEVSTA, 0x0005, 2);
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVSTA), 0x000a);
}

TEST_F(PcieTest, FunctionLevelResetResetsAndReadsBackClear)
{
    PCIDevice *ep = add(TYPE_TQ_ENDPOINT, PCI_DEVFN(1, 0));
    ASSERT_NE(ep, nullptr);
    auto *s = reinterpret_cast<TqEndpoint *>(ep);
    EXPECT_TRUE(cfg_read(ep, TQ_EXP + PCI_EXP_DEVCAP, 4) & PCI_EXP_DEVCAP_FLR);
    cfg_write(ep, TQ_EXP + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_CERE, 2);
    // The counter is compared with its value just before the write, as the device may have been
    // reset earlier.
    int before = s->resets;
    cfg_write(ep, TQ_EXP + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR | PCI_EXP_DEVCTL_CERE, 2);
    EXPECT_EQ(s->resets, before + 1);
    // The reset cleared the enables too.
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVCTL), 0);
}

// Without the capability the query answers false instead of reading a register. The init call is
// what makes the control bit writable, so it must come before the write; reset clears the bit
// again.
TEST_F(PcieTest, AriForwarding)
{
    PCIDevice *dev = add(TYPE_TP_PCIE_DEV, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(pcie_cap_ari_forwarding_enabled(dev));
    Error *err = nullptr;
    ASSERT_GT(pcie_cap_add_v2(dev, 0, PCI_EXP_TYPE_DOWNSTREAM, 0, &err), 0);
    pcie_cap_ari_forwarding_init(dev);
    cfg_write(dev, dev->exp.exp_cap + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 2);
    EXPECT_TRUE(pcie_cap_ari_forwarding_enabled(dev));
    pcie_cap_ari_forwarding_reset(dev);
    EXPECT_FALSE(pcie_cap_ari_forwarding_enabled(dev));
}

TEST_F(PcieTest, IrqVectorLivesInTheCapabilitiesRegister)
{
    PCIDevice *ep = add(TYPE_TQ_ENDPOINT, PCI_DEVFN(1, 0));
    ASSERT_NE(ep, nullptr);
    pcie_cap_set_irq_vector(ep, 31);
    EXPECT_EQ(pcie_cap_irq_vector(ep), 31);
    // 31 in bits 9 to 13 is 0x3e00, and the low 0x02 is version 2 with type 0, an endpoint.
    // Setting the number must leave both of them alone.
    EXPECT_EQ(exp_word(ep, PCI_EXP_FLAGS), 0x3e02);
    EXPECT_EQ(pcie_cap_port_type(ep), PCI_EXP_TYPE_ENDPOINT);
}

// ---- Extended capabilities ----

TEST_F(PcieTest, ExtendedCapabilitiesChainInTheOrderAdded)
{
    PCIDevice *dev = add(TYPE_TP_PCIE_DEV, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(pcie_ext_cap_find(dev, PCI_EXT_CAP_ID_DSN), 0);
    pcie_serial_number_init(dev, 0x100, 0x1122334455667788ull);
    pcie_ats_init(dev, 0x110);

    // ID 3, version 1, and 0x110 as the next pointer, which was filled in when the ATS capability
    // was added behind it. The ATS header at 0x110 ends the list with a next pointer of 0. The
    // serial number is stored low half first.
    EXPECT_EQ(cfg_read(dev, 0x100, 4), 0x11010003u);
    EXPECT_EQ(cfg_read(dev, 0x104, 4), 0x55667788u);
    EXPECT_EQ(cfg_read(dev, 0x108, 4), 0x11223344u);
    EXPECT_EQ(cfg_read(dev, 0x110, 4), 0x0001000fu);
    EXPECT_EQ(pcie_ext_cap_find(dev, PCI_EXT_CAP_ID_DSN), 0x100);
    EXPECT_EQ(pcie_ext_cap_find(dev, PCI_EXT_CAP_ID_ATS), 0x110);
    EXPECT_EQ(pcie_ext_cap_find(dev, PCI_EXT_CAP_ID_ARI), 0);
    // Starts at a value no lookup would return, so that 0x100 must have been stored by the call.
    uint16_t prev = 0xffff;
    EXPECT_EQ(pcie_ext_cap_find_with_prev(dev, PCI_EXT_CAP_ID_ATS, &prev), 0x110);
    EXPECT_EQ(prev, 0x100);
    EXPECT_EQ(dev->exp.ats_cap_offset, 0x110);

    // Read-only except the ATS control word, and checked on load.
    cfg_write(dev, 0x104, 0xffffffff, 4);
    cfg_write(dev, 0x110, 0xffffffff, 4);
    cfg_write(dev, 0x114, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(dev, 0x104, 4), 0x55667788u);
    EXPECT_EQ(cfg_read(dev, 0x110, 4), 0x0001000fu);
    // The control word is the upper half of this long and keeps 0x800f of the ones written; the
    // capability word below it stays 0.
    EXPECT_EQ(cfg_read(dev, 0x114, 4), 0x800f0000u);
    EXPECT_EQ(dev->cmask[0x10b], 0xff);
}

TEST_F(PcieTest, AriCapabilityHoldsTheNextFunction)
{
    PCIDevice *dev = add(TYPE_TP_PCIE_DEV, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    pcie_ari_init(dev, 0x100, 5);
    EXPECT_EQ(cfg_read(dev, 0x100, 4), 0x0001000eu);
    // The next function number is in bits 8 to 15, so function 5 reads as 0x500.
    EXPECT_EQ(cfg_read(dev, 0x104, 4), 0x500u);
}

// ---- The slot ----

TEST_F(PcieTest, SlotInitLayout)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1, 7);
    // Slot implemented (0x100), type 4 for a root port, version 2.
    EXPECT_EQ(exp_word(port, PCI_EXP_FLAGS), 0x0142);
    // The slot number starts at bit 19. The rest announces the button, power controller, both
    // indicators, surprise and hot-plug support, and the interlock.
    EXPECT_EQ(cfg_read(port, TQ_EXP + PCI_EXP_SLTCAP, 4), (7u << 19) | 0x2007b);
    // Indicators off, power on (nothing below is not checked at init).
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTCTL) & 0x7c0, 0x3c0);
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, 0xffff, 2);
    // Interlock control reads back clear; the rest is the writable set.
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTCTL), 0x07f9);
    EXPECT_EQ(sec_bus(port)->zbus.hotplug_handler, OBJECT(port));
}

// Each write of the control bit flips the lock: the first locks the slot and the second unlocks
// it.
TEST_F(PcieTest, InterlockControlTogglesTheInterlockStatus)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    for (int i = 1; i <= 2; i++) {
        cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_EIC, 2);
        EXPECT_EQ(exp_word(port, PCI_EXP_SLTCTL) & PCI_EXP_SLTCTL_EIC, 0);
        EXPECT_EQ((exp_word(port, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_EIS) != 0, i == 1) << i;
    }
    // Every command completes.
    EXPECT_TRUE(exp_word(port, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_CC);
}

// A device present from the start sets presence detect alone, with no change event or button press
// for the guest to handle.
TEST_F(PcieTest, ColdPluggedDeviceIsOnlyPresent)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    ASSERT_NE(add(TYPE_TQ_ENDPOINT, 0, sec_bus(port)), nullptr) << last_error;
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA), PCI_EXP_SLTSTA_PDS);
}

// Marks the device as hot-plugged before it is realized, because realizing it is what calls the
// slot's plug handler. The multifunction flag must be set on function 0 when another function is
// already in the slot.
PCIDevice *hot_add(PcieTest *, PCIBus *bus, int devfn, bool multifunction = false)
{
    PCIDevice *dev = pci_create_multifunction(bus, devfn, multifunction, TYPE_TQ_ENDPOINT);
    DEVICE(dev)->hotplugged = 1;
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    EXPECT_EQ(take_error(err), "");
    return dev;
}

TEST_F(PcieTest, HotPlugRaisesOneInterruptPerEvent)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL,
              PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE, 2);
    // Clear the command-completed status of that write.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC, 2);
    tp_sink_calls.clear();

    // Function 1 first: nothing until function 0 arrives.
    hot_add(this, sec_bus(port), PCI_DEVFN(0, 1));
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA), 0);
    hot_add(this, sec_bus(port), PCI_DEVFN(0, 0), true);
    // Presence change and button press arrive together, and both are enabled, yet the pin is
    // raised once.
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA),
              PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    EXPECT_EQ(raises(), 1);

    // A second event while the first is pending raises nothing.
    pcie_cap_slot_push_button(port);
    EXPECT_EQ(raises(), 1);

    // The guest acknowledges: the pin goes low; a new event raises again.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP, 2);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 0);
    pcie_cap_slot_push_button(port);
    EXPECT_EQ(raises(), 2);
}

TEST_F(PcieTest, GuestPowerOffEjectsTheDevice)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    PCIDevice *ep = hot_add(this, sec_bus(port), 0);
    ASSERT_EQ(sec_bus(port)->devices[0], ep);
    // Acknowledges the events of the hot-add, so that the button bit seen later comes from the
    // unplug request.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTSTA, 0xffff, 2);

    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(port), DEVICE(ep), &err);
    EXPECT_EQ(take_error(err), "");
    // Only the attention button: the guest decides.
    EXPECT_EQ(sec_bus(port)->devices[0], ep);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA), PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_ABP);

    // Switching power and its indicator off is the guest's consent, and the device leaves the bus
    // during this write. Presence is now clear with its change event set, while the button bit
    // remains because the guest has not cleared it.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC_OFF, 2);
    EXPECT_EQ(sec_bus(port)->devices[0], nullptr);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA),
              PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_ABP);
}

// The device is added before the lock, since a plug into a locked slot is refused. The plug
// handler is then called directly for the device already there, which is enough to reach the lock
// check.
TEST_F(PcieTest, LockedSlotRefusesPlugAndUnplug)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    PCIDevice *ep = hot_add(this, sec_bus(port), 0);
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_EIC, 2);
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(port), DEVICE(ep), &err);
    EXPECT_EQ(take_error(err), "slot is electromechanically locked: Device or resource busy");
    hotplug_handler_plug(HOTPLUG_HANDLER(port), DEVICE(ep), &err);
    EXPECT_EQ(take_error(err), "slot is electromechanically locked: Device or resource busy");
}

// The guest has not been told about the slot while function 0 is absent, so there is nobody to
// ask: the function is removed at once, without a button event.
TEST_F(PcieTest, UnplugOfAnIncompleteMultifunctionAddIsImmediate)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    PCIDevice *fn1 = hot_add(this, sec_bus(port), PCI_DEVFN(0, 1));
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(port), DEVICE(fn1), &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(sec_bus(port)->devices[PCI_DEVFN(0, 1)], nullptr);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA), 0);
}

// An empty slot is reset to power off (PCC set) with both indicators off; an occupied one gets
// power and its indicator on.
TEST_F(PcieTest, SlotResetPowersByPresence)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    pcie_cap_slot_reset(port);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTCTL), PCI_EXP_SLTCTL_AIC_OFF | PCI_EXP_SLTCTL_PIC_OFF |
                                                  PCI_EXP_SLTCTL_PCC);
    ASSERT_NE(add(TYPE_TQ_ENDPOINT, 0, sec_bus(port)), nullptr);
    // Sets the enables with power on and both indicators off. Power must not be switched off here,
    // as that would eject the endpoint. The reset then has to drop the enables, light the power
    // indicator and clear the command-completed event.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, 0x3f9, 2);
    pcie_cap_slot_reset(port);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTCTL), PCI_EXP_SLTCTL_AIC_OFF | PCI_EXP_SLTCTL_PIC_ON);
    EXPECT_EQ(exp_word(port, PCI_EXP_SLTSTA), PCI_EXP_SLTSTA_PDS);
}

// 0xfa0 covers master abort mode, fast back-to-back and the discard timer bits, which belong to
// conventional PCI and stay 0 on an express port.
TEST_F(PcieTest, PortRegistersAreReadOnlyWhereThePortHasNothing)
{
    PCIDevice *port = add_root_port(PCI_DEVFN(3, 0), 1);
    cfg_write(port, PCI_BRIDGE_CONTROL, 0xffff, 2);
    EXPECT_EQ(cfg_read(port, PCI_BRIDGE_CONTROL, 2) & 0xfa0, 0u);
}

// ---- Chassis registry ----

TEST(PcieChassis, AddFindAndDelete)
{
    // The registry hands back the very pointer it was given, so a slot on the stack must be taken
    // out again before it goes out of scope.
    PCIExpressSlot a{}, b{}, c{};
    a.chassis = b.chassis = 200;
    a.slot = 300;
    b.slot = 300;
    c.chassis = 201;
    EXPECT_EQ(pcie_chassis_add_slot(&a), -ENODEV);
    pcie_chassis_create(200);
    // Creating the same chassis twice is harmless; a slot can still be added once and found.
    pcie_chassis_create(200);
    EXPECT_EQ(pcie_chassis_add_slot(&a), 0);
    EXPECT_EQ(pcie_chassis_add_slot(&b), -EBUSY);
    EXPECT_EQ(pcie_chassis_find_slot(200, 300), &a);
    // Slot numbers are matched on all 16 bits.
    EXPECT_EQ(pcie_chassis_find_slot(200, 300 & 0xff), nullptr);
    EXPECT_EQ(pcie_chassis_add_slot(&c), -ENODEV);
    pcie_chassis_del_slot(&a);
    EXPECT_EQ(pcie_chassis_find_slot(200, 300), nullptr);
}

} // namespace
