// The CSR BlueCore UART: H4 packets in, an output FIFO drained one byte per
// character time out, the CSR negotiation and keep-alive packets and the
// vendor command that loads the device address from the firmware.
//
// Runs with the big lock held: the byte timer on the main loop thread;
// writes, control requests and pin changes on the thread of the device
// model that makes them.
#include "util/osdep.h"

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "chardev/char-serial-ioctl.h"
#include "chardev/char.h"
#include "hw/bt/bt.h"
#include "hw/bt/hci-csr.h"
#include "hw/irq.h"
#include "sysemu/device-lists.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

constexpr int FIFO_LEN = 4096;
// Largest packet that csrhci_chr_write assembles, type byte included; a header that announces more
// makes it restart.
constexpr int IN_BUF_LEN = 4096;
constexpr int64_t NS_PER_SEC = 1000000000;

// H4 and CSR packet types.
enum : uint8_t {
    H4_CMD_PKT = 1,
    H4_ACL_PKT = 2,
    H4_SCO_PKT = 3,
    H4_EVT_PKT = 4,
    H4_NEG_PKT = 6,
    H4_ALIVE_PKT = 7,
};

// What the bytes up to in_needed complete: the first two bytes, the header, or the whole packet.
enum InState : int {
    IN_TYPE = 0,
    IN_HEADER = 1,
    IN_PAYLOAD = 2,
};

constexpr uint16_t CSR_VENDOR_OPCODE = 0xfc00;
constexpr int OGF_VENDOR = 0x3f;

struct CsrHciChardev {
    Chardev parent;

    int enable; // both control lines high
    IrqLine **pins;
    // Bit n holds the level of line n, so the value 3 means that both lines are high.
    int pin_state;
    int modem_lines;

    // Index of the next byte to send; the out_len queued bytes follow it and wrap from out_size to
    // 0.
    int out_start;
    int out_len;
    int out_size; // wrap point: 4096, more while a packet runs past it
    // Twice the nominal length, so a packet that starts below 4096 can run past it and stay
    // contiguous.
    uint8_t outfifo[FIFO_LEN * 2];

    uint8_t inpkt[IN_BUF_LEN];
    int in_state;
    int in_len;
    int in_hdr;
    // The in_len at which the current state is complete, raised as the type byte and then the
    // header tell more.
    int in_needed;

    Timer *out_tm;
    int64_t baud_delay;

    bdaddr_t bd_addr;
    BtHciInterface *hci;
};

#define CSRHCI_CHARDEV(obj) OBJECT_CHECK(CsrHciChardev, (obj), TYPE_CHARDEV_HCI)

// Sends at most one byte and arms the timer for the next. A byte the receiver cannot take stays
// queued and is tried again after baud_delay. With enable clear it returns without arming, which
// also ends a timer run left over from before a reset.
void csrhci_fifo_wake(CsrHciChardev *s)
{
    if (!s->enable || !s->out_len) {
        return;
    }
    Chardev *chr = &s->parent;
    if (zyva_chr_be_can_write(chr)) {
        zyva_chr_be_write(chr, s->outfifo + s->out_start++, 1);
        s->out_len--;
        // At the wrap point the reader returns to 0, and a wrap point that a long packet moved out
        // goes back to 4096.
        if (s->out_start >= s->out_size) {
            s->out_start = 0;
            s->out_size = FIFO_LEN;
        }
    }
    if (s->out_len) {
        timer_mod(s->out_tm, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + s->baud_delay);
    }
}

void csrhci_tx_tick(void *opaque)
{
    csrhci_fifo_wake(static_cast<CsrHciChardev *>(opaque));
}

// length contiguous bytes at the tail of the FIFO, or null when they do
// not fit (the packet is dropped).
uint8_t *csrhci_out_packet(CsrHciChardev *s, int len)
{
    int off = s->out_start + s->out_len;
    if (off < FIFO_LEN) {
        if (off + len > FIFO_LEN) {
            if (off + len > FIFO_LEN * 2) {
                error_report("%s: can't alloc %i bytes", __func__, len);
                return nullptr;
            }
            // The wrap point moves to the end of the packet. With out_start 1000 and out_len 3000
            // the tail is at 4000; 300 bytes there give out_size 4300, and the reader runs on to
            // index 4299 before it wraps.
            s->out_size = off + len;
        }
        s->out_len += len;
        return s->outfifo + off;
    }
    // The tail is at or past the wrap point. Continuing from out_start 1000, out_len 3300 and
    // out_size 4300, another 200 bytes make 3500, which fits, and they land at index 0, below the
    // unread data.
    if (s->out_len + len > s->out_size) {
        error_report("%s: can't alloc %i bytes", __func__, len);
        return nullptr;
    }
    s->out_len += len;
    return s->outfifo + off - s->out_size;
}

