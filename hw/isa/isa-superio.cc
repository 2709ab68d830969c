// The generic super I/O chip and the plain "fdc37m81x-superio", whose
// children all take their own defaults.
#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "chardev/char.h"
#include "hw/isa/superio.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "sysemu/device-lists.h"
#include "trace/trace-hw_isa.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Base and IRQ as the trace lines show them: 0xFFFF and -1 where the chip
// leaves the child's default.
struct ChildPlace {
    // The two defaults reach the trace lines and nothing else: where a callback is absent the
    // callers also skip the matching property, so 0xFFFF is never handed to a child as its base.
    uint16_t iobase = 0xffff;
    unsigned int irq = unsigned(-1);
};

// Each callback is asked on its own, so a chip may fix the base and leave the IRQ to the child, or
// the other way round. The index goes to the callbacks as a uint8_t.
ChildPlace child_place(SuperIoDevice *sio, const SuperIoFuncs &funcs, int index)
{
    ChildPlace place;
    if (funcs.get_iobase) {
        place.iobase = funcs.get_iobase(sio, uint8_t(index));
    }
    if (funcs.get_irq) {
        place.irq = funcs.get_irq(sio, uint8_t(index));
    }
    return place;
}

// A chip without an is_enabled callback has each entry enabled. The entry count is not looked at
// here, so callers must test it first, by their loop bound or by checking count.
bool instance_enabled(SuperIoDevice *sio, const SuperIoFuncs &funcs, int index)
{
    return !funcs.is_enabled || funcs.is_enabled(sio, uint8_t(index));
}

// A port child ("isa-parallel" or "isa-serial") for entry index of hds,
// realized under the super I/O with the name it was given; returns the
// child.  A missing back-end is replaced by a new "null" one; a back-end
// that cannot take another front end is an error (null returned).
ISADevice *create_port(SuperIoDevice *sio, const char *type, const char *kind, Chardev *chr,
                       const SuperIoFuncs &funcs, int index, const ChildPlace &place, Error **errp)
{
    ISABus *bus = isa_bus_from_device(&sio->parent_obj);
    g_autofree char *name = nullptr;

    if (!chr) {
        // Serial entry 1 without a back-end becomes "discarding-serial1", and with one it becomes
        // "serial1". The string names both the new character device and the child property added
        // below.
        name = g_strdup_printf("discarding-%s%d", kind, index);
        chr = zyva_chr_new(name, "null");
        if (!chr) {
            error_report("superio: cannot create the character device \"%s\"", name);
            exit(1);
        }
    } else {
        name = g_strdup_printf("%s%d", kind, index);
    }

    ISADevice *isa = isa_create(bus, type);
    Device *d = DEVICE(isa);
    zdev_prop_set_uint32(d, "index", uint32_t(index));
    // Set only when the chip answers for the base; otherwise the 0xFFFF placeholder would
    // overwrite the child's own default. The IRQ below follows the same rule.
    if (funcs.get_iobase) {
        zdev_prop_set_uint32(d, "iobase", place.iobase);
    }
    if (funcs.get_irq) {
        zdev_prop_set_uint32(d, "irq", place.irq);
    }
    // Adopted before the realize, which would otherwise file the child
    // under the machine's unattached devices.
    object_property_add_child(OBJECT(sio), name, OBJECT(isa), &error_abort);
    // The child has been adopted by now, so a refused back-end is undone by unparenting it. The
    // error is already in errp, and the null result tells the realize to stop.
    if (!zdev_prop_set_chr(d, "chardev", chr, errp)) {
        object_unparent(OBJECT(isa));
        return nullptr;
    }
    // A child that fails to realize ends the process, so the null return above is the one failure
    // a caller has to handle.
    zdev_realize_or_exit(d);
    return isa;
}

