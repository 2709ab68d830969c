// The EHCI schedules driven as a guest driver drives them: control
// transfers through the asynchronous list of queue heads, bulk IN across
// pages with a short answer, an interrupt queue head on the periodic
// frame list, the doorbell, and the qTDs that make the controller reset;
// the interrupt threshold, completions for halted queue heads and the
// run-state handler.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>

#include "block/aio.h"
#include "sysemu/runstate.h"
#include "exec/address-spaces.h"
#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "ui/input.h"
#include "usb-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

constexpr hwaddr BAR = 0xe0000000;
constexpr hwaddr OPREG = BAR + 0x20;
constexpr hwaddr PORTSC = OPREG + 0x44;
constexpr uint32_t RAM = 0x00100000;
constexpr uint32_t FL = 0x00100000;
constexpr uint32_t QH = 0x00101000;
constexpr uint32_t QTD = 0x00102000;
constexpr uint32_t BUF = 0x00110000;
constexpr uint32_t ITC8 = 8u << EHCI_CMD_ITC_SH;

constexpr uint32_t PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;

uint32_t qtd_token(uint32_t pid, uint32_t bytes, bool ioc = false, uint32_t toggle = 0)
{
    return toggle << 31 | bytes << 16 | (ioc ? QTD_TOKEN_IOC : 0) | 3u << 10 | pid << 8 |
           QTD_TOKEN_ACTIVE;
}

