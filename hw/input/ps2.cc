// The PS/2 keyboard and mouse (see the header).
//
// The queue is a ring over the first 16 bytes of a 256-byte buffer holding
// at most 15 bytes; a byte that finds it full is dropped, also a command's
// reply or the tail of a mouse packet.  Reading an empty queue answers the
// byte before the read position again, as the controller's data port keeps
// showing its last byte.
#include "util/osdep.h"

#include <algorithm>
#include <initializer_list>

#include "hw/input/ps2.h"
#include "hw/reset.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_input.h"
#include "util/log.h"

// Keyboard commands.
namespace {

constexpr int KBD_CMD_SET_LEDS = 0xed;
constexpr int KBD_CMD_ECHO = 0xee;
constexpr int KBD_CMD_SCANCODE = 0xf0;
constexpr int KBD_CMD_GET_ID = 0xf2;
constexpr int KBD_CMD_SET_RATE = 0xf3;
constexpr int KBD_CMD_ENABLE = 0xf4;
constexpr int KBD_CMD_RESET_DISABLE = 0xf5;
constexpr int KBD_CMD_RESET_ENABLE = 0xf6;
constexpr int KBD_CMD_RESET = 0xff;

constexpr int KBD_REPLY_POR = 0xaa;
constexpr int KBD_REPLY_ID = 0xab;
constexpr int KBD_REPLY_ACK = 0xfa;
constexpr int KBD_REPLY_RESEND = 0xfe;

// Mouse commands.
constexpr int AUX_SET_SCALE11 = 0xe6;
constexpr int AUX_SET_SCALE21 = 0xe7;
constexpr int AUX_SET_RES = 0xe8;
constexpr int AUX_GET_SCALE = 0xe9;
constexpr int AUX_SET_STREAM = 0xea;
constexpr int AUX_POLL = 0xeb;
constexpr int AUX_RESET_WRAP = 0xec;
constexpr int AUX_SET_WRAP = 0xee;
constexpr int AUX_SET_REMOTE = 0xf0;
constexpr int AUX_GET_TYPE = 0xf2;
constexpr int AUX_SET_SAMPLE = 0xf3;
constexpr int AUX_ENABLE_DEV = 0xf4;
constexpr int AUX_DISABLE_DEV = 0xf5;
constexpr int AUX_SET_DEFAULT = 0xf6;
constexpr int AUX_RESET = 0xff;
constexpr int AUX_ACK = 0xfa;

// A stream-mode sync stops sending packets once this many bytes wait.
constexpr int MOUSE_SYNC_QUEUE_LIMIT = 12;

} // namespace

