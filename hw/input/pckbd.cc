// The 8042-compatible keyboard controller (see include/hw/input/i8042.h).
//
// One data port serves both PS/2 devices: it reads from the mouse only
// while the mouse alone has data, so keyboard bytes always go first.  The
// controller's own replies go into the keyboard's queue and share its
// 15-byte limit.  A command that expects a data byte waits for the next
// data-port write, whatever commands come in between.
#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/input/i8042.h"
#include "hw/input/ps2.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/reset.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Controller commands (port 0x64).
constexpr int KBD_CCMD_READ_MODE = 0x20;
constexpr int KBD_CCMD_WRITE_MODE = 0x60;
constexpr int KBD_CCMD_MOUSE_DISABLE = 0xa7;
constexpr int KBD_CCMD_MOUSE_ENABLE = 0xa8;
constexpr int KBD_CCMD_TEST_MOUSE = 0xa9;
constexpr int KBD_CCMD_SELF_TEST = 0xaa;
constexpr int KBD_CCMD_KBD_TEST = 0xab;
constexpr int KBD_CCMD_KBD_DISABLE = 0xad;
constexpr int KBD_CCMD_KBD_ENABLE = 0xae;
constexpr int KBD_CCMD_READ_INPORT = 0xc0;
constexpr int KBD_CCMD_READ_OUTPORT = 0xd0;
constexpr int KBD_CCMD_WRITE_OUTPORT = 0xd1;
constexpr int KBD_CCMD_WRITE_OBUF = 0xd2;
constexpr int KBD_CCMD_WRITE_AUX_OBUF = 0xd3;
constexpr int KBD_CCMD_WRITE_MOUSE = 0xd4;
constexpr int KBD_CCMD_DISABLE_A20 = 0xdd;
constexpr int KBD_CCMD_ENABLE_A20 = 0xdf;
// Doubles as a mask: kbd_write_command folds the whole range 0xf0 to 0xff into KBD_CCMD_RESET or
// KBD_CCMD_NO_OP before its switch, so no case label needs this value.
constexpr int KBD_CCMD_PULSE_BITS_3_0 = 0xf0;
constexpr int KBD_CCMD_RESET = 0xfe;
constexpr int KBD_CCMD_NO_OP = 0xff;

// Status register bits.
constexpr uint8_t KBD_STAT_OBF = 0x01;
constexpr uint8_t KBD_STAT_SELFTEST = 0x04;
constexpr uint8_t KBD_STAT_CMD = 0x08;
constexpr uint8_t KBD_STAT_UNLOCKED = 0x10;
constexpr uint8_t KBD_STAT_MOUSE_OBF = 0x20;

// Command byte bits.
constexpr uint8_t KBD_MODE_KBD_INT = 0x01;
constexpr uint8_t KBD_MODE_MOUSE_INT = 0x02;
constexpr uint8_t KBD_MODE_DISABLE_KBD = 0x10;
constexpr uint8_t KBD_MODE_DISABLE_MOUSE = 0x20;
constexpr uint8_t KBD_MODE_KCC = 0x40;

// Output port bits; 2, 3, 6 and 7 read as 1.
constexpr uint8_t KBD_OUT_RESET = 0x01;
constexpr uint8_t KBD_OUT_A20 = 0x02;
constexpr uint8_t KBD_OUT_OBF = 0x10;
constexpr uint8_t KBD_OUT_MOUSE_OBF = 0x20;
constexpr uint8_t KBD_OUT_ONES = 0xcc;

// Bits of KBDState::pending, one for each PS/2 queue that holds data. Both can be set at once,
// giving 3.
constexpr uint8_t KBD_PENDING_KBD = 1;
constexpr uint8_t KBD_PENDING_AUX = 2;

