// The UHCI controller driven as a guest driver drives it: registers and
// root ports, enumeration of a keyboard and a hub through the schedule,
// the frame walk's edge cases (errors, short packets, loops, bandwidth,
// late timers, queues that go stale), the TDs it refuses, the variants and
// the scatter-list mapping of packets.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "uhci-rig.h"

#include "block/dma-helpers.h"
#include "exec/address-spaces.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

using Rig = UhciRig;

// An active TD with its error counter at 3. The shift binds tighter than the OR, so only the 3 is
// moved. The missing-address test below sees this counter come back as 0.
constexpr uint32_t ACTIVE = UHCI_TD_ACTIVE | 3u << UHCI_TD_ERROR_SHIFT;

TEST_F(Rig, RegisterResetValues)
{
    EXPECT_EQ(reg(UHCI_USBCMD), 0u);
    EXPECT_EQ(reg(UHCI_USBSTS), UHCI_STS_HCHALTED);
    EXPECT_EQ(reg(UHCI_USBINTR), 0u);
    EXPECT_EQ(reg(UHCI_SOFMOD), 64u);
    EXPECT_EQ(reg(UHCI_PORTSC1), UHCI_PORT_RSVD1);
    EXPECT_EQ(reg(UHCI_PORTSC1 + 2), UHCI_PORT_RSVD1);
    // 0x0e lies just below the port registers, and what it returns is neither zero nor all ones.
    EXPECT_EQ(reg(0x0e), 0xff7fu);
    // A 32-bit read covers two registers.
    uint8_t b[4];
    address_space_rw(io_as, URIG_IO + UHCI_PORTSC1, MEMTXATTRS_UNSPECIFIED, b, 4, false);
    // The bytes are put together little-endian, so the low half is port 1 and the high half port
    // 2. Each shows the reserved bit 0x80, which gives 0x00800080.
    EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, 0x00800080);
    // FLBASEADD keeps 4 KiB alignment.
    set_reg(UHCI_FLBASEADD, 0x1234);
    // The base is written as two 16-bit halves. 0x1234 loses its low 12 bits and becomes 0x1000,
    // while the high half keeps 0x0010, so the frame list base is 0x00101000.
    set_reg(UHCI_FLBASEADD + 2, 0x0010);
    EXPECT_EQ(reg(UHCI_FLBASEADD), 0x1000u);
    EXPECT_EQ(reg(UHCI_FLBASEADD + 2), 0x0010u);
    // The PCI identity and configuration bytes.
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 2), 0x8086u);
    EXPECT_EQ(cfg_read(dev, PCI_DEVICE_ID, 2), 0x7020u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0c03u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_PROG, 1), 0u);
    EXPECT_EQ(cfg_read(dev, 0x60, 1), 0x10u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 4u);
    EXPECT_EQ(cfg_read(dev, 0x6a, 1), 1u);
}

// Checks both sides of the rule: halted, a write to FRNUM takes effect; running, it is dropped and
// the timer alone moves the number.
TEST_F(Rig, FrameNumberIsWritableOnlyWhileHalted)
{
    set_reg(UHCI_FRNUM, 0x0812);
    // The register keeps 11 bits: 0x0812 & 0x7ff is 0x0012.
    EXPECT_EQ(reg(UHCI_FRNUM), 0x0012u);
    start();
    // Sampled after start(), so the checks below hold whatever frame number the run begins with.
    uint16_t before = reg(UHCI_FRNUM);
    set_reg(UHCI_FRNUM, 0x0100);
    EXPECT_EQ(reg(UHCI_FRNUM), before);
    frames(3);
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t(before + 3));
    EXPECT_EQ(reg(UHCI_USBSTS) & UHCI_STS_HCHALTED, 0u);
    // Stop: the next timer run halts.
    set_reg(UHCI_USBCMD, 0);
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_HCHALTED);
    frames(2);
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t(before + 3));
}

TEST_F(Rig, PortStatusChangeBitsAndEnable)
{
    plug("usb-kbd", "1");
    EXPECT_EQ(reg(UHCI_PORTSC1), UHCI_PORT_RSVD1 | UHCI_PORT_CCS | UHCI_PORT_CSC);
    // The change bit is cleared by writing a one to it. The written value has CCS at zero, yet CCS
    // stays set, because the connect state follows the device and not the guest.
    set_reg(UHCI_PORTSC1, UHCI_PORT_CSC);
    EXPECT_EQ(reg(UHCI_PORTSC1), UHCI_PORT_RSVD1 | UHCI_PORT_CCS);
    // No device, no enable.
    set_reg(UHCI_PORTSC1 + 2, UHCI_PORT_EN);
    EXPECT_EQ(reg(UHCI_PORTSC1 + 2), UHCI_PORT_RSVD1);
    set_reg(UHCI_PORTSC1, UHCI_PORT_EN);
    EXPECT_EQ(reg(UHCI_PORTSC1), UHCI_PORT_RSVD1 | UHCI_PORT_CCS | UHCI_PORT_EN);
    // A low-speed device shows LSDA.
    plug("usb-test-dev", "2", {"speedmask=1"});
    EXPECT_TRUE(reg(UHCI_PORTSC1 + 2) & UHCI_PORT_LSDA);
}

