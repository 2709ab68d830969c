// The EHCI schedules at their edges: the interrupt threshold holding back
// completion interrupts, a periodic run that stops early for an interrupt,
// answers that arrive for a halted queue or a stopped controller, the
// doorbell with packets in flight, the run-state changes, a qTD scattered
// over five pages, schedules in missing guest memory or in memory that
// refuses writes, and bulk IN qTDs that a pipelined device takes as one
// request.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ehci-rig.h"
#include "exec/address-spaces.h"
#include "exec/memattrs.h"
#include "exec/memory.h"
#include "hw/usb/usb.h"
#include "sysemu/runstate.h"
#include "zom/object.h"

namespace {

constexpr hwaddr USBCMD = ERIG_OPREG + EHCI_USBCMD;
constexpr hwaddr USBSTS = ERIG_OPREG + EHCI_USBSTS;
constexpr hwaddr USBINTR = ERIG_OPREG + EHCI_USBINTR;
constexpr hwaddr FRINDEX = ERIG_OPREG + EHCI_FRINDEX;

// The device answers the oldest packet on its endpoint with the bytes
// (IN), or takes as many (OUT).
void answer(USBDevice *d, int pid, int ep, std::vector<uint8_t> b)
{
    USBEndpoint *e = usb_ep_get(d, pid, ep);
    ASSERT_FALSE(itailq_empty(&e->queue));
    USBPacket *p = e->queue.first;
    ASSERT_EQ(p->state, USB_PACKET_ASYNC);
    usb_packet_copy(p, b.data(), b.size());
    p->status = USB_RET_SUCCESS;
    usb_packet_complete(d, p);
}

void answer(USBDevice *d, int pid, int ep, size_t n, uint8_t fill)
{
    answer(d, pid, ep, std::vector<uint8_t>(n, fill));
}

bool in_flight(USBDevice *d, int pid, int ep)
{
    return !itailq_empty(&usb_ep_get(d, pid, ep)->queue);
}

class EhciEdges : public EhciScheduleRig {
protected:
    int irq() { return tp_sink_calls.empty() ? 0 : tp_sink_calls.back().second; }
    uint32_t token(uint32_t qtd_addr) { return r32(qtd_addr + 8); }
    static uint32_t tbytes(uint32_t token) { return (token >> 16) & 0x7fff; }
};

// ---- The interrupt threshold ----

struct ItcCase {
    uint32_t itc;
    // FRINDEX when the controller starts.
    uint32_t start;
};

void PrintTo(const ItcCase &c, std::ostream *os)
{
    *os << "ITC " << c.itc << " from FRINDEX " << c.start;
}

class EhciItc : public EhciEdges, public testing::WithParamInterface<ItcCase> {};

TEST_P(EhciItc, ACompletionInterruptWaitsForTheThreshold)
{
    const uint32_t itc = GetParam().itc, start = GetParam().start;
    USBDevice *d = addressed_device(3);
    script.data_status = USB_RET_ASYNC;
    qtd(ERIG_QTD, ERIG_QTD + 32, erig_token(ERIG_PID_IN, 64, true), ERIG_BUF);
    qtd(ERIG_QTD + 32, 1, erig_token(ERIG_PID_IN, 64, true), ERIG_BUF + 0x100);
    qh(ERIG_QH, ERIG_QH | 2, 3, 1, 64, ERIG_QTD);
    wr(USBINTR, EHCI_STS_INT);
    wr(FRINDEX, start);
    run_async(ERIG_QH, itc << EHCI_CMD_ITC_SH);
    const int64_t t0 = vclock();
    run_bh();
    ASSERT_TRUE(in_flight(d, USB_TOKEN_IN, 1));
    ASSERT_EQ(core()->frindex, start);

    // Nothing was committed before: the first interrupt is seen at once.
    answer(d, USB_TOKEN_IN, 1, 20, 0x11);
    run_bh();
    EXPECT_FALSE(token(ERIG_QTD) & QTD_TOKEN_ACTIVE);
    EXPECT_TRUE(sts() & EHCI_STS_INT);
    EXPECT_EQ(irq(), 1);
    wr(USBSTS, EHCI_STS_INT);
    EXPECT_EQ(irq(), 0);

    // The second qTD completes in micro-frame 3; its interrupt shows from
    // micro-frame ITC on, not before, also across the wrap of FRINDEX.
    warp_to(t0 + 3 * ERIG_UFRAME_NS);
    answer(d, USB_TOKEN_IN, 1, 20, 0x22);
    run_bh();
    EXPECT_FALSE(token(ERIG_QTD + 32) & QTD_TOKEN_ACTIVE);
    for (uint32_t f = 3; f <= 17; f++) {
        if (f > 3) {
            warp_to(t0 + int64_t(f) * ERIG_UFRAME_NS);
            kick();
        }
        ASSERT_EQ(core()->frindex, (start + f) % 0x4000);
        const bool seen = f >= std::max(3u, itc);
        EXPECT_EQ(bool(sts() & EHCI_STS_INT), seen) << "micro-frame " << f;
        EXPECT_EQ(irq(), int(seen)) << "micro-frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, EhciItc,
                         testing::Values(ItcCase{1, 0}, ItcCase{8, 0}, ItcCase{16, 0},
                                         ItcCase{8, 0x3ffc}),
                         [](const testing::TestParamInfo<ItcCase> &i) {
                             return "Itc" + std::to_string(i.param.itc) + "From" +
                                    std::to_string(i.param.start);
                         });

TEST_F(EhciEdges, APeriodicRunStopsEarlyForAVisibleInterruptAndCatchesUpLater)
{
    // An empty frame list.
    std::vector<uint8_t> fl(4096);
    for (size_t i = 0; i < fl.size(); i += 4) {
        fl[i] = 1;
    }
    write_ram(ERIG_FL, fl);
    wr(ERIG_OPREG + EHCI_PERIODICLISTBASE, ERIG_FL);
    wr(FRINDEX, 0x1ff0);
    wr(USBINTR, EHCI_STS_FLR);
    wr(USBCMD, ERIG_ITC8 | EHCI_CMD_RUNSTOP | EHCI_CMD_PSE);
    const int64_t t0 = vclock();
    run_bh();
    // 40 micro-frames later: the rollover after 16 of them is seen at once,
    // and the run ends after its 24 micro-frames.
    warp_to(t0 + 40 * ERIG_UFRAME_NS);
    run_bh();
    EXPECT_TRUE(sts() & EHCI_STS_FLR);
    EXPECT_EQ(core()->frindex, 0x1ff0u + 24);
    // Acknowledged: the next run counts the 16 left.
    wr(USBSTS, EHCI_STS_FLR);
    kick();
    EXPECT_EQ(core()->frindex, 0x1ff0u + 40);

    // Without an enabled interrupt a second's pause is caught up in one
    // run, whatever part of it beyond maxframes (128 frames) is skipped.
    wr(USBINTR, 0);
    const uint32_t f = core()->frindex;
    warp_to(vclock() + 1000000000);
    kick();
    EXPECT_EQ(core()->frindex, (f + 8000) % 0x4000);
}

// ---- Answers for halted queues and stopped controllers ----

class EhciHalted : public EhciEdges {
protected:
    // One IN qTD with extra token bits on endpoint 1 of device 3, taken
    // by the device for later.
    void start(uint32_t extra = 0)
    {
        script.data_status = USB_RET_ASYNC;
        qtd(ERIG_QTD, 1, erig_token(ERIG_PID_IN, 64, true) | extra, ERIG_BUF);
        qh(ERIG_QH, ERIG_QH | 2, 3, 1, 64, ERIG_QTD);
        run_async(ERIG_QH);
        pump(2);
        ASSERT_TRUE(in_flight(dev, USB_TOKEN_IN, 1));
    }
    void SetUp() override
    {
        EhciEdges::SetUp();
        dev = addressed_device(3);
    }
    USBDevice *dev = nullptr;
};

TEST_F(EhciHalted, AnAnswerForAQueueTheGuestHaltedMeanwhileIsNotWrittenBack)
{
    start();
    // The driver halts the queue head's overlay while the device works.
    w32(ERIG_QH + 24, r32(ERIG_QH + 24) | QTD_TOKEN_HALT);
    answer(dev, USB_TOKEN_IN, 1, 20, 0x3c);
    testing::internal::CaptureStderr();
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("guest updated active QH"), std::string::npos) << err;
    // The qTD and the halted overlay are left as the guest wrote them.
    EXPECT_EQ(token(ERIG_QTD), erig_token(ERIG_PID_IN, 64, true));
    EXPECT_TRUE(r32(ERIG_QH + 24) & QTD_TOKEN_HALT);
    EXPECT_EQ(script.cancels, 0);
    EXPECT_EQ(rd(USBCMD) & EHCI_CMD_RUNSTOP, EHCI_CMD_RUNSTOP);
}

TEST_F(EhciHalted, AnAnswerHeldOnAHaltedOverlayIsDroppedWhenTheQueueGoes)
{
    // The qTD comes with HALT: once the overlay holds it, the queue head
    // is skipped and the finished answer waits.
    const uint32_t t = erig_token(ERIG_PID_IN, 64, true) | QTD_TOKEN_HALT;
    start(QTD_TOKEN_HALT);
    answer(dev, USB_TOKEN_IN, 1, 20, 0x3c);
    pump(2);
    EXPECT_EQ(token(ERIG_QTD), t);
    testing::internal::CaptureStderr();
    wr(USBCMD, ERIG_ITC8);
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("EHCI: Dropping completed packet from halted in ep 01"), std::string::npos)
        << err;
    EXPECT_EQ(token(ERIG_QTD), t);
    EXPECT_TRUE(sts() & EHCI_STS_HALT);
    EXPECT_EQ(script.cancels, 0);
}