// State of one controller, shared by the ISA device and the memory-mapped variant. The port
// handlers and the PS/2 callbacks all receive a pointer to it as their opaque argument.
struct KBDState {
    // Controller command waiting for its data byte, or 0 when the next data-port write goes to the
    // keyboard.
    uint8_t write_cmd;
    uint8_t status;
    uint8_t mode;
    // Last output port value. Bits 4 and 5 mirror the two data-waiting status bits and are
    // recomputed by kbd_update_irq.
    uint8_t outport;
    // Set while loading, when the stream carried the output port; kbd_post_load reads it and
    // clears it again.
    bool outport_present;
    // Follows the fill state of the two PS/2 queues through their update callbacks; status, output
    // port and interrupt levels are derived from it.
    uint8_t pending;
    PS2KbdState *kbd;
    PS2MouseState *mouse;

    IrqLine *irq_kbd;
    IrqLine *irq_mouse;
    IrqLine *a20_out;
    // Address bits that select the command/status register in the memory-mapped variant; the port
    // variant does not look at it.
    hwaddr mask;
};

#define I8042(obj) OBJECT_CHECK(ISAKBDState, (obj), TYPE_I8042)

struct ISAKBDState {
    ISADevice parent_obj;

    KBDState kbd;
    MemoryRegion io[2];
};

// Status and interrupt lines after a change of the pending data or of the
// keyboard's disable bit.  The mouse's disable bit gates nothing.
void kbd_update_irq(KBDState *s)
{
    int irq_kbd_level = 0;
    int irq_mouse_level = 0;

    // Both flags start from clear, so a flag whose source has drained does not linger.
    s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    s->outport &= ~(KBD_OUT_OBF | KBD_OUT_MOUSE_OBF);
    if (s->pending) {
        s->status |= KBD_STAT_OBF;
        s->outport |= KBD_OUT_OBF;
        // An equality, not a bit test: with both bits set (3) the keyboard branch runs and the
        // mouse flag stays clear, matching the queue that kbd_read_data will pick.
        if (s->pending == KBD_PENDING_AUX) {
            s->status |= KBD_STAT_MOUSE_OBF;
            s->outport |= KBD_OUT_MOUSE_OBF;
            irq_mouse_level = (s->mode & KBD_MODE_MOUSE_INT) != 0;
        } else {
            // Disabling the keyboard holds back its interrupt, but the data-waiting flag set above
            // stays visible to a guest that polls.
            irq_kbd_level = (s->mode & KBD_MODE_KBD_INT) && !(s->mode & KBD_MODE_DISABLE_KBD);
        }
    }
    // Both lines are driven on every call, so the mouse line falls when a keyboard byte takes
    // precedence and rises again once the mouse alone has data.
    irq_set_level(s->irq_kbd, irq_kbd_level);
    irq_set_level(s->irq_mouse, irq_mouse_level);
}

// Common end of the two PS/2 callbacks. A read from a queue calls it with 0 and then with the new
// fill state, so the interrupt line can drop and rise again between two bytes.
void kbd_update_pending(KBDState *s, uint8_t bit, int level)
{
    if (level) {
        s->pending |= bit;
    } else {
        s->pending &= ~bit;
    }
    kbd_update_irq(s);
}

void kbd_update_kbd_irq(void *opaque, int level)
{
    kbd_update_pending(static_cast<KBDState *>(opaque), KBD_PENDING_KBD, level);
}

void kbd_update_aux_irq(void *opaque, int level)
{
    kbd_update_pending(static_cast<KBDState *>(opaque), KBD_PENDING_AUX, level);
}

// Output port value implied by the status alone, with A20 on and reset inactive: 0xcf with no data
// waiting, 0xdf with a keyboard byte, 0xff with a mouse byte.
uint8_t kbd_outport_default(const KBDState *s)
{
    return KBD_OUT_ONES | KBD_OUT_A20 | KBD_OUT_RESET |
           ((s->status & KBD_STAT_OBF) ? KBD_OUT_OBF : 0) |
           ((s->status & KBD_STAT_MOUSE_OBF) ? KBD_OUT_MOUSE_OBF : 0);
}

// Queues a controller reply directly, past ps2_put_keycode, so scancode translation does not alter
// it.
void kbd_queue(KBDState *s, int b)
{
    ps2_queue(&s->kbd->common, b);
}

