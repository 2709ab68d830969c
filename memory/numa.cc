// NUMA configuration: the "-numa" option sets applied to the node table,
// the checks and completion of the whole table at start-up, the RAM split
// between nodes, the machine's main RAM built from the nodes' back-ends,
// and the node-memory and memory-back-end queries.
#include "util/osdep.h"

#include <cassert>

#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/mem/pc-dimm.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "sysemu/sysemu.h"
#include "sysemu/hostmem.h"
#include "sysemu/numa.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor.h"

NodeInfo numa_info[MAX_NODES];
int nb_numa_nodes;
int max_numa_nodeid;
bool have_numa_distance;
int have_memdevs = -1;

// Any key: the union's visit decides what each set may hold.
ZyvaOptsList zyva_numa_opts = {
    .name = "numa",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {
        {},
    },
};

namespace {

// A node id of a CPU option: ids outside the table count as undeclared.
bool node_declared(int64_t node_id)
{
    return node_id >= 0 && node_id < MAX_NODES && numa_info[node_id].present;
}

// Everything is checked before anything is stored, so a refused option
// leaves neither CPU assignments nor a memdev decision behind.
void parse_numa_node(Machine *ms, NumaNodeOptions *node, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    unsigned nodenr = node->has_nodeid ? node->nodeid : static_cast<unsigned>(nb_numa_nodes);

    if (nodenr >= MAX_NODES) {
        error_set_generic(errp, "Max number of NUMA nodes reached: %u", nodenr);
        return;
    }
    if (numa_info[nodenr].present) {
        error_set_generic(errp, "Duplicate NUMA nodeid: %u", nodenr);
        return;
    }
    if (!mc->cpu_index_to_instance_props || !mc->get_default_cpu_node_id) {
        error_report("NUMA is not supported by this machine-type");
        exit(1);
    }
    for (uint16List *cpus = node->cpus; cpus; cpus = cpus->next) {
        if (cpus->value >= max_cpus) {
            error_set_generic(errp, "CPU index (%u) should be smaller than maxcpus (%d)",
                              cpus->value, max_cpus);
            return;
        }
    }
    if (node->has_mem && node->has_memdev) {
        error_set_generic(errp, "cannot specify both mem= and memdev=");
        return;
    }
    int uses_memdev = node->has_memdev ? 1 : 0;
    if (have_memdevs != -1 && uses_memdev != have_memdevs) {
        error_set_generic(errp, "memdev option must be specified for either all or no nodes");
        return;
    }
    Object *backend = nullptr;
    if (node->has_memdev) {
        bool ambiguous = false;
        backend = object_resolve_path_type(node->memdev, TYPE_MEMORY_BACKEND, &ambiguous);
        if (!backend) {
            error_set_generic(errp, ambiguous ? "memdev=%s is ambiguous" : "memdev=%s not found",
                              node->memdev);
            return;
        }
    }

    for (uint16List *cpus = node->cpus; cpus; cpus = cpus->next) {
        CpuSlotProperties props = mc->cpu_index_to_instance_props(ms, cpus->value);
        props.has_node_id = true;
        props.node_id = nodenr;
        machine_set_cpu_numa_node(ms, &props, &error_fatal);
    }
    have_memdevs = uses_memdev;
    NodeInfo *info = &numa_info[nodenr];
    if (node->has_mem) {
        info->node_mem = node->mem;
    }
    if (backend) {
        // The node keeps the back-end for the rest of the run.
        object_ref(backend);
        info->node_mem = object_property_get_uint(backend, "size", nullptr);
        info->node_memdev = MEMORY_BACKEND(backend);
    }
    info->present = true;
    max_numa_nodeid = MAX(max_numa_nodeid, static_cast<int>(nodenr) + 1);
    nb_numa_nodes++;
}

void parse_numa_distance(const NumaDistOptions *dist, Error **errp)
{
    unsigned src = dist->src;
    unsigned dst = dist->dst;
    unsigned val = dist->val;

    if (src >= MAX_NODES || dst >= MAX_NODES) {
        error_set_generic(errp, "Invalid node %d, max possible could be %d",
                          static_cast<int>(MAX(src, dst)), MAX_NODES);
        return;
    }
    if (!numa_info[src].present || !numa_info[dst].present) {
        error_set_generic(errp, "Source/Destination NUMA node is missing. "
                                "Please use '-numa node' option to declare it first.");
        return;
    }
    if (val < NUMA_DISTANCE_MIN) {
        error_set_generic(errp, "NUMA distance (%u) is invalid, it shouldn't be less than %d.",
                          val, NUMA_DISTANCE_MIN);
        return;
    }
    if (src == dst && val != NUMA_DISTANCE_MIN) {
        error_set_generic(errp, "Local distance of node %d should be %d.", static_cast<int>(src),
                          NUMA_DISTANCE_MIN);
        return;
    }
    numa_info[src].distance[dst] = static_cast<uint8_t>(val);
    have_numa_distance = true;
}

void parse_numa_cpu(Machine *ms, const NumaCpuOptions *cpu, Error **errp)
{
    if (!cpu->has_node_id) {
        error_set_generic(errp, "Missing mandatory node-id property");
        return;
    }
    if (!node_declared(cpu->node_id)) {
        error_set_generic(errp,
                          "Invalid node-id=%lld, NUMA node must be defined with -numa "
                          "node,nodeid=ID before it's used with -numa cpu,node-id=ID",
                          static_cast<long long>(cpu->node_id));
        return;
    }
    machine_set_cpu_numa_node(ms, cpu, errp);
}

void set_numa_options(Machine *ms, NumaOptions *object, Error **errp)
{
    switch (object->type) {
    case NUMA_OPTIONS_TYPE_NODE:
        parse_numa_node(ms, &object->u.node, errp);
        break;
    case NUMA_OPTIONS_TYPE_DIST:
        parse_numa_distance(&object->u.dist, errp);
        break;
    case NUMA_OPTIONS_TYPE_CPU:
        parse_numa_cpu(ms, &object->u.cpu, errp);
        break;
    default:
        g_assert_not_reached();
    }
}

// Every pair of different nodes needs a distance in at least one
// direction; once any pair is asymmetric, every direction must be given.
void validate_numa_distance()
{
    bool is_asymmetrical = false;
    for (int src = 0; src < nb_numa_nodes; src++) {
        for (int dst = src; dst < nb_numa_nodes; dst++) {
            uint8_t there = numa_info[src].distance[dst];
            uint8_t back = numa_info[dst].distance[src];
            if (!there && !back && src != dst) {
                error_report("The distance between node %d and %d is missing, at least one "
                             "distance value between each nodes should be provided.",
                             src, dst);
                exit(1);
            }
            if (there && back && there != back) {
                is_asymmetrical = true;
            }
        }
    }
    if (!is_asymmetrical) {
        return;
    }
    for (int src = 0; src < nb_numa_nodes; src++) {
        for (int dst = 0; dst < nb_numa_nodes; dst++) {
            if (src != dst && !numa_info[src].distance[dst]) {
                error_report("At least one asymmetrical pair of distances is given, please "
                             "provide distances for both directions of all node pairs.");
                exit(1);
            }
        }
    }
}

// A missing distance is the local one on the diagonal and the reverse
// direction's elsewhere.
void complete_init_numa_distance()
{
    for (int src = 0; src < nb_numa_nodes; src++) {
        for (int dst = 0; dst < nb_numa_nodes; dst++) {
            uint8_t &d = numa_info[src].distance[dst];
            if (d) {
                continue;
            }
            d = src == dst ? NUMA_DISTANCE_MIN : numa_info[dst].distance[src];
        }
    }
}

void allocate_system_memory_nonnuma(MemoryRegion *mr, Object *owner, const char *name,
                                    uint64_t size)
{
    if (mem_path) {
        fprintf(stderr, "-mem-path not supported on this host\n");
        exit(1);
    }
    memory_region_init_ram_nomigrate(mr, owner, name, size, &error_fatal);
    vmstate_register_ram_global(mr);
}

uint64_t numa_align(const MachineClass *mc)
{
    g_assert(mc->numa_mem_align_shift >= 0 && mc->numa_mem_align_shift < 64);
    return uint64_t{1} << mc->numa_mem_align_shift;
}

int query_memdev(Object *obj, void *opaque)
{
    auto **list = static_cast<MemdevList **>(opaque);
    if (!object_dynamic_cast(obj, TYPE_MEMORY_BACKEND)) {
        return 0;
    }
    auto *m = g_new0(Memdev, 1);
    // A back-end without an id reads as an empty text: it has none to list.
    m->id = object_property_get_str(obj, "id", nullptr);
    if (m->id && !*m->id) {
        g_free(m->id);
        m->id = nullptr;
    }
    m->has_id = m->id != nullptr;
    m->size = object_property_get_uint(obj, "size", &error_abort);
    m->merge = object_property_get_bool(obj, "merge", &error_abort);
    m->dump = object_property_get_bool(obj, "dump", &error_abort);
    m->prealloc = object_property_get_bool(obj, "prealloc", &error_abort);
    m->policy = static_cast<HostMemPolicy>(
        object_property_get_enum(obj, "policy", "HostMemPolicy", &error_abort));
    object_property_get_uint16_list(obj, "host-nodes", &m->host_nodes, &error_abort);

    auto *elem = g_new0(MemdevList, 1);
    elem->value = m;
    elem->next = *list;
    *list = elem;
    return 0;
}

} // namespace