TEST_F(EhciHalted, StoppingOrResettingTheControllerKeepsAFinishedAnswerAndCancelsAnOpenOne)
{
    struct {
        const char *what;
        bool answered;
        uint32_t cmd;
        const char *warning;
    } const cases[] = {
        {"stopped after the answer", true, ERIG_ITC8, "guest stopped busy async schedule"},
        {"stopped while with the device", false, ERIG_ITC8, "guest stopped busy async schedule"},
        // The reset takes the device's queues with its detach, silently.
        {"reset after the answer", true, EHCI_CMD_HCRESET, nullptr},
        {"reset while with the device", false, EHCI_CMD_HCRESET, nullptr},
    };
    for (const auto &c : cases) {
        script.cancels = 0;
        start();
        if (c.answered) {
            answer(dev, USB_TOKEN_IN, 1, 20, 0x3c);
        }
        // The guest stops or resets the controller before the next pass.
        testing::internal::CaptureStderr();
        wr(USBCMD, c.cmd);
        pump(2);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
        }
        EXPECT_EQ(err.find("Dropping"), std::string::npos) << c.what;
        EXPECT_TRUE(sts() & EHCI_STS_HALT) << c.what;
        EXPECT_FALSE(in_flight(dev, USB_TOKEN_IN, 1)) << c.what;
        const uint32_t t = token(ERIG_QTD);
        if (c.answered) {
            EXPECT_FALSE(t & QTD_TOKEN_ACTIVE) << c.what;
            EXPECT_EQ(tbytes(t), 44u) << c.what;
            EXPECT_EQ(read_ram(ERIG_BUF, 20), std::vector<uint8_t>(20, 0x3c)) << c.what;
            EXPECT_EQ(script.cancels, 0) << c.what;
        } else {
            EXPECT_EQ(t, erig_token(ERIG_PID_IN, 64, true)) << c.what;
            EXPECT_EQ(script.cancels, 1) << c.what;
        }
        if (c.cmd == EHCI_CMD_HCRESET) {
            // The reset device is back at address 0.
            EXPECT_EQ(dev->addr, 0) << c.what;
            reset_port(0);
            ASSERT_TRUE(erig_done_ok(control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0))) << c.what;
        }
    }
}

