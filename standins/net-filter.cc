// Stand-in for net filter objects, until they land: no filter is ever
// attached to a client, so nothing here is reached.
#include "util/osdep.h"

#include "net/filter.h"

NetFilterState *netfilter_next(NetFilterState *nf)
{
    g_assert_not_reached();
}

NetFilterState *netfilter_prev(NetFilterState *nf)
{
    g_assert_not_reached();
}

ssize_t zyva_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb)
{
    g_assert_not_reached();
}

void netfilter_unparent(NetFilterState *nf)
{
    g_assert_not_reached();
}

void netfilter_print_info(Monitor *mon, NetFilterState *nf)
{
    g_assert_not_reached();
}
