// The system-bus variants of the floppy controller: "sysbus-fdc" (two
// drives, all eight registers, any access size) and "SUNW,fdtwo" (one
// drive, byte accesses only).  Neither has a DMA channel or checks media
// rates; both have one IRQ output and a terminal-count input that does
// nothing.
#include "util/osdep.h"

#include "hw/block/fdc-internal.h"

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "exec/memory.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// The abstract base of both variants. The type a user creates as "sysbus-fdc" is the PLAIN one
// below.
#define TYPE_SYSBUS_FDC "base-sysbus-fdc"
#define TYPE_SYSBUS_FDC_PLAIN "sysbus-fdc"
#define TYPE_SUN4M_FDC "SUNW,fdtwo"

// Instance layout shared by both variants; they differ in their register window, property list and
// class setup.
struct FDCtrlSysBus {
    SysBusDevice parent_obj;
    // Embedded, so the controller lives and dies with the device. The register callbacks get its
    // address as their opaque pointer.
    FDCtrl state;
    MemoryRegion iomem;
};

// Checks against the abstract base, so it accepts either variant.
FDCtrlSysBus *sysbus_fdc(void *obj)
{
    return OBJECT_CHECK(FDCtrlSysBus, obj, TYPE_SYSBUS_FDC);
}

// addr is the offset into the 8-byte window. size is ignored: a wide read returns the one register
// at addr, not several put together.
uint64_t fdctrl_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    return fdctrl_read_reg(static_cast<FDCtrl *>(opaque), uint32_t(addr));
}

// A wide write keeps its low byte and reaches the single register at addr.
void fdctrl_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    fdctrl_write_reg(static_cast<FDCtrl *>(opaque), uint32_t(addr), uint8_t(value));
}

// Sets no access limits of its own, unlike the strict table below.
const MemoryRegionOps fdctrl_mem_ops = {
    .read = fdctrl_mem_read,
    .write = fdctrl_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
};

// One-byte accesses alone are valid here; the callbacks are the same.
const MemoryRegionOps fdctrl_mem_strict_ops = {
    .read = fdctrl_mem_read,
    .write = fdctrl_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
};

// Gives a board a line to connect. Ignoring it is harmless to the transfers, which end by their
// own byte count.
void fdctrl_handle_tc(void *opaque, int irq, int level) {}

// Runs before the variant's own instance_init, which adds the register window.
void sysbus_fdc_instance_init(Object *obj)
{
    Device *dev = DEVICE(obj);
    FDCtrlSysBus *sys = sysbus_fdc(obj);
    // Lets saved state under instance id 0 be matched to this device, from version 2 on.
    zdev_set_vmstate_alias_id(dev, 0, 2);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &sys->state.irq);
    zdev_init_gpio_in(dev, fdctrl_handle_tc, 1);
    // With no channel, realize registers no DMA handler and a reset leaves the DMA bit of DOR
    // clear. state.dma stays null as well, so transfers go through the FIFO even after SPECIFY
    // sets that bit.
    sys->state.dma_chann = -1;
}

// Adds the window as MMIO region 0, the index that fdctrl_init_sysbus maps.
void sysbus_fdc_plain_instance_init(Object *obj)
{
    FDCtrlSysBus *sys = sysbus_fdc(obj);
    memory_region_init_io(&sys->iomem, obj, &fdctrl_mem_ops, &sys->state, "fdc", 0x08);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &sys->iomem);
}

// Same window as the plain variant, but with the byte-only callbacks.
void sun4m_fdc_instance_init(Object *obj)
{
    FDCtrlSysBus *sys = sysbus_fdc(obj);
    memory_region_init_io(&sys->iomem, obj, &fdctrl_mem_strict_ops, &sys->state, "fdctrl", 0x08);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &sys->iomem);
}

void sysbus_fdc_realize(Device *dev, Error **errp)
{
    fdctrl_realize(dev, &sysbus_fdc(dev)->state, errp);
}

// A machine reset raises no interrupt, unlike a reset the guest asks for through DOR or DSR.
void sysbus_fdc_reset(Device *dev)
{
    fdctrl_reset_device(&sysbus_fdc(dev)->state);
}

