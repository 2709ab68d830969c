// The 16550A UART core: registers, FIFOs, interrupts, modem lines, break,
// loopback, the back-end traffic and the saved state, plus the port-I/O
// and memory-mapped windows over it.
#include "util/osdep.h"

#include <cerrno>

#include "chardev/char-serial-ioctl.h"
#include "hw/char/serial.h"
#include "hw/reset.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

// Register offsets.
enum : unsigned {
    // With DLAB set in LCR, offsets 0 and 1 reach the low and high byte of the divisor instead.
    // Otherwise offset 0 reads received data and writes data to send.
    UART_RBR_THR = 0,
    UART_IER = 1,
    // Reads return the interrupt identification and writes go to FIFO control, so the guest cannot
    // read FCR back.
    UART_IIR_FCR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_MSR = 6,
    UART_SCR = 7,
};

constexpr uint8_t UART_LCR_DLAB = 0x80;
constexpr uint8_t UART_LCR_SBC = 0x40;
constexpr uint8_t UART_LCR_EPAR = 0x10;
constexpr uint8_t UART_LCR_PARITY = 0x08;
constexpr uint8_t UART_LCR_STOP = 0x04;

constexpr uint8_t UART_MCR_LOOP = 0x10;
constexpr uint8_t UART_MCR_OUT2 = 0x08;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_DTR = 0x01;

constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_TERI = 0x04;
// Each delta bit sits four places below its line, so msr >> 4 brings the two together: CTS 0x10
// has delta 0x01, RI 0x40 has TERI 0x04.
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;

constexpr uint8_t UART_LSR_BI = 0x10;
constexpr uint8_t UART_LSR_OE = 0x02;
constexpr uint8_t UART_LSR_DR = 0x01;
// Overrun, parity, framing, break: the receiver-line-status causes.
constexpr uint8_t UART_LSR_INT_ANY = 0x1E;

constexpr uint8_t UART_IER_MSI = 0x08;
constexpr uint8_t UART_IER_RLSI = 0x04;
constexpr uint8_t UART_IER_THRI = 0x02;
constexpr uint8_t UART_IER_RDI = 0x01;

constexpr uint8_t UART_IIR_NO_INT = 0x01;
// Leaves out the bit that tells a timeout from received data: 0x0C and 0x04 both give 0x04. That
// is enough here, as the result is only ever compared with the THR-empty value.
constexpr uint8_t UART_IIR_ID = 0x06;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;
constexpr uint8_t UART_IIR_CTI = 0x0C;
// Set in IIR while the FIFOs are on. serial_update_irq keeps these upper bits when it changes the
// identification.
constexpr uint8_t UART_IIR_FE = 0xC0;

constexpr uint8_t UART_FCR_ITL_MASK = 0xC0;
constexpr uint8_t UART_FCR_XFR = 0x04;
constexpr uint8_t UART_FCR_RFR = 0x02;
constexpr uint8_t UART_FCR_FE = 0x01;
// The two FIFO reset bits, 0x02 and 0x04, are left out because they act once and are not stored.
constexpr uint8_t UART_FCR_STICKY = 0xC9;

// Retries of a byte that the back-end did not take before it is dropped.
constexpr uint32_t MAX_XMIT_RETRY = 4;
constexpr int64_t MODEM_POLL_NS = 10'000'000;

bool fifo_mode(const SerialState *s)
{
    return s->fcr & UART_FCR_FE;
}

// Every timer deadline in this file is based on this clock, which has to be the one the timers
// were created on.
int64_t now_ns()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
}

// Reports one cause by fixed priority: line status, character timeout, received data, THR empty,
// modem status. A cause counts only while its IER bit is set. Neither iir nor the line follows by
// itself, so this must run after a change to ier, lsr, msr, the receive FIFO or a pending flag.
void serial_update_irq(SerialState *s)
{
    uint8_t id = UART_IIR_NO_INT;

    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        id = UART_IIR_RLSI;
    } else if ((s->ier & UART_IER_RDI) && s->timeout_ipending) {
        id = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR) &&
               (!fifo_mode(s) || fifo8_num_used(&s->recv_fifo) >= s->recv_trigger)) {
        // In FIFO mode the data-ready bit alone is not enough: with a trigger of 8, seven bytes
        // raise nothing here and are left to the character timeout.
        id = UART_IIR_RDI;
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        id = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        id = UART_IIR_MSI;
    }
    // Only the low half is replaced: a timeout with the FIFOs on gives 0x0C | 0xC0 = 0xCC.
    s->iir = uint8_t(id | (s->iir & 0xF0));
    irq_set_level(s->irq, id != UART_IIR_NO_INT);
}

