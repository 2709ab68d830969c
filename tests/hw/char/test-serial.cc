// The UART core through its register window, with a scripted far end and
// the virtual clock of the test accelerator.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hw/char/serial.h"
#include "hw/core/zdev-test.h"
#include "migration/vmstate-test-util.h"
#include "uart-chardev.h"
#include "uart-clock.h"
#include "util/main-loop.h"

namespace {

enum : unsigned { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2 };
enum : unsigned { LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

// A realized core on its own far end, with a line that records its level.
struct Uart {
    LineChardev *line = nullptr;
    SerialState *s = nullptr;
    IrqLine *irq = nullptr;
    int level = -1;

    explicit Uart(const char *id, bool modem_lines = false)
    {
        line = line_new(id);
        line->has_modem_lines = modem_lines;
        s = g_new0(SerialState, 1);
        irq = zyva_allocate_irq(
            [](void *opaque, int, int lvl) { static_cast<Uart *>(opaque)->level = lvl; }, this, 0);
        s->irq = irq;
        s->base_rate = 115200;
        zyva_chr_fe_init(&s->chr, CHARDEV(line), &error_abort);
        EXPECT_TRUE(serial_realize_core(s, &error_abort));
    }
    ~Uart()
    {
        serial_exit_core(s);
        g_free(s);
        irq_free(irq);
        object_unparent(OBJECT(line));
    }
    Uart(const Uart &) = delete;
    Uart &operator=(const Uart &) = delete;

    uint8_t rd(unsigned reg) { return uint8_t(serial_ioport_read(s, reg, 1)); }
    void wr(unsigned reg, uint8_t v) { serial_ioport_write(s, reg, v, 1); }
    // Delivers bytes as the back-end's input watch does: as many at a time
    // as the port says it can take.  The count delivered.
    size_t receive(std::string_view bytes)
    {
        size_t i = 0;
        while (i < bytes.size()) {
            int n = zyva_chr_be_can_write(CHARDEV(line));
            if (n <= 0) {
                break;
            }
            n = int(std::min<size_t>(size_t(n), bytes.size() - i));
            zyva_chr_be_write(CHARDEV(line), reinterpret_cast<const uint8_t *>(bytes.data() + i),
                              n);
            i += size_t(n);
        }
        return i;
    }
    std::string sent() const { return *line->out; }
};

class SerialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zdev_test_init();
        register_line_chardev();
    }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        uart_clock_init();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }
};

TEST_F(SerialTest, ResetValues)
{
    Uart u("reset");
    EXPECT_EQ(u.rd(LSR), 0x60);
    EXPECT_EQ(u.rd(IIR), 0x01);
    EXPECT_EQ(u.rd(MSR), 0xB0);
    EXPECT_EQ(u.rd(MCR), 0x08);
    u.wr(LCR, 0x80);
    EXPECT_EQ(u.rd(DLL), 12);
    EXPECT_EQ(u.rd(DLM), 0);
    EXPECT_EQ(u.level, 0);

    // FIFO mode survives a reset in FCR, but IIR shows it only after the
    // next FCR write with bit 0.
    u.wr(FCR, 0x01);
    EXPECT_EQ(u.rd(IIR), 0xC1);
    serial_reset(u.s);
    EXPECT_EQ(u.rd(IIR), 0x01);
    EXPECT_EQ(u.s->fcr & 0x01, 0x01);
    u.wr(FCR, 0x01);
    EXPECT_EQ(u.rd(IIR), 0xC1);
}

TEST_F(SerialTest, TransmitAndTheThrEmptyInterrupt)
{
    Uart u("thre");
    u.wr(THR, 'h');
    u.wr(THR, 'i');
    EXPECT_EQ(u.sent(), "hi");
    EXPECT_EQ(u.rd(LSR), 0x60);

    // Enabling the interrupt while THRE is set raises it at once.
    u.wr(IER, 0x02);
    EXPECT_EQ(u.level, 1);
    // Reading IIR acknowledges it; the value read still shows it.
    EXPECT_EQ(u.rd(IIR), 0x02);
    EXPECT_EQ(u.level, 0);
    EXPECT_EQ(u.rd(IIR), 0x01);
    EXPECT_EQ(u.rd(LSR) & UART_LSR_THRE, UART_LSR_THRE);
    // Enabling it again raises it again.
    u.wr(IER, 0x00);
    u.wr(IER, 0x02);
    EXPECT_EQ(u.level, 1);
    // A transmitted byte empties the register again: still pending.
    EXPECT_EQ(u.rd(IIR), 0x02);
    u.wr(THR, '!');
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(IIR), 0x02);
}

