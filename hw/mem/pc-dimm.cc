// "pc-dimm" and the address and slot choice of memory modules.
//
// Every walk over the modules visits all objects below the machine and takes
// the realized ones of type "pc-dimm" (NVDIMMs included).  Ends of ranges are
// computed in 128 bits: a module or a hint near the top of the 64-bit space
// must fail the area check instead of wrapping past it.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "hw/boards.h"
#include "hw/mem/pc-dimm.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/hostmem.h"
#include "sysemu/numa.h"
#include "trace/trace-hw_mem.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

using u128 = unsigned __int128;

// The opaque pointer must be the vector that realized_dimms passes, as the cast is unchecked.
// Returning 0 for skipped objects as well keeps the walk going.
int collect_dimm(Object *obj, void *opaque)
{
    auto *list = static_cast<std::vector<PCDIMMDevice *> *>(opaque);
    // The type test comes first because the walk also meets objects that are not devices, which
    // DEVICE must not be applied to.
    if (object_dynamic_cast(obj, TYPE_PC_DIMM) && DEVICE(obj)->realized) {
        list->push_back(PC_DIMM(obj));
    }
    return 0;
}

// The realized modules other than except, ascending by address.
std::vector<PCDIMMDevice *> realized_dimms(const PCDIMMDevice *except = nullptr)
{
    std::vector<PCDIMMDevice *> list;
    object_child_foreach_recursive(zdev_get_machine(), collect_dimm, &list);
    // A null except removes nothing, since the list holds no null pointers.
    std::erase(list, except);
    // free_addr_among depends on this order to find a gap in one pass.
    std::stable_sort(list.begin(), list.end(), [](const PCDIMMDevice *a, const PCDIMMDevice *b) {
        return a->addr < b->addr;
    });
    return list;
}

// Reads the property and not the back-end, so the class decides through get_memory_region what
// counts: an NVDIMM is measured without its labels.
uint64_t dimm_size(PCDIMMDevice *dimm, Error **errp)
{
    return object_property_get_uint(OBJECT(dimm), PC_DIMM_SIZE_PROP, errp);
}

// What an error names a module by: its id, else its path.
char *dimm_name(PCDIMMDevice *dimm)
{
    Device *dev = DEVICE(dimm);
    // Both branches give a newly allocated string, which the caller releases with g_free.
    return dev->id ? g_strdup(dev->id) : object_get_canonical_path(OBJECT(dimm));
}

// A failure gives 0 and not a partial sum. An empty list gives 0 too, so callers must look at the
// error to tell them apart.
uint64_t capacity_of(const std::vector<PCDIMMDevice *> &dimms, Error **errp)
{
    uint64_t total = 0;
    for (PCDIMMDevice *dimm : dimms) {
        Error *local_err = nullptr;
        uint64_t size = dimm_size(dimm, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return 0;
        }
        total += size;
    }
    return total;
}

// Checks a hinted address as it stands, or else finds the lowest aligned gap that holds size
// bytes. The list must ascend by address. A failure returns 0 with the error set, so callers test
// the error and not the address.
uint64_t free_addr_among(const std::vector<PCDIMMDevice *> &dimms, uint64_t start,
                         uint64_t area_size, std::optional<uint64_t> hint, uint64_t align,
                         uint64_t size, Error **errp)
{
    // Without a hint the search begins at start itself, unrounded, so start has to be aligned
    // already.
    g_assert(align != 0 && ZYVA_IS_ALIGNED(start, align));

    if (area_size == 0) {
        error_set_generic(errp, "memory hotplug is not enabled, please add maxmem option");
        return 0;
    }
    if (hint && !ZYVA_IS_ALIGNED(*hint, align)) {
        error_set_generic(errp, "address must be aligned to 0x%llx bytes",
                          static_cast<unsigned long long>(align));
        return 0;
    }
    if (!ZYVA_IS_ALIGNED(size, align)) {
        error_set_generic(errp, "backend memory size must be multiple of 0x%llx",
                          static_cast<unsigned long long>(align));
        return 0;
    }

    u128 candidate = hint ? *hint : start;
    // One pass is enough because the candidate only moves up. A module that ends at or below it
    // stays below, and once the candidate fits in front of a module, it fits in front of all later
    // ones.
    for (PCDIMMDevice *dimm : dimms) {
        Error *local_err = nullptr;
        uint64_t dimm_sz = dimm_size(dimm, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return 0;
        }
        u128 dimm_end = u128(dimm->addr) + dimm_sz;
        // Both ranges exclude their end, so a module may begin exactly where another one stops.
        if (candidate < dimm_end && u128(dimm->addr) < candidate + size) {
            // A hint is a demand: a conflict is an error and the address is not moved.
            if (hint) {
                char *name = dimm_name(dimm);
                error_set_generic(errp, "address range conflicts with '%s'", name);
                g_free(name);
                return 0;
            }
            // Moves to the first aligned address past the module. With an end of 0x108001000 and
            // an alignment of 0x200000 the next candidate is 0x108200000.
            candidate = (dimm_end + align - 1) / align * align;
        }
    }

    const u128 area_end = u128(start) + area_size;
    // Only a hint can lie below start, as the search begins there and moves up.
    if (candidate < start) {
        error_set_generic(errp, "can't add memory [0x%llx:0x%llx] at 0x%llx",
                          static_cast<unsigned long long>(candidate),
                          static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(start));
        return 0;
    }
    // Ending exactly at the end of the area is allowed: with start 0x100000000, an area of
    // 0x40000000 and a size of 0x10000000, the last address that fits is 0x130000000.
    if (candidate + size > area_end) {
        error_set_generic(errp, "can't add memory [0x%llx:0x%llx] beyond 0x%llx",
                          static_cast<unsigned long long>(candidate),
                          static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(area_end));
        return 0;
    }
    return uint64_t(candidate);
}

