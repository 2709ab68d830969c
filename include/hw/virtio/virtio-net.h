// The virtio network device: one NIC client per queue pair, its feature
// bits and configuration space, the control queue with receive modes, MAC
// and VLAN filters and queue pairs, the receive filter, the receive and
// transmit paths, link state and the announce rounds after a load.
#pragma once

#include "hw/virtio/virtio.h"
#include "migration/announce.h"
#include "net/net.h"

#define TYPE_VIRTIO_NET "virtio-net-device"
#define VIRTIO_NET(obj) OBJECT_CHECK(VirtioNetState, (obj), TYPE_VIRTIO_NET)

// Feature bits.
constexpr unsigned VIRTIO_NET_F_CSUM = 0;
constexpr unsigned VIRTIO_NET_F_GUEST_CSUM = 1;
constexpr unsigned VIRTIO_NET_F_CTRL_GUEST_OFFLOADS = 2;
constexpr unsigned VIRTIO_NET_F_MTU = 3;
constexpr unsigned VIRTIO_NET_F_MAC = 5;
constexpr unsigned VIRTIO_NET_F_GSO = 6;
constexpr unsigned VIRTIO_NET_F_GUEST_TSO4 = 7;
constexpr unsigned VIRTIO_NET_F_GUEST_TSO6 = 8;
constexpr unsigned VIRTIO_NET_F_GUEST_ECN = 9;
constexpr unsigned VIRTIO_NET_F_GUEST_UFO = 10;
constexpr unsigned VIRTIO_NET_F_HOST_TSO4 = 11;
constexpr unsigned VIRTIO_NET_F_HOST_TSO6 = 12;
constexpr unsigned VIRTIO_NET_F_HOST_ECN = 13;
constexpr unsigned VIRTIO_NET_F_HOST_UFO = 14;
constexpr unsigned VIRTIO_NET_F_MRG_RXBUF = 15;
constexpr unsigned VIRTIO_NET_F_STATUS = 16;
constexpr unsigned VIRTIO_NET_F_CTRL_VQ = 17;
constexpr unsigned VIRTIO_NET_F_CTRL_RX = 18;
constexpr unsigned VIRTIO_NET_F_CTRL_VLAN = 19;
constexpr unsigned VIRTIO_NET_F_CTRL_RX_EXTRA = 20;
constexpr unsigned VIRTIO_NET_F_GUEST_ANNOUNCE = 21;
constexpr unsigned VIRTIO_NET_F_MQ = 22;
constexpr unsigned VIRTIO_NET_F_CTRL_MAC_ADDR = 23;
constexpr unsigned VIRTIO_NET_F_SPEED_DUPLEX = 63;

// Configuration status bits.
constexpr uint16_t VIRTIO_NET_S_LINK_UP = 1;
constexpr uint16_t VIRTIO_NET_S_ANNOUNCE = 2;

// Configuration space layout.
constexpr size_t VIRTIO_NET_CFG_MAC = 0;
constexpr size_t VIRTIO_NET_CFG_STATUS = 6;
constexpr size_t VIRTIO_NET_CFG_MAX_PAIRS = 8;
constexpr size_t VIRTIO_NET_CFG_MTU = 10;
constexpr size_t VIRTIO_NET_CFG_SPEED = 12;
constexpr size_t VIRTIO_NET_CFG_DUPLEX = 16;
constexpr size_t VIRTIO_NET_CONFIG_SIZE = 17;

// Header flags and the two header sizes.
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr size_t VIRTIO_NET_HDR_LEN = 10;
constexpr size_t VIRTIO_NET_HDR_MRG_LEN = 12;
constexpr size_t VIRTIO_NET_HDR_NUM_BUFFERS = 10;

