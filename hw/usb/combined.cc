// Combined packets: the queued IN packets of one transfer on a pipelined
// bulk endpoint go to the device as one request, and its answer is spread
// back over them in queue order.
#include "util/osdep.h"

#include <algorithm>

#include "hw/usb/usb.h"

// Appends the whole buffer list of p to the shared one in queue order, so the device sees a single
// request of the summed size. The back pointer is how completion and cancel find the group.
void usb_combined_packet_add(USBCombinedPacket *combined, USBPacket *p)
{
    zyva_iovec_concat(&combined->iov, &p->iov, 0, p->iov.size);
    itailq_insert_tail<&USBPacket::combined_entry>(&combined->packets, p);
    p->combined = combined;
}

void usb_combined_packet_remove(USBCombinedPacket *combined, USBPacket *p)
{
    assert(p->combined == combined);
    p->combined = nullptr;
    itailq_remove<&USBPacket::combined_entry>(&combined->packets, p);
    // The last member out frees the group, so combined must not be used after a removal that may
    // have emptied it.
    if (itailq_empty(&combined->packets)) {
        zyva_iovec_destroy(&combined->iov);
        g_free(combined);
    }
}

// Takes the first packet of a group, or a lone one. With three packets of 4096 and an answer of
// 5000 bytes, the first gets 4096 and success, the second 904 and the device's status, and the
// third is taken off the queue. An answer of exactly 8192 ends on the third with 0 bytes.
void usb_combined_input_packet_complete(USBDevice *dev, USBPacket *p)
{
    USBCombinedPacket *combined = p->combined;
    USBEndpoint *ep = p->ep;

    if (combined == nullptr) {
        usb_packet_complete_one(dev, p);
        usb_ep_combine_input_packets(ep);
        return;
    }
    assert(combined->first == p);
    int status = p->status;
    size_t actual_length = size_t(std::max(p->actual_length, 0));
    // Every member takes the last member's short_not_ok, so that a short
    // answer halts the endpoint however far it reaches.
    bool short_not_ok = combined->packets.last->short_not_ok;
    bool done = false;

    USBPacket *next;
    for (USBPacket *m = combined->packets.first; m != nullptr; m = next) {
        // Read ahead, because completing m can unlink it and free the group.
        next = m->combined_entry.next;
        if (done) {
            // Behind a short or babbling end: the controller takes them back.
            m->status = USB_RET_REMOVE_FROM_QUEUE;
            dev->port->ops->complete(dev->port, m);
            continue;
        }
        size_t take = std::min(actual_length, m->iov.size);
        if (take < m->iov.size) {
            done = true;
        }
        m->status = done || next == nullptr ? status : USB_RET_SUCCESS;
        m->short_not_ok = short_not_ok;
        m->actual_length = int(take);
        actual_length -= take;
        usb_combined_packet_remove(combined, m);
        usb_packet_complete_one(dev, m);
    }
    usb_ep_combine_input_packets(ep);
}

void usb_combined_packet_cancel(USBDevice *dev, USBPacket *p)
{
    USBCombinedPacket *combined = p->combined;
    assert(combined != nullptr);
    // Read before the removal, which may free the group. Only the first packet was given to the
    // device, so cancelling another member just drops it from the group.
    USBPacket *first = combined->first;
    usb_combined_packet_remove(combined, p);
    if (p == first) {
        usb_device_cancel_packet(dev, p);
    }
}

void usb_ep_combine_input_packets(USBEndpoint *ep)
{
    assert(ep->pipeline);
    assert(ep->pid == USB_TOKEN_IN);

    USBPacket *prev = nullptr;
    USBPacket *first = nullptr;
    USBPacket *next;
    for (USBPacket *p = ep->queue.first; p != nullptr; p = next) {
        next = p->queue.next;
        if (ep->halted) {
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            ep->dev->port->ops->complete(ep->dev->port, p);
            continue;
        }
        if (p->state == USB_PACKET_ASYNC) {
            prev = p;
            continue;
        }
        if (!usb_packet_check_state(p, USB_PACKET_QUEUED)) {
            g_error("usb packet state check failed");
        }
        // Nothing may follow a transfer that can end short.
        if (prev && prev->short_not_ok) {
            // The rest stays queued until usb_combined_input_packet_complete calls this function
            // again.
            break;
        }
        if (first) {
            // The group is allocated when a second packet joins, so a lone packet is submitted
            // without one.
            if (first->combined == nullptr) {
                auto *combined = g_new0(USBCombinedPacket, 1);
                combined->first = first;
                zyva_iovec_init(&combined->iov, 2);
                usb_combined_packet_add(combined, first);
            }
            usb_combined_packet_add(first->combined, p);
        } else {
            first = p;
        }

        size_t total = first->combined ? first->combined->iov.size : first->iov.size;
        bool odd = ep->max_packet_size <= 0 || p->iov.size % size_t(ep->max_packet_size) != 0;
        // With a max_packet_size of 512, a 4096-byte packet with short_not_ok set can be followed
        // by more, while a 100-byte one closes the transfer. Testing for a size of zero or less
        // first avoids a division by zero.
        if (odd || !p->short_not_ok || next == nullptr || (total == 16348 && p->int_req)) {
            usb_device_handle_data(ep->dev, first);
            assert(first->status == USB_RET_ASYNC);
            if (first->combined) {
                for (USBPacket *m = first->combined->packets.first; m != nullptr;
                     m = m->combined_entry.next) {
                    // Every member is marked, though only the first was submitted, so that the
                    // next pass skips them all.
                    usb_packet_set_state(m, USB_PACKET_ASYNC);
                }
            } else {
                usb_packet_set_state(first, USB_PACKET_ASYNC);
            }
            first = nullptr;
            prev = p;
        }
    }
}
