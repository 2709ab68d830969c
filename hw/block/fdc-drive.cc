// Floppy drive slots: the diskette format table, the geometry chosen for an
// inserted image by its size, the seek rule of the controller's commands,
// the "floppy" device that ties a backend to a slot, and the "floppy-bus".
#include "util/osdep.h"

#include <algorithm>
#include <cassert>

#include "hw/block/fdc-internal.h"

#include "block/block-backend.h"
#include "migration/vmstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zom/object.h"

namespace {

// Row order matters, since fdc_pick_format takes the first row that fits. 2880 sectors fit both 18
// x 80 x 2 rows, so an automatic drive becomes the 3.5-inch type, which stands earlier. The
// columns are drive type, sectors per track, track count, head count and data rate. The last row,
// of type none, ends the walks over the table.
constexpr FDFormat fd_format_table[] = {
    // 3.5-inch high density
    {FDC_DRIVE_TYPE_144, 18, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 20, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 21, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 21, 82, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 21, 83, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 22, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 23, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_144, 24, 80, 2, FDRIVE_RATE_500K},
    // 3.5-inch extra density
    {FDC_DRIVE_TYPE_288, 36, 80, 2, FDRIVE_RATE_1M},
    {FDC_DRIVE_TYPE_288, 39, 80, 2, FDRIVE_RATE_1M},
    {FDC_DRIVE_TYPE_288, 40, 80, 2, FDRIVE_RATE_1M},
    {FDC_DRIVE_TYPE_288, 44, 80, 2, FDRIVE_RATE_1M},
    {FDC_DRIVE_TYPE_288, 48, 80, 2, FDRIVE_RATE_1M},
    // 3.5-inch double density
    {FDC_DRIVE_TYPE_144, 9, 80, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_144, 10, 80, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_144, 10, 82, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_144, 10, 83, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_144, 13, 80, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_144, 14, 80, 2, FDRIVE_RATE_250K},
    // 5.25-inch high density
    {FDC_DRIVE_TYPE_120, 15, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_120, 18, 80, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_120, 18, 82, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_120, 18, 83, 2, FDRIVE_RATE_500K},
    {FDC_DRIVE_TYPE_120, 20, 80, 2, FDRIVE_RATE_500K},
    // 5.25-inch double density
    {FDC_DRIVE_TYPE_120, 9, 80, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_120, 11, 80, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_120, 9, 40, 2, FDRIVE_RATE_300K},
    {FDC_DRIVE_TYPE_120, 9, 40, 1, FDRIVE_RATE_300K},
    {FDC_DRIVE_TYPE_120, 10, 41, 2, FDRIVE_RATE_300K},
    {FDC_DRIVE_TYPE_120, 10, 42, 2, FDRIVE_RATE_300K},
    // 5.25-inch 320 KB and 160 KB
    {FDC_DRIVE_TYPE_120, 8, 40, 2, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_120, 8, 40, 1, FDRIVE_RATE_250K},
    // 3.5-inch single-sided 360 KB
    {FDC_DRIVE_TYPE_144, 9, 80, 1, FDRIVE_RATE_250K},
    {FDC_DRIVE_TYPE_NONE, 255, 255, 1, FDRIVE_RATE_500K},
};
// 33 formats and the closing row; fdc_formats hands out this same count.
static_assert(ARRAY_SIZE(fd_format_table) == 34);

// Physical diskette size, which decides whether an image in another type's format may still be
// taken.
enum class DriveSize { none, size_350, size_525 };

// Types auto and none both give DriveSize::none, a class that no format row has, so they get no
// match by size class.
constexpr DriveSize drive_size(FdcDriveType t)
{
    switch (t) {
    case FDC_DRIVE_TYPE_144:
    case FDC_DRIVE_TYPE_288:
        return DriveSize::size_350;
    case FDC_DRIVE_TYPE_120:
        return DriveSize::size_525;
    default:
        return DriveSize::none;
    }
}

// Tracks and heads are counts here, not highest numbers: the first row gives 18 * 80 * 2 = 2880
// sectors.
constexpr uint32_t format_sectors(const FDFormat &f)
{
    return uint32_t(f.last_sect) * f.max_track * f.max_head;
}

// A slot may lack a backend, and a backend may lack a medium, so both are tested, the pointer
// first.
bool fd_has_medium(const FDrive *drv)
{
    return drv->blk && blk_is_inserted(drv->blk);
}

// The chosen row, or -1 without a medium or for a drive of type "none".
int pick_geometry(FDrive *drv)
{
    if (!fd_has_medium(drv) || drv->drive == FDC_DRIVE_TYPE_NONE) {
        return -1;
    }
    uint64_t nb_sectors;
    blk_get_total_sectors(drv->blk, &nb_sectors);
    int row = fdc_pick_format(drv->drive, drv->fdctrl->fallback, nb_sectors);
    // Negative when no size matched and no row has the wanted type (for an automatic drive, the
    // fallback type).
    if (row < 0) {
        error_report("No candidate geometries present in table  for floppy drive type '%s'",
                     zapi_enum_lookup(&FdcDriveType_lookup, drv->drive));
        return -1;
    }
    const FDFormat &f = fd_format_table[row];
    // flags is replaced as a whole. max_track is taken over as a count, so fd_seek lets the head
    // reach one track past the last formatted one.
    drv->flags = f.max_head > 1 ? FDISK_DBL_SIDES : 0;
    drv->max_track = f.max_track;
    drv->last_sect = f.last_sect;
    // The medium's type may differ from the drive's: a 2880-sector image in a type 288 drive gives
    // type 144 here.
    drv->disk = f.drive;
    drv->media_rate = f.rate;
    return 0;
}

// Replaces an automatic type by that of the row chosen for the medium, or by the controller's
// fallback when there is no medium. drv->fdctrl must be set before the call.
void pick_drive_type(FDrive *drv)
{
    if (drv->drive != FDC_DRIVE_TYPE_AUTO) {
        return;
    }
    drv->drive = pick_geometry(drv) == 0 ? drv->disk : drv->fdctrl->fallback;
}

void fd_change_cb(void *opaque, bool load, Error **errp)
{
    FDrive *drv = static_cast<FDrive *>(opaque);
    if (load) {
        // On failure the slot keeps its old geometry and change flag, and the reason goes out
        // through errp.
        if (!blkconf_apply_backend_options(drv->conf, blk_is_read_only(drv->blk), false, errp)) {
            return;
        }
    } else {
        // An empty drive needs no access to the backend and lets others do anything with it.
        // Giving up permissions is not expected to fail, hence the abort.
        blk_set_perm(drv->blk, 0, BLK_PERM_ALL, &error_abort);
    }
    // The guest sees the change in the DIR register until a seek moves the head to another track.
    // With media_validated still set, fd_revalidate would keep the previous medium's geometry.
    drv->media_changed = 1;
    drv->media_validated = false;
    fd_revalidate(drv);
}

const BlockDevOps fd_block_ops = {
    .change_media_cb = fd_change_cb,
};

// ---- The "floppy" device ----

struct FloppyDrive {
    Device parent_obj;
    // UINT32_MAX, the property's default, asks for the first free slot.
    uint32_t unit;
    // The slot's FDrive points at this, so the device has to live as long as the slot uses it.
    BlockConf conf;
    FdcDriveType type;
};

FloppyDrive *floppy_drive(void *obj)
{
    return OBJECT_CHECK(FloppyDrive, obj, TYPE_FLOPPY_DRIVE);
}

// Claims a slot of the controller. The unit, block sizes and error policies are checked before the
// slot is written, so a refused drive leaves it free.
void floppy_drive_realize(Device *zdev, Error **errp)
{
    FloppyDrive *dev = floppy_drive(zdev);
    FloppyBus *bus = reinterpret_cast<FloppyBus *>(zdev_get_parent_bus(zdev));
    FDCtrl *s = bus->fdc;

    if (dev->unit == UINT32_MAX) {
        uint32_t unit = 0;
        // With all slots taken the scan stops at MAX_FD, which the range check below refuses.
        while (unit < MAX_FD && s->drives[unit].blk) {
            unit++;
        }
        dev->unit = unit;
    }
    if (dev->unit >= MAX_FD) {
        error_set_generic(errp, "Can't create floppy unit %d, bus supports only %d units",
                          int(dev->unit), MAX_FD);
        return;
    }
    FDrive *drive = &s->drives[dev->unit];
    if (drive->blk) {
        error_set_generic(errp, "Floppy unit %d is in use", int(dev->unit));
        return;
    }
    // A drive created without a backend gets an empty one, so that its slot has a non-null blk and
    // counts as taken.
    if (!dev->conf.blk) {
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        int ret = blk_attach_dev(dev->conf.blk, zdev);
        assert(ret == 0);
        (void)ret;
    }
    blkconf_blocksizes(&dev->conf);
    if (dev->conf.logical_block_size != 512 || dev->conf.physical_block_size != 512) {
        error_set_generic(errp, "Physical and logical block size must be 512 for floppy");
        return;
    }
    dev->conf.rerror = BLOCKDEV_ON_ERROR_AUTO;
    dev->conf.werror = BLOCKDEV_ON_ERROR_AUTO;
    if (!blkconf_apply_backend_options(&dev->conf, blk_is_read_only(dev->conf.blk), false, errp)) {
        return;
    }
    // A failed transfer reaches the guest at once in the result bytes. No code here can pause a
    // command and resume it, so policies that would need that are refused.
    BlockdevOnError werror = blk_get_on_error(dev->conf.blk, false);
    if (werror != BLOCKDEV_ON_ERROR_ENOSPC && werror != BLOCKDEV_ON_ERROR_REPORT) {
        error_set_generic(errp, "fdc doesn't support drive option werror");
        return;
    }
    if (blk_get_on_error(dev->conf.blk, true) != BLOCKDEV_ON_ERROR_REPORT) {
        error_set_generic(errp, "fdc doesn't support drive option rerror");
        return;
    }

    // fdctrl has to be set before pick_drive_type reads the fallback through it; fd_init leaves
    // conf, blk and fdctrl alone.
    drive->conf = &dev->conf;
    drive->blk = dev->conf.blk;
    drive->fdctrl = s;
    fd_init(drive);
    blk_set_dev_ops(drive->blk, &fd_block_ops, drive);
    drive->drive = dev->type;
    pick_drive_type(drive);
    dev->type = drive->drive;
    // Reads the backend's read-only state, which fd_init preset to true, and marks the geometry as
    // validated for the settled type.
    fd_revalidate(drive);
}

const DeviceProperty floppy_drive_properties[] = {
    DEFINE_PROP_UINT32("unit", FloppyDrive, unit, UINT32_MAX),
    DEFINE_BLOCK_PROPERTIES(FloppyDrive, conf),
    DEFINE_PROP_FDC_DRIVE_TYPE("drive-type", FloppyDrive, type, FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_END_OF_LIST(),
};

void floppy_drive_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = floppy_drive_realize;
    k->bus_type = TYPE_FLOPPY_BUS;
    k->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    k->desc = "virtual floppy drive";
    device_class_set_props(k, floppy_drive_properties);
}

const TypeRegistration floppy_types[] = {
    {
        .name = TYPE_FLOPPY_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(FloppyBus),
    },
    {
        .name = TYPE_FLOPPY_DRIVE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(FloppyDrive),
        .class_init = floppy_drive_class_init,
    },
};

void floppy_register_types()
{
    type_register_static_array(floppy_types, ARRAY_SIZE(floppy_types));
}

// ---- Saved state ----

bool fdrive_media_changed_needed(void *opaque)
{
    FDrive *drv = static_cast<FDrive *>(opaque);
    // 1 is what fd_init sets, so a freshly realized destination is right without the subsection.
    return drv->blk && drv->media_changed != 1;
}

// The data-rate check is what reads media_rate, so the value travels when that check is on. Empty
// slots need their fdctrl pointer for this test too.
bool fdrive_media_rate_needed(void *opaque)
{
    return static_cast<FDrive *>(opaque)->fdctrl->check_media_rate;
}

bool fdrive_perpendicular_needed(void *opaque)
{
    return static_cast<FDrive *>(opaque)->perpendicular != 0;
}

const VMStateField fdrive_media_changed_fields[] = {
    VMSTATE_UINT8(media_changed, FDrive),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdrive_media_changed = {
    .name = "fdrive/media_changed",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdrive_media_changed_needed,
    .fields = fdrive_media_changed_fields,
};

const VMStateField fdrive_media_rate_fields[] = {
    VMSTATE_UINT8(media_rate, FDrive),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdrive_media_rate = {
    .name = "fdrive/media_rate",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdrive_media_rate_needed,
    .fields = fdrive_media_rate_fields,
};

const VMStateField fdrive_perpendicular_fields[] = {
    VMSTATE_UINT8(perpendicular, FDrive),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdrive_perpendicular = {
    .name = "fdrive/perpendicular",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdrive_perpendicular_needed,
    .fields = fdrive_perpendicular_fields,
};

// A head beyond the second or sector 0 would put the next transfer before
// the track's first byte.
int fdrive_post_load(void *opaque, int version_id)
{
    FDrive *drv = static_cast<FDrive *>(opaque);
    if (drv->head > 1 || drv->sect == 0) {
        return -EINVAL;
    }
    // The stream holds the head position but no geometry; that comes from the medium attached on
    // this side.
    fd_revalidate(drv);
    return 0;
}

const VMStateField fdrive_fields[] = {
    VMSTATE_UINT8(head, FDrive),
    VMSTATE_UINT8(track, FDrive),
    VMSTATE_UINT8(sect, FDrive),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const fdrive_subsections[] = {
    &vmstate_fdrive_media_changed,
    &vmstate_fdrive_media_rate,
    &vmstate_fdrive_perpendicular,
    nullptr,
};

} // namespace

const VMStateDescription vmstate_fdrive = {
    .name = "fdrive",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = fdrive_post_load,
    .fields = fdrive_fields,
    .subsections = fdrive_subsections,
};

// The count includes the closing row of type none. The table is static, so the caller has nothing
// to free.
const FDFormat *fdc_formats(size_t *count)
{
    *count = ARRAY_SIZE(fd_format_table);
    return fd_format_table;
}

// Returns the best row for an image, or -1. A row with the exact size and the drive's type wins,
// then the first exact size of the same physical class, then the first row of the drive's type.
// Type 288 with 2880 sectors gets row 0 by class. Type 120 with 5760 sectors gets row 19, its own
// first row, because that size exists as a 3.5-inch format alone. An automatic drive takes the
// first exact size of any type, else the fallback's first row.
int fdc_pick_format(FdcDriveType drive, FdcDriveType fallback, uint64_t nb_sectors)
{
    bool magic = drive == FDC_DRIVE_TYPE_AUTO;
    int size_match = -1;
    int type_match = -1;
    for (int i = 0; fd_format_table[i].drive != FDC_DRIVE_TYPE_NONE; i++) {
        const FDFormat &f = fd_format_table[i];
        if (nb_sectors == format_sectors(f)) {
            if (magic || f.drive == drive) {
                return i;
            }
            // A size match of another type and size class is suspicious:
            // never used.
            if (drive_size(f.drive) == drive_size(drive) && size_match < 0) {
                size_match = i;
            }
            continue;
        }
        if (type_match < 0 && (f.drive == drive || (magic && f.drive == fallback))) {
            type_match = i;
        }
    }
    return size_match >= 0 ? size_match : type_match;
}

// Gives the highest track, head and sector numbers over a type's rows: 82, 1 and 24 for type 144.
// Each maximum is taken separately, so no single row need have them all.
void fdc_drive_max_chs(FdcDriveType type, uint8_t *maxc, uint8_t *maxh, uint8_t *maxs)
{
    *maxc = 0;
    *maxh = 0;
    *maxs = 0;
    for (const FDFormat *f = fd_format_table; f->drive != FDC_DRIVE_TYPE_NONE; f++) {
        if (f->drive != type) {
            continue;
        }
        *maxc = std::max(*maxc, f->max_track);
        *maxh = std::max(*maxh, uint8_t(f->max_head - 1));
        *maxs = std::max(*maxs, f->last_sect);
    }
    // Without rows: 0 - 1 wraps to 255.
    *maxc = uint8_t(*maxc - 1);
}

// Linear sector number from track, head and the 1-based sector. With 18 sectors and two sides,
// track 1, head 0, sector 1 is (1 * 2 + 0) * 18 + 1 - 1 = 36.
uint32_t fd_sector(const FDrive *drv)
{
    uint32_t sides = (drv->flags & FDISK_DBL_SIDES) ? 2 : 1;
    return (uint32_t(drv->track) * sides + drv->head) * drv->last_sect + drv->sect - 1;
}

int64_t fd_offset(const FDrive *drv)
{
    return int64_t(fd_sector(drv)) * FD_SECTOR_LEN;
}

// Puts a slot in its power-on state without touching blk, conf, fdctrl or drive. Zero geometry
// makes fd_seek refuse every sector until fd_revalidate fills it in.
void fd_init(FDrive *drv)
{
    drv->perpendicular = 0;
    drv->disk = FDC_DRIVE_TYPE_NONE;
    drv->last_sect = 0;
    drv->max_track = 0;
    drv->ro = true;
    drv->media_changed = 1;
    // A slot whose recalibration cannot land (no medium, no sectors)
    // still points at the first sector.
    drv->head = 0;
    drv->track = 0;
    drv->sect = 1;
}

// Returns 0 when the track stays, 1 when it changes, 2 for a bad track or head or a missing
// medium, and 3 for a bad sector. A bad address leaves the position alone; a missing medium is
// reported after the move.
int fd_seek(FDrive *drv, int head, int track, int sect)
{
    // track == max_track passes on purpose: a command that ends on the last track leaves the head
    // one cylinder further.
    if (track < 0 || track > drv->max_track || (head != 0 && !(drv->flags & FDISK_DBL_SIDES))) {
        return 2;
    }
    if (sect > drv->last_sect || sect < 1) {
        return 3;
    }
    uint32_t sides = (drv->flags & FDISK_DBL_SIDES) ? 2 : 1;
    uint32_t target = (uint32_t(track) * sides + uint32_t(head)) * drv->last_sect + sect - 1;
    int ret = 0;
    if (target != fd_sector(drv)) {
        drv->head = uint8_t(head);
        // The disk-change flag falls when the head steps to another track with a medium present. A
        // recalibration that starts on track 0 therefore leaves it set.
        if (drv->track != track) {
            if (fd_has_medium(drv)) {
                drv->media_changed = 0;
            }
            ret = 1;
        }
        drv->track = uint8_t(track);
        drv->sect = uint8_t(sect);
    }
    if (!fd_has_medium(drv)) {
        return 2;
    }
    return ret;
}

// The result is dropped: with zero geometry the seek is refused and the position stays where it
// was.
void fd_recalibrate(FDrive *drv)
{
    fd_seek(drv, 0, 0, 1);
}

// Brings the slot in line with its backend: no backend clears everything, no medium opens the
// limits, and a medium not yet validated gets its geometry picked.
void fd_revalidate(FDrive *drv)
{
    if (!drv->blk) {
        drv->last_sect = 0;
        drv->max_track = 0;
        drv->flags &= uint8_t(~FDISK_DBL_SIDES);
        drv->drive = FDC_DRIVE_TYPE_NONE;
        drv->disk = FDC_DRIVE_TYPE_NONE;
        return;
    }
    drv->ro = blk_is_read_only(drv->blk);
    if (!blk_is_inserted(drv->blk)) {
        drv->disk = FDC_DRIVE_TYPE_NONE;
        // The widest limits let the head move in an empty drive, although fd_seek still returns 2.
        drv->last_sect = 255;
        drv->max_track = 255;
        return;
    }
    // Once validated, the geometry is kept, including a last_sect the guest changed by RESTORE or
    // FORMAT TRACK. A failed pick leaves the flag clear, so the next call tries again.
    if (!drv->media_validated && pick_geometry(drv) == 0) {
        drv->media_validated = true;
    }
}

void floppy_bus_create(FDCtrl *fdc, FloppyBus *bus, Device *dev)
{
    zbus_init(bus, sizeof(FloppyBus), TYPE_FLOPPY_BUS, dev, nullptr);
    // floppy_drive_realize finds the controller's slots through this pointer.
    bus->fdc = fdc;
}

type_init(floppy_register_types)