// Turns divisor, LCR and base rate into a character time for the timers and into line settings for
// the back-end. It has to run again whenever one of the three changes.
void serial_update_parameters(SerialState *s)
{
    // The divisor is written in two halves and can be 0 in between. A divisor above base_rate
    // would make speed 0 and the division by it below fail. In both cases the previous settings
    // stay in force.
    if (s->divider == 0 || s->divider > s->base_rate) {
        return;
    }
    // The two low bits 0 to 3 mean 5 to 8 data bits. LCR 0x03 gives 8, and the frame is 1 start +
    // 8 data + 1 stop = 10 bits.
    const int data_bits = (s->lcr & 0x03) + 5;
    int frame_bits = 1 + data_bits;
    int parity = 'N';
    if (s->lcr & UART_LCR_PARITY) {
        frame_bits++;
        parity = (s->lcr & UART_LCR_EPAR) ? 'E' : 'O';
    }
    const int stop_bits = (s->lcr & UART_LCR_STOP) ? 2 : 1;
    frame_bits += stop_bits;

    const int speed = s->base_rate / s->divider;
    // At 115200 bit/s a bit takes 8680 ns after truncation, so a ten-bit frame takes 86,800 ns.
    s->char_time_ns = uint64_t(1'000'000'000 / speed) * uint64_t(frame_bits);

    ZyvaSerialSetParams ssp{speed, parity, data_bits, stop_bits};
    zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

// Drives RTS and DTR from MCR, keeping the other lines the back-end has.
void serial_update_tiocm(SerialState *s)
{
    // Preset, so that a request which stores nothing still leaves defined flags to work on.
    int flags = 0;
    zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
    flags &= ~(CHR_TIOCM_RTS | CHR_TIOCM_DTR);
    if (s->mcr & UART_MCR_RTS) {
        flags |= CHR_TIOCM_RTS;
    }
    if (s->mcr & UART_MCR_DTR) {
        flags |= CHR_TIOCM_DTR;
    }
    zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_TIOCM, &flags);
}

// Reads the back-end's modem lines into MSR; also the poll timer's
// callback.  A back-end without modem lines switches polling off for good.
void serial_update_msl(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);

    // Cancelled first, so that the unsupported case below leaves no poll pending and, while
    // polling is on, an MSR read starts the interval afresh.
    timer_del(s->modem_status_poll);
    int flags = 0;
    const int rc = zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
    if (rc == -ENOTSUP) {
        // Negative also keeps IER writes, MCR writes and MSR reads away from the modem lines.
        // Reset and a changed back-end probe again.
        s->poll_msl = -1;
        return;
    }
    // Another failure is a read that did not happen: the lines keep their
    // last known state, and polling goes on.
    if (rc >= 0) {
        // Needed to find the changed lines: if CTS falls, 0xB0 becomes 0xA0, 0x0A ^ 0x0B gives
        // delta 0x01, and msr ends at 0xA1.
        const uint8_t omsr = s->msr;
        auto line = [&](uint8_t bit, int tiocm) {
            s->msr = (flags & tiocm) ? uint8_t(s->msr | bit) : uint8_t(s->msr & ~bit);
        };
        line(UART_MSR_CTS, CHR_TIOCM_CTS);
        line(UART_MSR_DSR, CHR_TIOCM_DSR);
        line(UART_MSR_DCD, CHR_TIOCM_CAR);
        line(UART_MSR_RI, CHR_TIOCM_RI);
        if (s->msr != omsr) {
            // Each changed line sets its delta bit; deltas pile up until
            // MSR is read.  TERI only for a falling RI.
            s->msr = uint8_t(s->msr | ((s->msr >> 4) ^ (omsr >> 4)));
            if (!(omsr & UART_MSR_RI)) {
                s->msr &= uint8_t(~UART_MSR_TERI);
            }
            serial_update_irq(s);
        }
    }
    // With poll_msl at 0 this was a single read, such as the one an MCR write schedules, and the
    // timer is not armed again.
    if (s->poll_msl) {
        timer_mod(s->modem_status_poll, now_ns() + MODEM_POLL_NS);
    }
}

// Declared ahead because serial_xmit and the watch callback refer to each other.
void serial_xmit(SerialState *s);

// Resumes a transmission once the back-end is writable. The tag is cleared before serial_xmit,
// which may store a new one; clearing it afterwards would lose that tag, and serial_remove_watch
// could not cancel the watch. Returning FALSE removes the source that just fired.
gboolean serial_watch_cb(void *do_not_use, GIOCondition cond, void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    s->watch_tag = 0;
    serial_xmit(s);
    return FALSE;
}

void serial_recv_fifo_put(SerialState *s, uint8_t chr)
{
    // A full FIFO keeps what it holds: the new byte is lost.
    if (fifo8_is_full(&s->recv_fifo)) {
        // The interrupt state is not refreshed here; both callers do that once after their own
        // changes to lsr.
        s->lsr |= UART_LSR_OE;
    } else {
        fifo8_push(&s->recv_fifo, chr);
    }
}

