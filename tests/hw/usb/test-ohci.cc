// The OHCI controller driven as a guest driver drives it: registers and
// the root hub, enumeration of the devices of this system through the
// schedule, interrupt-IN reports on the periodic list, the done queue,
// isochronous TDs, the frame counter and timer, controller death, and the
// TDs that the list walk refuses.
#include "util/osdep.h"

#include <string>
#include <utility>
#include <vector>

#include "ohci-rig.h"

#include "hw/sysbus.h"
#include "leak-check.h"
#include "migration/vmstate.h"
#include "migration/vmstate-test-util.h"
#include "hw/usb/xbox-gamepad.h"
#include "hw/zdev-properties.h"
#include "ui/input.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

using Rig = OhciRig;

uint32_t port_reg(int n)
{
    return uint32_t(OHCI_HC_RH_PORT_STATUS) + 4 * uint32_t(n);
}

TEST_F(Rig, ResetValuesAndTheRegisterMap)
{
    EXPECT_EQ(reg(OHCI_HC_REVISION), 0x10u);
    set_reg(OHCI_HC_REVISION, 0x55);
    EXPECT_EQ(reg(OHCI_HC_REVISION), 0x10u);
    EXPECT_EQ(reg(OHCI_HC_CONTROL), 0u);
    EXPECT_EQ(reg(OHCI_HC_RH_DESCRIPTOR_A), 0x204u);
    // With four ports 0x60 is port 3's status, not the host status.
    EXPECT_EQ(reg(0x60), OHCI_PORT_PPS);
    EXPECT_EQ(reg(0x70), 0xffffffffu);
    uint8_t b = 0;
    address_space_rw(mem_as, RIG_BAR + 2, MEMTXATTRS_UNSPECIFIED, &b, 1, false);
    EXPECT_EQ(b, 0xff);

    set_reg(OHCI_HC_FM_INTERVAL, 0xa7782edf);
    set_reg(OHCI_HC_LS_THRESHOLD, 0x12345);
    set_reg(OHCI_HC_INTERRUPT_ENABLE, OHCI_INTR_SF);
    set_reg(OHCI_HC_HCCA, 0x123456ff);
    EXPECT_EQ(reg(OHCI_HC_HCCA), 0x12345600u);
    // HCR: the operational registers reset, HCFS suspend, ports alone.
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_HCR);
    EXPECT_EQ(reg(OHCI_HC_CONTROL), OHCI_USB_SUSPEND);
    EXPECT_EQ(reg(OHCI_HC_INTERRUPT_ENABLE), OHCI_INTR_MIE);
    EXPECT_EQ(reg(OHCI_HC_FM_INTERVAL), 0x27782edfu);
    EXPECT_EQ(reg(OHCI_HC_LS_THRESHOLD), 0x628u);
    EXPECT_EQ(reg(OHCI_HC_HCCA), 0u);
    EXPECT_EQ(reg(OHCI_HC_COMMAND_STATUS), 0u);
}

TEST_F(Rig, RootHubPortsAndRhsc)
{
    start(OHCI_INTR_RHSC);
    EXPECT_EQ(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RHSC, 0u);
    tp_sink_calls.clear();
    USBDevice *kbd = plug("usb-kbd", "2");
    EXPECT_EQ(reg(port_reg(1)), OHCI_PORT_PPS | OHCI_PORT_CCS | OHCI_PORT_CSC);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RHSC);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 1));
    set_reg(OHCI_HC_INTERRUPT_STATUS, OHCI_INTR_RHSC);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));

    // PES on a port with nothing attached sets CSC and stays disabled.
    set_reg(port_reg(0), OHCI_PORT_PES);
    EXPECT_EQ(reg(port_reg(0)), OHCI_PORT_PPS | OHCI_PORT_CSC);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RHSC);

    // PRS on the connected port: the device is reset; PES and PRSC stay.
    kbd->addr = 9;
    set_reg(port_reg(1), OHCI_PORT_PRS);
    EXPECT_EQ(kbd->addr, 0);
    EXPECT_EQ(reg(port_reg(1)) & (OHCI_PORT_PRS | OHCI_PORT_PES | OHCI_PORT_PRSC),
              OHCI_PORT_PES | OHCI_PORT_PRSC);
    set_reg(port_reg(1), OHCI_PORT_WTC);
    EXPECT_EQ(reg(port_reg(1)), OHCI_PORT_PPS | OHCI_PORT_CCS | OHCI_PORT_PES);

    // LPS powers every port off, yet PPS always reads as set.
    set_reg(OHCI_HC_RH_STATUS, OHCI_RHS_LPS);
    EXPECT_EQ(reg(port_reg(1)) & (OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS), 0u);
    EXPECT_TRUE(reg(port_reg(1)) & OHCI_PORT_PPS);

    // DRWE set and cleared, each a change.
    set_reg(OHCI_HC_INTERRUPT_STATUS, OHCI_INTR_RHSC);
    set_reg(OHCI_HC_RH_STATUS, OHCI_RHS_DRWE);
    EXPECT_EQ(reg(OHCI_HC_RH_STATUS), OHCI_RHS_DRWE);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RHSC);
    set_reg(OHCI_HC_INTERRUPT_STATUS, OHCI_INTR_RHSC);
    set_reg(OHCI_HC_RH_STATUS, OHCI_RHS_CRWE);
    EXPECT_EQ(reg(OHCI_HC_RH_STATUS), 0u);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RHSC);
}