void kbd_outport_write(KBDState *s, uint32_t val)
{
    // Stored as written, including the two data-waiting bits; the next kbd_update_irq puts those
    // back in step with the queues.
    s->outport = uint8_t(val);
    // Bit 1 is the A20 gate: 0xdf drives the line to 1, 0xdd drives it to 0.
    irq_set_level(s->a20_out, (val >> 1) & 1);
    // The reset bit is active low, so writing a value with bit 0 clear requests a system reset.
    if (!(val & KBD_OUT_RESET)) {
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

// Reading the status consumes nothing, so a guest may poll it freely before it reads the data
// port.
uint64_t kbd_read_status(void *opaque, hwaddr addr, unsigned size)
{
    return static_cast<KBDState *>(opaque)->status;
}

void kbd_write_command(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    int val = int(val64 & 0xff);

    // Pulsing output-port bits: only bit 0, the reset, has an effect.
    if ((val & KBD_CCMD_PULSE_BITS_3_0) == KBD_CCMD_PULSE_BITS_3_0) {
        // For example 0xf0 and 0xfe both become a reset because bit 0 is clear, while 0xf1 becomes
        // a no-op.
        val = (val & 1) ? KBD_CCMD_NO_OP : KBD_CCMD_RESET;
    }

    switch (val) {
    case KBD_CCMD_READ_MODE:
        kbd_queue(s, s->mode);
        break;
    case KBD_CCMD_WRITE_MODE:
    case KBD_CCMD_WRITE_OBUF:
    case KBD_CCMD_WRITE_AUX_OBUF:
    case KBD_CCMD_WRITE_MOUSE:
    case KBD_CCMD_WRITE_OUTPORT:
        // Kept for kbd_write_data. There is one slot, so a second command of this group replaces
        // the first.
        s->write_cmd = uint8_t(val);
        break;
    case KBD_CCMD_MOUSE_DISABLE:
        // No interrupt update is needed here, since kbd_update_irq does not consult this bit.
        s->mode |= KBD_MODE_DISABLE_MOUSE;
        break;
    case KBD_CCMD_MOUSE_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        break;
    case KBD_CCMD_TEST_MOUSE:
        kbd_queue(s, 0x00);
        break;
    case KBD_CCMD_SELF_TEST:
        // Stays set through later queue changes, because kbd_update_irq clears just the two data
        // flags; kbd_reset removes it.
        s->status |= KBD_STAT_SELFTEST;
        kbd_queue(s, 0x55);
        break;
    case KBD_CCMD_KBD_TEST:
        kbd_queue(s, 0x00);
        break;
    case KBD_CCMD_KBD_DISABLE:
        s->mode |= KBD_MODE_DISABLE_KBD;
        // Recomputed at once, so the interrupt of a keyboard byte already waiting is withdrawn
        // here and raised again by the enable command.
        kbd_update_irq(s);
        break;
    case KBD_CCMD_KBD_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        kbd_update_irq(s);
        break;
    case KBD_CCMD_READ_INPORT:
        kbd_queue(s, 0x80);
        break;
    case KBD_CCMD_READ_OUTPORT:
        // The value is taken before the reply is queued, so its data-waiting bits describe the
        // state before this reply arrived.
        kbd_queue(s, s->outport);
        break;
    case KBD_CCMD_DISABLE_A20:
        // Line and stored bit change together, so a later read of the output port agrees with the
        // gate.
        irq_set_level(s->a20_out, 0);
        s->outport &= ~KBD_OUT_A20;
        break;
    case KBD_CCMD_ENABLE_A20:
        irq_set_level(s->a20_out, 1);
        s->outport |= KBD_OUT_A20;
        break;
    case KBD_CCMD_RESET:
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        break;
    case KBD_CCMD_NO_OP:
        break;
    default:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("zyva: unsupported keyboard cmd=0x%02x\n", unsigned(val));
        }
        break;
    }
}

uint64_t kbd_read_data(void *opaque, hwaddr addr, unsigned size)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    // The same test as in kbd_update_irq, so the byte comes from the device the status flags
    // named. With nothing pending the read goes to the keyboard, whose empty queue repeats an old
    // byte.
    if (s->pending == KBD_PENDING_AUX) {
        return ps2_read_data(&s->mouse->common);
    }
    return ps2_read_data(&s->kbd->common);
}

