// "pc-dimm": a memory module that takes its storage from a host memory
// back-end ("memdev") and that the machine maps into its hot-pluggable
// memory area.  The machine's hot-plug handler chooses (or checks) the
// module's address and slot with pc_dimm_memory_plug and takes it out again
// with pc_dimm_memory_unplug; the chosen values are kept in the "addr" and
// "slot" properties, so that they travel with the configuration.
//
// Main thread only, with the big lock held.
#pragma once

#include "util/osdep.h"

#include <optional>

#include "exec/memory.h"
#include "hw/zdev-core.h"
#include "zapi-gen/zapi-types-misc.h"

struct Error;
struct HostMemoryBackend;

#define TYPE_PC_DIMM "pc-dimm"

#define PC_DIMM_ADDR_PROP "addr"
#define PC_DIMM_SLOT_PROP "slot"
#define PC_DIMM_NODE_PROP "node"
#define PC_DIMM_SIZE_PROP "size"
#define PC_DIMM_MEMDEV_PROP "memdev"

// The "slot" value that lets the plug choose one.
inline constexpr int PC_DIMM_UNASSIGNED_SLOT = -1;

struct PCDIMMDevice {
    Device parent_obj;

    uint64_t addr; // 0: the plug chooses
    uint32_t node;
    int32_t slot; // PC_DIMM_UNASSIGNED_SLOT: the plug chooses
    HostMemoryBackend *hostmem;
};

struct PCDIMMDeviceClass {
    DeviceClass parent_class;

    // The subclass's own step of realize; null for a plain module.
    void (*realize)(PCDIMMDevice *dimm, Error **errp);
    // The region the guest sees.
    MemoryRegion *(*get_memory_region)(PCDIMMDevice *dimm, Error **errp);
    // The region whose RAM migrates.
    MemoryRegion *(*get_vmstate_memory_region)(PCDIMMDevice *dimm);
};

#define PC_DIMM(obj) OBJECT_CHECK(PCDIMMDevice, (obj), TYPE_PC_DIMM)
#define PC_DIMM_CLASS(oc) OBJECT_CLASS_CHECK(PCDIMMDeviceClass, (oc), TYPE_PC_DIMM)
#define PC_DIMM_GET_CLASS(obj) OBJECT_GET_CLASS(PCDIMMDeviceClass, (obj), TYPE_PC_DIMM)

// The machine's hot-pluggable memory area: its guest address and the
// container region that the modules are mapped into (at offsets from base).
struct MemoryHotplugState {
    hwaddr base;
    MemoryRegion mr;
};

// Chooses or checks the address (inside [start, start + area_size)) and the
// slot of dimm, stores them in its properties, maps mr into the area and
// registers its RAM for migration.  On an error nothing is mapped.
void pc_dimm_memory_plug(Device *dev, MemoryHotplugState *hpms, MemoryRegion *mr, uint64_t align,
                         Error **errp);
// Unmaps mr from the area and withdraws its RAM from migration.
void pc_dimm_memory_unplug(Device *dev, MemoryHotplugState *hpms, MemoryRegion *mr);

// The address for a module of size bytes: hint when it fits there, else the
// lowest free address when there is no hint.  0 with errp set on failure.
uint64_t pc_dimm_get_free_addr(uint64_t address_space_start, uint64_t address_space_size,
                               std::optional<uint64_t> hint, uint64_t align, uint64_t size,
                               Error **errp);
// hint when it is free, else the lowest free slot when there is no hint;
// 0 with errp set on failure.
int pc_dimm_get_free_slot(std::optional<int> hint, int max_slots, Error **errp);

// The total size of the realized modules.
uint64_t pc_existing_dimms_capacity(Error **errp);
// The same, where a failure is an internal error.
uint64_t pc_dimm_plugged_memory_size();

// One record per realized module, ascending by address; the caller frees
// the list with zapi_free_MemoryDeviceInfoList().  Null is the empty list.
MemoryDeviceInfoList *zmp_pc_dimm_device_list();