// Takes the hinted slot if it is free, else the lowest free one. Slot 0 is a valid result and also
// what a failure returns, so callers must test the error.
int free_slot_among(const std::vector<PCDIMMDevice *> &dimms, std::optional<int> hint,
                    int max_slots, Error **errp)
{
    // A negative limit is treated as no slots at all, because a vector cannot have a negative
    // length.
    std::vector<bool> taken(std::max(max_slots, 0));
    for (const PCDIMMDevice *dimm : dimms) {
        // A slot outside the bitmap cannot be chosen: nothing to mark.
        if (dimm->slot >= 0 && dimm->slot < max_slots) {
            taken[dimm->slot] = true;
        }
    }
    if (hint) {
        // Below 0 is no slot either (-1, "choose one", never reaches here).
        if (*hint < 0 || *hint >= max_slots) {
            error_set_generic(errp, "invalid slot# %d, should be less than %d", *hint, max_slots);
            return 0;
        }
        if (taken[*hint]) {
            error_set_generic(errp, "slot %d is busy", *hint);
            return 0;
        }
        return *hint;
    }
    // With slots 0, 1 and 3 taken this finds 2. An empty bitmap ends in the error below.
    auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) {
        error_set_generic(errp, "no free slots available");
        return 0;
    }
    return int(free - taken.begin());
}

// ---- The device ----

MemoryRegion *pc_dimm_get_memory_region(PCDIMMDevice *dimm, Error **errp)
{
    if (!dimm->hostmem) {
        error_set_generic(errp, "'memdev' property must be set");
        return nullptr;
    }
    return host_memory_backend_get_region(dimm->hostmem);
}

// Unlike pc_dimm_get_memory_region, a missing back-end gives null here without an error. The two
// are separate hooks because a derived type may map less than it migrates, as the NVDIMM does.
MemoryRegion *pc_dimm_get_vmstate_memory_region(PCDIMMDevice *dimm)
{
    return dimm->hostmem ? host_memory_backend_get_region(dimm->hostmem) : nullptr;
}

// Asks the class for the region, so a derived type reports the size of what it maps. Without a
// back-end the error of the hook is passed on, while a null region without an error reads as size
// 0.
void pc_dimm_get_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    PCDIMMDevice *dimm = PC_DIMM(obj);
    Error *local_err = nullptr;
    MemoryRegion *mr = PC_DIMM_GET_CLASS(obj)->get_memory_region(dimm, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    uint64_t size = mr ? memory_region_size(mr) : 0;
    visit_type_uint64(v, name, &size, errp);
}