// ---- The doorbell and the run-state changes ----

// Three queue heads on the list of device 3: the head without work, B on
// endpoint 1 IN and C on endpoint 1 OUT, both with a packet in flight.
class EhciInFlight : public EhciEdges {
protected:
    static constexpr uint32_t A = ERIG_QH, B = ERIG_QH + 0x40, C = ERIG_QH + 0x80;
    static constexpr uint32_t QTD_B = ERIG_QTD, QTD_C = ERIG_QTD + 0x40;
    void SetUp() override
    {
        EhciEdges::SetUp();
        dev = addressed_device(3);
        script.data_status = USB_RET_ASYNC;
        qh(A, B | 2, 3, 0, 64, 1);
        qtd(QTD_B, 1, erig_token(ERIG_PID_IN, 64, true), ERIG_BUF);
        qh(B, C | 2, 3, 1, 64, QTD_B, false);
        qtd(QTD_C, 1, erig_token(ERIG_PID_OUT, 32, true), ERIG_BUF + 0x100);
        qh(C, A | 2, 3, 1, 64, QTD_C, false);
        run_async(A);
        pump(2);
        ASSERT_TRUE(in_flight(dev, USB_TOKEN_IN, 1));
        ASSERT_TRUE(in_flight(dev, USB_TOKEN_OUT, 1));
    }
    void unlink_b() { w32(A, C | 2); }
    USBDevice *dev = nullptr;
};