int parse_numa(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *ms = static_cast<Machine *>(opaque);
    NumaOptions *object = nullptr;
    Error *err = nullptr;

    Visitor *v = opts_visitor_new(opts);
    visit_type_NumaOptions(v, nullptr, &object, &err);
    visit_free(v);

    if (!err && object->type == NUMA_OPTIONS_TYPE_NODE && object->u.node.has_mem) {
        // A bare number here counts in MiB, not bytes.
        const char *mem_str = zyva_opt_get(opts, "mem");
        if (zyva_strtosz_MiB(mem_str, nullptr, &object->u.node.mem) < 0) {
            error_set_generic(&err, "Parameter '%s' expects %s", "mem", "a size value");
        }
    }
    if (!err) {
        set_numa_options(ms, object, &err);
    }
    zapi_free_NumaOptions(object);
    if (err) {
        error_report_err(err);
        return -1;
    }
    return 0;
}

void parse_numa_opts(Machine *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);

    if (zyva_opts_foreach(&zyva_numa_opts, parse_numa, ms, nullptr)) {
        exit(1);
    }

    // Memory hot-plug on some boards needs a node to plug into.
    if (ms->ram_slots > 0 && nb_numa_nodes == 0 && mc->auto_enable_numa_with_memhp) {
        NumaNodeOptions node = {};
        parse_numa_node(ms, &node, nullptr);
    }

    assert(max_numa_nodeid <= MAX_NODES);
    // Node ids must be dense.
    for (int i = max_numa_nodeid - 1; i >= 0; i--) {
        if (!numa_info[i].present) {
            error_report("numa: Node ID missing: %d", i);
            exit(1);
        }
    }
    assert(nb_numa_nodes == max_numa_nodeid);

    if (nb_numa_nodes <= 0) {
        return;
    }
    bool any_size = false;
    for (int i = 0; i < nb_numa_nodes; i++) {
        any_size = any_size || numa_info[i].node_mem != 0;
    }
    if (!any_size) {
        assert(mc->numa_auto_assign_ram);
        mc->numa_auto_assign_ram(mc, numa_info, nb_numa_nodes, ram_size);
    }
    // A sum past 2^64 can never equal the RAM size: report it saturated
    // rather than wrapped.
    uint64_t numa_total = 0;
    for (int i = 0; i < nb_numa_nodes; i++) {
        if (__builtin_add_overflow(numa_total, numa_info[i].node_mem, &numa_total)) {
            numa_total = UINT64_MAX;
            break;
        }
    }
    if (numa_total != ram_size) {
        error_report("total memory for NUMA nodes (0x%llx) should equal RAM size (0x%llx)",
                     static_cast<unsigned long long>(numa_total),
                     static_cast<unsigned long long>(ram_size));
        exit(1);
    }

    if (have_numa_distance) {
        validate_numa_distance();
        complete_init_numa_distance();
    }
}

