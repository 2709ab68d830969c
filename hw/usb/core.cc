// The USB core (include/hw/usb/usb.h): attach, detach and reset, packet
// submission, queueing and completion, and the default control pipe.
//
// A packet moves undef/complete/canceled -> setup (usb_packet_setup) ->
// complete (answered at once), async (the device holds it), or queued
// (behind an earlier packet of the same endpoint).  Completing the head of
// an endpoint queue drains the packets behind it in order; after an error
// the queued ones go back to the controller as USB_RET_REMOVE_FROM_QUEUE.
#include "util/osdep.h"

#include "hw/usb/usb.h"

#include <algorithm>
#include <cstdio>

#include "trace/trace-hw_usb.h"

namespace {

// Passes packets from a host controller to a device's class hooks and keeps each endpoint's
// packets in order while the device works. A controller calls usb_packet_setup, usb_packet_addbuf
// and then usb_handle_packet; process_one sends endpoint 0 to the control state machine and other
// endpoints to handle_data. The control stages share setup_buf, setup_len, setup_index,
// setup_state and data_buf in the device, so a device runs one control transfer at a time. Late
// answers come back through usb_packet_complete, or through usb_generic_async_ctrl_complete for
// control requests. A device must be attached and reset before it can take packets.
const char *const packet_state_names[] = {"undef", "setup",    "queued",
                                          "async", "complete", "canceled"};

USBBus *endpoint_bus(USBEndpoint *ep)
{
    return usb_bus_from_device(ep->dev);
}

// Which bus, port and endpoint a packet belongs to, for trace lines.
void packet_where(USBPacket *p, int *bus, const char **port, int *ep)
{
    *bus = -1;
    *port = "";
    *ep = -1;
    // A packet without an endpoint or device keeps the -1 and empty-path defaults, so its state
    // changes can still be traced.
    if (p->ep && p->ep->dev) {
        USBBus *b = endpoint_bus(p->ep);
        *bus = b ? b->busnr : -1;
        *port = p->ep->dev->port ? p->ep->dev->port->path : "";
        *ep = p->ep->nr;
    }
}

// Setup stage of a control transfer. A device-to-host request runs its handler here, so the data
// is ready for the IN tokens; a host-to-device request is only recorded and runs later in
// do_token_in.
void do_token_setup(USBDevice *s, USBPacket *p)
{
    // A setup packet is exactly 8 bytes; another size would leave setup_buf partly filled or cut
    // short.
    if (p->iov.size != 8) {
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, s->setup_buf, 8);
    s->setup_index = 0;
    // usb_packet_copy has moved the count to 8. It goes back to 0 because the handler reports its
    // own data length there.
    p->actual_length = 0;
    // The length is little endian in bytes 6 and 7: 0x12, 0x00 gives 18.
    s->setup_len = (s->setup_buf[7] << 8) | s->setup_buf[6];
    // Later stages copy up to setup_len bytes to or from data_buf, so a larger request must be
    // refused before the state moves on.
    if (s->setup_len > int32_t(sizeof(s->data_buf))) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%d > %zu)\n",
                s->setup_len, sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }

    // The request type goes in the high byte, so bytes 0x80, 0x06 give 0x8006, the form that
    // handlers switch on. The value and index fields are little endian.
    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = (s->setup_buf[3] << 8) | s->setup_buf[2];
    int index = (s->setup_buf[5] << 8) | s->setup_buf[4];

    if (s->setup_buf[0] & USB_DIR_IN) {
        usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
        // Tells usb_generic_async_ctrl_complete that the setup stage is still open and that it has
        // to do the steps below later.
        if (p->status == USB_RET_ASYNC) {
            s->setup_state = SETUP_STATE_SETUP;
        }
        if (p->status != USB_RET_SUCCESS) {
            return;
        }
        // The host may ask for more than there is. With 255 asked and 18 supplied, setup_len
        // becomes 18, so the data stage ends after 18 bytes.
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = SETUP_STATE_DATA;
    } else {
        // Without data there is no data stage, and the next token is the status stage.
        s->setup_state = s->setup_len == 0 ? SETUP_STATE_ACK : SETUP_STATE_DATA;
    }
    // For the setup packet itself the host sees its 8 bytes as transferred, not the length the
    // handler reported.
    p->actual_length = 8;
}

