// Legacy drives: block backends configured from a "drive" option set
// (-drive, the -hda/-cdrom/... shortcuts, the default drives, "drive_add"),
// each with a DriveInfo that says on which interface, bus and unit it wants
// to sit.  The machines take their drives by interface and index, devices
// read the per-drive settings (serial, geometry, "locked") from the record.
//
// Everything here runs on the main thread with the big lock.
#pragma once

#include "util/osdep.h"

struct BlockBackend;
struct Error;
struct ZyvaOpts;
struct ZyvaOptsList;

// The interface types; the names are those of "if".  IF_DEFAULT stands for
// the machine's default interface.
enum DriveInterface : int {
    IF_DEFAULT = -1,
    IF_NONE = 0,
    IF_IDE,
    IF_SCSI,
    IF_FLOPPY,
    IF_PFLASH,
    IF_MTD,
    IF_SD,
    IF_VIRTIO,
    IF_XEN,
    IF_COUNT,
};

// One per legacy drive, owned by its backend (freed with it, option set and
// serial included).
struct DriveInfo {
    // The "addr" of a virtio drive, or null.
    char *addr;
    DriveInterface interface;
    int bus;
    int unit;
    int auto_delete;
    bool created_by_default;
    // 1 for "media=cdrom" on "none", "ide", "scsi" and "xen".
    int media_cdrom;
    // All 0 when not given.
    int cyls, heads, secs;
    // BIOS translation: auto 0, none 1, lba 2, large 3, rechs 4.
    int trans;
    ZyvaOpts *options;
    char *serial;
    // Start in the ATA security locked state.
    bool locked;
};

// The group of -drive, configuration files and "drive_add": any option,
// checked by drive_new.
extern ZyvaOptsList zyva_drive_opts;
// The options drive_new and blockdev_init take out of a drive's options;
// start-up registers them for the validation of -drive.
extern ZyvaOptsList drive_legacy_opts;
extern ZyvaOptsList drive_common_opts;

// A "drive" set from an option string; null after the parser reported.
ZyvaOpts *drive_def(const char *optstr);
// drive_def, then "if" (unless IF_DEFAULT), "index" (unless negative) and
// "file" (unless null).
ZyvaOpts *drive_add_opts(int type, int index, const char *file, const char *optstr);
// Creates the drive of a "drive" set with block_default_type as the
// interface when it names none; prints why and returns null when it
// cannot, leaving the set to the caller.  On success the record owns it.
DriveInfo *drive_new(ZyvaOpts *all_opts, int block_default_type);
// drive_def and drive_new with the current machine's default interface;
// null after reporting (the set is gone then).
DriveInfo *add_init_drive(const char *optstr);

// The first drive record at that place; null when none.
DriveInfo *drive_get(DriveInterface type, int bus, int unit);
// By index: bus index / units-per-bus, unit the rest (bus 0 when the
// interface has no limit).
DriveInfo *drive_get_by_index(DriveInterface type, int index);
// -1 when the interface has no drive.
int drive_highest_bus(DriveInterface type);
// Unit 0, 1, 2 ... of bus 0, one more per call.
DriveInfo *drive_next_unit(DriveInterface type);
// -1 for IF_NONE and values that are no interface.
int drive_get_units_per_bus(int type);
// Before any drive of the interface exists; 0 or less changes nothing.
void override_max_devs(int type, int max_devs);
// Reports every drive that no device took (but the default drives and
// "if=none") and ends the program with status 1 when there was one.
void drive_check_orphaned();
// The "if" name of an interface; null for IF_DEFAULT.
const char *drive_interface_name(DriveInterface type);
// Moves every occurrence of from to to; false with the error when both are
// given.
bool zyva_opt_rename(ZyvaOpts *opts, const char *from, const char *to, Error **errp);

// For a backend with a record: cancels its root node's job, then marks the
// drive to go with its device.
void blockdev_mark_auto_del(BlockBackend *blk);
// The drive of a record marked for auto-deletion leaves the named list and
// drops its reference.
void blockdev_auto_del(BlockBackend *blk);