// Takes input from the back-end and, in loopback, from serial_xmit. The back-end is held to what
// serial_can_receive grants, but loopback does not ask, so an overrun can happen here.
void serial_receive1(void *opaque, const uint8_t *buf, int size)
{
    auto *s = static_cast<SerialState *>(opaque);

    if (size <= 0) {
        return;
    }
    if (s->wakeup) {
        zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
    }
    if (fifo_mode(s)) {
        for (int i = 0; i < size; i++) {
            serial_recv_fifo_put(s, buf[i]);
        }
        s->lsr |= UART_LSR_DR;
        // Each batch restarts the wait. At 9600 bit/s and ten bits a frame it is 4 * 1,041,660 =
        // 4,166,640 ns.
        timer_mod(s->fifo_timeout_timer, now_ns() + int64_t(s->char_time_ns * 4));
    } else {
        // Unlike the FIFO, the single register lets a new byte replace the unread one. Only buf[0]
        // is used, which matches the one byte that serial_can_receive grants in this mode.
        if (s->lsr & UART_LSR_DR) {
            s->lsr |= UART_LSR_OE;
        }
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

// Hands bytes to the back-end until the holding register (or FIFO) is
// empty, or stops to wait for a writable back-end.
void serial_xmit(SerialState *s)
{
    do {
        // A nonzero count means tsr still holds a byte that the back-end refused. The fetch is
        // then skipped and the same byte is offered again.
        if (s->tsr_retry == 0) {
            if (fifo_mode(s)) {
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    // Nothing queued after all (the FIFO was cleared
                    // meanwhile): the transmitter is idle.
                    s->lsr |= UART_LSR_THRE;
                    break;
                }
                s->tsr = fifo8_pop(&s->xmit_fifo);
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    s->lsr |= UART_LSR_THRE;
                }
            } else {
                s->tsr = s->thr;
                s->lsr |= UART_LSR_THRE;
            }
            // Signalled when the last queued byte moves into tsr, before it is delivered, so the
            // guest can refill while that byte is still on its way.
            if ((s->lsr & UART_LSR_THRE) && !s->thr_ipending) {
                s->thr_ipending = 1;
                serial_update_irq(s);
            }
        }

        if (s->mcr & UART_MCR_LOOP) {
            // The receive side takes the byte at once, so loopback never waits or retries.
            serial_receive1(s, &s->tsr, 1);
        } else if (zyva_chr_fe_write(&s->chr, &s->tsr, 1) != 1 && s->tsr_retry < MAX_XMIT_RETRY) {
            // A byte is offered at most five times: the first attempt and four resumed ones. After
            // that, or when no watch can be set, it is dropped and the loop goes on.
            const guint tag = zyva_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                                    serial_watch_cb, s);
            if (tag) {
                s->watch_tag = tag;
                s->tsr_retry++;
                return;
            }
        }
        // The byte was delivered, looped back or given up, so the next round may load another one.
        s->tsr_retry = 0;
    } while (!(s->lsr & UART_LSR_THRE));

    // The early return above skips this, so TEMT stays clear while a byte is owed.
    // serial_post_load relies on that link between TEMT and tsr_retry.
    s->lsr |= UART_LSR_TEMT;
}

// The sticky part of an FCR write; also applied after a load.
void serial_write_fcr(SerialState *s, uint8_t val)
{
    // A written 0xC7 is stored as 0xC1.
    s->fcr = val & UART_FCR_STICKY;
    if (val & UART_FCR_FE) {
        s->iir |= UART_IIR_FE;
        static constexpr uint8_t levels[4] = {1, 4, 8, 14};
        // The top two bits select the level: 0x81 gives index 2 and a trigger of 8 bytes.
        s->recv_trigger = levels[(val & UART_FCR_ITL_MASK) >> 6];
    } else {
        s->iir &= uint8_t(~UART_IIR_FE);
    }
}

// Zeroing the tag keeps a later call from removing a source id that is already gone.
void serial_remove_watch(SerialState *s)
{
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
}

// Tells the back-end how many bytes it may deliver now. With a trigger of 8, three bytes held give
// 5, eight give 0, nine give 1 and a full FIFO gives 0. Without FIFOs the answer is 1 while no
// byte waits and 0 otherwise.
int serial_can_receive(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    if (fifo_mode(s)) {
        const uint32_t num = fifo8_num_used(&s->recv_fifo);
        if (num >= UART_FIFO_LENGTH) {
            return 0;
        }
        // At the trigger level exactly, nothing until the guest reads.
        return num <= s->recv_trigger ? int(s->recv_trigger - num) : 1;
    }
    return !(s->lsr & UART_LSR_DR);
}