// Indexed by a keycode byte in ps2_put_keycode when the controller has translation on. Having all
// 256 entries, it needs no range check beyond the mask to one byte.
const uint8_t ps2_translate_table[256] = {
    0xff, 0x43, 0x41, 0x3f, 0x3d, 0x3b, 0x3c, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3e, 0x0f, 0x29, 0x59,
    0x65, 0x38, 0x2a, 0x70, 0x1d, 0x10, 0x02, 0x5a, 0x66, 0x71, 0x2c, 0x1f, 0x1e, 0x11, 0x03, 0x5b,
    0x67, 0x2e, 0x2d, 0x20, 0x12, 0x05, 0x04, 0x5c, 0x68, 0x39, 0x2f, 0x21, 0x14, 0x13, 0x06, 0x5d,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5e, 0x6a, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5f,
    0x6b, 0x33, 0x25, 0x17, 0x18, 0x0b, 0x0a, 0x60, 0x6c, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0c, 0x61,
    0x6d, 0x73, 0x28, 0x74, 0x1a, 0x0d, 0x62, 0x6e, 0x3a, 0x36, 0x1c, 0x1b, 0x75, 0x2b, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7a, 0x0e, 0x7b, 0x7c, 0x4f, 0x7d, 0x4b, 0x47, 0x7e, 0x7f, 0x6f,
    0x52, 0x53, 0x50, 0x4c, 0x4d, 0x48, 0x01, 0x45, 0x57, 0x4e, 0x51, 0x4a, 0x37, 0x49, 0x46, 0x54,
    0x80, 0x81, 0x82, 0x41, 0x54, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

// ---- The queue ----

void ps2_queue(PS2State *s, int b)
{
    PS2Queue *q = &s->queue;

    // A count of 14 still accepts a byte, 15 does not. Returning without the callback is enough,
    // as the bytes already queued have raised the line.
    if (q->count >= PS2_QUEUE_SIZE - 1) {
        return;
    }
    q->data[q->wptr] = uint8_t(b);
    // Wraps at the 16-byte ring, not at the end of the larger buffer.
    if (++q->wptr == PS2_QUEUE_SIZE) {
        q->wptr = 0;
    }
    q->count++;
    // Called after the byte is stored and counted, so whoever reacts to the line finds it in the
    // queue.
    s->update_irq(s->update_arg, 1);
}

uint32_t ps2_read_data(PS2State *s)
{
    PS2Queue *q = &s->queue;

    trace_ps2_read_data(s);
    if (q->count == 0) {
        // The controller's port keeps its last byte: the one before the
        // read position, which reset does not clear either.
        int index = q->rptr - 1;
        // With the read position at 0 the previous byte lies in slot 15.
        if (index < 0) {
            index = PS2_QUEUE_SIZE - 1;
        }
        // Neither the positions nor the line change, so an empty queue can be read any number of
        // times.
        return q->data[index];
    }
    uint32_t val = q->data[q->rptr];
    if (++q->rptr == PS2_QUEUE_SIZE) {
        q->rptr = 0;
    }
    q->count--;
    // The line drops for the read and comes back while bytes remain, so
    // an edge-triggered controller sees every byte.
    s->update_irq(s->update_arg, 0);
    s->update_irq(s->update_arg, q->count != 0);
    return val;
}

namespace {

void ps2_common_reset(PS2State *s)
{
    // No command is waiting for an argument. The idle value here is -1, unlike the controller's
    // own write_cmd, which uses 0.
    s->write_cmd = -1;
    s->queue.rptr = 0;
    s->queue.wptr = 0;
    s->queue.count = 0;
    // Lets the controller drop its pending bit for this device, and with it the status flag and
    // interrupt.
    s->update_irq(s->update_arg, 0);
}

// Before a save and after a load the queued bytes move to the start of the
// buffer.  The live ring wraps after its 16th byte, so a save walks it so;
// a loaded read position may lie anywhere in the 256-byte buffer (another
// producer may have kept a longer ring), so a load walks the buffer, which
// is the same walk for the start-of-buffer queues that saves write.  The
// live ring then starts at 0; a write position of 16 wraps to 0.
int ps2_common_normalise(PS2State *s, int ring)
{
    PS2Queue *q = &s->queue;

    // The position is used as an index below, so it is checked first; an error leaves the queue
    // untouched.
    if (q->rptr < 0 || q->rptr >= ring) {
        return -EINVAL;
    }
    // A count outside 0 to 16 is treated as an empty queue instead of failing. Sixteen is accepted
    // here although ps2_queue stops at 15.
    int size = (q->count >= 0 && q->count <= PS2_QUEUE_SIZE) ? q->count : 0;
    // The copy goes through a buffer because source and target can overlap. With read position 14
    // and 4 bytes, slots 14, 15, 0, 1 move to 0 to 3, and a direct copy would overwrite slot 0
    // before reading it.
    uint8_t tmp[PS2_QUEUE_SIZE];
    for (int i = 0; i < size; i++) {
        tmp[i] = q->data[(q->rptr + i) % ring];
    }
    std::copy_n(tmp, size, q->data);
    q->rptr = 0;
    q->wptr = size % PS2_QUEUE_SIZE;
    q->count = size;
    // Brings the controller's pending bit in line with the queue, which matters after a load where
    // the two were restored separately.
    s->update_irq(s->update_arg, size != 0);
    return 0;
}

int ps2_common_pre_save(PS2State *s)
{
    return ps2_common_normalise(s, PS2_QUEUE_SIZE);
}

// A read position outside the buffer fails the load.
int ps2_common_post_load(PS2State *s)
{
    return ps2_common_normalise(s, PS2_BUFFER_SIZE);
}

void ps2_wakeup()
{
    zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
}

// ---- The keyboard ----

PS2KbdState *kbd_of(void *opaque)
{
    // Works for the handler's Object pointer too, because ps2_kbd_init registers the state itself
    // under that type.
    return static_cast<PS2KbdState *>(opaque);
}

// Path for scancodes, which are subject to translation. Command replies go straight to ps2_queue
// instead and reach the guest unchanged.
void ps2_put_keycode(PS2KbdState *s, int keycode)
{
    trace_ps2_put_keycode(s, keycode);
    ps2_wakeup();
    if (!s->translate) {
        // Without translation the 0xf0 prefix is queued as a byte of its own, so a release takes
        // one byte more than its press.
        ps2_queue(&s->common, keycode);
        return;
    }
    // Translation folds the 0xF0 break prefix into bit 7 of the next byte.
    if (keycode == 0xf0) {
        // Nothing is queued yet; the flag carries the prefix over to the next call.
        s->need_high_bit = true;
        return;
    }
    int code = ps2_translate_table[keycode & 0xff];
    // A pair 0xf0, x thus leaves one byte, the table entry for x with bit 7 set.
    if (s->need_high_bit) {
        code |= 0x80;
        s->need_high_bit = false;
    }
    ps2_queue(&s->common, code);
}

// Sends the codes one by one through ps2_put_keycode, so a 0xf0 in a list is folded into the code
// after it when translation is on.
void ps2_put_keycodes(PS2KbdState *s, std::initializer_list<int> codes)
{
    for (int c : codes) {
        ps2_put_keycode(s, c);
    }
}

// Left and right keys have separate bits, so releasing one does not hide that the other is still
// held. Other keys give 0, which leaves the caller's mask unchanged.
unsigned ps2_modifier_bit(ZKeyCode key)
{
    switch (key) {
    case Z_KEY_CODE_CTRL:
        return PS2_MOD_CTRL_L;
    case Z_KEY_CODE_CTRL_R:
        return PS2_MOD_CTRL_R;
    case Z_KEY_CODE_SHIFT:
        return PS2_MOD_SHIFT_L;
    case Z_KEY_CODE_SHIFT_R:
        return PS2_MOD_SHIFT_R;
    case Z_KEY_CODE_ALT:
        return PS2_MOD_ALT_L;
    case Z_KEY_CODE_ALT_R:
        return PS2_MOD_ALT_R;
    default:
        return 0;
    }
}

// Sends press and release together. In set 1 the second half repeats the codes with bit 7 set,
// 0x1d becoming 0x9d and 0x45 becoming 0xc5; in set 2 it puts 0xf0 before them. Either Ctrl key
// selects the other, shorter sequence.
void ps2_pause_sequence(PS2KbdState *s, bool set1)
{
    bool ctrl = s->modifiers & (PS2_MOD_CTRL_L | PS2_MOD_CTRL_R);
    if (set1) {
        if (ctrl) {
            ps2_put_keycodes(s, {0xe0, 0x46, 0xe0, 0xc6});
        } else {
            ps2_put_keycodes(s, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
        }
    } else if (ctrl) {
        ps2_put_keycodes(s, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e});
    } else {
        ps2_put_keycodes(s, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77});
    }
}

// The sequence depends on the modifiers held at the time of this event. The order of the tests
// matters: left Alt wins over right Alt, and either wins over Shift and Ctrl.
void ps2_print_sequence(PS2KbdState *s, bool set1, bool down)
{
    unsigned m = s->modifiers;
    if (m & PS2_MOD_ALT_L) {
        if (set1) {
            // The Alt key is released and pressed again around the key's own code: 0xb8 is 0x38
            // with the release bit, and 0x54 becomes 0xd4 on release.
            down ? ps2_put_keycodes(s, {0xb8, 0x38, 0x54})
                 : ps2_put_keycodes(s, {0xd4, 0xb8, 0x38});
        } else {
            down ? ps2_put_keycodes(s, {0xf0, 0x11, 0x11, 0x84})
                 : ps2_put_keycodes(s, {0xf0, 0x84, 0xf0, 0x11, 0x11});
        }
    } else if (m & PS2_MOD_ALT_R) {
        if (set1) {
            down ? ps2_put_keycodes(s, {0xe0, 0xb8, 0xe0, 0x38, 0x54})
                 : ps2_put_keycodes(s, {0xd4, 0xe0, 0xb8, 0xe0, 0x38});
        } else {
            down ? ps2_put_keycodes(s, {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84})
                 : ps2_put_keycodes(s, {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11});
        }
    } else if (m & (PS2_MOD_SHIFT_L | PS2_MOD_SHIFT_R | PS2_MOD_CTRL_L | PS2_MOD_CTRL_R)) {
        if (set1) {
            down ? ps2_put_keycodes(s, {0xe0, 0x37}) : ps2_put_keycodes(s, {0xe0, 0xb7});
        } else {
            down ? ps2_put_keycodes(s, {0xe0, 0x7c}) : ps2_put_keycodes(s, {0xe0, 0xf0, 0x7c});
        }
    } else if (set1) {
        // Without modifiers the key is wrapped in an extra prefixed code, 0x2a, which is released
        // after the key: 0xb7 goes out first, then 0xaa.
        down ? ps2_put_keycodes(s, {0xe0, 0x2a, 0xe0, 0x37})
             : ps2_put_keycodes(s, {0xe0, 0xb7, 0xe0, 0xaa});
    } else {
        down ? ps2_put_keycodes(s, {0xe0, 0x12, 0xe0, 0x7c})
             : ps2_put_keycodes(s, {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12});
    }
}

// Returns 0, meaning no code, for a key outside the table. One length bounds all three set tables,
// so they must stay equally long.
uint16_t ps2_table_entry(const ZcodeTable &table, ZKeyCode zcode)
{
    return (zcode >= 0 && size_t(zcode) < zcode_to_atset_len) ? table[zcode] : 0;
}

void ps2_ignore_key(ZKeyCode zcode)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("ps2: ignoring key with zcode %d\n", int(zcode));
    }
}

