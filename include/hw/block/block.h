// The configuration every guest-visible storage device carries for its
// backing disk, and the steps its realize runs on it: serial number and
// lock state from the legacy -drive record, block sizes, permissions,
// write cache and error policies on the backend, and the cylinder/head/
// sector geometry, guessed from the medium when nobody gave one.
//
// A device embeds a BlockConf as its field "conf" and lists
//     DEFINE_BLOCK_PROPERTIES(FooState, conf),
//     DEFINE_BLOCK_ERROR_PROPERTIES(FooState, conf),
//     DEFINE_BLOCK_CHS_PROPERTIES(FooState, conf),   // disks with a CHS geometry
// in its property table; "bootindex" is an object property the device adds
// itself.  Its realize then calls, in this order (the IDE disk does):
//     blkconf_blocksizes, blkconf_locked, blkconf_serial, blkconf_geometry,
//     blkconf_apply_backend_options.
// All of it runs on the main thread during realize.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-types-block.h"
#include "zapi-gen/zapi-types-common.h"

struct BlockBackend;
struct Error;

struct BlockConf {
    BlockBackend *blk;
    // Bytes; 0 until blkconf_blocksizes probes the medium.
    uint16_t physical_block_size;
    uint16_t logical_block_size;
    // Carried for the devices that report them to the guest.
    uint16_t min_io_size;
    uint32_t opt_io_size;
    int32_t bootindex;
    // 0xFFFFFFFF lets the device choose.
    uint32_t discard_granularity;
    // 0 = not given.
    uint32_t cyls, heads, secs;
    OnOffAuto wce;
    bool share_rw;
    BlockdevOnError rerror;
    BlockdevOnError werror;
};

#define DEFINE_BLOCK_PROPERTIES(_state, _conf)                                                     \
    DEFINE_PROP_DRIVE("drive", _state, _conf.blk),                                                 \
        DEFINE_PROP_BLOCKSIZE("logical_block_size", _state, _conf.logical_block_size, 0),          \
        DEFINE_PROP_BLOCKSIZE("physical_block_size", _state, _conf.physical_block_size, 0),        \
        DEFINE_PROP_UINT16("min_io_size", _state, _conf.min_io_size, 0),                           \
        DEFINE_PROP_UINT32("opt_io_size", _state, _conf.opt_io_size, 0),                           \
        DEFINE_PROP_UINT32("discard_granularity", _state, _conf.discard_granularity, 0xFFFFFFFFu), \
        DEFINE_PROP_ON_OFF_AUTO("write-cache", _state, _conf.wce, ON_OFF_AUTO_AUTO),               \
        DEFINE_PROP_BOOL("share-rw", _state, _conf.share_rw, false)

#define DEFINE_BLOCK_ERROR_PROPERTIES(_state, _conf)                                               \
    DEFINE_PROP_BLOCKDEV_ON_ERROR("rerror", _state, _conf.rerror, BLOCKDEV_ON_ERROR_AUTO),         \
        DEFINE_PROP_BLOCKDEV_ON_ERROR("werror", _state, _conf.werror, BLOCKDEV_ON_ERROR_AUTO)

#define DEFINE_BLOCK_CHS_PROPERTIES(_state, _conf)                                                 \
    DEFINE_PROP_UINT32("cyls", _state, _conf.cyls, 0),                                             \
        DEFINE_PROP_UINT32("heads", _state, _conf.heads, 0),                                       \
        DEFINE_PROP_UINT32("secs", _state, _conf.secs, 0)

// Sets *locked to the "locked" flag of the backend's -drive record; false
// for a backend made without one.
void blkconf_locked(BlockConf *conf, bool *locked);
// When *serial is unset and the backend has a -drive record, sets it to a
// g_strdup of the record's serial (which may itself be null); a serial the
// device already has is kept.
void blkconf_serial(BlockConf *conf, char **serial);
// Fills the block sizes still 0 from the medium, or with 512 when the probe
// fails; sizes set by properties are kept.
void blkconf_blocksizes(BlockConf *conf);
// Claims the backend's permissions (write unless read_only, resize shared
// only when resizable, write shared with "share-rw"), then applies the
// write cache and error policies, "auto" keeping the backend's own.  False
// with the backend's error when the permissions conflict; nothing else is
// changed then.
bool blkconf_apply_backend_options(BlockConf *conf, bool read_only, bool resizable, Error **errp);
// Settles the geometry: from the -drive record when no property gave one,
// else guessed from the medium; *ptrans (null for devices that report no
// BIOS translation) is filled alongside, and "auto" is resolved.  A given
// geometry outside 1..cyls_max, 1..heads_max, 1..secs_max fails with the
// first bad field.  A geometry that stays all zero is accepted.
bool blkconf_geometry(BlockConf *conf, BiosAtaTranslation *ptrans, unsigned cyls_max,
                      unsigned heads_max, unsigned secs_max, Error **errp);

// Geometry of the medium: what the backend reports, else the partition
// table's logical geometry, else one made from its size; *ptrans (may be
// null) gets the BIOS translation that goes with it.
void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       BiosAtaTranslation *ptrans);
// BIOS_ATA_TRANSLATION_NONE when the geometry fits the BIOS limits (1024
// cylinders, 16 heads, 63 sectors), else BIOS_ATA_TRANSLATION_LBA.
BiosAtaTranslation hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs);