// An IN token either carries data of a device-to-host request or is the status stage of a
// host-to-device request.
void do_token_in(USBDevice *s, USBPacket *p)
{
    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = (s->setup_buf[3] << 8) | s->setup_buf[2];
    int index = (s->setup_buf[5] << 8) | s->setup_buf[4];

    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        // The host-to-device handler runs only now, when data_buf holds the whole data stage.
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
            // The state stays at ACK, from which usb_generic_async_ctrl_complete ends the
            // transfer.
            if (p->status == USB_RET_ASYNC) {
                return;
            }
            s->setup_state = SETUP_STATE_IDLE;
            p->actual_length = 0;
        }
        break;
    case SETUP_STATE_DATA:
        if (s->setup_buf[0] & USB_DIR_IN) {
            // Each token takes the next slice. With setup_len 18 and 8-byte packets the slices are
            // 8, 8 and 2, and setup_index goes 8, 16, 18 before the state becomes ACK.
            int len = s->setup_len - s->setup_index;
            len = std::min<int>(len, int(p->iov.size));
            usb_packet_copy(p, s->data_buf + s->setup_index, size_t(len));
            s->setup_index += len;
            if (s->setup_index >= s->setup_len) {
                s->setup_state = SETUP_STATE_ACK;
            }
            return;
        }
        // An IN token in the data stage of a host-to-device request has the wrong direction, so
        // the transfer is dropped and the host must start again with a setup packet.
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

// Mirror of do_token_in: an OUT token brings data for a host-to-device request or closes a
// device-to-host one.
void do_token_out(USBDevice *s, USBPacket *p)
{
    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        // The data has already been delivered, so the status stage just returns the state machine
        // to idle.
        if (s->setup_buf[0] & USB_DIR_IN) {
            s->setup_state = SETUP_STATE_IDLE;
        }
        // A host-to-device request ignores extra data here.
        break;
    case SETUP_STATE_DATA:
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            // Data is only gathered in data_buf here. Bytes beyond setup_len are not copied, which
            // keeps setup_index within the length checked at setup.
            int len = s->setup_len - s->setup_index;
            len = std::min<int>(len, int(p->iov.size));
            usb_packet_copy(p, s->data_buf + s->setup_index, size_t(len));
            s->setup_index += len;
            if (s->setup_index >= s->setup_len) {
                s->setup_state = SETUP_STATE_ACK;
            }
            return;
        }
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

// Runs a whole control transfer from one packet, for controllers that pass the 8 setup bytes in
// p->parameter and the data in the packet's own buffer.
void do_parameter(USBDevice *s, USBPacket *p)
{
    for (int i = 0; i < 8; i++) {
        // The lowest byte comes first. For example, 0x0012000001000680 gives request 0x8006, value
        // 0x0100, index 0 and length 18.
        s->setup_buf[i] = uint8_t(p->parameter >> (i * 8));
    }
    s->setup_state = SETUP_STATE_PARAM;
    s->setup_len = (s->setup_buf[7] << 8) | s->setup_buf[6];
    s->setup_index = 0;

    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = (s->setup_buf[3] << 8) | s->setup_buf[2];
    int index = (s->setup_buf[5] << 8) | s->setup_buf[4];

    if (s->setup_len > int32_t(sizeof(s->data_buf))) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%d > %zu)\n",
                s->setup_len, sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }
    // Host data must be in data_buf before the handler runs, as there is no separate data stage on
    // this path.
    if (p->pid == USB_TOKEN_OUT) {
        usb_packet_copy(p, s->data_buf, size_t(s->setup_len));
    }
    usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
    if (p->status == USB_RET_ASYNC) {
        return;
    }
    // A handler that produced less than asked shortens the transfer. After an OUT copy
    // actual_length already equals setup_len, unless the handler changes it.
    if (p->actual_length < s->setup_len) {
        s->setup_len = p->actual_length;
    }
    if (p->pid == USB_TOKEN_IN) {
        // The handler left its data length here, but usb_packet_copy uses the field as its write
        // offset, so it must restart at 0.
        p->actual_length = 0;
        usb_packet_copy(p, s->data_buf, size_t(s->setup_len));
    }
}