TEST_F(Rig, AnAttachWhileSuspendedRaisesResumeDetect)
{
    set_reg(OHCI_HC_CONTROL, OHCI_USB_SUSPEND);
    plug("usb-mouse", "1");
    EXPECT_EQ(reg(OHCI_HC_INTERRUPT_STATUS) & (OHCI_INTR_RD | OHCI_INTR_RHSC),
              OHCI_INTR_RD | OHCI_INTR_RHSC);
}

TEST_F(Rig, FrameRemainingCountsBitTimesAndTheFrameNumberWraps)
{
    start();
    EXPECT_EQ(reg(OHCI_HC_FM_REMAINING), 0x2edfu);
    warp_to(vclock() + 500000);
    EXPECT_EQ(reg(OHCI_HC_FM_REMAINING), 0x2edfu - 6024);
    warp_to(vclock() + 500000);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 1u);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_SF);
    // FIT toggled by the driver shows as FRT from the next frame on.
    set_reg(OHCI_HC_FM_INTERVAL, 0xa7782edf);
    frames();
    EXPECT_EQ(reg(OHCI_HC_FM_REMAINING) >> 31, 1u);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 2u);
    frames(65534);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 0u);
    EXPECT_EQ(read32(RIG_HCCA + OHCI_HCCA_FRAME) & 0xffff, 0u);
    frames();
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 1u);
}

TEST_F(Rig, AMasterBusMustExistAndTakeCompanions)
{
    EXPECT_EQ(add_with(TYPE_PCI_OHCI, 3 << 3, "masterbus", "nosuch"), nullptr);
    EXPECT_EQ(last_error, "USB bus 'nosuch' not found");
    // Another OHCI's bus takes no companion ports.
    std::string name = usb->parent_obj.name;
    EXPECT_EQ(add_with(TYPE_PCI_OHCI, 3 << 3, "masterbus", name.c_str()), nullptr);
    EXPECT_EQ(last_error, "Can't use USB bus '" + name +
                              "' as masterbus, it doesn't support companion controllers");
}

TEST_F(Rig, NumPortsAbove15IsRefused)
{
    EXPECT_NE(add_with(TYPE_PCI_OHCI, 3 << 3, "num-ports", "15"), nullptr) << last_error;
    EXPECT_EQ(add_with(TYPE_PCI_OHCI, 4 << 3, "num-ports", "16"), nullptr);
    EXPECT_EQ(last_error, "OHCI num-ports=16 is too big (limit is 15 ports)");
}

