// The virtio serial device, its port bus and the abstract port.  Control
// messages and queue contents come from the guest: a control element is
// read only as far as its header, and saved positions inside a held
// element are checked before a flush uses them.
#include "util/osdep.h"

#include "hw/virtio/virtio-serial.h"

#include "hw/hotplug.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "monitor/monitor.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_char.h"
#include "block/aio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/timer.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int DATA_QUEUE_SIZE = 128;
constexpr int CONTROL_QUEUE_SIZE = 32;
// Limit for counting the guest's free receive space, so that a long queue need not be walked to
// its end for one answer.
constexpr unsigned GUEST_READY_BYTES = 4096;

// Holds the devices between device_realize and device_unrealize, so that port names can be checked
// across devices and not just within one.
IListHead<VirtioSerial> all_serial_devices;

// Control messages and the configuration space are little-endian.
void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}

// Assembles the value from single bytes, so the host's byte order and the buffer's alignment do
// not matter: 0x34, 0x12 gives 0x1234.
uint16_t get_le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// The upper half is widened to uint32_t before the shift. Left as a promoted int, a half of 0x8000
// or more would shift into the sign bit.
uint32_t get_le32(const uint8_t *p)
{
    return get_le16(p) | uint32_t(get_le16(p + 2)) << 16;
}

VirtioDevice *vdev_of(VirtioSerial *vser)
{
    return &vser->parent_obj;
}

VirtioSerialPortClass *port_class(VirtioSerialPort *port)
{
    return VIRTIO_SERIAL_PORT_GET_CLASS(port);
}

const char *bus_name(VirtioSerial *vser)
{
    return vser->bus.parent_obj.name;
}

// Sees plugged ports only: a port still inside port_realize is not linked yet, so it does not find
// itself there. The id may come straight from the guest or a migration stream, so callers must
// handle nullptr.
VirtioSerialPort *find_port_by_id(VirtioSerial *vser, uint32_t id)
{
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        if (port->id == id) {
            return port;
        }
    }
    return nullptr;
}

// Queues exist for each possible id from device_realize on, so a guest can kick one that has no
// port. That yields nullptr.
VirtioSerialPort *find_port_by_vq(VirtioSerial *vser, VirtQueue *vq)
{
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        if (port->ivq == vq || port->ovq == vq) {
            return port;
        }
    }
    return nullptr;
}

// Ports without a name are skipped, so many unnamed ports can coexist.
VirtioSerialPort *find_port_by_name(const char *name)
{
    for (VirtioSerial *vser = all_serial_devices.first; vser; vser = vser->next.next) {
        for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
            if (port->name && !strcmp(port->name, name)) {
                return port;
            }
        }
    }
    return nullptr;
}

VirtioSerialPort *find_first_connected_console(VirtioSerial *vser)
{
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        if (port_class(port)->is_console && port->host_connected) {
            return port;
        }
    }
    return nullptr;
}

// Tests what the guest accepted, not what was offered. Without the feature there is no control
// traffic to open ports, which set_status and virtio_serial_guest_ready make up for.
bool use_multiport(VirtioSerial *vser)
{
    return virtio_guest_feature_test(vdev_of(vser), VIRTIO_CONSOLE_F_MULTIPORT);
}

// Spreads the bytes over as many guest buffers as needed and returns how many fitted. Ten bytes
// into 4-byte buffers go as 4, 4 and 2; with just two buffers queued the result is 8, and the
// remaining 2 are left to the caller.
size_t write_to_port(VirtioSerialPort *port, const uint8_t *buf, size_t size)
{
    VirtQueue *vq = port->ivq;
    // The queues are bound at plug; a back-end may call in during realize.
    if (!vq || !virtio_queue_ready(vq)) {
        return 0;
    }
    size_t offset = 0;
    while (offset < size) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) {
            break;
        }
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, 0, buf + offset, size - offset);
        offset += len;
        virtqueue_push(vq, elem, unsigned(len));
        g_free(elem);
    }
    // One notification covers the whole batch, instead of interrupting the guest per element.
    virtio_notify(vdev_of(port->vser), vq);
    return offset;
}

