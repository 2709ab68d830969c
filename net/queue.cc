// Packet queues.  A packet is handed to the receiver at once when it can
// take it; otherwise a private copy waits, in order, until a flush.  The
// delivering bit makes a send that arrives from inside a delivery (a hub
// forwarding, a receiver answering at once) queue instead of recursing.
#include "util/osdep.h"

#include "net/queue.h"

#include "util/intrusive-tailq.h"
#include "util/iov.h"

struct NetPacket {
    ITailLink<NetPacket> entry;
    NetClientState *sender;
    unsigned flags;
    uint32_t size;
    NetPacketSent *sent_cb;
    uint8_t data[];
};

struct NetQueue {
    void *opaque;
    uint32_t max_len;
    uint32_t count;
    NetQueueDeliverFunc *deliver;
    ITailHead<NetPacket> packets;
    unsigned delivering : 1;
};

namespace {

NetPacket *packet_new(NetClientState *sender, unsigned flags, size_t size, NetPacketSent *sent_cb)
{
    auto *packet = static_cast<NetPacket *>(g_malloc(sizeof(NetPacket) + size));
    packet->entry = {};
    packet->sender = sender;
    packet->flags = flags;
    packet->size = size;
    packet->sent_cb = sent_cb;
    return packet;
}

// A full queue silently drops what nobody waits for.
bool queue_refuses(const NetQueue *queue, NetPacketSent *sent_cb)
{
    return queue->count >= queue->max_len && !sent_cb;
}

void queue_push(NetQueue *queue, NetPacket *packet)
{
    queue->count++;
    itailq_insert_tail<&NetPacket::entry>(&queue->packets, packet);
}

ssize_t queue_deliver(NetQueue *queue, NetClientState *sender, unsigned flags,
                      const struct iovec *iov, int iovcnt)
{
    queue->delivering = 1;
    ssize_t ret = queue->deliver(sender, flags, iov, iovcnt, queue->opaque);
    queue->delivering = 0;
    return ret;
}

} // namespace

NetQueue *net_queue_new(NetQueueDeliverFunc *deliver, void *opaque)
{
    NetQueue *queue = g_new0(NetQueue, 1);
    queue->opaque = opaque;
    queue->max_len = NET_QUEUE_MAX_LEN;
    queue->deliver = deliver;
    return queue;
}

void net_queue_free(NetQueue *queue)
{
    while (NetPacket *packet = queue->packets.first) {
        itailq_remove<&NetPacket::entry>(&queue->packets, packet);
        g_free(packet);
    }
    g_free(queue);
}

uint32_t net_queue_count(const NetQueue *queue)
{
    return queue->count;
}

void net_queue_append(NetQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *buf,
                      size_t size, NetPacketSent *sent_cb)
{
    if (queue_refuses(queue, sent_cb)) {
        return;
    }
    NetPacket *packet = packet_new(sender, flags, size, sent_cb);
    memcpy(packet->data, buf, size);
    queue_push(queue, packet);
}

void net_queue_append_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                          const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    if (queue_refuses(queue, sent_cb)) {
        return;
    }
    size_t size = iov_size(iov, iovcnt);
    NetPacket *packet = packet_new(sender, flags, size, sent_cb);
    iov_to_buf(iov, iovcnt, 0, packet->data, size);
    queue_push(queue, packet);
}

ssize_t net_queue_send(NetQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *data,
                       size_t size, NetPacketSent *sent_cb)
{
    struct iovec iov = {const_cast<uint8_t *>(data), size};
    if (!queue->delivering && net_can_send_packet(sender)) {
        ssize_t ret = queue_deliver(queue, sender, flags, &iov, 1);
        if (ret != 0) {
            net_queue_flush(queue);
            return ret;
        }
    }
    net_queue_append(queue, sender, flags, data, size, sent_cb);
    return 0;
}

ssize_t net_queue_send_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                           const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    if (!queue->delivering && net_can_send_packet(sender)) {
        ssize_t ret = queue_deliver(queue, sender, flags, iov, iovcnt);
        if (ret != 0) {
            net_queue_flush(queue);
            return ret;
        }
    }
    net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
    return 0;
}

bool net_queue_flush(NetQueue *queue)
{
    while (NetPacket *packet = queue->packets.first) {
        itailq_remove<&NetPacket::entry>(&queue->packets, packet);
        queue->count--;
        struct iovec iov = {packet->data, packet->size};
        ssize_t ret = queue_deliver(queue, packet->sender, packet->flags, &iov, 1);
        if (ret == 0) {
            queue->count++;
            itailq_insert_head<&NetPacket::entry>(&queue->packets, packet);
            return false;
        }
        if (packet->sent_cb) {
            packet->sent_cb(packet->sender, ret);
        }
        g_free(packet);
    }
    return true;
}

void net_queue_purge(NetQueue *queue, NetClientState *from)
{
    NetPacket *next;
    for (NetPacket *packet = queue->packets.first; packet; packet = next) {
        next = packet->entry.next;
        if (packet->sender != from) {
            continue;
        }
        itailq_remove<&NetPacket::entry>(&queue->packets, packet);
        queue->count--;
        if (packet->sent_cb) {
            packet->sent_cb(packet->sender, 0);
        }
        g_free(packet);
    }
}