// The same core on the system bus, its DMA shifted by "dma-offset".
TEST_F(Rig, TheSystemBusControllerReadsItsHccaAtTheOffset)
{
    Device *d = zdev_create(nullptr, TYPE_SYSBUS_OHCI);
    zdev_prop_set_uint32(d, "num-ports", 2);
    zdev_prop_set_uint64(d, "dma-offset", 0x1000);
    zdev_realize_or_exit(d);
    sysbus_mmio_map(SYS_BUS_DEVICE(d), 0, 0xe1000000);
    device_reset(d);
    auto rd = [](hwaddr off) {
        uint8_t b[4];
        address_space_read_full(&address_space_memory, 0xe1000000 + off, MEMTXATTRS_UNSPECIFIED, b,
                                4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    auto wr = [](hwaddr off, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        address_space_write(&address_space_memory, 0xe1000000 + off, MEMTXATTRS_UNSPECIFIED, b, 4);
    };
    EXPECT_EQ(rd(OHCI_HC_REVISION), 0x10u);
    EXPECT_EQ(rd(OHCI_HC_RH_DESCRIPTOR_A), 0x202u);
    // With two ports 0x60 is the host status: hstatus AND hmask.
    EXPECT_EQ(rd(0x60), 0u);
    wr(OHCI_HC_HCCA, RIG_HCCA - 0x1000);
    wr(OHCI_HC_CONTROL, OHCI_USB_OPERATIONAL);
    frames();
    EXPECT_EQ(read32(RIG_HCCA + OHCI_HCCA_FRAME) & 0xffff, 1u);
    // Stopped, and kept: a system-bus controller is never removed, and
    // its bus stays on the list of buses.
    wr(OHCI_HC_CONTROL, OHCI_USB_SUSPEND);
}

// Enumeration as a guest driver does it: root-port resets, the hub and its
// ports, then every device of this system.
TEST_F(Rig, ADriverEnumeratesTheHubAndEveryDevice)
{
    // The game controller first: the keyboard's key handler, activated
    // later, takes the keys.
    plug(TYPE_USB_XBOX_GAMEPAD, "3");
    plug(TYPE_USB_HUB, "1");
    plug("usb-mouse", "1.1");
    plug("usb-tablet", "1.2");
    plug("usb-kbd", "2");
    start();
    reset_port(0);
    std::vector<uint8_t> d;
    enumerate(1, &d);
    EXPECT_EQ(d[4], 9); // hub class
    std::vector<uint8_t> hd;
    EXPECT_EQ(control(1, 0xa0, 6, 0x2900, 0, 10, &hd), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(hd.size(), 10u);
    // The hub's ports: reset port 1 and 2, then their devices answer at 0.
    const struct {
        int hub_port;
        int addr;
        uint16_t product_byte;
    } behind[] = {{1, 2, 2}, {2, 3, 3}};
    for (const auto &b : behind) {
        std::vector<uint8_t> st;
        EXPECT_EQ(control(1, 0xa3, 0, 0, b.hub_port, 4, &st), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(st, (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x00}));
        EXPECT_EQ(control(1, 0x23, 3, 4, b.hub_port, 0), (std::vector<int>{0, 0}));
        enumerate(b.addr, &d);
        EXPECT_EQ(d[15], b.product_byte);
    }
    // The status-change endpoint reports ports 1 and 2 (bits 1, 2).
    reset_port(1);
    enumerate(4, &d);
    EXPECT_EQ(d[15], 4); // "ZYVA USB Keyboard"
    reset_port(2);
    enumerate(5, &d);
    std::vector<uint8_t> xid;
    EXPECT_EQ(control(5, 0xc1, 6, 0x4200, 0, 16, &xid), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(xid.size(), 16u);
    EXPECT_EQ(xid[1], 0x42);

    // Interrupt IN on the periodic list: the keyboard's report after a key
    // press, with WDH at DI 0.
    const uint32_t int_ed = RIG_EDS + 0x100;
    const uint32_t t0 = RIG_TDS + 0x400, tail = t0 + 16, buf = RIG_BUFS + 0x1000;
    td(t0, TD_IN | TD_ROUND | TD_CC_NOT_ACCESSED, buf, buf + 7, tail);
    ed(int_ed, 4, 1, ED_DIR_IN, 8, t0, tail);
    for (int i = 0; i < 32; i++) {
        write32(RIG_HCCA + 4 * i, int_ed);
    }
    frames(3);
    // Nothing pressed: NAK, the TD waits untouched.
    EXPECT_EQ(ed_head(int_ed), t0);
    EXPECT_EQ(read_td(t0).cc(), 0xf);
    set_reg(OHCI_HC_INTERRUPT_STATUS, OHCI_INTR_WDH);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    frames(1);
    EXPECT_EQ(ed_head(int_ed) & ~0xfu, tail);
    EXPECT_EQ(read_td(t0).cc(), 0);
    EXPECT_EQ(read_ram(buf, 8), (std::vector<uint8_t>{0, 0, 0x05, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read32(RIG_HCCA + OHCI_HCCA_DONE) & ~1u, t0);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_WDH);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, false);
}

TEST_F(Rig, ADelayedInterruptWaitsItsFrames)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    enumerate(1);
    set_reg(OHCI_HC_INTERRUPT_STATUS, OHCI_INTR_WDH);
    // GET_CONFIGURATION's status TD with DI 2: reported two frames later.
    const uint32_t t0 = RIG_TDS + 0x400, t1 = t0 + 16, t2 = t1 + 16, tail = t2 + 16;
    const uint32_t buf = RIG_BUFS + 0x1000;
    write_ram(buf, {0x80, 8, 0, 0, 0, 0, 1, 0});
    td(t0, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 7, t1);
    td(t1, TD_IN | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf + 8, buf + 8, t2);
    td(t2, TD_OUT | (2u << 21) | TD_CC_NOT_ACCESSED, 0, 0, tail);
    ed(RIG_EDS, 1, 0, 0, 8, t0, tail);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames();
    EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, tail);
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_WDH);
    frames();
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_WDH);
    frames();
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_WDH);
    // The done queue runs newest first.
    EXPECT_EQ(read32(RIG_HCCA + OHCI_HCCA_DONE) & ~1u, t2);
    EXPECT_EQ(read_td(t2).next, t1);
    EXPECT_EQ(read_td(t1).next, t0);
    EXPECT_EQ(read_ram(buf + 8, 1), std::vector<uint8_t>{1});
}