TEST_F(SerialTest, LineParametersFollowDivisorAndFormat)
{
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        int speed;
        int parity;
        int data_bits;
        int stop_bits;
        uint64_t char_time_ns;
    };
    const Case cases[] = {
        {12, 0x03, 9600, 'N', 8, 1, 104166 * 10},
        {1, 0x1B, 115200, 'E', 8, 1, 8680 * 11},
        {3, 0x0C, 38400, 'O', 5, 2, 26041 * 9},
        {0x900, 0x02, 50, 'N', 7, 1, 20000000 * 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.divisor);
        Uart u("params");
        u.wr(LCR, 0x80);
        u.wr(DLM, uint8_t(c.divisor >> 8));
        u.wr(DLL, uint8_t(c.divisor));
        u.wr(LCR, c.lcr);
        EXPECT_EQ(u.line->params.speed, c.speed);
        EXPECT_EQ(u.line->params.parity, c.parity);
        EXPECT_EQ(u.line->params.data_bits, c.data_bits);
        EXPECT_EQ(u.line->params.stop_bits, c.stop_bits);
        EXPECT_EQ(u.s->char_time_ns, c.char_time_ns);
    }
}

TEST_F(SerialTest, DivisorZeroOrAboveTheBaseRateChangesNothing)
{
    Uart u("divisor");
    u.wr(LCR, 0x83);
    const int sent = u.line->params_count;
    // DLM then DLL = 0: divisor 0x0000 at the DLL write.
    u.wr(DLL, 0);
    EXPECT_EQ(u.line->params_count, sent);
    EXPECT_EQ(u.s->char_time_ns, 1041660u);

    serial_set_frequency(u.s, 100);
    u.wr(DLL, 101);
    EXPECT_EQ(u.line->params_count, sent);
    EXPECT_EQ(u.s->char_time_ns, 1041660u);
    u.wr(DLL, 100);
    EXPECT_EQ(u.line->params_count, sent + 1);
    EXPECT_EQ(u.line->params.speed, 1);
}

TEST_F(SerialTest, ReceiveWithoutFifo)
{
    Uart u("rx");
    u.wr(IER, 0x01);
    EXPECT_EQ(zyva_chr_be_can_write(CHARDEV(u.line)), 1);
    // Only the first byte of a buffer is kept.
    zyva_chr_be_write(CHARDEV(u.line), reinterpret_cast<const uint8_t *>("ab"), 2);
    EXPECT_EQ(zyva_chr_be_can_write(CHARDEV(u.line)), 0);
    EXPECT_EQ(u.rd(LSR), 0x61);
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(IIR), 0x04);

    // A second byte before the first was read: overrun, the new one kept.
    zyva_chr_be_write(CHARDEV(u.line), reinterpret_cast<const uint8_t *>("c"), 1);
    u.wr(IER, 0x05);
    EXPECT_EQ(u.rd(IIR), 0x06);
    EXPECT_EQ(u.rd(LSR), 0x63);
    // Reading LSR cleared OE; the data interrupt shows again.
    EXPECT_EQ(u.rd(LSR), 0x61);
    EXPECT_EQ(u.rd(IIR), 0x04);
    EXPECT_EQ(u.rd(RBR), 'c');
    EXPECT_EQ(u.rd(LSR), 0x60);
    EXPECT_EQ(u.level, 0);
}