// Hands queued buffers back to the guest unread, with a used length of 0, so that a guest writing
// to a closed or absent port gets its buffers back instead of waiting. A queue that is not bound
// yet is skipped.
void discard_vq_data(VirtQueue *vq, VirtioDevice *vdev)
{
    if (!vq || !virtio_queue_ready(vq)) {
        return;
    }
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        virtqueue_push(vq, elem, 0);
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

// Drops the element kept from an interrupted flush. It was already popped, so discard_vq_data
// cannot reach it, and both are needed to empty a port. Clearing the pointer also tells a flush
// further up the stack that its element is gone.
void discard_throttle_data(VirtioSerialPort *port)
{
    if (port->elem) {
        virtqueue_detach(port->ovq, port->elem, 0);
        g_free(port->elem);
        port->elem = nullptr;
    }
}

// Feeds guest output to the port's have_data hook until the queue is empty or the port is
// throttled. An unfinished element stays in port->elem, with iov_idx and iov_offset marking the
// next unread byte, so a later call continues there. At most one element is held per port, and a
// new one is popped only after the last was pushed back.
void do_flush_queued_data(VirtioSerialPort *port, VirtQueue *vq, VirtioDevice *vdev)
{
    VirtioSerialPortClass *vsc = port_class(port);
    while (!port->throttled) {
        if (!port->elem) {
            port->elem =
                static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
            if (!port->elem) {
                break;
            }
            port->iov_idx = 0;
            port->iov_offset = 0;
        }
        for (unsigned i = port->iov_idx; i < port->elem->out_num; i++) {
            const struct iovec &iov = port->elem->out_sg[i];
            size_t buf_size = iov.iov_len - port->iov_offset;
            ssize_t ret =
                vsc->have_data(port, static_cast<const uint8_t *>(iov.iov_base) + port->iov_offset,
                               ssize_t(buf_size));
            // The iov reference points into the element that a close has just freed, so nothing of
            // it may be touched from here on.
            if (!port->elem) {
                // Closed from within have_data.
                return;
            }
            // Saves the position for the next flush. If 60 bytes of a 100-byte buffer were taken,
            // the offset becomes 60 and the next call offers the remaining 40. Adding, not
            // assigning, matters because a resumed buffer can be cut short again: 30 more bytes
            // make it 90.
            if (port->throttled) {
                port->iov_idx = i;
                if (ret > 0) {
                    port->iov_offset += uint64_t(ret);
                }
                break;
            }
            // The saved offset belongs to the first resumed buffer alone; the buffers after it
            // start at 0.
            port->iov_offset = 0;
        }
        // The break above leaves just the inner loop. Stopping here keeps the unfinished element
        // from being pushed and freed.
        if (port->throttled) {
            break;
        }
        // The used length is 0 because the host wrote nothing into these buffers.
        virtqueue_push(vq, port->elem, 0);
        g_free(port->elem);
        port->elem = nullptr;
    }
    virtio_notify(vdev, vq);
}

void flush_queued_data(VirtioSerialPort *port)
{
    if (!virtio_queue_ready(port->ovq)) {
        return;
    }
    do_flush_queued_data(port, port->ovq, vdev_of(port->vser));
}

// Runs from the main loop after virtio_serial_throttle_port lifted the throttle, so output is not
// pushed from inside the caller. If the port was throttled again meanwhile, the flush loop ends at
// once.
void flush_queued_data_bh(void *opaque)
{
    flush_queued_data(static_cast<VirtioSerialPort *>(opaque));
}

// Uses one guest buffer per message. With no buffer queued the message is not kept for later and
// the result is 0. Ports plugged before the guest is listening are still announced, because
// VIRTIO_CONSOLE_DEVICE_READY triggers a PORT_ADD for each plugged port.
size_t send_control_msg(VirtioSerial *vser, const void *buf, size_t len)
{
    VirtQueue *vq = vser->c_ivq;
    if (!virtio_queue_ready(vq)) {
        return 0;
    }
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    if (!elem) {
        return 0;
    }
    iov_from_buf(elem->in_sg, elem->in_num, 0, buf, len);
    virtqueue_push(vq, elem, unsigned(len));
    virtio_notify(vdev_of(vser), vq);
    g_free(elem);
    return len;
}

// Header layout: id in bytes 0 to 3, event in 4 and 5, value in 6 and 7. handle_control_message
// reads the same offsets, so both must change together.
void put_control(uint8_t *msg, uint32_t id, uint16_t event, uint16_t value)
{
    put_le32(msg, id);
    put_le16(msg + 4, event);
    put_le16(msg + 6, value);
}

size_t send_control_event(VirtioSerial *vser, uint32_t port_id, uint16_t event, uint16_t value)
{
    uint8_t msg[VIRTIO_CONSOLE_CONTROL_SIZE];
    put_control(msg, port_id, event, value);
    trace_virtio_serial_send_control_event(port_id, event, value);
    return send_control_msg(vser, msg, sizeof(msg));
}

// Runs the guest's side of the handshake: device ready, then port ready, then port open. A message
// shorter than the header is ignored, and an id without a plugged port is reported and dropped.
void handle_control_message(VirtioSerial *vser, const uint8_t *buf, size_t len)
{
    if (len < VIRTIO_CONSOLE_CONTROL_SIZE) {
        return;
    }
    uint32_t id = get_le32(buf);
    uint16_t event = get_le16(buf + 4);
    uint16_t value = get_le16(buf + 6);
    trace_virtio_serial_handle_control_message(event, value);

    // This event concerns the whole device, so it is handled before the port lookup and its id is
    // not looked at.
    if (event == VIRTIO_CONSOLE_DEVICE_READY) {
        if (!value) {
            error_report("virtio-serial-bus: Guest failure in adding device %s", bus_name(vser));
            return;
        }
        for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_ADD, 1);
        }
        return;
    }

    VirtioSerialPort *port = find_port_by_id(vser, id);
    if (!port) {
        error_report("virtio-serial-bus: Unexpected port id %u for device %s", id, bus_name(vser));
        return;
    }
    trace_virtio_serial_handle_control_message_port(port->id);
    VirtioSerialPortClass *vsc = port_class(port);

    switch (event) {
    case VIRTIO_CONSOLE_PORT_READY:
        if (!value) {
            error_report("virtio-serial-bus: Guest failure in adding port %u for device %s",
                         port->id, bus_name(vser));
            break;
        }
        if (vsc->is_console) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_CONSOLE_PORT, 1);
        }
        // The name follows the header with its terminating zero, so a three-letter name adds 4
        // bytes. It is sent as one message, since each control message takes a single guest
        // buffer.
        if (port->name) {
            size_t name_len = strlen(port->name);
            size_t msg_len = VIRTIO_CONSOLE_CONTROL_SIZE + name_len + 1;
            auto *msg = static_cast<uint8_t *>(g_malloc(msg_len));
            put_control(msg, port->id, VIRTIO_CONSOLE_PORT_NAME, 1);
            memcpy(msg + VIRTIO_CONSOLE_CONTROL_SIZE, port->name, name_len + 1);
            send_control_msg(vser, msg, msg_len);
            g_free(msg);
        }
        // An earlier open may have been announced before the guest knew the port, so the state is
        // repeated once the guest reports the port ready.
        if (port->host_connected) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
        }
        if (vsc->guest_ready) {
            vsc->guest_ready(port);
        }
        break;
    case VIRTIO_CONSOLE_PORT_OPEN:
        // The flag is set before the hook runs, because the hook can make the back-end deliver
        // input, which virtio_serial_write refuses while the guest side is closed.
        port->guest_connected = value != 0;
        if (vsc->set_guest_connected) {
            vsc->set_guest_connected(port, value);
        }
        break;
    default:
        break;
    }
}

