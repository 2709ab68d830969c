// Net clients and NICs, the global client list, default MAC addresses,
// and the one path every packet takes: sender's filters, receiver's
// filters, receiver's incoming queue.
#include "util/osdep.h"

#include "net/net.h"

#include "monitor/monitor.h"
#include "net/filter.h"
#include "net/hub.h"
#include "net-internal.h"
#include "net/queue.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/iov.h"
#include "util/main-loop.h"

namespace {

ITailHead<NetClientState> net_clients;

// Uses of 52:54:00:12:34:NN by last byte; only 0x56..0xFE are counted.
int mac_table[256];
constexpr uint8_t kDefaultMacPrefix[5] = {0x52, 0x54, 0x00, 0x12, 0x34};
constexpr int kFirstDefaultMac = 0x56;
constexpr int kLastDefaultMac = 0xFE;

bool is_default_mac(const MacAddr *macaddr)
{
    return memcmp(macaddr->a, kDefaultMacPrefix, sizeof(kDefaultMacPrefix)) == 0;
}

void mac_count(uint8_t last, int delta)
{
    if (last >= kFirstDefaultMac && last <= kLastDefaultMac) {
        mac_table[last] += delta;
    }
}

int mac_first_free()
{
    for (int i = kFirstDefaultMac; i <= kLastDefaultMac; i++) {
        if (mac_table[i] == 0) {
            return i;
        }
    }
    return -1;
}

void net_client_free_record(NetClientState *nc)
{
    g_free(nc);
}

void net_client_unlink(NetClientState *nc)
{
    itailq_remove<&NetClientState::next>(&net_clients, nc);
    if (nc->info->cleanup) {
        nc->info->cleanup(nc);
    }
}

void net_client_release(NetClientState *nc)
{
    if (nc->incoming) {
        net_queue_free(nc->incoming);
    }
    if (nc->peer) {
        nc->peer->peer = nullptr;
    }
    g_free(nc->name);
    g_free(nc->model);
    if (nc->destructor) {
        nc->destructor(nc);
    }
}

size_t packet_size(const struct iovec *iov, int iovcnt)
{
    return iov_size(iov, iovcnt);
}

ssize_t deliver_flat(NetClientState *nc, unsigned flags, const struct iovec *iov, int iovcnt)
{
    if (iovcnt == 1) {
        auto *buf = static_cast<const uint8_t *>(iov[0].iov_base);
        return flags & NET_PACKET_FLAG_RAW && nc->info->receive_raw
                   ? nc->info->receive_raw(nc, buf, iov[0].iov_len)
                   : nc->info->receive(nc, buf, iov[0].iov_len);
    }
    size_t size = packet_size(iov, iovcnt);
    if (size > NET_BUFSIZE) {
        return -1;
    }
    g_autofree auto *buf = static_cast<uint8_t *>(g_malloc(size));
    iov_to_buf(iov, iovcnt, 0, buf, size);
    return flags & NET_PACKET_FLAG_RAW && nc->info->receive_raw
               ? nc->info->receive_raw(nc, buf, size)
               : nc->info->receive(nc, buf, size);
}

ssize_t send_common(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                    NetPacketSent *sent_cb)
{
    size_t size = packet_size(iov, iovcnt);
    // An empty packet carries nothing, and every receiver's answer to it,
    // its size, would read as "blocked" and stall the queue behind it.
    if (sender->link_down || !sender->peer || size == 0) {
        return size;
    }
    ssize_t ret = net_filters_receive_iov(sender, NET_FILTER_DIRECTION_TX, sender, flags, iov,
                                          iovcnt, sent_cb);
    if (ret) {
        return ret;
    }
    ret = net_filters_receive_iov(sender->peer, NET_FILTER_DIRECTION_RX, sender, flags, iov, iovcnt,
                                  sent_cb);
    if (ret) {
        return ret;
    }
    return net_queue_send_iov(sender->peer->incoming, sender, flags, iov, iovcnt, sent_cb);
}

} // namespace

// ---- Clients ----

void net_client_setup(NetClientState *nc, const NetClientInfo *info, NetClientState *peer,
                      const char *model, const char *name, NetClientDestructor *destructor)
{
    nc->info = info;
    nc->model = g_strdup(model);
    nc->name = name ? g_strdup(name) : net_client_assign_name(nc, model);
    if (peer) {
        g_assert(!peer->peer);
        nc->peer = peer;
        peer->peer = nc;
    }
    itailq_insert_tail<&NetClientState::next>(&net_clients, nc);
    nc->incoming = net_queue_new(net_deliver_packet_iov, nc);
    nc->destructor = destructor;
    nc->filters = {};
}