// Wraps the controller's state description, which the ISA device uses too.
const VMStateField sysbus_fdc_fields[] = {
    VMSTATE_STRUCT(state, FDCtrlSysBus, 0, vmstate_fdc_ctrl, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_sysbus_fdc = {
    .name = "fdc",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = sysbus_fdc_fields,
};

// Installed on the abstract base, so both variants inherit realize, reset and the saved state;
// each adds just its property list.
void sysbus_fdc_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sysbus_fdc_realize;
    dc->reset = sysbus_fdc_reset;
    dc->vmsd = &vmstate_sysbus_fdc;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

// The drive properties write straight into the controller's drive_props, from which realize moves
// the backends to floppy devices. check_media_rate is not offered and stays false.
const DeviceProperty sysbus_fdc_properties[] = {
    DEFINE_PROP_DRIVE("driveA", FDCtrlSysBus, state.drive_props[0].blk),
    DEFINE_PROP_DRIVE("driveB", FDCtrlSysBus, state.drive_props[1].blk),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeA", FDCtrlSysBus, state.drive_props[0].type,
                               FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeB", FDCtrlSysBus, state.drive_props[1].type,
                               FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fallback", FDCtrlSysBus, state.fallback, FDC_DRIVE_TYPE_144),
    DEFINE_PROP_END_OF_LIST(),
};

void sysbus_fdc_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), sysbus_fdc_properties);
}

// One drive is offered. The second entry of drive_props keeps a null backend, so realize sets up
// that slot as empty.
const DeviceProperty sun4m_fdc_properties[] = {
    DEFINE_PROP_DRIVE("drive", FDCtrlSysBus, state.drive_props[0].blk),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtype", FDCtrlSysBus, state.drive_props[0].type,
                               FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fallback", FDCtrlSysBus, state.fallback, FDC_DRIVE_TYPE_144),
    DEFINE_PROP_END_OF_LIST(),
};

void sun4m_fdc_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), sun4m_fdc_properties);
}

// The base must be listed with its size, which the two variants inherit by leaving instance_size
// out.
const TypeRegistration sysbus_fdc_types[] = {
    {
        .name = TYPE_SYSBUS_FDC,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(FDCtrlSysBus),
        .instance_init = sysbus_fdc_instance_init,
        .abstract = true,
        .class_init = sysbus_fdc_common_class_init,
    },
    {
        .name = TYPE_SYSBUS_FDC_PLAIN,
        .parent = TYPE_SYSBUS_FDC,
        .instance_init = sysbus_fdc_plain_instance_init,
        .class_init = sysbus_fdc_class_init,
    },
    {
        .name = TYPE_SUN4M_FDC,
        .parent = TYPE_SYSBUS_FDC,
        .instance_init = sun4m_fdc_instance_init,
        .class_init = sun4m_fdc_class_init,
    },
};

void sysbus_fdc_register_types()
{
    type_register_static_array(sysbus_fdc_types, ARRAY_SIZE(sysbus_fdc_types));
}

} // namespace

// Creates and places a "sysbus-fdc". A null entry in fds leaves that drive empty, and a failure
// ends the program.
void fdctrl_init_sysbus(IrqLine *irq, hwaddr mmio_base, DriveInfo *fds[2])
{
    Device *dev = zdev_create(nullptr, TYPE_SYSBUS_FDC_PLAIN);
    // Backends must be set before realize, which is where they are handed to the floppy devices.
    if (fds[0]) {
        zdev_prop_set_drive(dev, "driveA", blk_by_legacy_dinfo(fds[0]), &error_fatal);
    }
    if (fds[1]) {
        zdev_prop_set_drive(dev, "driveB", blk_by_legacy_dinfo(fds[1]), &error_fatal);
    }
    zdev_realize_or_exit(dev);
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, irq);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, mmio_base);
}

// Like fdctrl_init_sysbus, for one drive. *fdc_tc receives the terminal-count input, whose handler
// ignores it.
void sun4m_fdctrl_init(IrqLine *irq, hwaddr io_base, DriveInfo *fd, IrqLine **fdc_tc)
{
    Device *dev = zdev_create(nullptr, TYPE_SUN4M_FDC);
    if (fd) {
        zdev_prop_set_drive(dev, "drive", blk_by_legacy_dinfo(fd), &error_fatal);
    }
    zdev_realize_or_exit(dev);
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, irq);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, io_base);
    *fdc_tc = zdev_get_gpio_in(dev, 0);
}

type_init(sysbus_fdc_register_types)