void kbd_write_data(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    int val = int(val64 & 0xff);

    switch (s->write_cmd) {
    case 0:
        ps2_write_keyboard(s->kbd, val);
        break;
    case KBD_CCMD_WRITE_MODE:
        s->mode = uint8_t(val);
        // The keyboard does the translation itself and has to be told of each change: a command
        // byte of 0x47 turns it on, 0x07 turns it off.
        ps2_keyboard_set_translation(s->kbd, (s->mode & KBD_MODE_KCC) != 0);
        // The new command byte may switch interrupts on or off while a byte is already waiting.
        kbd_update_irq(s);
        break;
    case KBD_CCMD_WRITE_OBUF:
        // The byte appears to the guest as if the keyboard had sent it, without translation.
        ps2_queue(&s->kbd->common, val);
        break;
    case KBD_CCMD_WRITE_AUX_OBUF:
        ps2_queue(&s->mouse->common, val);
        break;
    case KBD_CCMD_WRITE_OUTPORT:
        kbd_outport_write(s, uint32_t(val));
        break;
    case KBD_CCMD_WRITE_MOUSE:
        ps2_write_mouse(s->mouse, val);
        break;
    default:
        break;
    }
    // A latched command covers one data byte; the following one goes to the keyboard again.
    s->write_cmd = 0;
}

void kbd_reset(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    // Translation is off in this command byte, which agrees with ps2_kbd_reset clearing the
    // keyboard's translate flag. The pending bits are cleared by the PS/2 reset handlers through
    // their callbacks.
    s->mode = KBD_MODE_KBD_INT | KBD_MODE_MOUSE_INT;
    s->status = KBD_STAT_CMD | KBD_STAT_UNLOCKED;
    s->outport = KBD_OUT_ONES | KBD_OUT_A20 | KBD_OUT_RESET;
    s->outport_present = false;
}

// ---- Saved state ----

bool kbd_outport_needed(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // Sent only when the status cannot reproduce it. With A20 switched off and no data waiting the
    // port holds 0xcd against a default of 0xcf, so the subsection is written.
    return s->outport != kbd_outport_default(s);
}

int kbd_outport_post_load(void *opaque, int version_id)
{
    static_cast<KBDState *>(opaque)->outport_present = true;
    return 0;
}