// Gives the packet to the device once. The result is left in p->status, and the caller decides on
// the packet's state and queue.
void process_one(USBPacket *p)
{
    USBDevice *dev = p->ep->dev;
    // Handlers expect success by default; they set their own status.
    p->status = USB_RET_SUCCESS;
    if (p->ep->nr == 0) {
        // usb_packet_setup clears the parameter, so a nonzero value means that the controller
        // chose the single-packet form. Otherwise the token type selects the stage.
        if (p->parameter) {
            do_parameter(dev, p);
            return;
        }
        switch (p->pid) {
        case USB_TOKEN_SETUP:
            do_token_setup(dev, p);
            break;
        case USB_TOKEN_IN:
            do_token_in(dev, p);
            break;
        case USB_TOKEN_OUT:
            do_token_out(dev, p);
            break;
        default:
            p->status = USB_RET_STALL;
        }
        return;
    }
    usb_device_handle_data(dev, p);
}

// Parks a packet at the tail of its endpoint queue. The ASYNC status tells the controller that the
// answer will come through its complete callback.
void queue_one(USBPacket *p)
{
    usb_packet_set_state(p, USB_PACKET_QUEUED);
    itailq_insert_tail<&USBPacket::queue>(&p->ep->queue, p);
    p->status = USB_RET_ASYNC;
}

// A wrong state here is a programming error, and g_error ends the process after
// usb_packet_check_state has traced the details.
void check_state(USBPacket *p, USBPacketState expected)
{
    if (!usb_packet_check_state(p, expected)) {
        g_error("usb packet state check failed");
    }
}

USBDeviceClass *usb_class(USBDevice *dev)
{
    return USB_DEVICE_GET_CLASS(dev);
}

} // namespace

// ---- Attach, detach, reset, wakeup ----

void usb_attach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->attached);
    assert(dev->state == USB_STATE_NOTATTACHED);

    // The fastest speed both sides support.
    for (int speed = USB_SPEED_SUPER; speed >= USB_SPEED_LOW; speed--) {
        // The scan runs from fast to slow and stops at the first common bit. If both masks hold
        // full and high, high wins; with no common bit dev->speed keeps its old value.
        if (dev->speedmask & port->speedmask & (1 << speed)) {
            dev->speed = speed;
            break;
        }
    }
    // The port callback runs after the speed is chosen, so it can read dev->speed, and before the
    // device hook is told.
    port->ops->attach(port);
    dev->state = USB_STATE_ATTACHED;
    usb_device_handle_attach(dev);
}

void usb_detach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->state != USB_STATE_NOTATTACHED);
    // The port callback still sees the device in its old state; the state is cleared afterwards.
    // dev->attached is left alone, so usb_attach can follow at once.
    port->ops->detach(port);
    dev->state = USB_STATE_NOTATTACHED;
}

// Detaching first is required because usb_attach asserts the not-attached state. The final device
// reset moves the state on to default, which usb_handle_packet insists on.
void usb_port_reset(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    usb_detach(port);
    usb_attach(port);
    usb_device_reset(dev);
}

void usb_device_reset(USBDevice *dev)
{
    if (dev == nullptr || !dev->attached) {
        return;
    }
    // A reset returns the device to address 0 with wakeup disabled, before the class hook resets
    // the model's own state.
    dev->remote_wakeup = 0;
    dev->addr = 0;
    dev->state = USB_STATE_DEFAULT;
    usb_device_handle_reset(dev);
}