TEST_F(SerialTest, FifoTriggerLevels)
{
    struct Case {
        uint8_t fcr;
        uint32_t trigger;
    };
    for (const Case c : {Case{0x01, 1}, Case{0x41, 4}, Case{0x81, 8}, Case{0xC1, 14}}) {
        SCOPED_TRACE(c.trigger);
        Uart u("trigger");
        u.wr(FCR, c.fcr);
        u.wr(IER, 0x01);
        EXPECT_EQ(size_t(zyva_chr_be_can_write(CHARDEV(u.line))), c.trigger);
        EXPECT_EQ(u.receive(std::string(c.trigger - 1, 'x')), c.trigger - 1);
        if (c.trigger > 1) {
            EXPECT_EQ(u.rd(IIR), 0xC1);
        }
        EXPECT_EQ(u.receive("y"), 1u);
        EXPECT_EQ(u.rd(IIR), 0xC4);
        EXPECT_EQ(u.level, 1);
        // At the trigger level exactly, nothing more until the guest reads.
        EXPECT_EQ(zyva_chr_be_can_write(CHARDEV(u.line)), 0);
        EXPECT_EQ(u.receive("zz"), 0u);
        EXPECT_EQ(u.rd(RBR), c.trigger > 1 ? 'x' : 'y');
        EXPECT_EQ(u.receive("zz"), 1u);
        EXPECT_EQ(zyva_chr_be_can_write(CHARDEV(u.line)), 0);
        // A back-end that hands over more than it was offered puts the
        // count above the level: from there, one byte at a time.
        Chardev *chr = CHARDEV(u.line);
        zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("v"), 1);
        EXPECT_EQ(zyva_chr_be_can_write(chr), 1);
        while (fifo8_num_used(&u.s->recv_fifo) < 16) {
            zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("w"), 1);
        }
        EXPECT_EQ(zyva_chr_be_can_write(chr), 0);
        EXPECT_EQ(u.rd(LSR) & 0x02, 0);
        // A byte beyond 16 is lost and overruns.
        zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("o"), 1);
        EXPECT_EQ(u.rd(LSR) & 0x02, 0x02);
    }
}

TEST_F(SerialTest, FifoReadsAndTheCharacterTimeout)
{
    Uart u("timeout");
    u.wr(FCR, 0xC1);
    // An empty FIFO reads 0.
    EXPECT_EQ(u.rd(RBR), 0);
    u.wr(IER, 0x01);
    u.receive("abc");
    EXPECT_EQ(u.level, 0);
    uart_clock_step(int64_t(u.s->char_time_ns) * 4 - 1);
    EXPECT_EQ(u.level, 0);
    uart_clock_step(1);
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(IIR), 0xCC);
    // A read clears the timeout and re-arms it while bytes remain.
    EXPECT_EQ(u.rd(RBR), 'a');
    EXPECT_EQ(u.level, 0);
    uart_clock_step(int64_t(u.s->char_time_ns) * 4);
    EXPECT_EQ(u.rd(IIR), 0xCC);
    EXPECT_EQ(u.rd(RBR), 'b');
    EXPECT_EQ(u.rd(RBR), 'c');
    EXPECT_EQ(u.rd(LSR) & 0x01, 0);
    uart_clock_step(int64_t(u.s->char_time_ns) * 8);
    EXPECT_EQ(u.level, 0);
}

TEST_F(SerialTest, FcrClearsFifosAndTogglingClearsBoth)
{
    Uart u("fcr");
    u.wr(FCR, 0xC1);
    u.receive("abcd");
    EXPECT_EQ(fifo8_num_used(&u.s->recv_fifo), 4u);
    // Receive-FIFO reset alone.
    u.wr(FCR, 0xC3);
    EXPECT_EQ(fifo8_num_used(&u.s->recv_fifo), 0u);
    EXPECT_EQ(u.rd(LSR) & 0x01, 0);

    u.receive("ab");
    // FIFO off: both cleared, IIR bits 6-7 cleared, the trigger level kept.
    u.wr(FCR, 0x00);
    EXPECT_EQ(fifo8_num_used(&u.s->recv_fifo), 0u);
    EXPECT_EQ(u.rd(IIR), 0x01);
    EXPECT_EQ(u.s->recv_trigger, 14);
    EXPECT_EQ(u.rd(LSR), 0x60);
}

