// The program cache's lookup on a hit, each beside its baseline in the
// same run:
//   BM_ProgramCacheHit      a ShaderSetup found in a glib table of 64
//                           setups (XXH64 of the record and one memcmp),
//                           beside BM_StringMapHit, a
//                           std::unordered_map<std::string, ...> keyed by
//                           the same bytes;
//   BM_ProgramLruHitNewest  the same through the LRU cache the engine uses,
//                           the setup of the last draw again, and
//                           BM_ProgramLruHitCycle, the 64 setups in turn (each
//                           hit the least recently used, moved to the front),
//                           beside BM_ProgramCacheHit;
//   BM_SetupBuildAndFind    the setup built from the registers and found,
//                           as at every begin, beside BM_Xxh64MemcmpAlone
//                           of the same record;
//   BM_ProgramBuild         a cache miss: a lit fixed-function program
//                           generated, compiled, linked, validated and its
//                           uniforms looked up, beside BM_CompileTextsAlone,
//                           the same texts compiled and linked.
// The lookups use no GL (the cached values are stand-in records); the
// builds run on an offscreen llvmpipe context with Mesa's shader cache
// off, so every compile is a real one.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <epoxy/gl.h>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "zobject/zstring.h"

namespace {

constexpr int SETUPS = 64;

// An engine in a typical fixed-function state: one combiner stage
// (diffuse times one into r0), the final combiner showing r0, two
// lights, texgen; setup i differs in a combiner word of an unused stage.
GraphicsEngine *engine(int i)
{
    auto *pg = g_new0(GraphicsEngine, 1);
    pg->draw_primitive = 5;
    pg->regs[0x0FB8] = 1u << 31;
    pg->regs[0x0FB4] = 1 | (2 << 2);
    pg->regs[0x1940] = 1;
    pg->regs[0x1944] = 0x0000000C;
    pg->regs[0x1948] = 0x00001C00;
    pg->regs[0x1900] = 0x04200000;
    pg->regs[0x1920] = 0x00000C00;
    pg->regs[0x18C0 + 28] = uint32_t(i);
    pg->regs[0x0FC0] = 1u << 4;
    return pg;
}

gpointer setup_copy(gpointer setup)
{
    return g_memdup2(setup, sizeof(ShaderSetup));
}

guint setup_hash(gconstpointer setup)
{
    return shader_setup_hash(setup);
}

gboolean setup_equal(gconstpointer a, gconstpointer b)
{
    return shader_setup_equal(a, b);
}

struct Tables {
    GHashTable *cache;
    GLruCache *lru;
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
        lru = g_lru_cache_new(
            G_TYPE_NONE, setup_copy, g_free, G_TYPE_NONE, nullptr, nullptr, setup_hash, setup_equal,
            [](gpointer, gpointer program, GError **) { return program; }, &program, nullptr);
        g_lru_cache_set_max_size(lru, SHADER_PROGRAM_CACHE_SIZE);
        for (ShaderSetup &setup : setups) {
            g_lru_cache_get(lru, &setup, nullptr);
        }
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

void BM_ProgramLruHitNewest(benchmark::State &state)
{
    Tables &t = tables();
    ShaderSetup key = t.setups[SETUPS / 2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&key);
        void *p = g_lru_cache_get(t.lru, &key, nullptr);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(ShaderSetup)));
}
BENCHMARK(BM_ProgramLruHitNewest);

void BM_ProgramLruHitCycle(benchmark::State &state)
{
    Tables &t = tables();
    size_t i = 0;
    for (auto _ : state) {
        void *p = g_lru_cache_get(t.lru, &t.setups[i], nullptr);
        benchmark::DoNotOptimize(p);
        i = (i + 1) % SETUPS;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(ShaderSetup)));
}
BENCHMARK(BM_ProgramLruHitCycle);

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

ShaderSetup lit_setup()
{
    Tables &t = tables();
    return t.setups[SETUPS / 2];
}

void gl_ready()
{
    static bool ready = [] {
        setenv("GALLIUM_DRIVER", "llvmpipe", 0);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        glo_context_new();
        GLuint vao = 0;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        return true;
    }();
    (void)ready;
}

void BM_ProgramBuild(benchmark::State &state)
{
    gl_ready();
    ShaderSetup s = lit_setup();
    for (auto _ : state) {
        ShaderProgram *p = shader_program_build(&s);
        if (!p->gl_program) {
            state.SkipWithError("the program did not build");
        }
        glUseProgram(0);
        glDeleteProgram(GLuint(p->gl_program));
        g_free(p);
    }
}
BENCHMARK(BM_ProgramBuild)->Unit(benchmark::kMillisecond);

void BM_CompileTextsAlone(benchmark::State &state)
{
    gl_ready();
    ShaderSetup s = lit_setup();
    ZString *vertex = gen_vertex_shader(&s, 'g');
    ZString *fragment = combiner_translate(&s.psh);
    const char *texts[2] = {zstring_get_str(vertex), zstring_get_str(fragment)};
    const GLenum types[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    for (auto _ : state) {
        GLuint program = glCreateProgram();
        for (int i = 0; i < 2; i++) {
            GLuint sh = glCreateShader(types[i]);
            glShaderSource(sh, 1, &texts[i], nullptr);
            glCompileShader(sh);
            glAttachShader(program, sh);
            glDeleteShader(sh);
        }
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            state.SkipWithError("the texts did not link");
        }
        glDeleteProgram(program);
    }
    zobject_unref(vertex);
    zobject_unref(fragment);
}
BENCHMARK(BM_CompileTextsAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
