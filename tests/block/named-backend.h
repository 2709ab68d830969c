// Test support: a backend the monitor knows by name, as the drive
// configuration makes one, with or without a medium and a drive record.
#pragma once

#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "util/error.h"

// Named name; over bs when given (the backend takes its own reference);
// with a copy of dinfo (its serial too) as its drive record when given.
inline BlockBackend *named_backend(const char *name, BlockNode *bs,
                                   const DriveInfo *dinfo = nullptr)
{
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    if (bs) {
        blk_insert_bs(blk, bs, &error_abort);
    }
    monitor_add_blk(blk, name, &error_abort);
    if (dinfo) {
        auto *copy = g_new(DriveInfo, 1);
        *copy = *dinfo;
        copy->serial = g_strdup(dinfo->serial);
        copy->addr = g_strdup(dinfo->addr);
        copy->options = nullptr;
        blk_set_legacy_dinfo(blk, copy);
    }
    return blk;
}