TEST_F(SerialTest, AWaitingByteQueuesAndAFullFifoDropsItsOldest)
{
    Uart u("stall");
    u.wr(FCR, 0x01);
    u.line->refuse_writes = 1;
    u.wr(THR, 'A');
    EXPECT_EQ(u.sent(), "");
    EXPECT_EQ(u.s->tsr_retry, 1u);
    EXPECT_EQ(u.rd(LSR) & UART_LSR_TEMT, 0);
    for (char c = 'a'; c <= 'q'; c++) {
        u.wr(THR, uint8_t(c));
    }
    EXPECT_EQ(u.sent(), "");
    EXPECT_EQ(u.rd(LSR) & (UART_LSR_THRE | UART_LSR_TEMT), 0);

    ASSERT_TRUE(line_fire_watch(u.line));
    // 'a' fell out of the full FIFO when 'q' came.
    EXPECT_EQ(u.sent(), "Abcdefghijklmnopq");
    EXPECT_EQ(u.rd(LSR), 0x60);
    EXPECT_EQ(u.s->watch_tag, 0u);
}

TEST_F(SerialTest, AByteIsDroppedAfterFiveAttempts)
{
    Uart u("retry");
    u.line->refuse_writes = 100;
    u.wr(THR, 'X');
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(u.s->tsr_retry, uint32_t(i));
        ASSERT_TRUE(line_fire_watch(u.line));
    }
    EXPECT_EQ(u.line->watches_made, 4);
    EXPECT_EQ(u.s->tsr_retry, 0u);
    EXPECT_EQ(u.rd(LSR), 0x60);
    u.line->refuse_writes = 0;
    u.wr(THR, 'Y');
    EXPECT_EQ(u.sent(), "Y");

    // Without a watch the byte is lost at once.
    u.line->can_watch = false;
    u.line->refuse_writes = 1;
    u.wr(THR, 'Z');
    EXPECT_EQ(u.s->tsr_retry, 0u);
    EXPECT_EQ(u.rd(LSR), 0x60);
    EXPECT_EQ(u.sent(), "Y");
}

TEST_F(SerialTest, ResetDropsTheWaitingByteAndItsWatch)
{
    Uart u("resetwait");
    u.line->refuse_writes = 1;
    u.wr(THR, 'A');
    ASSERT_NE(u.s->watch_tag, 0u);
    serial_reset(u.s);
    EXPECT_EQ(u.s->watch_tag, 0u);
    EXPECT_EQ(u.line->pending_watch, nullptr);
    EXPECT_EQ(u.rd(LSR), 0x60);
}

TEST_F(SerialTest, Loopback)
{
    Uart u("loop", true);
    u.line->requests->clear();
    u.wr(MCR, 0x10);
    u.wr(IER, 0x01);
    u.wr(THR, 'L');
    EXPECT_EQ(u.sent(), "");
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(RBR), 'L');
    // Overrun rules hold for looped bytes too.
    u.wr(THR, '1');
    u.wr(THR, '2');
    EXPECT_EQ(u.rd(LSR), 0x63);
    EXPECT_EQ(u.rd(RBR), '2');

    struct Case {
        uint8_t mcr;
        uint8_t msr;
    };
    for (const Case c : {Case{0x10, 0x00}, Case{0x11, 0x20}, Case{0x12, 0x10}, Case{0x14, 0x40},
                         Case{0x18, 0x80}, Case{0x1F, 0xF0}}) {
        u.wr(MCR, c.mcr);
        EXPECT_EQ(u.rd(MSR), c.msr) << int(c.mcr);
    }
    // The outputs never reached the far end, nor did any bytes.
    EXPECT_TRUE(line_requests(u.line, CHR_IOCTL_SERIAL_SET_TIOCM).empty());

    // In FIFO mode looped bytes fill the FIFO and time out like received ones.
    u.wr(FCR, 0xC1);
    u.wr(THR, 'f');
    uart_clock_step(int64_t(u.s->char_time_ns) * 4);
    EXPECT_EQ(u.rd(IIR), 0xCC);
}