TEST_F(Rig, A64ByteOutTdGoesAsEightPacketsInOnePass)
{
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    std::vector<uint8_t> out(64);
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = uint8_t(i * 3);
    }
    const uint32_t t0 = RIG_TDS, t1 = t0 + 16, t2 = t1 + 16, tail = t2 + 16;
    const uint32_t buf = RIG_BUFS;
    write_ram(buf, {0x21, 9, 0, 2, 0, 0, 64, 0});
    write_ram(buf + 0x100, out);
    td(t0, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 7, t1);
    td(t1, TD_OUT | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf + 0x100, buf + 0x13f, t2);
    td(t2, TD_IN | TD_NO_INTR | TD_CC_NOT_ACCESSED, 0, 0, tail);
    ed(RIG_EDS, 0, 0, 0, 8, t0, tail);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames();
    EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, tail);
    RigTd d = read_td(t1);
    EXPECT_EQ(d.cc(), 0);
    EXPECT_EQ(d.cbp, 0u);
    EXPECT_EQ(script.last_out, out);
}

TEST_F(Rig, RoundingDecidesWhetherAShortInIsAnError)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    enumerate(1);
    for (bool round : {true, false}) {
        const uint32_t t0 = RIG_TDS, t1 = t0 + 16, t2 = t1 + 16, tail = t2 + 16;
        const uint32_t buf = RIG_BUFS, data = RIG_BUFS + 0x100;
        write_ram(buf, {0x80, 6, 0, 1, 0, 0, 64, 0});
        td(t0, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 7, t1);
        td(t1, TD_IN | (round ? TD_ROUND : 0) | TD_NO_INTR | TD_CC_NOT_ACCESSED, data, data + 63,
           t2);
        td(t2, TD_OUT | TD_NO_INTR | TD_CC_NOT_ACCESSED, 0, 0, tail);
        ed(RIG_EDS, 1, 0, 0, 64, t0, tail);
        set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
        set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
        frames();
        RigTd d = read_td(t1);
        if (round) {
            EXPECT_EQ(d.cc(), 0);
            EXPECT_EQ(d.cbp, data + 18);
            EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, tail);
        } else {
            EXPECT_EQ(d.cc(), 9);
            EXPECT_EQ(ed_head(RIG_EDS) & 1, 1u);
            EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, t2);
        }
        // Both received the device descriptor.
        EXPECT_EQ(read_ram(data, 2), (std::vector<uint8_t>{18, 1}));
        // The driver ends the transfer and resets the default pipe.
        usb_device_reset(usb->used.first->dev);
        control(0, 0x00, 5, 1, 0, 0);
        control(1, 0x00, 9, 1, 0, 0);
    }
}

