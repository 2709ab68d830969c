// The Bluetooth HID keyboard: an L2CAP device with the SDP server and the
// two channels of the HID profile (control on PSM 0x0011, interrupt on
// PSM 0x0013).  Host keystrokes reach it through the HID core, which
// builds 8-byte boot keyboard reports; they go to the connected host as
// input reports on the interrupt channel.  The control channel answers
// HID transactions.
//
// Transactions come from the remote host; reports it assembles from
// several packets are limited to their 1024-byte buffers, and one that
// would grow past that is refused and discarded.
#include "util/osdep.h"

#include <algorithm>
#include <cstring>

#include <glib.h>

#include "hw/bt/bt.h"
#include "hw/bt/l2cap.h"
#include "hw/bt/sdp.h"
#include "hw/input/hid.h"
#include "util/error-report.h"

namespace {

constexpr int BT_PSM_HID_CTRL = 0x0011;
constexpr int BT_PSM_HID_INTR = 0x0013;
// This doubles as the end-of-report test: a received packet of exactly 48 bytes (header plus 47
// report bytes) means more follows, and a shorter one ends the report. A 47-byte report therefore
// needs a closing DATC that holds nothing but its header.
constexpr int BT_HID_MTU = 48;
constexpr int BT_HID_REPORT_MAX = 1024;

// Transaction types (high nibble of the first byte).
enum : int {
    BT_HANDSHAKE = 0,
    BT_HID_CONTROL = 1,
    BT_GET_REPORT = 4,
    BT_SET_REPORT = 5,
    BT_GET_PROTOCOL = 6,
    BT_SET_PROTOCOL = 7,
    BT_GET_IDLE = 8,
    BT_SET_IDLE = 9,
    BT_DATA = 10,
    BT_DATC = 11,
};

enum : int {
    BT_DATA_OTHER = 0,
    BT_DATA_INPUT = 1,
    BT_DATA_OUTPUT = 2,
    BT_DATA_FEATURE = 3,
};

// Sent in the low nibble of a HANDSHAKE byte, so an invalid parameter goes out as 0x04.
enum : int {
    BT_HS_SUCCESSFUL = 0,
    BT_HS_ERR_UNSUPPORTED_REQUEST = 3,
    BT_HS_ERR_INVALID_PARAMETER = 4,
};

enum : int {
    BT_HID_CTRL_NOP = 0,
    BT_HID_CTRL_HARD_RESET = 1,
    BT_HID_CTRL_SOFT_RESET = 2,
    BT_HID_CTRL_SUSPEND = 3,
    BT_HID_CTRL_EXIT_SUSPEND = 4,
    BT_HID_CTRL_VIRTUAL_CABLE_UNPLUG = 5,
};

enum : int {
    BT_HID_PROTO_BOOT = 0,
    BT_HID_PROTO_REPORT = 1,
};

enum : int {
    BT_STATE_READY = 0,
    BT_STATE_TRANSACTION = 1,
    BT_STATE_SUSPEND = 2,
};

// A report body without its transaction header. len counts the valid bytes in buffer and stays
// within 0 to BT_HID_REPORT_MAX; bytes beyond it may be left over from earlier reports.
struct BtHidReport {
    int len;
    uint8_t buffer[BT_HID_REPORT_MAX];
};

struct BtHidKeyboard {
    BtL2capDevice btdev; // first: the scatternet sees the device
    // Null while the channel is closed. The open callbacks store these pointers, the close
    // callbacks clear them, and nothing in this code frees them.
    BtL2capConnParams *control;
    BtL2capConnParams *interrupt;
    HIDState hid;
    int proto;
    // Nonzero while both channels are open; bt_hid_update_connection derives it from the two
    // pointers.
    int connected;
    int data_type;           // of the report being received: output or feature
    int intr_state;          // an interrupt-channel report continues
    BtHidReport datain;      // the last input report
    BtHidReport dataout;     // the last output report
    BtHidReport feature;     // the last feature report
    BtHidReport intrdataout; // assembled on the interrupt channel
    // Governs the control channel: TRANSACTION means a SET_REPORT is waiting for DATC packets.
    // Progress on the interrupt channel is tracked apart from it, in intr_state.
    int state;
};

// The cast is valid only while btdev is the first member here and device sits at the start of
// BtL2capDevice. Moving either would make the callbacks work on the wrong address.
BtHidKeyboard *keyboard_of(BtDevice *dev)
{
    return reinterpret_cast<BtHidKeyboard *>(dev);
}

// Appends to a report; false (and the report emptied) when it would
// grow past its buffer.
bool bt_hid_report_append(BtHidReport *r, const uint8_t *data, int len)
{
    // A total of exactly 1024 bytes still fits. With 47 bytes per full packet, 21 packets give 987
    // bytes; a 22nd full one would make 1034 and is refused, while one carrying 37 bytes is
    // accepted.
    if (r->len + len > BT_HID_REPORT_MAX) {
        r->len = 0;
        return false;
    }
    memcpy(r->buffer + r->len, data, size_t(len));
    r->len += len;
    return true;
}

void bt_hid_send_byte(BtL2capConnParams *ch, uint8_t b)
{
    if (!ch) {
        return;
    }
    // The channel supplies the outgoing buffer, which must be filled before sdu_submit. If it has
    // none to give, the byte is dropped silently.
    uint8_t *p = ch->sdu_out(ch, 1);
    if (!p) {
        return;
    }
    p[0] = b;
    ch->sdu_submit(ch);
}

void bt_hid_send_handshake(BtHidKeyboard *s, int result)
{
    bt_hid_send_byte(s->control, uint8_t(BT_HANDSHAKE << 4 | result));
}

void bt_hid_send_control(BtHidKeyboard *s, int operation)
{
    bt_hid_send_byte(s->control, uint8_t(BT_HID_CONTROL << 4 | operation));
}

// DATA, then DATC packets of up to remote MTU - 1 report bytes each, on
// while a packet was full (so a report that fills its last packet
// exactly is followed by an empty DATC).
void bt_hid_send_data(BtL2capConnParams *ch, int type, const uint8_t *data, int len)
{
    if (!ch) {
        return;
    }
    // The header takes one byte of each packet. The floor of 1 keeps the loop finite: at a remote
    // MTU of 1, per_packet would be 0, every chunk would be 0 and equal to it, and the loop would
    // never end.
    const int per_packet = std::max(ch->remote_mtu - 1, 1);
    uint8_t header = uint8_t(BT_DATA << 4 | type);
    int chunk;
    // The body runs at least once, so an empty report still goes out as a lone header. An 8-byte
    // input report at a remote MTU of 48 is one packet starting with 0xA1; at a remote MTU of 5 it
    // becomes 0xA1 with 4 bytes, 0xB1 with 4, then 0xB1 with none.
    do {
        chunk = std::min(len, per_packet);
        uint8_t *p = ch->sdu_out(ch, chunk + 1);
        // Packets already submitted stay sent, so the remote may be left with a truncated report.
        if (!p) {
            return;
        }
        p[0] = header;
        memcpy(p + 1, data, size_t(chunk));
        ch->sdu_submit(ch);
        data += chunk;
        len -= chunk;
        header = uint8_t(BT_DATC << 4 | type);
    } while (chunk == per_packet);
}

// Output and feature reports have no effect.
void bt_hid_report_out(BtHidKeyboard *s) {}

void bt_hid_poll_input(BtHidKeyboard *s)
{
    // The report is stored even with no interrupt channel open, so GET_REPORT on the control
    // channel can still fetch it.
    s->datain.len = hid_keyboard_poll(&s->hid, s->datain.buffer, BT_HID_REPORT_MAX);
    // An empty poll must be filtered here, because bt_hid_send_data would turn it into a
    // header-only packet.
    if (s->datain.len > 0 && s->interrupt) {
        bt_hid_send_data(s->interrupt, BT_DATA_INPUT, s->datain.buffer, s->datain.len);
    }
}

// Callback given to hid_init; it receives the embedded HIDState and steps back to the keyboard
// around it. A key event ends suspend by itself, without EXIT_SUSPEND from the host, while a
// SET_REPORT in progress keeps its state.
void bt_hid_input_event(HIDState *hs)
{
    BtHidKeyboard *s = container_of(hs, BtHidKeyboard, hid);
    if (s->state == BT_STATE_SUSPEND) {
        s->state = BT_STATE_READY;
    }
    bt_hid_poll_input(s);
}

// Serves both the hard and the soft reset. Stored reports are emptied and an interrupt report
// still being assembled is abandoned, so its next packet must be a DATA.
void bt_hid_reset(BtHidKeyboard *s)
{
    bt_l2cap_device_reinit(&s->btdev);
    hid_reset(&s->hid);
    s->proto = BT_HID_PROTO_REPORT;
    s->state = BT_STATE_READY;
    s->datain.len = 0;
    s->dataout.len = 0;
    s->feature.len = 0;
    s->intrdataout.len = 0;
    s->intr_state = 0;
}

BtHidReport *bt_hid_set_report_buffer(BtHidKeyboard *s)
{
    return s->data_type == BT_DATA_OUTPUT ? &s->dataout : &s->feature;
}

// Returns the HANDSHAKE result to send, or -1 for none.
int bt_hid_control_transaction(BtHidKeyboard *s, const uint8_t *data, int len)
{
    const int type = data[0] >> 4;
    const int parameter = data[0] & 0xf;
    // Uses the two low bits only; GET_REPORT reads bit 3 separately as its size flag.
    const int report_type = parameter & 3;
    const bool outside_transaction = s->state != BT_STATE_TRANSACTION;

    switch (type) {
    case BT_HANDSHAKE:
    case BT_DATA:
        return BT_HS_ERR_INVALID_PARAMETER;

    case BT_HID_CONTROL:
        // In the middle of a SET_REPORT, the unplug notice is the one control operation accepted;
        // even NOP is refused then.
        if (len != 1 || (!outside_transaction && parameter != BT_HID_CTRL_VIRTUAL_CABLE_UNPLUG)) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        switch (parameter) {
        case BT_HID_CTRL_NOP:
        case BT_HID_CTRL_VIRTUAL_CABLE_UNPLUG:
            return -1;
        case BT_HID_CTRL_HARD_RESET:
        case BT_HID_CTRL_SOFT_RESET:
            bt_hid_reset(s);
            return -1;
        case BT_HID_CTRL_SUSPEND:
            if (s->state != BT_STATE_READY) {
                return BT_HS_ERR_INVALID_PARAMETER;
            }
            s->state = BT_STATE_SUSPEND;
            return -1;
        case BT_HID_CTRL_EXIT_SUSPEND:
            if (s->state != BT_STATE_SUSPEND) {
                return BT_HS_ERR_INVALID_PARAMETER;
            }
            s->state = BT_STATE_READY;
            return -1;
        }
        return BT_HS_ERR_INVALID_PARAMETER;

    case BT_GET_REPORT: {
        const bool sized = parameter & 8;
        if (len != (sized ? 3 : 1) || s->state != BT_STATE_READY) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        // The limit is little-endian: 0x49 0x08 0x00 asks for an input report of at most 8 bytes.
        // It counts report bytes, without the header.
        const int max = sized ? (data[1] | data[2] << 8) : BT_HID_REPORT_MAX;
        const BtHidReport *r;
        switch (report_type) {
        case BT_DATA_INPUT:
            r = &s->datain;
            break;
        case BT_DATA_OUTPUT:
            r = &s->dataout;
            break;
        case BT_DATA_FEATURE:
            r = &s->feature;
            break;
        default:
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        // The smaller of the two lengths is sent, so a limit above the stored length never exposes
        // stale buffer bytes. A report not yet received is answered with a bare DATA header.
        bt_hid_send_data(s->control, report_type, r->buffer, std::min(r->len, max));
        return -1;
    }

    case BT_SET_REPORT: {
        if (len < 2 || len > BT_HID_MTU || s->state != BT_STATE_READY ||
            (report_type != BT_DATA_OUTPUT && report_type != BT_DATA_FEATURE)) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        s->data_type = report_type;
        BtHidReport *r = bt_hid_set_report_buffer(s);
        r->len = 0;
        // The result can be ignored: at most 47 bytes go into a report just emptied.
        bt_hid_report_append(r, data + 1, len - 1);
        // A full packet leaves the transaction open until a shorter DATC closes it, and GET_REPORT
        // is refused meanwhile.
        if (len == BT_HID_MTU) {
            s->state = BT_STATE_TRANSACTION;
        } else {
            bt_hid_report_out(s);
        }
        return -1;
    }

    case BT_GET_PROTOCOL:
        if (len != 1 || !outside_transaction) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        bt_hid_send_byte(s->control, uint8_t(s->proto));
        return -1;

    case BT_SET_PROTOCOL:
        if (len != 1 || !outside_transaction || parameter > BT_HID_PROTO_REPORT) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        // The protocol is kept twice: this copy answers GET_PROTOCOL, the other belongs to the HID
        // core. They must change together.
        s->proto = parameter;
        s->hid.protocol = parameter;
        return BT_HS_SUCCESSFUL;

    case BT_GET_IDLE:
        if (len != 1 || !outside_transaction) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        bt_hid_send_byte(s->control, s->hid.idle);
        return -1;

    case BT_SET_IDLE:
        if (len != 2 || !outside_transaction) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        s->hid.idle = data[1];
        return -1;

    case BT_DATC: {
        if (len > BT_HID_MTU || s->state != BT_STATE_TRANSACTION) {
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        BtHidReport *r = bt_hid_set_report_buffer(s);
        // On overflow the append has already emptied the report, so returning to READY ends the
        // transaction and any later DATC is refused.
        if (!bt_hid_report_append(r, data + 1, len - 1)) {
            s->state = BT_STATE_READY;
            return BT_HS_ERR_INVALID_PARAMETER;
        }
        if (len < BT_HID_MTU) {
            bt_hid_report_out(s);
            s->state = BT_STATE_READY;
        }
        return -1;
    }
    }
    // Reached for the types without a case: 2, 3 and 12 to 15.
    return BT_HS_ERR_UNSUPPORTED_REQUEST;
}

void bt_hid_control_sdu(void *opaque, const uint8_t *data, int len)
{
    auto *s = static_cast<BtHidKeyboard *>(opaque);
    // An empty packet has no header to read, so it is dropped without a handshake.
    if (len < 1) {
        return;
    }
    const int result = bt_hid_control_transaction(s, data, len);
    if (result >= 0) {
        bt_hid_send_handshake(s, result);
    }
}

void bt_hid_interrupt_sdu(void *opaque, const uint8_t *data, int len)
{
    auto *s = static_cast<BtHidKeyboard *>(opaque);
    const int type = len >= 1 ? data[0] >> 4 : -1;
    // Only output reports are accepted: 0xA2 starts one and 0xB2 continues it. Bits 2 and 3 of the
    // header are ignored.
    bool ok = len >= 1 && len <= BT_HID_MTU && (data[0] & 3) == BT_DATA_OUTPUT;
    // DATA is valid only between reports and DATC only within one; every other combination is
    // reported as an error and dropped.
    if (ok && type == BT_DATA && !s->intr_state) {
        s->data_type = BT_DATA_OUTPUT;
        s->intrdataout.len = 0;
    } else if (!(ok && type == BT_DATC && s->intr_state)) {
        ok = false;
    }
    if (ok && !bt_hid_report_append(&s->intrdataout, data + 1, len - 1)) {
        // The oversized report is abandoned, so its remaining DATC packets are rejected until a
        // new DATA starts another.
        s->intr_state = 0;
        ok = false;
    }
    if (!ok) {
        error_report("%s: bad transaction on Interrupt channel.", __func__);
        return;
    }
    if (len == BT_HID_MTU) {
        s->intr_state = 1;
        return;
    }
    s->intr_state = 0;
    // Copying only once the report is complete lets GET_REPORT see the previous output report
    // while this one is assembled. Both buffers have the same size, so the copy fits.
    memcpy(s->dataout.buffer, s->intrdataout.buffer, size_t(s->intrdataout.len));
    s->dataout.len = s->intrdataout.len;
    bt_hid_report_out(s);
}

// Must run after every change to either channel pointer. Losing one channel is enough to count as
// disconnected and turn both scans back on.
void bt_hid_update_connection(BtHidKeyboard *s)
{
    const int was = s->connected;
    s->connected = s->control && s->interrupt;
    // A connected keyboard neither answers inquiries nor accepts pages.
    s->btdev.device.inquiry_scan = !s->connected;
    s->btdev.device.page_scan = !s->connected;
    // The HID state is reset only when the second channel completes the pair, so each new
    // connection starts in report protocol, whatever an earlier host selected.
    if (s->connected && !was) {
        hid_reset(&s->hid);
        s->proto = BT_HID_PROTO_REPORT;
    }
}

void bt_hid_control_close(void *opaque)
{
    auto *s = static_cast<BtHidKeyboard *>(opaque);
    s->control = nullptr;
    bt_hid_update_connection(s);
}

void bt_hid_interrupt_close(void *opaque)
{
    auto *s = static_cast<BtHidKeyboard *>(opaque);
    s->interrupt = nullptr;
    bt_hid_update_connection(s);
}

int bt_hid_control_open(BtL2capDevice *dev, BtL2capConnParams *params)
{
    BtHidKeyboard *s = keyboard_of(&dev->device);
    // One channel of each kind at a time: a second open returns 1 and leaves both the existing
    // channel and the new params untouched.
    if (s->control) {
        return 1;
    }
    s->control = params;
    // The opaque pointer is what the close and sdu_in callbacks get back as their keyboard, so it
    // must be set along with them.
    params->opaque = s;
    params->close = bt_hid_control_close;
    params->sdu_in = bt_hid_control_sdu;
    bt_hid_update_connection(s);
    return 0;
}

int bt_hid_interrupt_open(BtL2capDevice *dev, BtL2capConnParams *params)
{
    BtHidKeyboard *s = keyboard_of(&dev->device);
    if (s->interrupt) {
        return 1;
    }
    s->interrupt = params;
    params->opaque = s;
    params->close = bt_hid_interrupt_close;
    params->sdu_in = bt_hid_interrupt_sdu;
    bt_hid_update_connection(s);
    return 0;
}

// Nothing in the system destroys the keyboard.
void bt_hid_destroy(BtDevice *dev)
{
    BtHidKeyboard *s = keyboard_of(dev);
    // The unplug notice, byte 0x15, has to go out before bt_l2cap_device_done, while the control
    // channel is still there to carry it.
    if (s->connected) {
        bt_hid_send_control(s, BT_HID_CTRL_VIRTUAL_CABLE_UNPLUG);
    }
    bt_l2cap_device_done(&s->btdev);
    hid_free(&s->hid);
    g_free(s);
}

BtDevice *bt_hid_init(BtScatternet *net, int subclass)
{
    // Zeroed memory matters: null channel pointers mean closed, and the report lengths and
    // intr_state must start at 0.
    auto *s = g_new0(BtHidKeyboard, 1);
    bt_l2cap_device_init(&s->btdev, net);
    bt_l2cap_sdp_register(&s->btdev);
    bt_l2cap_psm_register(&s->btdev, BT_PSM_HID_CTRL, BT_HID_MTU, bt_hid_control_open);
    bt_l2cap_psm_register(&s->btdev, BT_PSM_HID_INTR, BT_HID_MTU, bt_hid_interrupt_open);
    hid_init(&s->hid, HID_KEYBOARD, bt_hid_input_event);

    BtDevice *dev = &s->btdev.device;
    dev->lmp_name = "BT Keyboard";
    dev->handle_destroy = bt_hid_destroy;
    // The subclass is spread over the three class bytes from bit 2 upward and merged with fixed
    // bits. For 0x10 the bytes become 0x40, 0x25 and 0x08.
    dev->dev_class[0] = uint8_t(subclass << 2);
    dev->dev_class[1] = uint8_t((subclass >> 6) | 0x25);
    dev->dev_class[2] = uint8_t((subclass >> 14) | 0x08);
    s->state = BT_STATE_READY;
    // Boot protocol lasts only until both channels are open, when bt_hid_update_connection selects
    // report protocol.
    s->proto = BT_HID_PROTO_BOOT;
    return dev;
}

} // namespace

BtDevice *bt_keyboard_create(BtScatternet *net)
{
    return bt_hid_init(net, 0x10);
}
