// Virtio serial ports over character devices: "virtserialport" follows
// its back-end's open state and holds the guest back while the back-end
// is busy; "virtconsole" is always open towards the guest and drops what
// its back-end cannot take.
#include "util/osdep.h"

#include "hw/virtio/virtio-serial.h"

#include "chardev/char-fe.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "trace/trace-hw_char.h"
#include "util/error.h"
#include "zapi-gen/zapi-events-char.h"

namespace {

// "virtconsole" is registered as a child of "virtserialport" with the same instance struct, so
// checking a cast against the base name accepts both kinds.
#define TYPE_VIRTIO_CONSOLE_SERIAL_PORT "virtserialport"
#define TYPE_VIRTIO_CONSOLE "virtconsole"
#define VIRTIO_CONSOLE(obj) OBJECT_CHECK(VirtConsole, (obj), TYPE_VIRTIO_CONSOLE_SERIAL_PORT)

// Shared by the port hooks, which the virtio core calls, and by the character handlers, which
// receive this object as their opaque pointer. The watch field holds a GLib source id, with 0
// meaning none pending. It is set by a short write in flush_buf and cleared when the back-end
// becomes writable, hangs up or closes, or when the port is unrealized.
struct VirtConsole {
    VirtioSerialPort parent_obj;
    CharFrontEnd chr;
    guint watch;
};

bool is_console(VirtioSerialPort *port)
{
    return VIRTIO_SERIAL_PORT_GET_CLASS(port)->is_console;
}

// Fires once, since returning FALSE makes GLib destroy the source. The id must be cleared here
// too, or a later remove_watch would pass a dead id to g_source_remove. Lifting the throttle
// schedules the port's bottom half, which resumes the held element.
gboolean chr_write_unblocked(void *, GIOCondition, void *opaque)
{
    VirtConsole *vcon = static_cast<VirtConsole *>(opaque);
    vcon->watch = 0;
    virtio_serial_throttle_port(&vcon->parent_obj, false);
    return FALSE;
}

void remove_watch(VirtConsole *vcon)
{
    if (vcon->watch) {
        g_source_remove(vcon->watch);
        vcon->watch = 0;
    }
}

// Returns how many bytes were taken. If 60 of 100 are accepted, a plain port is throttled and the
// core later resumes at byte 60. A console is not throttled, so the core moves on and the other 40
// bytes are lost.
ssize_t flush_buf(VirtioSerialPort *port, const uint8_t *buf, ssize_t len)
{
    VirtConsole *vcon = VIRTIO_CONSOLE(port);
    if (!zyva_chr_fe_has_chardev(&vcon->chr)) {
        // No back-end: the data is dropped.
        return len;
    }
    ssize_t ret = zyva_chr_fe_write(&vcon->chr, buf, int(len));
    trace_virtio_console_flush_buf(port->id, size_t(len), ret);
    if (ret < len) {
        if (!is_console(port)) {
            // The core keeps the rest and offers it again once writable.
            virtio_serial_throttle_port(port, true);
            // A watch that is already pending is kept, because a second one would overwrite the
            // only id through which the first can be removed.
            if (!vcon->watch) {
                vcon->watch = zyva_chr_fe_add_watch(&vcon->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                                    chr_write_unblocked, vcon);
            }
        }
    }
    // A failed write counts as zero bytes taken, so the caller retries from the same position if
    // the port was throttled.
    return ret < 0 ? 0 : ret;
}

void set_guest_connected(VirtioSerialPort *port, int guest_connected)
{
    VirtConsole *vcon = VIRTIO_CONSOLE(port);
    Device *dev = &port->dev;
    // A console leaves its back-end's open state alone, whatever the guest does with the port.
    if (!is_console(port)) {
        zyva_chr_fe_set_open(&vcon->chr, guest_connected);
    }
    // The event identifies the port by its device id, so a device created without one sends
    // nothing.
    if (dev->id) {
        zapi_event_send_vserport_change(dev->id, guest_connected != 0, &error_abort);
    }
}

void guest_writable(VirtioSerialPort *port)
{
    zyva_chr_fe_accept_input(&VIRTIO_CONSOLE(port)->chr);
}

// The result tells the character layer how much chr_read may deliver. chr_read ignores the count
// returned by virtio_serial_write, so bytes beyond the guest's room would be lost.
int chr_can_read(void *opaque)
{
    return int(virtio_serial_guest_ready(&static_cast<VirtConsole *>(opaque)->parent_obj));
}

void chr_read(void *opaque, const uint8_t *buf, int size)
{
    VirtConsole *vcon = static_cast<VirtConsole *>(opaque);
    VirtioSerialPort *port = &vcon->parent_obj;
    trace_virtio_console_chr_read(port->id, size);
    virtio_serial_write(port, buf, size_t(size));
}

// Registered for plain ports but not for consoles, whose open state therefore does not follow
// these events.
void chr_event(void *opaque, ChrEvent event)
{
    VirtConsole *vcon = static_cast<VirtConsole *>(opaque);
    VirtioSerialPort *port = &vcon->parent_obj;
    trace_virtio_console_chr_event(port->id, int(event));
    switch (event) {
    case CHR_EVENT_OPENED:
        virtio_serial_open(port);
        break;
    case CHR_EVENT_CLOSED:
        // The close below lifts the throttle itself, so a pending watch has nothing left to
        // resume.
        remove_watch(vcon);
        virtio_serial_close(port);
        break;
    default:
        break;
    }
}

// Installs the handlers again after the back-end was exchanged, with the same split between
// consoles and plain ports as in console_realize.
int chr_be_change(void *opaque)
{
    VirtConsole *vcon = static_cast<VirtConsole *>(opaque);
    VirtioSerialPort *port = &vcon->parent_obj;
    if (is_console(port)) {
        zyva_chr_fe_set_handlers(&vcon->chr, chr_can_read, chr_read, nullptr, chr_be_change, vcon,
                                 nullptr, true);
    } else {
        zyva_chr_fe_set_handlers(&vcon->chr, chr_can_read, chr_read, chr_event, chr_be_change, vcon,
                                 nullptr, false);
    }
    // The pending watch was armed on the former back-end. A throttled port needs one on the new
    // back-end, or nothing would resume it.
    if (vcon->watch) {
        g_source_remove(vcon->watch);
        vcon->watch = zyva_chr_fe_add_watch(&vcon->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                            chr_write_unblocked, vcon);
    }
    return 0;
}

// Called through set_status with the machine's running state. Detaching the handlers while it is
// stopped keeps input from reaching guest memory.
void enable_backend(VirtioSerialPort *port, bool enable)
{
    VirtConsole *vcon = VIRTIO_CONSOLE(port);
    if (!zyva_chr_fe_has_chardev(&vcon->chr)) {
        return;
    }
    if (enable) {
        zyva_chr_fe_set_handlers(&vcon->chr, chr_can_read, chr_read,
                                 is_console(port) ? nullptr : chr_event, chr_be_change, vcon,
                                 nullptr, false);
    } else {
        zyva_chr_fe_set_handlers(&vcon->chr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 false);
    }
}

void console_realize(Device *dev, Error **errp)
{
    VirtioSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtConsole *vcon = VIRTIO_CONSOLE(dev);
    if (port->id == 0 && !is_console(port)) {
        error_set_generic(errp, "Port number 0 on virtio-serial devices reserved for "
                                "virtconsole devices for backward compatibility.");
        return;
    }
    // Without a back-end the port is realized but not opened here, so handle_output discards what
    // the guest sends while the port stays closed.
    if (!zyva_chr_fe_has_chardev(&vcon->chr)) {
        return;
    }
    if (is_console(port)) {
        zyva_chr_fe_set_handlers(&vcon->chr, chr_can_read, chr_read, nullptr, chr_be_change, vcon,
                                 nullptr, true);
        virtio_serial_open(port);
    } else {
        zyva_chr_fe_set_handlers(&vcon->chr, chr_can_read, chr_read, chr_event, chr_be_change, vcon,
                                 nullptr, false);
    }
}

void console_unrealize(Device *dev, Error **)
{
    remove_watch(VIRTIO_CONSOLE(dev));
}

const DeviceProperty serial_port_properties[] = {
    DEFINE_PROP_CHR("chardev", VirtConsole, chr),
    DEFINE_PROP_END_OF_LIST(),
};

void serial_port_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioSerialPortClass *k = VIRTIO_SERIAL_PORT_CLASS(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    dc->props = serial_port_properties;
    dc->user_creatable = true;
    k->realize = console_realize;
    k->unrealize = console_unrealize;
    k->set_guest_connected = set_guest_connected;
    k->enable_backend = enable_backend;
    k->guest_writable = guest_writable;
    k->have_data = flush_buf;
}

// Runs on top of the hooks inherited from the parent class, so this flag is the sole difference
// between the two types.
void console_class_init(ObjectClass *klass, void *)
{
    VIRTIO_SERIAL_PORT_CLASS(klass)->is_console = true;
}

const TypeRegistration serial_port_info = {
    .name = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
    .parent = TYPE_VIRTIO_SERIAL_PORT,
    .instance_size = sizeof(VirtConsole),
    .class_init = serial_port_class_init,
};

const TypeRegistration console_info = {
    .name = TYPE_VIRTIO_CONSOLE,
    .parent = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
    .instance_size = sizeof(VirtConsole),
    .class_init = console_class_init,
};

void virtconsole_register_types()
{
    type_register_static(&serial_port_info);
    type_register_static(&console_info);
}

} // namespace

type_init(virtconsole_register_types)
