// The human monitor's "zyva-io": a command line of the disk exerciser run
// on a backend, or on a node wrapped for the command in a backend of its own.
#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/block.h"
#include "block/zyva-io.h"
#include "monitor/hmp.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zobject/zdict.h"

namespace {

void hmp_zyva_io(Monitor *, const ZDict *args)
{
    const char *device = zdict_get_str(args, "device");
    const char *command = zdict_get_str(args, "command");
    BlockBackend *local = nullptr;
    BlockBackend *blk = blk_by_name(device);
    if (!blk) {
        BlockNode *bs = bdrv_lookup_bs(nullptr, device, nullptr);
        if (!bs) {
            error_report("Device '%s' not found", device);
            return;
        }
        // No permissions of its own: the commands ask for what they need.
        local = blk = blk_new(0, BLK_PERM_ALL);
        Error *err = nullptr;
        if (blk_insert_bs(blk, bs, &err) < 0) {
            error_report_err(err);
            blk_unref(local);
            return;
        }
    }
    zyva_io_command(blk, command);
    if (local) {
        blk_unref(local);
    }
}

const HmpCommand zyva_io_hmp_rows[] = {
    {"zyva-io", nullptr, nullptr, nullptr, hmp_zyva_io},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

[[maybe_unused]] const bool zyva_io_hmp_rows_registered =
    (hmp_register_commands(zyva_io_hmp_rows), true);