void usb_wakeup(USBEndpoint *ep, unsigned int stream)
{
    USBDevice *dev = ep->dev;
    // Before machine creation is done every device is reset anyway.
    if (!zdev_machine_creation_is_done()) {
        return;
    }
    // The remote_wakeup flag set by the host guards only the port callback. The bus callback below
    // runs regardless, so a controller can look at the endpoint again.
    if (dev->remote_wakeup && dev->port && dev->port->ops->wakeup) {
        dev->port->ops->wakeup(dev->port);
    }
    USBBus *bus = usb_bus_from_device(dev);
    if (bus && bus->ops && bus->ops->wakeup_endpoint) {
        bus->ops->wakeup_endpoint(bus, ep, stream);
    }
}

USBDevice *usb_find_device(USBPort *port, uint8_t addr)
{
    USBDevice *dev = port->dev;
    // A device that has not been reset since attach does not answer to an address.
    if (dev == nullptr || !dev->attached || dev->state != USB_STATE_DEFAULT) {
        return nullptr;
    }
    if (dev->addr == addr) {
        return dev;
    }
    // No direct match, so the class hook may look for the address among devices it knows; without
    // a hook the result is null.
    return usb_device_find_device(dev, addr);
}

// ---- Packets ----

const char *usb_packet_state_name(USBPacketState state)
{
    // The table order must match USBPacketState. The unsigned cast makes a negative value large,
    // so it also falls through to INVALID.
    if (unsigned(state) < ARRAY_SIZE(packet_state_names)) {
        return packet_state_names[state];
    }
    return "INVALID";
}

bool usb_packet_check_state(USBPacket *p, USBPacketState expected)
{
    if (p->state == expected) {
        return true;
    }
    int bus;
    const char *port;
    int ep;
    packet_where(p, &bus, &port, &ep);
    trace_usb_packet_state_fault(bus, port, ep, p, usb_packet_state_name(p->state),
                                 usb_packet_state_name(expected));
    return false;
}

void usb_packet_set_state(USBPacket *p, USBPacketState state)
{
    int bus;
    const char *port;
    int ep;
    packet_where(p, &bus, &port, &ep);
    trace_usb_packet_state_change(bus, port, ep, p, usb_packet_state_name(p->state),
                                  usb_packet_state_name(state));
    p->state = state;
}

void usb_packet_init(USBPacket *p)
{
    zyva_iovec_init(&p->iov, 1);
}

// Prepares a packet for use or reuse. It must not be in flight, and usb_packet_init must have run.
// Buffers and the parameter are cleared, so both have to be set after this call.
void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id,
                      bool short_not_ok, bool int_req)
{
    assert(!usb_packet_is_inflight(p));
    assert(p->iov.iov != nullptr);
    p->id = id;
    p->pid = pid;
    p->ep = ep;
    p->stream = stream;
    p->status = USB_RET_SUCCESS;
    p->actual_length = 0;
    p->parameter = 0;
    p->short_not_ok = short_not_ok;
    p->int_req = int_req;
    p->combined = nullptr;
    zyva_iovec_reset(&p->iov);
    usb_packet_set_state(p, USB_PACKET_SETUP);
}

void usb_packet_addbuf(USBPacket *p, void *ptr, size_t len)
{
    zyva_iovec_add(&p->iov, ptr, len);
}