class EhciSched : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        timer_clock_init();
        runstate_set(RUN_STATE_RUNNING);
        static std::once_flag once;
        std::call_once(once, [] {
            auto *ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(ram, nullptr, "ehci-rig-ram", 4 << 20, &error_abort);
            memory_region_add_subregion(get_system_memory(), RAM, ram);
        });
        tp_machine_done();
        usb_test_script = &script;
        ehci = add(TYPE_EHCI, PCI_DEVFN(4, 0));
        ASSERT_NE(ehci, nullptr) << last_error;
        device_reset(DEVICE(ehci));
        cfg_write(ehci, PCI_BASE_ADDRESS_0, uint32_t(BAR), 4);
        cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        write_ram(FL, std::vector<uint8_t>(0x20000, 0));
    }
    void TearDown() override
    {
        if (ehci) {
            object_unparent(OBJECT(ehci));
        }
        tp_sink_calls.clear();
        PciTest::TearDown();
    }

    uint32_t rd(hwaddr a) { return mem_read(a); }
    void wr(hwaddr a, uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        address_space_rw(mem_as, a, MEMTXATTRS_UNSPECIFIED, b, 4, true);
    }
    void write_ram(uint32_t addr, const std::vector<uint8_t> &b)
    {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            int32_t(b.size()));
    }
    std::vector<uint8_t> read_ram(uint32_t addr, size_t len)
    {
        std::vector<uint8_t> b(len);
        address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                                int32_t(len));
        return b;
    }
    void w32(uint32_t addr, uint32_t v)
    {
        write_ram(addr, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    uint32_t r32(uint32_t addr)
    {
        auto b = read_ram(addr, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    // A qTD with its buffer at buf (the pages after it follow).
    void qtd(uint32_t addr, uint32_t next, uint32_t token, uint32_t buf)
    {
        w32(addr, next);
        w32(addr + 4, 1);
        w32(addr + 8, token);
        for (uint32_t i = 0; i < 5; i++) {
            w32(addr + 12 + 4 * i, i == 0 ? buf : (buf & ~0xfffu) + 0x1000 * i);
        }
    }
    // A queue head linked to itself (the head of the list) with first qTD.
    void qh(uint32_t addr, uint32_t next, int dev, int ep, int mps, uint32_t first,
            bool head = true, uint32_t smask = 0)
    {
        w32(addr, next);
        w32(addr + 4, uint32_t(dev) | uint32_t(ep) << 8 | EHCI_QH_EPS_HIGH << 12 | QH_EPCHAR_DTC |
                          (head ? QH_EPCHAR_H : 0) | uint32_t(mps) << 16);
        w32(addr + 8, 1u << 30 | smask);
        w32(addr + 12, 0);
        w32(addr + 16, first);
        w32(addr + 20, 1);
        for (uint32_t i = 24; i < 48; i += 4) {
            w32(addr + i, 0);
        }
    }
    // Runs the controller for n ms of virtual time.
    void pump(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            aio_poll(zyva_get_aio_context(), false);
            warp_to(vclock() + 1000000);
            aio_poll(zyva_get_aio_context(), false);
        }
    }
    void run_async(uint32_t list)
    {
        wr(OPREG + EHCI_ASYNCLISTADDR, list);
        wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE);
    }
    void reset_port(int n)
    {
        wr(PORTSC + 4 * hwaddr(n), EHCI_PORT_PPOWER | EHCI_PORT_PRESET);
        wr(PORTSC + 4 * hwaddr(n), EHCI_PORT_PPOWER);
    }
    USBDevice *plug(const char *type, const char *port, std::vector<std::string> props = {})
    {
        Device *d = zdev_create(&PCI_EHCI(ehci)->ehci.bus.parent_obj, type);
        zdev_prop_set_string(d, "port", port);
        for (const std::string &p : props) {
            size_t eq = p.find('=');
            object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                                  &error_abort);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        EXPECT_EQ(take_error(err), "");
        return USB_DEVICE(d);
    }
    // A control transfer to dev through the asynchronous list; IN data
    // in *in; the three qTD tokens.
    std::vector<uint32_t> control(int dev, std::vector<uint8_t> setup, int len,
                                  std::vector<uint8_t> *in = nullptr)
    {
        write_ram(BUF, setup);
        bool dir_in = setup[0] & 0x80;
        qtd(QTD, QTD + 32, qtd_token(PID_SETUP, 8), BUF);
        uint32_t status = len ? QTD + 64 : QTD + 32;
        if (len) {
            qtd(QTD + 32, QTD + 64, qtd_token(dir_in ? PID_IN : PID_OUT, uint32_t(len), false, 1),
                BUF + 0x100);
        }
        qtd(status, 1, qtd_token(dir_in && len ? PID_OUT : PID_IN, 0, true, 1), 0);
        qh(QH, QH | 2, dev, 0, 64, QTD);
        run_async(QH);
        for (int i = 0; i < 20 && (r32(status + 8) & QTD_TOKEN_ACTIVE); i++) {
            pump();
        }
        std::vector<uint32_t> tokens;
        for (uint32_t a = QTD; a <= status; a += 32) {
            tokens.push_back(r32(a + 8));
        }
        if (in && len) {
            uint32_t left = (tokens[1] >> 16) & 0x7fff;
            *in = read_ram(BUF + 0x100, size_t(uint32_t(len) - left));
        }
        wr(OPREG + EHCI_USBCMD, ITC8);
        pump();
        return tokens;
    }

    PCIDevice *ehci = nullptr;
    UsbTestDevScript script;
};

bool done_ok(const std::vector<uint32_t> &tokens)
{
    for (uint32_t t : tokens) {
        if (t & (QTD_TOKEN_ACTIVE | QTD_TOKEN_HALT)) {
            return false;
        }
    }
    return true;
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

TEST_F(EhciSched, StatusWaitsForTheInterruptThreshold)
{
    EHCICore *s = &PCI_EHCI(ehci)->ehci;
    wr(OPREG + EHCI_USBINTR, EHCI_STS_INT | EHCI_STS_ERRINT);
    // Halted, the frame index stands still; runs one pass of the work.
    auto pass = [&] {
        s->last_run_ns = uint64_t(vclock());
        bh_schedule(s->async_bh);
        aio_poll(zyva_get_aio_context(), false);
    };
    wr(OPREG + EHCI_FRINDEX, 0);
    s->usbsts_pending = EHCI_STS_ERRINT;
    pass();
    ASSERT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_ERRINT);
    // That commit set the next one ITC 8 micro-frames later.
    EXPECT_EQ(s->usbsts_frindex, 8u);
    // INT raised in micro-frame 3 waits for micro-frame 8.
    s->frindex = 3;
    s->usbsts_pending = EHCI_STS_INT;
    pass();
    EXPECT_FALSE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    s->frindex = 7;
    pass();
    EXPECT_FALSE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    s->frindex = 8;
    pass();
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    EXPECT_EQ(s->usbsts_frindex, 16u);
    EXPECT_EQ(s->usbsts_pending, 0u);
}

TEST_F(EhciSched, ACompletionAfterTheGuestHaltedItsQueueHeadIsNotWrittenBack)
{
    USBDevice *d = plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    script.data_status = USB_RET_ASYNC;
    qtd(QTD, 1, qtd_token(PID_IN, 64, true), BUF);
    qh(QH, QH | 2, 3, 1, 64, QTD);
    run_async(QH);
    pump(2);
    USBEndpoint *ep = usb_ep_get(d, USB_TOKEN_IN, 1);
    ASSERT_FALSE(itailq_empty(&ep->queue));
    USBPacket *p = ep->queue.first;
    ASSERT_EQ(p->state, USB_PACKET_ASYNC);
    // The driver halts the queue head's overlay while the packet is out,
    // then the device answers.  The halt changes the overlay the queue was
    // built from, so the queue is reset and the answer dropped.
    w32(QH + 24, r32(QH + 24) | QTD_TOKEN_HALT);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    usb_packet_copy(p, data, sizeof(data));
    p->status = USB_RET_SUCCESS;
    wr(OPREG + EHCI_USBSTS, 0x3f);
    testing::internal::CaptureStderr();
    usb_packet_complete(d, p);
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("guest updated active QH"), std::string::npos) << err;
    // No write-back: the qTD stays active, the overlay halted, no INT.
    EXPECT_TRUE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
    EXPECT_TRUE(r32(QH + 24) & QTD_TOKEN_HALT);
    EXPECT_FALSE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_INT);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_RUNSTOP, EHCI_CMD_RUNSTOP);
    EXPECT_TRUE(itailq_empty(&ep->queue));
}