void serial_receive_break(SerialState *s)
{
    // Serves a guest that reads without FIFOs; the FIFO entry below serves one that uses them.
    s->rbr = 0;
    // The zero byte goes into the FIFO in either mode.
    serial_recv_fifo_put(s, 0);
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

// Events other than a break do not change the UART.
void serial_event(void *opaque, ChrEvent event)
{
    if (event == CHR_EVENT_BREAK) {
        serial_receive_break(static_cast<SerialState *>(opaque));
    }
}

// The character timeout: bytes sat in the FIFO for four frame times.
void serial_fifo_timeout(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    // The FIFO may be empty by now: a guest read that takes the last byte leaves the timer
    // running, and a timeout with nothing to read must not be reported.
    if (!fifo8_is_empty(&s->recv_fifo)) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

// Declared ahead because serial_set_handlers installs it and is also called by it.
int serial_be_change(void *opaque);

void serial_set_handlers(SerialState *s)
{
    zyva_chr_fe_set_handlers(&s->chr, serial_can_receive, serial_receive1, serial_event,
                             serial_be_change, s, nullptr, true);
}

// Brings a newly attached back-end to the state the guest has already set up: handlers, line
// settings, break, modem lines and any transmission still waiting.
int serial_be_change(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);

    serial_set_handlers(s);
    serial_update_parameters(s);
    int brk = s->break_enable;
    zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &brk);

    // Overwrites a -1 as well, because the new back-end may have modem lines where the old one had
    // none.
    s->poll_msl = (s->ier & UART_IER_MSI) ? 1 : 0;
    serial_update_msl(s);
    // The call above has just set -1 if the lines are not supported. In loopback the outputs must
    // not reach the back-end.
    if (s->poll_msl >= 0 && !(s->mcr & UART_MCR_LOOP)) {
        serial_update_tiocm(s);
        timer_mod(s->modem_status_poll, now_ns() + int64_t(s->char_time_ns));
    }
    // A byte waiting in tsr is resumed only by a watch, so the old one is exchanged for one set on
    // the new back-end.
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag =
            zyva_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), serial_watch_cb, s);
    }
    return 0;
}

void serial_write_ier(SerialState *s, uint8_t val)
{
    // Only the low four bits exist: writing 0xF2 over a stored 0x02 changes nothing.
    const uint8_t changed = (s->ier ^ val) & 0x0F;
    s->ier = val & 0x0F;

    if ((changed & UART_IER_MSI) && s->poll_msl >= 0) {
        if (s->ier & UART_IER_MSI) {
            // Set before the call, which arms the poll timer again only if this is nonzero.
            s->poll_msl = 1;
            serial_update_msl(s);
        } else {
            timer_del(s->modem_status_poll);
            s->poll_msl = 0;
        }
    }
    // Enabling the THR-empty interrupt while THRE is set raises it again,
    // even after an IIR read acknowledged it.
    if (changed & UART_IER_THRI) {
        s->thr_ipending = (s->ier & UART_IER_THRI) && (s->lsr & UART_LSR_THRE);
    }
    if (changed) {
        serial_update_irq(s);
    }
}

void serial_write_fcr_reg(SerialState *s, uint8_t val)
{
    // Switching FIFO mode on or off clears both FIFOs.
    if ((val ^ s->fcr) & UART_FCR_FE) {
        val |= UART_FCR_XFR | UART_FCR_RFR;
    }
    if (val & UART_FCR_RFR) {
        // The flags, the timer and the timeout go together with the bytes; otherwise the guest
        // would be told of data that the FIFO no longer holds.
        s->lsr &= uint8_t(~(UART_LSR_DR | UART_LSR_BI));
        timer_del(s->fifo_timeout_timer);
        s->timeout_ipending = 0;
        fifo8_reset(&s->recv_fifo);
    }
    if (val & UART_FCR_XFR) {
        // An emptied transmit FIFO counts as THR empty. A byte already moved to tsr is not in the
        // FIFO and still goes out, so TEMT is not touched.
        s->lsr |= UART_LSR_THRE;
        s->thr_ipending = 1;
        fifo8_reset(&s->xmit_fifo);
    }
    serial_write_fcr(s, val);
    serial_update_irq(s);
}

} // namespace