NetClientState *net_client_new(const NetClientInfo *info, NetClientState *peer, const char *model,
                               const char *name)
{
    g_assert(info->size >= sizeof(NetClientState));
    auto *nc = static_cast<NetClientState *>(g_malloc0(info->size));
    net_client_setup(nc, info, peer, model, name, net_client_free_record);
    return nc;
}

char *net_client_assign_name(NetClientState *nc, const char *model)
{
    int id = 0;
    for (NetClientState *other = net_clients.first; other; other = other->next.next) {
        if (other != nc && strcmp(other->model, model) == 0) {
            id++;
        }
    }
    return g_strdup_printf("%s.%d", model, id);
}

NICState *net_nic_new(const NetClientInfo *info, NICConf *conf, const char *model, const char *name,
                      void *opaque)
{
    g_assert(info->type == NET_CLIENT_DRIVER_NIC);
    g_assert(info->size >= sizeof(NICState));
    int queues = MAX(1, conf->peers.queues);
    auto *nic = static_cast<NICState *>(g_malloc0(info->size + sizeof(NetClientState) * queues));
    nic->clients =
        reinterpret_cast<NetClientState *>(reinterpret_cast<uint8_t *>(nic) + info->size);
    nic->conf = conf;
    nic->opaque = opaque;
    for (int i = 0; i < queues; i++) {
        net_client_setup(&nic->clients[i], info, conf->peers.backends[i], model, name, nullptr);
        nic->clients[i].queue_index = i;
    }
    return nic;
}

void net_client_delete(NetClientState *nc)
{
    g_assert(nc->info->type != NET_CLIENT_DRIVER_NIC);
    g_autofree auto **ncs = g_new0(NetClientState *, MAX_QUEUE_NUM);
    int queues = MIN(net_clients_find_except(nc->name, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM),
                     MAX_QUEUE_NUM);
    g_assert(queues != 0);

    while (NetFilterState *nf = nc->filters.first) {
        netfilter_unparent(nf);
    }

    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        NICState *nic = net_client_get_nic(nc->peer);
        if (nic->peer_deleted) {
            return;
        }
        nic->peer_deleted = true;
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = 1;
            }
        }
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
        // The records stay until the NIC goes.
        for (int i = 0; i < queues; i++) {
            net_client_unlink(ncs[i]);
        }
        return;
    }
    for (int i = 0; i < queues; i++) {
        net_client_unlink(ncs[i]);
        net_client_release(ncs[i]);
    }
}

void net_nic_delete(NICState *nic)
{
    int queues = MAX(1, nic->conf->peers.queues);
    net_macaddr_set_free(&nic->conf->macaddr);
    if (nic->peer_deleted) {
        for (int i = 0; i < queues; i++) {
            net_client_release(nic->clients[i].peer);
        }
    }
    for (int i = queues - 1; i >= 0; i--) {
        NetClientState *nc = &nic->clients[i];
        net_client_unlink(nc);
        net_client_release(nc);
    }
    g_free(nic);
}

NetClientState *net_clients_first()
{
    return net_clients.first;
}

NetClientState *net_nic_get_subqueue(NICState *nic, int queue_index)
{
    return nic->clients + queue_index;
}

NetClientState *net_nic_get_client(NICState *nic)
{
    return net_nic_get_subqueue(nic, 0);
}

NICState *net_client_get_nic(NetClientState *nc)
{
    NetClientState *nc0 = nc - nc->queue_index;
    return reinterpret_cast<NICState *>(reinterpret_cast<uint8_t *>(nc0) - nc->info->size);
}

void *net_client_get_nic_opaque(NetClientState *nc)
{
    return net_client_get_nic(nc)->opaque;
}

NetClientState *net_find_netdev(const char *name)
{
    for (NetClientState *nc = net_clients.first; nc; nc = nc->next.next) {
        if (nc->info->type != NET_CLIENT_DRIVER_NIC && strcmp(nc->name, name) == 0) {
            return nc;
        }
    }
    return nullptr;
}

int net_clients_find_except(const char *id, NetClientState **ncs, NetClientDriver type, int max)
{
    int count = 0;
    for (NetClientState *nc = net_clients.first; nc; nc = nc->next.next) {
        if (nc->info->type == type || (id && strcmp(nc->name, id) != 0)) {
            continue;
        }
        if (count < max) {
            ncs[count] = nc;
        }
        count++;
    }
    return count;
}

void net_foreach_nic(NetNicFunc *func, void *opaque)
{
    for (NetClientState *nc = net_clients.first; nc; nc = nc->next.next) {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC && nc->queue_index == 0) {
            func(net_client_get_nic(nc), opaque);
        }
    }
}

