// The EHCI schedules driven as a guest driver drives them: control
// transfers through the asynchronous list of queue heads, bulk IN across
// pages with a short answer, an interrupt queue head on the periodic
// frame list, the doorbell, and the qTDs that make the controller reset.
// The threshold, halted queues, packets in flight and the run state are
// in test-ehci-edges.cc.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "ehci-rig.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/usb/hcd-ehci.h"
#include "ui/input.h"

namespace {

constexpr hwaddr OPREG = ERIG_OPREG;
constexpr hwaddr PORTSC = ERIG_PORTSC;
constexpr uint32_t FL = ERIG_FL;
constexpr uint32_t QH = ERIG_QH;
constexpr uint32_t QTD = ERIG_QTD;
constexpr uint32_t BUF = ERIG_BUF;
constexpr uint32_t ITC8 = ERIG_ITC8;
constexpr uint32_t PID_OUT = ERIG_PID_OUT, PID_IN = ERIG_PID_IN, PID_SETUP = ERIG_PID_SETUP;

using EhciSched = EhciScheduleRig;

uint32_t qtd_token(uint32_t pid, uint32_t bytes, bool ioc = false, uint32_t toggle = 0)
{
    return erig_token(pid, bytes, ioc, toggle);
}

bool done_ok(const std::vector<uint32_t> &tokens)
{
    return erig_done_ok(tokens);
}

TEST_F(EhciSched, AControlTransferThroughTheAsyncListReadsTheDeviceDescriptor)
{
    plug("usb-kbd", "1");
    reset_port(0);
    ASSERT_TRUE(rd(PORTSC) & EHCI_PORT_PED);
    std::vector<uint8_t> d;
    auto t = control(0, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18, &d);
    EXPECT_TRUE(done_ok(t)) << std::hex << t[0] << " " << t[1] << " " << t[2];
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], USB_DT_DEVICE);
    // The status stage's IOC reached USBSTS.
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    // SET_ADDRESS, then the descriptor at the new address.
    EXPECT_TRUE(done_ok(control(0, {0x00, 5, 9, 0, 0, 0, 0, 0}, 0)));
    t = control(9, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18, &d);
    EXPECT_TRUE(done_ok(t));
    EXPECT_EQ(d.size(), 18u);
}

TEST_F(EhciSched, AShortBulkInAcrossPagesLeavesTheRemainderAndInterrupts)
{
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    wr(OPREG + EHCI_USBSTS, 0x3f);
    // 512 bytes from 16 bytes before a page end: the answer's 64 bytes
    // span two pages.
    uint32_t buf = BUF + 0x1000 - 16;
    write_ram(BUF + 0x1000 - 16, std::vector<uint8_t>(128, 0));
    qtd(QTD, 1, qtd_token(PID_IN, 512), buf);
    // The second page of the qTD is not the next physical page.
    w32(QTD + 16, BUF + 0x3000);
    write_ram(BUF + 0x3000, std::vector<uint8_t>(64, 0));
    qh(QH, QH | 2, 3, 1, 512, QTD);
    run_async(QH);
    pump(3);
    uint32_t token = r32(QTD + 8);
    EXPECT_FALSE(token & QTD_TOKEN_ACTIVE);
    EXPECT_FALSE(token & QTD_TOKEN_HALT);
    EXPECT_EQ((token >> 16) & 0x7fff, 512u - 64);
    EXPECT_EQ(token & QTD_TOKEN_DTOGGLE, QTD_TOKEN_DTOGGLE);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    EXPECT_EQ(read_ram(buf, 16), std::vector<uint8_t>(16, 0xa5));
    EXPECT_EQ(read_ram(BUF + 0x3000, 48), std::vector<uint8_t>(48, 0xa5));
    EXPECT_EQ(read_ram(BUF + 0x3000 + 48, 4), std::vector<uint8_t>(4, 0));
}

