// The EHCI controller core and its PCI variants: registers after reset,
// the interrupt-free frame counting of an idle controller, root ports
// with reset and enable, the ICH9 arrangement with its UHCI companions
// and the hand-over of ports by the owner bit, the companion registration
// errors and the variants' PCI identities.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/usb/hcd-uhci.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "usb-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

// Exercises an EHCI controller as a guest would: config writes place its registers at a fixed
// address, and memory accesses then read and change them. A test first builds either the ICH9
// group or a standalone controller, and stores it in the fixture, since mapping, register access
// and plugging all go through that pointer. Time stands still unless a test warps the virtual
// clock, and deferred work runs when the test polls for it. Results are read back from registers,
// from the companions' port state, from the attached devices and from the recorded interrupt
// calls.
constexpr hwaddr BAR = 0xe0000000;
// The operational registers follow the capability block, whose length byte at BAR + 0 reads 0x20.
constexpr hwaddr OPREG = BAR + 0x20;
// One 32-bit register per port, so the port named "1" is at PORTSC, "2" at PORTSC + 4 and "3" at
// PORTSC + 8.
constexpr hwaddr PORTSC = OPREG + 0x44;

class EhciRig : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        timer_clock_init();
        runstate_set(RUN_STATE_RUNNING);
        tp_machine_done();
        // Scripted test devices reach the script through this global pointer, so it has to point
        // at the current fixture before a test plugs one.
        usb_test_script = &script;
    }
    void TearDown() override
    {
        // Going down from the highest devfn removes the EHCI before its companions: in slot 0x1D
        // function 7 is devfn 239 and functions 0-2 are 232-234. The base TearDown comes
        // afterwards because the loop still needs the bus.
        for (int devfn = PCI_DEVFN_MAX - 1; devfn >= 0; devfn--) {
            if (bus->devices[devfn]) {
                object_unparent(OBJECT(bus->devices[devfn]));
            }
        }
        // Cleared after the removals, so that interrupt calls recorded while devices go away are
        // dropped too.
        tp_sink_calls.clear();
        PciTest::TearDown();
    }

    // The ICH9 arrangement in slot 0x1D, reset and mapped.
    void ich9()
    {
        ASSERT_EQ(ehci_ich9_create_with_companions(bus, 0x1d), 0);
        ehci = bus->devices[PCI_DEVFN(0x1d, 7)];
        ASSERT_NE(ehci, nullptr);
        for (int f = 0; f < 3; f++) {
            uhci[f] = bus->devices[PCI_DEVFN(0x1d, f)];
            ASSERT_NE(uhci[f], nullptr);
            device_reset(DEVICE(uhci[f]));
        }
        map();
    }
    // Needs ehci to be set. The memory bit makes the BAR respond, so it follows the address; the
    // master bit gives the core the device's own DMA space.
    void map()
    {
        device_reset(DEVICE(ehci));
        cfg_write(ehci, PCI_BASE_ADDRESS_0, uint32_t(BAR), 4);
        cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    }
    // The core is embedded in the PCI device, so the pointer is good only while that device
    // exists.
    EHCICore *core() { return &PCI_EHCI(ehci)->ehci; }

    uint32_t rd(hwaddr a) { return mem_read(a); }
    // For capability fields narrower than 32 bits. The zero start value means that an access which
    // stores nothing reads as 0.
    uint8_t rd8(hwaddr a)
    {
        uint8_t b = 0;
        address_space_rw(mem_as, a, MEMTXATTRS_UNSPECIFIED, &b, 1, false);
        return b;
    }
    void wr(hwaddr a, uint32_t v)
    {
        // The bytes are laid out little-endian whatever the host's order: 0x00080001 goes out as
        // 01 00 08 00.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        address_space_rw(mem_as, a, MEMTXATTRS_UNSPECIFIED, b, 4, true);
    }
    // Polls without blocking, so it returns at once when no deferred work is ready.
    void run_bh() { aio_poll(zyva_get_aio_context(), false); }

    // Attaches a device to the EHCI's bus; port numbers in the string start at 1. Each entry of
    // props is "name=value", split at the first '=', so "speedmask=4" sets speedmask to 4. A
    // property that does not parse aborts the process, while a failed realize is reported as a
    // test failure with its error text.
    USBDevice *plug(const char *type, const char *port, std::vector<std::string> props = {})
    {
        Device *d = zdev_create(&core()->bus.parent_obj, type);
        zdev_prop_set_string(d, "port", port);
        for (const std::string &p : props) {
            size_t eq = p.find('=');
            object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                                  &error_abort);
        }
        // Realize comes last because the port and the other properties have to be in place when
        // the device attaches.
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        EXPECT_EQ(take_error(err), "");
        return USB_DEVICE(d);
    }

    // Set by ich9() or by the test itself.
    PCIDevice *ehci = nullptr;
    // Indexed by PCI function: uhci[0] serves ports 1-2, uhci[1] ports 3-4 and uhci[2] ports 5-6.
    PCIDevice *uhci[3] = {};
    UsbTestDevScript script;
};

