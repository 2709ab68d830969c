// What device properties use of networking: net clients by name, hub
// ports, the NIC configuration record and the -net nic table entry.
//
// Stand-in: clients are plain records on one list; the *_standin_*
// functions make them in place of -netdev and go away with this file.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-net.h"

// The most queues of a NIC or back-end.
inline constexpr int MAX_QUEUE_NUM = 1024;

struct MacAddr {
    uint8_t a[6];
};

// One end of a network link.
struct NetClientState {
    NetClientDriver type;
    NetClientState *peer;
    char *name;
    uint32_t queue_index;
};

// The back-ends of a NIC's queues.
struct NICPeers {
    NetClientState *backends[MAX_QUEUE_NUM];
    int32_t queues;
};

struct NICConf {
    MacAddr macaddr;
    NICPeers peers;
    int32_t bootindex;
};

// One -net nic entry.
struct NicTableEntry {
    MacAddr macaddr;
    // The client the NIC connects to, or null.
    NetClientState *netdev;
    // -1: unspecified.
    int32_t nvectors;
    bool instantiated;
    // The NIC model and the PCI address text; null when not given.
    char *model;
    char *devaddr;
};

// With model "help" or "?": prints "zyva: Supported NIC models: " and the
// null-ended list of names separated by "," to the error stream and
// returns true; false for any other model.
bool net_show_nic_models(const char *model, const char *const *models);

// The NICs asked for with -net nic or -nic, the first nic_slot_count of
// the table taken.  Nothing fills them before networking lands, so boards
// see none.
inline constexpr int MAX_NIC_SLOTS = 8;
extern NicTableEntry nic_slot_table[MAX_NIC_SLOTS];
extern int nic_slot_count;

// The index of the slot's model in the null-ended list; a slot without a
// model gets a copy of default_model.  An unknown model is reported as
// "Unsupported NIC model: %s" and gives -1.
int net_nic_model_find(NicTableEntry *slot, const char *const *models, const char *default_model);
// For boards with a single NIC model: a slot asking for help prints the
// model and ends the program with status 0; a slot with another model ends
// it with status 1.
void net_nic_model_check_or_exit(NicTableEntry *slot, const char *model);

// Stores up to max clients named id (any name for null) whose kind is not
// type into ncs and returns how many there are, which may exceed max.
int net_clients_find_except(const char *id, NetClientState **ncs, NetClientDriver type, int max);
// The first port of hub hub_id without a peer, else a new port (and hub).
NetClientState *net_hub_port_find_or_add(int hub_id);
// 0 and the hub's id in *id when nc, or else its peer, is a hub port;
// -ENOENT otherwise.
int net_hub_id_of_client(NetClientState *nc, int *id);

// A client of the kind named name; lives for the process.
NetClientState *net_standin_client_new(NetClientDriver type, const char *name);
// Links a and b as each other's peer.
void net_standin_connect(NetClientState *a, NetClientState *b);