void pc_dimm_realize(Device *dev, Error **errp)
{
    PCDIMMDevice *dimm = PC_DIMM(dev);
    PCDIMMDeviceClass *ddc = PC_DIMM_GET_CLASS(dimm);

    if (!dimm->hostmem) {
        error_set_generic(errp, "'memdev' property is not set");
        return;
    }
    // A back-end serves one module at a time; the mark is set at the end of realize and cleared by
    // unrealize.
    if (host_memory_backend_is_mapped(dimm->hostmem)) {
        char *name = object_get_canonical_path_component(OBJECT(dimm->hostmem));
        error_set_generic(errp, "can't use already busy memdev: %s", name);
        g_free(name);
        return;
    }
    // With two nodes, 0 and 1 are accepted; without NUMA nodes, only 0. The count is tested for
    // being positive before it is converted to unsigned, where a negative one would look huge.
    if ((nb_numa_nodes > 0 && dimm->node >= uint32_t(nb_numa_nodes)) ||
        (nb_numa_nodes <= 0 && dimm->node != 0)) {
        error_set_generic(errp,
                          "'DIMM property node has value %u' which exceeds the number of numa "
                          "nodes: %d",
                          dimm->node, nb_numa_nodes > 0 ? nb_numa_nodes : 1);
        return;
    }
    // The hook is optional: a plain module has none, an NVDIMM uses it to split its back-end. The
    // local error shows a failure even if the caller passed no errp.
    if (ddc->realize) {
        Error *local_err = nullptr;
        ddc->realize(dimm, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    // Comes last so that a failed realize leaves the back-end free for another module.
    host_memory_backend_set_mapped(dimm->hostmem, true);
}

void pc_dimm_unrealize(Device *dev, Error **errp)
{
    PCDIMMDevice *dimm = PC_DIMM(dev);
    host_memory_backend_set_mapped(dimm->hostmem, false);
}

// The defaults of addr and slot stand for "choose one": pc_dimm_memory_plug takes any other value
// as a demand.
const DeviceProperty pc_dimm_properties[] = {
    DEFINE_PROP_UINT64(PC_DIMM_ADDR_PROP, PCDIMMDevice, addr, 0),
    DEFINE_PROP_UINT32(PC_DIMM_NODE_PROP, PCDIMMDevice, node, 0),
    DEFINE_PROP_INT32(PC_DIMM_SLOT_PROP, PCDIMMDevice, slot, PC_DIMM_UNASSIGNED_SLOT),
    DEFINE_PROP_LINK(PC_DIMM_MEMDEV_PROP, PCDIMMDevice, hostmem, TYPE_MEMORY_BACKEND,
                     HostMemoryBackend *),
    DEFINE_PROP_END_OF_LIST(),
};

void pc_dimm_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCDIMMDeviceClass *ddc = PC_DIMM_CLASS(oc);

    dc->realize = pc_dimm_realize;
    dc->unrealize = pc_dimm_unrealize;
    dc->desc = "DIMM memory module";
    device_class_set_props(dc, pc_dimm_properties);
    // There is no setter: the size follows from the back-end and cannot be set by itself.
    object_class_property_add(oc, PC_DIMM_SIZE_PROP, "uint64", pc_dimm_get_size, nullptr, nullptr,
                              nullptr, &error_abort);

    // These are the defaults for derived types. nvdimm_class_init replaces the first one and keeps
    // the second.
    ddc->get_memory_region = pc_dimm_get_memory_region;
    ddc->get_vmstate_memory_region = pc_dimm_get_vmstate_memory_region;
}

const TypeRegistration pc_dimm_info = {
    .name = TYPE_PC_DIMM,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(PCDIMMDevice),
    .class_size = sizeof(PCDIMMDeviceClass),
    .class_init = pc_dimm_class_init,
};

void pc_dimm_register_types()
{
    type_register_static(&pc_dimm_info);
}

} // namespace

// Considers all realized modules and reserves nothing: a second call before a module is plugged
// can give the same address.
uint64_t pc_dimm_get_free_addr(uint64_t address_space_start, uint64_t address_space_size,
                               std::optional<uint64_t> hint, uint64_t align, uint64_t size,
                               Error **errp)
{
    return free_addr_among(realized_dimms(), address_space_start, address_space_size, hint, align,
                           size, errp);
}

int pc_dimm_get_free_slot(std::optional<int> hint, int max_slots, Error **errp)
{
    return free_slot_among(realized_dimms(), hint, max_slots, errp);
}

uint64_t pc_existing_dimms_capacity(Error **errp)
{
    return capacity_of(realized_dimms(), errp);
}

// For callers that cannot handle an error: a size that cannot be read ends the program here, while
// pc_existing_dimms_capacity reports it.
uint64_t pc_dimm_plugged_memory_size()
{
    return pc_existing_dimms_capacity(&error_abort);
}

