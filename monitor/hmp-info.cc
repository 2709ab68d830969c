// The "info" listings of the machine: identity, run state, character
// devices, mice, CPUs, the balloon, PCI, TPM, remote display, I/O threads,
// memory back-ends and devices, hotpluggable CPU slots, the generation id,
// memory sizes, RAM blocks, the dump status and the rocker switch.  Each
// calls the machine-protocol query that does the work, prints its result
// and reports its error.
#include "util/osdep.h"

#include <cassert>

#include "exec/ramblock.h"
#include "hmp-internal.h"
#include "monitor/monitor.h"
#include "zapi-gen/zapi-commands-char.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands-rocker.h"
#include "zapi-gen/zapi-commands-run-state.h"
#include "zapi-gen/zapi-commands-tpm.h"
#include "zapi-gen/zapi-commands-ui.h"
#include "zapi-gen/zapi-builtin-visit.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi/string-output-visitor.h"
#include "zapi/util.h"
#include "util/error.h"
#include "zobject/zdict.h"

namespace {

// Spells flags the same way in the memory listings below.
const char *bool_text(bool b)
{
    return b ? "true" : "false";
}

} // namespace

void hmp_info_name(Monitor *mon, const ZDict *args)
{
    NameInfo *info = zmp_query_name(nullptr);
    // The name is optional: a machine without one prints nothing, not even an empty line.
    if (info->has_name) {
        monitor_printf(mon, "%s\n", info->name);
    }
    zapi_free_NameInfo(info);
}

void hmp_info_version(Monitor *mon, const ZDict *args)
{
    VersionInfo *info = zmp_query_version(nullptr);
    // The package text follows the micro number directly, so it must bring its own separator. With
    // 1, 2, 3 and " (x)" the line reads "1.2.3 (x)".
    monitor_printf(mon, "%" PRId64 ".%" PRId64 ".%" PRId64 "%s\n", info->zyva->major,
                   info->zyva->minor, info->zyva->micro, info->package);
    zapi_free_VersionInfo(info);
}

void hmp_info_kvm(Monitor *mon, const ZDict *args)
{
    KvmInfo *info = zmp_query_kvm(nullptr);
    monitor_printf(mon, "kvm support: ");
    // The enabled flag matters only when support is present, which gives three outcomes: enabled,
    // disabled and not compiled.
    if (info->present) {
        monitor_printf(mon, "%s\n", info->enabled ? "enabled" : "disabled");
    } else {
        monitor_printf(mon, "not compiled\n");
    }
    zapi_free_KvmInfo(info);
}

void hmp_info_status(Monitor *mon, const ZDict *args)
{
    StatusInfo *info = zmp_query_status(nullptr);
    monitor_printf(mon, "VM status: %s%s", info->running ? "running" : "paused",
                   info->singlestep ? " (single step mode)" : "");
    // "paused" covers each state in which the machine does not run. When the state is something
    // other than a plain pause, its name is added in parentheses, so the reason for the stop is
    // visible; a plain pause would only repeat the word.
    if (!info->running && info->status != RUN_STATE_PAUSED) {
        monitor_printf(mon, " (%s)", zapi_enum_lookup(&RunState_lookup, info->status));
    }
    monitor_printf(mon, "\n");
    zapi_free_StatusInfo(info);
}

void hmp_info_uuid(Monitor *mon, const ZDict *args)
{
    UuidInfo *info = zmp_query_uuid(nullptr);
    monitor_printf(mon, "%s\n", info->UUID);
    zapi_free_UuidInfo(info);
}

void hmp_info_chardev(Monitor *mon, const ZDict *args)
{
    ChardevInfoList *list = zmp_query_chardev(nullptr);
    for (ChardevInfoList *e = list; e; e = e->next) {
        monitor_printf(mon, "%s: filename=%s\n", e->value->label, e->value->filename);
    }
    zapi_free_ChardevInfoList(list);
}

// Separates a failed query from one that found nothing: the first reports the error, the second
// prints a line of its own. Both return before the list is walked or freed.
void hmp_info_mice(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    MouseInfoList *list = zmp_query_mice(&err);
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    if (!list) {
        monitor_printf(mon, "No mouse devices connected\n");
        return;
    }
    for (MouseInfoList *e = list; e; e = e->next) {
        // The star marks the current mouse, and a blank keeps the other rows aligned. A current
        // absolute device with index 2 prints as "* Mouse #2: " followed by its name and "
        // (absolute)".
        monitor_printf(mon, "%c Mouse #%" PRId64 ": %s%s\n", e->value->current ? '*' : ' ',
                       e->value->index, e->value->name, e->value->absolute ? " (absolute)" : "");
    }
    zapi_free_MouseInfoList(list);
}