TEST_F(EhciInFlight, TheDoorbellCancelsOnlyTheUnlinkedQueueAndHoldsTheListUntilIaaIsCleared)
{
    unlink_b();
    wr(USBCMD, rd(USBCMD) | EHCI_CMD_IAAD);
    pump(2);
    EXPECT_EQ(rd(USBCMD) & EHCI_CMD_IAAD, 0u);
    EXPECT_TRUE(sts() & EHCI_STS_IAA);
    EXPECT_EQ(script.cancels, 1);
    EXPECT_FALSE(in_flight(dev, USB_TOKEN_IN, 1));
    EXPECT_TRUE(in_flight(dev, USB_TOKEN_OUT, 1));
    EXPECT_EQ(token(QTD_B), erig_token(ERIG_PID_IN, 64, true));

    // While IAA stands the list is not walked: C's answer waits.
    answer(dev, USB_TOKEN_OUT, 1, 32, 0);
    pump(3);
    EXPECT_TRUE(token(QTD_C) & QTD_TOKEN_ACTIVE);
    wr(USBSTS, EHCI_STS_IAA);
    pump(2);
    EXPECT_FALSE(token(QTD_C) & QTD_TOKEN_ACTIVE);
    EXPECT_EQ(tbytes(token(QTD_C)), 0u);
    EXPECT_FALSE(sts() & EHCI_STS_IAA);
}

TEST_F(EhciInFlight, AnAnswerOnTheUnlinkedQueueIsStillWrittenBackByTheDoorbell)
{
    // B's answer comes in, then the guest unlinks B and rings before the
    // next pass: the answer is not lost.
    answer(dev, USB_TOKEN_IN, 1, 20, 0x5a);
    unlink_b();
    wr(USBCMD, rd(USBCMD) | EHCI_CMD_IAAD);
    pump(2);
    EXPECT_TRUE(sts() & EHCI_STS_IAA);
    EXPECT_EQ(script.cancels, 0);
    const uint32_t t = token(QTD_B);
    EXPECT_FALSE(t & QTD_TOKEN_ACTIVE);
    EXPECT_EQ(tbytes(t), 44u);
    EXPECT_EQ(read_ram(ERIG_BUF, 20), std::vector<uint8_t>(20, 0x5a));
    EXPECT_TRUE(in_flight(dev, USB_TOKEN_OUT, 1));
}

TEST_F(EhciInFlight, ResumingWalksTheListAtOnce)
{
    // C's answer is written back by the run-state change itself, before
    // any pass of the work bottom half.
    answer(dev, USB_TOKEN_OUT, 1, 32, 0);
    vm_state_notify(0, RUN_STATE_PAUSED);
    EXPECT_TRUE(token(QTD_C) & QTD_TOKEN_ACTIVE);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_FALSE(token(QTD_C) & QTD_TOKEN_ACTIVE);
    EXPECT_TRUE(in_flight(dev, USB_TOKEN_IN, 1));
    EXPECT_EQ(script.cancels, 0);
}

TEST_F(EhciInFlight, SavingDropsTheQueuesTheGuestUnlinked)
{
    unlink_b();
    // Another stop keeps the queue: only saving prunes.
    vm_state_notify(0, RUN_STATE_PAUSED);
    EXPECT_EQ(script.cancels, 0);
    vm_state_notify(0, RUN_STATE_SAVE_VM);
    EXPECT_EQ(script.cancels, 1);
    EXPECT_FALSE(in_flight(dev, USB_TOKEN_IN, 1));
    EXPECT_TRUE(in_flight(dev, USB_TOKEN_OUT, 1));
    // No doorbell was rung.
    EXPECT_FALSE(sts() & EHCI_STS_IAA);
}

// ---- Scatter lists ----