TEST_F(EhciRig, Ich9ResetValuesCapabilitiesAndIdentity)
{
    ich9();
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD), 0x00080000u);
    // The value is the halted bit alone: the controller comes out of reset stopped.
    EXPECT_EQ(rd(OPREG + EHCI_USBSTS), 0x00001000u);
    for (int p = 0; p < 6; p++) {
        // 0x3000 is port power (0x1000) plus the owner bit (0x2000): after reset the ports belong
        // to the companions.
        EXPECT_EQ(rd(PORTSC + 4 * hwaddr(p)), 0x00003000u) << p;
    }
    EXPECT_EQ(rd8(BAR + 0), 0x20);
    // The shift binds tighter than the OR, so bytes 2 and 3 combine to 0x0100, interface version
    // 1.0.
    EXPECT_EQ(rd8(BAR + 2) | rd8(BAR + 3) << 8, 0x0100);
    EXPECT_EQ(rd8(BAR + 4), 6);
    // Three companions of two ports each.
    EXPECT_EQ(rd8(BAR + 5), 0x32);
    EXPECT_EQ(rd8(BAR + 8), 0x80);
    // This byte points into config space, to the extended capability at 0x68 whose ID is checked
    // below.
    EXPECT_EQ(rd8(BAR + 9), 0x68);
    // Capability writes are ignored.
    wr(BAR, 0xffffffff);
    EXPECT_EQ(rd8(BAR + 0), 0x20);

    EXPECT_EQ(cfg_read(ehci, PCI_VENDOR_ID, 2), 0x8086u);
    EXPECT_EQ(cfg_read(ehci, PCI_DEVICE_ID, 2), 0x293au);
    EXPECT_EQ(cfg_read(ehci, PCI_REVISION_ID, 1), 0x03u);
    EXPECT_EQ(cfg_read(ehci, PCI_CLASS_DEVICE, 2), 0x0c03u);
    EXPECT_EQ(cfg_read(ehci, PCI_CLASS_PROG, 1), 0x20u);
    EXPECT_EQ(cfg_read(ehci, PCI_INTERRUPT_PIN, 1), 4u);
    EXPECT_EQ(cfg_read(ehci, 0x60, 2), 0x2020u);
    EXPECT_EQ(cfg_read(ehci, 0x68, 1), 0x01u);
    EXPECT_EQ(cfg_read(ehci, 0x6f, 1), 0xc0u);
    // The companions: ICH9 UHCI 1-3 at functions 0-2, pins A-C.
    const uint16_t ids[3] = {0x2934, 0x2935, 0x2936};
    for (int f = 0; f < 3; f++) {
        EXPECT_EQ(cfg_read(uhci[f], PCI_DEVICE_ID, 2), ids[f]);
        EXPECT_EQ(cfg_read(uhci[f], PCI_INTERRUPT_PIN, 1), uint32_t(f + 1));
        // A companion has no bus of its own here; its ports are registered with the EHCI's bus.
        EXPECT_EQ(uhci_bus(uhci[f]), nullptr);
    }
    // Multifunction in slot 0x1D.
    EXPECT_TRUE(cfg_read(uhci[0], PCI_HEADER_TYPE, 1) & 0x80);
}

TEST_F(EhciRig, TheSlotDecidesTheArrangement)
{
    EXPECT_EQ(ehci_ich9_create_with_companions(bus, 0x1b), -1);
    // A refused slot must leave nothing behind, not even some of the functions.
    for (PCIDevice *d : bus->devices) {
        EXPECT_EQ(d, nullptr);
    }
    ASSERT_EQ(ehci_ich9_create_with_companions(bus, 0x1a), 0);
    PCIDevice *e = bus->devices[PCI_DEVFN(0x1a, 7)];
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(e)), TYPE_ICH9_EHCI2);
    EXPECT_EQ(cfg_read(e, PCI_DEVICE_ID, 2), 0x293cu);
    const char *names[3] = {"ich9-usb-uhci4", "ich9-usb-uhci5", "ich9-usb-uhci6"};
    for (int f = 0; f < 3; f++) {
        PCIDevice *u = bus->devices[PCI_DEVFN(0x1a, f)];
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(object_get_type_name(OBJECT(u)), names[f]);
    }
}