void hmp_info_cpus(Monitor *mon, const ZDict *args)
{
    CpuInfoFastList *list = zmp_query_cpus_fast(nullptr);
    // The monitor's selected CPU is read once, before the loop, and marked with a star. If no
    // entry has that index, no row gets one.
    const int current = monitor_get_cpu_index();
    for (CpuInfoFastList *e = list; e; e = e->next) {
        monitor_printf(mon, "%c CPU #%" PRId64 ":", e->value->cpu_index == current ? '*' : ' ',
                       e->value->cpu_index);
        monitor_printf(mon, " thread_id=%" PRId64 "\n", e->value->thread_id);
    }
    zapi_free_CpuInfoFastList(list);
}

void hmp_info_balloon(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    BalloonInfo *info = zmp_query_balloon(&err);
    // info is read only after this check, so a failed query never reaches the dereference below.
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    // The shift turns bytes into MiB and drops any remainder: 536870912 prints as 512.
    monitor_printf(mon, "balloon: actual=%" PRId64 "\n", info->actual >> 20);
    zapi_free_BalloonInfo(info);
}

// ---- PCI ----

namespace {

// Prints one function's location, class, ids, interrupt, bridge windows and regions, then calls
// itself for the devices behind a bridge. The recursion goes as deep as the bridges are nested.
// Children use the same indentation as their parent, so the bus number, not the layout, shows
// where a device sits.
void hmp_info_pci_device(Monitor *mon, const PciDeviceInfo *dev)
{
    monitor_printf(mon, "  Bus %2" PRId64 ", ", dev->bus);
    monitor_printf(mon, "device %3" PRId64 ", function %" PRId64 ":\n", dev->slot, dev->function);
    monitor_printf(mon, "    ");
    // The description is optional; the numeric class stands in for it when it is absent.
    if (dev->class_info->has_desc) {
        monitor_printf(mon, "%s", dev->class_info->desc);
    } else {
        monitor_printf(mon, "Class %04" PRId64, dev->class_info->z_class);
    }
    monitor_printf(mon, ": PCI device %04" PRIx64 ":%04" PRIx64 "\n", dev->id->vendor,
                   dev->id->device);
    if (dev->has_irq) {
        monitor_printf(mon, "      IRQ %" PRId64 ".\n", dev->irq);
    }
    // Bridge details are read only under this flag. The secondary and subordinate numbers give the
    // range of buses reached through the bridge, and the three windows are the address ranges it
    // forwards.
    if (dev->has_pci_bridge) {
        const PciBusInfo *bus = dev->pci_bridge->bus;
        monitor_printf(mon, "      BUS %" PRId64 ".\n", bus->number);
        monitor_printf(mon, "      secondary bus %" PRId64 ".\n", bus->secondary);
        monitor_printf(mon, "      subordinate bus %" PRId64 ".\n", bus->subordinate);
        monitor_printf(mon, "      IO range [0x%04" PRIx64 ", 0x%04" PRIx64 "]\n",
                       bus->io_range->base, bus->io_range->limit);
        monitor_printf(mon, "      memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n",
                       bus->memory_range->base, bus->memory_range->limit);
        monitor_printf(mon, "      prefetchable memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n",
                       bus->prefetchable_range->base, bus->prefetchable_range->limit);
    }
    for (PciMemoryRegionList *r = dev->regions; r; r = r->next) {
        const PciMemoryRegion *region = r->value;
        // The address and size are converted to unsigned before the sum, so the arithmetic is
        // unsigned throughout.
        const uint64_t addr = uint64_t(region->address);
        // The end printed is inclusive, hence the minus one: a region at 0xfebc0000 of size
        // 0x20000 ends at 0xfebdffff.
        const uint64_t last = addr + uint64_t(region->size) - 1;
        monitor_printf(mon, "      BAR%" PRId64 ": ", region->bar);
        // The type text chooses the format. Port ranges get at least four hexadecimal digits and
        // memory at least eight; larger values are printed in full. Width and prefetch flags are
        // printed for memory alone.
        if (strcmp(region->type, "io") == 0) {
            monitor_printf(mon, "I/O at 0x%04" PRIx64 " [0x%04" PRIx64 "].\n", addr, last);
        } else {
            monitor_printf(mon, "%d bit%s memory at 0x%08" PRIx64 " [0x%08" PRIx64 "].\n",
                           region->mem_type_64 ? 64 : 32, region->prefetch ? " prefetchable" : "",
                           addr, last);
        }
    }
    // The line is printed even for a device without an id, with empty quotes, so a null pointer
    // never reaches the %s.
    monitor_printf(mon, "      id \"%s\"\n", dev->zdev_id ? dev->zdev_id : "");
    // The children come after the bridge's own lines, so the output is in depth-first order. The
    // device list is optional in itself: a bridge may have nothing behind it.
    if (dev->has_pci_bridge && dev->pci_bridge->has_devices) {
        for (PciDeviceInfoList *c = dev->pci_bridge->devices; c; c = c->next) {
            hmp_info_pci_device(mon, c->value);
        }
    }
}

} // namespace