// The guest only supplies empty buffers here. send_control_msg fetches them when there is
// something to send, so a kick needs no action.
void control_in(VirtioDevice *, VirtQueue *) {}

void control_out(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        // Only the header is ever read: a chain of many descriptors over
        // the same memory must not make the host copy all of them.
        uint8_t msg[VIRTIO_CONSOLE_CONTROL_SIZE];
        size_t len = iov_to_buf(elem->out_sg, elem->out_num, 0, msg, sizeof(msg));
        handle_control_message(vser, msg, len);
        virtqueue_push(vq, elem, 0);
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

// Entry point for a kick on an output queue. If the host side is closed or no port is plugged, the
// data is thrown away so that the guest does not block.
void handle_output(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    VirtioSerialPort *port = find_port_by_vq(vser, vq);
    if (!port || !port->host_connected) {
        discard_vq_data(vq, vdev);
        return;
    }
    // The buffers stay queued. The bottom half scheduled on unthrottling collects them, so this
    // kick is not lost.
    if (port->throttled) {
        return;
    }
    do_flush_queued_data(port, vq, vdev);
}

void handle_input(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioSerialPort *port = find_port_by_vq(VIRTIO_SERIAL(vdev), vq);
    // The guest also queues receive buffers before it opens the port. Those kicks are ignored,
    // since input would be refused then.
    if (port && port->host_connected && port->guest_connected && port_class(port)->guest_writable) {
        port_class(port)->guest_writable(port);
    }
}

uint64_t get_features(VirtioDevice *vdev, uint64_t requested, Error **)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    uint64_t features = requested | vser->host_features;
    if (vser->max_ports > 1) {
        virtio_feature_add(&features, VIRTIO_CONSOLE_F_MULTIPORT);
    }
    return features;
}

// Bytes outside the port count read as zero. The write at offset 4 stays in bounds even without
// emergency write, when device_realize makes the space end at VIRTIO_SERIAL_CONFIG_EMERG_WR.
void get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    memset(config, 0, vdev->config_len);
    put_le32(config + 4, vser->max_ports);
}