// All register writes end up here, from the port window and the memory-mapped one alike. size is
// not used: one call writes the low byte of val64 to one register.
void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    auto *s = static_cast<SerialState *>(opaque);
    const uint8_t val = uint8_t(val64);

    switch (addr & 7) {
    case UART_RBR_THR:
        if (s->lcr & UART_LCR_DLAB) {
            // Each half takes effect at once. Going from 0x000C to 0x0180 by writing 0x80 low and
            // then 0x01 high passes through 0x0080.
            s->divider = uint16_t((s->divider & 0xFF00) | val);
            serial_update_parameters(s);
            break;
        }
        s->thr = val;
        if (fifo_mode(s)) {
            // A full FIFO loses its oldest byte.
            if (fifo8_is_full(&s->xmit_fifo)) {
                fifo8_pop(&s->xmit_fifo);
            }
            fifo8_push(&s->xmit_fifo, s->thr);
        }
        // Cleared before sending: serial_xmit raises the THR-empty interrupt again only if this
        // flag is 0.
        s->thr_ipending = 0;
        s->lsr &= uint8_t(~(UART_LSR_THRE | UART_LSR_TEMT));
        serial_update_irq(s);
        // With a retry outstanding, the watch callback sends the byte in tsr first and then what
        // is queued here. Calling now would use up one of that byte's attempts.
        if (s->tsr_retry == 0) {
            serial_xmit(s);
        }
        break;
    case UART_IER:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = uint16_t((s->divider & 0x00FF) | (val << 8));
            serial_update_parameters(s);
        } else {
            serial_write_ier(s, val);
        }
        break;
    case UART_IIR_FCR:
        serial_write_fcr_reg(s, val);
        break;
    case UART_LCR: {
        s->lcr = val;
        serial_update_parameters(s);
        const int brk = (val & UART_LCR_SBC) ? 1 : 0;
        // Only a change of the break bit is passed on, so rewriting LCR with new line settings
        // does not repeat the request.
        if (brk != s->break_enable) {
            s->break_enable = brk;
            int arg = brk;
            zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &arg);
        }
        break;
    }
    case UART_MCR: {
        const uint8_t old_mcr = s->mcr;
        s->mcr = val & 0x1F;
        // In loopback the outputs stay inside the UART and the back-end keeps its former levels.
        // Leaving loopback changes mcr, so that write brings the lines up to date.
        if (val & UART_MCR_LOOP) {
            break;
        }
        if (s->poll_msl >= 0 && old_mcr != s->mcr) {
            serial_update_tiocm(s);
            // The other end's answer on the status lines is read one
            // character time later.
            timer_mod(s->modem_status_poll, now_ns() + int64_t(s->char_time_ns));
        }
        break;
    }
    case UART_LSR:
    case UART_MSR:
        break;
    case UART_SCR:
        s->scr = val;
        break;
    }
}

// Reading data, IIR, LSR or MSR acknowledges what it returns, so an extra read can take an event
// away from the guest's driver.
uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<SerialState *>(opaque);
    uint32_t ret = 0;

    switch (addr & 7) {
    case UART_RBR_THR:
        if (s->lcr & UART_LCR_DLAB) {
            return s->divider & 0xFF;
        }
        if (fifo_mode(s)) {
            // An empty FIFO reads as 0 and is not popped.
            ret = fifo8_is_empty(&s->recv_fifo) ? 0 : fifo8_pop(&s->recv_fifo);
            if (fifo8_is_empty(&s->recv_fifo)) {
                s->lsr &= uint8_t(~(UART_LSR_DR | UART_LSR_BI));
            } else {
                // Bytes remain, so their four-frame wait starts over from this read; the timeout
                // already reported is cleared below.
                timer_mod(s->fifo_timeout_timer, now_ns() + int64_t(s->char_time_ns * 4));
            }
            s->timeout_ipending = 0;
        } else {
            ret = s->rbr;
            s->lsr &= uint8_t(~(UART_LSR_DR | UART_LSR_BI));
        }
        serial_update_irq(s);
        // The read made room, so the back-end may offer more. In loopback the input comes from the
        // transmitter and the back-end is not asked.
        if (!(s->mcr & UART_MCR_LOOP)) {
            zyva_chr_fe_accept_input(&s->chr);
        }
        break;
    case UART_IER:
        ret = (s->lcr & UART_LCR_DLAB) ? uint32_t(s->divider >> 8) : s->ier;
        break;
    case UART_IIR_FCR:
        ret = s->iir;
        // Reading the THR-empty identification acknowledges it; the value
        // read still shows it.
        if ((ret & UART_IIR_ID) == UART_IIR_THRI) {
            s->thr_ipending = 0;
            serial_update_irq(s);
        }
        break;
    case UART_LCR:
        ret = s->lcr;
        break;
    case UART_MCR:
        ret = s->mcr;
        break;
    case UART_LSR:
        ret = s->lsr;
        // ret still shows both bits; clearing them here ends the line-status cause they raised.
        if (s->lsr & (UART_LSR_BI | UART_LSR_OE)) {
            s->lsr &= uint8_t(~(UART_LSR_BI | UART_LSR_OE));
            serial_update_irq(s);
        }
        break;
    case UART_MSR:
        if (s->mcr & UART_MCR_LOOP) {
            // The outputs looped back: OUT2 as DCD, OUT1 as RI, RTS as CTS,
            // DTR as DSR.
            ret = ((s->mcr & (UART_MCR_OUT2 | UART_MCR_OUT1)) << 4) |
                  ((s->mcr & UART_MCR_RTS) << 3) | ((s->mcr & UART_MCR_DTR) << 5);
        } else {
            if (s->poll_msl >= 0) {
                // Reads the lines now, so that the guest does not get a value as old as the last
                // poll.
                serial_update_msl(s);
            }
            ret = s->msr;
            if (s->msr & UART_MSR_ANY_DELTA) {
                // The deltas are cleared only after ret has taken them, which also ends the
                // modem-status cause.
                s->msr &= 0xF0;
                serial_update_irq(s);
            }
        }
        break;
    case UART_SCR:
        ret = s->scr;
        break;
    }
    return ret;
}