TEST_F(Rig, AnAttachDuringGlobalSuspendResumes)
{
    // The resume interrupt is enabled before the plug, so that the attach itself has to raise the
    // line.
    set_reg(UHCI_USBINTR, UHCI_INTR_RESUME);
    set_reg(UHCI_USBCMD, UHCI_CMD_EGSM);
    // The sink records the interrupt line's changes, with the level in second. Emptying it first
    // means that the last entry checked below comes from the attach.
    tp_sink_calls.clear();
    plug("usb-kbd", "1");
    // RS was not set at any point here: the controller adds FGR by itself while suspended and not
    // running.
    EXPECT_EQ(reg(UHCI_USBCMD), UHCI_CMD_EGSM | UHCI_CMD_FGR);
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_RD);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    set_reg(UHCI_USBSTS, UHCI_STS_RD);
    EXPECT_EQ(tp_sink_calls.back().second, 0);
}

// Goes from a bare port to a working interrupt endpoint. The port reset must come before
// enumerate(), which talks to the device at address 0 and moves it to address 3; the later IN TD
// uses that address.
TEST_F(Rig, EnumeratesAKeyboardAndReadsItsReports)
{
    USBDevice *kbd = plug("usb-kbd", "1");
    start(UHCI_INTR_IOC);
    reset_port(0);
    std::vector<uint8_t> desc;
    enumerate(3, &desc);
    EXPECT_EQ(kbd->addr, 3);
    // A device descriptor is 18 bytes long and carries its own length in byte 0 and its type in
    // byte 1.
    EXPECT_EQ(desc[0], 18);
    EXPECT_EQ(desc[1], USB_DT_DEVICE);
    EXPECT_EQ(kbd->configuration, 1);
    // The completion of the status stage raised IOC.
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_USBINT);
    set_reg(UHCI_USBSTS, UHCI_STS_USBINT);
    EXPECT_EQ(reg(UHCI_USBSTS) & UHCI_STS_USBINT, 0u);

    // An interrupt-IN TD polled every frame: NAK while no key changes.
    td(URIG_TDS, UHCI_LINK_TERM, ACTIVE | UHCI_TD_IOC, uhci_token(USB_TOKEN_IN, 3, 1, 8),
       URIG_BUFS);
    // The QH ends the horizontal chain and its element link points at the TD. The frame list then
    // leads to this QH, so the TD is retried in the following frames without being written again.
    qh(URIG_QHS, UHCI_LINK_TERM, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    frames(2);
    RigUTd t = read_td(URIG_TDS);
    EXPECT_TRUE(t.active());
    // A NAK is no error: the status bit is set, but the TD stays active and will be tried again.
    EXPECT_TRUE(t.ctrl & UHCI_TD_NAK);
    // A key press: the report arrives and the QH moves on.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    frames(2);
    t = read_td(URIG_TDS);
    EXPECT_FALSE(t.active());
    EXPECT_EQ(t.actlen(), 8);
    // Byte 0 holds the modifiers, byte 1 is reserved and the key codes start at byte 2, where 0x04
    // is the HID usage for the letter A.
    EXPECT_EQ(read_ram(URIG_BUFS, 8), (std::vector<uint8_t>{0, 0, 0x04, 0, 0, 0, 0, 0}));
    // The second word of the QH is its element link. On completion it takes over the TD's own
    // link, here the terminate mark, so the queue is now empty.
    EXPECT_EQ(read32(URIG_QHS + 4), UHCI_LINK_TERM);
}

TEST_F(Rig, EnumeratesAHubAndPowersItsPort)
{
    plug("usb-hub", "2");
    start();
    reset_port(1);
    std::vector<uint8_t> desc;
    enumerate(2, &desc);
    // Byte 4 of the device descriptor is the device class.
    EXPECT_EQ(desc[4], USB_CLASS_HUB);
    std::vector<uint8_t> hubdesc;
    // 0xa0 is a class request to the device that reads data, and 0x2900 asks for descriptor type
    // 0x29, index 0. The last argument is byte 7 of the device descriptor, the largest packet
    // endpoint 0 takes.
    ASSERT_TRUE(ok(control(2, 0xa0, USB_REQ_GET_DESCRIPTOR, 0x2900, 0, 9, &hubdesc, {}, desc[7])));
    ASSERT_GE(hubdesc.size(), 3u);
    EXPECT_EQ(hubdesc[1], 0x29);
    int nports = hubdesc[2];
    EXPECT_GE(nports, 1);
    // SET_FEATURE PORT_POWER on port 1, then GET_STATUS.
    ASSERT_TRUE(ok(control(2, 0x23, USB_REQ_SET_FEATURE, 8, 1, 0, nullptr, {}, desc[7])));
    std::vector<uint8_t> st;
    ASSERT_TRUE(ok(control(2, 0xa3, USB_REQ_GET_STATUS, 0, 1, 4, &st, {}, desc[7])));
    ASSERT_EQ(st.size(), 4u);
    // The reply is a 16-bit port status followed by a 16-bit change word, both little-endian.
    // Power is bit 8 of the status, hence bit 0 of byte 1.
    EXPECT_TRUE(st[1] & 0x01); // PORT_POWER
}