void numa_cpu_pre_plug(const CpuSlot *slot, Device *dev, Error **errp)
{
    int node_id = static_cast<int>(object_property_get_int(OBJECT(dev), "node-id", &error_abort));

    if (node_id == -1) {
        if (slot->props.has_node_id) {
            object_property_set_int(OBJECT(dev), slot->props.node_id, "node-id", errp);
        }
        return;
    }
    if (node_id != slot->props.node_id) {
        error_set_generic(errp, "node-id=%d must match numa node specified with -numa option",
                          node_id);
    }
}

void memory_region_allocate_system_memory(MemoryRegion *mr, Object *owner, const char *name,
                                          uint64_t size)
{
    if (nb_numa_nodes == 0 || have_memdevs != 1) {
        allocate_system_memory_nonnuma(mr, owner, name, size);
        return;
    }

    memory_region_init(mr, owner, name, size);
    uint64_t addr = 0;
    for (int i = 0; i < nb_numa_nodes; i++) {
        HostMemoryBackend *backend = numa_info[i].node_memdev;
        if (!backend) {
            continue;
        }
        MemoryRegion *seg = host_memory_backend_get_region(backend);
        // Back-ends under "/objects" are complete, so allocated.
        g_assert(seg);
        if (host_memory_backend_is_mapped(backend)) {
            char *path = object_get_canonical_path_component(OBJECT(backend));
            error_report("memory backend %s is used multiple times. Each -numa option must "
                         "use a different memdev value.",
                         path);
            g_free(path);
            exit(1);
        }
        host_memory_backend_set_mapped(backend, true);
        memory_region_add_subregion(mr, addr, seg);
        vmstate_register_ram_global(seg);
        addr += numa_info[i].node_mem;
    }
}

