// The virtio network device: features, configuration space, link and
// announce handling, the control queue, the receive filter and its report,
// the receive and transmit paths and the queue pairs.
//
// Everything runs on the main thread under the big lock; the receive hook
// also holds an RCU read section for its whole run.
#include "util/osdep.h"

#include "hw/virtio/virtio-net.h"

#include "block/aio.h"
#include "hw/zdev-properties-system.h"
#include "migration/zyva-file.h"
#include "hw/zdev-properties.h"
#include "net/checksum.h"
#include "sysemu/bootdevice.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zapi-gen/zapi-events-net.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <endian.h>

namespace {

// Two 6-byte addresses and the 2-byte type. The receive filter reads bytes 12 and 13 without a
// check of its own, so receive_rcu turns shorter frames away first.
constexpr size_t ETH_MIN_FRAME = 14;
// Ethernet, a 20-byte IPv4 header and UDP: the least a DHCP reply needs.
constexpr size_t DHCP_MIN_FRAME = 42;
// An exclusive limit for the checksum fix. It also sizes the local copy in receive_rcu, so raising
// it adds to the stack use there.
constexpr size_t DHCP_MAX_FRAME = 1500;
// Below 256, so in network byte order the port is a zero byte followed by this value, which is how
// virtio_net_fix_dhcp_csum compares it.
constexpr uint16_t DHCP_SERVER_PORT = 67;
// The tag adds two bytes of control data after the type, at 14 and 15. A tagged frame must reach
// that far before its VLAN id can be read.
constexpr size_t VLAN_TAGGED_MIN = 16;
// The receive offloads that the guest may switch while running. Feature negotiation, the control
// queue and the load of saved state cut their masks down to these bits or check against them.
constexpr uint64_t OFFLOAD_FEATURES = (1ull << VIRTIO_NET_F_GUEST_CSUM) |
                                      (1ull << VIRTIO_NET_F_GUEST_TSO4) |
                                      (1ull << VIRTIO_NET_F_GUEST_TSO6) |
                                      (1ull << VIRTIO_NET_F_GUEST_ECN) |
                                      (1ull << VIRTIO_NET_F_GUEST_UFO);
// Bits 1, 7, 8, 9 and 10: 2 + 128 + 256 + 512 + 1024 = 1922 = 0x782. The same bit positions are
// used in the guest's offload command, so a changed constant would change the guest interface.
static_assert(OFFLOAD_FEATURES == 0x782);

VirtioDevice *vdev_of(VirtioNetState *n)
{
    return &n->parent_obj;
}

// The opaque pointer is the device state shared by the subqueues, so the client's own queue_index
// has to pick the pair. The index is not checked here.
VirtioNetQueuePair *subqueue(NetClientState *nc)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    return &n->vqs[nc->queue_index];
}

// Pair i owns queue 2i for receive and 2i + 1 for transmit, so queues 4 and 5 both give pair 2.
// This holds because add_queue adds the receive queue first and the control queue sits behind the
// pairs.
int vq2q(int queue_index)
{
    return queue_index / 2;
}

// ---- Configuration size ----

struct ConfigEnd {
    // The feature bit that makes the field visible to the guest.
    unsigned feature;
    // The offset just past that field, which is where the next field starts.
    size_t end;
};

// Entries follow the layout of the configuration space, each ending where the next field begins. A
// new field needs an entry here as well as a line in get_config, or the guest cannot read it.
constexpr ConfigEnd config_ends[] = {
    {VIRTIO_NET_F_MAC, VIRTIO_NET_CFG_STATUS},
    {VIRTIO_NET_F_STATUS, VIRTIO_NET_CFG_MAX_PAIRS},
    {VIRTIO_NET_F_MQ, VIRTIO_NET_CFG_MTU},
    {VIRTIO_NET_F_MTU, VIRTIO_NET_CFG_SPEED},
    {VIRTIO_NET_F_SPEED_DUPLEX, VIRTIO_NET_CONFIG_SIZE},
};

// Takes the furthest end among the offered features, so fields in front of it are included even
// when their own feature is off. With MAC and MTU alone the space reaches up to the speed field,
// 12 bytes in the virtio layout, and still contains the status and the pair count.
size_t compute_config_size(uint64_t features)
{
    // Matches get_features, which adds the MAC bit whatever the properties say. It also keeps the
    // size from being zero, and set_config relies on the six address bytes being there.
    features |= 1ull << VIRTIO_NET_F_MAC;
    size_t size = 0;
    for (const ConfigEnd &e : config_ends) {
        if (virtio_feature_test(features, e.feature)) {
            size = std::max(size, e.end);
        }
    }
    return size;
}

// ---- Features and header modes ----

bool peer_has_vnet_hdr(VirtioNetState *n)
{
    // Asks the first subqueue's peer and stores the answer in has_vnet_hdr, which the data paths
    // read later. With no peer the result is false and the stored flag is left as it was.
    NetClientState *nc = net_nic_get_client(n->nic);
    if (!nc->peer) {
        return false;
    }
    n->has_vnet_hdr = net_client_has_vnet_hdr(nc->peer);
    return n->has_vnet_hdr;
}

// Refreshes has_vnet_hdr on the way, then stores the answer in has_ufo, which goes into the saved
// state. When the header is missing it returns before has_ufo is touched.
bool peer_has_ufo(VirtioNetState *n)
{
    if (!peer_has_vnet_hdr(n)) {
        return false;
    }
    n->has_ufo = net_client_has_ufo(net_nic_get_client(n->nic)->peer);
    return n->has_ufo;
}

// Chooses the header length the guest sees and tries to make the peer use the same one. In virtio
// the plain header is 10 bytes and the one with a buffer count 12; a version 1 guest gets the long
// form even without mergeable buffers.
void set_rx_hdr_mode(VirtioNetState *n, int mergeable, int version_1)
{
    n->mergeable_rx_bufs = mergeable;
    n->guest_hdr_len = mergeable || version_1 ? VIRTIO_NET_HDR_MRG_LEN : VIRTIO_NET_HDR_LEN;
    // Without a header peer host_hdr_len has to stay at the 0 that device_realize gave it, while
    // guest_hdr_len is still needed to step over the guest's header.
    if (!n->has_vnet_hdr) {
        return;
    }
    for (int i = 0; i < n->max_queues; i++) {
        NetClientState *nc = net_nic_get_subqueue(n->nic, i);
        // A peer that cannot take the length keeps its old one, and host_hdr_len then differs from
        // guest_hdr_len. flush_tx and receive_rcu handle that by treating the two lengths
        // separately.
        if (nc->peer && net_client_has_vnet_hdr_len(nc->peer, int(n->guest_hdr_len))) {
            net_client_set_vnet_hdr_len(nc->peer, int(n->guest_hdr_len));
            n->host_hdr_len = n->guest_hdr_len;
        }
    }
}

uint64_t offloads_of_features(uint64_t features)
{
    return features & OFFLOAD_FEATURES;
}

// The upper bound for what the guest may enable at run time: an offload it did not negotiate is
// not in here.
uint64_t supported_guest_offloads(VirtioNetState *n)
{
    return offloads_of_features(vdev_of(n)->guest_features);
}

// Sends curr_guest_offloads to the first subqueue's peer. The callers make sure that the peer has
// a packet header before they come here, since offload results travel in that header.
void push_offloads(VirtioNetState *n)
{
    NetClientState *nc = net_nic_get_client(n->nic);
    if (!nc->peer) {
        return;
    }
    const uint64_t o = n->curr_guest_offloads;
    net_client_set_offload(nc->peer, !!(o & (1ull << VIRTIO_NET_F_GUEST_CSUM)),
                           !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO4)),
                           !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO6)),
                           !!(o & (1ull << VIRTIO_NET_F_GUEST_ECN)),
                           !!(o & (1ull << VIRTIO_NET_F_GUEST_UFO)));
}

// Starts from the caller's bits and the device properties, then takes away what the peer cannot
// carry. Checksum and segmentation offloads describe packets in the header, so they go when the
// peer has none; UFO needs the peer's separate consent as well.
uint64_t get_features(VirtioDevice *vdev, uint64_t features, Error **)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    features |= n->host_features;
    virtio_feature_add(&features, VIRTIO_NET_F_MAC);
    if (!peer_has_vnet_hdr(n)) {
        for (unsigned bit : {VIRTIO_NET_F_CSUM, VIRTIO_NET_F_HOST_TSO4, VIRTIO_NET_F_HOST_TSO6,
                             VIRTIO_NET_F_HOST_ECN, VIRTIO_NET_F_GUEST_CSUM,
                             VIRTIO_NET_F_GUEST_TSO4, VIRTIO_NET_F_GUEST_TSO6,
                             VIRTIO_NET_F_GUEST_ECN}) {
            virtio_feature_clear(&features, bit);
        }
    }
    if (!peer_has_vnet_hdr(n) || !peer_has_ufo(n)) {
        virtio_feature_clear(&features, VIRTIO_NET_F_GUEST_UFO);
        virtio_feature_clear(&features, VIRTIO_NET_F_HOST_UFO);
    }
    return features;
}

uint64_t bad_features(VirtioDevice *)
{
    uint64_t features = 0;
    for (unsigned bit : {VIRTIO_NET_F_MAC, VIRTIO_NET_F_CSUM, VIRTIO_NET_F_HOST_TSO4,
                         VIRTIO_NET_F_HOST_TSO6, VIRTIO_NET_F_HOST_ECN}) {
        virtio_feature_add(&features, bit);
    }
    return features;
}

void set_mq(VirtioNetState *n, int multiqueue);

// Applies the negotiated set to the queues, the header layout, the offloads and the VLAN filter.
// It works from the argument throughout and does not read the guest features stored in the device.
void set_features(VirtioDevice *vdev, uint64_t features)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    set_mq(n, virtio_feature_test(features, VIRTIO_NET_F_MQ));
    set_rx_hdr_mode(n, virtio_feature_test(features, VIRTIO_NET_F_MRG_RXBUF),
                    virtio_feature_test(features, VIRTIO_F_VERSION_1));
    if (n->has_vnet_hdr) {
        // Begins with each negotiated receive offload switched on. The guest can narrow this later
        // through ctrl_offloads.
        n->curr_guest_offloads = offloads_of_features(features);
        push_offloads(n);
    }
    const bool ctrl_vlan = virtio_feature_test(features, VIRTIO_NET_F_CTRL_VLAN);
    // Without the VLAN command the guest has no way to add an id, so the bitmap is filled with
    // ones and tagged frames pass. With it the bitmap starts empty and tagged frames are held back
    // until ids are added. One bit per id makes the size MAX_VLAN / 8 bytes.
    memset(n->vlans, ctrl_vlan ? 0 : 0xff, MAX_VLAN / 8);
}

// ---- Configuration space ----