TEST_F(Rig, ATdForAMissingAddressTimesOutAndTheWalkGoesOn)
{
    plug("usb-kbd", "1");
    start(UHCI_INTR_TIMEOUT_CRC);
    reset_port(0);
    // Address 5 answers nobody; the next TD, SET_ADDRESS's setup to the
    // keyboard at 0, still runs in the same frame.
    write_ram(URIG_BUFS, {0x00, 0x05, 0x07, 0x00, 0, 0, 0, 0});
    // Both TDs hang directly off the frame list with no queue head, so the walk follows the link
    // from the first to the second whatever the outcome of the first.
    td(URIG_TDS, URIG_TDS + 16, ACTIVE, uhci_token(USB_TOKEN_SETUP, 5, 0, 8), URIG_BUFS);
    td(URIG_TDS + 16, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_SETUP, 0, 0, 8), URIG_BUFS);
    // Fills the entry of the current frame alone. FRNUM has 11 bits but the list has 1024 entries
    // of 4 bytes, so frame 0x405 would use entry 5, at byte offset 20.
    write32(URIG_FL + 4 * (reg(UHCI_FRNUM) & 0x3ff), URIG_TDS);
    tp_sink_calls.clear();
    frames();
    RigUTd a = read_td(URIG_TDS);
    EXPECT_FALSE(a.active());
    EXPECT_TRUE(a.ctrl & UHCI_TD_TIMEOUT);
    // The counter drops from 3 to 0 within one frame: the controller does not spread the retries
    // over later frames.
    EXPECT_EQ((a.ctrl >> UHCI_TD_ERROR_SHIFT) & 3, 0u);
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_USBERR);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    RigUTd b = read_td(URIG_TDS + 16);
    EXPECT_FALSE(b.active());
    // The mask covers the stall, buffer, babble, timeout and bit-stuff bits, 22 to 20, 18 and 17.
    // It leaves out bit 19, the NAK.
    EXPECT_EQ(b.ctrl & 0x00760000, 0u);
    EXPECT_EQ(b.actlen(), 8);
}

TEST_F(Rig, AShortPacketWithSpdStopsTheQueueAndRaisesItsCause)
{
    plug("usb-kbd", "1");
    // Of the interrupt causes, just the short-packet one is enabled, and no TD below asks for IOC,
    // so an interrupt here can come from nothing but the short packet.
    start(UHCI_INTR_SPD);
    reset_port(0);
    // GET_DESCRIPTOR(device) asking 64 bytes in one IN TD with SPD: 18 come.
    write_ram(URIG_BUFS, {0x80, 0x06, 0x00, 0x01, 0, 0, 64, 0});
    td(URIG_TDS, (URIG_TDS + 16) | UHCI_LINK_DEPTH, ACTIVE, uhci_token(USB_TOKEN_SETUP, 0, 0, 8),
       URIG_BUFS);
    td(URIG_TDS + 16, (URIG_TDS + 32) | UHCI_LINK_DEPTH, ACTIVE | UHCI_TD_SPD,
       uhci_token(USB_TOKEN_IN, 0, 0, 64, 1), URIG_BUFS + 0x100);
    // The status stage of the transfer. It is there to show that the queue stops before it: it
    // must still be active after the frame.
    td(URIG_TDS + 32, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_OUT, 0, 0, 0, 1), 0);
    qh(URIG_QHS, UHCI_LINK_TERM, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    tp_sink_calls.clear();
    frames();
    RigUTd in = read_td(URIG_TDS + 16);
    EXPECT_FALSE(in.active());
    // 18 bytes arrive where 64 were asked for. That is a success, so the TD is retired, but with
    // SPD set it counts as short.
    EXPECT_EQ(in.actlen(), 18);
    // The element link stays on the short TD.
    EXPECT_EQ(read32(URIG_QHS + 4), (URIG_TDS + 16) | UHCI_LINK_DEPTH);
    EXPECT_TRUE(read_td(URIG_TDS + 32).active());
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_USBINT);
    // USBINT is one bit shared by IOC and short packets. status2 keeps the causes apart, and the
    // value 2 is the short packet.
    EXPECT_EQ(uhci()->status2, 2);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    set_reg(UHCI_USBSTS, UHCI_STS_USBINT);
    // Clearing USBINT has to clear status2 as well. A cause left behind would keep the interrupt
    // line up.
    EXPECT_EQ(uhci()->status2, 0);
    EXPECT_EQ(tp_sink_calls.back().second, 0);
}

// The QH's horizontal link points back at itself and its TD is inactive, so no frame makes
// progress. The walk has to notice that and end the frame; otherwise frames() would not return.
TEST_F(Rig, ASelfLinkedQueueHeadOfInactiveTdsEndsTheFrame)
{
    start();
    td(URIG_TDS, UHCI_LINK_TERM, 0, uhci_token(USB_TOKEN_IN, 1, 1, 8), URIG_BUFS);
    qh(URIG_QHS, URIG_QHS | UHCI_LINK_QH, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    uint16_t f = reg(UHCI_FRNUM);
    frames(4);
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t(f + 4));
    // A loop in the schedule is legal for a guest to build, so it is neither a process error nor a
    // reason to halt.
    EXPECT_EQ(reg(UHCI_USBSTS) & (UHCI_STS_HCPERR | UHCI_STS_HCHALTED), 0u);
}