// Queues the header and returns the place of the payload. The zeroing clears what earlier packets
// left in the FIFO. Nothing is sent here: the caller fills the payload first and csrhci_in_packet
// then wakes the FIFO.
uint8_t *csrhci_out_csr_packet(CsrHciChardev *s, uint8_t type, int len)
{
    uint8_t *p = csrhci_out_packet(s, len + 2);
    if (!p) {
        return nullptr;
    }
    memset(p, 0, len + 2);
    p[0] = type;
    p[1] = static_cast<uint8_t>(len);
    return p + 2;
}

uint8_t *csrhci_out_event_packet(CsrHciChardev *s, uint8_t code, int len)
{
    uint8_t *p = csrhci_out_packet(s, len + 3);
    if (!p) {
        return nullptr;
    }
    memset(p, 0, len + 3);
    p[0] = H4_EVT_PKT;
    p[1] = code;
    p[2] = static_cast<uint8_t>(len);
    return p + 3;
}

// {type, packet}, padded to an even length.
void csrhci_out_h4(CsrHciChardev *s, uint8_t type, const uint8_t *data, int len)
{
    // The type byte counts for the parity: 6 data bytes make 7 and get one zero, 7 make 8 and need
    // none.
    int pad = (1 + len) & 1;
    uint8_t *p = csrhci_out_packet(s, 1 + len + pad);
    if (!p) {
        return;
    }
    p[0] = type;
    memcpy(p + 1, data, len);
    if (pad) {
        p[1 + len] = 0;
    }
    csrhci_fifo_wake(s);
}

// Installed as evt_recv by csrhci_open. The data is copied into the FIFO during the call, so the
// controller can reuse its buffer afterwards.
void csrhci_send_event(void *opaque, const uint8_t *data, int len)
{
    csrhci_out_h4(static_cast<CsrHciChardev *>(opaque), H4_EVT_PKT, data, len);
}

void csrhci_send_acl(void *opaque, const uint8_t *data, int len)
{
    csrhci_out_h4(static_cast<CsrHciChardev *>(opaque), H4_ACL_PKT, data, len);
}