void put_le16(uint8_t *p, uint16_t v)
{
    // Storing single bytes gives little-endian order on any host and does not ask for an aligned
    // pointer.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Fills the complete layout in a local buffer, whatever was negotiated, and lets the final copy
// cut it to the size the device announced.
void get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    uint8_t cfg[VIRTIO_NET_CONFIG_SIZE] = {};
    memcpy(cfg + VIRTIO_NET_CFG_MAC, n->mac, ETH_ALEN);
    put_le16(cfg + VIRTIO_NET_CFG_STATUS, n->status);
    put_le16(cfg + VIRTIO_NET_CFG_MAX_PAIRS, n->max_queues);
    put_le16(cfg + VIRTIO_NET_CFG_MTU, n->net_conf.mtu);
    // An unset speed of -1 becomes 0xffffffff, the virtio value for unknown. The two halves are
    // stored low first: 1000 is 0x3e8 and gives the bytes e8 03 00 00.
    const uint32_t speed = uint32_t(n->net_conf.speed);
    put_le16(cfg + VIRTIO_NET_CFG_SPEED, uint16_t(speed));
    put_le16(cfg + VIRTIO_NET_CFG_SPEED + 2, uint16_t(speed >> 16));
    cfg[VIRTIO_NET_CFG_DUPLEX] = n->net_conf.duplex;
    // config_size is what virtio_init was given, and it can be smaller than the local buffer.
    // Copying the whole buffer could run past the caller's.
    memcpy(config, cfg, n->config_size);
}

// The address is the one field that a write can change, and only for a legacy guest without the
// MAC address command. Other guests use ctrl_mac, and for them the write is ignored.
void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    if (virtio_guest_feature_test(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR) ||
        virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1)) {
        return;
    }
    if (memcmp(config + VIRTIO_NET_CFG_MAC, n->mac, ETH_ALEN) == 0) {
        return;
    }
    memcpy(n->mac, config + VIRTIO_NET_CFG_MAC, ETH_ALEN);
    net_nic_format_info_str(net_nic_get_client(n->nic), n->mac);
}

// ---- Status, link and announce ----

bool started(VirtioNetState *n, uint8_t status)
{
    // The status comes in as an argument so that callers can ask about a state not yet stored, or
    // pass 0 for a pair that must count as stopped. Link state and VM state are read from the
    // device.
    return (status & VIRTIO_CONFIG_S_DRIVER_OK) && (n->status & VIRTIO_NET_S_LINK_UP) &&
           vdev_of(n)->vm_running;
}

// The guest is interrupted only when at least one request was given back.
void drop_tx_data(VirtioDevice *vdev, VirtQueue *vq)
{
    if (virtqueue_discard_all(vq)) {
        virtio_notify(vdev, vq);
    }
}

// Version 1 fixes the header as little-endian, so the recorded guest byte order matters for legacy
// guests alone.
bool device_big_endian(VirtioDevice *vdev)
{
    return !virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1) &&
           vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

// Tells every peer the header byte order; true when one refused, after
// the ones told are set back.
bool set_vnet_endian(VirtioNetState *n, bool enable)
{
    const bool big = device_big_endian(vdev_of(n));
    for (int i = 0; i < n->max_queues; i++) {
        NetClientState *peer = net_nic_get_subqueue(n->nic, i)->peer;
        if (!peer) {
            continue;
        }
        const int r = big ? net_client_set_vnet_be(peer, enable)
                          : net_client_set_vnet_le(peer, enable);
        // A refusal counts only while enabling. If the peer at i = 2 refuses, peers 0 and 1 are
        // set back, and the true result makes the device swap header fields itself for the whole
        // set.
        if (r < 0 && enable) {
            for (int j = 0; j < i; j++) {
                NetClientState *back = net_nic_get_subqueue(n->nic, j)->peer;
                if (back) {
                    big ? net_client_set_vnet_be(back, false)
                        : net_client_set_vnet_le(back, false);
                }
            }
            return true;
        }
    }
    return false;
}

// Compares the new status with the one stored in the device. A start tells the peers the byte
// order and records whether swapping falls to the device; a stop takes the setting back if the
// stored status says the device was running.
void vnet_endian_status(VirtioNetState *n, uint8_t status)
{
    VirtioDevice *vdev = vdev_of(n);
    if (started(n, status)) {
        n->needs_vnet_hdr_swap = set_vnet_endian(n, true);
        return;
    }
    if (started(n, vdev->status)) {
        set_vnet_endian(n, false);
    }
}

// Starts or stops the pairs for the given status. It is the status hook and is also called after
// link and pair count changes, so it must give the right result when the status itself has not
// changed.
void net_set_status(VirtioDevice *vdev, uint8_t status)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    vnet_endian_status(n, status);
    for (int i = 0; i < n->max_queues; i++) {
        NetClientState *ncs = net_nic_get_subqueue(n->nic, i);
        VirtioNetQueuePair *q = &n->vqs[i];
        uint8_t queue_status = status;
        // Pairs the guest has not enabled are handled as if the driver had cleared their status,
        // which stops any transmit work still pending on them.
        if ((!n->multiqueue && i != 0) || i >= n->curr_queues) {
            queue_status = 0;
        }
        const bool running = started(n, queue_status);
        // Packets that were held back while the pair could not receive get another try now.
        if (running) {
            net_flush_queued_packets(ncs);
        }
        // tx_waiting means that a flush was promised through the timer or the bottom half. With
        // nothing promised there is nothing to rearm or cancel.
        if (!q->tx_waiting) {
            continue;
        }
        if (running) {
            // A pair has either a timer or a bottom half, set in add_queue, so a non-null timer is
            // enough to tell the mode.
            if (q->tx_timer) {
                timer_mod(q->tx_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + n->tx_timeout);
            } else {
                bh_schedule(q->tx_bh);
            }
            continue;
        }
        // The promise is cancelled but tx_waiting stays set, so when the VM stops and later runs
        // again the branch above schedules the flush anew.
        if (q->tx_timer) {
            timer_del(q->tx_timer);
        } else {
            bh_cancel(q->tx_bh);
        }
        // With only the link down, the guest keeps running and waits for its requests. They are
        // completed unsent, the promise is dropped and notifications go back on so that later
        // requests still reach the handler.
        if (!(n->status & VIRTIO_NET_S_LINK_UP) && (queue_status & VIRTIO_CONFIG_S_DRIVER_OK) &&
            vdev->vm_running) {
            q->tx_waiting = 0;
            virtqueue_set_notification(q->tx_vq, true);
            drop_tx_data(vdev, q->tx_vq);
        }
    }
}

// The link bit must be updated before net_set_status, because started() reads it. The guest hears
// of a configuration change only if the bit really changed, while the status pass runs every time.
void set_link_status(NetClientState *nc)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    VirtioDevice *vdev = vdev_of(n);
    const uint16_t old = n->status;
    if (nc->link_down) {
        n->status &= ~VIRTIO_NET_S_LINK_UP;
    } else {
        n->status |= VIRTIO_NET_S_LINK_UP;
    }
    if (n->status != old) {
        virtio_notify_config_change(vdev);
    }
    net_set_status(vdev, vdev->status);
}

// Starts one announce round: the guest sees the bit, sends its announcements and acknowledges on
// the control queue. ctrl_announce then clears the bit and arms this timer for the next round
// while the counter is above zero.
void announce_timer(void *opaque)
{
    auto *n = static_cast<VirtioNetState *>(opaque);
    n->announce_counter--;
    n->status |= VIRTIO_NET_S_ANNOUNCE;
    virtio_notify_config_change(vdev_of(n));
}

// The counter runs down, so the gaps grow: 4 gives 50 ms, 3 gives 150 ms and 1 gives 350 ms.
int64_t announce_round_delay_ms(int counter)
{
    return 450 - 100 * int64_t(counter);
}

// ---- Receive filter and its report ----

void notify_rx_filter(VirtioNetState *n)
{
    // Sends at most one event per query. The flag is cleared here and set again by query_rxfilter,
    // so a guest that keeps changing its filter cannot flood the listener with events.
    NetClientState *nc = net_nic_get_client(n->nic);
    if (!nc->rx_filter_notify) {
        return;
    }
    char *path = object_get_canonical_path(OBJECT(n->dev));
    zapi_event_send_nic_rx_filter_changed(!!n->netclient_name, n->netclient_name, path,
                                          &error_abort);
    g_free(path);
    nc->rx_filter_notify = 0;
}

char *mac_string(const uint8_t *mac)
{
    return g_strdup_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4],
                           mac[5]);
}

// The entries from begin to end, last first.
strList *mac_list(const uint8_t *macs, uint32_t begin, uint32_t end)
{
    strList *list = nullptr;
    for (uint32_t i = begin; i < end; i++) {
        strList *entry = g_new0(strList, 1);
        entry->value = mac_string(macs + i * ETH_ALEN);
        entry->next = list;
        list = entry;
    }
    return list;
}

// The "none" flag wins over the "all" flag, the same order in which virtio_net_filter_frame tests
// them, so the report agrees with what the filter does.
RxFilterMode rx_mode(uint8_t none, uint8_t all)
{
    if (none) {
        return RX_FILTER_MODE_NONE;
    }
    return all ? RX_FILTER_MODE_ALL : RX_FILTER_MODE_NORMAL;
}

// Builds a report of the current filter from heap copies, so nothing in it points into the device
// state and it stays valid when the guest changes the filter.
RxFilterInfo *query_rxfilter(NetClientState *nc)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    RxFilterInfo *info = g_new0(RxFilterInfo, 1);
    info->name = g_strdup(nc->name);
    info->promiscuous = n->promisc;
    info->multicast = rx_mode(n->nomulti, n->allmulti);
    info->unicast = rx_mode(n->nouni, n->alluni);
    info->broadcast_allowed = !n->nobcast;
    info->multicast_overflow = n->mac_table.multi_overflow;
    info->unicast_overflow = n->mac_table.uni_overflow;
    info->main_mac = mac_string(n->mac);
    info->unicast_table = mac_list(n->mac_table.macs, 0, n->mac_table.first_multi);
    info->multicast_table =
        mac_list(n->mac_table.macs, n->mac_table.first_multi, n->mac_table.in_use);
    intList *vlans = nullptr;
    for (unsigned id = 0; id < MAX_VLAN; id++) {
        // Bit id % 32 of word id / 32: VLAN 100 is bit 4 of word 3. The filter and ctrl_vlan use
        // the same layout.
        if (n->vlans[id / 32] & (1u << (id % 32))) {
            intList *entry = g_new0(intList, 1);
            entry->value = id;
            entry->next = vlans;
            vlans = entry;
        }
    }
    info->vlan_table = vlans;
    // Without the VLAN command the guest cannot maintain a list, so the mode is reported as "all"
    // whatever the bitmap holds.
    if (!virtio_guest_feature_test(vdev_of(n), VIRTIO_NET_F_CTRL_VLAN)) {
        info->vlan = RX_FILTER_MODE_ALL;
    } else {
        info->vlan = vlans ? RX_FILTER_MODE_NORMAL : RX_FILTER_MODE_NONE;
    }
    // Arms the next change event, now that the listener has seen the current state.
    nc->rx_filter_notify = 1;
    return info;
}