// An access that reaches no memory is a master abort: the controller stops
// with Host System Error, which interrupts whatever USBINTR says, and the
// TD stays active.  The guest clears HSE and runs the controller again.
TEST_F(Rig, DmaThatReachesNoMemoryStopsTheControllerWithHostSystemError)
{
    // An address with neither RAM nor a device behind it. The packet mapping test puts a region at
    // this same address for a while and takes it out again.
    constexpr uint32_t HOLE = 0xfe000000;
    enum class Where { InData, OutData, Td, FrameList };
    struct Case {
        const char *what;
        Where where;
    };
    const Case cases[] = {
        {"IN data into the hole", Where::InData},
        {"OUT data from the hole", Where::OutData},
        {"a TD in the hole", Where::Td},
        {"the frame list in the hole", Where::FrameList},
    };
    plug("usb-test-dev", "1");
    start();
    reset_port(0);
    // SET_ADDRESS: request 5 moves the device from address 0 to 4, which the TDs below use.
    ASSERT_TRUE(ok(control(0, 0x00, 5, 4, 0, 0)));
    for (const Case &c : cases) {
        const int pid = c.where == Where::OutData ? USB_TOKEN_OUT : USB_TOKEN_IN;
        // The two data cases put the buffer in the hole. The other two keep a good buffer, so that
        // the fetch of the TD or of the frame list is what fails.
        const uint32_t buffer = c.where == Where::InData || c.where == Where::OutData ? HOLE
                                                                                      : URIG_BUFS;
        td(URIG_TDS, UHCI_LINK_TERM, ACTIVE, uhci_token(pid, 4, 1, 8), buffer);
        frame_list(c.where == Where::Td ? HOLE : URIG_TDS);
        if (c.where == Where::FrameList) {
            // Moves the high half of the base to 0xfe00. The list in RAM was filled just before,
            // so the failure comes from the base and not from an empty list.
            set_reg(UHCI_FLBASEADD + 2, uint16_t(HOLE >> 16));
        }
        tp_sink_calls.clear();
        frames(2);
        EXPECT_EQ(reg(UHCI_USBSTS) & (UHCI_STS_HSERR | UHCI_STS_HCHALTED),
                  UHCI_STS_HSERR | UHCI_STS_HCHALTED)
            << c.what;
        EXPECT_EQ(reg(UHCI_USBCMD) & UHCI_CMD_RS, 0u) << c.what;
        ASSERT_FALSE(tp_sink_calls.empty()) << c.what;
        EXPECT_EQ(tp_sink_calls.back().second, 1) << c.what;
        // Holds for all four cases: with a bad buffer the TD is left for a retry, and with a bad
        // list entry or list base this TD is not reached.
        EXPECT_TRUE(read_td(URIG_TDS).active()) << c.what;

        set_reg(UHCI_USBSTS, UHCI_STS_HSERR);
        EXPECT_EQ(tp_sink_calls.back().second, 0) << c.what;
        // Undoes the frame list case and changes nothing in the others. The base and the empty
        // list must be in place before RS is set, or the next frame would run into the hole again.
        set_reg(UHCI_FLBASEADD + 2, uint16_t(URIG_FL >> 16));
        frame_list(UHCI_LINK_TERM);
        set_reg(UHCI_USBCMD, UHCI_CMD_RS);
    }
    // Running again, a TD over RAM completes.
    td(URIG_TDS, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_IN, 4, 1, 8), URIG_BUFS);
    frame_list(URIG_TDS);
    frames(2);
    EXPECT_FALSE(read_td(URIG_TDS).active());
    // 0xa5 is the byte the test device fills its IN data with, so finding it in RAM shows that
    // data really moved.
    EXPECT_EQ(read_ram(URIG_BUFS, 8), std::vector<uint8_t>(8, 0xa5));
    EXPECT_EQ(reg(UHCI_USBSTS) & UHCI_STS_HSERR, 0u);
}

TEST_F(Rig, AZeroLengthOutUsesUpTheFrameBandwidth)
{
    plug("usb-test-dev", "1");
    start();
    reset_port(0);
    ASSERT_TRUE(ok(control(0, 0x00, 5, 4, 0, 0)));
    td(URIG_TDS, URIG_TDS + 16, ACTIVE, uhci_token(USB_TOKEN_OUT, 4, 1, 0), URIG_BUFS);
    td(URIG_TDS + 16, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_OUT, 4, 1, 8), URIG_BUFS);
    frame_list(URIG_TDS);
    frames();
    EXPECT_FALSE(read_td(URIG_TDS).active());
    // The length field holds the byte count minus one in 11 bits, so zero bytes is stored as
    // 0x7ff.
    EXPECT_EQ(read_td(URIG_TDS).ctrl & 0x7ff, 0x7ffu);
    // The frame is charged the field plus one: 0x7ff + 1 = 2048. That is above the default
    // bandwidth of 1280 bytes, so this one empty packet uses up the whole frame.
    EXPECT_EQ(uhci()->frame_bytes, 2048u);
    // The second TD waits for the next frame.
    EXPECT_TRUE(read_td(URIG_TDS + 16).active());
    frames();
    EXPECT_FALSE(read_td(URIG_TDS + 16).active());
    EXPECT_EQ(read_td(URIG_TDS + 16).actlen(), 8);
}