void numa_legacy_auto_assign_ram(MachineClass *mc, NodeInfo *nodes, int nb_nodes,
                                 uint64_t size)
{
    uint64_t align = numa_align(mc);
    uint64_t usedmem = 0;
    int i;
    for (i = 0; i < nb_nodes - 1; i++) {
        nodes[i].node_mem = (size / nb_nodes) & ~(align - 1);
        usedmem += nodes[i].node_mem;
    }
    nodes[i].node_mem = size - usedmem;
}

void numa_default_auto_assign_ram(MachineClass *mc, NodeInfo *nodes, int nb_nodes,
                                  uint64_t size)
{
    uint64_t align = numa_align(mc);
    uint64_t granularity = size / nb_nodes;
    uint64_t propagate = 0;
    uint64_t usedmem = 0;
    int i;
    for (i = 0; i < nb_nodes - 1; i++) {
        uint64_t node_mem = (granularity + propagate) & ~(align - 1);
        propagate = granularity + propagate - node_mem;
        nodes[i].node_mem = node_mem;
        usedmem += node_mem;
    }
    nodes[i].node_mem = size - usedmem;
}

void query_numa_node_mem(NumaNodeMem node_mem[])
{
    if (nb_numa_nodes <= 0) {
        return;
    }
    MemoryDeviceInfoList *info_list = zmp_pc_dimm_device_list();
    for (MemoryDeviceInfoList *info = info_list; info; info = info->next) {
        MemoryDeviceInfo *value = info->value;
        if (!value) {
            continue;
        }
        PCDIMMDeviceInfo *dimm;
        switch (value->type) {
        case MEMORY_DEVICE_INFO_KIND_DIMM:
            dimm = value->u.dimm.data;
            break;
        case MEMORY_DEVICE_INFO_KIND_NVDIMM:
            dimm = value->u.nvdimm.data;
            break;
        default:
            continue;
        }
        // A device's node is checked against the node count when it is
        // realised; skip one that is out of range all the same.
        if (!dimm || dimm->node < 0 || dimm->node >= nb_numa_nodes) {
            continue;
        }
        node_mem[dimm->node].node_mem += dimm->size;
        if (dimm->hotpluggable && dimm->hotplugged) {
            node_mem[dimm->node].node_plugged_mem += dimm->size;
        }
    }
    zapi_free_MemoryDeviceInfoList(info_list);

    for (int i = 0; i < nb_numa_nodes; i++) {
        node_mem[i].node_mem += numa_info[i].node_mem;
    }
}

MemdevList *zmp_query_memdev(Error **errp)
{
    MemdevList *list = nullptr;
    object_child_foreach(object_get_objects_root(), query_memdev, &list);
    return list;
}