const uint8_t broadcast_mac[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Unicast and multicast addresses share one array: unicast in [0, first_multi), multicast in
// [first_multi, in_use). The end is exclusive, so an empty part gives false.
bool table_has(const VirtioNetState *n, uint32_t begin, uint32_t end, const uint8_t *mac)
{
    for (uint32_t i = begin; i < end; i++) {
        if (memcmp(mac, n->mac_table.macs + i * ETH_ALEN, ETH_ALEN) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Decides whether the guest wants the frame: 1 to deliver, 0 to drop. Promiscuous mode skips the
// tests below, including the VLAN one; otherwise a tagged frame must pass the VLAN test and then
// the address test.
int virtio_net_filter_frame(VirtioNetState *n, const uint8_t *buf, size_t size)
{
    if (n->promisc) {
        return 1;
    }
    // The caller passes at least a header and an Ethernet header.
    const uint8_t *frame = buf + n->host_hdr_len;
    const size_t len = size - n->host_hdr_len;
    if (frame[12] == 0x81 && frame[13] == 0x00) {
        if (len < VLAN_TAGGED_MIN) {
            return 0;
        }
        // The upper four bits of the tag are priority bits and are masked off. Bytes 20 64 give
        // 0x2064, then 0x064, so VLAN 100. The mask keeps the index within 4096 ids.
        const unsigned vid = (unsigned(frame[14]) << 8 | frame[15]) & 0xfff;
        if (!(n->vlans[vid / 32] & (1u << (vid % 32)))) {
            return 0;
        }
    }
    // The lowest bit of the first address byte marks a group address. Broadcast is one of those
    // but is decided first, so nomulti and allmulti have no influence on it.
    if (frame[0] & 1) {
        if (memcmp(frame, broadcast_mac, ETH_ALEN) == 0) {
            return !n->nobcast;
        }
        if (n->nomulti) {
            return 0;
        }
        // After an overflow the table does not hold the guest's list, so no exact match is
        // possible. Frames are let through and the guest has to sort them out.
        if (n->allmulti || n->mac_table.multi_overflow) {
            return 1;
        }
        return table_has(n, n->mac_table.first_multi, n->mac_table.in_use, frame);
    }
    if (n->nouni) {
        return 0;
    }
    if (n->alluni || n->mac_table.uni_overflow) {
        return 1;
    }
    // The device's own address is kept apart from the table, so it matches even when the guest has
    // loaded no unicast entries.
    if (memcmp(frame, n->mac, ETH_ALEN) == 0) {
        return 1;
    }
    return table_has(n, 0, n->mac_table.first_multi, frame);
}

// Completes the checksum of a DHCP server reply that was left for the receiver to fill in, for
// guests whose DHCP client reads raw packets and would reject it. It changes both header and frame
// in place, so the caller must own them.
void virtio_net_fix_dhcp_csum(uint8_t *hdr, uint8_t *frame, size_t size)
{
    // The offsets assume an untagged frame and a 20-byte IPv4 header: type at 12, protocol at 14 +
    // 9 = 23, UDP source port at 14 + 20 = 34. Other layouts do not match as intended and keep the
    // flag.
    if ((hdr[0] & VIRTIO_NET_HDR_F_NEEDS_CSUM) && size >= DHCP_MIN_FRAME &&
        size < DHCP_MAX_FRAME && frame[12] == 0x08 && frame[13] == 0x00 &&
        frame[23] == IP_PROTO_UDP && frame[34] == 0 && frame[35] == DHCP_SERVER_PORT) {
        net_checksum_calculate(frame, size);
        // The checksum is now complete, so the guest must not be told that it is still partial.
        hdr[0] &= uint8_t(~VIRTIO_NET_HDR_F_NEEDS_CSUM);
    }
}

// The device keeps its own copies and frees the earlier ones first, so neither argument may be one
// of the strings being replaced. A null name is allowed and stays null. device_realize uses both
// for the NIC, so set them before that.
void virtio_net_set_client_name(VirtioNetState *n, const char *name, const char *type)
{
    g_assert(type);
    g_free(n->netclient_name);
    g_free(n->netclient_type);
    n->netclient_name = g_strdup(name);
    n->netclient_type = g_strdup(type);
}

namespace {

// ---- Control queue ----

using CtrlHandler = uint8_t(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt);

// Sets one filter flag from a one-byte payload. The byte is read before the command is checked, so
// an empty payload fails for any command.
uint8_t ctrl_rx_mode(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt)
{
    uint8_t on;
    if (iov_to_buf(iov, iov_cnt, 0, &on, 1) != 1) {
        return VIRTIO_NET_ERR;
    }
    // The position in this array is the virtio command number, from promiscuous at 0 to
    // no-broadcast at 5. Reordering the entries would make guests switch the wrong flag.
    uint8_t *const flags[] = {&n->promisc, &n->allmulti, &n->alluni,
                              &n->nomulti, &n->nouni,    &n->nobcast};
    if (cmd >= std::size(flags)) {
        return VIRTIO_NET_ERR;
    }
    *flags[cmd] = on;
    notify_rx_filter(n);
    return VIRTIO_NET_OK;
}

// Replaces the whole address table. The payload is a 32-bit count and its unicast addresses, then
// a second count and its multicast addresses. The work is done in local variables, so a malformed
// request leaves the active table untouched.
uint8_t ctrl_mac_table_set(VirtioNetState *n, struct iovec *iov, unsigned iov_cnt)
{
    uint8_t macs[MAC_TABLE_ENTRIES * ETH_ALEN] = {};
    uint32_t in_use = 0;
    uint8_t uni_overflow = 0;
    uint8_t multi_overflow = 0;
    uint32_t count_le;
    if (iov_to_buf(iov, iov_cnt, 0, &count_le, 4) != 4) {
        return VIRTIO_NET_ERR;
    }
    iov_discard_front(&iov, &iov_cnt, 4);
    // 64 bits: a count times 6 must not wrap to a small size.
    const uint64_t n1 = le32toh(count_le);
    // A count of 715827883 gives 4294967298 here; in 32 bits it would come out as 2 and pass the
    // length check below.
    const uint64_t n1_bytes = n1 * ETH_ALEN;
    if (n1_bytes > iov_size(iov, iov_cnt)) {
        return VIRTIO_NET_ERR;
    }
    // A list that is too long is not an error: none of it is stored and the overflow flag makes
    // the filter pass unicast frames. in_use stays 0 then, which leaves the whole table for
    // multicast.
    if (n1 <= MAC_TABLE_ENTRIES) {
        if (iov_to_buf(iov, iov_cnt, 0, macs, n1_bytes) != n1_bytes) {
            return VIRTIO_NET_ERR;
        }
        in_use = uint32_t(n1);
    } else {
        uni_overflow = 1;
    }
    iov_discard_front(&iov, &iov_cnt, n1_bytes);
    // The multicast part starts where the stored unicast entries end, so this must be taken before
    // in_use grows again.
    const uint32_t first_multi = in_use;
    if (iov_to_buf(iov, iov_cnt, 0, &count_le, 4) != 4) {
        return VIRTIO_NET_ERR;
    }
    iov_discard_front(&iov, &iov_cnt, 4);
    const uint64_t n2 = le32toh(count_le);
    const uint64_t n2_bytes = n2 * ETH_ALEN;
    // The second list must use up the payload exactly, while the first one only had to fit, as
    // more data follows it.
    if (n2_bytes != iov_size(iov, iov_cnt)) {
        return VIRTIO_NET_ERR;
    }
    // Multicast gets the room that unicast left. in_use is at most MAC_TABLE_ENTRIES at this
    // point, so the subtraction cannot wrap.
    if (n2 <= MAC_TABLE_ENTRIES - in_use) {
        if (iov_to_buf(iov, iov_cnt, 0, macs + in_use * ETH_ALEN, n2_bytes) != n2_bytes) {
            return VIRTIO_NET_ERR;
        }
        in_use += uint32_t(n2);
    } else {
        multi_overflow = 1;
    }
    // Both lists have been checked, and from here on nothing can fail. Count, boundary, flags and
    // addresses change together, before the event tells a listener to look.
    n->mac_table.in_use = in_use;
    n->mac_table.first_multi = first_multi;
    n->mac_table.uni_overflow = uni_overflow;
    n->mac_table.multi_overflow = multi_overflow;
    memcpy(n->mac_table.macs, macs, sizeof(macs));
    notify_rx_filter(n);
    return VIRTIO_NET_OK;
}

uint8_t ctrl_mac(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt)
{
    if (cmd == VIRTIO_NET_CTRL_MAC_ADDR_SET) {
        // The length is checked before the copy goes straight into n->mac, so a short payload
        // cannot leave half of a new address there.
        if (iov_size(iov, iov_cnt) != ETH_ALEN) {
            return VIRTIO_NET_ERR;
        }
        iov_to_buf(iov, iov_cnt, 0, n->mac, ETH_ALEN);
        net_nic_format_info_str(net_nic_get_client(n->nic), n->mac);
        notify_rx_filter(n);
        return VIRTIO_NET_OK;
    }
    if (cmd != VIRTIO_NET_CTRL_MAC_TABLE_SET) {
        return VIRTIO_NET_ERR;
    }
    return ctrl_mac_table_set(n, iov, iov_cnt);
}

// Adds or removes one id in the bitmap. Adding a present id or removing an absent one succeeds and
// changes nothing, though it still raises the filter event.
uint8_t ctrl_vlan(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt)
{
    uint16_t vid_le;
    if (iov_to_buf(iov, iov_cnt, 0, &vid_le, 2) != 2) {
        return VIRTIO_NET_ERR;
    }
    const uint16_t vid = le16toh(vid_le);
    // The id comes from the guest as a full 16-bit value, and this limit keeps the bitmap index
    // inside the allocated MAX_VLAN / 8 bytes.
    if (vid >= MAX_VLAN) {
        return VIRTIO_NET_ERR;
    }
    if (cmd == VIRTIO_NET_CTRL_VLAN_ADD) {
        n->vlans[vid / 32] |= 1u << (vid % 32);
    } else if (cmd == VIRTIO_NET_CTRL_VLAN_DEL) {
        n->vlans[vid / 32] &= ~(1u << (vid % 32));
    } else {
        return VIRTIO_NET_ERR;
    }
    notify_rx_filter(n);
    return VIRTIO_NET_OK;
}

uint8_t ctrl_announce(VirtioNetState *n, uint8_t cmd, struct iovec *, unsigned)
{
    // An acknowledgement without an announcement in progress is refused, so a guest cannot use it
    // to arm the timer at will.
    if (cmd != VIRTIO_NET_CTRL_ANNOUNCE_ACK || !(n->status & VIRTIO_NET_S_ANNOUNCE)) {
        return VIRTIO_NET_ERR;
    }
    n->status &= ~VIRTIO_NET_S_ANNOUNCE;
    if (n->announce_counter > 0) {
        timer_mod(n->announce_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) +
                                         announce_round_delay_ms(n->announce_counter));
    }
    return VIRTIO_NET_OK;
}

void sync_queue_peers(VirtioNetState *n);

// Sets how many pairs are in use. The count must lie within the virtio limits and max_queues, and
// multiqueue must have been negotiated, as otherwise the further pairs do not exist.
uint8_t ctrl_mq(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt)
{
    uint16_t pairs_le;
    if (cmd != VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET || iov_to_buf(iov, iov_cnt, 0, &pairs_le, 2) != 2) {
        return VIRTIO_NET_ERR;
    }
    const uint16_t pairs = le16toh(pairs_le);
    if (pairs < VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MIN || pairs > VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MAX ||
        pairs > n->max_queues || !n->multiqueue) {
        return VIRTIO_NET_ERR;
    }
    n->curr_queues = pairs;
    // curr_queues has to be stored first: this pass reads it to start the pairs that were added
    // and to stop those beyond the new count.
    net_set_status(vdev_of(n), vdev_of(n)->status);
    sync_queue_peers(n);
    return VIRTIO_NET_OK;
}

// Replaces the set of active receive offloads. The payload must be exactly eight bytes, and the
// peer must have a header to describe offloaded packets in.
uint8_t ctrl_offloads(VirtioNetState *n, uint8_t cmd, struct iovec *iov, unsigned iov_cnt)
{
    if (!virtio_guest_feature_test(vdev_of(n), VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        return VIRTIO_NET_ERR;
    }
    uint64_t offloads_le;
    if (iov_size(iov, iov_cnt) != sizeof(offloads_le) ||
        cmd != VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET || !n->has_vnet_hdr) {
        return VIRTIO_NET_ERR;
    }
    iov_to_buf(iov, iov_cnt, 0, &offloads_le, sizeof(offloads_le));
    const uint64_t offloads = le64toh(offloads_le);
    // Any bit outside the negotiated set refuses the whole command, and the earlier setting stays
    // active.
    if (offloads & ~supported_guest_offloads(n)) {
        return VIRTIO_NET_ERR;
    }
    n->curr_guest_offloads = offloads;
    push_offloads(n);
    return VIRTIO_NET_OK;
}

// Indexed by the class byte of the request, so the order follows the virtio class numbers: receive
// mode 0, MAC 1, VLAN 2, announce 3, multiqueue 4, offloads 5.
constexpr CtrlHandler *ctrl_handlers[] = {
    ctrl_rx_mode, ctrl_mac, ctrl_vlan, ctrl_announce, ctrl_mq, ctrl_offloads,
};

// Works through the control requests until the queue is empty. Each well-formed one has two header
// bytes, class and command, then a payload, and is answered with one status byte.
void handle_ctrl(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    for (;;) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) {
            return;
        }
        // There must be a byte to write the status to and two bytes of header. Without them no
        // answer is possible, so the device goes into its error state and the loop ends.
        if (iov_size(elem->in_sg, elem->in_num) < 1 ||
            iov_size(elem->out_sg, elem->out_num) < 2) {
            virtio_device_error(vdev, "virtio-net ctrl missing headers");
            virtqueue_detach(vq, elem, 0);
            g_free(elem);
            return;
        }
        // A private copy: discarding from the front rewrites the array.
        struct iovec *iov = static_cast<struct iovec *>(
            g_memdup2(elem->out_sg, sizeof(struct iovec) * elem->out_num));
        // data moves forward as bytes are discarded, while iov keeps the start of the allocation
        // for g_free.
        struct iovec *data = iov;
        unsigned cnt = elem->out_num;
        uint8_t ctrl[2];
        // Preset so that an unknown class is answered with an error and needs no branch of its
        // own.
        uint8_t status = VIRTIO_NET_ERR;
        if (iov_to_buf(data, cnt, 0, ctrl, sizeof(ctrl)) == sizeof(ctrl)) {
            iov_discard_front(&data, &cnt, sizeof(ctrl));
            if (ctrl[0] < std::size(ctrl_handlers)) {
                status = ctrl_handlers[ctrl[0]](n, ctrl[1], data, cnt);
            }
        }
        iov_from_buf(elem->in_sg, elem->in_num, 0, &status, 1);
        virtqueue_push(vq, elem, 1);
        virtio_notify(vdev, vq);
        g_free(iov);
        g_free(elem);
    }
}

// ---- Receive ----

int can_receive(NetClientState *nc)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    VirtioDevice *vdev = vdev_of(n);
    // Pairs beyond curr_queues take no packets, even if the guest has set up their rings.
    if (!vdev->vm_running || nc->queue_index >= n->curr_queues) {
        return 0;
    }
    VirtioNetQueuePair *q = subqueue(nc);
    return virtio_queue_ready(q->rx_vq) && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK);
}

// Tells whether the guest has buffers for the packet and sets the notifications to match: on when
// the answer is false, so that the guest's next buffers lead to handle_rx, and off when it is
// true. Without mergeable buffers it only asks for a non-empty queue; the size is tested later, in
// receive_rcu.
bool rx_has_room(VirtioNetQueuePair *q, size_t bufsize)
{
    VirtioNetState *n = q->n;
    auto short_of_room = [&] {
        return virtqueue_is_empty(q->rx_vq) ||
               (n->mergeable_rx_bufs && !virtqueue_has_avail_bytes(q->rx_vq, unsigned(bufsize), 0));
    };
    if (short_of_room()) {
        virtqueue_set_notification(q->rx_vq, true);
        // The second look is needed because the guest may add buffers between the first one and
        // the moment notifications come on. It would not signal those, and the packet would wait
        // for no reason.
        if (short_of_room()) {
            return false;
        }
    }
    virtqueue_set_notification(q->rx_vq, false);
    return true;
}

// Bytes 2 to 9 hold four 16-bit fields. Bytes 0 and 1 are single-byte fields and need no swap.
// Applying this twice restores the header, so both directions can share it.
void swap_hdr(uint8_t *hdr)
{
    for (size_t off : {2, 4, 6, 8}) {
        std::swap(hdr[off], hdr[off + 1]);
    }
}

// Writes the first header bytes of the element: the peer's (corrected)
// header or a zero one.
void receive_header(VirtioNetState *n, const struct iovec *iov, unsigned iov_cnt, uint8_t *buf,
                    size_t size)
{
    // Works on a copy and stays zero when the peer sends no header, which tells the guest that the
    // packet has no partial checksum and no segmentation.
    uint8_t hdr[VIRTIO_NET_HDR_LEN] = {};
    if (n->has_vnet_hdr) {
        memcpy(hdr, buf, VIRTIO_NET_HDR_LEN);
        virtio_net_fix_dhcp_csum(hdr, buf + n->host_hdr_len, size - n->host_hdr_len);
        if (n->needs_vnet_hdr_swap) {
            swap_hdr(hdr);
        }
    }
    iov_from_buf(iov, iov_cnt, 0, hdr, sizeof(hdr));
}

// The result tells the sender what to do: -1 for a failure or a pair that cannot receive, 0 to
// keep the packet until handle_rx asks for it again, and the full size when it was delivered or
// deliberately dropped.
ssize_t receive_rcu(NetClientState *nc, const uint8_t *buf, size_t size)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    VirtioNetQueuePair *q = subqueue(nc);
    VirtioDevice *vdev = vdev_of(n);
    if (!can_receive(nc)) {
        return -1;
    }
    // The guest's copy has its own header length. A 1514-byte frame with a 10-byte peer header
    // arrives as 1524 bytes and needs 1526 when the guest header is 12. Adding before subtracting
    // keeps the unsigned value from wrapping.
    if (!rx_has_room(q, size + n->guest_hdr_len - n->host_hdr_len)) {
        return 0;
    }
    // Too short for a header and an Ethernet header: nothing to filter.
    if (size < n->host_hdr_len + ETH_MIN_FRAME) {
        return ssize_t(size);
    }
    if (!virtio_net_filter_frame(n, buf, size)) {
        return ssize_t(size);
    }
    // The DHCP fix rewrites the frame, which belongs to the sender.
    uint8_t local[VIRTIO_NET_HDR_MRG_LEN + DHCP_MAX_FRAME];
    uint8_t *src = const_cast<uint8_t *>(buf);
    // The fix touches frames below 1500 bytes, so with a header of at most 12 bytes any packet it
    // may change fits this buffer. Larger packets are read in place and not modified.
    if (n->has_vnet_hdr && (buf[0] & VIRTIO_NET_HDR_F_NEEDS_CSUM) && size <= sizeof(local)) {
        memcpy(local, buf, size);
        src = local;
    }
    struct iovec mhdr_sg[VIRTQUEUE_MAX_ENTRIES];
    unsigned mhdr_cnt = 0;
    size_t offset = 0;
    unsigned i = 0;
    // Spreads the packet over as many guest buffers as needed. For 1524 bytes with a 10-byte peer
    // header, a 12-byte guest header and 1000-byte buffers, the first takes 12 + 988 and moves
    // offset to 998; the second takes the remaining 526.
    while (offset < size) {
        auto *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(q->rx_vq, sizeof(VirtQueueElement)));
        if (!elem) {
            // With i above zero the packet is half delivered although rx_has_room found enough
            // space, so the ring contradicts itself and the device reports an error. An empty
            // queue at the start is only a failed receive.
            if (i) {
                virtio_device_error(vdev,
                                    "virtio-net unexpected empty queue: i %u mergeable %d offset "
                                    "%zu, size %zu, guest hdr len %zu, host hdr len %zu guest "
                                    "features 0x%llx",
                                    i, int(n->mergeable_rx_bufs), offset, size, n->guest_hdr_len,
                                    n->host_hdr_len,
                                    static_cast<unsigned long long>(vdev->guest_features));
            }
            return -1;
        }
        if (elem->in_num < 1) {
            virtio_device_error(vdev, "virtio-net receive queue contains no in buffers");
            virtqueue_detach(q->rx_vq, elem, 0);
            g_free(elem);
            return -1;
        }
        size_t total = 0;
        size_t guest_offset = 0;
        if (i == 0) {
            const size_t elem_size = iov_size(elem->in_sg, elem->in_num);
            // The count goes only where the element has bytes for it.
            if (n->mergeable_rx_bufs && elem_size > VIRTIO_NET_HDR_NUM_BUFFERS) {
                // Remembers where the buffer count belongs. iov_copy copies descriptors and not
                // the bytes, so the count can be written after the loop, when the first element
                // has already been freed.
                mhdr_cnt = iov_copy(mhdr_sg, VIRTQUEUE_MAX_ENTRIES, elem->in_sg, elem->in_num,
                                    VIRTIO_NET_HDR_NUM_BUFFERS, sizeof(uint16_t));
            }
            receive_header(n, elem->in_sg, elem->in_num, src, size);
            // The header went out through receive_header, so the source continues after the peer's
            // header and the destination after the guest's. The two lengths may differ.
            offset = n->host_hdr_len;
            // Only bytes the element holds count as written.
            total = std::min(n->guest_hdr_len, elem_size);
            guest_offset = n->guest_hdr_len;
        }
        size_t len = 0;
        // A first buffer no longer than the header takes no frame data; with mergeable buffers the
        // frame then starts in the next one.
        if (guest_offset < iov_size(elem->in_sg, elem->in_num)) {
            len = iov_from_buf(elem->in_sg, elem->in_num, guest_offset, src + offset,
                               size - offset);
        }
        total += len;
        offset += len;
        // Without mergeable buffers one element must hold everything. The element goes back to the
        // queue for the next packet, and the full size is returned so that the sender drops this
        // one instead of offering it again.
        if (!n->mergeable_rx_bufs && offset < size) {
            virtqueue_unpop(q->rx_vq, elem, unsigned(total));
            g_free(elem);
            return ssize_t(size);
        }
        // Filled elements are not yet visible to the guest. virtqueue_flush publishes them
        // together, so the guest cannot see the first part of a packet without the rest.
        virtqueue_fill(q->rx_vq, elem, unsigned(total), i++);
        g_free(elem);
    }
    if (mhdr_cnt) {
        // The count is known only now and must be in guest memory before the flush, because the
        // guest may read the header as soon as the elements are published.
        const uint16_t count = htole16(uint16_t(i));
        iov_from_buf(mhdr_sg, mhdr_cnt, 0, &count, sizeof(count));
    }
    virtqueue_flush(q->rx_vq, i);
    virtio_notify(vdev, q->rx_vq);
    return ssize_t(size);
}