// Entry point for controllers. On return p->status holds the final answer, or ASYNC if the packet
// was kept; a null device gives NODEV without touching the packet's state.
void usb_handle_packet(USBDevice *dev, USBPacket *p)
{
    if (dev == nullptr) {
        p->status = USB_RET_NODEV;
        return;
    }
    assert(dev == p->ep->dev);
    assert(dev->state == USB_STATE_DEFAULT);
    check_state(p, USB_PACKET_SETUP);
    assert(p->ep != nullptr);

    // A new packet clears a halt.
    if (p->ep->halted) {
        // An endpoint halts on error and its queue is drained then, so no older packet may be left
        // when a new one lifts the halt.
        assert(itailq_empty(&p->ep->queue));
        p->ep->halted = false;
    }

    // Behind a waiting packet a new one must queue to keep the order. Pipelined endpoints and
    // stream packets go to the device at once even if others are pending.
    if (itailq_empty(&p->ep->queue) || p->ep->pipeline || p->stream) {
        process_one(p);
        if (p->status == USB_RET_ASYNC) {
            // Isochronous and (for emulated devices) interrupt packets are
            // answered at once.
            assert(p->ep->type != USB_ENDPOINT_XFER_ISOC);
            assert(p->ep->type != USB_ENDPOINT_XFER_INT ||
                   (dev->flags & (1u << USB_DEV_FLAG_IS_HOST)));
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            // A packet held by the device stays on the queue too, so later ones line up behind it
            // and usb_ep_find_packet_by_id can find it.
            itailq_insert_tail<&USBPacket::queue>(&p->ep->queue, p);
        } else if (p->status == USB_RET_ADD_TO_QUEUE) {
            queue_one(p);
        } else {
            // Answered at once.
            if (p->stream == 0 && p->ep->pipeline) {
                // On a pipelined endpoint an immediate answer would overtake packets still
                // pending, so it is allowed only with an empty queue.
                assert(itailq_empty(&p->ep->queue));
            }
            // A NAK leaves the packet in the setup state, so the controller can submit it again
            // without another usb_packet_setup.
            if (p->status != USB_RET_NAK) {
                usb_packet_set_state(p, USB_PACKET_COMPLETE);
            }
        }
    } else {
        queue_one(p);
    }
}

// Finishes one packet and reports it to the port. Outside streams it must be the queue head, and
// its status must be final, so neither ASYNC nor NAK.
void usb_packet_complete_one(USBDevice *dev, USBPacket *p)
{
    USBEndpoint *ep = p->ep;
    assert(p->stream || ep->queue.first == p);
    assert(p->status != USB_RET_ASYNC && p->status != USB_RET_NAK);

    // A short transfer halts the endpoint if the controller asked for that: 100 bytes in a
    // 512-byte buffer with short_not_ok set counts like an error here.
    if (p->status != USB_RET_SUCCESS ||
        (p->short_not_ok && size_t(p->actual_length) < p->iov.size)) {
        ep->halted = true;
    }
    usb_packet_set_state(p, USB_PACKET_COMPLETE);
    // The packet is unlinked before the callback, so the controller gets a packet that is no
    // longer on the queue.
    itailq_remove<&USBPacket::queue>(&ep->queue, p);
    dev->port->ops->complete(dev->port, p);
}

// Called by a device when an async packet is done, with p->status and p->actual_length already
// set. It then works through the packets that waited behind it.
void usb_packet_complete(USBDevice *dev, USBPacket *p)
{
    USBEndpoint *ep = p->ep;
    check_state(p, USB_PACKET_ASYNC);
    usb_packet_complete_one(dev, p);

    while (!itailq_empty(&ep->queue)) {
        p = ep->queue.first;
        if (ep->halted) {
            // The controller's complete takes the packet off the queue.
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            // The callback has to unlink this packet; otherwise the loop would meet the same head
            // again and never end.
            dev->port->ops->complete(dev->port, p);
            continue;
        }
        // With pipelining the next packet may already be with the device, which will complete it
        // in its own time.
        if (p->state == USB_PACKET_ASYNC) {
            break;
        }
        check_state(p, USB_PACKET_QUEUED);
        // A queued packet gets its turn now. A NAK is not allowed at this point, since
        // usb_packet_complete_one asserts against it.
        process_one(p);
        if (p->status == USB_RET_ASYNC) {
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            break;
        }
        usb_packet_complete_one(ep->dev, p);
    }
}

void usb_cancel_packet(USBPacket *p)
{
    // Read before the state is overwritten, because only a packet that was async is reported to
    // the device's cancel hook.
    bool callback = p->state == USB_PACKET_ASYNC;
    assert(usb_packet_is_inflight(p));
    usb_packet_set_state(p, USB_PACKET_CANCELED);
    itailq_remove<&USBPacket::queue>(&p->ep->queue, p);
    if (callback) {
        usb_device_cancel_packet(p->ep->dev, p);
    }
}

// For a packet merged into a combined one, the size is that of the combined buffer, the same one
// that usb_packet_copy works on.
size_t usb_packet_size(USBPacket *p)
{
    return p->combined ? p->combined->iov.size : p->iov.size;
}