TEST_F(EhciEdges, AFivePageQtdScattersTheAnswerAndMovesTheCurrentPage)
{
    // 16 KiB from offset 0xF00 of page 0 need all five buffer pointers;
    // pages 1-4 are given out of order and apart.
    const uint32_t page[5] = {ERIG_BUF, ERIG_BUF + 0x9000, ERIG_BUF + 0x5000, ERIG_BUF + 0x7000,
                              ERIG_BUF + 0x2000};
    const uint32_t len = 0x4000;
    struct {
        uint32_t answered;
        uint32_t cpage;
        uint32_t offset;
    } const cases[] = {
        {len, 4, 0xf00},
        {0x1234, 2, 0x134},
        {0x100, 1, 0},
    };
    USBDevice *d = addressed_device(3);
    for (const auto &c : cases) {
        for (uint32_t p : page) {
            write_ram(p, std::vector<uint8_t>(0x1000, 0));
        }
        script.data_status = USB_RET_ASYNC;
        qtd(ERIG_QTD, 1, erig_token(ERIG_PID_IN, len), page[0] + 0xf00);
        for (uint32_t i = 1; i < 5; i++) {
            w32(ERIG_QTD + 12 + 4 * i, page[i]);
        }
        qh(ERIG_QH, ERIG_QH | 2, 3, 1, 512, ERIG_QTD);
        run_async(ERIG_QH);
        pump(2);
        std::vector<uint8_t> data(c.answered);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = uint8_t(1 + i % 251);
        }
        answer(d, USB_TOKEN_IN, 1, data);
        pump(2);
        const uint32_t t = token(ERIG_QTD);
        EXPECT_FALSE(t & (QTD_TOKEN_ACTIVE | QTD_TOKEN_HALT)) << c.answered;
        EXPECT_EQ(tbytes(t), len - c.answered) << c.answered;
        EXPECT_EQ((t >> 12) & 7, c.cpage) << c.answered;
        EXPECT_EQ(r32(ERIG_QTD + 12), page[0] | c.offset) << c.answered;
        // Every byte in its page, and nothing after the answer.
        for (uint32_t pos = 0xf00, k = 0; k < len; pos = (pos | 0xfff) + 1) {
            const uint32_t n = std::min(0x1000 - (pos & 0xfff), len - k);
            const std::vector<uint8_t> got = read_ram(page[pos >> 12] + (pos & 0xfff), n);
            for (uint32_t j = 0; j < n; j++, k++) {
                ASSERT_EQ(got[j], k < c.answered ? data[k] : 0) << c.answered << " byte " << k;
            }
        }
        wr(USBCMD, ERIG_ITC8);
        pump();
    }
}

// ---- Guest memory that is not there or refuses writes ----

