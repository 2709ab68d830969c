// The "IDE" bus and its drive devices: "ide-hd", "ide-cd" and the legacy
// "ide-drive", the unit rules of a bus, the binding of a drive's backend
// to its slot, and the drives the boards make from -drive records.
#include "util/osdep.h"

#include <cassert>

#include "hw/ide/internal.h"

#include "block/blockdev.h"
#include "hw/zdev-fw.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "sysemu/bootdevice.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"

namespace {

// Provides the IDE bus type and the drive devices that plug into it. Realizing a drive runs in two
// layers: the common device hook picks a unit and claims the master or slave slot, then the kind's
// own hook chooses disk or CD and hands over to one shared setup routine. That routine checks the
// block configuration, binds the backend to the bus's IDEState for the unit and registers the boot
// path. Boards call ide_bus_new first and then ide_create_drive, which sets the unit and backend
// before realizing. The unit therefore has to be settled before anything indexes the bus state or
// the boot suffixes with it.
char *idebus_get_fw_dev_path(Device *dev)
{
    char path[30];
    // The number is the bus, not the unit, so with the name "drive" both drives on bus 1 yield
    // "drive@1"; the boot suffix tells them apart. The caller gets a heap copy because path is on
    // the stack.
    snprintf(path, sizeof(path), "%s@%x", zdev_fw_name(dev),
             IDE_BUS(zdev_get_parent_bus(dev))->bus_id);
    return g_strdup(path);
}

void idebus_unrealize(Bus *bus, Error **errp)
{
    IDEBus *ibus = IDE_BUS(bus);
    // Clearing the pointer after the handler is removed makes a second unrealize do nothing.
    if (ibus->vmstate) {
        zyva_del_vm_change_state_handler(ibus->vmstate);
        ibus->vmstate = nullptr;
    }
}

void ide_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    k->get_fw_dev_path = idebus_get_fw_dev_path;
    k->unrealize = idebus_unrealize;
}

// Indexed by unit & 1. An unassigned unit of uint32_t(-1) would also select entry 1, which is why
// the bootindex setter tests for that value first.
const char *const boot_suffix[2] = {"/disk@0", "/disk@1"};

// Settles the unit, claims the matching slot and only then runs the kind's realize, which uses
// dev->unit as an index without checking it again.
void ide_zdev_realize(Device *zdev, Error **errp)
{
    IDEDevice *dev = IDE_DEVICE(zdev);
    IDEDeviceClass *dc = IDE_DEVICE_GET_CLASS(dev);
    IDEBus *bus = IDE_BUS(zdev_get_parent_bus(zdev));

    // An unset unit takes the master slot if it is free, otherwise the slave slot. With both taken
    // it still becomes 1, and the switch below reports unit 1 as in use.
    if (dev->unit == uint32_t(-1)) {
        dev->unit = bus->master ? 1 : 0;
    }
    // Compared unsigned, so a huge unit value fails here instead of passing as a negative number.
    if (dev->unit >= uint32_t(bus->max_units)) {
        error_set_generic(errp, "Can't create IDE unit %d, bus supports only %d units",
                          int(dev->unit), bus->max_units);
        return;
    }
    IDEDevice **slot;
    switch (dev->unit) {
    case 0:
        if (bus->master) {
            error_set_generic(errp, "IDE unit %d is in use", int(dev->unit));
            return;
        }
        slot = &bus->master;
        break;
    case 1:
        if (bus->slave) {
            error_set_generic(errp, "IDE unit %d is in use", int(dev->unit));
            return;
        }
        slot = &bus->slave;
        break;
    // Reached only on a bus whose max_units is above 2, since there are just two slots to fill.
    default:
        error_set_generic(errp, "Invalid IDE unit %d", int(dev->unit));
        return;
    }
    *slot = dev;

    // A local error lets this function see the failure whatever errp the caller passed, so it can
    // give the slot back.
    Error *local_err = nullptr;
    dc->realize(dev, &local_err);
    if (local_err) {
        // A device that failed to realize is gone from its slot.
        *slot = nullptr;
        error_propagate(errp, local_err);
    }
}