TEST_F(SerialTest, ModemStatusLines)
{
    Uart u("modem", true);
    // The reset read the lines (none up): no delta bits survive it.
    EXPECT_EQ(u.rd(MSR), 0x00);
    u.line->tiocm_in = CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR;
    u.wr(IER, 0x08);
    EXPECT_EQ(u.s->poll_msl, 1);
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(IIR), 0x00);
    EXPECT_EQ(u.rd(MSR), 0xBB);
    EXPECT_EQ(u.level, 0);

    // The poll notices a dropped CTS 10 ms later.
    u.line->tiocm_in = CHR_TIOCM_DSR | CHR_TIOCM_CAR;
    uart_clock_step(10'000'000);
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.s->msr, 0xA1);

    // A rising RI sets no delta bit; a falling one sets TERI.
    u.line->tiocm_in |= CHR_TIOCM_RI;
    uart_clock_step(10'000'000);
    EXPECT_EQ(u.s->msr & 0x04, 0);
    u.line->tiocm_in &= ~CHR_TIOCM_RI;
    uart_clock_step(10'000'000);
    EXPECT_EQ(u.s->msr & 0x04, 0x04);
    EXPECT_EQ(u.rd(MSR), 0xA5);
    EXPECT_EQ(u.rd(MSR), 0xA0);

    // MCR drives DTR and RTS on the far end.
    u.wr(MCR, 0x0B);
    EXPECT_EQ(u.line->tiocm_out, CHR_TIOCM_DTR | CHR_TIOCM_RTS);
    u.wr(MCR, 0x0A);
    EXPECT_EQ(u.line->tiocm_out, CHR_TIOCM_RTS);

    // Clearing IER bit 3 stops the poll.
    u.wr(IER, 0x00);
    EXPECT_EQ(u.s->poll_msl, 0);
    EXPECT_FALSE(timer_pending(u.s->modem_status_poll));
}

TEST_F(SerialTest, NoModemLinesMeansNoModemInterrupt)
{
    Uart u("nomodem");
    EXPECT_EQ(u.s->poll_msl, -1);
    u.wr(IER, 0x08);
    u.wr(MCR, 0x03);
    EXPECT_EQ(u.rd(MSR), 0xB0);
    EXPECT_EQ(u.rd(IIR), 0x01);
    EXPECT_EQ(u.level, 0);
}

TEST_F(SerialTest, Break)
{
    Uart u("break");
    u.wr(IER, 0x05);
    zyva_chr_be_event(CHARDEV(u.line), CHR_EVENT_BREAK);
    EXPECT_EQ(u.level, 1);
    EXPECT_EQ(u.rd(IIR), 0x06);
    EXPECT_EQ(u.rd(LSR), 0x71);
    EXPECT_EQ(u.rd(IIR), 0x04);
    EXPECT_EQ(u.rd(RBR), 0);
    EXPECT_EQ(u.level, 0);

    // Without FIFOs each break still queues a zero byte that nothing reads;
    // once the FIFO is full, a break also sets OE.
    for (int i = 1; i < 16; i++) {
        zyva_chr_be_event(CHARDEV(u.line), CHR_EVENT_BREAK);
    }
    EXPECT_EQ(fifo8_num_used(&u.s->recv_fifo), 16u);
    EXPECT_EQ(u.rd(LSR), 0x71);
    zyva_chr_be_event(CHARDEV(u.line), CHR_EVENT_BREAK);
    EXPECT_EQ(u.rd(LSR), 0x73);

    // LCR bit 6 sends the break state on each change only.
    u.wr(LCR, 0x43);
    u.wr(LCR, 0x43);
    u.wr(LCR, 0x03);
    EXPECT_EQ(line_requests(u.line, CHR_IOCTL_SERIAL_SET_BREAK), (std::vector<int>{1, 0}));
}

