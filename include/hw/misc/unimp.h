// "unimplemented-device": a placeholder over an address range whose device
// does not exist.  Reads return 0 and writes are dropped; each access is
// logged under the "unimp" log item, so that a guest's use of the range is
// seen.  The board maps its region (the device's first MMIO region).
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/sysbus.h"

#define TYPE_UNIMPLEMENTED_DEVICE "unimplemented-device"

struct UnimplementedDeviceState {
    SysBusDevice parent_obj;

    MemoryRegion iomem;
    char *name;
    uint64_t size;
};

#define UNIMPLEMENTED_DEVICE(obj)                                                                  \
    OBJECT_CHECK(UnimplementedDeviceState, (obj), TYPE_UNIMPLEMENTED_DEVICE)
