// Packet queues: the packets waiting for one receiver, each a private copy
// with its sender and completion callback, delivered in order.
#pragma once

#include "net/net.h"

using NetQueueDeliverFunc = ssize_t(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                    int iovcnt, void *opaque);

// Callback-less packets beyond this many are dropped.
inline constexpr uint32_t NET_QUEUE_MAX_LEN = 10000;

NetQueue *net_queue_new(NetQueueDeliverFunc *deliver, void *opaque);
// Frees every packet without calling callbacks.
void net_queue_free(NetQueue *queue);
void net_queue_append(NetQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *buf,
                      size_t size, NetPacketSent *sent_cb);
void net_queue_append_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                          const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
ssize_t net_queue_send(NetQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *data,
                       size_t size, NetPacketSent *sent_cb);
ssize_t net_queue_send_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                           const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
// True when the queue ends empty.
bool net_queue_flush(NetQueue *queue);
// Drops the sender's packets, completing each with 0.
void net_queue_purge(NetQueue *queue, NetClientState *from);
uint32_t net_queue_count(const NetQueue *queue);