TEST_F(Rig, AnAbsentAddressIsDeviceNotRespondingAndHalts)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    std::vector<int> cc = control(9, 0x80, 6, 0x0100, 0, 8);
    EXPECT_EQ(cc, (std::vector<int>{5, -1, -1}));
    // A port that is not enabled hides its device too.
    set_reg(port_reg(0), OHCI_PORT_CCS);
    cc = control(0, 0x80, 6, 0x0100, 0, 8);
    EXPECT_EQ(cc[0], 5);
}

TEST_F(Rig, AStalledRequestHaltsWithCc4)
{
    plug("usb-kbd", "1", {"usb_version=1"});
    start();
    reset_port(0);
    // A full-speed-only device has no qualifier; an IN request is answered
    // at its setup stage.
    std::vector<int> cc = control(0, 0x80, 6, 0x0600, 0, 8);
    EXPECT_EQ(cc, (std::vector<int>{4, -1, -1}));
}

TEST_F(Rig, ASelfLinkedEdKillsTheController)
{
    start();
    const uint32_t t0 = RIG_TDS;
    // Skipped, so each read counts and nothing else happens.
    ed(RIG_EDS, 0, 0, ED_SKIP, 8, t0, t0 + 16, RIG_EDS);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames();
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
    EXPECT_EQ(cfg_read(ohci, PCI_STATUS, 2), 0x8000u);
    uint32_t fn = reg(OHCI_HC_FM_NUMBER);
    frames(5);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), fn);
    // A hard reset and operational again bring it back.
    set_reg(OHCI_HC_CONTROL_HEAD_ED, 0);
    start();
    frames(2);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 2u);
}

TEST_F(Rig, AListOf32EdsIsWalked)
{
    start();
    for (int i = 0; i < 32; i++) {
        uint32_t a = RIG_EDS + 16 * uint32_t(i);
        ed(a, 0, 0, ED_SKIP, 8, 0, 0, i == 31 ? 0 : a + 16);
    }
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames();
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
}

// A frame serves far more than 32 EDs: each of 100 moves its TD.
TEST_F(Rig, AListOfAHundredEdsWithWorkIsServedInOneFrame)
{
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    constexpr int EDS = 100;
    for (int i = 0; i < EDS; i++) {
        const uint32_t a = RIG_EDS + 16 * uint32_t(i);
        const uint32_t t = RIG_TDS + 32 * uint32_t(i), buf = RIG_BUFS + 4 * uint32_t(i);
        td(t, TD_IN | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 3, t + 16);
        ed(a, 0, 1, ED_DIR_IN, 8, t, t + 16, i == EDS - 1 ? 0 : a + 16);
    }
    set_reg(OHCI_HC_BULK_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_BLF);
    frames();
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
    EXPECT_EQ(cfg_read(ohci, PCI_STATUS, 2) & 0x8000u, 0u);
    int served = 0;
    for (int i = 0; i < EDS; i++) {
        const uint32_t t = RIG_TDS + 32 * uint32_t(i);
        served += (ed_head(RIG_EDS + 16 * uint32_t(i)) & ~0xfu) == t + 16 && read_td(t).cc() == 0 &&
                  read_ram(RIG_BUFS + 4 * uint32_t(i), 4) == std::vector<uint8_t>(4, 0xa5);
    }
    EXPECT_EQ(served, EDS);
}

// A walk stops where no list a frame can serve reaches: 214 EDs.  A cycle
// through many EDs gives up the same way as a self-link.
TEST_F(Rig, AWalkPastTheLongestListKillsTheController)
{
    const struct {
        int eds;
        bool cyclic;
        bool dies;
    } cases[] = {{100, true, true}, {214, false, false}, {215, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.eds << (c.cyclic ? " EDs in a cycle" : " EDs"));
        start();
        for (int i = 0; i < c.eds; i++) {
            const uint32_t a = RIG_EDS + 16 * uint32_t(i);
            const uint32_t next = i < c.eds - 1 ? a + 16 : c.cyclic ? RIG_EDS : 0;
            ed(a, 0, 0, ED_SKIP, 8, 0, 0, next);
        }
        set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
        set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
        frames();
        EXPECT_EQ(bool(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE), c.dies);
        EXPECT_EQ(cfg_read(ohci, PCI_STATUS, 2) & 0x8000u, c.dies ? 0x8000u : 0u);
        // The next case starts from a hard reset with a clean status.
        cfg_write(ohci, PCI_STATUS, 0x8000, 2);
    }
}

