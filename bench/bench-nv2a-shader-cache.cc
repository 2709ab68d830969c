// The program cache's lookup on a hit, each beside its baseline in the
// same run:
//   BM_ProgramCacheHit      a ShaderSetup found in the cache (XXH64 of the
//                           record and one memcmp, through the glib table
//                           of 64 setups), beside BM_StringMapHit, a
//                           std::unordered_map<std::string, ...> keyed by
//                           the same bytes;
//   BM_SetupBuildAndFind    the setup built from the registers and found,
//                           as at every begin, beside BM_Xxh64MemcmpAlone
//                           of the same record.
// No GL: the cached values are stand-in records, never drawn with.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/shader-program.h"

namespace {

constexpr int SETUPS = 64;

// An engine in a typical fixed-function state: a few combiner words,
// lights, texgen; setup i differs in one combiner word.
GraphicsEngine *engine(int i)
{
    auto *pg = g_new0(GraphicsEngine, 1);
    pg->draw_primitive = 5;
    pg->regs[0x0FB8] = 1u << 31;
    pg->regs[0x0FB4] = 1 | (2 << 2);
    pg->regs[0x1940] = 2;
    pg->regs[0x1944] = 0x0000000C;
    pg->regs[0x1948] = 0x00001C80;
    pg->regs[0x1900] = 0x04200000 + uint32_t(i);
    pg->regs[0x1920] = 0x00000C00;
    pg->regs[0x0FC0] = 1u << 4;
    return pg;
}

struct Tables {
    GHashTable *cache;
    std::unordered_map<std::string, ShaderProgram *> strings;
    std::vector<ShaderSetup> setups;
    ShaderProgram program{};
    GraphicsEngine *probe;

    Tables()
    {
        cache = g_hash_table_new_full(shader_setup_hash, shader_setup_equal, g_free, nullptr);
        setups.resize(SETUPS);
        for (int i = 0; i < SETUPS; i++) {
            GraphicsEngine *pg = engine(i);
            shader_setup_build(pg, &setups[size_t(i)]);
            g_free(pg);
            g_hash_table_insert(cache, g_memdup2(&setups[size_t(i)], sizeof(ShaderSetup)),
                                &program);
            strings.emplace(std::string(reinterpret_cast<const char *>(&setups[size_t(i)]),
                                        sizeof(ShaderSetup)),
                            &program);
        }
        probe = engine(SETUPS / 2);
    }
};

Tables &tables()
{
    static Tables t;
    return t;
}

void BM_ProgramCacheHit(benchmark::State &state)
{
    Tables &t = tables();
    ShaderSetup key = t.setups[SETUPS / 2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&key);
        void *p = g_hash_table_lookup(t.cache, &key);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(ShaderSetup)));
}
BENCHMARK(BM_ProgramCacheHit);

void BM_StringMapHit(benchmark::State &state)
{
    Tables &t = tables();
    std::string key(reinterpret_cast<const char *>(&t.setups[SETUPS / 2]), sizeof(ShaderSetup));
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.data());
        auto it = t.strings.find(key);
        benchmark::DoNotOptimize(it->second);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(ShaderSetup)));
}
BENCHMARK(BM_StringMapHit);

void BM_SetupBuildAndFind(benchmark::State &state)
{
    Tables &t = tables();
    for (auto _ : state) {
        ShaderSetup s;
        shader_setup_build(t.probe, &s);
        void *p = g_hash_table_lookup(t.cache, &s);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_SetupBuildAndFind);

void BM_Xxh64MemcmpAlone(benchmark::State &state)
{
    Tables &t = tables();
    const ShaderSetup &a = t.setups[SETUPS / 2];
    ShaderSetup b = a;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&b);
        uint64_t h = XXH64(&b, sizeof(b), 0);
        int eq = memcmp(&a, &b, sizeof(b));
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(eq);
    }
}
BENCHMARK(BM_Xxh64MemcmpAlone);

} // namespace

BENCHMARK_MAIN();