// Moves bytes between ptr and the packet, in the direction given by the pid: out of the packet for
// SETUP and OUT, into it for IN. actual_length is the running offset, so repeated calls continue
// where the last one stopped.
void usb_packet_copy(USBPacket *p, void *ptr, size_t bytes)
{
    IOVector *iov = p->combined ? &p->combined->iov : &p->iov;
    assert(p->actual_length >= 0);
    // Callers must limit the size themselves, as do_token_in does with std::min; running past the
    // buffer is a programming error.
    assert(size_t(p->actual_length) + bytes <= iov->size);
    switch (p->pid) {
    case USB_TOKEN_SETUP:
    case USB_TOKEN_OUT:
        iov_to_buf(iov->iov, unsigned(iov->niov), size_t(p->actual_length), ptr, bytes);
        break;
    case USB_TOKEN_IN:
        iov_from_buf(iov->iov, unsigned(iov->niov), size_t(p->actual_length), ptr, bytes);
        break;
    default:
        fprintf(stderr, "%s: invalid pid: %x\n", "usb_packet_copy", unsigned(p->pid));
        abort();
    }
    p->actual_length += int(bytes);
}

void usb_packet_skip(USBPacket *p, size_t bytes)
{
    IOVector *iov = p->combined ? &p->combined->iov : &p->iov;
    assert(p->actual_length >= 0);
    assert(size_t(p->actual_length) + bytes <= iov->size);
    // Skipped IN bytes are zeroed, so the guest does not read stale buffer contents. For OUT only
    // the offset advances.
    if (p->pid == USB_TOKEN_IN) {
        iov_memset(iov->iov, unsigned(iov->niov), size_t(p->actual_length), 0, bytes);
    }
    p->actual_length += int(bytes);
}

void usb_packet_cleanup(USBPacket *p)
{
    assert(!usb_packet_is_inflight(p));
    zyva_iovec_destroy(&p->iov);
}

// Completes a control request that the handler answered with ASYNC. It first does what the token
// handler could not do without the result, chosen by the saved setup_state.
void usb_generic_async_ctrl_complete(USBDevice *s, USBPacket *p)
{
    // After an error the transfer is over. Going idle also makes the switch below fall to its
    // default, so the status is passed on unchanged.
    if (p->status < 0) {
        s->setup_state = SETUP_STATE_IDLE;
    }
    switch (s->setup_state) {
    case SETUP_STATE_SETUP:
        // Same steps as the end of do_token_setup: shorten to the supplied length, open the data
        // stage and report the 8 setup bytes.
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = SETUP_STATE_DATA;
        p->actual_length = 8;
        break;
    case SETUP_STATE_ACK:
        s->setup_state = SETUP_STATE_IDLE;
        p->actual_length = 0;
        break;
    case SETUP_STATE_PARAM:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        if (p->pid == USB_TOKEN_IN) {
            // As in do_parameter, the offset restarts at 0 so the reply lands at the start of the
            // packet.
            p->actual_length = 0;
            usb_packet_copy(p, s->data_buf, size_t(s->setup_len));
        }
        break;
    default:
        break;
    }
    usb_packet_complete(s, p);
}

// ---- Endpoints ----

USBEndpoint *usb_ep_get(USBDevice *dev, int pid, int ep)
{
    if (dev == nullptr) {
        return nullptr;
    }
    // Endpoint 0 serves both directions, so the pid does not matter for it. Others are numbered
    // from 1 but stored from 0: IN endpoint 1 is ep_in[0].
    if (ep == 0) {
        return &dev->ep_ctl;
    }
    assert(pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT);
    assert(ep > 0 && ep <= USB_MAX_ENDPOINTS);
    return pid == USB_TOKEN_IN ? &dev->ep_in[ep - 1] : &dev->ep_out[ep - 1];
}

uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep)
{
    return usb_ep_get(dev, pid, ep)->type;
}

void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type)
{
    usb_ep_get(dev, pid, ep)->type = type;
}

void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum)
{
    usb_ep_get(dev, pid, ep)->ifnum = ifnum;
}

