// The realize steps of a storage device's BlockConf (see hw/block/block.h).
#include "util/osdep.h"

#include "hw/block/block.h"
#include "block/block-backend.h"
#include "block/blockdev.h"
#include "util/error.h"

namespace {

// A device without a backend (an empty drive) has no -drive record either.
DriveInfo *legacy_dinfo(const BlockConf *conf)
{
    return conf->blk ? blk_legacy_dinfo(conf->blk) : nullptr;
}

} // namespace

// *locked is written on every path: a device with no backend, or a backend with no -drive record,
// counts as unlocked.
void blkconf_locked(BlockConf *conf, bool *locked)
{
    DriveInfo *dinfo = legacy_dinfo(conf);
    *locked = dinfo && dinfo->locked;
}

// A serial already set wins over the one in the -drive record. The record's string is duplicated,
// so *serial holds its own g_free-able copy; a record without a serial leaves it null, as
// g_strdup(nullptr) returns null.
void blkconf_serial(BlockConf *conf, char **serial)
{
    if (*serial) {
        return;
    }
    DriveInfo *dinfo = legacy_dinfo(conf);
    if (dinfo) {
        *serial = g_strdup(dinfo->serial);
    }
}

void blkconf_blocksizes(BlockConf *conf)
{
    BlockSizes blocksizes = {};
    bool probed = conf->blk && blk_probe_blocksizes(conf->blk, &blocksizes) == 0;

    // A probe may answer sizes no property could hold; such a medium is
    // served in 512-byte blocks rather than truncated to a wrong size.
    auto fill = [probed](uint16_t *size, uint32_t value) {
        // Zero means unset, so a configured size is kept whatever the probe says. A probed 4096 is
        // taken as is, while 65536 would wrap to 0 in uint16_t and becomes 512 instead.
        if (*size) {
            return;
        }
        *size = probed && value >= 512 && value <= 32768 ? uint16_t(value) : 512;
    };
    fill(&conf->physical_block_size, blocksizes.phys);
    fill(&conf->logical_block_size, blocksizes.log);
}

// conf->blk is used without a null check, so the caller needs a backend here. Permissions are
// requested first: if that fails, the write cache and error policies are still untouched.
bool blkconf_apply_backend_options(BlockConf *conf, bool read_only, bool resizable, Error **errp)
{
    BlockBackend *blk = conf->blk;

    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (!read_only) {
        perm |= BLK_PERM_WRITE;
    }
    // What other users of the node may do meanwhile. Writes that change data are shared only with
    // share_rw, and resizing only if the device can cope with it.
    uint64_t shared_perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD;
    if (resizable) {
        shared_perm |= BLK_PERM_RESIZE;
    }
    if (conf->share_rw) {
        shared_perm |= BLK_PERM_WRITE;
    }
    if (blk_set_perm(blk, perm, shared_perm, errp) < 0) {
        return false;
    }

    bool wce;
    switch (conf->wce) {
    case ON_OFF_AUTO_ON:
        wce = true;
        break;
    case ON_OFF_AUTO_OFF:
        wce = false;
        break;
    case ON_OFF_AUTO_AUTO:
        // Auto keeps the backend's current setting, which is then written back unchanged below.
        wce = blk_enable_write_cache(blk);
        break;
    default:
        abort();
    }

    BlockdevOnError rerror = conf->rerror;
    if (rerror == BLOCKDEV_ON_ERROR_AUTO) {
        // The flag selects the policy: true for read errors, false for write errors.
        rerror = blk_get_on_error(blk, true);
    }
    BlockdevOnError werror = conf->werror;
    if (werror == BLOCKDEV_ON_ERROR_AUTO) {
        werror = blk_get_on_error(blk, false);
    }

    blk_set_enable_write_cache(blk, wce);
    blk_set_on_error(blk, rerror, werror);
    return true;
}

bool blkconf_geometry(BlockConf *conf, BiosAtaTranslation *ptrans, unsigned cyls_max,
                      unsigned heads_max, unsigned secs_max, Error **errp)
{
    // Unset means all three are zero. With only heads=16 and secs=63 given, neither the record nor
    // the guess fills in cyls, and the range check rejects its 0.
    auto unset = [conf] { return !conf->cyls && !conf->heads && !conf->secs; };

    DriveInfo *dinfo = legacy_dinfo(conf);
    if (unset() && dinfo) {
        // The record's values come from unsigned option numbers; a
        // negative one is as out of range as a huge one and fails below.
        conf->cyls = uint32_t(dinfo->cyls);
        conf->heads = uint32_t(dinfo->heads);
        conf->secs = uint32_t(dinfo->secs);
        if (ptrans) {
            *ptrans = BiosAtaTranslation(dinfo->trans);
        }
    }
    // Tested again because the record may just have filled the values. A known geometry only needs
    // a translation derived when that is still auto; an explicit one stays.
    if (unset()) {
        hd_geometry_guess(conf->blk, &conf->cyls, &conf->heads, &conf->secs, ptrans);
    } else if (ptrans && *ptrans == BIOS_ATA_TRANSLATION_AUTO) {
        *ptrans = hd_bios_chs_auto_trans(conf->cyls, conf->heads, conf->secs);
    }
    // A geometry that is still all zero after the guess is accepted, without the range checks.
    if (unset()) {
        return true;
    }
    if (conf->cyls < 1 || conf->cyls > cyls_max) {
        error_set_generic(errp, "cyls must be between 1 and %u", cyls_max);
        return false;
    }
    if (conf->heads < 1 || conf->heads > heads_max) {
        error_set_generic(errp, "heads must be between 1 and %u", heads_max);
        return false;
    }
    if (conf->secs < 1 || conf->secs > secs_max) {
        error_set_generic(errp, "secs must be between 1 and %u", secs_max);
        return false;
    }
    return true;
}
