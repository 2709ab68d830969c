#include "util/osdep.h"

#include "cpus-fixture.h"

#include <gtest/gtest.h>

#include <mutex>

#include "exec/cpu-common.h"
#include "hw/zdev-properties.h"
#include "sysemu/cpus.h"
#include "util/error.h"
#include "util/module.h"

namespace {

DeviceRealize *parent_realize;
DeviceUnrealize *parent_unrealize;

CpusTestCPU *test_cpu_of(CPUState *cpu)
{
    return reinterpret_cast<CpusTestCPU *>(cpu);
}

bool test_cpu_has_work(CPUState *cpu)
{
    return test_cpu_of(cpu)->has_work.load();
}

void test_cpu_reset(CPUState *cpu)
{
    cpu_common_reset(cpu);
    test_cpu_of(cpu)->resets++;
}

// The realize of a CPU model: join the CPU list, start the thread, then the
// base's part.
void test_cpu_realize(Device *dev, Error **errp)
{
    CPUState *cpu = CPU(dev);
    Error *err = nullptr;
    cpu_exec_realizefn(cpu, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    parent_realize(dev, errp);
}

void test_cpu_unrealize(Device *dev, Error **errp)
{
    CPUState *cpu = CPU(dev);
    if (cpu->created.load()) {
        cpu_remove_sync(cpu);
    }
    parent_unrealize(dev, errp);
}

void broken_realize(Device *dev, Error **errp)
{
    error_set_generic(errp, "test realize failure");
}

const DeviceProperty test_cpu_props[] = {
    DEFINE_PROP_UINT32("a", CpusTestCPU, prop_a, 7),
    DEFINE_PROP_UINT32("c", CpusTestCPU, prop_c, 9),
    DEFINE_PROP_END_OF_LIST(),
};

void test_cpu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    CPUClass *cc = CPU_CLASS(klass);

    parent_realize = dc->realize;
    parent_unrealize = dc->unrealize;
    dc->realize = test_cpu_realize;
    dc->unrealize = test_cpu_unrealize;
    device_class_set_props(dc, test_cpu_props);
    cc->has_work = test_cpu_has_work;
    cc->reset = test_cpu_reset;
}

void noreset_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->reset = nullptr;
}

void broken_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->realize = broken_realize;
}

const TypeRegistration test_cpu_types[] = {
    {
        .name = TYPE_CPUS_TEST_CPU,
        .parent = TYPE_CPU,
        .instance_size = sizeof(CpusTestCPU),
        .class_init = test_cpu_class_init,
    },
    {
        .name = TYPE_CPUS_TEST_CPU_NORESET,
        .parent = TYPE_CPUS_TEST_CPU,
        .class_init = noreset_class_init,
    },
    {
        .name = TYPE_CPUS_TEST_CPU_BROKEN,
        .parent = TYPE_CPUS_TEST_CPU,
        .class_init = broken_class_init,
    },
};

} // namespace

void cpus_test_init()
{
    // Background threads run in every program: death tests re-execute.
    // (gtest restores its flags after every test.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::once_flag once;
    std::call_once(once, [] {
        zyva_init_cpu_list();
        zyva_init_cpu_loop();
        module_call_init(MODULE_INIT_ZOM);
        type_register_static_array(test_cpu_types, int(ARRAY_SIZE(test_cpu_types)));
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_mutex_unlock_iothread();
    });
}

CpusTestCPU *cpus_test_cpu_new(const char *type, bool start_thread)
{
    Object *obj = object_new(type);
    object_property_set_bool(obj, true, "realized", &error_abort);
    // The "/machine/unattached" container holds it from now on.
    object_unref(obj);
    if (start_thread) {
        zyva_init_vcpu(CPU(obj));
    }
    return test_cpu_of(CPU(obj));
}

void cpus_test_cpu_delete(CpusTestCPU *cpu)
{
    object_unparent(OBJECT(cpu));
}
