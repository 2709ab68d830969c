// Net clients: the two ends of every network link (a NIC and its back-end),
// the kinds' operation tables, NICs with their queues, the global client
// list and its lookups, default MAC addresses, NIC slots of -net nic and
// -nic, the send path with its queues and flow control, and the monitor's
// network commands.
//
// Everything here runs on the main thread or on a vCPU thread holding the
// big lock; nothing is locked.
#pragma once

#include "util/osdep.h"

#include <netinet/in.h>
#include <sys/uio.h>

#include "util/intrusive-tailq.h"
#include "zapi-gen/zapi-types-net.h"
#include "zapi-gen/zapi-types-run-state.h"

struct Error;
struct Monitor;
struct NetFilterState;
struct NetQueue;
struct VMChangeStateEntry;
struct ZyvaOpts;
struct ZyvaOptsList;

// The most queues of a NIC or multi-queue back-end.
inline constexpr int MAX_QUEUE_NUM = 1024;
// The largest packet gathered into one flat buffer for delivery.
inline constexpr size_t NET_BUFSIZE = 4096 + 65536;

struct MacAddr {
    uint8_t a[6];
};

struct NetClientState;

using NetPacketSent = void(NetClientState *sender, ssize_t ret);

// One constant record per kind of client; every operation but receive is
// optional.
struct NetClientInfo {
    NetClientDriver type;
    // Of the record that begins with the NetClientState (for a NIC: with
    // the NICState).
    size_t size;
    // Bytes taken, 0 when the client cannot take it now, negative on error.
    ssize_t (*receive)(NetClientState *nc, const uint8_t *buf, size_t size);
    ssize_t (*receive_raw)(NetClientState *nc, const uint8_t *buf, size_t size);
    ssize_t (*receive_iov)(NetClientState *nc, const struct iovec *iov, int iovcnt);
    int (*can_receive)(NetClientState *nc);
    void (*cleanup)(NetClientState *nc);
    void (*link_status_changed)(NetClientState *nc);
    RxFilterInfo *(*query_rx_filter)(NetClientState *nc);
    void (*poll)(NetClientState *nc, bool enable);
    bool (*has_ufo)(NetClientState *nc);
    bool (*has_vnet_hdr)(NetClientState *nc);
    bool (*has_vnet_hdr_len)(NetClientState *nc, int len);
    void (*using_vnet_hdr)(NetClientState *nc, bool enable);
    void (*set_offload)(NetClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo);
    void (*set_vnet_hdr_len)(NetClientState *nc, int len);
    int (*set_vnet_le)(NetClientState *nc, bool is_le);
    int (*set_vnet_be)(NetClientState *nc, bool is_be);
};

using NetClientDestructor = void(NetClientState *nc);

// One end of a link: the first member of every back-end's record and of
// every NIC queue.
struct NetClientState {
    const NetClientInfo *info;
    int link_down;
    ITailLink<NetClientState> next;
    NetClientState *peer;
    NetQueue *incoming;
    char *model;
    char *name;
    char info_text[256];
    unsigned receive_blocked : 1;
    NetClientDestructor *destructor;
    unsigned int queue_index;
    unsigned rx_filter_notify : 1;
    int vring_enabled;
    int vnet_hdr_len;
    // In the order of their completion.
    ITailHead<NetFilterState> filters;
};

struct NICPeers {
    NetClientState *backends[MAX_QUEUE_NUM];
    int32_t queues;
};

struct NICConf {
    MacAddr macaddr;
    NICPeers peers;
    int32_t bootindex;
};

// The net side of a network device, at the start of the device's NIC
// record; the queues' clients follow that record in the same allocation.
struct NICState {
    NetClientState *clients;
    NICConf *conf;
    void *opaque;
    bool peer_deleted;
};

// ---- Clients ----

NetClientState *net_client_new(const NetClientInfo *info, NetClientState *peer, const char *model,
                               const char *name);
void net_client_setup(NetClientState *nc, const NetClientInfo *info, NetClientState *peer,
                      const char *model, const char *name, NetClientDestructor *destructor);
// "model.N", N counting the clients on the list with that model.
char *net_client_assign_name(NetClientState *nc, const char *model);
NICState *net_nic_new(const NetClientInfo *info, NICConf *conf, const char *model, const char *name,
                      void *opaque);
// A back-end with all its queues; a NIC's client is refused.
void net_client_delete(NetClientState *nc);
void net_nic_delete(NICState *nic);
// At exit: every client, then the run-state handler.
void net_cleanup();

NetClientState *net_nic_get_subqueue(NICState *nic, int queue_index);
NetClientState *net_nic_get_client(NICState *nic);
NICState *net_client_get_nic(NetClientState *nc);
void *net_client_get_nic_opaque(NetClientState *nc);
// The first client that is not a NIC with that name, or null.
NetClientState *net_find_netdev(const char *name);
// Stores the first max clients named id (any name for null) whose kind is
// not type in ncs; returns how many match, which may exceed max.
// NET_CLIENT_DRIVER__MAX excludes nothing.
int net_clients_find_except(const char *id, NetClientState **ncs, NetClientDriver type, int max);
using NetNicFunc = void(NICState *nic, void *opaque);
void net_foreach_nic(NetNicFunc *func, void *opaque);
// The first client on the global list, for walks; then nc->next.next.
NetClientState *net_clients_first();