TEST_F(Rig, ALateTimerCatchesUpAtMostMaxframesSixteenARun)
{
    start();
    UHCIState *s = uhci();
    uint16_t f0 = reg(UHCI_FRNUM);
    // The timer falls 500 ms behind: 501 frames are due when it runs.
    timer_del(s->frame_timer);
    warp_to(vclock() + 501 * UFRAME_NS);
    timer_mod(s->frame_timer, vclock());
    warp_to(vclock() + 1);
    // Of 501 due frames, 128 are kept and 501 - 128 = 373 are skipped. The run then walks 16 of
    // those kept, so the number moves by 389, wrapped to 11 bits.
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t((f0 + 373 + 16) & 0x7ff));
    frames();
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t((f0 + 373 + 32) & 0x7ff));
    // 128 - 32 = 96 are still behind: six more runs of 16 catch up.
    // Later runs take at most 16 frames each until the walk has caught up
    // and takes one a run.
    uint16_t last = reg(UHCI_FRNUM);
    std::vector<int> steps;
    for (int i = 0; i < 12; i++) {
        frames();
        uint16_t now = reg(UHCI_FRNUM);
        // The mask makes the difference right across a wrap: from 0x7f8 to 0x008 gives 16.
        steps.push_back((now - last) & 0x7ff);
        last = now;
    }
    for (int d : steps) {
        EXPECT_LE(d, 16);
        EXPECT_GE(d, 1);
    }
    // The first step still works off the backlog at the full 16 a run. Twelve runs are enough to
    // use it up, so the last step is a single frame.
    EXPECT_EQ(steps.front(), 16);
    EXPECT_EQ(steps.back(), 1);
}

TEST_F(Rig, AQueueNotSeenFor32FramesIsFreedAndItsPacketCancelled)
{
    plug("usb-test-dev", "1");
    start();
    reset_port(0);
    ASSERT_TRUE(ok(control(0, 0x00, 5, 4, 0, 0)));
    // The endpoint-0 queue of the control transfer goes stale first.
    frames(33);
    // Starting from no queues, the count of 1 below can be nothing but the queue this test makes.
    ASSERT_EQ(uhci_queue_count(dev), 0);
    // The device keeps the packet instead of answering, so the queue has a packet in flight when
    // it goes stale.
    script.data_status = USB_RET_ASYNC;
    td(URIG_TDS, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_IN, 4, 1, 64), URIG_BUFS);
    qh(URIG_QHS, UHCI_LINK_TERM, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    frames();
    EXPECT_EQ(uhci_queue_count(dev), 1);
    EXPECT_TRUE(read_td(URIG_TDS).active());
    // The driver unlinks the QH: the queue is not seen any more.
    frame_list(UHCI_LINK_TERM);
    // One frame short of the limit: after 31 frames unseen the queue and its packet are both still
    // there. The next frame is the 32nd and takes both away.
    frames(31);
    EXPECT_EQ(uhci_queue_count(dev), 1);
    EXPECT_EQ(script.cancels, 0);
    frames();
    EXPECT_EQ(uhci_queue_count(dev), 0);
    EXPECT_EQ(script.cancels, 1);
}

// Plays the device by hand: two IN TDs are handed over in one frame, the first is completed
// outside the frame walk, and the result must reach guest memory without another frame.
TEST_F(Rig, AnAsynchronousInCompletesThroughTheBottomHalf)
{
    USBDevice *d = plug("usb-test-dev", "1");
    start(UHCI_INTR_IOC);
    reset_port(0);
    ASSERT_TRUE(ok(control(0, 0x00, 5, 4, 0, 0)));
    script.data_status = USB_RET_ASYNC;
    td(URIG_TDS, (URIG_TDS + 16) | UHCI_LINK_DEPTH, ACTIVE | UHCI_TD_IOC,
       uhci_token(USB_TOKEN_IN, 4, 1, 64), URIG_BUFS);
    td(URIG_TDS + 16, UHCI_LINK_TERM, ACTIVE | UHCI_TD_IOC, uhci_token(USB_TOKEN_IN, 4, 1, 64),
       URIG_BUFS + 64);
    qh(URIG_QHS, UHCI_LINK_TERM, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    frames();
    // Both TDs are with the device: the second was queued behind the first.
    USBEndpoint *ep = usb_ep_get(d, USB_TOKEN_IN, 1);
    ASSERT_FALSE(itailq_empty(&ep->queue));
    USBPacket *p = ep->queue.first;
    EXPECT_EQ(p->state, USB_PACKET_ASYNC);
    // An endpoint works on one packet at a time, so the second waits as QUEUED until the first
    // completes.
    ASSERT_NE(p->queue.next, nullptr);
    EXPECT_EQ(p->queue.next->state, USB_PACKET_QUEUED);
    // The device answers 10 bytes.
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    usb_packet_copy(p, data, sizeof(data));
    p->status = USB_RET_SUCCESS;
    // Set before the completion, which lets the endpoint move on to the second packet. That one
    // has to stay pending as well, since its TD is expected to be active below.
    script.data_status = USB_RET_ASYNC;
    usb_packet_complete(d, p);
    // The bottom half writes the TD back before the next frame.
    aio_poll(zyva_get_aio_context(), false);
    RigUTd t = read_td(URIG_TDS);
    EXPECT_FALSE(t.active());
    // 10 of 64 bytes. This TD has no SPD, so the short answer finishes it in the ordinary way.
    EXPECT_EQ(t.actlen(), 10);
    EXPECT_EQ(read_ram(URIG_BUFS, 10), std::vector<uint8_t>(data, data + 10));
    EXPECT_TRUE(read_td(URIG_TDS + 16).active());
    // The TD is written back already, but the IOC status is looked for after one more frame.
    frames();
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_USBINT);
}