TEST_F(EhciSched, TheDoorbellCancelsThePacketsOfUnlinkedQueueHeads)
{
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    script.data_status = USB_RET_ASYNC;
    // The list head, and a bulk queue head behind it with a packet out.
    qh(QH, (QH + 0x40) | 2, 0, 0, 64, 1);
    qtd(QTD, 1, qtd_token(PID_IN, 64, true), BUF);
    qh(QH + 0x40, QH | 2, 3, 1, 64, QTD, false);
    write_ram(BUF, std::vector<uint8_t>(64, 0));
    run_async(QH);
    pump(2);
    ASSERT_EQ(script.cancels, 0);
    // The driver unlinks the bulk queue head and rings the doorbell.
    w32(QH, QH | 2);
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE | EHCI_CMD_IAAD);
    pump(2);
    EXPECT_EQ(script.cancels, 1);
    EXPECT_TRUE(rd(OPREG + EHCI_USBSTS) & EHCI_STS_IAA);
    EXPECT_EQ(rd(OPREG + EHCI_USBCMD) & EHCI_CMD_IAAD, 0u);
    // Until the driver acknowledges IAA the list is not walked: a qTD
    // put on the head waits.
    script.data_status = USB_RET_SUCCESS;
    qtd(QTD + 0x40, 1, qtd_token(PID_IN, 0, true), 0);
    qh(QH, QH | 2, 3, 1, 64, QTD + 0x40);
    // Longer than the slowest idle walk.
    pump(200);
    EXPECT_TRUE(r32(QTD + 0x40 + 8) & QTD_TOKEN_ACTIVE);
    wr(OPREG + EHCI_USBSTS, EHCI_STS_IAA);
    // The walk slows down while idle: a bounded number of passes.
    for (int i = 0; i < 200 && (r32(QTD + 0x40 + 8) & QTD_TOKEN_ACTIVE); i++) {
        pump();
    }
    EXPECT_FALSE(r32(QTD + 0x40 + 8) & QTD_TOKEN_ACTIVE);
}

TEST_F(EhciSched, RunStateChangesWalkTheAsynchronousList)
{
    plug("usb-test-dev", "1", {"speedmask=4"});
    reset_port(0);
    ASSERT_TRUE(done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0)));
    // Entering running walks the list at once, before any timer.
    qtd(QTD, 1, qtd_token(PID_IN, 0, true), 0);
    qh(QH, QH | 2, 3, 1, 64, QTD);
    wr(OPREG + EHCI_ASYNCLISTADDR, QH);
    wr(OPREG + EHCI_USBCMD, ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE);
    ASSERT_TRUE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_FALSE(r32(QTD + 8) & QTD_TOKEN_ACTIVE);
    pump(2);

    // Saving keeps only the queues the guest still links: the unlinked
    // one's packet in flight is cancelled.
    script.data_status = USB_RET_ASYNC;
    qh(QH, (QH + 0x40) | 2, 0, 0, 64, 1);
    qtd(QTD + 0x40, 1, qtd_token(PID_IN, 64, true), BUF);
    qh(QH + 0x40, QH | 2, 3, 1, 64, QTD + 0x40, false);
    pump(2);
    ASSERT_EQ(script.cancels, 0);
    w32(QH, QH | 2);
    vm_state_notify(0, RUN_STATE_SAVE_VM);
    EXPECT_EQ(script.cancels, 1);
    vm_state_notify(1, RUN_STATE_RUNNING);
}

} // namespace