bool net_client_has_ufo(NetClientState *nc);
bool net_client_has_vnet_hdr(NetClientState *nc);
bool net_client_has_vnet_hdr_len(NetClientState *nc, int len);
void net_client_using_vnet_hdr(NetClientState *nc, bool enable);
void net_client_set_offload(NetClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo);
void net_client_set_vnet_hdr_len(NetClientState *nc, int len);
int net_client_set_vnet_le(NetClientState *nc, bool is_le);
int net_client_set_vnet_be(NetClientState *nc, bool is_be);

// ---- MAC addresses and NIC models ----

void net_macaddr_default_if_unset(MacAddr *macaddr);
void net_macaddr_set_free(const MacAddr *macaddr);
char *net_macaddr_to_string(const MacAddr *macaddr);
void net_nic_format_info_str(NetClientState *nc, const uint8_t macaddr[6]);
bool macaddr_is_multicast(const uint8_t macaddr[6]);
// With model "?" or "help": prints the null-ended list to the error stream
// and returns 1; else 0.
int net_nic_models_show(const char *model, const char *const *models);

// A NIC asked for with -net nic or -nic.
struct NICSlot {
    MacAddr macaddr;
    char *model;
    char *name;
    char *devaddr;
    NetClientState *netdev;
    int used;
    int instantiated;
    // -1: unspecified.
    int nvectors;
};

inline constexpr int MAX_NIC_SLOTS = 8;
extern NICSlot nic_slot_table[MAX_NIC_SLOTS];
extern int nic_slot_count;

// The index of the slot's model in the list; a slot without a model gets a
// copy of default_model.  -1 after "Unsupported NIC model: %s".
int net_nic_model_find(NICSlot *slot, const char *const *models, const char *default_model);
// Exits 0 after a help listing, 1 for another model.
void net_nic_model_check_or_exit(NICSlot *slot, const char *model);

// Without final inversion, for NIC multicast hash filters.
uint32_t net_crc32_be(const uint8_t *p, int len);
uint32_t net_crc32_le(const uint8_t *p, int len);

// ---- Sending ----

inline constexpr unsigned NET_PACKET_FLAG_NONE = 0;
// The receiver's receive_raw is used when it has one.
inline constexpr unsigned NET_PACKET_FLAG_RAW = 1;

// Greater than 0: done (taken, dropped on a down link, consumed by a
// filter); 0: queued, the callback reports later; negative: the
// receiver's error.  An empty packet is dropped at once and answers 0
// without a callback: a sender that waits for one skips empty packets.
ssize_t net_send_packet_async(NetClientState *sender, const uint8_t *buf, int size,
                              NetPacketSent *sent_cb);
ssize_t net_send_packet(NetClientState *sender, const uint8_t *buf, int size);
ssize_t net_send_packet_raw(NetClientState *sender, const uint8_t *buf, int size);
ssize_t net_sendv_packet_async(NetClientState *sender, const struct iovec *iov, int iovcnt,
                               NetPacketSent *sent_cb);
ssize_t net_sendv_packet(NetClientState *sender, const struct iovec *iov, int iovcnt);

bool net_can_send_packet(NetClientState *sender);
void net_flush_queued_packets(NetClientState *nc);
void net_purge_queued_packets(NetClientState *nc);
void net_flush_or_purge_queued_packets(NetClientState *nc, bool purge);
void net_vm_state_changed(void *opaque, int running, RunState state);
// The delivery function of every client's incoming queue.
ssize_t net_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, void *opaque);

ssize_t net_filters_receive_iov(NetClientState *nc, NetFilterDirection direction,
                                NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, NetPacketSent *sent_cb);
ssize_t net_filters_receive(NetClientState *nc, NetFilterDirection direction,
                            NetClientState *sender, unsigned flags, const uint8_t *data,
                            size_t size, NetPacketSent *sent_cb);

// ---- Configuration and monitor commands ----

extern ZyvaOptsList zyva_netdev_opts;
extern ZyvaOptsList zyva_nic_opts;
extern ZyvaOptsList zyva_net_opts;

using NetBackendInit = int(const Netdev *netdev, const char *name, NetClientState *peer,
                           Error **errp);
extern NetBackendInit *const net_backend_init_table[NET_CLIENT_DRIVER__MAX];

// Adds one -net, -netdev or -nic argument to its list; -1 after reporting.
int net_client_parse(ZyvaOptsList *list, const char *optarg);
// Creates the clients of every netdev, nic and net group; -1 at the first
// failure (reported through errp, or on the error stream without one).
int net_init_clients(Error **errp);
int net_client_init(ZyvaOpts *opts, bool is_netdev, Error **errp);
int net_netdev_add(ZyvaOpts *opts, Error **errp);
// Start-up warnings about clients without peers and NICs not created.
void net_check_clients();
void hmp_info_network(Monitor *mon, const struct ZDict *args);
// The line that info network prints for one client.
void net_print_client(Monitor *mon, NetClientState *nc);

int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// "host:port" into an IPv4 address; -1 with the error.
int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp);
int net_parse_macaddr(uint8_t *macaddr, const char *p);
int net_split_at_char(char *buf, int buf_size, const char **pp, int sep);

// The id prefix of -nic groups that have none; no user id can begin with it.
inline constexpr const char NIC_ID_PREFIX[] = "#nic";
