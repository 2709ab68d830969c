// The disk of the SCSI benches that drive the SCSI tests' host adapter
// (include in one file of a bench program).
#pragma once

#include "util/osdep.h"

#include "block/block-backend.h"
#include "hw/scsi/scsi-disk.h"
#include "hw/scsi/scsi-test-hba.h"
#include "hw/zdev-properties-system.h"
#include "util/error.h"

namespace scsi_bench {

// A "scsi-hd" on blk behind hba, reset, with the unit attention of the
// reset taken.
inline SCSIDevice *test_hba_disk(ScsiTestHba *hba, BlockBackend *blk)
{
    Device *d = zdev_create(&hba->bus.parent_obj, TYPE_SCSI_HD);
    zdev_prop_set_drive(d, "drive", blk, &error_abort);
    zdev_realize_or_exit(d);
    device_reset(d);
    SCSIDevice *s = SCSI_DEVICE(d);
    scsi_test_cmd(s, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    return s;
}

} // namespace scsi_bench