// Wraps the real work so that its many early returns all pass through the unlock.
ssize_t nic_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    rcu_read_lock();
    const ssize_t r = receive_rcu(nc, buf, size);
    rcu_read_unlock();
    return r;
}

void handle_rx(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    // The guest has added buffers, so packets held back after a 0 from receive_rcu are offered to
    // this pair again.
    net_flush_queued_packets(net_nic_get_subqueue(n->nic, vq2q(virtqueue_get_index(vq))));
}

// ---- Transmit ----

int32_t flush_tx(VirtioNetQueuePair *q);

// Runs when a packet that flush_tx had to leave with the network layer is done. It gives the
// request back to the guest and carries on with the ring.
void tx_complete(NetClientState *nc, ssize_t)
{
    auto *n = static_cast<VirtioNetState *>(net_client_get_nic_opaque(nc));
    VirtioNetQueuePair *q = subqueue(nc);
    VirtioDevice *vdev = vdev_of(n);
    virtqueue_push(q->tx_vq, q->async_tx.elem, 0);
    virtio_notify(vdev, q->tx_vq);
    g_free(q->async_tx.elem);
    // Must be cleared before flush_tx is called below, since a request in flight makes that return
    // at once.
    q->async_tx.elem = nullptr;
    virtqueue_set_notification(q->tx_vq, true);
    flush_tx(q);
}