TEST_F(EhciSched, AnAsynchronousAnswerIsWrittenBackByTheNextPass)
{
    USBDevice *d = plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    script.data_status = USB_RET_ASYNC;
    qtd(QTD, QTD + 32, qtd_token(PID_IN, 64), BUF);
    qtd(QTD + 32, 1, qtd_token(PID_IN, 64, true), BUF + 0x100);
    qh(QH, QH | 2, 3, 1, 64, QTD);
    run_async(QH);
    pump(2);
    USBEndpoint *ep = usb_ep_get(d, USB_TOKEN_IN, 1);
    ASSERT_FALSE(itailq_empty(&ep->queue));
    USBPacket *p = ep->queue.first;
    EXPECT_EQ(p->state, USB_PACKET_ASYNC);
    // The second qTD was queued behind it.
    ASSERT_NE(p->queue.next, nullptr);
    uint8_t data[20];
    memset(data, 0x3c, sizeof(data));
    usb_packet_copy(p, data, sizeof(data));
    p->status = USB_RET_SUCCESS;
    usb_packet_complete(d, p);
    pump(2);
    uint32_t token = r32(QTD + 8);
    EXPECT_FALSE(token & QTD_TOKEN_ACTIVE);
    EXPECT_EQ((token >> 16) & 0x7fff, 44u);
    EXPECT_EQ(read_ram(BUF, 20), std::vector<uint8_t>(20, 0x3c));
    EXPECT_TRUE(r32(QTD + 32 + 8) & QTD_TOKEN_ACTIVE);
}

TEST_F(EhciSched, AnInterruptQueueHeadOnThePeriodicListCarriesKeyReports)
{
    plug("usb-kbd", "2");
    reset_port(1);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 4, 0, 0, 0, 0, 0}, 0)));
    ASSERT_TRUE(done_ok(control(4, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0)));
    qtd(QTD + 0x100, 1, qtd_token(PID_IN, 8, true), BUF + 0x800);
    qh(QH + 0x100, 1, 4, 1, 8, QTD + 0x100, false, 0x01);
    std::vector<uint8_t> fl(4096);
    for (size_t i = 0; i < 1024; i++) {
        uint32_t e = (QH + 0x100) | 2;
        for (int k = 0; k < 4; k++) {
            fl[4 * i + size_t(k)] = uint8_t(e >> (8 * k));
        }
    }
    write_ram(FL, fl);
    wr(OPREG + EHCI_PERIODICLISTBASE, FL);
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_PSE);
    pump(3);
    // No key yet: NAK keeps it active.
    EXPECT_TRUE(r32(QTD + 0x100 + 8) & QTD_TOKEN_ACTIVE);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_PSS);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    pump(3);
    EXPECT_FALSE(r32(QTD + 0x100 + 8) & QTD_TOKEN_ACTIVE);
    EXPECT_EQ(read_ram(BUF + 0x800, 8), (std::vector<uint8_t>{0, 0, 0x05, 0, 0, 0, 0, 0}));
    wr(OPREG + EHCI_USBCMD, ITC8);
    pump(2);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_HALT);
    EXPECT_FALSE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_PSS);
}

TEST_F(EhciSched, TheDoorbellIsAnsweredWithIaa)
{
    plug("usb-kbd", "1");
    reset_port(0);
    qh(QH, QH | 2, 0, 0, 64, 1);
    run_async(QH);
    pump();
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE | EHCI_CMD_IAAD);
    pump(2);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_IAA);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_IAAD, 0u);
}

TEST_F(EhciSched, BadQtdsResetTheController)
{
    plug("usb-kbd", "1");
    reset_port(0);
    struct {
        const char *what;
        uint32_t token;
        uint32_t buf;
        int ep;
        const char *message;
    } const cases[] = {
        // C_Page 4 at offset 0x800 with 4 KiB: a sixth page.
        {"sixth page", qtd_token(PID_IN, 4096) | 4u << 12, BUF + 0x800, 0, "cpage out of range"},
        {"too long", qtd_token(PID_IN, 20481), BUF, 0, "processing error"},
        {"setup to endpoint 1", qtd_token(PID_SETUP, 8), BUF, 1, "processing error"},
        {"invalid pid to endpoint 1", qtd_token(3, 8), BUF, 1, "processing error"},
    };
    for (const auto &c : cases) {
        reset_port(0);
        qtd(QTD, 1, c.token, c.buf);
        qh(QH, QH | 2, 0, c.ep, 64, QTD);
        testing::internal::CaptureStderr();
        run_async(QH);
        pump(2);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("processing error - resetting ehci HC"), std::string::npos) << c.what;
        EXPECT_EQ(rd(OPREG + EHCI_USBCMD), 0x00080000u) << c.what;
        EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_HALT) << c.what;
    }
}

TEST_F(EhciSched, AListWithoutAHeadEndsTheWalk)
{
    // Two queue heads pointing at each other, neither the head.
    qh(QH, (QH + 0x40) | 2, 0, 0, 64, 1, false);
    qh(QH + 0x40, QH | 2, 0, 0, 64, 1, false);
    run_async(QH);
    pump(2);
    EXPECT_EQ(PCI_EHCI(ehci)->ehci.astate, EST_ACTIVE);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_ASS);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_RUNSTOP, EHCI_CMD_RUNSTOP);
    // Disabling the schedule brings it back to inactive.
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP);
    pump(2);
    EXPECT_EQ(PCI_EHCI(ehci)->ehci.astate, EST_INACTIVE);
    EXPECT_FALSE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_ASS);
}

