// Network packets under record and replay: a replay filter queues each
// packet it sees as an asynchronous event naming the filter by its index;
// running it passes the packet on along the rest of the filter's chain.
#include "util/osdep.h"

#include <vector>

#include "net/filter.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"
#include "util/iov.h"

namespace {

// A removed filter leaves its slot empty: indexes are never shifted.
std::vector<NetFilterState *> &network_filters = *new std::vector<NetFilterState *>;

struct NetEvent {
    uint8_t index;
    uint32_t flags;
    uint8_t *data;
    size_t size;
};

// The log names a filter in one byte.
constexpr size_t MAX_NET_FILTERS = 256;

} // namespace

ReplayNetState *replay_register_net(NetFilterState *nfs)
{
    if (network_filters.size() >= MAX_NET_FILTERS) {
        error_report("Replay: too many network filters");
        exit(1);
    }
    auto *rns = g_new0(ReplayNetState, 1);
    rns->nfs = nfs;
    rns->index = uint32_t(network_filters.size());
    network_filters.push_back(nfs);
    return rns;
}

void replay_unregister_net(ReplayNetState *rns)
{
    network_filters[rns->index] = nullptr;
    g_free(rns);
}

void replay_net_packet_event(ReplayNetState *rns, unsigned flags, const struct iovec *iov,
                             int iovcnt)
{
    auto *event = g_new0(NetEvent, 1);
    event->index = uint8_t(rns->index);
    event->flags = flags;
    event->size = iov_size(iov, unsigned(iovcnt));
    event->data = static_cast<uint8_t *>(g_malloc(event->size));
    iov_to_buf(iov, unsigned(iovcnt), 0, event->data, event->size);
    replay_add_event(REPLAY_ASYNC_EVENT_NET, event, nullptr, 0);
}

void replay_event_net_run(void *opaque)
{
    auto *event = static_cast<NetEvent *>(opaque);
    // The filter may have gone while its packet waited in the queue.
    if (NetFilterState *nfs = network_filters[event->index]) {
        struct iovec iov = {event->data, event->size};
        net_filter_pass_to_next(nfs->netdev, event->flags, &iov, 1, nfs);
    }
    replay_event_net_free(event);
}

void replay_event_net_free(void *opaque)
{
    auto *event = static_cast<NetEvent *>(opaque);
    g_free(event->data);
    g_free(event);
}

void replay_event_net_save(void *opaque)
{
    auto *event = static_cast<NetEvent *>(opaque);
    replay_put_byte(event->index);
    replay_put_dword(event->flags);
    replay_put_array(event->data, event->size);
}

void *replay_event_net_load()
{
    uint8_t index = replay_get_byte();
    if (index >= network_filters.size() || !network_filters[index]) {
        error_report("Replay: cannot find net filter %d", index);
        exit(1);
    }
    auto *event = g_new0(NetEvent, 1);
    event->index = index;
    event->flags = replay_get_dword();
    replay_get_array_alloc(&event->data, &event->size);
    return event;
}