// Walks the buses of the query result and the devices listed for each; devices behind bridges are
// reached by hmp_info_pci_device, not by this loop.
void hmp_info_pci(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    PciInfoList *list = pci_query_info(&err);
    if (err) {
        // A fixed line replaces the query's own message. As the error is not passed to
        // hmp_handle_error here, it has to be freed in this branch.
        monitor_printf(mon, "PCI devices not supported\n");
        error_free(err);
        return;
    }
    for (PciInfoList *info = list; info; info = info->next) {
        for (PciDeviceInfoList *dev = info->value->devices; dev; dev = dev->next) {
            hmp_info_pci_device(mon, dev->value);
        }
    }
    zapi_free_PciInfoList(list);
}

void hmp_info_tpm(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    TPMInfoList *list = zmp_query_tpm(&err);
    // Handled as in hmp_info_pci: a fixed line is printed instead of the query's message, and the
    // error is released here.
    if (err) {
        monitor_printf(mon, "TPM device not supported\n");
        error_free(err);
        return;
    }
    // No TPM back-end exists in this system: the list is always empty.
    zapi_free_TPMInfoList(list);
}

// Prints nothing from the result; what the user sees is the error that the query reports.
void hmp_info_vnc(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    VncInfo2List *list = zmp_query_vnc_servers(&err);
    // No remote display exists in this system: the query always fails.
    hmp_handle_error(mon, &err);
    zapi_free_VncInfo2List(list);
}

void hmp_info_iothreads(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    IOThreadInfoList *list = zmp_query_iothreads(&err);
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    // Each thread is a block of its own: the id on one line, then its thread number and polling
    // settings indented below it. Without threads nothing is printed.
    for (IOThreadInfoList *e = list; e; e = e->next) {
        const IOThreadInfo *value = e->value;
        monitor_printf(mon, "%s:\n", value->id);
        monitor_printf(mon, "  thread_id=%" PRId64 "\n", value->thread_id);
        monitor_printf(mon, "  poll-max-ns=%" PRId64 "\n", value->poll_max_ns);
        monitor_printf(mon, "  poll-grow=%" PRId64 "\n", value->poll_grow);
        monitor_printf(mon, "  poll-shrink=%" PRId64 "\n", value->poll_shrink);
    }
    zapi_free_IOThreadInfoList(list);
}

// ---- Memory ----

void hmp_info_memdev(Monitor *mon, const ZDict *args)
{
    // The error is not tested before the loop, unlike in hmp_info_iothreads. The list is printed
    // as far as it goes, the closing blank line follows in either case, and the error is reported
    // last.
    Error *err = nullptr;
    MemdevList *list = zmp_query_memdev(&err);
    for (MemdevList *m = list; m; m = m->next) {
        Memdev *value = m->value;
        char *nodes = nullptr;
        // The visitor turns the list of host nodes into text. The address of nodes is given when
        // the visitor is made and again to visit_complete, and both must be the same variable. The
        // string is ready only after visit_complete, and it outlives the visitor, so it is printed
        // after visit_free and released with g_free in each round.
        Visitor *v = string_output_visitor_new(false, &nodes);
        visit_type_uint16List(v, nullptr, &value->host_nodes, nullptr);
        visit_complete(v, &nodes);
        visit_free(v);
        // The id is optional; without one the heading ends after the colon, and the remaining
        // lines are printed as usual.
        monitor_printf(mon, "memory backend: %s\n", value->has_id ? value->id : "");
        monitor_printf(mon, "  size:  %" PRId64 "\n", int64_t(value->size));
        monitor_printf(mon, "  merge: %s\n", bool_text(value->merge));
        monitor_printf(mon, "  dump: %s\n", bool_text(value->dump));
        monitor_printf(mon, "  prealloc: %s\n", bool_text(value->prealloc));
        monitor_printf(mon, "  policy: %s\n",
                       zapi_enum_lookup(&HostMemPolicy_lookup, value->policy));
        // nodes starts as null, and the fallback keeps a null pointer from reaching %s.
        monitor_printf(mon, "  host nodes: %s\n", nodes ? nodes : "");
        g_free(nodes);
    }
    monitor_printf(mon, "\n");
    zapi_free_MemdevList(list);
    hmp_handle_error(mon, &err);
}