TEST_F(EhciSched, AGuestRewritingAnActiveQueueHeadCancelsItsPackets)
{
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    script.data_status = USB_RET_ASYNC;
    qtd(QTD, 1, qtd_token(PID_IN, 64), BUF);
    qh(QH, QH | 2, 3, 1, 64, QTD);
    run_async(QH);
    pump(2);
    ASSERT_EQ(script.cancels, 0);
    // The driver points the queue head at another endpoint.
    w32(QH + 4, r32(QH + 4) ^ (2u << 8));
    testing::internal::CaptureStderr();
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("guest updated active QH"), std::string::npos) << err;
    EXPECT_EQ(script.cancels, 1);
}

// A qTD buffer that reaches no memory (an IOMMU refused it, or nothing is
// there) is a host system error: HSE, the controller stops without a
// reset, and the qTD stays active with nothing sent.  Once the guest clears
// HSE and runs it again, the same qTD over RAM completes.
TEST_F(EhciSched, ABufferThatReachesNoMemoryStopsTheControllerWithHse)
{
    constexpr uint32_t HOLE = 0xfe000000;
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    for (uint32_t pid : {PID_IN, PID_OUT}) {
        SCOPED_TRACE(pid == PID_IN ? "IN" : "OUT");
        wr(OPREG + EHCI_USBSTS, 0x3f);
        qtd(QTD, 1, qtd_token(pid, 64, true), HOLE);
        qh(QH, QH | 2, 3, 1, 64, QTD);
        testing::internal::CaptureStderr();
        run_async(QH);
        pump(3);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("resetting ehci HC"), std::string::npos) << err;
        EXPECT_TRUE(sts() & EHCI_STS_HSE);
        EXPECT_TRUE(sts() & EHCI_STS_HALT);
        EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_RUNSTOP, 0u);
        EXPECT_TRUE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
        EXPECT_EQ((r32(QTD + 8) >> 16) & 0x7fff, 64u);

        wr(OPREG + EHCI_USBSTS, EHCI_STS_HSE);
        EXPECT_FALSE(sts() & EHCI_STS_HSE);
        write_ram(BUF, std::vector<uint8_t>(64, 0));
        qtd(QTD, 1, qtd_token(pid, 64, true), BUF);
        qh(QH, QH | 2, 3, 1, 64, QTD);
        run_async(QH);
        pump(3);
        EXPECT_FALSE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
        EXPECT_FALSE(sts() & EHCI_STS_HSE);
        if (pid == PID_IN) {
            EXPECT_EQ(read_ram(BUF, 64), std::vector<uint8_t>(64, 0xa5));
        }
        wr(OPREG + EHCI_USBCMD, ITC8);
        pump(1);
    }
}

// Device memory closed to DMA (an IOMMU's registers) is no memory for a
// qTD buffer, whether the controller masters the bus through its function
// or, without bus mastering, reaches system memory directly: the same host
// system error, and nothing is read from or written to the registers.
TEST_F(EhciSched, ABufferOnRegistersClosedToDmaStopsTheControllerWithHse)
{
    constexpr uint32_t REGS = 0xfd000000;
    static int accesses;
    static const MemoryRegionOps regs_ops = {
        .read = [](void *, hwaddr, unsigned) -> uint64_t {
            accesses++;
            return 0;
        },
        .write = [](void *, hwaddr, uint64_t, unsigned) { accesses++; },
        .endianness = DEVICE_LITTLE_ENDIAN,
        .valid = {.min_access_size = 4, .max_access_size = 8},
    };
    static MemoryRegion *regs = [] {
        auto *mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, &regs_ops, nullptr, "ehci-closed-registers", 0x1000);
        memory_region_set_no_dma(mr);
        return mr;
    }();
    memory_region_add_subregion(get_system_memory(), REGS, regs);
    accesses = 0;
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    for (bool master : {true, false}) {
        cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY | (master ? PCI_COMMAND_MASTER : 0), 2);
        for (uint32_t pid : {PID_IN, PID_OUT}) {
            SCOPED_TRACE(std::string(master ? "bus master, " : "no bus master, ") +
                         (pid == PID_IN ? "IN" : "OUT"));
            wr(OPREG + EHCI_USBSTS, 0x3f);
            qtd(QTD, 1, qtd_token(pid, 64, true), REGS + 0x38);
            qh(QH, QH | 2, 3, 1, 64, QTD);
            run_async(QH);
            pump(3);
            EXPECT_TRUE(sts() & EHCI_STS_HSE);
            EXPECT_TRUE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
            EXPECT_EQ(accesses, 0);
            wr(OPREG + EHCI_USBSTS, EHCI_STS_HSE);
            wr(OPREG + EHCI_USBCMD, ITC8);
            pump(1);
        }
    }
    memory_region_del_subregion(get_system_memory(), regs);
}

