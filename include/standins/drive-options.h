// What start-up uses of the block layer's drive options: the "drive" group,
// the legacy drive options (-hda, -cdrom, -fda ...) that become "drive"
// sets, and drive creation.
//
// Stand-in: the sets are made as the block layer would make them, but no
// drive or block node can be created yet (drive_new and blockdev_create
// fail with a message); the block layer's drive configuration replaces
// this file.
#pragma once

#include "util/osdep.h"

struct Error;
struct ZyvaOpts;
struct ZyvaOptsList;

enum BlockInterfaceType : int {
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

extern ZyvaOptsList zyva_drive_opts;

// A "drive" set from a -drive text; null after reporting a parse error.
ZyvaOpts *drive_def(const char *optstr);
// A "drive" set for interface type at index (none for a negative index),
// with file as its "file" (none for null) and the further keys of optstr.
ZyvaOpts *drive_add_opts(int type, int index, const char *file, const char *optstr);
// Creates the drive of a "drive" set; false with an error.
bool drive_new(ZyvaOpts *opts, int block_default_type, Error **errp);
// Creates the block node of a -blockdev text; false with an error.
bool blockdev_create(const char *text, Error **errp);
// Whether a drive sits at that interface and index.
bool drive_get_by_index(int type, int index);