// Sends requests until the ring is empty, the burst is used up or a packet cannot go out yet.
// Returns the number completed, -EBUSY when a packet is left in flight, or -EINVAL after a
// malformed request has put the device into its error state.
int32_t flush_tx(VirtioNetQueuePair *q)
{
    VirtioNetState *n = q->n;
    VirtioDevice *vdev = vdev_of(n);
    const int queue_index = vq2q(virtqueue_get_index(q->tx_vq));
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return 0;
    }
    // One packet per pair may be in flight, which keeps the order. Notifications can stay off, as
    // tx_complete turns them on and resumes the ring.
    if (q->async_tx.elem) {
        virtqueue_set_notification(q->tx_vq, false);
        return 0;
    }
    int32_t count = 0;
    for (;;) {
        auto *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(q->tx_vq, sizeof(VirtQueueElement)));
        if (!elem) {
            return count;
        }
        if (elem->out_num < 1) {
            virtio_device_error(vdev, "virtio-net header not in first element");
            virtqueue_detach(q->tx_vq, elem, 0);
            g_free(elem);
            return -EINVAL;
        }
        struct iovec sg[VIRTQUEUE_MAX_ENTRIES + 1];
        unsigned sg_num = 0;
        uint8_t hdr[VIRTIO_NET_HDR_MRG_LEN];
        struct iovec *out_sg = elem->out_sg;
        unsigned out_num = elem->out_num;
        bool drop = false;
        if (n->has_vnet_hdr) {
            if (iov_to_buf(out_sg, out_num, 0, hdr, n->guest_hdr_len) < n->guest_hdr_len) {
                virtio_device_error(vdev, "virtio-net header incorrect");
                virtqueue_detach(q->tx_vq, elem, 0);
                g_free(elem);
                return -EINVAL;
            }
        }
        // The guest's header is shortened for the peer and not extended, so the pieces cut below
        // rely on this order of the lengths.
        g_assert(n->host_hdr_len <= n->guest_hdr_len);
        // Without a header peer nothing checked the header, but it is cut
        // out all the same.
        if (!n->has_vnet_hdr && iov_size(out_sg, out_num) < n->guest_hdr_len) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("virtio-net: transmit request of %zu bytes is shorter than its %zu-byte "
                         "header\n",
                         iov_size(out_sg, out_num), n->guest_hdr_len);
            }
            drop = true;
        }
        if (drop) {
            // Completed below without sending.
        } else if (n->has_vnet_hdr && n->needs_vnet_hdr_swap) {
            swap_hdr(hdr);
            // The swapped header is a local copy, so guest memory is not changed. It takes the
            // first slot, and the frame follows from behind the guest's header.
            sg[0] = {hdr, n->host_hdr_len};
            sg_num = 1 + iov_copy(sg + 1, VIRTQUEUE_MAX_ENTRIES, out_sg, out_num,
                                  n->guest_hdr_len, SIZE_MAX);
            // A completely full array may mean that iov_copy ran out of slots. The request is then
            // dropped, as sending it could put a truncated frame on the wire.
            if (sg_num == VIRTQUEUE_MAX_ENTRIES + 1) {
                drop = true;
            }
        } else if (n->host_hdr_len != n->guest_hdr_len) {
            // Joins the part of the header the peer knows to the frame: with lengths 10 and 12,
            // bytes 0 to 9 and then everything from 12. Without a header peer the first length is
            // 0, so just the frame remains.
            sg_num = iov_copy(sg, VIRTQUEUE_MAX_ENTRIES, out_sg, out_num, 0, n->host_hdr_len);
            sg_num += iov_copy(sg + sg_num, VIRTQUEUE_MAX_ENTRIES + 1 - sg_num, out_sg, out_num,
                               n->guest_hdr_len, SIZE_MAX);
        } else {
            sg_num = iov_copy(sg, VIRTQUEUE_MAX_ENTRIES, out_sg, out_num, 0, SIZE_MAX);
        }
        // Without a header peer a request of the header alone is an empty
        // frame: sending it would answer 0 ("queued") with no completion to
        // follow, so it is done here, as sent.
        if (!drop && iov_size(sg, sg_num) == 0) {
            drop = true;
        }
        if (!drop) {
            const ssize_t ret = net_sendv_packet_async(net_nic_get_subqueue(n->nic, queue_index),
                                                       sg, int(sg_num), tx_complete);
            // Zero means the network layer kept the packet. The element must stay alive until
            // tx_complete, so it is parked in async_tx and not completed here.
            if (ret == 0) {
                virtqueue_set_notification(q->tx_vq, false);
                q->async_tx.elem = elem;
                return -EBUSY;
            }
        }
        // Sent and dropped requests both end here. The length is 0 because transmitting writes
        // nothing into guest memory.
        virtqueue_push(q->tx_vq, elem, 0);
        virtio_notify(vdev, q->tx_vq);
        g_free(elem);
        // Limits how long one pair can occupy the main thread. tx_bh recognises a full burst by
        // this count and schedules itself again.
        if (++count >= n->tx_burst) {
            return count;
        }
    }
}

bool link_up(VirtioNetState *n)
{
    return n->status & VIRTIO_NET_S_LINK_UP;
}

// Transmit notification in timer mode. The first one arms the timer and turns notifications off so
// that requests gather; if another arrives while the timer is pending, the ring is flushed at once
// and the timer dropped.
void handle_tx_timer(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    VirtioNetQueuePair *q = &n->vqs[vq2q(virtqueue_get_index(vq))];
    if (!link_up(n)) {
        drop_tx_data(vdev, vq);
        return;
    }
    // Only the promise is recorded while the VM is stopped. net_set_status arms the timer for it
    // when the VM runs again.
    if (!vdev->vm_running) {
        q->tx_waiting = 1;
        return;
    }
    if (q->tx_waiting) {
        virtqueue_set_notification(vq, true);
        timer_del(q->tx_timer);
        q->tx_waiting = 0;
        flush_tx(q);
        return;
    }
    timer_mod(q->tx_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + n->tx_timeout);
    q->tx_waiting = 1;
    virtqueue_set_notification(vq, false);
}

// Ends the gathering period that handle_tx_timer began.
void tx_timer(void *opaque)
{
    auto *q = static_cast<VirtioNetQueuePair *>(opaque);
    VirtioDevice *vdev = vdev_of(q->n);
    if (!vdev->vm_running) {
        // Run again on restart through the status hook.
        g_assert(q->tx_waiting);
        return;
    }
    q->tx_waiting = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // Turned on before the flush, so a request that arrives during or after it raises a
    // notification and arms the timer again.
    virtqueue_set_notification(q->tx_vq, true);
    flush_tx(q);
}

// Transmit notification in bottom-half mode. Notifications go off until tx_bh has caught up, so
// many requests cost the guest one signal.
void handle_tx_bh(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    VirtioNetQueuePair *q = &n->vqs[vq2q(virtqueue_get_index(vq))];
    if (!link_up(n)) {
        drop_tx_data(vdev, vq);
        return;
    }
    if (q->tx_waiting) {
        return;
    }
    // Set before the VM check on purpose: if the VM is stopped, this mark is what makes
    // net_set_status schedule the bottom half later.
    q->tx_waiting = 1;
    if (!vdev->vm_running) {
        return;
    }
    virtqueue_set_notification(vq, false);
    bh_schedule(q->tx_bh);
}

