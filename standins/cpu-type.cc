// Stand-in for the CPU base type "cpu" until CPU execution lands: the
// abstract device type with the class operations that the memory glue
// calls, the generic instance set-up, model lookup, the default feature
// parser and the state dump.
#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

namespace {

uint64_t cpu_adjust_watchpoint_address(CPUState *cpu, uint64_t addr, int len)
{
    return addr;
}

bool cpu_common_debug_check_watchpoint(CPUState *cpu, CPUWatchpoint *wp)
{
    return true;
}

void cpu_common_initfn(Object *obj)
{
    CPUState *cpu = CPU(obj);

    // The storage is zero-filled; these differ from zero.
    cpu->cpu_index = -1;
    cpu->exception_index = -1;
    cpu_exec_initfn(cpu);
}

void cpu_common_finalize(Object *obj)
{
    cpu_exec_finalizefn(CPU(obj));
}

void cpu_class_init(ObjectClass *klass, void *data)
{
    CPUClass *cc = CPU_CLASS(klass);

    cc->parse_features = cpu_common_parse_features;
    cc->adjust_watchpoint_address = cpu_adjust_watchpoint_address;
    cc->debug_check_watchpoint = cpu_common_debug_check_watchpoint;
}

const TypeRegistration cpu_type_info = {
    .name = TYPE_CPU,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(CPUState),
    .instance_init = cpu_common_initfn,
    .instance_finalize = cpu_common_finalize,
    .abstract = true,
    .class_size = sizeof(CPUClass),
    .class_init = cpu_class_init,
};

void cpu_register_types()
{
    type_register_static(&cpu_type_info);
}

} // namespace

type_init(cpu_register_types)

ObjectClass *cpu_class_by_name(const char *type_name, const char *cpu_model)
{
    g_assert(cpu_model);
    ObjectClass *oc = object_class_by_name(type_name);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_CPU)) {
        return nullptr;
    }
    CPUClass *cc = CPU_CLASS(oc);
    return cc->class_by_name ? cc->class_by_name(cpu_model) : nullptr;
}

void cpu_common_parse_features(const char *type_name, char *features, Error **errp)
{
    if (!features) {
        return;
    }
    for (char *item = features, *next; item; item = next) {
        next = strchr(item, ',');
        if (next) {
            *next++ = '\0';
        }
        char *value = strchr(item, '=');
        if (!value) {
            error_set_generic(errp, "Expected key=value format, found %s.", item);
            return;
        }
        *value++ = '\0';
        // Global defaults live as long as the program.
        GlobalPropertyDefault *prop = g_new0(GlobalPropertyDefault, 1);
        prop->driver = type_name;
        prop->property = g_strdup(item);
        prop->value = g_strdup(value);
        prop->errp = &error_fatal;
        zdev_prop_register_global(prop);
    }
}

void cpu_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->dump_state) {
        cc->dump_state(cpu, opaque, cpu_fprintf, flags);
    }
}