TEST_F(EhciRig, AStandaloneControllerOwnsItsPorts)
{
    ehci = add(TYPE_EHCI, PCI_DEVFN(4, 0));
    ASSERT_NE(ehci, nullptr) << last_error;
    map();
    EXPECT_EQ(rd8(BAR + 5), 0);
    for (int p = 0; p < 6; p++) {
        // Power without the owner bit: with no companion to own them, the ports stay with the
        // EHCI.
        EXPECT_EQ(rd(PORTSC + 4 * hwaddr(p)), 0x00001000u) << p;
    }
    EXPECT_EQ(cfg_read(ehci, PCI_DEVICE_ID, 2), 0x24cdu);
    EXPECT_EQ(cfg_read(ehci, PCI_REVISION_ID, 1), 0x10u);
    EXPECT_TRUE(DEVICE_GET_CLASS(ehci)->hotpluggable);
    // It takes no companions.
    PCIDevice *u = pci_create(bus, PCI_DEVFN(5, 0), "ich9-usb-uhci1");
    zdev_prop_set_string(DEVICE(u), "masterbus", core()->bus.parent_obj.name);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(u), true, "realized", &err);
    EXPECT_NE(take_error(err).find("doesn't support companion controllers"), std::string::npos);
}

TEST_F(EhciRig, MaxframesOutOfRangeFailsRealize)
{
    // One value below the range and one just above it; 512 then proves the upper bound inclusive.
    // The attempts share a slot, so a failed realize that kept it occupied would make the last one
    // fail.
    for (const char *v : {"4", "513"}) {
        EXPECT_EQ(add_with(TYPE_EHCI, PCI_DEVFN(4, 0), "maxframes", v), nullptr);
        EXPECT_EQ(last_error, std::string("maxframes ") + v + " out if range (8 .. 512)");
    }
    EXPECT_NE(add_with(TYPE_EHCI, PCI_DEVFN(4, 0), "maxframes", "512"), nullptr) << last_error;
}

// The register blocks are mapped at realize: a record that never
// realizes, or fails to, holds no reference to itself and goes with the
// last one of its users.
TEST_F(EhciRig, ARecordThatDoesNotRealizeHoldsNoReferenceToItself)
{
    Object *fresh = object_new(TYPE_EHCI);
    // The count is read atomically because references can also be dropped on the RCU thread.
    EXPECT_EQ(std::atomic_ref(fresh->ref).load(), 1u);
    object_unref(fresh);

    PCIDevice *d = pci_create(bus, PCI_DEVFN(4, 0), TYPE_EHCI);
    // Keeps the record alive past the failed realize, so that its count can still be read; 1 at
    // the end means that this reference is the one left.
    object_ref(OBJECT(d));
    zdev_prop_set_uint32(DEVICE(d), "maxframes", 4);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    EXPECT_EQ(take_error(err), "maxframes 4 out if range (8 .. 512)");
    // Its bus-master space lets go of it on the RCU thread.
    drain_call_rcu();
    EXPECT_EQ(std::atomic_ref(OBJECT(d)->ref).load(), 1u);
    object_unref(OBJECT(d));
}

TEST_F(EhciRig, CompanionRegistrationErrors)
{
    ich9();
    USBPort ports[3] = {};
    USBPort *pp[3] = {&ports[0], &ports[1], &ports[2]};
    static const USBPortOps ops = {};
    Error *err = nullptr;
    // Three ports out of six can start at 3 at the latest (6 - 3), so a start of 4 is refused.
    usb_register_companion(core()->bus.parent_obj.name, pp, 3, 4, nullptr, &ops, 3, &err);
    EXPECT_EQ(take_error(err), "firstport must be between 0 and 3");
    // Here ports count from 0: 2-3 are the second companion's pair, so the range is valid but
    // taken.
    usb_register_companion(core()->bus.parent_obj.name, pp, 2, 2, nullptr, &ops, 3, &err);
    EXPECT_EQ(take_error(err),
              "firstport 2 asks for ports 2-3, but port 2 has a companion assigned already");
    // The refused registrations leave the companion count as it was.
    EXPECT_EQ(rd8(BAR + 5), 0x32);
}