// Flushes the ring outside the guest's notification and decides how to go on: poll again while
// there is much to send, or fall back to notifications once the ring is empty.
void tx_bh(void *opaque)
{
    auto *q = static_cast<VirtioNetQueuePair *>(opaque);
    VirtioNetState *n = q->n;
    VirtioDevice *vdev = vdev_of(n);
    if (!vdev->vm_running) {
        g_assert(q->tx_waiting);
        return;
    }
    q->tx_waiting = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    int32_t ret = flush_tx(q);
    // After -EBUSY tx_complete carries on, and after -EINVAL the device is in its error state.
    // Scheduling again would help in neither case.
    if (ret == -EBUSY || ret == -EINVAL) {
        return;
    }
    // A full burst suggests that more is waiting, so the next round is scheduled and notifications
    // stay off.
    if (ret >= n->tx_burst) {
        bh_schedule(q->tx_bh);
        q->tx_waiting = 1;
        return;
    }
    // Requests added while notifications were off would otherwise wait.
    virtqueue_set_notification(q->tx_vq, true);
    ret = flush_tx(q);
    // Nothing was found, or a packet is in flight and tx_complete will continue. Notifications are
    // left as they are in both cases.
    if (ret == -EINVAL || ret <= 0) {
        return;
    }
    // Requests did slip in between the two flushes, so the guest is busy and polling resumes.
    virtqueue_set_notification(q->tx_vq, false);
    bh_schedule(q->tx_bh);
    q->tx_waiting = 1;
}

// ---- Queue pairs ----

void add_queue(VirtioNetState *n, int index)
{
    VirtioDevice *vdev = vdev_of(n);
    VirtioNetQueuePair *q = &n->vqs[index];
    // Receive before transmit: vq2q and del_queue count on this order for the numbers 2i and 2i +
    // 1.
    q->rx_vq = virtio_queue_add(vdev, n->net_conf.rx_queue_size, handle_rx);
    // The mode decides which of tx_timer and tx_bh is created. The other stays null, and later
    // code tests that pointer to learn the mode.
    if (n->tx_timer_mode) {
        q->tx_vq = virtio_queue_add(vdev, n->net_conf.tx_queue_size, handle_tx_timer);
        q->tx_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, tx_timer, q);
    } else {
        q->tx_vq = virtio_queue_add(vdev, n->net_conf.tx_queue_size, handle_tx_bh);
        q->tx_bh = main_bh_new(tx_bh, q);
    }
    q->tx_waiting = 0;
    q->n = n;
}

// Undoes add_queue for one pair. Packets still queued for its client are purged first, while the
// rings exist; the pointers are nulled so that the pair can be added again later.
void del_queue(VirtioNetState *n, int index)
{
    VirtioDevice *vdev = vdev_of(n);
    VirtioNetQueuePair *q = &n->vqs[index];
    net_purge_queued_packets(net_nic_get_subqueue(n->nic, index));
    virtio_queue_del(vdev, index * 2);
    if (q->tx_timer) {
        timer_del(q->tx_timer);
        timer_free(q->tx_timer);
        q->tx_timer = nullptr;
    } else if (q->tx_bh) {
        bh_delete(q->tx_bh);
        q->tx_bh = nullptr;
    }
    q->tx_waiting = 0;
    virtio_queue_del(vdev, index * 2 + 1);
}

// Changes the number of pairs while keeping the control queue last, which is where the guest
// expects it. Queue counts are always odd: two per pair and one more.
void change_num_queues(VirtioNetState *n, int new_max_queues)
{
    VirtioDevice *vdev = vdev_of(n);
    const int old_num_queues = virtio_count_queues(vdev);
    const int new_num_queues = new_max_queues * 2 + 1;
    g_assert(old_num_queues >= 3);
    g_assert(old_num_queues % 2 == 1);
    if (old_num_queues == new_num_queues) {
        return;
    }
    // The control queue is in the way of new pairs, so it is removed first and added again at the
    // end. Going from 3 queues to 9 deletes queue 2, adds pairs 1 to 3 as queues 2 to 7, and puts
    // control at 8.
    virtio_queue_del(vdev, old_num_queues - 1);
    // Runs only when shrinking. From 9 queues to 3, i takes 2, 4 and 6 and removes pairs 1 to 3.
    // When growing, the start is already past the end.
    for (int i = new_num_queues - 1; i < old_num_queues - 1; i += 2) {
        del_queue(n, i / 2);
    }
    for (int i = old_num_queues - 1; i < new_num_queues - 1; i += 2) {
        add_queue(n, i / 2);
    }
    n->ctrl_vq = virtio_queue_add(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, handle_ctrl);
}

// Attaching and detaching a pair's peer would switch the queue of a
// multi-queue TAP back end or the ring of a vhost-user one.  This host's
// TAP back end serves one queue and there is no vhost-user, so every peer
// a device can have stays as it is.
void sync_queue_peers(VirtioNetState *n)
{
    (void)n;
}

// Without multiqueue just pair 0 is kept, so the control queue becomes number 2. max_queues itself
// does not change, and a later negotiation can bring the other pairs back.
void set_mq(VirtioNetState *n, int multiqueue)
{
    const int max = multiqueue ? n->max_queues : 1;
    n->multiqueue = multiqueue;
    change_num_queues(n, max);
    sync_queue_peers(n);
}

// ---- Reset, realize and unrealize ----

void net_reset(VirtioDevice *vdev)
{
    VirtioNetState *n = VIRTIO_NET(vdev);
    // A driver that never sends filter commands must still get its traffic, so the device starts
    // out promiscuous.
    n->promisc = 1;
    n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 0;
    n->curr_queues = 1;
    // Ends an announcement in progress; otherwise the old timer could raise the announce bit for
    // the next driver.
    timer_del(n->announce_timer);
    n->announce_counter = 0;
    n->status &= ~VIRTIO_NET_S_ANNOUNCE;
    n->mac_table.in_use = 0;
    n->mac_table.first_multi = 0;
    n->mac_table.multi_overflow = 0;
    n->mac_table.uni_overflow = 0;
    memset(n->mac_table.macs, 0, MAC_TABLE_ENTRIES * ETH_ALEN);
    // The guest may have changed its address, and a reset brings back the configured one.
    memcpy(n->mac, n->nic_conf.macaddr.a, ETH_ALEN);
    net_nic_format_info_str(net_nic_get_client(n->nic), n->mac);
    memset(n->vlans, 0, MAX_VLAN / 8);
    for (int i = 0; i < n->max_queues; i++) {
        NetClientState *nc = net_nic_get_subqueue(n->nic, i);
        if (nc->peer) {
            // Has to run before async_tx is looked at below: it can call tx_complete, which frees
            // the element and clears the pointer. Only what is still there afterwards is detached.
            net_flush_or_purge_queued_packets(nc->peer, true);
        }
        // The purge completes a packet the peer held; one that nobody
        // holds any more is dropped with the rings.
        VirtioNetQueuePair *q = &n->vqs[i];
        if (q->async_tx.elem) {
            virtqueue_detach(q->tx_vq, q->async_tx.elem, 0);
            g_free(q->async_tx.elem);
            q->async_tx.elem = nullptr;
        }
    }
}

const NetClientInfo net_virtio_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nic_receive,
    .can_receive = can_receive,
    .link_status_changed = set_link_status,
    .query_rx_filter = query_rxfilter,
};

// Used for both directions. A size such as 300 fails the power of two test, which the ring layout
// asks for.
bool queue_size_valid(uint16_t size)
{
    return size >= VIRTIO_NET_RX_QUEUE_MIN_SIZE && size <= VIRTQUEUE_MAX_ENTRIES &&
           std::has_single_bit(unsigned(size));
}