// Emergency write lets a guest print a character without setting up queues. The low byte goes to
// the first open console, so a value of 0x141 prints 0x41. Zero means nothing was written.
void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    // Without the feature the configuration space ends before this field, so the check must
    // precede the read.
    if (!virtio_feature_test(vser->host_features, VIRTIO_CONSOLE_F_EMERG_WRITE)) {
        return;
    }
    uint32_t emerg_wr = get_le32(config + VIRTIO_SERIAL_CONFIG_EMERG_WR);
    if (!emerg_wr) {
        return;
    }
    uint8_t byte = uint8_t(emerg_wr);
    put_le32(vdev->config + VIRTIO_SERIAL_CONFIG_EMERG_WR, 0);
    VirtioSerialPort *port = find_first_connected_console(vser);
    if (port) {
        // The byte goes straight to the hook, bypassing the queue and any element held there. A
        // count of 0 is ignored, so the byte is lost if the back-end is busy.
        port_class(port)->have_data(port, &byte, 1);
    }
}

// Returns the ports to the state before a driver attached. Held elements belong to the old
// driver's queues and must not be flushed later. The hook is called just for ports that were open,
// so a repeated reset does not report a second close.
void guest_reset(VirtioSerial *vser)
{
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        discard_throttle_data(port);
        if (port->guest_connected) {
            port->guest_connected = false;
            VirtioSerialPortClass *vsc = port_class(port);
            if (vsc->set_guest_connected) {
                vsc->set_guest_connected(port, 0);
            }
        }
    }
}

// Tracks the driver's state and the machine's running state. Back-ends are enabled or disabled
// last, once the guest flags are settled.
void set_status(VirtioDevice *vdev, uint8_t status)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    VirtioSerialPort *port0 = find_port_by_id(vser, 0);
    if (port0 && !use_multiport(vser) && (status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        // A single-port guest never opens port 0 through the control queue.
        port0->guest_connected = true;
    }
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        guest_reset(vser);
    }
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        VirtioSerialPortClass *vsc = port_class(port);
        if (vsc->enable_backend) {
            vsc->enable_backend(port, vdev->vm_running);
        }
    }
}

void vser_reset(VirtioDevice *vdev)
{
    guest_reset(VIRTIO_SERIAL(vdev));
}

// Number of 32-bit words in the port bitmap, rounded up: 31 or 32 ports need one word, 33 need
// two.
uint32_t map_words(uint32_t max_ports)
{
    return (max_ports + 31) / 32;
}

// Writes the stream that load_device and fetch_active_ports_list read back field by field, so
// order and widths must stay in step on both sides. The throttle flag is not saved.
void save_device(VirtioDevice *vdev, ZYVAFile *f)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    // The loading side reads these two halves and the port limit but drops the values; they keep
    // the later fields in place.
    zyva_file_put_be16(f, 0);
    zyva_file_put_be16(f, 0);
    zyva_file_put_be32(f, vser->max_ports);
    for (uint32_t i = 0; i < map_words(vser->max_ports); i++) {
        zyva_file_put_be32(f, vser->ports_map[i]);
    }
    uint32_t nr_active_ports = 0;
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        nr_active_ports++;
    }
    zyva_file_put_be32(f, nr_active_ports);
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        zyva_file_put_be32(f, port->id);
        zyva_file_put_byte(f, port->guest_connected);
        zyva_file_put_byte(f, port->host_connected);
        // This flag decides whether the position and the element follow in the stream, so the
        // reader must test it before reading further.
        uint32_t elem_popped = port->elem ? 1 : 0;
        zyva_file_put_be32(f, elem_popped);
        if (elem_popped) {
            zyva_file_put_be32(f, port->iov_idx);
            zyva_file_put_be64(f, port->iov_offset);
            virtqueue_element_save(f, port->elem);
        }
    }
}

// May be called with nothing pending. The timer goes first, because its callback uses the record
// freed here.
void free_post_load(VirtioSerial *vser)
{
    VirtioSerialPostLoad *pl = vser->post_load;
    if (!pl) {
        return;
    }
    g_free(pl->connected);
    timer_del(pl->timer);
    timer_free(pl->timer);
    g_free(pl);
    vser->post_load = nullptr;
}