void hmp_info_memory_devices(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    MemoryDeviceInfoList *list = zmp_query_memory_devices(&err);
    for (MemoryDeviceInfoList *e = list; e; e = e->next) {
        const MemoryDeviceInfo *value = e->value;
        // The listing covers the two DIMM kinds, as their details share one structure. An entry
        // without a value or of another kind is skipped silently, so a new kind stays invisible
        // until it is added here and to the selection below.
        if (!value || (value->type != MEMORY_DEVICE_INFO_KIND_DIMM &&
                       value->type != MEMORY_DEVICE_INFO_KIND_NVDIMM)) {
            continue;
        }
        // The details sit in a union, so the type must choose which member is read. The filter
        // above has left two kinds, so whatever is not DIMM is NVDIMM here.
        const PCDIMMDeviceInfo *di =
            value->type == MEMORY_DEVICE_INFO_KIND_DIMM ? value->u.dimm.data : value->u.nvdimm.data;
        // The heading takes the kind's name from the enum table, and a device without an id is
        // shown with empty quotes.
        monitor_printf(mon, "Memory device [%s]: \"%s\"\n",
                       zapi_enum_lookup(&MemoryDeviceInfoKind_lookup, value->type),
                       di->id ? di->id : "");
        monitor_printf(mon, "  addr: 0x%" PRIx64 "\n", di->addr);
        monitor_printf(mon, "  slot: %" PRId64 "\n", di->slot);
        monitor_printf(mon, "  node: %" PRId64 "\n", di->node);
        monitor_printf(mon, "  size: %" PRIu64 "\n", uint64_t(di->size));
        monitor_printf(mon, "  memdev: %s\n", di->memdev);
        monitor_printf(mon, "  hotplugged: %s\n", bool_text(di->hotplugged));
        monitor_printf(mon, "  hotpluggable: %s\n", bool_text(di->hotpluggable));
    }
    zapi_free_MemoryDeviceInfoList(list);
    // The error is reported after the devices and after the list is freed, so anything the query
    // did return is shown first.
    hmp_handle_error(mon, &err);
}

void hmp_info_hotpluggable_cpus(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    HotpluggableCPUList *list = zmp_query_hotpluggable_cpus(&err);
    // The error is checked before the heading, so a failed query does not print "Hotpluggable
    // CPUs:" over an empty list.
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    monitor_printf(mon, "Hotpluggable CPUs:\n");
    for (HotpluggableCPUList *l = list; l; l = l->next) {
        const HotpluggableCPU *slot = l->value;
        monitor_printf(mon, "  type: \"%s\"\n", slot->type);
        monitor_printf(mon, "  vcpus_count: \"%" PRIu64 "\"\n", uint64_t(slot->vcpus_count));
        // The path is optional, and its line is left out when the slot has none.
        if (slot->has_zom_path) {
            monitor_printf(mon, "  zom_path: \"%s\"\n", slot->zom_path);
        }
        const CpuInstanceProperties *c = slot->props;
        monitor_printf(mon, "  CPUInstance Properties:\n");
        // Each topology number has its own flag, because 0 is a valid number and cannot stand for
        // "not set". A slot with socket 0 and core 1 but no other flag prints just those two
        // lines.
        if (c->has_node_id) {
            monitor_printf(mon, "    node-id: \"%" PRIu64 "\"\n", uint64_t(c->node_id));
        }
        if (c->has_socket_id) {
            monitor_printf(mon, "    socket-id: \"%" PRIu64 "\"\n", uint64_t(c->socket_id));
        }
        if (c->has_core_id) {
            monitor_printf(mon, "    core-id: \"%" PRIu64 "\"\n", uint64_t(c->core_id));
        }
        if (c->has_thread_id) {
            monitor_printf(mon, "    thread-id: \"%" PRIu64 "\"\n", uint64_t(c->thread_id));
        }
    }
    zapi_free_HotpluggableCPUList(list);
}