// Endpoint 0 of the keyboard would take this setup, but the token names endpoint 2. The TD ends
// like one for a missing address, with a timeout, and the controller runs on.
TEST_F(Rig, ASetupTdForAnEndpointOtherThanZeroHasNoDevice)
{
    plug("usb-kbd", "1");
    start();
    reset_port(0);
    write_ram(URIG_BUFS, {0x80, 0x06, 0x00, 0x01, 0, 0, 8, 0});
    td(URIG_TDS, UHCI_LINK_TERM, ACTIVE, uhci_token(USB_TOKEN_SETUP, 0, 2, 8), URIG_BUFS);
    frame_list(URIG_TDS);
    frames();
    RigUTd t = read_td(URIG_TDS);
    EXPECT_FALSE(t.active());
    EXPECT_TRUE(t.ctrl & UHCI_TD_TIMEOUT);
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_USBERR);
    EXPECT_EQ(reg(UHCI_USBSTS) & UHCI_STS_HCHALTED, 0u);
}

TEST_F(Rig, AnInvalidPidHaltsTheControllerWithHcperr)
{
    start();
    // 0x55 is none of the IN, OUT and SETUP pids. The walk meets this TD directly, so the
    // controller stops.
    td(URIG_TDS, UHCI_LINK_TERM, ACTIVE, uhci_token(0x55, 0, 0, 8), URIG_BUFS);
    frame_list(URIG_TDS);
    frames();
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_HCPERR);
    EXPECT_EQ(reg(UHCI_USBCMD) & UHCI_CMD_RS, 0u);
    // RS is cleared in the frame that found the bad TD; HCHALTED is looked for after one more.
    frames();
    EXPECT_TRUE(reg(UHCI_USBSTS) & UHCI_STS_HCHALTED);
}

TEST_F(Rig, AnInvalidPidBehindAQueuedControlTdIsLeftForTheWalk)
{
    plug("usb-test-dev", "1");
    start();
    reset_port(0);
    ASSERT_TRUE(ok(control(0, 0x00, 5, 4, 0, 0)));
    // As in the stale queue test, this lets the queue left by SET_ADDRESS expire, so the final
    // count of 1 is the queue made here.
    frames(33);
    // The device holds the setup stage; the endpoint-0 queue's key
    // ignores the pid, so the bad TD behind it is a candidate for filling.
    script.ctl_status = USB_RET_ASYNC;
    write_ram(URIG_BUFS, {0x80, 0x06, 0x00, 0x01, 0, 0, 8, 0});
    td(URIG_TDS, (URIG_TDS + 16) | UHCI_LINK_DEPTH, ACTIVE, uhci_token(USB_TOKEN_SETUP, 4, 0, 8),
       URIG_BUFS);
    td(URIG_TDS + 16, UHCI_LINK_TERM, ACTIVE, uhci_token(0x55, 4, 0, 8), URIG_BUFS + 0x100);
    qh(URIG_QHS, UHCI_LINK_TERM, URIG_TDS);
    frame_list(URIG_QHS | UHCI_LINK_QH);
    frames(3);
    EXPECT_TRUE(read_td(URIG_TDS).active());
    EXPECT_TRUE(read_td(URIG_TDS + 16).active());
    // The same pid halts the controller when the walk reaches it. Here it sits behind a pending
    // TD, so filling the queue has to stop at it without raising an error.
    EXPECT_EQ(reg(UHCI_USBSTS) & (UHCI_STS_HCPERR | UHCI_STS_HCHALTED), 0u);
    EXPECT_EQ(uhci_queue_count(dev), 1);
}

TEST_F(Rig, SavedStateRestoresRegistersAndTheFrameTimer)
{
    plug("usb-kbd", "1");
    start(UHCI_INTR_IOC);
    reset_port(0);
    frames(3);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(dev));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "uhci");
    EXPECT_EQ(vmsd->version_id, 3);
    uint16_t frnum = reg(UHCI_FRNUM);
    uint16_t port = reg(UHCI_PORTSC1);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev, &bytes), 0);
    // The reset wipes the registers, so the values checked after the load must have come from the
    // stream.
    set_reg(UHCI_USBCMD, UHCI_CMD_HCRESET);
    EXPECT_EQ(reg(UHCI_USBINTR), 0u);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev, bytes), 0);
    EXPECT_EQ(reg(UHCI_USBCMD), UHCI_CMD_RS);
    EXPECT_EQ(reg(UHCI_USBINTR), UHCI_INTR_IOC);
    EXPECT_EQ(reg(UHCI_FRNUM), frnum);
    EXPECT_EQ(reg(UHCI_PORTSC1), port);
    EXPECT_EQ(reg(UHCI_FLBASEADD + 2), URIG_FL >> 16);
    frames();
    // A single step shows that the load armed the frame timer again, and armed it once: a dead
    // timer would leave the number at frnum.
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t(frnum + 1));
    // A stream whose port count is not 2 is refused.
    std::vector<uint8_t> bad = bytes;
    // The port count is part of the stream. It is set to 3 for the save and put back to 2 before
    // the load, so the stream disagrees with the device.
    uhci()->num_ports_vmstate = 3;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev, &bad), 0);
    uhci()->num_ports_vmstate = 2;
    EXPECT_NE(vmstate_load_from_bytes(vmsd, dev, bad), 0);
}