// So does an iTD transaction's buffer: the transaction stays active and
// the controller stops without a reset.
TEST_F(EhciSched, AnIsochronousBufferThatReachesNoMemoryStopsTheControllerWithHse)
{
    constexpr uint32_t HOLE = 0xfe000000;
    USBDevice *d = plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    usb_ep_get(d, USB_TOKEN_IN, 2)->type = USB_ENDPOINT_XFER_ISOC;
    const uint32_t itd = QH + 0x1000;
    for (uint32_t w = 0; w < 64; w += 4) {
        w32(itd + w, 0);
    }
    w32(itd, 1);
    w32(itd + 4, ITD_XACT_ACTIVE | 64u << ITD_XACT_LENGTH_SH);
    w32(itd + 36, HOLE | 2u << 8 | 3);
    w32(itd + 40, ITD_BUFPTR_DIRECTION | 64);
    w32(itd + 44, 1);
    std::vector<uint8_t> fl(4096);
    for (size_t i = 0; i < 1024; i++) {
        for (int k = 0; k < 4; k++) {
            fl[4 * i + size_t(k)] = uint8_t(itd >> (8 * k));
        }
    }
    write_ram(FL, fl);
    wr(OPREG + EHCI_USBSTS, 0x3f);
    wr(OPREG + EHCI_PERIODICLISTBASE, FL);
    testing::internal::CaptureStderr();
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_PSE);
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("resetting ehci HC"), std::string::npos) << err;
    EXPECT_TRUE(sts() & EHCI_STS_HSE);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_RUNSTOP, 0u);
    EXPECT_TRUE(r32(itd + 4) & ITD_XACT_ACTIVE);
}

TEST_F(EhciSched, PeriodicIsochronousAndSplitDescriptors)
{
    // An active siTD is skipped and the walk goes on to the interrupt QH
    // behind it; a chain of 17 iTDs resets the controller.
    plug("usb-kbd", "1");
    reset_port(0);
    const uint32_t sitd = QH + 0x200;
    for (uint32_t i = 0; i < 28; i += 4) {
        w32(sitd + i, 0);
    }
    w32(sitd, (QH + 0x100) | 2);
    w32(sitd + 12, SITD_RESULTS_ACTIVE);
    qtd(QTD + 0x100, 1, qtd_token(PID_IN, 8, true), BUF + 0x800);
    qh(QH + 0x100, 1, 0, 0, 8, QTD + 0x100, false, 0x01);
    std::vector<uint8_t> fl(4096);
    auto fill = [&](uint32_t e) {
        for (size_t i = 0; i < 1024; i++) {
            for (int k = 0; k < 4; k++) {
                fl[4 * i + size_t(k)] = uint8_t(e >> (8 * k));
            }
        }
        write_ram(FL, fl);
    };
    fill(sitd | 4);
    wr(OPREG + EHCI_PERIODICLISTBASE, FL);
    testing::internal::CaptureStderr();
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_PSE);
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Skipping active siTD"), std::string::npos) << err;
    // The QH behind it was reached: its IN qTD went to address 0's
    // endpoint 0, which answers a lone IN with a stall.
    EXPECT_FALSE(r32(QTD + 0x100 + 8) & QTD_TOKEN_ACTIVE);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_RUNSTOP, EHCI_CMD_RUNSTOP);

    const uint32_t itds = QH + 0x1000;
    for (uint32_t i = 0; i < 17; i++) {
        uint32_t a = itds + 64 * i;
        for (uint32_t w = 0; w < 64; w += 4) {
            w32(a + w, 0);
        }
        w32(a, i + 1 < 17 ? a + 64 : 1);
    }
    fill(itds);
    testing::internal::CaptureStderr();
    pump(2);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("processing error - resetting ehci HC"), std::string::npos) << err;
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD), 0x00080000u);
}

} // namespace
