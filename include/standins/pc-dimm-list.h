// The plugged DIMM and NVDIMM devices.
//
// Stand-in until the memory devices land: there are none.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-misc.h"

// A new list, ascending by address; the caller frees it with
// zapi_free_MemoryDeviceInfoList().  Null is the empty list.
MemoryDeviceInfoList *zmp_pc_dimm_device_list();