// Registered as the reset handler and also run once by serial_realize_core to give the registers
// their first values.
void serial_reset(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);

    // A watch left in place would run serial_xmit with tsr_retry at 0, which would load and send
    // another byte after the reset.
    serial_remove_watch(s);
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    // 9600 bit/s at the PC's base of 115200.
    s->divider = 12;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr_retry = 0;
    // 104,166 ns a bit, ten bits a frame (8N1).
    s->char_time_ns = 1'041'660;
    s->poll_msl = 0;
    s->timeout_ipending = 0;
    timer_del(s->fifo_timeout_timer);
    timer_del(s->modem_status_poll);
    fifo8_reset(&s->recv_fifo);
    fifo8_reset(&s->xmit_fifo);
    s->thr_ipending = 0;
    s->break_enable = 0;
    irq_set_level(s->irq, 0);

    // Also finds out whether the back-end has modem lines, leaving poll_msl at 0 or -1. With
    // polling off and IER clear it neither repeats nor raises an interrupt.
    serial_update_msl(s);
    // The step from the default lines to the real ones is not an event for the guest.
    s->msr &= 0xF0;
}

// Shared bring-up of the ISA device and serial_new. The caller must have set chr and irq before.
// The one failure returns before anything is allocated or registered, so there is nothing to undo.
bool serial_realize_core(SerialState *s, Error **errp)
{
    if (!zyva_chr_fe_has_chardev(&s->chr)) {
        error_set_generic(errp, "Can't create serial device, empty char device");
        return false;
    }
    s->modem_status_poll = timer_new_ns(ZYVA_CLOCK_VIRTUAL, serial_update_msl, s);
    s->fifo_timeout_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, serial_fifo_timeout, s);
    reset_handler_register(serial_reset, s);
    serial_set_handlers(s);
    fifo8_create(&s->recv_fifo, UART_FIFO_LENGTH);
    fifo8_create(&s->xmit_fifo, UART_FIFO_LENGTH);
    // Needs the timers and FIFOs created above, since it stops the first and empties the second.
    serial_reset(s);
    return true;
}

// Undoes serial_realize_core. The watch and the front end go before the timers and FIFOs, because
// their callbacks use both. The SerialState itself is left to its owner.
void serial_exit_core(SerialState *s)
{
    serial_remove_watch(s);
    zyva_chr_fe_deinit(&s->chr, false);
    for (Timer **t : {&s->modem_status_poll, &s->fifo_timeout_timer}) {
        if (*t) {
            timer_del(*t);
            timer_free(*t);
            *t = nullptr;
        }
    }
    fifo8_destroy(&s->recv_fifo);
    fifo8_destroy(&s->xmit_fifo);
    reset_handler_unregister(serial_reset, s);
}

// The divisor stays, so the line speed changes at once: a base of 1,843,200 with divisor 12 gives
// 153,600 bit/s.
void serial_set_frequency(SerialState *s, uint32_t frequency)
{
    s->base_rate = int(frequency);
    serial_update_parameters(s);
}

// ---- Saved state ----

namespace {

// fcr travels in a field of its own, so that the load can apply it through serial_write_fcr, which
// also sets the FIFO bits of IIR and the trigger level.
int serial_pre_save(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    s->fcr_vmstate = s->fcr;
    return 0;
}

int serial_pre_load(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    // Both mark "absent from the stream" until a subsection says otherwise.
    s->thr_ipending = -1;
    // Without the poll subsection the receiver stays at -1, the same value that made the sender
    // leave it out.
    s->poll_msl = -1;
    return 0;
}

// Checks that the loaded transmitter state fits together and rebuilds what the stream does not
// carry. A return of -1 rejects the state.
int serial_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<SerialState *>(opaque);

    // fcr_vmstate is in the stream from version 3 on; an older one starts with the FIFOs off.
    if (version_id < 3) {
        s->fcr_vmstate = 0;
    }
    if (s->thr_ipending == -1) {
        // The subsection is left out when IIR already gives the answer, or when the interrupt is
        // disabled and the flag has no effect yet.
        s->thr_ipending = ((s->iir & UART_IIR_ID) == UART_IIR_THRI);
    }
    if (s->tsr_retry > 0) {
        // The byte in tsr is still owed to the back-end.
        if (s->lsr & UART_LSR_TEMT) {
            error_report("inconsistent state in serial device (tsr empty, tsr_retry=%u",
                         s->tsr_retry);
            return -1;
        }
        // serial_xmit never counts past this limit, so a larger loaded value is brought back to
        // it.
        if (s->tsr_retry > MAX_XMIT_RETRY) {
            s->tsr_retry = MAX_XMIT_RETRY;
        }
        // A watch of the state this load replaces would resume a
        // transmission that no longer exists.
        serial_remove_watch(s);
        s->watch_tag =
            zyva_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), serial_watch_cb, s);
    } else if (!(s->lsr & UART_LSR_TEMT)) {
        error_report("inconsistent state in serial device (tsr not empty, tsr_retry=0");
        return -1;
    }
    // Follows from bit 6 of LCR, so it is not saved. A stale value would make the next LCR write
    // miss a change of break or repeat a request.
    s->break_enable = (s->lcr >> 6) & 1;
    // Unlike a guest write through serial_write_fcr_reg, this does not reset the FIFOs, so the
    // loaded bytes survive.
    serial_write_fcr(s, s->fcr_vmstate);
    serial_update_parameters(s);
    return 0;
}