void ps2_keyboard_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    PS2KbdState *s = kbd_of(dev);
    InputKeyEvent *key = evt->u.key.data;

    ps2_wakeup();
    ZKeyCode zcode = input_key_value_to_zcode(key->key);
    unsigned mod = ps2_modifier_bit(zcode);
    trace_ps2_keyboard_event(s, zcode, key->down, mod, s->modifiers);
    // The modifiers are updated before a sequence is chosen, so the Pause and Print sequences
    // below see the current state.
    if (key->down) {
        s->modifiers |= mod;
    } else {
        s->modifiers &= ~mod;
    }

    if (s->scancode_set == 1 || s->scancode_set == 2) {
        bool set1 = s->scancode_set == 1;
        if (zcode == Z_KEY_CODE_PAUSE) {
            // Pause has no break code: the whole sequence goes out on press.
            if (key->down) {
                ps2_pause_sequence(s, set1);
            }
            return;
        }
        if (zcode == Z_KEY_CODE_PRINT) {
            ps2_print_sequence(s, set1, key->down);
            return;
        }
        uint16_t keycode = ps2_table_entry(set1 ? zcode_to_atset1 : zcode_to_atset2, zcode);
        // An entry holds the code in its low byte and an optional prefix in its high byte; 0 marks
        // a key without a code in this set.
        if (!keycode) {
            ps2_ignore_key(zcode);
            return;
        }
        // The prefix precedes the release marker. An entry of 0xe014 in set 2 sends 0xe0, 0x14 on
        // press and 0xe0, 0xf0, 0x14 on release.
        if (keycode & 0xff00) {
            ps2_put_keycode(s, keycode >> 8);
        }
        if (set1) {
            // Set 1 marks a release in the code itself: 0x1d goes out as 0x9d.
            ps2_put_keycode(s, (keycode & 0xff) | (key->down ? 0 : 0x80));
        } else {
            if (!key->down) {
                ps2_put_keycode(s, 0xf0);
            }
            ps2_put_keycode(s, keycode & 0xff);
        }
        return;
    }

    // Set 3 has neither prefixes nor special sequences.  A loaded set
    // number that is none of the three counts as set 3.
    uint16_t keycode = ps2_table_entry(zcode_to_atset3, zcode);
    if (!keycode) {
        ps2_ignore_key(zcode);
        return;
    }
    // As in set 2, a release is the press code after a 0xf0 byte.
    if (!key->down) {
        ps2_put_keycode(s, 0xf0);
    }
    ps2_put_keycode(s, keycode & 0xff);
}

