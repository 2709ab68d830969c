// Stand-in name tables of schema enumerations that device property kinds
// store, until the schema declares them.
#include "util/osdep.h"

#include "standins/zapi-device-enums.h"

namespace {

constexpr const char *lost_tick_policy_names[] = {"discard", "delay", "merge", "slew"};
constexpr const char *blockdev_on_error_names[] = {"report", "ignore", "enospc", "stop",
                                                   "auto"};
constexpr const char *bios_ata_translation_names[] = {"auto", "none", "lba", "large",
                                                      "rechs"};
constexpr const char *fdc_drive_type_names[] = {"144", "288", "120", "none", "auto"};

static_assert(ARRAY_SIZE(lost_tick_policy_names) == LOST_TICK_POLICY__MAX);
static_assert(ARRAY_SIZE(blockdev_on_error_names) == BLOCKDEV_ON_ERROR__MAX);
static_assert(ARRAY_SIZE(bios_ata_translation_names) == BIOS_ATA_TRANSLATION__MAX);
static_assert(ARRAY_SIZE(fdc_drive_type_names) == FDC_DRIVE_TYPE__MAX);

} // namespace

constinit const ZEnumLookup LostTickPolicy_lookup = {lost_tick_policy_names,
                                                     LOST_TICK_POLICY__MAX};
constinit const ZEnumLookup BlockdevOnError_lookup = {blockdev_on_error_names,
                                                      BLOCKDEV_ON_ERROR__MAX};
constinit const ZEnumLookup BiosAtaTranslation_lookup = {bios_ata_translation_names,
                                                         BIOS_ATA_TRANSLATION__MAX};
constinit const ZEnumLookup FdcDriveType_lookup = {fdc_drive_type_names,
                                                   FDC_DRIVE_TYPE__MAX};
