// Creating and realizing a device whose class declares 30 static
// properties of the common kinds: the cost that every device of board code
// and -device pays once.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "hw/zdev-properties.h"
#include "net/net.h"
#include "util/module.h"
#include "zapi-gen/zapi-types-common.h"

namespace {

#define TYPE_BENCH_DEV "bench-dev"

// Device comes first so that a pointer to the object is also a pointer to its Device part. The
// property table names the other fields, so a field renamed or removed here has to change there
// too.
struct BenchDev {
    Device parent_obj;
    uint32_t u32[8];
    uint16_t u16[4];
    uint8_t u8[4];
    bool flags[4];
    // One word backs two properties: with bit-0 defaulting to true and bit-1 to false, the
    // defaults amount to the value 1.
    uint32_t bits;
    uint64_t size;
    // Signed, since the default of "addr" is -1.
    int32_t devfn;
    char *name;
    char *serial;
    MacAddr mac;
    OnOffAuto mode;
    OnOffAuto accel;
    int64_t offset;
};

const DeviceProperty bench_properties[] = {
    DEFINE_PROP_UINT32("u32-0", BenchDev, u32[0], 0),
    DEFINE_PROP_UINT32("u32-1", BenchDev, u32[1], 1),
    DEFINE_PROP_UINT32("u32-2", BenchDev, u32[2], 2),
    DEFINE_PROP_UINT32("u32-3", BenchDev, u32[3], 3),
    DEFINE_PROP_UINT32("u32-4", BenchDev, u32[4], 4),
    DEFINE_PROP_UINT32("u32-5", BenchDev, u32[5], 5),
    DEFINE_PROP_UINT32("u32-6", BenchDev, u32[6], 6),
    DEFINE_PROP_UINT32("u32-7", BenchDev, u32[7], 7),
    DEFINE_PROP_UINT16("u16-0", BenchDev, u16[0], 10),
    DEFINE_PROP_UINT16("u16-1", BenchDev, u16[1], 11),
    DEFINE_PROP_UINT16("u16-2", BenchDev, u16[2], 12),
    DEFINE_PROP_UINT16("u16-3", BenchDev, u16[3], 13),
    DEFINE_PROP_UINT8("u8-0", BenchDev, u8[0], 20),
    DEFINE_PROP_UINT8("u8-1", BenchDev, u8[1], 21),
    DEFINE_PROP_UINT8("u8-2", BenchDev, u8[2], 22),
    DEFINE_PROP_UINT8("u8-3", BenchDev, u8[3], 23),
    DEFINE_PROP_BOOL("flag-0", BenchDev, flags[0], true),
    DEFINE_PROP_BOOL("flag-1", BenchDev, flags[1], false),
    DEFINE_PROP_BOOL("flag-2", BenchDev, flags[2], true),
    DEFINE_PROP_BOOL("flag-3", BenchDev, flags[3], false),
    DEFINE_PROP_BIT("bit-0", BenchDev, bits, 0, true),
    DEFINE_PROP_BIT("bit-1", BenchDev, bits, 1, false),
    DEFINE_PROP_SIZE("size", BenchDev, size, 1 << 20),
    DEFINE_PROP_PCI_DEVFN("addr", BenchDev, devfn, -1),
    DEFINE_PROP_STRING("name", BenchDev, name),
    DEFINE_PROP_STRING("serial", BenchDev, serial),
    DEFINE_PROP_MACADDR("mac", BenchDev, mac),
    DEFINE_PROP_ON_OFF_AUTO("mode", BenchDev, mode, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO("accel", BenchDev, accel, ON_OFF_AUTO_ON),
    DEFINE_PROP_INT64("offset", BenchDev, offset, -1),
    DEFINE_PROP_END_OF_LIST(),
};
// 20 integer and flag entries, 2 bits and 8 others make the 30 properties of the benchmark's name;
// the end marker is the 31st.
static_assert(ARRAY_SIZE(bench_properties) == 31);

void bench_dev_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), bench_properties);
}

const TypeRegistration bench_dev_info = {
    .name = TYPE_BENCH_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(BenchDev),
    .class_init = bench_dev_class_init,
};

// Runs from module_call_init(MODULE_INIT_ZOM) in the benchmark below, not at the point of
// type_init.
void bench_register_types()
{
    type_register_static(&bench_dev_info);
}

type_init(bench_register_types)

    void BM_CreateAndRealizeDeviceWith30Properties(benchmark::State &state)
{
    // The library may call this function several times while it settles the iteration count. The
    // comma expression in a static initialiser registers the types on the first call only, ahead
    // of the first object_new.
    static bool initialised = (module_call_init(MODULE_INIT_ZOM), true);
    (void)initialised;
    // Looked up before the loop, so its cost is not timed.
    Object *parent = container_get(object_get_root(), "/bench");
    for (auto _ : state) {
        Object *obj = object_new(TYPE_BENCH_DEV);
        // Every iteration reuses the child name "dev", so the previous device must have left the
        // parent by now; a failure here aborts the run.
        object_property_add_child(parent, "dev", obj, &error_abort);
        object_property_set_bool(obj, true, "realized", &error_abort);
        // Detaching frees the name for the next pass; the unref then gives up the reference that
        // object_new returned. Both are part of the measured time.
        object_unparent(obj);
        object_unref(obj);
    }
}
BENCHMARK(BM_CreateAndRealizeDeviceWith30Properties);

} // namespace
