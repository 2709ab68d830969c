// What the send path and client deletion use of net filters.  Filter
// objects do not exist yet: every client's filter list stays empty.
#pragma once

#include "net/net.h"

// The filter after (or before) f on its client's list, or null.
NetFilterState *netfilter_next(NetFilterState *nf);
NetFilterState *netfilter_prev(NetFilterState *nf);
// 0 when the filter lets the packet pass, else the size it answers.
ssize_t zyva_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb);
// Finalises the filter, which takes it off its client's list.
void netfilter_unparent(NetFilterState *nf);
// Its id and object type, and its properties but "type" as ",name=value".
void netfilter_print_info(Monitor *mon, NetFilterState *nf);
