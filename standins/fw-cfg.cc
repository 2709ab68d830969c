// Stand-in for the firmware configuration device (see standins/fw-cfg.h).
#include "util/osdep.h"

#include "standins/fw-cfg.h"

FWCfgState *fw_cfg_find()
{
    return nullptr;
}

void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len)
{
    g_free(data);
}

void fw_cfg_set_order_override(FWCfgState *s, int order) {}

void fw_cfg_reset_order_override(FWCfgState *s) {}