// True when IIR does not tell the flag, for example when a line-status cause hides a pending
// THR-empty. With that interrupt disabled the flag need not travel, because enabling it works the
// flag out again from THRE.
bool serial_thr_ipending_needed(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    if (s->ier & UART_IER_THRI) {
        const bool expected = (s->iir & UART_IIR_ID) == UART_IIR_THRI;
        return s->thr_ipending != int32_t(expected);
    }
    return false;
}

const VMStateDescription vmstate_serial_thr_ipending = {
    .name = "serial/thr_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_thr_ipending_needed,
    .fields =
        (const VMStateField[]){VMSTATE_INT32(thr_ipending, SerialState), VMSTATE_END_OF_LIST()},
};

// Nonzero means that a refused byte waits in tsr, possibly with a further one in thr behind it.
bool serial_tsr_needed(void *opaque)
{
    return static_cast<SerialState *>(opaque)->tsr_retry != 0;
}

const VMStateDescription vmstate_serial_tsr = {
    .name = "serial/tsr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_tsr_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(tsr_retry, SerialState),
            VMSTATE_UINT8(thr, SerialState),
            VMSTATE_UINT8(tsr, SerialState),
            VMSTATE_END_OF_LIST(),
        },
};

// A loaded ring is indexed by its head and walked for its count: both must
// lie inside the 16-byte buffer.
int fifo8_post_load(void *opaque, int version_id)
{
    auto *fifo = static_cast<Fifo8 *>(opaque);
    // head is an index and must stay below capacity, while num may equal it: with 16 bytes, num 16
    // is a full FIFO but head 16 is rejected.
    if (fifo->head >= fifo->capacity || fifo->num > fifo->capacity) {
        return -EINVAL;
    }
    return 0;
}

// capacity is not in the stream. It stays as fifo8_create set it on the receiving side, and the
// loaded head and count are checked against it.
const VMStateDescription vmstate_uart_fifo8 = {
    .name = "Fifo8",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = fifo8_post_load,
    .fields =
        (const VMStateField[]){
            VMSTATE_BUFFER_POINTER_UNSAFE(data, Fifo8, 1, UART_FIFO_LENGTH),
            VMSTATE_UINT32(head, Fifo8),
            VMSTATE_UINT32(num, Fifo8),
            VMSTATE_END_OF_LIST(),
        },
};

bool serial_recv_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&static_cast<SerialState *>(opaque)->recv_fifo);
}

const VMStateDescription vmstate_serial_recv_fifo = {
    .name = "serial/recv_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_recv_fifo_needed,
    .fields =
        (const VMStateField[]){VMSTATE_STRUCT(recv_fifo, SerialState, 1, vmstate_uart_fifo8, Fifo8),
                               VMSTATE_END_OF_LIST()},
};

bool serial_xmit_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&static_cast<SerialState *>(opaque)->xmit_fifo);
}

const VMStateDescription vmstate_serial_xmit_fifo = {
    .name = "serial/xmit_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_xmit_fifo_needed,
    .fields =
        (const VMStateField[]){VMSTATE_STRUCT(xmit_fifo, SerialState, 1, vmstate_uart_fifo8, Fifo8),
                               VMSTATE_END_OF_LIST()},
};

// Sent only while the timer is armed, so that bytes below the trigger level are still reported
// after a load.
bool serial_fifo_timeout_timer_needed(void *opaque)
{
    return timer_pending(static_cast<SerialState *>(opaque)->fifo_timeout_timer);
}

const VMStateDescription vmstate_serial_fifo_timeout_timer = {
    .name = "serial/fifo_timeout_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_fifo_timeout_timer_needed,
    .fields = (const VMStateField[]){VMSTATE_TIMER_PTR(fifo_timeout_timer, SerialState),
                                     VMSTATE_END_OF_LIST()},
};

// A timeout already reported but not yet cleared by a data read; its timer has fired, so the timer
// subsection would not carry it.
bool serial_timeout_ipending_needed(void *opaque)
{
    return static_cast<SerialState *>(opaque)->timeout_ipending != 0;
}

const VMStateDescription vmstate_serial_timeout_ipending = {
    .name = "serial/timeout_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_timeout_ipending_needed,
    .fields =
        (const VMStateField[]){VMSTATE_INT32(timeout_ipending, SerialState), VMSTATE_END_OF_LIST()},
};

// -1 is not sent, because serial_pre_load has already put it in place on the receiving side.
bool serial_poll_needed(void *opaque)
{
    return static_cast<SerialState *>(opaque)->poll_msl >= 0;
}