TEST_F(SerialTest, InterruptPriorities)
{
    Uart u("prio", true);
    u.wr(FCR, 0x01);
    u.wr(IER, 0x0F);
    // THR empty, then received data on top, then a line-status cause.
    EXPECT_EQ(u.rd(IIR) & 0x0F, 0x02);
    u.receive("a");
    EXPECT_EQ(u.rd(IIR) & 0x0F, 0x04);
    zyva_chr_be_event(CHARDEV(u.line), CHR_EVENT_BREAK);
    EXPECT_EQ(u.rd(IIR) & 0x0F, 0x06);
    u.rd(LSR);
    EXPECT_EQ(u.rd(IIR) & 0x0F, 0x04);
    u.rd(RBR);
    u.rd(RBR);
    EXPECT_EQ(u.rd(IIR) & 0x0F, 0x01);
    EXPECT_EQ(u.level, 0);
}

TEST_F(SerialTest, ScratchRegisterAndIgnoredWrites)
{
    Uart u("scratch");
    u.wr(SCR, 0x5A);
    u.wr(LSR, 0x00);
    u.wr(MSR, 0x00);
    EXPECT_EQ(u.rd(SCR), 0x5A);
    EXPECT_EQ(u.rd(LSR), 0x60);
    EXPECT_EQ(u.rd(MSR), 0xB0);
    // Bits 4-7 of IER and 5-7 of MCR are dropped.
    u.wr(IER, 0xF0);
    u.wr(MCR, 0xE0);
    EXPECT_EQ(u.rd(IER), 0x00);
    EXPECT_EQ(u.rd(MCR), 0x00);
}

TEST_F(SerialTest, SavedStateRoundTrip)
{
    Uart a("save-a");
    Uart b("save-b");
    a.wr(LCR, 0x80);
    a.wr(DLL, 3);
    a.wr(LCR, 0x1B);
    a.wr(FCR, 0x81);
    a.wr(IER, 0x01);
    a.receive("xyz");
    a.wr(SCR, 0x42);

    ASSERT_EQ(vmstate_save_then_load(&vmstate_serial, a.s, b.s), 0);
    EXPECT_EQ(b.s->divider, 3);
    EXPECT_EQ(b.s->lcr, 0x1B);
    EXPECT_EQ(b.s->recv_trigger, 8);
    EXPECT_EQ(b.s->scr, 0x42);
    EXPECT_EQ(b.s->char_time_ns, a.s->char_time_ns);
    EXPECT_TRUE(timer_pending(b.s->fifo_timeout_timer));
    EXPECT_EQ(b.rd(RBR), 'x');
    EXPECT_EQ(b.rd(RBR), 'y');
    EXPECT_EQ(b.rd(RBR), 'z');
}

TEST_F(SerialTest, SavedStateRefusesWhatItCannotIndex)
{
    struct Case {
        const char *what;
        bool xmit;
        uint32_t head;
        uint32_t num;
    };
    const Case cases[] = {
        {"receive head 16", false, 16, 1},
        {"receive count 17", false, 0, 17},
        {"transmit head 16", true, 16, 1},
        {"transmit count 17", true, 3, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Uart a("bad-a");
        Uart b("bad-b");
        a.wr(FCR, 0x01);
        Fifo8 *fifo = c.xmit ? &a.s->xmit_fifo : &a.s->recv_fifo;
        if (c.xmit) {
            // Keep a byte waiting so that the transmit FIFO is saved.
            a.line->refuse_writes = 1;
            a.wr(THR, 'A');
            a.wr(THR, 'B');
        } else {
            a.receive("r");
        }
        ASSERT_FALSE(fifo8_is_empty(fifo));
        fifo->head = c.head;
        fifo->num = c.num;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_serial, a.s, &bytes), 0);
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_serial, b.s, bytes), -EINVAL);
        fifo->head = 0;
        fifo->num = 0;
    }
}