// A guest's broken lists never keep a frame from ending.
TEST_F(Rig, LoopingTdsAndAZeroPacketSizeEndTheFrame)
{
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    const uint32_t t0 = RIG_TDS, t1 = t0 + 16, buf = RIG_BUFS;
    // An OUT TD that links back to itself completes again and again.
    td(t0, TD_OUT | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 3, t0);
    ed(RIG_EDS, 0, 1, 0, 8, t0, t1);
    // An OUT TD of 16 bytes on an ED whose packets hold 0.
    const uint32_t ed2 = RIG_EDS + 16, t2 = t1 + 16, t3 = t2 + 16;
    td(t2, TD_OUT | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 15, t3);
    ed(ed2, 0, 1, 0, 0, t2, t3);
    write32(RIG_EDS + 12, ed2);
    set_reg(OHCI_HC_BULK_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_BLF);
    frames(3);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 3u);
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
    EXPECT_EQ(ed_head(ed2), t2);
    EXPECT_EQ(read_td(t2).cbp, buf);
}

// The controller's saved state brings back its registers and its running
// frame timer.
TEST_F(Rig, SavedStateRestoresRegistersAndTheFrameTimer)
{
    start(OHCI_INTR_RHSC);
    frames(3);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(ohci));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ohci");
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, ohci, &bytes), 0);
    set_reg(OHCI_HOST_RESET, 1);
    EXPECT_EQ(reg(OHCI_HC_CONTROL), 0u);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, ohci, bytes), 0);
    EXPECT_EQ(reg(OHCI_HC_CONTROL) & OHCI_CTL_HCFS, OHCI_USB_OPERATIONAL);
    EXPECT_EQ(reg(OHCI_HC_HCCA), RIG_HCCA);
    EXPECT_EQ(reg(OHCI_HC_INTERRUPT_ENABLE), OHCI_INTR_MIE | OHCI_INTR_RHSC);
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 3u);
    frames();
    EXPECT_EQ(reg(OHCI_HC_FM_NUMBER), 4u);
}

// ---- Isochronous TDs ----

class IsoRig : public OhciRig {
protected:
    void SetUp() override
    {
        OhciRig::SetUp();
        plug(TYPE_USB_TEST_DEV, "1");
        start();
        reset_port(0);
    }

