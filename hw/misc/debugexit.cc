// "isa-debug-exit": a port that ends the program.  A write of value v
// exits with status (v << 1) | 1, so that a test guest can report success
// or failure and no status it writes reads as 0, the status of an orderly
// shutdown.  The host keeps the status modulo 256.  Block devices and the
// log are flushed first: the program exits from the vCPU, without the main
// loop's clean-up.
#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties.h"
#include "block/block.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

#define TYPE_ISA_DEBUG_EXIT_DEVICE "isa-debug-exit"

struct DebugExitState {
    ISADevice parent_obj;

    uint32_t iobase;
    uint32_t iosize;
    MemoryRegion io;
};

#define ISA_DEBUG_EXIT_DEVICE(obj) OBJECT_CHECK(DebugExitState, (obj), TYPE_ISA_DEBUG_EXIT_DEVICE)

// Write-only: a read answers as an unassigned port would.
uint64_t debug_exit_read(void *opaque, hwaddr addr, unsigned size)
{
    return UINT64_MAX >> (64 - 8 * size);
}

void debug_exit_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    bdrv_flush_all();
    zyva_log_flush();
    exit(int((uint32_t(val) << 1) | 1));
}

const MemoryRegionOps debug_exit_ops = {
    .read = debug_exit_read,
    .write = debug_exit_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void debug_exit_realizefn(Device *d, Error **errp)
{
    ISADevice *dev = ISA_DEVICE(d);
    DebugExitState *isa = ISA_DEBUG_EXIT_DEVICE(d);

    // A window that the 64 KiB port space cannot hold is a user error.
    if (!isa_check_io_window(TYPE_ISA_DEBUG_EXIT_DEVICE, isa->iobase, isa->iosize, errp)) {
        return;
    }
    memory_region_init_io(&isa->io, OBJECT(dev), &debug_exit_ops, isa, TYPE_ISA_DEBUG_EXIT_DEVICE,
                          isa->iosize);
    memory_region_add_subregion(isa_address_space_io(dev), isa->iobase, &isa->io);
}

const DeviceProperty debug_exit_properties[] = {
    DEFINE_PROP_UINT32("iobase", DebugExitState, iobase, 0x501),
    DEFINE_PROP_UINT32("iosize", DebugExitState, iosize, 0x02),
    DEFINE_PROP_END_OF_LIST(),
};

void debug_exit_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = debug_exit_realizefn;
    device_class_set_props(dc, debug_exit_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
}

const TypeRegistration debug_exit_info = {
    .name = TYPE_ISA_DEBUG_EXIT_DEVICE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(DebugExitState),
    .class_init = debug_exit_class_initfn,
};

void debug_exit_register_types()
{
    type_register_static(&debug_exit_info);
}

} // namespace

type_init(debug_exit_register_types)
