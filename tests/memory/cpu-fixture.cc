#include "util/osdep.h"

#include "cpu-fixture.h"

#include <mutex>

#include "util/error.h"
#include "util/module.h"

int test_cpu_tcg_initialize_calls;

namespace {

TestCPU *test_cpu_of(CPUState *cpu)
{
    return reinterpret_cast<TestCPU *>(cpu);
}

const TestPage *find_page(CPUState *cpu, uint64_t addr)
{
    TestCPU *t = test_cpu_of(cpu);
    for (size_t i = 0; i < t->nr_pages; i++) {
        if (t->pages[i].vpage == (addr & ~uint64_t(0xfff))) {
            return &t->pages[i];
        }
    }
    return nullptr;
}

hwaddr test_cpu_get_phys_page_debug(CPUState *cpu, uint64_t addr)
{
    const TestPage *p = find_page(cpu, addr);
    return p ? p->ppage : hwaddr(-1);
}

hwaddr test_cpu_get_phys_page_attrs_debug(CPUState *cpu, uint64_t addr, MemTxAttrs *attrs)
{
    const TestPage *p = find_page(cpu, addr);
    *attrs = MemTxAttrs{.unspecified = 0, .secure = p && p->secure, .other = 0};
    return p ? p->ppage : hwaddr(-1);
}

int test_cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs)
{
    return attrs.secure ? 1 : 0;
}

void test_cpu_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    cpu_fprintf(opaque, "test-cpu state flags=%#x\n", flags);
}

void test_cpu_tcg_initialize()
{
    test_cpu_tcg_initialize_calls++;
}

uint64_t test_cpu_adjust_watchpoint_address(CPUState *cpu, uint64_t addr, int len)
{
    uint64_t mask = test_cpu_of(cpu)->adjust_mask;
    return mask ? addr & mask : addr;
}

bool test_cpu_debug_check_watchpoint(CPUState *cpu, CPUWatchpoint *wp)
{
    TestCPU *t = test_cpu_of(cpu);
    t->debug_check_calls++;
    return !t->veto;
}

void test_cpu_realize(Device *dev, Error **errp)
{
    cpu_exec_realizefn(CPU(dev), errp);
}

void test_cpu_unrealize(Device *dev, Error **errp)
{
    cpu_exec_unrealizefn(CPU(dev));
}

void test_cpu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    CPUClass *cc = CPU_CLASS(klass);

    dc->realize = test_cpu_realize;
    dc->unrealize = test_cpu_unrealize;
    cc->get_phys_page_debug = test_cpu_get_phys_page_debug;
    cc->asidx_from_attrs = test_cpu_asidx_from_attrs;
    cc->dump_state = test_cpu_dump_state;
    cc->tcg_initialize = test_cpu_tcg_initialize;
    cc->adjust_watchpoint_address = test_cpu_adjust_watchpoint_address;
    cc->debug_check_watchpoint = test_cpu_debug_check_watchpoint;
}

void test_cpu_attrs_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->get_phys_page_attrs_debug = test_cpu_get_phys_page_attrs_debug;
}

void test_cpu_own_vmsd_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->vmsd = &test_cpu_class_vmsd;
}

void test_cpu_dev_vmsd_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->vmsd = &test_cpu_device_vmsd;
}

const VMStateField no_fields[] = {
    VMSTATE_END_OF_LIST(),
};

const TypeRegistration test_cpu_types[] = {
    {
        .name = TYPE_TEST_CPU,
        .parent = TYPE_CPU,
        .instance_size = sizeof(TestCPU),
        .class_init = test_cpu_class_init,
    },
    {
        .name = TYPE_TEST_CPU_ATTRS,
        .parent = TYPE_TEST_CPU,
        .class_init = test_cpu_attrs_class_init,
    },
    {
        .name = TYPE_TEST_CPU_OWN_VMSD,
        .parent = TYPE_TEST_CPU,
        .class_init = test_cpu_own_vmsd_class_init,
    },
    {
        .name = TYPE_TEST_CPU_DEV_VMSD,
        .parent = TYPE_TEST_CPU,
        .class_init = test_cpu_dev_vmsd_class_init,
    },
};

} // namespace

const VMStateDescription test_cpu_class_vmsd = {
    .name = "test-cpu-class",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = no_fields,
};

const VMStateDescription test_cpu_device_vmsd = {
    .name = "test-cpu-device",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = no_fields,
};

void test_cpu_types_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        type_register_static_array(test_cpu_types, int(ARRAY_SIZE(test_cpu_types)));
    });
}

TestCPU *test_cpu_new(const char *type, std::initializer_list<MemoryRegion *> roots)
{
    test_cpu_types_init();
    Object *obj = object_new(type);
    object_property_set_bool(obj, true, "realized", &error_abort);
    // The "/machine/unattached" container holds it from now on.
    object_unref(obj);

    CPUState *cpu = CPU(obj);
    cpu->num_ases = int32_t(roots.size());
    int i = 0;
    for (MemoryRegion *root : roots) {
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "cpu-as%d", i);
        cpu_address_space_init(cpu, i++, prefix, root);
    }
    return TEST_CPU(obj);
}

void test_cpu_delete(TestCPU *cpu)
{
    object_unparent(OBJECT(cpu));
}