void net_cleanup()
{
    while (NetClientState *nc = net_clients.first) {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
            net_nic_delete(net_client_get_nic(nc));
        } else {
            net_client_delete(nc);
        }
    }
    if (net_change_state_entry) {
        zyva_del_vm_change_state_handler(net_change_state_entry);
        net_change_state_entry = nullptr;
    }
}

// ---- Capabilities ----

bool net_client_has_ufo(NetClientState *nc)
{
    return nc && nc->info->has_ufo && nc->info->has_ufo(nc);
}

bool net_client_has_vnet_hdr(NetClientState *nc)
{
    return nc && nc->info->has_vnet_hdr && nc->info->has_vnet_hdr(nc);
}

bool net_client_has_vnet_hdr_len(NetClientState *nc, int len)
{
    return nc && nc->info->has_vnet_hdr_len && nc->info->has_vnet_hdr_len(nc, len);
}

void net_client_using_vnet_hdr(NetClientState *nc, bool enable)
{
    if (nc && nc->info->using_vnet_hdr) {
        nc->info->using_vnet_hdr(nc, enable);
    }
}

void net_client_set_offload(NetClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo)
{
    if (nc && nc->info->set_offload) {
        nc->info->set_offload(nc, csum, tso4, tso6, ecn, ufo);
    }
}

void net_client_set_vnet_hdr_len(NetClientState *nc, int len)
{
    if (nc && nc->info->set_vnet_hdr_len) {
        nc->vnet_hdr_len = len;
        nc->info->set_vnet_hdr_len(nc, len);
    }
}

int net_client_set_vnet_le(NetClientState *nc, bool is_le)
{
    // The host is little-endian.
    return 0;
}

int net_client_set_vnet_be(NetClientState *nc, bool is_be)
{
    return -ENOSYS;
}

// ---- MAC addresses, NIC models ----

void net_macaddr_default_if_unset(MacAddr *macaddr)
{
    static constexpr MacAddr zero = {};
    if (memcmp(macaddr, &zero, sizeof(zero)) != 0) {
        if (is_default_mac(macaddr)) {
            mac_count(macaddr->a[5], 1);
        }
        return;
    }
    memcpy(macaddr->a, kDefaultMacPrefix, sizeof(kDefaultMacPrefix));
    // With all 169 in use, -1 stored in a byte.
    macaddr->a[5] = static_cast<uint8_t>(mac_first_free());
    mac_count(macaddr->a[5], 1);
}

void net_macaddr_set_free(const MacAddr *macaddr)
{
    if (is_default_mac(macaddr)) {
        mac_count(macaddr->a[5], -1);
    }
}

char *net_macaddr_to_string(const MacAddr *macaddr)
{
    const uint8_t *a = macaddr->a;
    return g_strdup_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

void net_nic_format_info_str(NetClientState *nc, const uint8_t macaddr[6])
{
    snprintf(nc->info_text, sizeof(nc->info_text), "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x",
             nc->model, macaddr[0], macaddr[1], macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
}

bool macaddr_is_multicast(const uint8_t macaddr[6])
{
    return macaddr[0] & 1;
}

int net_nic_models_show(const char *model, const char *const *models)
{
    if (!model || (strcmp(model, "?") != 0 && strcmp(model, "help") != 0)) {
        return 0;
    }
    fprintf(stderr, "zyva: Supported NIC models: ");
    for (int i = 0; models[i]; i++) {
        fprintf(stderr, "%s%c", models[i], models[i + 1] ? ',' : '\n');
    }
    return 1;
}

int net_nic_model_find(NICSlot *slot, const char *const *models, const char *default_model)
{
    if (!slot->model) {
        slot->model = g_strdup(default_model);
    }
    for (int i = 0; models[i]; i++) {
        if (strcmp(slot->model, models[i]) == 0) {
            return i;
        }
    }
    error_report("Unsupported NIC model: %s", slot->model);
    return -1;
}

void net_nic_model_check_or_exit(NICSlot *slot, const char *model)
{
    const char *models[] = {model, nullptr};
    if (net_nic_models_show(slot->model, models)) {
        exit(0);
    }
    if (net_nic_model_find(slot, models, model) < 0) {
        exit(1);
    }
}

uint32_t net_crc32_be(const uint8_t *p, int len)
{
    constexpr uint32_t kPoly = 0x04c11db6;
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < len; i++) {
        uint8_t b = p[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            uint32_t carry = (crc >> 31) ^ (b & 1);
            crc <<= 1;
            if (carry) {
                crc = (crc ^ kPoly) | carry;
            }
        }
    }
    return crc;
}

uint32_t net_crc32_le(const uint8_t *p, int len)
{
    constexpr uint32_t kPoly = 0xedb88320;
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < len; i++) {
        uint8_t b = p[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            crc = (crc ^ b) & 1 ? (crc >> 1) ^ kPoly : crc >> 1;
        }
    }
    return crc;
}

