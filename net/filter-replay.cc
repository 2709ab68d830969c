// The "filter-replay" net filter: under record/replay, the packets a
// back-end sends towards the guest are outside input.  Recording logs each
// one and hands it on only when the log's event runs; replaying drops the
// live ones, since the log injects its own at the same point.
#include "util/osdep.h"

#include "net/filter.h"
#include "sysemu/replay.h"
#include "util/iov.h"

#define TYPE_FILTER_REPLAY "filter-replay"

namespace {

struct FilterReplayState {
    NetFilterState parent_obj;

    ReplayNetState *rns;
};

#define FILTER_REPLAY(obj) OBJECT_CHECK(FilterReplayState, (obj), TYPE_FILTER_REPLAY)

ssize_t filter_replay_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    switch (replay_mode.load()) {
    case REPLAY_MODE_RECORD:
        // What the guest sends is its own doing, replayed by the guest.
        if (sender != nf->netdev) {
            return 0;
        }
        replay_net_packet_event(FILTER_REPLAY(nf)->rns, flags, iov, iovcnt);
        return ssize_t(iov_size(iov, unsigned(iovcnt)));
    case REPLAY_MODE_PLAY:
        return ssize_t(iov_size(iov, unsigned(iovcnt)));
    default:
        return 0;
    }
}

void filter_replay_instance_init(Object *obj)
{
    FilterReplayState *s = FILTER_REPLAY(obj);
    s->rns = replay_register_net(&s->parent_obj);
}

void filter_replay_instance_finalize(Object *obj)
{
    replay_unregister_net(FILTER_REPLAY(obj)->rns);
}

void filter_replay_class_init(ObjectClass *klass, void *data)
{
    NETFILTER_CLASS(klass)->receive_iov = filter_replay_receive_iov;
}

const TypeRegistration filter_replay_info = {
    .name = TYPE_FILTER_REPLAY,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(FilterReplayState),
    .instance_init = filter_replay_instance_init,
    .instance_finalize = filter_replay_instance_finalize,
    .class_init = filter_replay_class_init,
};

void register_types()
{
    type_register_static(&filter_replay_info);
}

} // namespace

type_init(register_types)