// Shared by the disk, CD and legacy kinds. On failure it sets errp and returns early;
// ide_zdev_realize then frees the slot. dev->unit must already be a valid index into bus->ifs.
void ide_dev_initfn(IDEDevice *dev, IDEDriveKind kind, Error **errp)
{
    IDEBus *bus = IDE_BUS(zdev_get_parent_bus(DEVICE(dev)));
    IDEState *s = &bus->ifs[dev->unit];

    if (!dev->conf.blk) {
        // Only a CD-ROM drive may be empty; a disk without a backend is an error.
        if (kind != IDE_CD) {
            error_set_generic(errp, "No drive specified");
            return;
        }
        // Anonymous BlockBackend for an empty drive.
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        // The call stays outside the assert so that the attach still happens when asserts are
        // compiled out.
        int ret = blk_attach_dev(dev->conf.blk, dev);
        assert(ret == 0);
        (void)ret;
    }

    // The all-ones value means the property was not set and becomes 512. An explicit 0 or 512 is
    // kept, while 4096, for example, is refused.
    if (dev->conf.discard_granularity == uint32_t(-1)) {
        dev->conf.discard_granularity = 512;
    } else if (dev->conf.discard_granularity && dev->conf.discard_granularity != 512) {
        error_set_generic(errp, "discard_granularity must be 512 for ide");
        return;
    }

    // Runs before the check so that the test sees the block size finally in effect.
    blkconf_blocksizes(&dev->conf);
    if (dev->conf.logical_block_size != 512) {
        error_set_generic(errp, "logical_block_size must be 512 for IDE");
        return;
    }

    blkconf_locked(&dev->conf, &dev->locked);
    blkconf_serial(&dev->conf, &dev->serial);
    // A CD has no disk geometry to work out. For a disk the limits are 65535 cylinders, 16 heads
    // and 255 sectors, and the result is what ide_init_drive receives below.
    if (kind != IDE_CD) {
        if (!blkconf_geometry(&dev->conf, &dev->chs_trans, 65535, 16, 255, errp)) {
            return;
        }
    }
    if (!blkconf_apply_backend_options(&dev->conf, kind == IDE_CD, kind != IDE_CD, errp)) {
        return;
    }

    if (ide_init_drive(s, dev->conf.blk, kind, dev->version, dev->serial, dev->model, dev->wwn,
                       dev->conf.cyls, dev->conf.heads, dev->conf.secs, dev->chs_trans, errp) < 0) {
        return;
    }

    // Unset strings are filled from what ide_init_drive left in the IDEState, so this has to
    // follow it. Values given by the user are kept, and the device holds its own copies.
    if (!dev->version) {
        dev->version = g_strdup(s->version);
    }
    if (!dev->serial) {
        dev->serial = g_strdup(s->drive_serial_str);
    }

    // Comes last, so a drive that failed an earlier step leaves no boot entry.
    add_boot_device_path(dev->conf.bootindex, DEVICE(dev), boot_suffix[dev->unit & 1]);
}

void ide_dev_get_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    IDEDevice *d = IDE_DEVICE(obj);
    visit_type_int32(v, name, &d->conf.bootindex, errp);
}

// Parses into a local and checks it before storing, so a malformed or refused index leaves the old
// one in place.
void ide_dev_set_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    IDEDevice *d = IDE_DEVICE(obj);
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // Check whether the bootindex is already used.
    Error *local_err = nullptr;
    check_boot_index(boot_index, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Change bootindex to the new one.
    d->conf.bootindex = boot_index;
    // Before a unit is assigned there is no suffix to choose; the path is then registered at the
    // end of ide_dev_initfn with the index stored here.
    if (d->unit != uint32_t(-1)) {
        add_boot_device_path(d->conf.bootindex, DEVICE(d), boot_suffix[d->unit & 1]);
    }
}

// Adds bootindex as a property with its own accessors rather than a plain field, so that writes go
// through the check in the setter. It starts at -1.
void ide_dev_instance_init(Object *obj)
{
    object_property_add(obj, "bootindex", "int32", ide_dev_get_bootindex, ide_dev_set_bootindex,
                        nullptr, nullptr, nullptr);
    object_property_set_int(obj, -1, "bootindex", nullptr);
}

void ide_hd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_HD, errp);
}

void ide_cd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_CD, errp);
}

// The kind follows the backend's legacy drive record: CD if the record says so, otherwise disk.
// Without a backend dinfo stays null, so the kind is disk and ide_dev_initfn fails with "No drive
// specified".
void ide_drive_realize(IDEDevice *dev, Error **errp)
{
    DriveInfo *dinfo = nullptr;
    if (dev->conf.blk) {
        dinfo = blk_legacy_dinfo(dev->conf.blk);
    }
    ide_dev_initfn(dev, dinfo && dinfo->media_cdrom ? IDE_CD : IDE_HD, errp);
}

// The properties common to all three kinds. Each table adds its own after them and must finish
// with the end marker.
#define DEFINE_IDE_DEV_PROPERTIES()                                                                \
    DEFINE_BLOCK_PROPERTIES(IDEDevice, conf), DEFINE_BLOCK_ERROR_PROPERTIES(IDEDevice, conf),      \
        DEFINE_PROP_STRING("ver", IDEDevice, version),                                             \
        DEFINE_PROP_UINT64("wwn", IDEDevice, wwn, 0),                                              \
        DEFINE_PROP_STRING("serial", IDEDevice, serial),                                           \
        DEFINE_PROP_STRING("model", IDEDevice, model)