void csrhci_in_packet_vendor(CsrHciChardev *s, int ocf, const uint8_t *data, int len)
{
    if (ocf != 0) {
        error_report("%s: got a bad CMD packet", __func__);
        return;
    }
    // The firmware download that carries the device address.
    if (len >= 26 && data[12] == 1 && data[13] == 0) {
        // Index 25 is the highest one read, hence the test for at least 26 bytes.
        static constexpr int order[6] = {25, 24, 22, 18, 21, 20};
        for (int i = 0; i < 6; i++) {
            s->bd_addr.b[i] = data[order[i]];
        }
        s->hci->bdaddr_set(s->hci, s->bd_addr.b);
        const uint8_t *b = s->bd_addr.b;
        error_report("%s: bd_address loaded from firmware: %02x:%02x:%02x:%02x:%02x:%02x",
                     __func__, b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    // The reply goes out whether or not an address was found. Its 11 parameter bytes stay zero, so
    // the returned pointer is not needed.
    csrhci_out_event_packet(s, 0xff, 11);
}

// Takes one complete packet of in_len bytes. Commands, ACL and SCO data go to the controller
// without the type byte; vendor commands, negotiation and keep-alive packets are answered here.
void csrhci_in_packet(CsrHciChardev *s, const uint8_t *pkt)
{
    static constexpr uint8_t neg_packet[12] = {0x06, 0x0a, 0x00, 0xa0, 0x01, 0x00,
                                               0x00, 0x4c, 0x00, 0x96, 0x00, 0x00};
    int n = s->in_len;
    switch (pkt[0]) {
    case H4_CMD_PKT: {
        uint16_t op = static_cast<uint16_t>(pkt[1] | pkt[2] << 8);
        if (op >> 10 == OGF_VENDOR) {
            csrhci_in_packet_vendor(s, op & 0x3ff, pkt + 4, n - 4);
            break;
        }
        s->hci->cmd_send(s->hci, pkt + 1, n - 1);
        break;
    }
    case H4_ACL_PKT:
        s->hci->acl_send(s->hci, pkt + 1, n - 1);
        break;
    case H4_SCO_PKT:
        s->hci->sco_send(s->hci, pkt + 1, n - 1);
        break;
    case H4_NEG_PKT: {
        if (n != sizeof(neg_packet) || memcmp(pkt, neg_packet, sizeof(neg_packet))) {
            error_report("%s: got a bad NEG packet", __func__);
            return;
        }
        uint8_t *p = csrhci_out_csr_packet(s, H4_NEG_PKT, 10);
        if (!p) {
            break;
        }
        p[0] = 0x20;
        // Request bytes 3 to 9 come back as reply bytes 1 to 7, between the 0x20 and the two 0xff
        // bytes.
        memcpy(p + 1, pkt + 3, 7);
        p[8] = 0xff;
        p[9] = 0xff;
        break;
    }
    case H4_ALIVE_PKT: {
        if (n != 4 || pkt[2] != 0x55 || pkt[3] != 0x00) {
            error_report("%s: got a bad ALIVE packet", __func__);
            return;
        }
        uint8_t *p = csrhci_out_csr_packet(s, H4_ALIVE_PKT, 2);
        if (p) {
            p[0] = 0xcc;
            p[1] = 0x00;
        }
        break;
    }
    default:
        // An event from the host side.
        error_report("%s: got a bad packet", __func__);
        break;
    }
    csrhci_fifo_wake(s);
}

// Header bytes after the type byte; -1 for a type the chip does not know.
int csrhci_header_size(const uint8_t *pkt)
{
    switch (pkt[0]) {
    case H4_CMD_PKT:
        return 3;
    case H4_EVT_PKT:
        return 2;
    case H4_ACL_PKT:
        return 4;
    case H4_SCO_PKT:
        return 3;
    case H4_NEG_PKT:
        // The length byte itself plus what it counts: 0x0a gives 11, so the packet is 12 bytes
        // with its type byte, as csrhci_in_packet requires.
        return pkt[1] + 1;
    case H4_ALIVE_PKT:
        return 3;
    default:
        return -1;
    }
}

// Needs the whole header in pkt. Negotiation and keep-alive packets were counted entirely as
// header and get 0 here.
int csrhci_payload_size(const uint8_t *pkt)
{
    switch (pkt[0]) {
    case H4_CMD_PKT: {
        int len = pkt[3];
        if ((pkt[1] | pkt[2] << 8) == CSR_VENDOR_OPCODE) {
            // An odd length is rounded up, 5 to 6, so that the padding byte is consumed with its
            // packet and not taken for the next type byte.
            len = (len + 1) & ~1;
        }
        return len;
    }
    case H4_EVT_PKT:
        return pkt[2];
    case H4_ACL_PKT:
        return pkt[3] | pkt[4] << 8;
    case H4_SCO_PKT:
        return pkt[3];
    default:
        return 0;
    }
}

void csrhci_rx_restart(CsrHciChardev *s)
{
    s->in_state = IN_TYPE;
    s->in_len = 0;
    // Two bytes and not one, because csrhci_header_size reads pkt[1] for a negotiation packet.
    s->in_needed = 2;
}

void csrhci_reset_state(CsrHciChardev *s)
{
    s->out_len = 0;
    s->out_size = FIFO_LEN;
    csrhci_rx_restart(s);
    // One byte per second until CHR_IOCTL_SERIAL_SET_PARAMS gives a speed.
    s->baud_delay = NS_PER_SEC;
    s->enable = 0;
    s->modem_lines = CHR_TIOCM_CTS;
    s->bd_addr = {};
}

// Returns the number of bytes consumed, 0 while disabled. One call may carry part of a packet or
// several packets; what is unfinished waits in inpkt for the next call.
int csrhci_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    CsrHciChardev *s = CSRHCI_CHARDEV(chr);
    int total = 0;
    if (!s->enable) {
        return 0;
    }
    for (;;) {
        // Zero when the state needs no further bytes, as for a command without parameters. The
        // switch below still runs then, so such a packet is delivered without waiting for more
        // input.
        int cnt = MIN(len, s->in_needed - s->in_len);
        if (cnt) {
            memcpy(s->inpkt + s->in_len, buf, cnt);
            s->in_len += cnt;
            buf += cnt;
            len -= cnt;
            total += cnt;
        }
        if (s->in_len < s->in_needed) {
            break;
        }
        switch (s->in_state) {
        case IN_TYPE: {
            int hdr = csrhci_header_size(s->inpkt);
            if (hdr < 0) {
                // The guest sent something that is no packet: start over
                // with the next bytes.
                error_report("%s: unknown packet type %02x", __func__, s->inpkt[0]);
                csrhci_rx_restart(s);
                continue;
            }
            s->in_hdr = hdr + 1;
            s->in_needed = s->in_hdr;
            s->in_state = IN_HEADER;
            break;
        }
        case IN_HEADER:
            // An ACL header that announces 300 data bytes raises this from 5 to 305.
            s->in_needed += csrhci_payload_size(s->inpkt);
            if (s->in_needed > IN_BUF_LEN) {
                // More than the chip can hold: the packet is not assembled.
                error_report("%s: packet of %i bytes is too long", __func__, s->in_needed);
                csrhci_rx_restart(s);
                continue;
            }
            s->in_state = IN_PAYLOAD;
            break;
        case IN_PAYLOAD:
            csrhci_in_packet(s, s->inpkt);
            csrhci_rx_restart(s);
            break;
        }
    }
    return total;
}

int csrhci_chr_ioctl(Chardev *chr, int cmd, void *arg)
{
    CsrHciChardev *s = CSRHCI_CHARDEV(chr);
    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_PARAMS: {
        int speed = static_cast<ZyvaSerialSetParams *>(arg)->speed;
        if (speed <= 0) {
            return -EINVAL;
        }
        // A speed of 115200 gives 8680 ns between bytes.
        s->baud_delay = NS_PER_SEC / speed;
        s->modem_lines |= CHR_TIOCM_CTS;
        return 0;
    }
    case CHR_IOCTL_SERIAL_SET_TIOCM: {
        int prev = s->modem_lines;
        s->modem_lines = *static_cast<int *>(arg);
        // RTS going from set to clear takes CTS down with it; the next CHR_IOCTL_SERIAL_SET_PARAMS
        // raises CTS again.
        if (prev & ~s->modem_lines & CHR_TIOCM_RTS) {
            s->modem_lines &= ~CHR_TIOCM_CTS;
        }
        return 0;
    }
    case CHR_IOCTL_SERIAL_GET_TIOCM:
        *static_cast<int *>(arg) = s->modem_lines;
        return 0;
    default:
        return -ENOTSUP;
    }
}