void ps2_set_ledstate(PS2KbdState *s, int ledstate)
{
    trace_ps2_set_ledstate(s, ledstate);
    s->ledstate = ledstate;
    // Passes the state on to the host side, which can then show the guest's LEDs.
    input_keyboard_leds_notify(ledstate);
}

// Reset on the guest's command, as opposed to ps2_kbd_reset. It keeps translation and the
// modifiers, and it does not call update_irq: each caller queues a reply right afterwards, which
// raises the line. Emptying the queue first guarantees room for that reply.
void ps2_reset_keyboard(PS2KbdState *s)
{
    trace_ps2_reset_keyboard(s);
    s->scan_enabled = 1;
    s->scancode_set = 2;
    s->common.queue.rptr = 0;
    s->common.queue.wptr = 0;
    s->common.queue.count = 0;
    ps2_set_ledstate(s, 0);
}

} // namespace

void ps2_write_keyboard(PS2KbdState *s, int val)
{
    PS2State *ps = &s->common;

    trace_ps2_write_keyboard(s, val);
    // A byte that a previous command waits for is taken as its argument before it can be read as a
    // command. After 0xf3, for example, 0xff is acknowledged as a rate and does not reset the
    // keyboard.
    switch (ps->write_cmd) {
    case KBD_CMD_SCANCODE:
        // Argument 0 asks for the current set. The number goes through ps2_put_keycode and is
        // therefore translated, while the acknowledgement is not.
        if (val == 0) {
            ps2_queue(ps, KBD_REPLY_ACK);
            ps2_put_keycode(s, s->scancode_set);
        } else if (val >= 1 && val <= 3) {
            s->scancode_set = val;
            ps2_queue(ps, KBD_REPLY_ACK);
        } else {
            // An unknown set number leaves the current set in place. The command still ends below,
            // so the guest has to send it again along with a new argument.
            ps2_queue(ps, KBD_REPLY_RESEND);
        }
        ps->write_cmd = -1;
        return;
    case KBD_CMD_SET_LEDS:
        ps2_set_ledstate(s, val);
        ps2_queue(ps, KBD_REPLY_ACK);
        ps->write_cmd = -1;
        return;
    case KBD_CMD_SET_RATE:
        // The rate is acknowledged but not stored; nothing here depends on it.
        ps2_queue(ps, KBD_REPLY_ACK);
        ps->write_cmd = -1;
        return;
    default:
        break;
    }

    switch (val) {
    case 0x00:
        ps2_queue(ps, KBD_REPLY_ACK);
        break;
    case KBD_CMD_SCANCODE:
    case KBD_CMD_SET_LEDS:
    case KBD_CMD_SET_RATE:
        // Makes the next byte from the guest the argument of this command.
        ps->write_cmd = val;
        ps2_queue(ps, KBD_REPLY_ACK);
        break;
    case KBD_CMD_ECHO:
        // Echo answers with its own code in place of an acknowledgement.
        ps2_queue(ps, KBD_CMD_ECHO);
        break;
    case KBD_CMD_GET_ID:
        ps2_queue(ps, KBD_REPLY_ACK);
        ps2_queue(ps, KBD_REPLY_ID);
        // The id's second byte as the translation would present it.
        ps2_queue(ps, s->translate ? 0x41 : 0x83);
        break;
    case KBD_CMD_ENABLE:
        s->scan_enabled = 1;
        ps2_queue(ps, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET_DISABLE:
        ps2_reset_keyboard(s);
        // Must follow the reset, which switches scanning on.
        s->scan_enabled = 0;
        ps2_queue(ps, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET_ENABLE:
        ps2_reset_keyboard(s);
        s->scan_enabled = 1;
        ps2_queue(ps, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET:
        ps2_reset_keyboard(s);
        // Queued after the reset has emptied the queue, so the guest reads the acknowledgement
        // first and the self-test result second.
        ps2_queue(ps, KBD_REPLY_ACK);
        ps2_queue(ps, KBD_REPLY_POR);
        break;
    default:
        ps2_queue(ps, KBD_REPLY_RESEND);
        break;
    }
}

void ps2_keyboard_set_translation(PS2KbdState *s, int mode)
{
    trace_ps2_keyboard_set_translation(s, mode);
    // Applies to codes sent from now on; bytes already queued keep the form they had.
    s->translate = mode;
}

// ---- The mouse ----

namespace {

PS2MouseState *mouse_of(void *opaque)
{
    return static_cast<PS2MouseState *>(opaque);
}

// Builds one packet from the collected motion and buttons, 3 bytes for a plain mouse and 4 for
// types 3 and 4, and subtracts what it reported.
void ps2_mouse_send_packet(PS2MouseState *s)
{
    // Motion beyond one packet stays for the next: 300 goes out as 127, 127 and 46.
    int dx1 = std::clamp(s->mouse_dx, -127, 127);
    int dy1 = std::clamp(s->mouse_dy, -127, 127);
    int dz1 = s->mouse_dz;
    // Bit 3 is constant, bits 4 and 5 are the signs of x and y, and the low three bits are the
    // buttons. A move of -5, 3 with the left button held gives 0x19, 0xfb, 0x03.
    unsigned b = 0x08 | (dx1 < 0 ? 0x10 : 0) | (dy1 < 0 ? 0x20 : 0) | (s->mouse_buttons & 0x07);

    ps2_queue(&s->common, int(b));
    ps2_queue(&s->common, dx1 & 0xff);
    ps2_queue(&s->common, dy1 & 0xff);
    switch (s->mouse_type) {
    case 3:
        // Type 3 spends the whole fourth byte on the wheel.
        dz1 = std::clamp(dz1, -127, 127);
        ps2_queue(&s->common, dz1 & 0xff);
        break;
    case 4:
        dz1 = std::clamp(dz1, -7, 7);
        // Type 4 puts the wheel into the low four bits and the two extra buttons, 0x08 and 0x10,
        // into bits 4 and 5. A wheel step of -1 with the side button held gives 0x1f.
        b = (dz1 & 0x0f) | ((s->mouse_buttons & 0x18) << 1);
        ps2_queue(&s->common, int(b));
        break;
    default:
        // A mouse without a wheel drops the wheel motion.
        break;
    }
    trace_ps2_mouse_send_packet(s, dx1, dy1, dz1, b);
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    // For a mouse without a wheel dz1 is still the full, unclamped value, so this clears mouse_dz.
    // Otherwise ps2_mouse_sync would keep sending packets for motion that cannot be reported.
    s->mouse_dz -= dz1;
}

// The low three bits match the first packet byte; 0x08 and 0x10 show up only in the fourth byte of
// type 4. Wheel buttons give 0, as they are counted as motion and not held.
uint8_t ps2_button_bit(InputButton button)
{
    switch (button) {
    case INPUT_BUTTON_LEFT:
        return 0x01;
    case INPUT_BUTTON_MIDDLE:
        return 0x04;
    case INPUT_BUTTON_RIGHT:
        return 0x02;
    case INPUT_BUTTON_SIDE:
        return 0x08;
    case INPUT_BUTTON_EXTRA:
        return 0x10;
    default:
        return 0;
    }
}

// Host motion saturates instead of wrapping when the guest never reads.
int32_t add_sat(int32_t a, int64_t b)
{
    // The sum is formed in 64 bits, so it cannot overflow for the 32-bit-sized steps the callers
    // pass. INT32_MAX plus 1 stays INT32_MAX.
    return int32_t(std::clamp<int64_t>(int64_t(a) + b, INT32_MIN, INT32_MAX));
}

// Only collects motion and buttons; packets go out in ps2_mouse_sync, so several events between
// two syncs can share one packet.
void ps2_mouse_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    PS2MouseState *s = mouse_of(dev);

    // Until the guest enables the mouse, events are discarded and not saved up.
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    switch (evt->type) {
    case INPUT_EVENT_KIND_REL: {
        InputMoveEvent *move = evt->u.rel.data;
        // Moves are 32-bit; a wider one is taken at the 32-bit limit.
        int64_t value = std::clamp<int64_t>(move->value, INT32_MIN, INT32_MAX);
        if (move->axis == INPUT_AXIS_X) {
            s->mouse_dx = add_sat(s->mouse_dx, value);
        } else if (move->axis == INPUT_AXIS_Y) {
            // The vertical axis is reversed between host and packet. The negation is done in 64
            // bits, where even -INT32_MIN fits.
            s->mouse_dy = add_sat(s->mouse_dy, -value);
        }
        break;
    }
    case INPUT_EVENT_KIND_BTN: {
        InputBtnEvent *btn = evt->u.btn.data;
        if (btn->down) {
            s->mouse_buttons |= ps2_button_bit(btn->button);
            // A wheel step arrives as a button press. The press counts one step and the release
            // does nothing, since ps2_button_bit gives 0 for it.
            if (btn->button == INPUT_BUTTON_WHEEL_UP) {
                s->mouse_dz = add_sat(s->mouse_dz, -1);
            } else if (btn->button == INPUT_BUTTON_WHEEL_DOWN) {
                s->mouse_dz = add_sat(s->mouse_dz, 1);
            }
        } else {
            s->mouse_buttons &= ~ps2_button_bit(btn->button);
        }
        break;
    }
    default:
        break;
    }
}

void ps2_mouse_sync(Object *dev)
{
    PS2MouseState *s = mouse_of(dev);

    // A held button wakes the machine even in remote mode, which is why this precedes the check
    // below.
    if (s->mouse_buttons) {
        ps2_wakeup();
    }
    // In remote mode motion keeps adding up until the guest asks for it with AUX_POLL.
    if (s->mouse_status & MOUSE_STATUS_REMOTE) {
        return;
    }
    // At least one packet, even without motion, while there is room.
    while (s->common.queue.count < MOUSE_SYNC_QUEUE_LIMIT) {
        // At most 11 bytes are queued at this point, so even a 4-byte packet ends at the limit of
        // 15 and is not cut short.
        ps2_mouse_send_packet(s);
        // Stops once everything is reported. When the queue limit ends the loop earlier, the
        // remainder waits in the counters for a later sync.
        if (s->mouse_dx == 0 && s->mouse_dy == 0 && s->mouse_dz == 0) {
            break;
        }
    }
}

// Clearing the status also disables the mouse and returns it to stream mode and normal scaling.
// The type is left alone, so a detected wheel survives AUX_SET_DEFAULT.
void ps2_mouse_set_defaults(PS2MouseState *s)
{
    s->mouse_sample_rate = 100;
    s->mouse_resolution = 2;
    s->mouse_status = 0;
}

} // namespace

void ps2_mouse_fake_event(PS2MouseState *s)
{
    trace_ps2_mouse_fake_event(s);
    // Adds a step of one without going through ps2_mouse_event, so it also counts while the mouse
    // is disabled. In remote mode the sync below sends nothing and the step stays collected.
    s->mouse_dx = add_sat(s->mouse_dx, 1);
    ps2_mouse_sync(reinterpret_cast<Object *>(s));
}

// Handles a byte for the mouse in three stages: as the argument of a waiting command, then as a
// byte to echo in wrap mode, and last as a command.
void ps2_write_mouse(PS2MouseState *s, int val)
{
    PS2State *ps = &s->common;

    trace_ps2_write_mouse(s, val);
    switch (ps->write_cmd) {
    case AUX_SET_SAMPLE:
        s->mouse_sample_rate = uint8_t(val);
        // 200, 100, 80 asks for the wheel; 200, 200, 80 for the wheel and
        // two more buttons.
        switch (s->mouse_detect_state) {
        case 0:
            // The rates double as the detection sequence: 200 leads to state 1, then 100 to state
            // 2 or 200 to state 3, and 80 completes either.
            if (val == 200) {
                s->mouse_detect_state = 1;
            }
            break;
        case 1:
            if (val == 100) {
                s->mouse_detect_state = 2;
            } else if (val == 200) {
                s->mouse_detect_state = 3;
            } else {
                // Any other rate ends the attempt, and the guest has to start over with 200.
                s->mouse_detect_state = 0;
            }
            break;
        case 2:
            if (val == 80) {
                s->mouse_type = 3;
            }
            // Back to the start whether or not the rate matched. After 200, 100 a further 200 is
            // therefore not taken as the beginning of a new sequence.
            s->mouse_detect_state = 0;
            break;
        case 3:
            if (val == 80) {
                s->mouse_type = 4;
            }
            s->mouse_detect_state = 0;
            break;
        default:
            break;
        }
        ps2_queue(ps, AUX_ACK);
        ps->write_cmd = -1;
        return;
    case AUX_SET_RES:
        s->mouse_resolution = uint8_t(val);
        ps2_queue(ps, AUX_ACK);
        ps->write_cmd = -1;
        return;
    default:
        break;
    }

    // Wrap mode echoes the guest's bytes without an acknowledgement, apart from the two commands
    // tested here. The reset goes on to the switch below.
    if (s->mouse_wrap) {
        if (val == AUX_RESET_WRAP) {
            s->mouse_wrap = 0;
            ps2_queue(ps, AUX_ACK);
            return;
        }
        if (val != AUX_RESET) {
            ps2_queue(ps, val);
            return;
        }
    }

    switch (val) {
    case AUX_SET_SCALE11:
        s->mouse_status &= ~MOUSE_STATUS_SCALE21;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_SET_SCALE21:
        s->mouse_status |= MOUSE_STATUS_SCALE21;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_SET_STREAM:
        s->mouse_status &= ~MOUSE_STATUS_REMOTE;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_SET_WRAP:
        s->mouse_wrap = 1;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_SET_REMOTE:
        s->mouse_status |= MOUSE_STATUS_REMOTE;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_GET_TYPE:
        ps2_queue(ps, AUX_ACK);
        // This is where the guest learns the outcome of the rate sequence: 0, 3 or 4.
        ps2_queue(ps, s->mouse_type);
        break;
    case AUX_SET_RES:
    case AUX_SET_SAMPLE:
        // The argument arrives as the next byte and is handled in the first switch above.
        ps->write_cmd = val;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_GET_SCALE:
        // The reply is four bytes: the acknowledgement, then status, resolution and sample rate as
        // last set.
        ps2_queue(ps, AUX_ACK);
        ps2_queue(ps, s->mouse_status);
        ps2_queue(ps, s->mouse_resolution);
        ps2_queue(ps, s->mouse_sample_rate);
        break;
    case AUX_POLL:
        ps2_queue(ps, AUX_ACK);
        // Sends a packet even without motion and in either mode, so a poll is answered with the
        // current buttons.
        ps2_mouse_send_packet(s);
        break;
    case AUX_ENABLE_DEV:
        s->mouse_status |= MOUSE_STATUS_ENABLED;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_DISABLE_DEV:
        s->mouse_status &= ~MOUSE_STATUS_ENABLED;
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_SET_DEFAULT:
        ps2_mouse_set_defaults(s);
        ps2_queue(ps, AUX_ACK);
        break;
    case AUX_RESET:
        ps2_mouse_set_defaults(s);
        // Undoes the wheel detection, which ps2_mouse_set_defaults leaves in place. The type
        // queued at the end is therefore 0.
        s->mouse_type = 0;
        ps2_queue(ps, AUX_ACK);
        ps2_queue(ps, 0xaa);
        ps2_queue(ps, s->mouse_type);
        break;
    default:
        // The mouse does not answer what it does not know.
        break;
    }
}

// ---- Reset ----

void ps2_kbd_reset(void *opaque)
{
    PS2KbdState *s = kbd_of(opaque);

    trace_ps2_kbd_reset(s);
    // Empties the queue and lowers the line through the controller's callback.
    ps2_common_reset(&s->common);
    s->scan_enabled = 0;
    s->translate = 0;
    s->scancode_set = 2;
    s->modifiers = 0;
}

void ps2_mouse_reset(void *opaque)
{
    PS2MouseState *s = mouse_of(opaque);

    trace_ps2_mouse_reset(s);
    ps2_common_reset(&s->common);
    // A machine reset zeroes resolution and rate, whereas the guest's own reset command sets them
    // to 2 and 100 through ps2_mouse_set_defaults.
    s->mouse_status = 0;
    s->mouse_resolution = 0;
    s->mouse_sample_rate = 0;
    s->mouse_wrap = 0;
    s->mouse_type = 0;
    s->mouse_detect_state = 0;
    s->mouse_dx = 0;
    s->mouse_dy = 0;
    s->mouse_dz = 0;
    s->mouse_buttons = 0;
}

// ---- Saved state ----

namespace {

// Shared by the keyboard and mouse descriptions. The buffer is saved whole, but the pre-save hooks
// have moved the live bytes to its start.
const VMStateField vmstate_ps2_common_fields[] = {
    VMSTATE_INT32(write_cmd, PS2State),
    VMSTATE_INT32(queue.rptr, PS2State),
    VMSTATE_INT32(queue.wptr, PS2State),
    VMSTATE_INT32(queue.count, PS2State),
    VMSTATE_BUFFER(queue.data, PS2State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ps2_common = {
    .name = "PS2 Common State",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = vmstate_ps2_common_fields,
};

// The subsection is written only when some LED is on.
bool ps2_keyboard_ledstate_needed(void *opaque)
{
    return kbd_of(opaque)->ledstate != 0;
}

int ps2_kbd_ledstate_post_load(void *opaque, int version_id)
{
    // The host is told again, because loading the field alone does not pass through
    // ps2_set_ledstate.
    input_keyboard_leds_notify(kbd_of(opaque)->ledstate);
    return 0;
}

const VMStateField vmstate_ps2_keyboard_ledstate_fields[] = {
    VMSTATE_INT32(ledstate, PS2KbdState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ps2_keyboard_ledstate = {
    .name = "ps2kbd/ledstate",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ps2_kbd_ledstate_post_load,
    .needed = ps2_keyboard_ledstate_needed,
    .fields = vmstate_ps2_keyboard_ledstate_fields,
};

bool ps2_keyboard_need_high_bit_needed(void *opaque)
{
    // True between a 0xf0 prefix and the code it belongs to; losing it would turn that release
    // into a press.
    return kbd_of(opaque)->need_high_bit;
}

const VMStateField vmstate_ps2_keyboard_need_high_bit_fields[] = {
    VMSTATE_BOOL(need_high_bit, PS2KbdState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ps2_keyboard_need_high_bit = {
    .name = "ps2kbd/need_high_bit",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ps2_keyboard_need_high_bit_needed,
    .fields = vmstate_ps2_keyboard_need_high_bit_fields,
};

const VMStateDescription *const vmstate_ps2_keyboard_subsections[] = {
    &vmstate_ps2_keyboard_ledstate,
    &vmstate_ps2_keyboard_need_high_bit,
    nullptr,
};

int ps2_kbd_pre_save(void *opaque)
{
    return ps2_common_pre_save(&kbd_of(opaque)->common);
}

int ps2_kbd_post_load(void *opaque, int version_id)
{
    PS2KbdState *s = kbd_of(opaque);

    // A version 2 stream does not contain the set number, whose field starts with version 3, so
    // the default set is filled in.
    if (version_id == 2) {
        s->scancode_set = 2;
    }
    return ps2_common_post_load(&s->common);
}

const VMStateField vmstate_ps2_keyboard_fields[] = {
    VMSTATE_STRUCT(common, PS2KbdState, 0, vmstate_ps2_common, PS2State),
    VMSTATE_INT32(scan_enabled, PS2KbdState),
    VMSTATE_INT32(translate, PS2KbdState),
    VMSTATE_INT32_V(scancode_set, PS2KbdState, 3),
    VMSTATE_END_OF_LIST(),
};

int ps2_mouse_pre_save(void *opaque)
{
    return ps2_common_pre_save(&mouse_of(opaque)->common);
}

int ps2_mouse_post_load(void *opaque, int version_id)
{
    // Fails the load when the read position is out of range; otherwise it compacts the queue and
    // updates the line.
    return ps2_common_post_load(&mouse_of(opaque)->common);
}

const VMStateField vmstate_ps2_mouse_fields[] = {
    VMSTATE_STRUCT(common, PS2MouseState, 0, vmstate_ps2_common, PS2State),
    VMSTATE_UINT8(mouse_status, PS2MouseState),
    VMSTATE_UINT8(mouse_resolution, PS2MouseState),
    VMSTATE_UINT8(mouse_sample_rate, PS2MouseState),
    VMSTATE_UINT8(mouse_wrap, PS2MouseState),
    VMSTATE_UINT8(mouse_type, PS2MouseState),
    VMSTATE_UINT8(mouse_detect_state, PS2MouseState),
    VMSTATE_INT32(mouse_dx, PS2MouseState),
    VMSTATE_INT32(mouse_dy, PS2MouseState),
    VMSTATE_INT32(mouse_dz, PS2MouseState),
    VMSTATE_UINT8(mouse_buttons, PS2MouseState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_ps2_keyboard = {
    .name = "ps2kbd",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ps2_kbd_post_load,
    .pre_save = ps2_kbd_pre_save,
    .fields = vmstate_ps2_keyboard_fields,
    .subsections = vmstate_ps2_keyboard_subsections,
};

const VMStateDescription vmstate_ps2_mouse = {
    .name = "ps2mouse",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = ps2_mouse_post_load,
    .pre_save = ps2_mouse_pre_save,
    .fields = vmstate_ps2_mouse_fields,
};

// ---- Creation ----

namespace {

// Needs no sync hook, because ps2_keyboard_event queues the codes as soon as the event arrives.
const InputHandler ps2_keyboard_handler = {
    .name = "ZYVA PS/2 Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = ps2_keyboard_event,
    .sync = nullptr,
};

// Events only fill the counters; the sync hook turns them into packets.
const InputHandler ps2_mouse_handler = {
    .name = "ZYVA PS/2 Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = ps2_mouse_event,
    .sync = ps2_mouse_sync,
};

} // namespace

// Creates the keyboard and hooks it to its owner through update_irq, which is called with
// update_arg at each change of the queue's line. The callback is set before the handlers are
// registered, since events, resets and loads all use it.
PS2KbdState *ps2_kbd_init(PS2UpdateIrq *update_irq, void *update_arg)
{
    auto *s = g_new0(PS2KbdState, 1);

    trace_ps2_kbd_init(s);
    s->common.update_irq = update_irq;
    s->common.update_arg = update_arg;
    // The zeroed state would otherwise count as set 3 in ps2_keyboard_event until the first reset.
    s->scancode_set = 2;
    vmstate_register(nullptr, 0, &vmstate_ps2_keyboard, s);
    // The state is not a real Object; the cast serves as a handle that the handler turns back with
    // kbd_of.
    s->common.input = input_handler_register(reinterpret_cast<Object *>(s), &ps2_keyboard_handler);
    reset_handler_register(ps2_kbd_reset, s);
    return s;
}

// Starts from zeroed state, so the mouse is disabled and of type 0 until the guest sends commands.
PS2MouseState *ps2_mouse_init(PS2UpdateIrq *update_irq, void *update_arg)
{
    auto *s = g_new0(PS2MouseState, 1);

    trace_ps2_mouse_init(s);
    s->common.update_irq = update_irq;
    s->common.update_arg = update_arg;
    vmstate_register(nullptr, 0, &vmstate_ps2_mouse, s);
    s->common.input = input_handler_register(reinterpret_cast<Object *>(s), &ps2_mouse_handler);
    reset_handler_register(ps2_mouse_reset, s);
    return s;
}