const VMStateField vmstate_kbd_outport_fields[] = {
    VMSTATE_UINT8(outport, KBDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_kbd_outport = {
    .name = "pckbd_outport",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = kbd_outport_post_load,
    .needed = kbd_outport_needed,
    .fields = vmstate_kbd_outport_fields,
};

const VMStateDescription *const vmstate_kbd_subsections[] = {
    &vmstate_kbd_outport,
    nullptr,
};

// A stream without the output port carries it implied by the status.
int kbd_post_load(void *opaque, int version_id)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    if (!s->outport_present) {
        s->outport = kbd_outport_default(s);
    }
    // Cleared for the next load, which may come from a stream without the subsection.
    s->outport_present = false;
    return 0;
}

// The queues are not part of this state: the PS/2 devices register their own descriptions, and
// their load hooks call back into kbd_update_irq.
const VMStateField vmstate_kbd_fields[] = {
    VMSTATE_UINT8(write_cmd, KBDState),
    VMSTATE_UINT8(status, KBDState),
    VMSTATE_UINT8(mode, KBDState),
    VMSTATE_UINT8(pending, KBDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_kbd = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = kbd_post_load,
    .fields = vmstate_kbd_fields,
    .subsections = vmstate_kbd_subsections,
};

const VMStateField vmstate_kbd_isa_fields[] = {
    VMSTATE_STRUCT(kbd, ISAKBDState, 0, vmstate_kbd, KBDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_kbd_isa = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = vmstate_kbd_isa_fields,
};

// ---- Access tables ----

// Byte registers; wider port accesses are split into bytes.
const MemoryRegionOps i8042_data_ops = {
    .read = kbd_read_data,
    .write = kbd_write_data,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

const MemoryRegionOps i8042_cmd_ops = {
    .read = kbd_read_status,
    .write = kbd_write_command,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// The handler for the memory-mapped variant. With a mask of 4, for example, offset 0 reaches the
// data register and offset 4 the status.
uint64_t kbd_mm_read(void *opaque, hwaddr addr, unsigned size)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    if (addr & s->mask) {
        return kbd_read_status(s, 0, 1) & 0xff;
    }
    return kbd_read_data(s, 0, 1) & 0xff;
}

// Passes on the low byte alone, whatever the access width, to the same handlers that serve the
// ports.
void kbd_mm_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    if (addr & s->mask) {
        kbd_write_command(s, 0, value & 0xff, 1);
    } else {
        kbd_write_data(s, 0, value & 0xff, 1);
    }
}

// Every width reaches the same byte register.
const MemoryRegionOps i8042_mmio_ops = {
    .read = kbd_mm_read,
    .write = kbd_mm_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// The interrupt lines in s must be set before this call, because the callbacks bound here drive
// them on later events, resets and loads. Both callers do so.
void kbd_create_devices(KBDState *s)
{
    s->kbd = ps2_kbd_init(kbd_update_kbd_irq, s);
    s->mouse = ps2_mouse_init(kbd_update_aux_irq, s);
    reset_handler_register(kbd_reset, s);
}

// ---- The ISA device ----

void i8042_initfn(Object *obj)
{
    ISAKBDState *isa_s = I8042(obj);
    KBDState *s = &isa_s->kbd;

    // The handlers get the inner KBDState as opaque, not the ISA device, which lets the
    // memory-mapped variant share them.
    memory_region_init_io(&isa_s->io[0], obj, &i8042_data_ops, s, "i8042-data", 1);
    memory_region_init_io(&isa_s->io[1], obj, &i8042_cmd_ops, s, "i8042-cmd", 1);
    zdev_init_gpio_out_named(DEVICE(obj), &s->a20_out, "a20", 1);
}

void i8042_realizefn(Device *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISAKBDState *isa_s = I8042(dev);
    KBDState *s = &isa_s->kbd;

    isa_init_irq(isadev, &s->irq_kbd, 1);
    isa_init_irq(isadev, &s->irq_mouse, 12);
    isa_register_ioport(isadev, &isa_s->io[0], 0x60);
    isa_register_ioport(isadev, &isa_s->io[1], 0x64);
    // Comes last, after the interrupt lines that the PS/2 callbacks use have been obtained.
    kbd_create_devices(s);
}

void i8042_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = i8042_realizefn;
    dc->vmsd = &vmstate_kbd_isa;
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
}

const TypeRegistration i8042_info = {
    .name = TYPE_I8042,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISAKBDState),
    .instance_init = i8042_initfn,
    .class_init = i8042_class_initfn,
};

void i8042_register_types()
{
    type_register_static(&i8042_info);
}

} // namespace

// Connects the named output that i8042_initfn bound to a20_out, so output-port writes and the A20
// commands reach the given line.
void i8042_setup_a20_line(ISADevice *dev, IrqLine *a20_out)
{
    zdev_connect_gpio_out_named(DEVICE(dev), "a20", 0, a20_out);
}

// Needs a realized device, since the mouse is created in i8042_realizefn.
void i8042_isa_mouse_fake_event(ISADevice *dev)
{
    ISAKBDState *isa_s = I8042(dev);
    ps2_mouse_fake_event(isa_s->kbd.mouse);
}

// Creates a controller without an ISA device. The state is allocated here and stays referenced by
// the region, the reset handler and the saved-state registration, so it must live as long as they
// do.
void i8042_mm_init(IrqLine *kbd_irq, IrqLine *mouse_irq, MemoryRegion *region, uint64_t size,
                   hwaddr mask)
{
    auto *s = g_new0(KBDState, 1);

    s->irq_kbd = kbd_irq;
    s->irq_mouse = mouse_irq;
    s->mask = mask;
    vmstate_register(nullptr, 0, &vmstate_kbd, s);
    memory_region_init_io(region, nullptr, &i8042_mmio_ops, s, "i8042", size);
    kbd_create_devices(s);
}

type_init(i8042_register_types)
