// A program-cache miss for setups heavier than the lit fixed-function one
// of bench-nv2a-shader-cache, each beside its baseline in the same run:
//   BM_ProgramBuild/0     a 136-slot vertex program with eight combiner
//                         stages over four textures, window clipping and
//                         the alpha test;
//   BM_ProgramBuild/1     plain fixed function drawing quads in line mode
//                         (a geometry stage);
// each generated, compiled, linked, validated and its uniforms looked up,
// beside BM_CompileTextsAlone/N, the same texts (generated once, outside
// the loop) compiled and linked.  On an offscreen llvmpipe context with
// Mesa's shader cache off, so every compile is a real one.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <vector>

#include <epoxy/gl.h>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "zobject/zstring.h"

namespace {

// Sets a slot field: word, lowest bit, width, value.
void put(uint32_t *slot, int word, int bit, int width, uint32_t v)
{
    uint32_t mask = ((1u << width) - 1) << bit;
    slot[word] = (slot[word] & ~mask) | ((v << bit) & mask);
}

// MADs and DP4s over temporaries, inputs and constants, every third slot
// paired with an RSQ, every fifth writing a texture output, the first
// writing the position; the last slot is the final one.
void fill_program(ShaderSetup &s)
{
    for (int i = 0; i < SHADER_PROGRAM_SLOTS; i++) {
        uint32_t *w = s.program_slots[i];
        put(w, 1, 21, 4, i % 2 ? 4 : 7);      // MAD or DP4
        put(w, 1, 13, 8, i % 96);             // constant
        put(w, 1, 9, 4, i % 16);              // input register
        put(w, 1, 0, 8, 0x1B);                // A swizzle xyzw
        put(w, 2, 26, 2, 2);                  // A from the input
        put(w, 2, 17, 8, 0x1B);               // B swizzle xyzw
        put(w, 2, 11, 2, 3);                  // B from the constant
        put(w, 2, 2, 8, i % 3 ? 0x1B : 0xAA); // C swizzle
        put(w, 2, 0, 2, (i % 12) >> 2);       // C register
        put(w, 3, 30, 2, i & 3);
        put(w, 3, 28, 2, 1);            // C from a temporary
        put(w, 3, 24, 4, 0xF);          // MAC mask
        put(w, 3, 20, 4, (i + 2) % 12); // destination
        if (i % 3 == 0) {
            put(w, 1, 25, 3, 4); // RSQ
            put(w, 3, 16, 4, 8);
        }
        if (i % 5 == 0) {
            put(w, 3, 12, 4, 0xF);
            put(w, 3, 11, 1, 1);
            put(w, 3, 3, 8, i ? 9 + i % 4 : 0); // oPos, then oT0-oT3
        }
    }
    put(s.program_slots[SHADER_PROGRAM_SLOTS - 1], 3, 0, 1, 1);
    s.program_slot_count = SHADER_PROGRAM_SLOTS;
}

void fill_combiners(CombinerSetup &s)
{
    auto in = [](uint32_t reg, bool alpha, uint32_t map) {
        return reg | (alpha ? 0x10u : 0u) | (map << 5);
    };
    auto inputs = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (a << 24) | (b << 16) | (c << 8) | d;
    };
    auto output = [](uint32_t ab, uint32_t cd, uint32_t sum, uint32_t flags, uint32_t map) {
        return cd | (ab << 4) | (sum << 8) | flags | (map << 15);
    };
    s.combiner_control = 8 | (1u << 12) | (1u << 16);
    s.texture_modes = 1 | (2 << 5) | (6 << 10) | (17 << 15);
    s.texture_inputs = (1u << 16) | (2u << 20);
    for (int i = 0; i < 8; i++) {
        s.color_inputs[i] =
            inputs(in(12, false, 0), in(8 + i % 4, false, 0), in(1, false, 0), in(5, false, 1));
        s.color_outputs[i] = output(13, 0, 12, i % 2 ? 1u << 14 : 0u, i % 3);
        s.alpha_inputs[i] =
            inputs(in(12, true, 0), in(2, true, 0), in(13, false, 2), in(3, true, 0));
        s.alpha_outputs[i] = output(0, 13, 12, i % 2 ? 1u << 13 : 0u, 0);
    }
    s.final_abcd = inputs(in(3, true, 0), in(12, false, 0), in(3, false, 0), in(14, false, 0));
    s.final_efg = inputs(in(13, false, 0), in(1, false, 0), in(12, true, 0), 0);
    s.alpha_kill[0] = true;
    s.alpha_test = true;
    s.alpha_func = 4;
    s.window_clip_count = 2;
}

ShaderSetup setup_of(int which)
{
    ShaderSetup s;
    memset(&s, 0, sizeof(s));
    s.primitive = 5;
    if (which == 0) {
        s.vertex_program = true;
        fill_program(s);
        fill_combiners(s.psh);
    } else {
        s.fixed_function = true;
        s.primitive = 8;
        s.polygon_front_mode = s.polygon_back_mode = 2;
        s.psh.final_abcd = 0x04;
        s.psh.final_efg = 0x14 << 8;
    }
    return s;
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
    ShaderSetup s = setup_of(int(state.range(0)));
    for (auto _ : state) {
        ShaderProgram *p = shader_program_build(&s);
        if (!p || !p->gl_program) {
            state.SkipWithError("the program did not build");
            g_free(p);
            break;
        }
        glUseProgram(0);
        glDeleteProgram(GLuint(p->gl_program));
        g_free(p);
    }
}
BENCHMARK(BM_ProgramBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CompileTextsAlone(benchmark::State &state)
{
    gl_ready();
    ShaderSetup s = setup_of(int(state.range(0)));
    unsigned gl_primitive = 0;
    ZString *geometry = nullptr;
    bool has_geometry = gen_geometry_shader(s.polygon_front_mode, s.polygon_back_mode, s.primitive,
                                            &gl_primitive, &geometry) &&
                        geometry;
    std::vector<ZString *> texts = {gen_vertex_shader(&s, has_geometry ? 'v' : 'g'),
                                    combiner_translate(&s.psh)};
    std::vector<GLenum> types = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    if (has_geometry) {
        texts.push_back(geometry);
        types.push_back(GL_GEOMETRY_SHADER);
    }
    for (ZString *t : texts) {
        if (!t) {
            state.SkipWithError("no text");
            return;
        }
    }
    for (auto _ : state) {
        GLuint program = glCreateProgram();
        for (size_t i = 0; i < texts.size(); i++) {
            const char *text = zstring_get_str(texts[i]);
            GLuint sh = glCreateShader(types[i]);
            glShaderSource(sh, 1, &text, nullptr);
            glCompileShader(sh);
            glAttachShader(program, sh);
            glDeleteShader(sh);
        }
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        glDeleteProgram(program);
        if (!ok) {
            state.SkipWithError("the texts did not link");
            break;
        }
    }
    for (ZString *t : texts) {
        zobject_unref(t);
    }
}
BENCHMARK(BM_CompileTextsAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
