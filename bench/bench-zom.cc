// Checked casts of the object model: the cached path that every device
// access takes, against the uncached walk of the type chain and the
// interface records.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "util/module.h"
#include "zom/object.h"
#include "zom/object-interfaces.h"

namespace {

// Five levels below "object", so that an uncached cast walks a chain.
const TypeRegistration bench_types[] = {
    {.name = "zb1", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
    {.name = "zb2", .parent = "zb1"},
    {.name = "zb3", .parent = "zb2"},
    {.name = "zb4", .parent = "zb3"},
    {.name = "zb5", .parent = "zb4"},
};

void register_bench_types()
{
    type_register_static_array(bench_types, ARRAY_SIZE(bench_types));
}

Object *bench_object()
{
    static Object *obj = [] {
        module_call_init(MODULE_INIT_ZOM);
        return object_new("zb5");
    }();
    return obj;
}

#define ZB1(obj) OBJECT_CHECK(Object, (obj), "zb1")
#define ZB1_CLASS(klass) OBJECT_CLASS_CHECK(ObjectClass, (klass), "zb1")

void BM_CachedObjectCast(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZB1(obj));
    }
}
BENCHMARK(BM_CachedObjectCast);

void BM_CachedClassCast(benchmark::State &state)
{
    ObjectClass *klass = object_get_class_of(bench_object());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZB1_CLASS(klass));
    }
}
BENCHMARK(BM_CachedClassCast);

// The walk the cache saves: name lookup and ancestor chain.
void BM_UncachedDynamicCast(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_dynamic_cast(obj, "zb1"));
    }
}
BENCHMARK(BM_UncachedDynamicCast);

} // namespace

type_init(register_bench_types)