// ---- Sending ----

ssize_t net_filters_receive_iov(NetClientState *nc, NetFilterDirection direction,
                                NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, NetPacketSent *sent_cb)
{
    bool forward = direction == NET_FILTER_DIRECTION_TX;
    NetFilterState *nf = forward ? nc->filters.first : nc->filters.last;
    for (; nf; nf = forward ? netfilter_next(nf) : netfilter_prev(nf)) {
        ssize_t ret = zyva_netfilter_receive(nf, direction, sender, flags, iov, iovcnt, sent_cb);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

ssize_t net_filters_receive(NetClientState *nc, NetFilterDirection direction,
                            NetClientState *sender, unsigned flags, const uint8_t *data,
                            size_t size, NetPacketSent *sent_cb)
{
    struct iovec iov = {const_cast<uint8_t *>(data), size};
    return net_filters_receive_iov(nc, direction, sender, flags, &iov, 1, sent_cb);
}

ssize_t net_send_packet_async(NetClientState *sender, const uint8_t *buf, int size,
                              NetPacketSent *sent_cb)
{
    struct iovec iov = {const_cast<uint8_t *>(buf), static_cast<size_t>(size)};
    return send_common(sender, NET_PACKET_FLAG_NONE, &iov, 1, sent_cb);
}

ssize_t net_send_packet(NetClientState *sender, const uint8_t *buf, int size)
{
    return net_send_packet_async(sender, buf, size, nullptr);
}

ssize_t net_send_packet_raw(NetClientState *sender, const uint8_t *buf, int size)
{
    struct iovec iov = {const_cast<uint8_t *>(buf), static_cast<size_t>(size)};
    return send_common(sender, NET_PACKET_FLAG_RAW, &iov, 1, nullptr);
}

ssize_t net_sendv_packet_async(NetClientState *sender, const struct iovec *iov, int iovcnt,
                               NetPacketSent *sent_cb)
{
    return send_common(sender, NET_PACKET_FLAG_NONE, iov, iovcnt, sent_cb);
}

ssize_t net_sendv_packet(NetClientState *sender, const struct iovec *iov, int iovcnt)
{
    return net_sendv_packet_async(sender, iov, iovcnt, nullptr);
}

bool net_can_send_packet(NetClientState *sender)
{
    if (!runstate_is_running()) {
        return false;
    }
    NetClientState *peer = sender->peer;
    if (!peer) {
        return true;
    }
    if (peer->receive_blocked) {
        return false;
    }
    return !peer->info->can_receive || peer->info->can_receive(peer);
}

ssize_t net_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, void *opaque)
{
    auto *nc = static_cast<NetClientState *>(opaque);
    if (nc->link_down) {
        return packet_size(iov, iovcnt);
    }
    if (nc->receive_blocked) {
        return 0;
    }
    ssize_t ret = nc->info->receive_iov && !(flags & NET_PACKET_FLAG_RAW)
                      ? nc->info->receive_iov(nc, iov, iovcnt)
                      : deliver_flat(nc, flags, iov, iovcnt);
    if (ret == 0) {
        nc->receive_blocked = 1;
    }
    return ret;
}

void net_flush_or_purge_queued_packets(NetClientState *nc, bool purge)
{
    nc->receive_blocked = 0;
    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        if (net_hub_flush_ports(nc->peer)) {
            zyva_notify_event();
        }
    }
    if (net_queue_flush(nc->incoming)) {
        // Back-ends waiting for room resume their polling.
        zyva_notify_event();
        return;
    }
    if (purge) {
        net_queue_purge(nc->incoming, nc->peer);
    }
}

void net_flush_queued_packets(NetClientState *nc)
{
    net_flush_or_purge_queued_packets(nc, false);
}

void net_purge_queued_packets(NetClientState *nc)
{
    if (nc->peer) {
        net_queue_purge(nc->peer->incoming, nc);
    }
}

void net_vm_state_changed(void *opaque, int running, RunState state)
{
    NetClientState *next;
    for (NetClientState *nc = net_clients.first; nc; nc = next) {
        next = nc->next.next;
        if (running) {
            if (nc->peer && net_can_send_packet(nc)) {
                net_flush_queued_packets(nc->peer);
            }
            continue;
        }
        net_flush_or_purge_queued_packets(nc, true);
    }
}