// The nine variants: identities and configuration.
TEST_F(Rig, TheNineVariantsPciIdentitiesAndProperties)
{
    struct {
        const char *type;
        uint16_t vendor, device;
        uint8_t revision;
        int pin;
        // Drives two checks below: a standalone controller can be hotplugged and has no masterbus
        // property, while for the others it is the other way round.
        bool standalone;
    } const rows[] = {
        {"piix3-usb-uhci", 0x8086, 0x7020, 1, 4, true},
        {"piix4-usb-uhci", 0x8086, 0x7112, 1, 4, true},
        {"vt82c686b-usb-uhci", 0x1106, 0x3038, 1, 4, true},
        {"ich9-usb-uhci1", 0x8086, 0x2934, 3, 1, false},
        {"ich9-usb-uhci2", 0x8086, 0x2935, 3, 2, false},
        {"ich9-usb-uhci3", 0x8086, 0x2936, 3, 3, false},
        {"ich9-usb-uhci4", 0x8086, 0x2937, 3, 1, false},
        {"ich9-usb-uhci5", 0x8086, 0x2938, 3, 2, false},
        {"ich9-usb-uhci6", 0x8086, 0x2939, 3, 3, false},
    };
    for (const auto &r : rows) {
        ObjectClass *oc = object_class_by_name(r.type);
        // The object is created but not realized, which is enough to read the property defaults.
        // It is released at the end of each round.
        Object *obj = object_new(r.type);
        ASSERT_NE(oc, nullptr) << r.type;
        PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
        EXPECT_EQ(k->vendor_id, r.vendor) << r.type;
        EXPECT_EQ(k->device_id, r.device) << r.type;
        EXPECT_EQ(k->revision, r.revision) << r.type;
        EXPECT_EQ(k->class_id, 0x0c03) << r.type;
        EXPECT_NE(k->exit, nullptr) << r.type;
        EXPECT_EQ(DEVICE_CLASS(oc)->hotpluggable, r.standalone) << r.type;
        EXPECT_EQ(object_property_find(obj, "masterbus", nullptr) != nullptr, !r.standalone)
            << r.type;
        EXPECT_NE(object_property_find(obj, "maxframes", nullptr), nullptr) << r.type;
        EXPECT_NE(object_property_find(obj, "bandwidth", nullptr), nullptr) << r.type;
        EXPECT_EQ(object_property_get_uint(obj, "maxframes", nullptr), 128u) << r.type;
        EXPECT_EQ(object_property_get_uint(obj, "bandwidth", nullptr), 1280u) << r.type;
        object_unref(obj);
    }
    ObjectClass *abstract = object_class_by_name(TYPE_UHCI);
    ASSERT_NE(abstract, nullptr);
    EXPECT_TRUE(object_class_is_abstract(abstract));
}