// The plugged module itself is left out of the walks: a hot-plug handler
// runs before the device counts as realized, but a board may also plug a
// module that it realized first.  The chosen values go straight into the
// fields, which a realized device's property setters would refuse.
void pc_dimm_memory_plug(Device *dev, MemoryHotplugState *hpms, MemoryRegion *mr, uint64_t align,
                         Error **errp)
{
    PCDIMMDevice *dimm = PC_DIMM(dev);
    Object *machine_obj = object_dynamic_cast(zdev_get_machine(), TYPE_MACHINE);
    if (!machine_obj) {
        error_set_generic(errp, "memory modules need a machine");
        return;
    }
    Machine *machine = MACHINE(machine_obj);
    // Address, capacity and slot are all checked against this one list.
    const std::vector<PCDIMMDevice *> others = realized_dimms(dimm);
    Error *local_err = nullptr;

    // Address 0 counts as not set, so it cannot be demanded explicitly.
    std::optional<uint64_t> addr_hint;
    if (dimm->addr) {
        addr_hint = dimm->addr;
    }
    const uint64_t size = memory_region_size(mr);
    // A hot-plug region of size 0 is reported as memory hotplug not being enabled.
    const uint64_t addr = free_addr_among(others, hpms->base, memory_region_size(&hpms->mr),
                                          addr_hint, align, size, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    // A free address range is not enough, as the total is limited as well. With a ram_size of 4
    // GiB and a maxram_size of 8 GiB, 4 GiB can be plugged: with 3 GiB in use, a 2 GiB module is
    // refused even if the area has room.
    const uint64_t in_use = capacity_of(others, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    const uint64_t hotpluggable =
        machine->maxram_size > machine->ram_size ? machine->maxram_size - machine->ram_size : 0;
    // The sum is taken in 128 bits so that a huge module cannot wrap it below the limit.
    if (u128(in_use) + size > hotpluggable) {
        error_set_generic(errp,
                          "not enough space, currently 0x%llx in use of total hot pluggable "
                          "0x%llx",
                          static_cast<unsigned long long>(in_use),
                          static_cast<unsigned long long>(hotpluggable));
        return;
    }
    dimm->addr = addr;
    trace_mhp_pc_dimm_assigned_address(addr);

    std::optional<int> slot_hint;
    if (dimm->slot != PC_DIMM_UNASSIGNED_SLOT) {
        slot_hint = dimm->slot;
    }
    // Clamped before the conversion, as a larger count would not fit an int.
    const int max_slots = int(std::min<uint64_t>(machine->ram_slots, INT_MAX));
    const int slot = free_slot_among(others, slot_hint, max_slots, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    dimm->slot = slot;
    trace_mhp_pc_dimm_assigned_slot(slot);

    // The guest sees the module only from here on, after all checks have passed. The offset is
    // relative to the area: address 0x108000000 with base 0x100000000 gives 0x8000000.
    memory_region_add_subregion(&hpms->mr, addr - hpms->base, mr);
    // Registers the region for migration, which can be larger than the mapped mr: for an NVDIMM it
    // includes the labels.
    vmstate_register_ram(PC_DIMM_GET_CLASS(dimm)->get_vmstate_memory_region(dimm), dev);
}

// Undoes the last two steps of the plug, so mr must be the region that was mapped there. The
// fields addr and slot keep their values, and a later plug would take them as demands.
void pc_dimm_memory_unplug(Device *dev, MemoryHotplugState *hpms, MemoryRegion *mr)
{
    PCDIMMDevice *dimm = PC_DIMM(dev);
    memory_region_del_subregion(&hpms->mr, mr);
    vmstate_unregister_ram(PC_DIMM_GET_CLASS(dimm)->get_vmstate_memory_region(dimm), dev);
}

// Builds the list in ascending order of address, with newly allocated entries and strings. Without
// realized modules the result is null, the empty list.
MemoryDeviceInfoList *zmp_pc_dimm_device_list()
{
    MemoryDeviceInfoList *head = nullptr;
    MemoryDeviceInfoList **tail = &head;
    for (PCDIMMDevice *dimm : realized_dimms()) {
        Device *dev = DEVICE(dimm);
        auto *di = g_new0(PCDIMMDeviceInfo, 1);
        if (dev->id) {
            di->has_id = true;
            di->id = g_strdup(dev->id);
        }
        di->addr = int64_t(dimm->addr);
        // A size that cannot be read ends the program, since this function has no way to report an
        // error.
        di->size = int64_t(dimm_size(dimm, &error_abort));
        di->slot = dimm->slot;
        di->node = dimm->node;
        di->memdev = object_get_canonical_path(OBJECT(dimm->hostmem));
        di->hotplugged = dev->hotplugged;
        di->hotpluggable = DEVICE_GET_CLASS(dev)->hotpluggable;

        auto *info = g_new0(MemoryDeviceInfo, 1);
        // An NVDIMM is also a "pc-dimm", so the narrower type has to be tested. Both kinds carry
        // the same data and differ only in the tag and the union member.
        if (object_dynamic_cast(OBJECT(dimm), "nvdimm")) {
            info->type = MEMORY_DEVICE_INFO_KIND_NVDIMM;
            info->u.nvdimm.data = di;
        } else {
            info->type = MEMORY_DEVICE_INFO_KIND_DIMM;
            info->u.dimm.data = di;
        }
        auto *elem = g_new0(MemoryDeviceInfoList, 1);
        elem->value = info;
        *tail = elem;
        // Pointing at the next field of the new element appends in order and needs no special case
        // for the first one.
        tail = &elem->next;
    }
    return head;
}

type_init(pc_dimm_register_types)
