// The DIMM list until the memory devices land: always empty.
#include "util/osdep.h"

#include "standins/pc-dimm-list.h"

MemoryDeviceInfoList *zmp_pc_dimm_device_list()
{
    return nullptr;
}
