// "loader": the generic loader device.
#include "util/osdep.h"

#include <atomic>
#include <bit>
#include <climits>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/generic-loader.h"
#include "hw/loader.h"
#include "hw/reset.h"
#include "hw/zdev-properties.h"
#include "sysemu/sysemu.h"
#include "util/bswap.h"
#include "util/error.h"
#include "util/module.h"

namespace {

void generic_loader_reset(void *opaque)
{
    GenericLoaderState *s = GENERIC_LOADER(opaque);

    if (s->set_pc) {
        cpu_reset(s->cpu);
        CPUClass *cc = CPU_GET_CLASS(s->cpu);
        if (cc->set_pc) {
            cc->set_pc(s->cpu, s->addr);
        }
    }
    if (s->data_len) {
        // Whatever the reset wrote before must be visible first.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        AddressSpace *as = s->cpu && s->cpu->as ? s->cpu->as : &address_space_memory;
        address_space_write(as, s->addr, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(&s->data), s->data_len);
    }
}

void generic_loader_realize(Device *dev, Error **errp)
{
    GenericLoaderState *s = GENERIC_LOADER(dev);
    const bool has_cpu = s->cpu_num != GENERIC_LOADER_NO_CPU;

    s->set_pc = false;
    if (s->data || s->data_len || s->data_be) {
        if (s->file) {
            error_set_generic(errp,
                              "Specifying a file is not supported when loading memory values");
            return;
        }
        if (s->force_raw) {
            error_set_generic(errp,
                              "Specifying force-raw is not supported when loading memory values");
            return;
        }
        if (!s->data_len) {
            // A value of 0 is a value: only the length says one was meant.
            error_set_generic(errp, "Both data and data-len must be specified");
            return;
        }
        if (s->data_len > 8) {
            error_set_generic(errp, "data-len cannot be greater then 8 bytes");
            return;
        }
    } else if (s->file || s->force_raw) {
        s->set_pc = has_cpu;
    } else if (s->addr) {
        if (!has_cpu) {
            error_set_generic(errp, "cpu_num must be specified when setting a program counter");
            return;
        }
        s->set_pc = true;
    } else {
        error_set_generic(errp, "please include valid arguments");
        return;
    }

    if (has_cpu) {
        s->cpu = s->cpu_num <= uint32_t(INT_MAX) ? cpu_by_index(int(s->cpu_num)) : nullptr;
        if (!s->cpu) {
            error_set_generic(errp, "Specified boot CPU#%d is nonexistent", int(s->cpu_num));
            return;
        }
    } else {
        s->cpu = first_cpu.load(std::memory_order_acquire);
    }

    if (s->file) {
        AddressSpace *as = s->cpu ? s->cpu->as : nullptr;
        Machine *machine = current_machine;
        const uint64_t limit = machine ? machine->ram_size : ram_size;
        if (loader_load_image_at(s->file, s->addr, limit, as) < 0) {
            error_set_generic(errp, "Cannot load specified image %s", s->file);
            return;
        }
    }

    // Kept as the 8 bytes in memory order, of which the reset writes the
    // first data_len: big-endian puts the high-order bytes first.
    if (s->data_be != (std::endian::native == std::endian::big)) {
        s->data = byte_reverse(s->data);
    }
    reset_handler_register(generic_loader_reset, dev);
}

void generic_loader_unrealize(Device *dev, Error **errp)
{
    reset_handler_unregister(generic_loader_reset, dev);
}

const DeviceProperty generic_loader_props[] = {
    DEFINE_PROP_UINT64("addr", GenericLoaderState, addr, 0),
    DEFINE_PROP_UINT64("data", GenericLoaderState, data, 0),
    DEFINE_PROP_UINT8("data-len", GenericLoaderState, data_len, 0),
    DEFINE_PROP_BOOL("data-be", GenericLoaderState, data_be, false),
    DEFINE_PROP_UINT32("cpu-num", GenericLoaderState, cpu_num, GENERIC_LOADER_NO_CPU),
    DEFINE_PROP_BOOL("force-raw", GenericLoaderState, force_raw, false),
    DEFINE_PROP_STRING("file", GenericLoaderState, file),
    DEFINE_PROP_END_OF_LIST(),
};

void generic_loader_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = generic_loader_realize;
    dc->unrealize = generic_loader_unrealize;
    device_class_set_props(dc, generic_loader_props);
    dc->desc = "Generic Loader";
}

const TypeRegistration generic_loader_info = {
    .name = TYPE_GENERIC_LOADER,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(GenericLoaderState),
    .class_init = generic_loader_class_init,
};

void generic_loader_register_type()
{
    type_register_static(&generic_loader_info);
}

} // namespace

type_init(generic_loader_register_type)