void hmp_info_vm_generation_id(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    GuidInfo *info = zmp_query_vm_generation_id(&err);
    // The result is tested rather than the error. On failure no id is printed and the error line
    // is the whole output.
    if (info) {
        monitor_printf(mon, "%s\n", info->guid);
    }
    hmp_handle_error(mon, &err);
    zapi_free_GuidInfo(info);
}

void hmp_info_memory_size_summary(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    MemoryInfo *info = zmp_query_memory_size_summary(&err);
    if (info) {
        monitor_printf(mon, "base memory: %" PRIu64 "\n", info->base_memory);
        // The plugged size is printed only if its flag is set; a set flag with size 0 still prints
        // a line, which tells "none plugged" from "not reported".
        if (info->has_plugged_memory) {
            monitor_printf(mon, "plugged memory: %" PRIu64 "\n", info->plugged_memory);
        }
        // The release sits inside the branch, next to the last use, so a failed query goes
        // straight to the error report.
        zapi_free_MemoryInfo(info);
    }
    hmp_handle_error(mon, &err);
}

void hmp_info_ramblock(Monitor *mon, const ZDict *args)
{
    // The table's printer is independent of the monitor: it gets an output function and mon as
    // that function's stream argument. No query result is involved, so there is nothing to free
    // and no error to report.
    ram_block_print_table(monitor_fprintf, mon);
}

void hmp_info_dump(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    DumpQueryResult *result = zmp_query_dump(&err);
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    // The status indexes the name table in the next line, so it must lie below the enum's end
    // marker. A value outside the range means a broken query, not bad user input, hence an
    // assertion.
    assert(result->status < DUMP_STATUS__MAX);
    monitor_printf(mon, "Status: %s\n", zapi_enum_lookup(&DumpStatus_lookup, result->status));
    // Progress is shown only while a dump is running, and the test of total also prevents a
    // division by zero before the size is known.
    if (result->status == DUMP_STATUS_ACTIVE && result->total) {
        // The division is done in double, so integer truncation cannot turn a partial result into
        // 0: 512 of 2048 bytes gives "Finished: 25.00 %".
        const float percent = float(100.0 * double(result->completed) / double(result->total));
        monitor_printf(mon, "Finished: %.2f %%\n", double(percent));
    }
    zapi_free_DumpQueryResult(result);
}

// ---- The rocker switch, which this system does not have: each query
// fails with its feature error ----

void hmp_info_rocker(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    // The result is not printed, so it goes straight from the query to its release function. The
    // name argument is read with the getter that has no default, so the command's row has to
    // require it.
    zapi_free_RockerSwitch(zmp_query_rocker(zdict_get_str(args, "name"), &err));
    hmp_handle_error(mon, &err);
}

void hmp_info_rocker_ports(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    // Has the same shape as hmp_info_rocker, with a list type and its own release function.
    zapi_free_RockerPortList(zmp_query_rocker_ports(zdict_get_str(args, "name"), &err));
    hmp_handle_error(mon, &err);
}

void hmp_info_rocker_of_dpa_flows(Monitor *mon, const ZDict *args)
{
    // -1 stands for an omitted table id and clears the flag passed to the query. Typing -1
    // therefore has the same effect as leaving the argument out, while 0 counts as given. When the
    // flag is false, the converted number beside it is a mere filler.
    const int64_t tbl_id = zdict_get_try_int(args, "tbl_id", -1);
    Error *err = nullptr;
    zapi_free_RockerOfDpaFlowList(zmp_query_rocker_of_dpa_flows(
        zdict_get_str(args, "name"), tbl_id != -1, uint32_t(tbl_id), &err));
    hmp_handle_error(mon, &err);
}

void hmp_info_rocker_of_dpa_groups(Monitor *mon, const ZDict *args)
{
    // 9 is no group type.
    const int64_t type = zdict_get_try_int(args, "type", 9);
    Error *err = nullptr;
    // The flag tells the query whether a type was given. Omitting the type and typing 9 both pass
    // false, while type 0 passes true, so zero remains usable as a filter.
    zapi_free_RockerOfDpaGroupList(zmp_query_rocker_of_dpa_groups(zdict_get_str(args, "name"),
                                                                  type != 9, uint8_t(type), &err));
    hmp_handle_error(mon, &err);
}