    // An isochronous TD of FC + 1 frames of 16 bytes from buf.
    void iso_td(uint32_t addr, uint16_t sf, int fc, uint32_t buf, uint32_t next)
    {
        write32(addr, sf | uint32_t(fc) << 24 | 0xfu << 28);
        write32(addr + 4, buf & ~0xfffu);
        write32(addr + 8, next);
        write32(addr + 12, buf + uint32_t(fc + 1) * 16 - 1);
        for (int i = 0; i < 8; i++) {
            uint16_t off = uint16_t(0xe000 | ((buf & 0xfff) + uint32_t(i) * 16));
            write_ram(addr + 16 + 2 * uint32_t(i), {uint8_t(off), uint8_t(off >> 8)});
        }
    }
    uint16_t psw(uint32_t addr, int i)
    {
        std::vector<uint8_t> b = read_ram(addr + 16 + 2 * uint32_t(i), 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    // The periodic list's iso ED: IN from endpoint 1 of address 0.
    void iso_ed(uint32_t head, uint32_t tail)
    {
        ed(RIG_EDS, 0, 1, ED_DIR_IN | ED_ISO, 16, head, tail);
        for (int i = 0; i < 32; i++) {
            write32(RIG_HCCA + 4 * i, RIG_EDS);
        }
    }
};

TEST_F(IsoRig, ATdAheadWaitsThenRunsInItsFrame)
{
    const uint32_t t0 = RIG_TDS, tail = t0 + 32, buf = RIG_BUFS;
    uint16_t fn = uint16_t(reg(OHCI_HC_FM_NUMBER));
    iso_td(t0, uint16_t(fn + 1), 0, buf, tail);
    iso_ed(t0, tail);
    frames();
    EXPECT_EQ(ed_head(RIG_EDS), t0);
    EXPECT_EQ(read32(t0) >> 28, 0xfu);
    frames();
    EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, tail);
    EXPECT_EQ(read32(t0) >> 28, 0u);
    EXPECT_EQ(psw(t0, 0), 16);
    EXPECT_EQ(read_ram(buf, 16), std::vector<uint8_t>(16, 0xa5));
}

TEST_F(IsoRig, APassedTdIsOverrunAndTheNextRunsInTheSamePass)
{
    const uint32_t t0 = RIG_TDS, t1 = t0 + 32, tail = t1 + 32, buf = RIG_BUFS;
    uint16_t fn = uint16_t(reg(OHCI_HC_FM_NUMBER));
    iso_td(t0, uint16_t(fn - 5), 0, buf, t1);
    iso_td(t1, fn, 1, buf + 0x100, tail);
    iso_ed(t0, tail);
    frames();
    EXPECT_EQ(read32(t0) >> 28, 8u);
    // t1's first frame ran; it stays for its second.
    EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, t1);
    EXPECT_EQ(psw(t1, 0), 16);
    frames();
    EXPECT_EQ(ed_head(RIG_EDS) & ~0xfu, tail);
    EXPECT_EQ(psw(t1, 1), 16);
}

// ---- What the list walk refuses ----

TEST_F(Rig, SetupOnAnotherEndpointIsDeviceNotRespondingAndHalts)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    enumerate(1);
    const uint32_t t0 = RIG_TDS, tail = t0 + 16, buf = RIG_BUFS;
    write_ram(buf, {0x80, 6, 0, 1, 0, 0, 8, 0});
    td(t0, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 7, tail);
    ed(RIG_EDS, 1, 1, 0, 8, t0, tail);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames();
    EXPECT_EQ(read_td(t0).cc(), 5);
    EXPECT_EQ(ed_head(RIG_EDS), tail | 1);
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
}

TEST_F(Rig, AnEndBelowTheStartInOnePageIsOverrunAndCopiesNothing)
{
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    const uint32_t t0 = RIG_TDS, tail = t0 + 16, buf = RIG_BUFS + 0x800;
    std::vector<uint8_t> marks(0x1000, 0x3c);
    write_ram(RIG_BUFS, marks);
    size_t outs = script.requests.size();
    // OUT and IN on endpoint 1: BE 0x10 below CBP.
    for (uint32_t dir : {TD_OUT, TD_IN}) {
        td(t0, dir | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf - 0x10, tail);
        ed(RIG_EDS, 0, 1, 0, 64, t0, tail);
        set_reg(OHCI_HC_BULK_HEAD_ED, RIG_EDS);
        set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_BLF);
        frames();
        EXPECT_EQ(read_td(t0).cc(), 8) << dir;
        EXPECT_EQ(ed_head(RIG_EDS), tail | 1) << dir;
        EXPECT_EQ(read_ram(RIG_BUFS, 0x1000), marks) << dir;
    }
    EXPECT_EQ(script.requests.size(), outs);
    EXPECT_FALSE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_UE);
}

TEST_F(IsoRig, AnIsochronousStartAfterItsEndIsOverrun)
{
    const uint32_t t0 = RIG_TDS, tail = t0 + 32, buf = RIG_BUFS + 0x800;
    std::vector<uint8_t> marks(0x1000, 0x3c);
    write_ram(RIG_BUFS, marks);
    uint16_t fn = uint16_t(reg(OHCI_HC_FM_NUMBER));
    // One frame whose packet starts at 0x800 and ends at BE 0x7ff below.
    iso_td(t0, fn, 0, buf, tail);
    write32(t0 + 12, buf - 0x10);
    iso_ed(t0, tail);
    frames();
    EXPECT_EQ(read32(t0) >> 28, 8u);
    EXPECT_EQ(ed_head(RIG_EDS), tail | 1);
    EXPECT_EQ(read_ram(RIG_BUFS, 0x1000), marks);
}