// Checks the properties, then builds queues, NIC and tables. Later steps use what earlier ones
// set, so the order matters: features before the configuration size, transmit mode before the
// queues, the NIC before the peer is asked.
void device_realize(Device *dev, Error **errp)
{
    VirtioNetState *n = VIRTIO_NET(dev);
    VirtioDevice *vdev = &n->parent_obj;
    if (n->net_conf.mtu) {
        virtio_feature_add(&n->host_features, VIRTIO_NET_F_MTU);
    }
    if (n->net_conf.duplex_str) {
        // Comparing five characters includes the terminating zero, so "halfway" is not taken for
        // "half".
        if (strncmp(n->net_conf.duplex_str, "half", 5) == 0) {
            n->net_conf.duplex = 0;
        } else if (strncmp(n->net_conf.duplex_str, "full", 5) == 0) {
            n->net_conf.duplex = 1;
        } else {
            error_set_generic(errp, "'duplex' must be 'half' or 'full'");
            return;
        }
        virtio_feature_add(&n->host_features, VIRTIO_NET_F_SPEED_DUPLEX);
    } else {
        // The virtio value for an unknown duplex mode.
        n->net_conf.duplex = 0xff;
    }
    // -1 is the default and means that no speed was given, so smaller values are the only ones
    // refused.
    if (n->net_conf.speed < -1) {
        error_set_generic(errp, "'speed' must be between 0 and INT_MAX");
        return;
    }
    if (n->net_conf.speed >= 0) {
        virtio_feature_add(&n->host_features, VIRTIO_NET_F_SPEED_DUPLEX);
    }
    // The property checks above add feature bits, and those decide which configuration fields
    // exist, so this cannot move up.
    n->config_size = compute_config_size(n->host_features);
    virtio_init(vdev, "virtio-net", VIRTIO_ID_NET, n->config_size);
    // From here virtio_init has run, so failures need virtio_cleanup. The pairs are allocated
    // after the last of these checks and need no undoing.
    if (!queue_size_valid(n->net_conf.rx_queue_size)) {
        error_set_generic(errp,
                          "Invalid rx_queue_size (= %u), must be a power of 2 between %d and %d.",
                          n->net_conf.rx_queue_size, int(VIRTIO_NET_RX_QUEUE_MIN_SIZE),
                          int(VIRTQUEUE_MAX_ENTRIES));
        virtio_cleanup(vdev);
        return;
    }
    if (!queue_size_valid(n->net_conf.tx_queue_size)) {
        error_set_generic(errp,
                          "Invalid tx_queue_size (= %u), must be a power of 2 between %d and %d",
                          n->net_conf.tx_queue_size, int(VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE),
                          int(VIRTQUEUE_MAX_ENTRIES));
        virtio_cleanup(vdev);
        return;
    }
    // A device without a back end has no peer queues but still gets one pair.
    const int queues = std::max(1, int(n->nic_conf.peers.queues));
    // Two queues per pair and the control queue: 512 pairs would take 1025.
    if (queues * 2 + 1 > int(VIRTIO_MAX_QUEUES)) {
        error_set_generic(errp,
                          "Invalid number of queues (= %u), must be a positive integer less "
                          "than %d.",
                          unsigned(queues), int(VIRTIO_MAX_QUEUES - 1) / 2);
        virtio_cleanup(vdev);
        return;
    }
    n->max_queues = uint16_t(queues);
    n->vqs = g_new0(VirtioNetQueuePair, n->max_queues);
    n->curr_queues = 1;
    n->tx_timeout = n->net_conf.txtimer;
    n->tx_timer_mode = false;
    if (n->net_conf.tx) {
        if (strcmp(n->net_conf.tx, "timer") == 0) {
            n->tx_timer_mode = true;
        } else if (strcmp(n->net_conf.tx, "bh") != 0) {
            warn_report("virtio-net: Unknown option tx=%s, valid options: \"timer\" \"bh\"",
                        n->net_conf.tx);
            warn_report("Defaulting to \"bh\"");
        }
    }
    // No vhost-user peer exists on this host, so the smaller cap applies.
    n->net_conf.tx_queue_size =
        std::min<uint16_t>(n->net_conf.tx_queue_size, VIRTIO_NET_TX_QUEUE_MAX_SIZE);
    for (int i = 0; i < n->max_queues; i++) {
        add_queue(n, i);
    }
    n->ctrl_vq = virtio_queue_add(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, handle_ctrl);
    net_macaddr_default_if_unset(&n->nic_conf.macaddr);
    memcpy(n->mac, n->nic_conf.macaddr.a, ETH_ALEN);
    n->status = VIRTIO_NET_S_LINK_UP;
    n->announce_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL, announce_timer, n);
    n->nic = net_nic_new(&net_virtio_info, &n->nic_conf,
                         n->netclient_type ? n->netclient_type : object_get_type_name(OBJECT(dev)),
                         n->netclient_name ? n->netclient_name : dev->id, n);
    // This call also fills in has_vnet_hdr, which set_rx_hdr_mode below reads. The peers are told
    // to use headers before a header length is agreed with them.
    if (peer_has_vnet_hdr(n)) {
        for (int i = 0; i < n->max_queues; i++) {
            NetClientState *peer = net_nic_get_subqueue(n->nic, i)->peer;
            if (peer) {
                net_client_using_vnet_hdr(peer, true);
            }
        }
        n->host_hdr_len = VIRTIO_NET_HDR_LEN;
    } else {
        n->host_hdr_len = 0;
    }
    net_nic_format_info_str(net_nic_get_client(n->nic), n->nic_conf.macaddr.a);
    n->vqs[0].tx_waiting = 0;
    n->tx_burst = n->net_conf.txburst;
    // Starts with the plain header. set_features chooses again once the guest has negotiated.
    set_rx_hdr_mode(n, 0, 0);
    n->promisc = 1;
    n->mac_table.macs = static_cast<uint8_t *>(g_malloc0(MAC_TABLE_ENTRIES * ETH_ALEN));
    n->vlans = static_cast<uint32_t *>(g_malloc0(MAX_VLAN / 8));
    // Allows the first filter change to send an event before anyone has queried the filter.
    net_nic_get_client(n->nic)->rx_filter_notify = 1;
    n->dev = dev;
}

void device_unrealize(Device *dev, Error **)
{
    VirtioNetState *n = VIRTIO_NET(dev);
    VirtioDevice *vdev = &n->parent_obj;
    // Stops the pairs and cancels pending timers and bottom halves while the structures they point
    // to still exist.
    net_set_status(vdev, 0);
    g_free(n->netclient_name);
    g_free(n->netclient_type);
    n->netclient_name = n->netclient_type = nullptr;
    g_free(n->mac_table.macs);
    g_free(n->vlans);
    const int pairs = n->multiqueue ? n->max_queues : 1;
    for (int i = 0; i < pairs; i++) {
        del_queue(n, i);
    }
    timer_del(n->announce_timer);
    timer_free(n->announce_timer);
    g_free(n->vqs);
    // Comes after del_queue, which still looks up the subqueues of the NIC to purge their packets.
    net_nic_delete(n->nic);
    virtio_cleanup(vdev);
}

void instance_init(Object *obj)
{
    VirtioNetState *n = VIRTIO_NET(obj);
    // A full-size default until device_realize computes the size from the features.
    n->config_size = VIRTIO_NET_CONFIG_SIZE;
    device_add_bootindex_property(obj, &n->nic_conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  reinterpret_cast<Device *>(obj), nullptr);
}

// ---- Saved state ----

bool mac_table_fits(void *opaque, int)
{
    // Tested while loading as well, after in_use has been read. It and its opposite below select
    // exactly one of the two table fields, so the stream has either the addresses or a filler of
    // the same length.
    return static_cast<VirtioNetState *>(opaque)->mac_table.in_use <= MAC_TABLE_ENTRIES;
}

bool mac_table_doesnt_fit(void *opaque, int version_id)
{
    return !mac_table_fits(opaque, version_id);
}

bool max_queues_gt_1(void *opaque, int)
{
    return static_cast<VirtioNetState *>(opaque)->max_queues > 1;
}

bool has_ctrl_guest_offloads(void *opaque, int)
{
    return virtio_guest_feature_test(vdev_of(static_cast<VirtioNetState *>(opaque)),
                                     VIRTIO_NET_F_CTRL_GUEST_OFFLOADS);
}

// A table count above the limit stands for that many skipped entries.
int get_unused_macs(ZYVAFile *f, void *pv, size_t, const VMStateField *)
{
    const uint32_t in_use = *static_cast<uint32_t *>(pv);
    // The skip length is an int, so the product is formed in 64 bits and capped. A count of 100
    // skips 600 bytes, and post_load_device then empties the table.
    zyva_file_skip(f, int(std::min<uint64_t>(uint64_t(in_use) * ETH_ALEN, INT32_MAX)));
    return 0;
}

// Writes as many zero bytes as get_unused_macs skips for the same count, so both sides stay in
// step.
int put_unused_macs(ZYVAFile *f, void *pv, size_t, const VMStateField *, ZJSON *)
{
    const uint32_t in_use = *static_cast<uint32_t *>(pv);
    for (uint64_t i = 0; i < uint64_t(in_use) * ETH_ALEN; i++) {
        zyva_file_put_byte(f, 0);
    }
    return 0;
}

const VMStateInfo vmstate_info_unused_macs = {
    .name = "unused",
    .get = get_unused_macs,
    .put = put_unused_macs,
};

const VMStateField tx_waiting_fields[] = {
    VMSTATE_UINT32(tx_waiting, VirtioNetQueuePair),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_tx_waiting = {
    .name = "virtio-net-queue-tx_waiting",
    .fields = tx_waiting_fields,
};

// Scratch space for values that are saved in another form than the device keeps them. Three
// descriptions below use it, each with its own members, and their hooks reach the device through
// parent, which must be set before they run.
struct VnetTmp {
    VirtioNetState *parent;
    // Points at the second pair, as the first is saved by the "vqs" field of the main list.
    VirtioNetQueuePair *vqs_1;
    // The number of pairs behind the first one, so the length of the array at vqs_1.
    uint16_t curr_queues_1;
    uint8_t has_ufo;
    uint32_t has_vnet_hdr;
};

// With four active pairs this describes three entries starting at vqs[1]. A count of 0 is kept at
// 0, because subtracting one would wrap to 65535 in the 16-bit field.
int tx_waiting_pre_save(void *opaque)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    tmp->vqs_1 = tmp->parent->vqs + 1;
    tmp->curr_queues_1 = tmp->parent->curr_queues ? tmp->parent->curr_queues - 1 : 0;
    return 0;
}

// Loading needs the same pointer and length before the entries arrive. curr_queues comes from the
// stream, so a value above max_queues is refused here, before entries would be written past the
// end of vqs.
int tx_waiting_pre_load(void *opaque)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    tx_waiting_pre_save(opaque);
    if (tmp->parent->curr_queues > tmp->parent->max_queues) {
        error_report("virtio-net: curr_queues %x > max_queues %x", tmp->parent->curr_queues,
                     tmp->parent->max_queues);
        return -EINVAL;
    }
    return 0;
}

const VMStateField tmp_tx_waiting_fields[] = {
    VMSTATE_STRUCT_VARRAY_POINTER_UINT16(vqs_1, VnetTmp, curr_queues_1, vmstate_tx_waiting,
                                         VirtioNetQueuePair),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_tmp_tx_waiting = {
    .name = "virtio-net-tx_waiting",
    .pre_load = tx_waiting_pre_load,
    .pre_save = tx_waiting_pre_save,
    .fields = tmp_tx_waiting_fields,
};

// The saved guest may have UFO in use, so the load fails if this host's peer does not offer it. If
// the saved flag is 0 the peer is not asked.
int ufo_post_load(void *opaque, int)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    if (tmp->has_ufo && !peer_has_ufo(tmp->parent)) {
        error_report("virtio-net: saved image requires TUN_F_UFO support");
        return -EINVAL;
    }
    return 0;
}

int ufo_pre_save(void *opaque)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    tmp->has_ufo = tmp->parent->has_ufo;
    return 0;
}

const VMStateField tmp_has_ufo_fields[] = {
    VMSTATE_UINT8(has_ufo, VnetTmp),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_tmp_has_ufo = {
    .name = "virtio-net-ufo",
    .post_load = ufo_post_load,
    .pre_save = ufo_pre_save,
    .fields = tmp_has_ufo_fields,
};

// The same test for the packet header. A device saved with a header peer cannot continue on one
// without, while the opposite direction is accepted.
int vnet_post_load(void *opaque, int)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    if (tmp->has_vnet_hdr && !peer_has_vnet_hdr(tmp->parent)) {
        error_report("virtio-net: saved image requires vnet_hdr=on");
        return -EINVAL;
    }
    return 0;
}

int vnet_pre_save(void *opaque)
{
    auto *tmp = static_cast<VnetTmp *>(opaque);
    tmp->has_vnet_hdr = tmp->parent->has_vnet_hdr;
    return 0;
}

