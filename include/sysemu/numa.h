// NUMA configuration: the node table filled from the "-numa" option sets,
// the split of guest RAM between nodes, the machine's main RAM region built
// from the nodes' memory back-ends, the node and back-end queries, and the
// RAM-block notifiers.
//
// Everything here runs on the main thread with the big lock held; the node
// table does not change once start-up has applied the options.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "util/intrusive-list.h"
#include "util/option.h"

struct Error;
struct HostMemoryBackend;
struct Machine;
struct MachineClass;
struct CpuSlot;
struct Device;

// Node ids run from 0 to MAX_NODES - 1.
inline constexpr int MAX_NODES = 128;
// The smallest distance, and the only distance of a node to itself.
inline constexpr int NUMA_DISTANCE_MIN = 10;

struct NodeInfo {
    uint64_t node_mem; // bytes of guest RAM
    // Null when the memory was given as a size.
    HostMemoryBackend *node_memdev;
    bool present;
    // Distance to each node; 0 while not given.
    uint8_t distance[MAX_NODES];
};

// Per-node memory for the monitor.
struct NumaNodeMem {
    uint64_t node_mem;
    uint64_t node_plugged_mem; // hot-plugged memory devices only
};

extern NodeInfo numa_info[MAX_NODES];
// Declared nodes.
extern int nb_numa_nodes;
// Highest declared node id + 1.
extern int max_numa_nodeid;
// Some "-numa dist" was given.
extern bool have_numa_distance;
// Whether the nodes' memory comes from back-ends: -1 until the first node
// decides, then 0 or 1 for every node.
extern int have_memdevs;

// The "-numa" option group: the union member "type" is the implied name of
// a leading bare value; every other option is read by the union's visit.
extern ZyvaOptsList zyva_numa_opts;

// One "-numa" set (node, dist or cpu) applied to the machine: 0, or -1
// after the error was reported.  The loop function of parse_numa_opts().
int parse_numa(void *opaque, ZyvaOpts *opts, Error **errp);

// Applies every "-numa" set once at start-up, before the board is built,
// and checks the result; a bad configuration ends the program (status 1).
void parse_numa_opts(Machine *ms);

// Checks the "node-id" of a CPU about to be plugged into slot against the
// slot's node, or gives it the slot's node when it has none.
void numa_cpu_pre_plug(const CpuSlot *slot, Device *dev, Error **errp);

// Initialises mr as the machine's main RAM of size bytes: one RAM region,
// or, when the nodes use back-ends, a container of their regions in node
// order.  A -mem-path (when there are no back-ends) or a back-end given to
// two nodes ends the program.
void memory_region_allocate_system_memory(MemoryRegion *mr, Object *owner, const char *name,
                                          uint64_t size);

// The RAM-splitting hooks a machine class may install.  Each node but the
// last gets an equal share rounded down to 2^numa_mem_align_shift bytes;
// the last node gets the rest.  The default hook carries what one node's
// rounding cut off into the next node's share.
void numa_legacy_auto_assign_ram(MachineClass *mc, NodeInfo *nodes, int nb_nodes,
                                 uint64_t size);
void numa_default_auto_assign_ram(MachineClass *mc, NodeInfo *nodes, int nb_nodes,
                                  uint64_t size);

// Adds to node_mem[0..nb_numa_nodes) (zeroed by the caller) each node's own
// memory and that of its memory devices; nothing without nodes.
void query_numa_node_mem(NumaNodeMem node_mem[]);

// Told about the host range of every RAM block that is created or freed;
// either hook may be null.  The registrant owns the record.
struct RAMBlockNotifier {
    void (*ram_block_added)(RAMBlockNotifier *n, void *host, size_t size);
    void (*ram_block_removed)(RAMBlockNotifier *n, void *host, size_t size);
    IListLink<RAMBlockNotifier> link;
};

// Adds at the head of the list.
void ram_block_notifier_add(RAMBlockNotifier *n);
void ram_block_notifier_remove(RAMBlockNotifier *n);
// Call every notifier in list order.
void ram_block_notify_add(void *host, size_t size);
void ram_block_notify_remove(void *host, size_t size);