// Control classes and commands; the acknowledgement byte.
constexpr uint8_t VIRTIO_NET_OK = 0;
constexpr uint8_t VIRTIO_NET_ERR = 1;
constexpr uint8_t VIRTIO_NET_CTRL_RX = 0;
constexpr uint8_t VIRTIO_NET_CTRL_RX_PROMISC = 0;
constexpr uint8_t VIRTIO_NET_CTRL_RX_ALLMULTI = 1;
constexpr uint8_t VIRTIO_NET_CTRL_RX_ALLUNI = 2;
constexpr uint8_t VIRTIO_NET_CTRL_RX_NOMULTI = 3;
constexpr uint8_t VIRTIO_NET_CTRL_RX_NOUNI = 4;
constexpr uint8_t VIRTIO_NET_CTRL_RX_NOBCAST = 5;
constexpr uint8_t VIRTIO_NET_CTRL_MAC = 1;
constexpr uint8_t VIRTIO_NET_CTRL_MAC_TABLE_SET = 0;
constexpr uint8_t VIRTIO_NET_CTRL_MAC_ADDR_SET = 1;
constexpr uint8_t VIRTIO_NET_CTRL_VLAN = 2;
constexpr uint8_t VIRTIO_NET_CTRL_VLAN_ADD = 0;
constexpr uint8_t VIRTIO_NET_CTRL_VLAN_DEL = 1;
constexpr uint8_t VIRTIO_NET_CTRL_ANNOUNCE = 3;
constexpr uint8_t VIRTIO_NET_CTRL_ANNOUNCE_ACK = 0;
constexpr uint8_t VIRTIO_NET_CTRL_MQ = 4;
constexpr uint8_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET = 0;
constexpr uint16_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MIN = 1;
constexpr uint16_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MAX = 0x8000;
constexpr uint8_t VIRTIO_NET_CTRL_GUEST_OFFLOADS = 5;
constexpr uint8_t VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET = 0;

constexpr unsigned MAC_TABLE_ENTRIES = 64;
constexpr unsigned MAX_VLAN = 1 << 12;
constexpr unsigned VIRTIO_NET_CTRL_QUEUE_SIZE = 64;
constexpr unsigned VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE = 256;
constexpr unsigned VIRTIO_NET_RX_QUEUE_MIN_SIZE = 256;
constexpr unsigned VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE = 256;
constexpr unsigned VIRTIO_NET_TX_QUEUE_MAX_SIZE = 256;
constexpr uint32_t VIRTIO_NET_TX_TIMER_DEFAULT_NS = 150000;
constexpr int32_t VIRTIO_NET_TX_BURST_DEFAULT = 256;

struct Timer;
struct BottomHalf;
struct VirtioNetState;

struct VirtioNetQueuePair {
    VirtQueue *rx_vq;
    VirtQueue *tx_vq;
    Timer *tx_timer;
    BottomHalf *tx_bh;
    uint32_t tx_waiting;
    struct {
        VirtQueueElement *elem;
    } async_tx;
    VirtioNetState *n;
};

struct VirtioNetConf {
    uint32_t txtimer;
    int32_t txburst;
    char *tx;
    uint16_t rx_queue_size;
    uint16_t tx_queue_size;
    uint16_t mtu;
    int32_t speed;
    char *duplex_str;
    uint8_t duplex;
};

struct VirtioNetState {
    VirtioDevice parent_obj;
    uint8_t mac[6];
    uint16_t status;
    VirtioNetQueuePair *vqs;
    VirtQueue *ctrl_vq;
    NICState *nic;
    uint32_t tx_timeout;
    int32_t tx_burst;
    uint32_t has_vnet_hdr;
    size_t host_hdr_len;
    size_t guest_hdr_len;
    uint64_t host_features;
    uint8_t has_ufo;
    uint32_t mergeable_rx_bufs;
    uint8_t promisc;
    uint8_t allmulti;
    uint8_t alluni;
    uint8_t nomulti;
    uint8_t nouni;
    uint8_t nobcast;
    uint8_t vhost_started;
    struct {
        uint32_t in_use;
        uint32_t first_multi;
        uint8_t multi_overflow;
        uint8_t uni_overflow;
        uint8_t *macs;
    } mac_table;
    uint32_t *vlans;
    VirtioNetConf net_conf;
    NICConf nic_conf;
    Device *dev;
    int multiqueue;
    uint16_t max_queues;
    uint16_t curr_queues;
    size_t config_size;
    char *netclient_name;
    char *netclient_type;
    uint64_t curr_guest_offloads;
    Timer *announce_timer;
    int32_t announce_counter;
    uint8_t needs_vnet_hdr_swap;
    bool mtu_bypass_backend;
    // Timer mode rather than the bottom half.
    bool tx_timer_mode;
};

// The proxy's id and type name become the NIC's client name and type.
void virtio_net_set_client_name(VirtioNetState *n, const char *name, const char *type);

// The receive filter on a frame with the peer's header in front: 1 pass, 0 drop.
int virtio_net_filter_frame(VirtioNetState *n, const uint8_t *buf, size_t size);
// Makes a header-capable peer's DHCP server reply carry a real UDP checksum.
void virtio_net_fix_dhcp_csum(uint8_t *hdr, uint8_t *frame, size_t size);