const VMStateDescription vmstate_serial_poll = {
    .name = "serial/poll",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_poll_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_INT32(poll_msl, SerialState),
            VMSTATE_TIMER_PTR(modem_status_poll, SerialState),
            VMSTATE_END_OF_LIST(),
        },
};

// Each entry has a needed test, so an idle port sends few of them. A new subsection has no effect
// until it is listed here, before the closing nullptr.
const VMStateDescription *const serial_subsections[] = {
    &vmstate_serial_thr_ipending,
    &vmstate_serial_tsr,
    &vmstate_serial_recv_fifo,
    &vmstate_serial_xmit_fifo,
    &vmstate_serial_fifo_timeout_timer,
    &vmstate_serial_timeout_ipending,
    &vmstate_serial_poll,
    nullptr,
};

} // namespace

const VMStateDescription vmstate_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = serial_pre_load,
    .post_load = serial_post_load,
    .pre_save = serial_pre_save,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT16_V(divider, SerialState, 2),
            VMSTATE_UINT8(rbr, SerialState),
            VMSTATE_UINT8(ier, SerialState),
            VMSTATE_UINT8(iir, SerialState),
            VMSTATE_UINT8(lcr, SerialState),
            VMSTATE_UINT8(mcr, SerialState),
            VMSTATE_UINT8(lsr, SerialState),
            VMSTATE_UINT8(msr, SerialState),
            VMSTATE_UINT8(scr, SerialState),
            VMSTATE_UINT8_V(fcr_vmstate, SerialState, 3),
            VMSTATE_END_OF_LIST(),
        },
    .subsections = serial_subsections,
};

// ---- Windows over the core ----

const MemoryRegionOps serial_io_ops = {
    .read = serial_ioport_read,
    .write = serial_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

namespace {

// With reg_shift at 2, offset 0x14 becomes register 5, LSR. The register fills the low byte
// whatever the access size.
uint64_t serial_mm_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<SerialState *>(opaque);
    return serial_ioport_read(s, addr >> s->reg_shift, 1);
}

// A wide write still reaches one register only; the bytes above the lowest are dropped.
void serial_mm_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *s = static_cast<SerialState *>(opaque);
    serial_ioport_write(s, addr >> s->reg_shift, value & 0xFF, 1);
}

// Keeps the three tables identical except for byte order.
constexpr MemoryRegionOps serial_mm_ops_for(DeviceEndian end)
{
    return MemoryRegionOps{
        .read = serial_mm_read,
        .write = serial_mm_write,
        .endianness = end,
        .valid = {.min_access_size = 1, .max_access_size = 8},
        .impl = {.min_access_size = 1, .max_access_size = 8},
    };
}

} // namespace

// serial_mm_init indexes this with its DeviceEndian argument, so the order has to follow the
// values of the enumerators.
const MemoryRegionOps serial_mm_ops[3] = {
    serial_mm_ops_for(DEVICE_NATIVE_ENDIAN),
    serial_mm_ops_for(DEVICE_BIG_ENDIAN),
    serial_mm_ops_for(DEVICE_LITTLE_ENDIAN),
};

namespace {

// Builds a port that is not a bus device. The caller gets the pointer to the allocated state,
// which the timers and the reset handler keep using. Errors go to error_fatal instead of being
// returned.
SerialState *serial_new(IrqLine *irq, int baudbase, Chardev *chr)
{
    auto *s = g_new0(SerialState, 1);
    // Set before serial_realize_core, whose reset drives the line.
    s->irq = irq;
    s->base_rate = baudbase;
    zyva_chr_fe_init(&s->chr, chr, &error_fatal);
    serial_realize_core(s, &error_fatal);
    return s;
}

} // namespace

// base is both the offset of the eight registers within io and the number under which the state is
// registered for saving, so two ports should not share it.
SerialState *serial_init(int base, IrqLine *irq, int baudbase, Chardev *chr, MemoryRegion *io)
{
    SerialState *s = serial_new(irq, baudbase, chr);
    vmstate_register_with_alias_id(nullptr, base, &vmstate_serial, s, -1, 0, nullptr);
    memory_region_init_io(&s->io, nullptr, &serial_io_ops, s, "serial", 8);
    memory_region_add_subregion(io, hwaddr(base), &s->io);
    return s;
}

SerialState *serial_mm_init(MemoryRegion *address_space, hwaddr base, int regshift, IrqLine *irq,
                            int baudbase, Chardev *chr, DeviceEndian end)
{
    SerialState *s = serial_new(irq, baudbase, chr);
    // Has to be in place before the region is mapped, because each access is shifted by it.
    s->reg_shift = regshift;
    vmstate_register_with_alias_id(nullptr, int(base), &vmstate_serial, s, -1, 0, nullptr);
    // Eight registers spaced by the shift: 2 gives a region of 32 bytes.
    memory_region_init_io(&s->io, nullptr, &serial_mm_ops[end], s, "serial",
                          uint64_t(8) << regshift);
    memory_region_add_subregion(address_space, base, &s->io);
    return s;
}