// Finishes a migration after the load itself is over. Sending control events and calling hooks
// touches queues and back-ends, which is left until the whole state has been read.
void post_load_timer_cb(void *opaque)
{
    VirtioSerial *vser = static_cast<VirtioSerial *>(opaque);
    VirtioSerialPostLoad *pl = vser->post_load;
    if (!pl) {
        return;
    }
    for (uint32_t i = 0; i < pl->nr_active_ports; i++) {
        VirtioSerialPort *port = pl->connected[i].port;
        bool host_connected = pl->connected[i].host_connected;
        // The guest still believes what the source host told it. A message is sent only if this
        // host's back-end state differs, for example open there and closed here.
        if (host_connected != port->host_connected) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, port->host_connected);
        }
        VirtioSerialPortClass *vsc = port_class(port);
        if (vsc->set_guest_connected) {
            vsc->set_guest_connected(port, port->guest_connected);
        }
    }
    free_post_load(vser);
}

uint32_t plugged_ports(VirtioSerial *vser)
{
    uint32_t n = 0;
    for (VirtioSerialPort *port = vser->ports.first; port; port = port->next.next) {
        n++;
    }
    return n;
}

// Restores per-port state and leaves a record for post_load_timer_cb. On failure the record stays
// allocated with its timer unarmed; the next load or device_unrealize frees it.
int fetch_active_ports_list(ZYVAFile *f, VirtioSerial *vser, uint32_t nr_active_ports)
{
    // The record is sized from the stream: never beyond what is plugged.
    if (nr_active_ports > plugged_ports(vser)) {
        return -EINVAL;
    }
    // A second load may arrive before the first one's timer has run, and the old record would
    // otherwise leak with its timer still armed.
    free_post_load(vser);
    auto *pl = g_new0(VirtioSerialPostLoad, 1);
    vser->post_load = pl;
    pl->timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, post_load_timer_cb, vser);
    pl->connected = g_new0(VirtioSerialPortLoad, nr_active_ports);
    pl->nr_active_ports = nr_active_ports;
    VirtioDevice *vdev = vdev_of(vser);
    for (uint32_t i = 0; i < nr_active_ports; i++) {
        uint32_t id = zyva_file_get_be32(f);
        VirtioSerialPort *port = find_port_by_id(vser, id);
        if (!port) {
            return -EINVAL;
        }
        port->guest_connected = zyva_file_get_byte(f) != 0;
        pl->connected[i].port = port;
        // The source's state is recorded and not applied to the port, whose own flag reflects the
        // back-end on this host.
        pl->connected[i].host_connected = zyva_file_get_byte(f);
        uint32_t elem_popped = zyva_file_get_be32(f);
        if (!elem_popped) {
            continue;
        }
        uint32_t iov_idx = zyva_file_get_be32(f);
        uint64_t iov_offset = zyva_file_get_be64(f);
        auto *elem = static_cast<VirtQueueElement *>(
            virtqueue_element_load(vdev, f, sizeof(VirtQueueElement)));
        if (!elem) {
            return -EINVAL;
        }
        // The flush resumes at this position: it must lie inside the element.
        if (iov_idx >= elem->out_num || iov_offset > elem->out_sg[iov_idx].iov_len) {
            error_report("virtio-serial-bus: saved position %u+%llu outside the held element",
                         iov_idx, static_cast<unsigned long long>(iov_offset));
            // The port does not own the element yet, so it has to be released here.
            virtqueue_detach(port->ovq, elem, 0);
            g_free(elem);
            return -EINVAL;
        }
        // An id repeated in the stream, or a port that already holds an element, would otherwise
        // leak the earlier one.
        discard_throttle_data(port);
        port->elem = elem;
        port->iov_idx = iov_idx;
        port->iov_offset = iov_offset;
        // Schedules a flush of the restored element without relying on a new kick from the guest.
        // If this back-end is busy too, the hook throttles the port again.
        virtio_serial_throttle_port(port, false);
    }
    // The deadline of 1 ns has practically passed already, so the callback runs when timers are
    // next processed, not within the load.
    timer_mod(pl->timer, 1);
    return 0;
}

int load_device(VirtioDevice *vdev, ZYVAFile *f, int)
{
    VirtioSerial *vser = VIRTIO_SERIAL(vdev);
    zyva_file_get_be16(f);
    zyva_file_get_be16(f);
    zyva_file_get_be32(f);
    // The port ids must match the source exactly, because the guest keeps using the queues it
    // knows. Any difference rejects the stream.
    for (uint32_t i = 0; i < map_words(vser->max_ports); i++) {
        if (zyva_file_get_be32(f) != vser->ports_map[i]) {
            return -EINVAL;
        }
    }
    uint32_t nr_active_ports = zyva_file_get_be32(f);
    if (!nr_active_ports) {
        return 0;
    }
    return fetch_active_ports_list(f, vser, nr_active_ports);
}

// ---- Ports ----