TEST_F(SerialTest, SavedStateRefusesAnInconsistentTransmitter)
{
    Uart a("tsr-a");
    Uart b("tsr-b");
    std::vector<uint8_t> bytes;

    // TEMT clear with nothing owed to the back-end.
    a.s->lsr = 0x20;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_serial, a.s, &bytes), 0);
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_serial, b.s, bytes), -1);

    // A byte owed while TEMT says the shift register is empty.
    a.s->lsr = 0x60;
    a.s->tsr_retry = 2;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_serial, a.s, &bytes), 0);
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_serial, b.s, bytes), -1);
    a.s->tsr_retry = 0;

    // A waiting byte loads with its watch, capped at four retries.
    a.line->refuse_writes = 1;
    a.wr(THR, 'W');
    a.s->tsr_retry = 9;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_serial, a.s, &bytes), 0);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_serial, b.s, bytes), 0);
    EXPECT_EQ(b.s->tsr_retry, 4u);
    EXPECT_NE(b.s->watch_tag, 0u);
    b.line->refuse_writes = 0;
    ASSERT_TRUE(line_fire_watch(b.line));
    EXPECT_EQ(*b.line->out, "W");
    a.s->tsr_retry = 0;
    a.s->lsr = 0x60;
}

TEST_F(SerialTest, RealizeNeedsABackEnd)
{
    auto *s = g_new0(SerialState, 1);
    s->base_rate = 115200;
    Error *err = nullptr;
    EXPECT_FALSE(serial_realize_core(s, &err));
    EXPECT_EQ(take_error(err), "Can't create serial device, empty char device");
    EXPECT_EQ(s->fifo_timeout_timer, nullptr);
    g_free(s);
}

TEST_F(SerialTest, MemoryMappedWindowUsesTheRegisterShift)
{
    LineChardev *line = line_new("mm");
    // The port lives as long as the program, as board-made ones do.
    static MemoryRegion *space = g_new0(MemoryRegion, 1);
    memory_region_init(space, nullptr, "mm-space", 0x1000);
    static SerialState *s =
        serial_mm_init(space, 0x100, 2, nullptr, 115200, CHARDEV(line), DEVICE_LITTLE_ENDIAN);
    EXPECT_EQ(memory_region_size(&s->io), 32u);
    // Register 7 (scratch) sits at 7 << 2; the value is cut to a byte.
    serial_mm_ops[DEVICE_LITTLE_ENDIAN].write(s, 7 << 2, 0x1A5, 4);
    EXPECT_EQ(s->scr, 0xA5);
    EXPECT_EQ(serial_mm_ops[DEVICE_LITTLE_ENDIAN].read(s, 7 << 2, 4), 0xA5u);
    serial_mm_ops[DEVICE_LITTLE_ENDIAN].write(s, 0, 'm', 1);
    EXPECT_EQ(*line->out, "m");
}

TEST_F(SerialTest, ANewBackEndGetsTheLineStateAndTheWaitingByte)
{
    Uart u("change-old", true);
    LineChardev *next = line_new("change-new");
    next->has_modem_lines = true;
    next->tiocm_in = CHR_TIOCM_CTS;
    u.wr(LCR, 0x83);
    u.wr(DLL, 6);
    u.wr(LCR, 0x43);
    u.wr(MCR, 0x09);
    u.line->refuse_writes = 1;
    u.wr(THR, 'C');
    ASSERT_NE(u.line->pending_watch, nullptr);

    // What the character layer does on a change: the record moves to the
    // new device, then the front end is asked to adopt it.
    u.line->parent.frontend = nullptr;
    u.s->chr.chr = CHARDEV(next);
    next->parent.frontend = &u.s->chr;
    ASSERT_EQ(u.s->chr.chr_be_change(u.s), 0);

    EXPECT_EQ(u.line->pending_watch, nullptr);
    EXPECT_EQ(next->params.speed, 19200);
    EXPECT_EQ(line_requests(next, CHR_IOCTL_SERIAL_SET_BREAK), (std::vector<int>{1}));
    EXPECT_EQ(next->tiocm_out, CHR_TIOCM_DTR);
    EXPECT_EQ(u.s->poll_msl, 0);
    EXPECT_EQ(u.s->msr & 0xF0, 0x10);
    ASSERT_TRUE(line_fire_watch(next));
    EXPECT_EQ(*next->out, "C");
    EXPECT_EQ(u.sent(), "");
}

} // namespace
