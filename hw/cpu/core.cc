// The "cpu-core" base type: the core's identity and thread count.
#include "util/osdep.h"

#include "hw/cpu/core.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "zapi/visitor.h"

namespace {

// The getters widen the field into an int64_t local, because visit_type_int takes a pointer to
// that type whatever the field's width.
void core_prop_get_core_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int64_t value = CPU_CORE(obj)->core_id;
    visit_type_int(v, name, &value, errp);
}

// Read as 32 bits, so that a value the field cannot hold is refused
// rather than cut.
void core_prop_set_core_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int32_t value;
    if (!visit_type_int32(v, name, &value, errp)) {
        // The visitor has already filled errp, and the old id stays in place.
        return;
    }
    // Zero is a valid id. A negative one sets errp and leaves the field unchanged.
    if (value < 0) {
        error_set_generic(errp, "Invalid core id %" PRId64, int64_t(value));
        return;
    }
    CPU_CORE(obj)->core_id = value;
}

void core_prop_get_nr_threads(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int64_t value = CPU_CORE(obj)->nr_threads;
    visit_type_int(v, name, &value, errp);
}

void core_prop_set_nr_threads(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int32_t value;
    if (!visit_type_int32(v, name, &value, errp)) {
        return;
    }
    CPU_CORE(obj)->nr_threads = value;
}

// Runs for each new object of a derived type, before its properties can be set.
void cpu_core_instance_init(Object *obj)
{
    CPUCore *core = CPU_CORE(obj);

    object_property_add(obj, "core-id", "int", core_prop_get_core_id, core_prop_set_core_id,
                        nullptr, nullptr, nullptr);
    object_property_add(obj, "nr-threads", "int", core_prop_get_nr_threads,
                        core_prop_set_nr_threads, nullptr, nullptr, nullptr);
    // The default comes from the global smp_threads; a later write of nr-threads replaces it.
    core->nr_threads = smp_threads;
}

void cpu_core_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // DEVICE_CATEGORY_CPU is a bit number, hence the shift. The OR keeps categories that are
    // already set.
    dc->categories |= 1ul << DEVICE_CATEGORY_CPU;
}

// Abstract, so only derived types can be instantiated. One that adds fields to CPUCore needs its
// own instance_size.
const TypeRegistration cpu_core_type_info = {
    .name = TYPE_CPU_CORE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(CPUCore),
    .instance_init = cpu_core_instance_init,
    .abstract = true,
    .class_init = cpu_core_class_init,
};

void cpu_core_register_types()
{
    type_register_static(&cpu_core_type_info);
}

} // namespace

type_init(cpu_core_register_types)