uint32_t find_free_port_id(VirtioSerial *vser)
{
    // Takes the lowest clear bit. Bit 0 is set in device_realize and stays set, so an id found
    // here is never 0.
    for (uint32_t i = 0; i < map_words(vser->max_ports); i++) {
        uint32_t map = vser->ports_map[i];
        for (uint32_t bit = 0; bit < 32; bit++) {
            uint32_t id = i * 32 + bit;
            // Bits past the limit in the last word are clear but name no port. With 31 ports, id
            // 31 ends the search.
            if (id >= vser->max_ports) {
                return VIRTIO_SERIAL_PORT_AUTO;
            }
            if (!(map & (1u << bit))) {
                return id;
            }
        }
    }
    return VIRTIO_SERIAL_PORT_AUTO;
}

// The caller must pass an id below max_ports, as nothing is checked here. Id 35 sets bit 3 of word
// 1.
void mark_port_added(VirtioSerial *vser, uint32_t id)
{
    vser->ports_map[id / 32] |= 1u << (id % 32);
}

void remove_port(VirtioSerial *vser, uint32_t id)
{
    // Id 0 stays reserved for a console port.
    if (id) {
        vser->ports_map[id / 32] &= ~(1u << (id % 32));
    }
    VirtioSerialPort *port = find_port_by_id(vser, id);
    if (port) {
        // The port is about to be unlinked, so its held element and queued output are given up
        // while it still can be found.
        discard_throttle_data(port);
        discard_vq_data(port->ovq, vdev_of(vser));
    }
    send_control_event(vser, id, VIRTIO_CONSOLE_PORT_REMOVE, 1);
}

// Checks the id and name, assigns a free id if none was given, then lets the subclass attach its
// back-end. The port is not in the device's list yet and its queues are unset; port_plug does both
// afterwards.
void port_realize(Device *dev, Error **errp)
{
    VirtioSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtioSerialPortClass *vsc = port_class(port);
    VirtioSerialBus *bus = VIRTIO_SERIAL_BUS(zdev_get_parent_bus(dev));
    g_assert(vsc->have_data);
    port->vser = bus->vser;
    VirtioSerial *vser = port->vser;
    if (!port->bh) {
        port->bh = main_bh_new(flush_queued_data_bh, port);
    }
    // The first console without an explicit number gets id 0. Later consoles and plain ports are
    // numbered from the bitmap.
    bool plugging_port0 = vsc->is_console && !find_port_by_id(vser, 0);
    if (find_port_by_id(vser, port->id)) {
        error_set_generic(errp, "virtio-serial-bus: A port already exists at id %u", port->id);
        return;
    }
    if (port->name && find_port_by_name(port->name)) {
        error_set_generic(errp, "virtio-serial-bus: A port already exists by name %s", port->name);
        return;
    }
    if (port->id == VIRTIO_SERIAL_PORT_AUTO) {
        port->id = plugging_port0 ? 0 : find_free_port_id(vser);
        if (port->id == VIRTIO_SERIAL_PORT_AUTO) {
            error_set_generic(errp,
                              "virtio-serial-bus: Maximum port limit for this device reached");
            return;
        }
    }
    // Ids index the queue arrays and the bitmap, so this bound protects port_plug. An explicit
    // "nr" arrives here without passing through the search above.
    if (port->id >= vser->max_ports) {
        error_set_generic(errp,
                          "virtio-serial-bus: Out-of-range port id specified, max. allowed: %u",
                          vser->max_ports - 1);
        return;
    }
    // A local error object is used because the caller may pass a null errp, which would hide the
    // failure.
    Error *err = nullptr;
    vsc->realize(dev, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    port->elem = nullptr;
}

// The bottom half goes first, as its argument is this port. Removal needs the port still linked,
// because remove_port looks it up by id, and the subclass cleans up last.
void port_unrealize(Device *dev, Error **errp)
{
    VirtioSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtioSerialPortClass *vsc = port_class(port);
    VirtioSerial *vser = port->vser;
    if (port->bh) {
        bh_delete(port->bh);
        port->bh = nullptr;
    }
    // A port that was realized but not plugged has no queues or list entry to give up.
    if (ilist_is_linked<&VirtioSerialPort::next>(port)) {
        remove_port(vser, port->id);
        ilist_remove<&VirtioSerialPort::next>(port);
    }
    if (vsc->unrealize) {
        vsc->unrealize(dev, errp);
    }
}

void port_plug(HotplugHandler *, Device *dev, Error **)
{
    VirtioSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtioSerial *vser = port->vser;
    ilist_insert_tail<&VirtioSerialPort::next>(&vser->ports, port);
    // Binding the queues makes the port reachable for kicks, since find_port_by_vq compares these
    // pointers. The id was checked against max_ports in port_realize.
    port->ivq = vser->ivqs[port->id];
    port->ovq = vser->ovqs[port->id];
    mark_port_added(vser, port->id);
    send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_ADD, 1);
    virtio_notify_config_change(vdev_of(vser));
}