// Decodes wMaxPacketSize: bits 0 to 10 are the size, bits 11 and 12 the extra transactions per
// microframe. For example, 0x1400 gives 1024 times 3, so 3072 is stored.
void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw)
{
    int size = raw & 0x7ff;
    int microframes;
    switch ((raw >> 11) & 3) {
    case 1:
        microframes = 2;
        break;
    case 2:
        microframes = 3;
        break;
    default:
        microframes = 1;
    }
    usb_ep_get(dev, pid, ep)->max_packet_size = size * microframes;
}

void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw)
{
    // The low five bits are an exponent: 4 means 16 streams, while 0 means no streams rather than
    // one.
    int max_streams = raw & 0x1f;
    usb_ep_get(dev, pid, ep)->max_streams = max_streams ? 1 << max_streams : 0;
}

void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted)
{
    usb_ep_get(dev, pid, ep)->halted = halted;
}

// Searches queued and async packets of one endpoint from the oldest on and returns the first
// match, or null.
USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id)
{
    USBEndpoint *uep = usb_ep_get(dev, pid, ep);
    for (USBPacket *p = uep->queue.first; p; p = p->queue.next) {
        if (p->id == id) {
            return p;
        }
    }
    return nullptr;
}

// Puts endpoint settings back to their defaults but leaves the packet queues alone; usb_ep_init
// clears those as well.
void usb_ep_reset(USBDevice *dev)
{
    dev->ep_ctl.nr = 0;
    dev->ep_ctl.type = USB_ENDPOINT_XFER_CONTROL;
    dev->ep_ctl.ifnum = 0;
    dev->ep_ctl.max_packet_size = 64;
    dev->ep_ctl.max_streams = 0;
    dev->ep_ctl.pipeline = false;
    dev->ep_ctl.dev = dev;
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        for (USBEndpoint *e : {&dev->ep_in[ep], &dev->ep_out[ep]}) {
            e->nr = uint8_t(ep + 1);
            e->pid = e == &dev->ep_in[ep] ? USB_TOKEN_IN : USB_TOKEN_OUT;
            e->type = USB_ENDPOINT_XFER_INVALID;
            // 255 lies outside the interface numbers that usb_ep_dump walks, so it marks an
            // endpoint that belongs to no interface.
            e->ifnum = 255;
            e->max_packet_size = 0;
            e->max_streams = 0;
            e->pipeline = false;
            e->dev = dev;
        }
    }
}

void usb_ep_init(USBDevice *dev)
{
    usb_ep_reset(dev);
    // The queue heads are simply replaced; packets linked there are not completed or canceled.
    dev->ep_ctl.queue = {};
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        dev->ep_in[ep].queue = {};
        dev->ep_out[ep].queue = {};
    }
}

void usb_ep_dump(USBDevice *dev)
{
    static const char *const tname[] = {"control", "isoc", "bulk", "int"};
    fprintf(stderr, "Device \"%s\", config %d\n", dev->product_desc, dev->configuration);
    for (int ifnum = 0; ifnum < 16; ifnum++) {
        bool first = true;
        for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
            for (int dir = 0; dir < 2; dir++) {
                USBEndpoint *e = dir == 0 ? &dev->ep_in[ep] : &dev->ep_out[ep];
                if (e->type == USB_ENDPOINT_XFER_INVALID || e->ifnum != ifnum) {
                    continue;
                }
                // The interface heading is printed with its first matching endpoint, so interfaces
                // without endpoints do not show up.
                if (first) {
                    first = false;
                    fprintf(stderr, "  Interface %d, alternative %d\n", ifnum,
                            dev->altsetting[ifnum]);
                }
                fprintf(stderr, "    Endpoint %d, %s, %s, %d max\n", ep, dir == 0 ? "IN" : "OUT",
                        tname[e->type & 3], e->max_packet_size);
            }
        }
    }
    fprintf(stderr, "--\n");
}

// ---- Class dispatch ----

void usb_device_realize(USBDevice *dev, Error **errp)
{
    // Hooks are optional throughout this section: a class that leaves one null gets no action, or
    // a neutral result such as null or 0.
    if (usb_class(dev)->realize) {
        usb_class(dev)->realize(dev, errp);
    }
}

