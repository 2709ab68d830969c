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
#include "nv2a-shader-setups.h"
#include "zobject/zstring.h"

namespace {

ShaderSetup setup_of(int which)
{
    ShaderSetup s;
    memset(&s, 0, sizeof(s));
    s.primitive = 5;
    if (which == 0) {
        s.vertex_program = true;
        nv2a_bench::fill_program(s.program_slots);
        s.program_slot_count = SHADER_PROGRAM_SLOTS;
        nv2a_bench::fill_combiners(s.psh);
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
