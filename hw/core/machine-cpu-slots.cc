// The machine's CPU slots: their assignment to NUMA nodes and the list of
// hot-pluggable CPUs.
#include "util/osdep.h"

#include <string>

#include "hw/boards.h"
#include "machine-internal.h"
#include "sysemu/ztest.h"
#include "sysemu/numa.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

// The board fills machine->possible_cpus on the first call and returns it
// on every call; the caller checked that the hook exists.
CpuSlotList *machine_cpu_slots(Machine *machine)
{
    MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
    g_assert(machine->possible_cpus);
    return machine->possible_cpus;
}

// "socket-id: 1, core-id: 0, thread-id: 1" for the ids the slot has.
std::string cpu_slot_to_string(const CpuSlot &slot)
{
    std::string s;
    auto add = [&s](const char *name, int64_t value) {
        if (!s.empty()) {
            s += ", ";
        }
        s += name;
        s += ": ";
        s += std::to_string(value);
    };
    if (slot.props.has_socket_id) {
        add("socket-id", slot.props.socket_id);
    }
    if (slot.props.has_core_id) {
        add("core-id", slot.props.core_id);
    }
    if (slot.props.has_thread_id) {
        add("thread-id", slot.props.thread_id);
    }
    return s;
}

} // namespace

void machine_set_cpu_numa_node(Machine *machine, const CpuSlotProperties *props, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);

    if (!mc->possible_cpu_arch_ids) {
        error_set_generic(errp, "mapping of CPUs to NUMA node is not supported");
        return;
    }
    // A slot cannot be taken off its node.
    g_assert(props->has_node_id);

    CpuSlotList *slots = machine_cpu_slots(machine);
    bool match = false;
    for (int i = 0; i < slots->len; i++) {
        CpuSlot *slot = &slots->cpus[i];

        if (props->has_thread_id && !slot->props.has_thread_id) {
            error_set_generic(errp, "thread-id is not supported");
            return;
        }
        if (props->has_core_id && !slot->props.has_core_id) {
            error_set_generic(errp, "core-id is not supported");
            return;
        }
        if (props->has_socket_id && !slot->props.has_socket_id) {
            error_set_generic(errp, "socket-id is not supported");
            return;
        }

        if ((props->has_thread_id && props->thread_id != slot->props.thread_id) ||
            (props->has_core_id && props->core_id != slot->props.core_id) ||
            (props->has_socket_id && props->socket_id != slot->props.socket_id)) {
            continue;
        }

        // Assigning a slot to the node it already has is not an error: a
        // CPU may be named once by index and once by its ids.
        if (slot->props.has_node_id && slot->props.node_id != props->node_id) {
            error_set_generic(errp, "CPU is already assigned to node-id: %" PRId64,
                              slot->props.node_id);
            return;
        }

        match = true;
        slot->props.node_id = props->node_id;
        slot->props.has_node_id = true;
    }

    if (!match) {
        error_set_generic(errp, "no match found");
    }
}

void machine_numa_finish_cpu_init(Machine *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);

    g_assert(nb_numa_nodes > 0);

    if (!mc->possible_cpu_arch_ids) {
        error_set_generic(&error_fatal, "mapping of CPUs to NUMA node is not supported");
        return;
    }

    const CpuSlotList *slots = machine_cpu_slots(machine);
    bool default_mapping = true;
    for (int i = 0; i < slots->len; i++) {
        if (slots->cpus[i].props.has_node_id) {
            default_mapping = false;
            break;
        }
    }

    std::string unmapped;
    for (int i = 0; i < slots->len; i++) {
        const CpuSlot &slot = slots->cpus[i];
        if (slot.props.has_node_id) {
            continue;
        }
        CpuSlotProperties props = slot.props;
        if (default_mapping) {
            props.node_id = mc->get_default_cpu_node_id(machine, i);
        } else {
            // Slots that a partial mapping leaves out fall back to node 0.
            if (!unmapped.empty()) {
                unmapped += ", ";
            }
            unmapped += "CPU " + std::to_string(i) + " [" + cpu_slot_to_string(slot) + "]";
            props.node_id = 0;
        }
        props.has_node_id = true;
        machine_set_cpu_numa_node(machine, &props, &error_fatal);
    }

    if (!unmapped.empty() && !ztest_enabled()) {
        warn_report("CPU(s) not present in any NUMA nodes: %s", unmapped.c_str());
        warn_report("All CPU(s) up to maxcpus should be described in NUMA config, "
                    "ability to start up with partial NUMA mappings is obsoleted and will "
                    "be removed in future");
    }
}

HotpluggableCPUList *machine_query_hotpluggable_cpus(Machine *machine)
{
    // A board without slots has nothing to list.
    if (!MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids) {
        return nullptr;
    }

    const CpuSlotList *slots = machine_cpu_slots(machine);
    HotpluggableCPUList *head = nullptr;
    for (int i = 0; i < slots->len; i++) {
        const CpuSlot &slot = slots->cpus[i];
        auto *item = g_new0(HotpluggableCPU, 1);
        item->type = g_strdup(slot.type);
        item->vcpus_count = slot.vcpus_count;
        item->props =
            static_cast<CpuInstanceProperties *>(g_memdup2(&slot.props, sizeof(slot.props)));
        if (slot.cpu) {
            item->has_zom_path = true;
            item->zom_path = object_get_canonical_path(slot.cpu);
        }
        auto *entry = g_new0(HotpluggableCPUList, 1);
        entry->value = item;
        entry->next = head;
        head = entry;
    }
    return head;
}

HotpluggableCPUList *zmp_query_hotpluggable_cpus(Error **errp)
{
    Machine *ms = current_machine;
    if (!ms || !MACHINE_GET_CLASS(ms)->has_hotpluggable_cpus) {
        error_set_generic(errp, "The feature '%s' is not enabled", "query-hotpluggable-cpus");
        return nullptr;
    }
    return machine_query_hotpluggable_cpus(ms);
}