void bus_dev_print(Monitor *mon, Device *dev, int indent)
{
    VirtioSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    monitor_printf(mon, "%*sport %d, guest %s, host %s, throttle %s\n", indent, "", port->id,
                   port->guest_connected ? "on" : "off", port->host_connected ? "on" : "off",
                   port->throttled ? "on" : "off");
}

// ---- Device ----

void device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioSerial *vser = VIRTIO_SERIAL(dev);
    if (!vser->max_ports) {
        error_set_generic(errp, "Maximum number of serial ports not specified");
        return;
    }
    if (vser->max_ports > VIRTIO_SERIAL_MAX_PORTS) {
        error_set_generic(errp, "maximum ports supported: %u", VIRTIO_SERIAL_MAX_PORTS);
        return;
    }
    // Emergency write adds a field at the end of the configuration space, so the size depends on
    // this property.
    bool emerg = virtio_feature_test(vser->host_features, VIRTIO_CONSOLE_F_EMERG_WRITE);
    virtio_init(vdev, "virtio-serial", VIRTIO_ID_CONSOLE,
                emerg ? VIRTIO_SERIAL_CONFIG_SIZE : VIRTIO_SERIAL_CONFIG_EMERG_WR);
    zbus_init(&vser->bus, sizeof(vser->bus), TYPE_VIRTIO_SERIAL_BUS, dev, vdev->bus_name);
    zbus_set_hotplug_handler(&vser->bus.parent_obj, OBJECT(vser), &error_abort);
    vser->bus.vser = vser;
    vser->bus.max_nr_ports = vser->max_ports;
    vser->ports.first = nullptr;

    vser->ivqs = g_new0(VirtQueue *, vser->max_ports);
    vser->ovqs = g_new0(VirtQueue *, vser->max_ports);
    // The order of these calls fixes the queue numbers the guest uses. Port 0 has queues 0 and 1,
    // control has 2 and 3, and port n from 1 up has 2n + 2 and 2n + 3, so port 1 uses 4 and 5.
    vser->ivqs[0] = virtio_queue_add(vdev, DATA_QUEUE_SIZE, handle_input);
    vser->ovqs[0] = virtio_queue_add(vdev, DATA_QUEUE_SIZE, handle_output);
    vser->c_ivq = virtio_queue_add(vdev, CONTROL_QUEUE_SIZE, control_in);
    vser->c_ovq = virtio_queue_add(vdev, CONTROL_QUEUE_SIZE, control_out);
    for (uint32_t i = 1; i < vser->max_ports; i++) {
        vser->ivqs[i] = virtio_queue_add(vdev, DATA_QUEUE_SIZE, handle_input);
        vser->ovqs[i] = virtio_queue_add(vdev, DATA_QUEUE_SIZE, handle_output);
    }
    vser->ports_map = g_new0(uint32_t, map_words(vser->max_ports));
    // Keeps id 0 out of automatic numbering, so that it is left for a console.
    mark_port_added(vser, 0);
    vser->post_load = nullptr;
    ilist_insert_head<&VirtioSerial::next>(&all_serial_devices, vser);
}

void device_unrealize(Device *dev, Error **)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioSerial *vser = VIRTIO_SERIAL(dev);
    ilist_remove<&VirtioSerial::next>(vser);
    // Queues are deleted before the arrays that point to them are freed.
    for (int i = virtio_count_queues(vdev) - 1; i >= 0; i--) {
        virtio_queue_del(vdev, i);
    }
    g_free(vser->ivqs);
    g_free(vser->ovqs);
    g_free(vser->ports_map);
    vser->ivqs = vser->ovqs = nullptr;
    vser->ports_map = nullptr;
    free_post_load(vser);
    zbus_set_hotplug_handler(&vser->bus.parent_obj, nullptr, &error_abort);
    virtio_cleanup(vdev);
}

const VMStateField virtio_serial_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_console = {
    .name = "virtio-console",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = virtio_serial_fields,
};