void usb_device_unrealize(USBDevice *dev, Error **errp)
{
    if (usb_class(dev)->unrealize) {
        usb_class(dev)->unrealize(dev, errp);
    }
}

USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr)
{
    if (usb_class(dev)->find_device) {
        return usb_class(dev)->find_device(dev, addr);
    }
    return nullptr;
}

void usb_device_cancel_packet(USBDevice *dev, USBPacket *p)
{
    if (usb_class(dev)->cancel_packet) {
        usb_class(dev)->cancel_packet(dev, p);
    }
}

void usb_device_handle_attach(USBDevice *dev)
{
    if (usb_class(dev)->handle_attach) {
        usb_class(dev)->handle_attach(dev);
    }
}

void usb_device_handle_reset(USBDevice *dev)
{
    if (usb_class(dev)->handle_reset) {
        usb_class(dev)->handle_reset(dev);
    }
}

void usb_device_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                               int length, uint8_t *data)
{
    // Without this hook the packet keeps the success status that process_one set, with no data
    // added.
    if (usb_class(dev)->handle_control) {
        usb_class(dev)->handle_control(dev, p, request, value, index, length, data);
    }
}

void usb_device_handle_data(USBDevice *dev, USBPacket *p)
{
    if (usb_class(dev)->handle_data) {
        usb_class(dev)->handle_data(dev, p);
    }
}

void usb_device_set_interface(USBDevice *dev, int iface, int alt_old, int alt_new)
{
    if (usb_class(dev)->set_interface) {
        usb_class(dev)->set_interface(dev, iface, alt_old, alt_new);
    }
}

void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep)
{
    if (usb_class(dev)->flush_ep_queue) {
        usb_class(dev)->flush_ep_queue(dev, ep);
    }
}

void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep)
{
    if (usb_class(dev)->ep_stopped) {
        usb_class(dev)->ep_stopped(dev, ep);
    }
}

int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams)
{
    if (usb_class(dev)->alloc_streams) {
        // The hook's result is passed through; a class without stream support reports 0.
        return usb_class(dev)->alloc_streams(dev, eps, nr_eps, streams);
    }
    return 0;
}

void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps)
{
    if (usb_class(dev)->free_streams) {
        usb_class(dev)->free_streams(dev, eps, nr_eps);
    }
}

const char *usb_device_get_product_desc(USBDevice *dev)
{
    return usb_class(dev)->product_desc;
}

const USBDesc *usb_device_get_usb_desc(USBDevice *dev)
{
    // A descriptor set on the device itself takes priority over the one shared by its class.
    if (dev->usb_desc) {
        return dev->usb_desc;
    }
    return usb_class(dev)->usb_desc;
}

// ---- Saved state ----

namespace {

int usb_device_post_load(void *opaque, int version_id)
{
    auto *dev = static_cast<USBDevice *>(opaque);
    // The attached flag is not in the saved fields, so it is derived from the state that was just
    // loaded.
    dev->attached = dev->state != USB_STATE_NOTATTACHED;
    // Loaded values are checked before use, since the control stages copy at data_buf +
    // setup_index for setup_len - setup_index bytes. An index of 10 with length 8 is refused.
    if (dev->setup_index < 0 || dev->setup_len < 0 || dev->setup_index > dev->setup_len ||
        dev->setup_len > int32_t(sizeof(dev->data_buf))) {
        return -EINVAL;
    }
    return 0;
}

const VMStateField vmstate_usb_device_fields[] = {
    VMSTATE_UINT8(addr, USBDevice),
    VMSTATE_INT32(state, USBDevice),
    VMSTATE_INT32(remote_wakeup, USBDevice),
    VMSTATE_INT32(setup_state, USBDevice),
    VMSTATE_INT32(setup_len, USBDevice),
    VMSTATE_INT32(setup_index, USBDevice),
    VMSTATE_UINT8_ARRAY(setup_buf, USBDevice, 8),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_usb_device = {
    .name = "USBDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_device_post_load,
    .fields = vmstate_usb_device_fields,
};