// Children are made in a fixed order: parallel, serial, floppy, keyboard controller, IDE. A port
// that cannot be made ends the realize with errp set, before the later kinds are reached.
void isa_superio_realize(Device *dev, Error **errp)
{
    SuperIoDevice *sio = ISA_SUPERIO(dev);
    SuperIoClass *k = ISA_SUPERIO_GET_CLASS(sio);
    ISABus *bus = isa_bus_from_device(&sio->parent_obj);

    for (size_t i = 0; i < k->parallel.count; i++) {
        // Tested before anything is stored, so the array is not indexed at or past the limit. A
        // count two above the limit gives a single warning that names 2 ignored controllers, as
        // the loop then ends.
        if (i >= SUPERIO_MAX_PARALLEL) {
            warn_report("superio: ignoring %td parallel controllers",
                        ptrdiff_t(k->parallel.count - SUPERIO_MAX_PARALLEL));
            break;
        }
        // A disabled entry keeps its number: with entry 0 off, entry 1 still takes parallel_hds[1]
        // and the name "parallel1".
        if (!instance_enabled(sio, k->parallel, int(i))) {
            continue;
        }
        ChildPlace place = child_place(sio, k->parallel, int(i));
        // Entries past the end of the host's list get null, which create_port turns into a
        // discarding back-end.
        Chardev *chr = i < MAX_PARALLEL_PORTS ? parallel_hds[i] : nullptr;
        sio->parallel[i] =
            create_port(sio, "isa-parallel", "parallel", chr, k->parallel, int(i), place, errp);
        if (!sio->parallel[i]) {
            return;
        }
        trace_superio_create_parallel(int(i), place.iobase, place.irq);
    }

    for (size_t i = 0; i < k->serial.count; i++) {
        if (i >= SUPERIO_MAX_SERIAL) {
            warn_report("superio: ignoring %td serial controllers",
                        ptrdiff_t(k->serial.count - SUPERIO_MAX_SERIAL));
            break;
        }
        if (!instance_enabled(sio, k->serial, int(i))) {
            continue;
        }
        ChildPlace place = child_place(sio, k->serial, int(i));
        // The bound on serial_hds is separate from the chip's own limit, so a chip may have more
        // ports than the host list has places.
        Chardev *chr = i < MAX_SERIAL_PORTS ? serial_hds[i] : nullptr;
        sio->serial[i] =
            create_port(sio, "isa-serial", "serial", chr, k->serial, int(i), place, errp);
        if (!sio->serial[i]) {
            return;
        }
        trace_superio_create_serial(int(i), place.iobase, place.irq);
    }

    // The count serves as a flag here: one floppy controller is made at most, however large the
    // count.
    if (k->floppy.count && instance_enabled(sio, k->floppy, 0)) {
        ChildPlace place = child_place(sio, k->floppy, 0);
        ISADevice *isa = isa_create(bus, "isa-fdc");
        if (k->floppy.get_iobase) {
            zdev_prop_set_uint32(DEVICE(isa), "iobase", place.iobase);
        }
        if (k->floppy.get_irq) {
            zdev_prop_set_uint32(DEVICE(isa), "irq", place.irq);
        }
        static const char *const drive_props[] = {"driveA", "driveB"};
        for (int unit = 0; unit < 2; unit++) {
            // Units 0 and 1 of floppy bus 0 become driveA and driveB. A missing drive leaves its
            // property unset, while a drive that cannot be attached is fatal.
            DriveInfo *drive = drive_get(IF_FLOPPY, 0, unit);
            if (drive) {
                zdev_prop_set_drive(DEVICE(isa), drive_props[unit], blk_by_legacy_dinfo(drive),
                                    &error_fatal);
            }
        }
        zdev_realize_or_exit(DEVICE(isa));
        sio->floppy = isa;
        trace_superio_create_floppy(0, place.iobase, place.irq);
    }

    // The keyboard controller has no count and no callbacks, so each super I/O gets one with its
    // default resources.
    sio->kbc = isa_create_simple(bus, "i8042");

    if (k->ide.count && instance_enabled(sio, k->ide, 0)) {
        ChildPlace place = child_place(sio, k->ide, 0);
        ISADevice *isa = isa_create(bus, "isa-ide");
        if (k->ide.get_iobase) {
            zdev_prop_set_uint32(DEVICE(isa), "iobase", place.iobase);
            // The second port range comes from the same callback with index 1, so a chip that
            // supplies get_iobase for IDE must answer for both 0 and 1.
            zdev_prop_set_uint32(DEVICE(isa), "iobase2", k->ide.get_iobase(sio, 1));
        }
        if (k->ide.get_irq) {
            zdev_prop_set_uint32(DEVICE(isa), "irq", place.irq);
        }
        zdev_realize_or_exit(DEVICE(isa));
        sio->ide = isa;
        trace_superio_create_ide(0, place.iobase, place.irq);
    }
}

void isa_superio_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = isa_superio_realize;
    // Children are made from the process-wide back-end lists.
    dc->user_creatable = false;
}

// Counts alone describe this chip. With no callbacks set, instance_enabled says yes to each entry
// and no base or IRQ property is written.
void fdc37m81x_class_init(ObjectClass *klass, void *data)
{
    SuperIoClass *sc = ISA_SUPERIO_CLASS(klass);
    sc->parallel.count = 1;
    sc->serial.count = 2;
    sc->floppy.count = 1;
    sc->ide.count = 0;
}

const TypeRegistration superio_types[] = {
    {
        .name = TYPE_ISA_SUPERIO,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(SuperIoDevice),
        .abstract = true,
        .class_size = sizeof(SuperIoClass),
        .class_init = isa_superio_class_init,
    },
    {
        .name = TYPE_FDC37M81X_SUPERIO,
        .parent = TYPE_ISA_SUPERIO,
        .instance_size = sizeof(SuperIoDevice),
        .class_init = fdc37m81x_class_init,
    },
};

void isa_superio_register_types()
{
    type_register_static_array(superio_types, ARRAY_SIZE(superio_types));
}

} // namespace

type_init(isa_superio_register_types)