class EhciNoMemory : public EhciEdges {
protected:
    // What a controller reset would clear and a host system error keeps:
    // USBINTR, the list addresses, CONFIGFLAG and the first port.
    std::array<uint32_t, 5> kept()
    {
        return {rd(USBINTR), rd(ERIG_OPREG + EHCI_PERIODICLISTBASE),
                rd(ERIG_OPREG + EHCI_ASYNCLISTADDR), rd(ERIG_OPREG + EHCI_CONFIGFLAG),
                rd(ERIG_PORTSC)};
    }
    // The controller has raised HSE, stopped and halted, with no reset:
    // nothing "processing error" printed, the kept registers as before.
    void expect_stopped_by_hse(const std::string &what, const std::array<uint32_t, 5> &before)
    {
        // The halt comes at the next run of the idling controller.
        for (int i = 0; i < 200 && !(sts() & EHCI_STS_HALT); i++) {
            pump();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Bad"), std::string::npos) << what << ": " << err;
        EXPECT_EQ(err.find("processing error"), std::string::npos) << what << ": " << err;
        EXPECT_TRUE(sts() & EHCI_STS_HSE) << what;
        EXPECT_EQ(irq(), 1) << what;
        EXPECT_EQ(rd(USBCMD) & EHCI_CMD_RUNSTOP, 0u) << what;
        EXPECT_TRUE(sts() & EHCI_STS_HALT) << what;
        EXPECT_FALSE(sts() & (EHCI_STS_ASS | EHCI_STS_PSS)) << what;
        EXPECT_EQ(kept(), before) << what;
    }
};

TEST_F(EhciNoMemory, AScheduleInMissingMemoryRaisesHostSystemErrorAndStops)
{
    constexpr uint32_t nowhere = 0x40000000;
    plug("usb-kbd", "1");
    struct {
        const char *what;
        uint32_t cmd;
        uint32_t list;
        // The type bits of the frame list's entries, which lead nowhere.
        uint32_t type;
    } const cases[] = {
        {"asynchronous list", EHCI_CMD_ASE, nowhere, 0},
        {"periodic frame list", EHCI_CMD_PSE, nowhere, 0},
        {"queue head of the periodic list", EHCI_CMD_PSE, ERIG_FL, NLPTR_TYPE_QH << 1},
        {"iTD of the periodic list", EHCI_CMD_PSE, ERIG_FL, NLPTR_TYPE_ITD << 1},
        {"siTD of the periodic list", EHCI_CMD_PSE, ERIG_FL, NLPTR_TYPE_STITD << 1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> fl(4096);
        for (size_t i = 0; i < fl.size(); i += 4) {
            fl[i] = uint8_t(c.type);
            fl[i + 3] = nowhere >> 24;
        }
        write_ram(ERIG_FL, fl);
        wr(ERIG_OPREG + EHCI_CONFIGFLAG, 1);
        reset_port(0);
        ASSERT_TRUE(rd(ERIG_PORTSC) & EHCI_PORT_PED) << c.what;
        wr(USBINTR, EHCI_STS_HSE);
        wr(ERIG_OPREG + EHCI_ASYNCLISTADDR, c.list);
        wr(ERIG_OPREG + EHCI_PERIODICLISTBASE, c.list);
        const auto before = kept();
        testing::internal::CaptureStderr();
        wr(USBCMD, ERIG_ITC8 | EHCI_CMD_RUNSTOP | c.cmd);
        expect_stopped_by_hse(c.what, before);
        // The driver's reset brings it back; the keyboard is seen again.
        wr(USBCMD, EHCI_CMD_HCRESET);
        EXPECT_EQ(sts(), EHCI_STS_HALT | EHCI_STS_PCD) << c.what;
        EXPECT_EQ(irq(), 0) << c.what;
    }
}

// Guest memory that reads but refuses every write, as behind an IOMMU
// that maps it read-only; open while the test builds its schedule.
constexpr uint32_t READ_ONLY = 0x00600000;
uint8_t read_only_bytes[0x1000];
bool read_only_refuses;

MemTxResult read_only_read(void *, hwaddr addr, uint64_t *data, unsigned size, MemTxAttrs)
{
    *data = 0;
    for (unsigned i = 0; i < size; i++) {
        *data |= uint64_t(read_only_bytes[addr + i]) << (8 * i);
    }
    return MEMTX_OK;
}

MemTxResult read_only_write(void *, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    if (read_only_refuses) {
        return MEMTX_ERROR;
    }
    for (unsigned i = 0; i < size; i++) {
        read_only_bytes[addr + i] = uint8_t(data >> (8 * i));
    }
    return MEMTX_OK;
}

const MemoryRegionOps read_only_ops = {
    .read_with_attrs = read_only_read,
    .write_with_attrs = read_only_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Where the schedule walk meets guest memory that fails it.
enum class Fault {
    // Reads that reach no memory.
    QtdFetch,
    QtdQueuedBehindAnAnswer,
    // Writes refused.
    ItdWriteBack,
    QhOverlay,
    QtdWriteBack,
};

struct FaultCase {
    const char *what;
    Fault fault;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.what;
}

class EhciFailedAccess : public EhciNoMemory, public testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        EhciNoMemory::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            auto *mr = g_new0(MemoryRegion, 1);
            memory_region_init_io(mr, nullptr, &read_only_ops, nullptr, "ehci-read-only",
                                  sizeof(read_only_bytes));
            memory_region_add_subregion(get_system_memory(), READ_ONLY, mr);
        });
        read_only_refuses = false;
        memset(read_only_bytes, 0, sizeof(read_only_bytes));
    }
};