// The default of 31 keeps the port bitmap within a single word.
const DeviceProperty virtio_serial_properties[] = {
    DEFINE_PROP_UINT32("max_ports", VirtioSerial, max_ports, 31),
    DEFINE_PROP_BIT64("emergency-write", VirtioSerial, host_features, VIRTIO_CONSOLE_F_EMERG_WRITE,
                      true),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty port_properties[] = {
    DEFINE_PROP_UINT32("nr", VirtioSerialPort, id, VIRTIO_SERIAL_PORT_AUTO),
    DEFINE_PROP_STRING("name", VirtioSerialPort, name),
    DEFINE_PROP_END_OF_LIST(),
};

void bus_class_init(ObjectClass *klass, void *)
{
    BusClass *k = BUS_CLASS(klass);
    k->print_dev = bus_dev_print;
}

void port_class_init(ObjectClass *klass, void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    k->bus_type = TYPE_VIRTIO_SERIAL_BUS;
    k->realize = port_realize;
    k->unrealize = port_unrealize;
    k->props = port_properties;
}

void device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    // Class initialization runs once, before the first device can be realized, so no linked device
    // is lost.
    all_serial_devices.first = nullptr;
    dc->props = virtio_serial_properties;
    dc->vmsd = &vmstate_virtio_console;
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_features = get_features;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->set_status = set_status;
    vdc->reset = vser_reset;
    vdc->save = save_device;
    vdc->load = load_device;
    hc->plug = port_plug;
    hc->unplug = zdev_simple_device_unplug_cb;
}

const TypeRegistration bus_info = {
    .name = TYPE_VIRTIO_SERIAL_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(VirtioSerialBus),
    .class_init = bus_class_init,
};

// Subclasses must supply have_data, which is asserted, and realize, which is called untested. The
// other hooks are optional and are checked before use.
const TypeRegistration port_info = {
    .name = TYPE_VIRTIO_SERIAL_PORT,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(VirtioSerialPort),
    .abstract = true,
    .class_size = sizeof(VirtioSerialPortClass),
    .class_init = port_class_init,
};

// The device is the hotplug handler of its own bus, which is how port_plug gets called. The empty
// entry ends the list.
const InterfaceRegistration device_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {},
};

const TypeRegistration device_info = {
    .name = TYPE_VIRTIO_SERIAL,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioSerial),
    .class_init = device_class_init,
    .interfaces = device_interfaces,
};

void virtio_serial_register_types()
{
    type_register_static(&bus_info);
    type_register_static(&port_info);
    type_register_static(&device_info);
}

} // namespace

type_init(virtio_serial_register_types)

    int virtio_serial_open(VirtioSerialPort *port)
{
    // Opening twice is harmless: the guest is told just on the change from closed to open.
    if (port->host_connected) {
        return 0;
    }
    port->host_connected = true;
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
    return 0;
}

// Closes the host side and throws away pending output. It can run from within have_data during a
// flush, which notices by its held element being gone.
int virtio_serial_close(VirtioSerialPort *port)
{
    // Cleared before the queue is emptied, so a kick from here on is discarded in handle_output
    // instead of reaching the back-end.
    port->host_connected = false;
    // Unthrottled so that, when the port opens again, the guest's data
    // flows at once.
    port->throttled = false;
    discard_throttle_data(port);
    discard_vq_data(port->ovq, vdev_of(port->vser));
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 0);
    return 0;
}

// Returns 0 while either side is closed. A positive result may be less than size, and the rest is
// not stored.
ssize_t virtio_serial_write(VirtioSerialPort *port, const uint8_t *buf, size_t size)
{
    if (!port || !port->host_connected || !port->guest_connected) {
        return 0;
    }
    return ssize_t(write_to_port(port, buf, size));
}

// Tells a back-end how many bytes it may deliver now. The result is 0 until the port is plugged,
// the queue is set up, the driver is running and buffers are waiting.
size_t virtio_serial_guest_ready(VirtioSerialPort *port)
{
    VirtioDevice *vdev = vdev_of(port->vser);
    VirtQueue *vq = port->ivq;
    if (!vq || !virtio_queue_ready(vq) || !(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) ||
        virtqueue_is_empty(vq)) {
        return 0;
    }
    // A guest without multiport sends no open message, so its connection flag is not required
    // here.
    if (use_multiport(port->vser) && !port->guest_connected) {
        return 0;
    }
    unsigned bytes = 0;
    virtqueue_count_avail_bytes(vq, &bytes, nullptr, GUEST_READY_BYTES, 0);
    return bytes;
}

// Throttling only sets the flag, which the flush loop tests between buffers. Unthrottling also
// schedules the bottom half, because the guest has already kicked for the waiting data and may not
// do so again.
void virtio_serial_throttle_port(VirtioSerialPort *port, bool throttle)
{
    if (!port) {
        return;
    }
    trace_virtio_serial_throttle_port(port->id, throttle);
    port->throttled = throttle;
    if (!throttle) {
        bh_schedule(port->bh);
    }
}