// A device that answers later keeps its TD in place and the controller's
// one packet busy; switching the list off gives the packet up.
TEST_F(Rig, AnAsynchronousAnswerHoldsTheTdUntilTheListIsSwitchedOff)
{
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    script.ctl_status = USB_RET_ASYNC;
    const uint32_t t0 = RIG_TDS, t1 = t0 + 16, tail = t1 + 16, buf = RIG_BUFS;
    write_ram(buf, {0x80, 6, 0, 1, 0, 0, 8, 0});
    td(t0, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf, buf + 7, t1);
    td(t1, TD_IN | TD_NO_INTR | TD_CC_NOT_ACCESSED, buf + 8, buf + 15, tail);
    ed(RIG_EDS, 0, 0, 0, 8, t0, tail);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames(3);
    EXPECT_EQ(ed_head(RIG_EDS), t0);
    EXPECT_EQ(read_td(t0).cc(), 0xf);
    set_reg(OHCI_HC_CONTROL, OHCI_CTL_PLE | OHCI_CTL_BLE | OHCI_USB_OPERATIONAL);
    frames();
    EXPECT_EQ(script.cancels, 1);
    EXPECT_EQ(ed_head(RIG_EDS), t0);
}

// A controller that goes frees what its realize allocated: the interrupt
// line, the packet's vector, the frame timer.  The one of the rig goes
// with a packet in flight, which it cancels first.
TEST_F(Rig, AnUnpluggedControllerLeavesNothingAllocated)
{
    if (!leak_checker_built) {
        GTEST_SKIP() << "needs the leak checker";
    }
    drain_call_rcu();
    if (leaks_now()) {
        GTEST_SKIP() << "earlier tests left leaks of their own";
    }
    plug(TYPE_USB_TEST_DEV, "1");
    start();
    reset_port(0);
    script.ctl_status = USB_RET_ASYNC;
    write_ram(RIG_BUFS, {0x80, 6, 0, 1, 0, 0, 8, 0});
    td(RIG_TDS, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED, RIG_BUFS, RIG_BUFS + 7, RIG_TDS + 16);
    ed(RIG_EDS, 0, 0, 0, 8, RIG_TDS, RIG_TDS + 16);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, RIG_EDS);
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    frames(2);
    ASSERT_EQ(script.requests.size(), 1u);

    PCIDevice *idle = add_with(TYPE_PCI_OHCI, 3 << 3, "num-ports", "2");
    ASSERT_NE(idle, nullptr) << last_error;
    Device *sys = zdev_create(nullptr, TYPE_SYSBUS_OHCI);
    zdev_realize_or_exit(sys);

    object_unparent(OBJECT(ohci));
    ohci = nullptr;
    EXPECT_EQ(script.cancels, 1);
    object_unparent(OBJECT(idle));
    object_unparent(OBJECT(sys));
    drain_call_rcu();
    EXPECT_FALSE(leaks_now());
}

// Remote wakeup: a key on a suspended keyboard that may wake the host
// resumes its port, and a suspended controller goes to resume by itself.
// Wakeups count only once machine creation is done, which this test
// declares for the rest of its process: its suite comes last.
class RigLast : public OhciRig {};

TEST_F(RigLast, RemoteWakeupResumesThePortAndTheController)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    enumerate(1);
    ASSERT_EQ(control(1, 0x00, 3, 1, 0, 0), (std::vector<int>{0, 0}));
    set_reg(port_reg(0), OHCI_PORT_PSS);
    EXPECT_TRUE(reg(port_reg(0)) & OHCI_PORT_PSS);
    set_reg(OHCI_HC_CONTROL, OHCI_USB_SUSPEND);
    set_reg(OHCI_HC_INTERRUPT_STATUS, 0xffffffff);
    zdev_machine_creation_done();
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, true);
    EXPECT_EQ(reg(port_reg(0)) & (OHCI_PORT_PSS | OHCI_PORT_PSSC), OHCI_PORT_PSSC);
    EXPECT_EQ(reg(OHCI_HC_CONTROL) & OHCI_CTL_HCFS, OHCI_USB_RESUME);
    EXPECT_TRUE(reg(OHCI_HC_INTERRUPT_STATUS) & OHCI_INTR_RD);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, false);
}

} // namespace