// Each schedule stops the controller at the fault with HSE; what lies
// behind the fault (the probe) is neither sent nor written back.
TEST_P(EhciFailedAccess, StopsTheControllerWithHostSystemErrorWithoutAReset)
{
    constexpr uint32_t nowhere = 0x40000000;
    const FaultCase &c = GetParam();
    USBDevice *d = addressed_device(3);
    wr(ERIG_OPREG + EHCI_CONFIGFLAG, 1);
    wr(USBINTR, EHCI_STS_HSE);
    write_ram(ERIG_BUF, std::vector<uint8_t>(64, 0));
    // The token word that must stay active, and its bit.
    uint32_t probe = 0, active = QTD_TOKEN_ACTIVE;
    uint32_t cmd = EHCI_CMD_ASE;
    switch (c.fault) {
    case Fault::QtdFetch:
        qh(ERIG_QH, ERIG_QH | 2, 3, 1, 64, nowhere);
        break;
    case Fault::QtdQueuedBehindAnAnswer:
        // The device holds the first qTD; the walk then queues the next.
        script.data_status = USB_RET_ASYNC;
        qtd(ERIG_QTD, nowhere, erig_token(ERIG_PID_IN, 64), ERIG_BUF);
        qh(ERIG_QH, ERIG_QH | 2, 3, 1, 64, ERIG_QTD);
        probe = ERIG_QTD + 8;
        break;
    case Fault::ItdWriteBack: {
        // A read-only iTD, then one in RAM with a transaction to a device
        // that is not there (answered as a NAK when reached).
        const uint32_t next = ERIG_QH + 0x1000;
        for (uint32_t w = 0; w < 64; w += 4) {
            w32(READ_ONLY + w, 0);
            w32(next + w, 0);
        }
        w32(READ_ONLY, next);
        w32(next, 1);
        w32(next + 4, ITD_XACT_ACTIVE | 64u << ITD_XACT_LENGTH_SH);
        w32(next + 36, ERIG_BUF | 2u << 8 | 5);
        w32(next + 40, ITD_BUFPTR_DIRECTION | 64);
        w32(next + 44, 1);
        std::vector<uint8_t> fl(4096);
        for (size_t i = 0; i < fl.size(); i += 4) {
            fl[i + 2] = READ_ONLY >> 16;
        }
        write_ram(ERIG_FL, fl);
        wr(ERIG_OPREG + EHCI_PERIODICLISTBASE, ERIG_FL);
        probe = next + 4;
        active = ITD_XACT_ACTIVE;
        cmd = EHCI_CMD_PSE;
        break;
    }
    case Fault::QhOverlay:
        qtd(ERIG_QTD, 1, erig_token(ERIG_PID_IN, 64), ERIG_BUF);
        qh(READ_ONLY, READ_ONLY | 2, 3, 1, 64, ERIG_QTD);
        probe = ERIG_QTD + 8;
        break;
    case Fault::QtdWriteBack:
        // The read-only qTD is done; the one after it is not reached.
        qtd(READ_ONLY, ERIG_QTD, erig_token(ERIG_PID_IN, 64), ERIG_BUF);
        qtd(ERIG_QTD, 1, erig_token(ERIG_PID_IN, 64), ERIG_BUF + 0x100);
        qh(ERIG_QH, ERIG_QH | 2, 3, 1, 64, READ_ONLY);
        probe = ERIG_QTD + 8;
        break;
    }
    read_only_refuses = true;
    wr(ERIG_OPREG + EHCI_ASYNCLISTADDR, c.fault == Fault::QhOverlay ? READ_ONLY : ERIG_QH);
    const auto before = kept();
    testing::internal::CaptureStderr();
    wr(USBCMD, ERIG_ITC8 | EHCI_CMD_RUNSTOP | cmd);
    expect_stopped_by_hse(c.what, before);
    if (probe) {
        EXPECT_TRUE(r32(probe) & active) << std::hex << r32(probe);
    }
    if (c.fault == Fault::QhOverlay) {
        EXPECT_EQ(read_ram(ERIG_BUF, 64), std::vector<uint8_t>(64, 0));
    }
    // The stopped schedule has nothing left with the device.
    EXPECT_FALSE(in_flight(d, USB_TOKEN_IN, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EhciFailedAccess,
    testing::Values(FaultCase{"QtdFetch", Fault::QtdFetch},
                    FaultCase{"QtdQueuedBehindAnAnswer", Fault::QtdQueuedBehindAnAnswer},
                    FaultCase{"ItdWriteBack", Fault::ItdWriteBack},
                    FaultCase{"QhOverlay", Fault::QhOverlay},
                    FaultCase{"QtdWriteBack", Fault::QtdWriteBack}),
    [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.what); });

// ---- Combined bulk IN ----

#define TYPE_EHCI_TEST_BULK "ehci-test-bulk"

// A bulk device that takes queued IN packets of endpoint 1 as one request
// when the controller flushes the queue, and answers it later.
struct BulkState {
    USBPacket *request = nullptr;
    size_t size = 0;
} bulk;

void bulk_realize(USBDevice *dev, Error **errp)
{
    auto *parent = USB_DEVICE_CLASS(object_class_by_name(TYPE_USB_TEST_DEV));
    parent->realize(dev, errp);
    USBEndpoint *ep = usb_ep_get(dev, USB_TOKEN_IN, 1);
    ep->pipeline = true;
    ep->max_packet_size = 512;
}

void bulk_handle_data(USBDevice *dev, USBPacket *p)
{
    (void)dev;
    if (p->state == USB_PACKET_SETUP) {
        // From the controller: queue it.
        p->status = USB_RET_ADD_TO_QUEUE;
        return;
    }
    // The combined request.
    bulk.request = p;
    bulk.size = usb_packet_size(p);
    p->status = USB_RET_ASYNC;
}

void bulk_flush(USBDevice *dev, USBEndpoint *ep)
{
    (void)dev;
    if (ep->pipeline && ep->pid == USB_TOKEN_IN) {
        usb_ep_combine_input_packets(ep);
    }
}

void bulk_class_init(ObjectClass *klass, void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = bulk_realize;
    uc->handle_data = bulk_handle_data;
    uc->flush_ep_queue = bulk_flush;
}

const TypeRegistration bulk_type = {
    .name = TYPE_EHCI_TEST_BULK,
    .parent = TYPE_USB_TEST_DEV,
    .instance_size = sizeof(UsbTestDev),
    .class_init = bulk_class_init,
};

void bulk_register()
{
    type_register_static(&bulk_type);
}

type_init(bulk_register)

TEST_F(EhciEdges, QueuedBulkInQtdsGoToThePipelinedDeviceAsOneRequest)
{
    bulk = {};
    USBDevice *d = addressed_device(3, TYPE_EHCI_TEST_BULK);
    // Three 512-byte qTDs whose alternate next is an inactive qTD: a short
    // answer ends the transfer there.
    const uint32_t alt = ERIG_QTD + 0x100;
    qtd(alt, 1, 0, 0);
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t a = ERIG_QTD + 32 * i;
        qtd(a, i < 2 ? a + 32 : 1, erig_token(ERIG_PID_IN, 512, i == 2), ERIG_BUF + 0x1000 * i);
        w32(a + 4, alt);
    }
    qh(ERIG_QH, ERIG_QH | 2, 3, 1, 512, ERIG_QTD);
    run_async(ERIG_QH);
    pump(2);
    ASSERT_NE(bulk.request, nullptr);
    EXPECT_EQ(bulk.size, 1536u);
    ASSERT_NE(bulk.request->combined, nullptr);

    // 700 bytes: the first qTD full, the second short, the third not done.
    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 7);
    }
    usb_packet_copy(bulk.request, data.data(), data.size());
    bulk.request->status = USB_RET_SUCCESS;
    wr(USBSTS, 0x3f);
    usb_combined_input_packet_complete(d, bulk.request);
    pump(2);
    const uint32_t t0 = token(ERIG_QTD), t1 = token(ERIG_QTD + 32), t2 = token(ERIG_QTD + 64);
    EXPECT_FALSE(t0 & (QTD_TOKEN_ACTIVE | QTD_TOKEN_HALT));
    EXPECT_EQ(tbytes(t0), 0u);
    EXPECT_FALSE(t1 & (QTD_TOKEN_ACTIVE | QTD_TOKEN_HALT));
    EXPECT_EQ(tbytes(t1), 512u - 188);
    EXPECT_EQ(t2, erig_token(ERIG_PID_IN, 512, true));
    // The short packet interrupts.
    EXPECT_TRUE(sts() & EHCI_STS_INT);
    EXPECT_EQ(read_ram(ERIG_BUF, 512), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(read_ram(ERIG_BUF + 0x1000, 188),
              std::vector<uint8_t>(data.begin() + 512, data.end()));
    EXPECT_FALSE(in_flight(d, USB_TOKEN_IN, 1));
}

} // namespace