const DeviceProperty ide_hd_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
    DEFINE_BLOCK_CHS_PROPERTIES(IDEDevice, conf),
    DEFINE_PROP_BIOS_CHS_TRANS("bios-chs-trans", IDEDevice, chs_trans, BIOS_ATA_TRANSLATION_AUTO),
    DEFINE_PROP_UINT16("rotation_rate", IDEDevice, rotation_rate, 0),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty ide_cd_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty ide_drive_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
    DEFINE_PROP_END_OF_LIST(),
};

// Lives on the abstract base, so each kind inherits it. The default asks ide_zdev_realize to
// choose the unit.
const DeviceProperty ide_props[] = {
    DEFINE_PROP_UINT32("unit", IDEDevice, unit, uint32_t(-1)),
    DEFINE_PROP_END_OF_LIST(),
};

void ide_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    // The device-level hook stays the same for all kinds; ide_kind_class_init fills the separate
    // IDE-level hook that it calls.
    k->realize = ide_zdev_realize;
    k->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_IDE_BUS;
    device_class_set_props(k, ide_props);
}

// A drive kind: its realize, description and properties.
void ide_kind_class_init(ObjectClass *klass, void (*realize)(IDEDevice *, Error **),
                         const char *desc, const DeviceProperty *props)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IDE_DEVICE_CLASS(klass)->realize = realize;
    dc->fw_name = "drive";
    dc->desc = desc;
    device_class_set_props(dc, props);
}

void ide_hd_class_init(ObjectClass *klass, void *data)
{
    ide_kind_class_init(klass, ide_hd_realize, "virtual IDE disk", ide_hd_properties);
}

void ide_cd_class_init(ObjectClass *klass, void *data)
{
    ide_kind_class_init(klass, ide_cd_realize, "virtual IDE CD-ROM", ide_cd_properties);
}

void ide_drive_class_init(ObjectClass *klass, void *data)
{
    ide_kind_class_init(klass, ide_drive_realize, "virtual IDE disk or CD-ROM (legacy)",
                        ide_drive_properties);
}

// The base type is abstract, so only the three kinds can be created. Its class_size makes room for
// the IDE-level realize pointer that they inherit and set.
const TypeRegistration ide_types[] = {
    {
        .name = TYPE_IDE_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(IDEBus),
        .class_init = ide_bus_class_init,
    },
    {
        .name = TYPE_IDE_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(IDEDevice),
        .instance_init = ide_dev_instance_init,
        .abstract = true,
        .class_size = sizeof(IDEDeviceClass),
        .class_init = ide_device_class_init,
    },
    {
        .name = TYPE_IDE_HD,
        .parent = TYPE_IDE_DEVICE,
        .instance_size = sizeof(IDEDevice),
        .class_init = ide_hd_class_init,
    },
    {
        .name = TYPE_IDE_CD,
        .parent = TYPE_IDE_DEVICE,
        .instance_size = sizeof(IDEDevice),
        .class_init = ide_cd_class_init,
    },
    {
        .name = TYPE_IDE_DRIVE,
        .parent = TYPE_IDE_DEVICE,
        .instance_size = sizeof(IDEDevice),
        .class_init = ide_drive_class_init,
    },
};

void ide_register_types()
{
    type_register_static_array(ide_types, ARRAY_SIZE(ide_types));
}

} // namespace

// Initializes a bus in storage the caller owns, such as the array inside the PIIX state. bus_id
// ends up in firmware paths, and max_units bounds the units that realize accepts.
void ide_bus_new(IDEBus *idebus, size_t idebus_size, Device *dev, int bus_id, int max_units)
{
    zbus_init(idebus, idebus_size, TYPE_IDE_BUS, dev, nullptr);
    idebus->bus_id = bus_id;
    idebus->max_units = max_units;
}

// drive must not be null, as its media type picks CD or disk. Failure to bind or realize ends the
// process, so the caller need not test the result.
IDEDevice *ide_create_drive(IDEBus *bus, int unit, DriveInfo *drive)
{
    Device *dev = zdev_create(&bus->parent_obj, drive->media_cdrom ? TYPE_IDE_CD : TYPE_IDE_HD);
    // Properties have to be set before realize, which reads them. The explicit unit bypasses the
    // automatic choice, so asking for an occupied slot is an error rather than a move to the other
    // one.
    zdev_prop_set_uint32(dev, "unit", uint32_t(unit));
    zdev_prop_set_drive(dev, "drive", blk_by_legacy_dinfo(drive), &error_fatal);
    zdev_realize_or_exit(dev);
    return IDE_DEVICE(dev);
}

type_init(ide_register_types)