const VMStateField tmp_has_vnet_hdr_fields[] = {
    VMSTATE_UINT32(has_vnet_hdr, VnetTmp),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_tmp_has_vnet_hdr = {
    .name = "virtio-net-vnet",
    .post_load = vnet_post_load,
    .pre_save = vnet_pre_save,
    .fields = tmp_has_vnet_hdr_fields,
};

// Rebuilds what the stream leaves out or what lives outside the device state: header lengths, the
// table boundary, the peer's offloads and the link state of the subqueues.
int post_load_device(void *opaque, int)
{
    auto *n = static_cast<VirtioNetState *>(opaque);
    VirtioDevice *vdev = vdev_of(n);
    set_rx_hdr_mode(n, int(n->mergeable_rx_bufs),
                    virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1));
    // The addresses of an oversized table were skipped and not stored, so no entry may be treated
    // as valid.
    if (n->mac_table.in_use > MAC_TABLE_ENTRIES) {
        n->mac_table.in_use = 0;
    }
    // The offload mask is in the stream only if the guest can change it. Otherwise it is what
    // negotiation set: each supported offload switched on.
    if (!virtio_guest_feature_test(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        n->curr_guest_offloads = supported_guest_offloads(n);
    }
    if (peer_has_vnet_hdr(n)) {
        push_offloads(n);
    }
    sync_queue_peers(n);
    // The boundary is not saved. Unicast entries come first, so it is the first address with the
    // group bit set: with five entries of which 3 and 4 are multicast it becomes 3. If there is
    // none, the multicast part is empty.
    n->mac_table.first_multi = n->mac_table.in_use;
    for (uint32_t i = 0; i < n->mac_table.in_use; i++) {
        if (n->mac_table.macs[i * ETH_ALEN] & 1) {
            n->mac_table.first_multi = i;
            break;
        }
    }
    const bool link_down = !(n->status & VIRTIO_NET_S_LINK_UP);
    for (int i = 0; i < n->max_queues; i++) {
        net_nic_get_subqueue(n->nic, i)->link_down = link_down;
    }
    // After a move the network has to learn where the guest now is. The guest acknowledges over
    // the control queue, so both features are needed. The timer is due at once, and the later
    // rounds follow from ctrl_announce.
    if (virtio_guest_feature_test(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE) &&
        virtio_guest_feature_test(vdev, VIRTIO_NET_F_CTRL_VQ)) {
        n->announce_counter = SELF_ANNOUNCE_ROUNDS;
        timer_mod(n->announce_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL));
    }
    return 0;
}

// The order is the stream format, and some entries depend on earlier ones: in_use decides which
// table field follows, and curr_queues must be loaded before the waiting flags of the further
// pairs. Queue counts are stored only for devices with more than one pair.
const VMStateField virtio_net_device_fields[] = {
    VMSTATE_UINT8_ARRAY(mac, VirtioNetState, ETH_ALEN),
    VMSTATE_STRUCT_POINTER(vqs, VirtioNetState, vmstate_tx_waiting, VirtioNetQueuePair),
    VMSTATE_UINT32(mergeable_rx_bufs, VirtioNetState),
    VMSTATE_UINT16(status, VirtioNetState),
    VMSTATE_UINT8(promisc, VirtioNetState),
    VMSTATE_UINT8(allmulti, VirtioNetState),
    VMSTATE_UINT32(mac_table.in_use, VirtioNetState),
    VMStateField{
        .name = "mac_table.macs",
        .offset = offsetof(VirtioNetState, mac_table.macs),
        .size = ETH_ALEN,
        .size_offset = offsetof(VirtioNetState, mac_table.in_use),
        .info = &vmstate_info_buffer,
        .flags = VMS_VBUFFER | VMS_POINTER | VMS_MULTIPLY,
        .field_exists = mac_table_fits,
    },
    VMStateField{
        .name = "unused",
        .offset = offsetof(VirtioNetState, mac_table.in_use),
        .size = sizeof(uint32_t),
        .info = &vmstate_info_unused_macs,
        .flags = VMS_SINGLE,
        .field_exists = mac_table_doesnt_fit,
    },
    VMStateField{
        .name = "vlans",
        .offset = offsetof(VirtioNetState, vlans),
        .size = MAX_VLAN / 8,
        .info = &vmstate_info_buffer,
        .flags = VMS_BUFFER | VMS_POINTER,
    },
    VMSTATE_WITH_TMP(VirtioNetState, VnetTmp, vmstate_tmp_has_vnet_hdr),
    VMSTATE_UINT8(mac_table.multi_overflow, VirtioNetState),
    VMSTATE_UINT8(mac_table.uni_overflow, VirtioNetState),
    VMSTATE_UINT8(alluni, VirtioNetState),
    VMSTATE_UINT8(nomulti, VirtioNetState),
    VMSTATE_UINT8(nouni, VirtioNetState),
    VMSTATE_UINT8(nobcast, VirtioNetState),
    VMSTATE_WITH_TMP(VirtioNetState, VnetTmp, vmstate_tmp_has_ufo),
    VMSTATE_SINGLE_TEST(max_queues, VirtioNetState, max_queues_gt_1, 0, vmstate_info_uint16_equal,
                        uint16_t),
    VMSTATE_UINT16_TEST(curr_queues, VirtioNetState, max_queues_gt_1),
    VMSTATE_WITH_TMP(VirtioNetState, VnetTmp, vmstate_tmp_tx_waiting),
    VMSTATE_UINT64_TEST(curr_guest_offloads, VirtioNetState, has_ctrl_guest_offloads),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_net_device = {
    .name = "virtio-net-device",
    .version_id = 11,
    .minimum_version_id = 11,
    .post_load = post_load_device,
    .fields = virtio_net_device_fields,
};

// The rings must be under this device's control when they are saved, so a running vhost back end
// has to be stopped first.
int virtio_net_pre_save(void *opaque)
{
    auto *n = static_cast<VirtioNetState *>(opaque);
    g_assert(!n->vhost_started);
    return 0;
}

const VMStateField virtio_net_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_net = {
    .name = "virtio-net",
    .version_id = 11,
    .minimum_version_id = 11,
    .pre_save = virtio_net_pre_save,
    .fields = virtio_net_fields,
};

#define DEFINE_NET_FEATURE(name, bit, on) DEFINE_PROP_BIT64(name, VirtioNetState, host_features, bit, on)

// The feature entries set bits in host_features, which get_features offers and compute_config_size
// measures. Multiqueue is off unless asked for. An MTU of 0 and a speed of -1 mean "not given" and
// leave their features off.
const DeviceProperty virtio_net_properties[] = {
    DEFINE_NET_FEATURE("csum", VIRTIO_NET_F_CSUM, true),
    DEFINE_NET_FEATURE("guest_csum", VIRTIO_NET_F_GUEST_CSUM, true),
    DEFINE_NET_FEATURE("gso", VIRTIO_NET_F_GSO, true),
    DEFINE_NET_FEATURE("guest_tso4", VIRTIO_NET_F_GUEST_TSO4, true),
    DEFINE_NET_FEATURE("guest_tso6", VIRTIO_NET_F_GUEST_TSO6, true),
    DEFINE_NET_FEATURE("guest_ecn", VIRTIO_NET_F_GUEST_ECN, true),
    DEFINE_NET_FEATURE("guest_ufo", VIRTIO_NET_F_GUEST_UFO, true),
    DEFINE_NET_FEATURE("guest_announce", VIRTIO_NET_F_GUEST_ANNOUNCE, true),
    DEFINE_NET_FEATURE("host_tso4", VIRTIO_NET_F_HOST_TSO4, true),
    DEFINE_NET_FEATURE("host_tso6", VIRTIO_NET_F_HOST_TSO6, true),
    DEFINE_NET_FEATURE("host_ecn", VIRTIO_NET_F_HOST_ECN, true),
    DEFINE_NET_FEATURE("host_ufo", VIRTIO_NET_F_HOST_UFO, true),
    DEFINE_NET_FEATURE("mrg_rxbuf", VIRTIO_NET_F_MRG_RXBUF, true),
    DEFINE_NET_FEATURE("status", VIRTIO_NET_F_STATUS, true),
    DEFINE_NET_FEATURE("ctrl_vq", VIRTIO_NET_F_CTRL_VQ, true),
    DEFINE_NET_FEATURE("ctrl_rx", VIRTIO_NET_F_CTRL_RX, true),
    DEFINE_NET_FEATURE("ctrl_vlan", VIRTIO_NET_F_CTRL_VLAN, true),
    DEFINE_NET_FEATURE("ctrl_rx_extra", VIRTIO_NET_F_CTRL_RX_EXTRA, true),
    DEFINE_NET_FEATURE("ctrl_mac_addr", VIRTIO_NET_F_CTRL_MAC_ADDR, true),
    DEFINE_NET_FEATURE("ctrl_guest_offloads", VIRTIO_NET_F_CTRL_GUEST_OFFLOADS, true),
    DEFINE_NET_FEATURE("mq", VIRTIO_NET_F_MQ, false),
    DEFINE_PROP_MACADDR("mac", VirtioNetState, nic_conf.macaddr),
    DEFINE_PROP_VLAN("vlan", VirtioNetState, nic_conf.peers.backends[0]),
    DEFINE_PROP_NETDEV("netdev", VirtioNetState, nic_conf.peers),
    DEFINE_PROP_UINT32("x-txtimer", VirtioNetState, net_conf.txtimer,
                       VIRTIO_NET_TX_TIMER_DEFAULT_NS),
    DEFINE_PROP_INT32("x-txburst", VirtioNetState, net_conf.txburst, VIRTIO_NET_TX_BURST_DEFAULT),
    DEFINE_PROP_STRING("tx", VirtioNetState, net_conf.tx),
    DEFINE_PROP_UINT16("rx_queue_size", VirtioNetState, net_conf.rx_queue_size,
                       VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE),
    DEFINE_PROP_UINT16("tx_queue_size", VirtioNetState, net_conf.tx_queue_size,
                       VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE),
    DEFINE_PROP_UINT16("host_mtu", VirtioNetState, net_conf.mtu, 0),
    DEFINE_PROP_BOOL("x-mtu-bypass-backend", VirtioNetState, mtu_bypass_backend, true),
    DEFINE_PROP_INT32("speed", VirtioNetState, net_conf.speed, -1),
    DEFINE_PROP_STRING("duplex", VirtioNetState, net_conf.duplex_str),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = virtio_net_properties;
    // The outer section, which wraps the common virtio state. The device's own fields are attached
    // through vdc->vmsd below.
    dc->vmsd = &vmstate_virtio_net;
    dc->categories |= 1ul << DEVICE_CATEGORY_NETWORK;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_features = get_features;
    vdc->bad_features = bad_features;
    vdc->set_features = set_features;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->reset = net_reset;
    vdc->set_status = net_set_status;
    // GSO is a feature bit of legacy virtio and has no place in version 1, so it is marked as such
    // here.
    vdc->legacy_features = 1ull << VIRTIO_NET_F_GSO;
    vdc->vmsd = &vmstate_virtio_net_device;
}

const TypeRegistration virtio_net_info = {
    .name = TYPE_VIRTIO_NET,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioNetState),
    .instance_init = instance_init,
    .class_init = class_init,
};

void virtio_net_register_types()
{
    type_register_static(&virtio_net_info);
}

} // namespace

type_init(virtio_net_register_types)
