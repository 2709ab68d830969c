// The machine-protocol commands about memory modules: the module list and
// the split of guest RAM into base and plugged memory.
#include "util/osdep.h"

#include "hw/mem/pc-dimm.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

MemoryDeviceInfoList *zmp_query_memory_devices(Error **errp)
{
    return zmp_pc_dimm_device_list();
}

MemoryInfo *zmp_query_memory_size_summary(Error **errp)
{
    auto *info = g_new0(MemoryInfo, 1);
    info->base_memory = ram_size;
    Error *local_err = nullptr;
    const uint64_t plugged = pc_existing_dimms_capacity(&local_err);
    // A module whose size cannot be read leaves the plugged part unknown.
    if (local_err) {
        error_free(local_err);
    } else {
        info->has_plugged_memory = true;
        info->plugged_memory = plugged;
    }
    return info;
}
