// Enumerations of schema modules not declared yet (block and misc) that
// device property kinds store.
//
// Stand-in: these go away when the schema declares them; names, values
// and order are the schema's.
#pragma once

#include "util/osdep.h"

#include "zapi/util.h"

enum LostTickPolicy : int32_t {
    LOST_TICK_POLICY_DISCARD = 0,
    LOST_TICK_POLICY_DELAY = 1,
    LOST_TICK_POLICY_MERGE = 2,
    LOST_TICK_POLICY_SLEW = 3,
    LOST_TICK_POLICY__MAX = 4,
};
extern const ZEnumLookup LostTickPolicy_lookup;

enum BlockdevOnError : int32_t {
    BLOCKDEV_ON_ERROR_REPORT = 0,
    BLOCKDEV_ON_ERROR_IGNORE = 1,
    BLOCKDEV_ON_ERROR_ENOSPC = 2,
    BLOCKDEV_ON_ERROR_STOP = 3,
    BLOCKDEV_ON_ERROR_AUTO = 4,
    BLOCKDEV_ON_ERROR__MAX = 5,
};
extern const ZEnumLookup BlockdevOnError_lookup;

enum BiosAtaTranslation : int32_t {
    BIOS_ATA_TRANSLATION_AUTO = 0,
    BIOS_ATA_TRANSLATION_NONE = 1,
    BIOS_ATA_TRANSLATION_LBA = 2,
    BIOS_ATA_TRANSLATION_LARGE = 3,
    BIOS_ATA_TRANSLATION_RECHS = 4,
    BIOS_ATA_TRANSLATION__MAX = 5,
};
extern const ZEnumLookup BiosAtaTranslation_lookup;

enum FdcDriveType : int32_t {
    FDC_DRIVE_TYPE_144 = 0,
    FDC_DRIVE_TYPE_288 = 1,
    FDC_DRIVE_TYPE_120 = 2,
    FDC_DRIVE_TYPE_NONE = 3,
    FDC_DRIVE_TYPE_AUTO = 4,
    FDC_DRIVE_TYPE__MAX = 5,
};
extern const ZEnumLookup FdcDriveType_lookup;