TEST_F(EhciRig, FrameListSizeAndFrindexReads)
{
    ich9();
    testing::internal::CaptureStderr();
    wr(OPREG + EHCI_USBCMD, 0x00080000 | EHCI_CMD_FLS);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("attempt to set frame list size -- value"), std::string::npos) << err;
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_FLS, 0u);
    wr(OPREG + EHCI_FRINDEX, 0x13);
    // 0x13 is frame 2, micro-frame 3; reads drop the low three bits and give the whole frame,
    // 0x10.
    EXPECT_EQ(rd(OPREG + EHCI_FRINDEX), 0x10u);
    // HCRESET gives the reset value back.
    wr(OPREG + EHCI_USBCMD, EHCI_CMD_HCRESET);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD), 0x00080000u);
    EXPECT_EQ(rd(OPREG + EHCI_FRINDEX), 0u);
}

TEST_F(EhciRig, AnIdleRunningControllerCountsAllMicroFramesAtItsNextRun)
{
    ich9();
    wr(OPREG + EHCI_FRINDEX, 0x1000);
    wr(OPREG + EHCI_USBCMD, 0x00080000 | EHCI_CMD_RUNSTOP);
    EXPECT_EQ(rd(OPREG + EHCI_USBSTS) & EHCI_STS_HALT, 0u);
    run_bh();
    // Nothing to do: no timer.
    EXPECT_FALSE(timer_pending(core()->frame_timer));
    // One second is 8000 micro-frames at eight per millisecond. They do not show yet, because no
    // timer runs to count them.
    warp_to(vclock() + 1000000000);
    EXPECT_EQ(rd(OPREG + EHCI_FRINDEX), 0x1000u);
    // Enabling the rollover interrupt runs the work once.
    wr(OPREG + EHCI_USBINTR, EHCI_STS_FLR);
    tp_sink_calls.clear();
    run_bh();
    // 0x1000 + 8000 is 12096, already a multiple of 8. The count passes 8192, the end of a
    // 1024-frame list, hence the rollover status.
    EXPECT_EQ(rd(OPREG + EHCI_FRINDEX), (0x1000u + 8000) & ~7u);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_FLR);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    // With FLR enabled the timer keeps running and every micro-frame
    // counts, however far apart the runs are.
    EXPECT_TRUE(timer_pending(core()->frame_timer));
    uint32_t f = rd(OPREG + EHCI_FRINDEX);
    // Ten steps of 1 ms and one of 10 ms each add 80 micro-frames, 160 in all, so a late run must
    // catch up in full.
    for (int i = 0; i < 10; i++) {
        warp_to(vclock() + 1000000);
        run_bh();
    }
    warp_to(vclock() + 10000000);
    run_bh();
    EXPECT_EQ(rd(OPREG + EHCI_FRINDEX), f + 160);
    // Stop: HALT comes back.
    wr(OPREG + EHCI_USBCMD, 0x00080000);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_HALT);
    // Status bits clear by writing 1; with the enabled cause gone the interrupt line drops.
    wr(OPREG + EHCI_USBSTS, EHCI_STS_FLR);
    EXPECT_EQ(rd(OPREG + EHCI_USBSTS) & EHCI_STS_FLR, 0u);
    EXPECT_EQ(tp_sink_calls.back().second, 0);
}

TEST_F(EhciRig, PortEnableComesOnlyFromTheResetOfAHighSpeedDevice)
{
    ich9();
    // Routes the ports to the EHCI; until then they belong to the companions and a new device
    // would show up there.
    wr(OPREG + EHCI_CONFIGFLAG, 1);
    USBDevice *hs = plug("usb-test-dev", "1", {"speedmask=4"});
    USBDevice *fs = plug("usb-test-dev", "2");
    EXPECT_EQ(rd(PORTSC), EHCI_PORT_PPOWER | EHCI_PORT_CONNECT | EHCI_PORT_CSC);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_PCD);
    // Writing CSC as 1 acknowledges the connect change, while writing PED as 1 does not enable the
    // port.
    wr(PORTSC, EHCI_PORT_PPOWER | EHCI_PORT_PED | EHCI_PORT_CSC);
    EXPECT_EQ(rd(PORTSC), EHCI_PORT_PPOWER | EHCI_PORT_CONNECT);
    // A non-zero address planted here makes the device's reset visible, since that puts it back to
    // 0.
    hs->addr = 7;
    wr(PORTSC, EHCI_PORT_PPOWER | EHCI_PORT_PRESET);
    // A port reset takes two writes, PRESET set and then cleared; PED is checked after the second.
    wr(PORTSC, EHCI_PORT_PPOWER);
    EXPECT_EQ(hs->addr, 0);
    EXPECT_EQ(rd(PORTSC), EHCI_PORT_PPOWER | EHCI_PORT_CONNECT | EHCI_PORT_PED);
    // The full-speed device stays disabled: the driver hands it over.
    wr(PORTSC + 4, EHCI_PORT_PPOWER | EHCI_PORT_PRESET);
    wr(PORTSC + 4, EHCI_PORT_PPOWER);
    EXPECT_EQ(rd(PORTSC + 4) & EHCI_PORT_PED, 0u);
    EXPECT_EQ(fs->speed, USB_SPEED_FULL);
    // The guest clears PED.
    wr(PORTSC, EHCI_PORT_PPOWER);
    EXPECT_EQ(rd(PORTSC) & EHCI_PORT_PED, 0u);
}

