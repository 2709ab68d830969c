// The empty machine "none": at most one CPU, no RAM unless -m asks for it,
// and no devices but those of -device.  Useful to run the program without
// a board, and to try out devices.
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "sysemu/numa.h"
#include "util/error-report.h"

namespace {

void machine_none_init(Machine *mch)
{
    // A realize failure ends the program inside cpu_create.
    if (mch->cpu_type) {
        cpu_create(mch->cpu_type);
    }
    if (mch->ram_size) {
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_allocate_system_memory(ram, nullptr, "ram", mch->ram_size);
        memory_region_add_subregion(get_system_memory(), 0, ram);
    }
    if (mch->kernel_filename) {
        error_report("The -kernel parameter is not supported "
                     "(use the generic 'loader' device instead).");
        exit(1);
    }
}

void machine_none_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "empty machine";
    mc->init = machine_none_init;
    mc->max_cpus = 1;
    mc->default_ram_size = 0;
}

const TypeRegistration machine_none_type = {
    .name = MACHINE_TYPE_NAME("none"),
    .parent = TYPE_MACHINE,
    .class_init = machine_none_class_init,
};

void machine_none_register_types()
{
    type_register_static(&machine_none_type);
}

} // namespace

type_init(machine_none_register_types)
