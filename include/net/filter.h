// Net filters: user-created objects ("-object filter-dump,id=d,netdev=n0,
// file=x.pcap") attached to one back-end client, which see each packet the
// back-end sends (tx) or receives (rx) before it is queued.  A filter lets
// a packet pass (0), or ends its journey with a non-zero result that the
// sender gets back; one that held a packet hands it on later through
// net_filter_pass_to_next.
//
// A back-end's filters are kept in the order of their completion: tx walks
// them first to last, rx last to first.  Main thread, or a vCPU thread
// holding the big lock.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "net/net.h"
#include "zom/object.h"

#define TYPE_NETFILTER "netfilter"

struct NetFilterState {
    Object parent_obj;

    char *netdev_id;
    // Null until completed.
    NetClientState *netdev;
    NetFilterDirection direction;
    bool on;
    ITailLink<NetFilterState> next;
};

struct NetFilterClass {
    ObjectClass parent_class;
    // After the back-end is found, before the filter is attached.
    void (*setup)(NetFilterState *nf, Error **errp);
    // At finalisation.
    void (*cleanup)(NetFilterState *nf);
    // The status was switched while attached.
    void (*status_changed)(NetFilterState *nf, Error **errp);
    // 0 lets the packet continue; anything else ends its journey here and
    // is the sender's result (a filter that takes a packet returns its size).
    ssize_t (*receive_iov)(NetFilterState *nf, NetClientState *sender, unsigned flags,
                           const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
};

static_assert(std::is_standard_layout_v<NetFilterClass> &&
              std::is_trivially_copyable_v<NetFilterClass>);

#define NETFILTER(obj) OBJECT_CHECK(NetFilterState, (obj), TYPE_NETFILTER)
#define NETFILTER_CLASS(klass) OBJECT_CLASS_CHECK(NetFilterClass, (klass), TYPE_NETFILTER)
#define NETFILTER_GET_CLASS(obj) OBJECT_GET_CLASS(NetFilterClass, (obj), TYPE_NETFILTER)

// The filter after (or before) nf on its client's list, or null.
NetFilterState *netfilter_next(NetFilterState *nf);
NetFilterState *netfilter_prev(NetFilterState *nf);
// The neighbour a packet of that direction meets next: the following
// filter for tx, the preceding one for rx.
NetFilterState *net_filter_next(NetFilterState *nf, NetFilterDirection direction);
// 0 when the filter is off or not of the packet's direction, else its
// class's answer.
ssize_t zyva_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb);
// A NetQueue delivery function with the filter as opaque value: offers a
// packet that the filter held to the filters after it, then to the peer of
// the sender.  The packet's size; a packet whose sender left the filter's
// link (deleted, or no peer any more) is dropped.
ssize_t net_filter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, void *opaque);
// Finalises the filter, which takes it off its client's list.
void netfilter_unparent(NetFilterState *nf);
// Its id and object type, and its properties but "type" as ",name=value".
void netfilter_print_info(Monitor *mon, NetFilterState *nf);