TEST_F(EhciRig, TheOwnerBitMovesAPortBetweenTheControllers)
{
    ich9();
    // Port 3 is the first port of the second companion.
    plug("usb-kbd", "3");
    UHCIState *u = UHCI(uhci[1]);
    EXPECT_EQ(u->ports[0].ctrl & (UHCI_PORT_CCS | UHCI_PORT_CSC), UHCI_PORT_CCS | UHCI_PORT_CSC);
    EXPECT_EQ(rd(PORTSC + 8), EHCI_PORT_PPOWER | EHCI_PORT_POWNER);
    // CONFIGFLAG takes every port: the companion sees a disconnect.
    wr(OPREG + EHCI_CONFIGFLAG, 1);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, 0u);
    EXPECT_EQ(u->ports[0].port.dev, nullptr);
    EXPECT_EQ(rd(PORTSC + 8), EHCI_PORT_PPOWER | EHCI_PORT_CONNECT | EHCI_PORT_CSC);
    // A full-speed device goes back to the companion.
    wr(PORTSC + 8, EHCI_PORT_PPOWER | EHCI_PORT_POWNER | EHCI_PORT_CSC);
    EXPECT_EQ(rd(PORTSC + 8) & (EHCI_PORT_POWNER | EHCI_PORT_CONNECT), EHCI_PORT_POWNER);
    EXPECT_TRUE(u->ports[0].ctrl & UHCI_PORT_CCS);
    EXPECT_NE(u->ports[0].port.dev, nullptr);
    // POWNER = 0 brings it to the EHCI side again.
    wr(PORTSC + 8, EHCI_PORT_PPOWER);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, 0u);
    EXPECT_EQ(rd(PORTSC + 8), EHCI_PORT_PPOWER | EHCI_PORT_CONNECT | EHCI_PORT_CSC);
    // The controller's reset gives the ports to the companions.
    device_reset(DEVICE(ehci));
    EXPECT_EQ(rd(PORTSC + 8), EHCI_PORT_PPOWER | EHCI_PORT_POWNER);
    EXPECT_TRUE(u->ports[0].ctrl & UHCI_PORT_CCS);
}

TEST_F(EhciRig, BusMasteringChoosesTheDmaSpace)
{
    ich9();
    EXPECT_EQ(core()->as, pci_get_address_space(ehci));
    // Dropping the master bit alone must switch the core to the global memory space, and setting
    // it again must switch it back.
    cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(core()->as, &address_space_memory);
    cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    EXPECT_EQ(core()->as, pci_get_address_space(ehci));
}

TEST_F(EhciRig, SavedStateKeepsWholeFramesAndTheCompanionOwnership)
{
    ich9();
    plug("usb-kbd", "1");
    UHCIState *u = UHCI(uhci[0]);
    wr(OPREG + EHCI_USBINTR, EHCI_STS_PCD);
    wr(OPREG + EHCI_FRINDEX, 0x13);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(ehci));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ehci");
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, ehci, &bytes), 0);
    // Saving rounds the frame index down to a whole frame.
    EXPECT_EQ(core()->frindex, 0x10u);
    // The guest takes the port, then the saved state comes back.
    wr(OPREG + EHCI_CONFIGFLAG, 1);
    EXPECT_EQ(u->ports[0].port.dev, nullptr);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, ehci, bytes), 0);
    EXPECT_EQ(rd(OPREG + EHCI_USBINTR), EHCI_STS_PCD);
    EXPECT_EQ(rd(OPREG + EHCI_CONFIGFLAG), 0u);
    EXPECT_TRUE(rd(PORTSC) & EHCI_PORT_POWNER);
    // Restoring the owner bit is not enough: the load must also attach the keyboard to the
    // companion's port again.
    EXPECT_NE(u->ports[0].port.dev, nullptr);
}

} // namespace