void csrhci_pin_set(void *opaque, int line, int level)
{
    auto *s = static_cast<CsrHciChardev *>(opaque);
    int prev = s->pin_state;
    s->pin_state = (s->pin_state & ~(1 << line)) | ((level != 0) << line);
    if ((prev & 1) && !(s->pin_state & 1)) {
        csrhci_reset_state(s);
    }
    if (s->pin_state == 3 && prev != 3) {
        s->enable = 1;
    }
}

void csrhci_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    CsrHciChardev *s = CSRHCI_CHARDEV(chr);
    s->hci = zyva_next_hci();
    s->hci->opaque = s;
    s->hci->evt_recv = csrhci_send_event;
    s->hci->acl_recv = csrhci_send_acl;
    s->out_tm = timer_new_ns(ZYVA_CLOCK_VIRTUAL, csrhci_tx_tick, s);
    s->pins = irq_allocate_array(csrhci_pin_set, s, CSRHCI_PINS);
    csrhci_reset_state(s);
    *be_opened = false;
}

// Copes with an object that was not opened: the timer, the pins and the controller are each tested
// for null first.
void csrhci_finalize(Object *obj)
{
    CsrHciChardev *s = CSRHCI_CHARDEV(obj);
    if (s->out_tm) {
        timer_del(s->out_tm);
        timer_free(s->out_tm);
    }
    if (s->pins) {
        for (int i = 0; i < CSRHCI_PINS; i++) {
            irq_free(s->pins[i]);
        }
        g_free(s->pins);
    }
    // The controller stays; it no longer has a transport.
    if (s->hci && s->hci->opaque == s) {
        // Reached only while the controller still points at this object, so the callbacks of
        // another transport that took it over survive. With null callbacks the controller drops
        // its events and ACL data.
        s->hci->opaque = nullptr;
        s->hci->evt_recv = nullptr;
        s->hci->acl_recv = nullptr;
    }
}

void char_hci_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->internal = true;
    cc->open = csrhci_open;
    cc->chr_write = csrhci_chr_write;
    cc->chr_ioctl = csrhci_chr_ioctl;
}

const TypeRegistration char_hci_type_info = {
    .name = TYPE_CHARDEV_HCI,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(CsrHciChardev),
    .instance_finalize = csrhci_finalize,
    .class_init = char_hci_class_init,
};

void csrhci_register_types()
{
    type_register_static(&char_hci_type_info);
}

} // namespace

type_init(csrhci_register_types)

Chardev *csrhci_chardev_create()
{
    return zyva_chardev_new(nullptr, TYPE_CHARDEV_HCI, nullptr, &error_abort);
}

// The array stays owned by the chardev, which frees it in csrhci_finalize.
IrqLine **csrhci_get_pins(Chardev *chr)
{
    return CSRHCI_CHARDEV(chr)->pins;
}