// A chipset function is never unplugged, but it goes with its machine:
// its bus must not stay on the list of buses.
TEST_F(Rig, AChipsetControllerThatGoesLeavesTheListOfBuses)
{
    for (const char *type : {"ich9-usb-uhci1", "piix3-usb-uhci"}) {
        PCIDevice *u = add(type, PCI_DEVFN(5, 0));
        ASSERT_NE(u, nullptr) << type << ": " << last_error;
        USBBus *gone = uhci_bus(u);
        // Walks the list and compares addresses, so the controller's bus is not read through gone
        // after the controller has been removed.
        auto listed = [gone] {
            for (USBBus *b = usb_bus_first(); b; b = b->next.next) {
                if (b == gone) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(listed()) << type;
        object_unparent(OBJECT(u));
        EXPECT_FALSE(listed()) << type;
    }
}

TEST_F(Rig, MaxframesZeroFailsRealize)
{
    // Each type gets a slot of its own, 5 to 7. The failed add must leave its slot free, because
    // the second add uses the same one.
    int slot = 5;
    for (const char *type : {"piix3-usb-uhci", "vt82c686b-usb-uhci", "ich9-usb-uhci1"}) {
        EXPECT_EQ(add_with(type, PCI_DEVFN(slot, 0), "maxframes", "0"), nullptr) << type;
        // The message is compared in full, so any change to its wording has to be made here too.
        // The upper bound is the largest 32-bit value.
        EXPECT_EQ(last_error, "maxframes 0 out if range (1 .. 4294967295)") << type;
        EXPECT_NE(add_with(type, PCI_DEVFN(slot, 0), "maxframes", "1"), nullptr)
            << type << ": " << last_error;
        slot++;
    }
}

// The smallest window: a late timer skips all but one frame, and the walk
// goes on a frame a run.
class OneFrameRig : public UhciRig {
    // The rig creates its controller with these properties, which shrinks the window from the
    // default 128 frames to 1.
    std::vector<std::string> props() override { return {"maxframes=1"}; }
};

TEST_F(OneFrameRig, ALateTimerSkipsAllButOneFrame)
{
    start();
    UHCIState *s = uhci();
    uint16_t f0 = reg(UHCI_FRNUM);
    timer_del(s->frame_timer);
    warp_to(vclock() + 501 * UFRAME_NS);
    timer_mod(s->frame_timer, vclock());
    warp_to(vclock() + 1);
    // With 501 frames due and a window of 1, 500 are skipped and one is walked, so the number
    // lands on f0 + 501 and no backlog remains.
    EXPECT_EQ(reg(UHCI_FRNUM), uint16_t((f0 + 501) & 0x7ff));
    for (int i = 1; i <= 3; i++) {
        frames();
        EXPECT_EQ(reg(UHCI_FRNUM), uint16_t((f0 + 501 + i) & 0x7ff));
    }
}

// The same rig around the VIA variant, so that dev in the test below is that controller.
class ViaRig : public UhciRig {
    const char *type() override { return "vt82c686b-usb-uhci"; }
};

TEST_F(ViaRig, WritesItsConfigurationWords)
{
    EXPECT_EQ(cfg_read(dev, 0x40, 4), 0x00001000u);
    EXPECT_EQ(cfg_read(dev, 0x80, 4), 0x00020001u);
    EXPECT_EQ(cfg_read(dev, 0xc0, 4), 0x00002000u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 4u);
}

// Packet mapping over the rig's RAM.
TEST_F(Rig, PacketMappingCoversTheScatterListAndUndoesAFailure)
{
    USBPacket p{};
    usb_packet_init(&p);
    DmaSgList sg;
    dma_sglist_init(&sg, DEVICE(dev), 2, &address_space_memory);
    dma_sglist_add(&sg, URIG_BUFS, 100);
    // The two pieces are not adjacent, and their lengths differ, so a mapping that took the first
    // alone or ran on past its end would show in the checks.
    dma_sglist_add(&sg, URIG_BUFS + 0x1000, 50);
    // Set before mapping, because the pid gives the direction: for IN the device writes guest
    // memory.
    p.pid = USB_TOKEN_IN;
    ASSERT_EQ(usb_packet_map(&p, &sg), 0);
    EXPECT_EQ(p.iov.size, 150u);
    // Writing the vector writes guest memory.
    std::vector<uint8_t> ones(150, 0x5a);
    // The copy crosses from one piece to the other: bytes 0 to 99 go to the first, 100 to 149 to
    // the second.
    iov_from_buf(p.iov.iov, unsigned(p.iov.niov), 0, ones.data(), ones.size());
    usb_packet_unmap(&p, &sg);
    EXPECT_EQ(read_ram(URIG_BUFS, 100), std::vector<uint8_t>(100, 0x5a));
    EXPECT_EQ(read_ram(URIG_BUFS + 0x1000, 50), std::vector<uint8_t>(50, 0x5a));
    dma_sglist_destroy(&sg);

    // In device memory outside RAM: the first piece takes the bounce
    // buffer, the second finds it busy.
    static const MemoryRegionOps quiet_ops = {
        .read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; },
        .write = [](void *, hwaddr, uint64_t, unsigned) {},
        .endianness = DEVICE_LITTLE_ENDIAN,
    };
    // Built on the first pass and kept for the life of the process, together with its static ops.
    // Its 0x2000 bytes cover both addresses mapped below.
    static MemoryRegion *quiet = [] {
        auto *mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, &quiet_ops, nullptr, "uhci-test-device", 0x2000);
        return mr;
    }();
    memory_region_add_subregion(get_system_memory(), 0xfe000000, quiet);
    // Starts the vector empty again, so that the niov of 0 after the failure says something about
    // this mapping and not the previous one.
    zyva_iovec_reset(&p.iov);
    dma_sglist_init(&sg, DEVICE(dev), 2, &address_space_memory);
    dma_sglist_add(&sg, 0xfe000000, 16);
    dma_sglist_add(&sg, 0xfe001000, 16);
    EXPECT_EQ(usb_packet_map(&p, &sg), -1);
    // A failure part way must not leave the first piece in the vector.
    EXPECT_EQ(p.iov.niov, 0);
    dma_sglist_destroy(&sg);
    // The bounce buffer was given back.
    dma_sglist_init(&sg, DEVICE(dev), 1, &address_space_memory);
    dma_sglist_add(&sg, 0xfe000000, 16);
    // The same first piece maps now, which it could not do if the failed attempt above still held
    // the bounce buffer.
    EXPECT_EQ(usb_packet_map(&p, &sg), 0);
    usb_packet_unmap(&p, &sg);
    // Taking the region away turns the address back into a hole. The scatter list is kept, so the
    // next attempt fails on the very entry that has just worked.
    memory_region_del_subregion(get_system_memory(), quiet);
    // Where nothing answers, nothing is mapped.
    zyva_iovec_reset(&p.iov);
    EXPECT_EQ(usb_packet_map(&p, &sg), -1);
    EXPECT_EQ(p.iov.niov, 0);
    dma_sglist_destroy(&sg);
    usb_packet_cleanup(&p);
}

} // namespace
