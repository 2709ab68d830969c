// What start-up uses of the firmware configuration device: finding it,
// adding a named file and the file order override.
//
// Stand-in: no machine of this build has the device yet, so fw_cfg_find
// gives null; the PC firmware configuration device replaces this file.
#pragma once

#include "util/osdep.h"

struct FWCfgState;

inline constexpr int FW_CFG_ORDER_OVERRIDE_USER = 100;
inline constexpr int FW_CFG_ORDER_OVERRIDE_DEVICE = 110;
inline constexpr size_t FW_CFG_MAX_FILE_PATH = 56;

FWCfgState *fw_cfg_find();
// Takes ownership of data.
void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len);
void fw_cfg_set_order_override(FWCfgState *s, int order);
void fw_cfg_reset_order_override(FWCfgState *s);
