// Turning a setup into a linked GL program: the geometry stage where the
// primitive or polygon mode needs one, the vertex stage, the fragment
// stage from the register combiners; then link, validate and look up
// every uniform location.
//
// The setup is guest input: text that does not compile (a vertex program
// writing a constant, a constant index past c[191]), link or validate
// prints the driver's log and gives the "no program" record, so the
// draws of that setup are skipped rather than zyva stopped.
#include "util/osdep.h"

#include "hw/xbox/nv2a/shader-program.h"

#include <epoxy/gl.h>
#include <glib.h>

#include <cstdio>
#include <vector>

#include "zobject/zstring.h"

namespace {

constexpr int NV2A_VERTEX_ATTRIBUTES = 16;

GLint location(GLuint program, const char *fmt, int a = 0, int b = 0)
{
    char name[64];
    snprintf(name, sizeof(name), fmt, a, b);
    return glGetUniformLocation(program, name);
}

void lookup_locations(ShaderProgram *p)
{
    GLuint prog = GLuint(p->gl_program);
    for (int i = 0; i < SHADER_COMBINER_CONSTANT_STAGES; i++) {
        for (int j = 0; j < 2; j++) {
            p->psh_constant_loc[i][j] = location(prog, "c_%d_%d", i, j);
        }
    }
    p->alpha_ref_loc = location(prog, "alphaRef");
    for (int i = 1; i < SHADER_TEXTURE_STAGES; i++) {
        p->bump_mat_loc[i] = location(prog, "bumpMat%d", i);
        p->bump_scale_loc[i] = location(prog, "bumpScale%d", i);
        p->bump_offset_loc[i] = location(prog, "bumpOffset%d", i);
    }
    p->surface_size_loc = location(prog, "surfaceSize");
    p->clip_range_loc = location(prog, "clipRange");
    for (int i = 0; i < SHADER_VERTEX_CONSTANTS; i++) {
        p->vsh_constant_loc[i] = location(prog, "c[%d]", i);
    }
    p->inv_viewport_loc = location(prog, "invViewport");
    for (int i = 0; i < SHADER_LTCTXA; i++) {
        p->ltctxa_loc[i] = location(prog, "ltctxa[%d]", i);
    }
    for (int i = 0; i < SHADER_LTCTXB; i++) {
        p->ltctxb_loc[i] = location(prog, "ltctxb[%d]", i);
    }
    for (int i = 0; i < SHADER_LTC1; i++) {
        p->ltc1_loc[i] = location(prog, "ltc1[%d]", i);
    }
    p->fog_color_loc = location(prog, "fogColor");
    p->fog_param_loc[0] = location(prog, "fogParam[0]");
    p->fog_param_loc[1] = location(prog, "fogParam[1]");
    for (int i = 0; i < SHADER_LIGHTS; i++) {
        p->light_infinite_half_vector_loc[i] = location(prog, "lightInfiniteHalfVector%d", i);
        p->light_infinite_direction_loc[i] = location(prog, "lightInfiniteDirection%d", i);
        p->light_local_position_loc[i] = location(prog, "lightLocalPosition%d", i);
        p->light_local_attenuation_loc[i] = location(prog, "lightLocalAttenuation%d", i);
    }
    for (int i = 0; i < SHADER_WINDOW_CLIPS; i++) {
        p->clip_region_loc[i] = location(prog, "clipRegion[%d]", i);
    }
}

// Compiles and attaches one stage; false when it does not compile.
bool attach_stage(GLuint program, GLenum type, ZString *text, const char *name)
{
    GLuint shader = shader_compile_stage(type, zstring_get_str(text), name);
    zobject_unref(text);
    if (!shader) {
        return false;
    }
    glAttachShader(program, shader);
    // The program keeps the attached shader alive.
    glDeleteShader(shader);
    return true;
}

bool program_status_ok(GLuint program, GLenum status, size_t log_max, const char *what)
{
    GLint ok = 0;
    glGetProgramiv(program, status, &ok);
    if (ok) {
        return true;
    }
    std::vector<char> log(log_max, '\0');
    glGetProgramInfoLog(program, GLsizei(log_max), nullptr, log.data());
    fprintf(stderr, "nv2a: shader %s failed: %s\n", what, log.data());
    return false;
}

// Everything but the uniform locations; false leaves nothing usable.
bool build(GLuint program, const ShaderSetup *setup, GLenum *primitive)
{
    unsigned gl_primitive = 0;
    ZString *geometry = nullptr;
    if (!gen_geometry_shader(setup->polygon_front_mode, setup->polygon_back_mode, setup->primitive,
                             &gl_primitive, &geometry)) {
        return false;
    }
    *primitive = gl_primitive;
    char prefix = 'g';
    if (geometry) {
        if (!attach_stage(program, GL_GEOMETRY_SHADER, geometry, "geometry shader")) {
            return false;
        }
        prefix = 'v';
    }
    ZString *vertex = gen_vertex_shader(setup, prefix);
    if (!vertex || !attach_stage(program, GL_VERTEX_SHADER, vertex, "vertex shader")) {
        return false;
    }
    for (int i = 0; i < NV2A_VERTEX_ATTRIBUTES; i++) {
        char name[8];
        snprintf(name, sizeof(name), "v%d", i);
        glBindAttribLocation(program, GLuint(i), name);
    }
    ZString *fragment = combiner_translate(&setup->psh);
    if (!fragment || !attach_stage(program, GL_FRAGMENT_SHADER, fragment, "fragment shader")) {
        return false;
    }
    glLinkProgram(program);
    if (!program_status_ok(program, GL_LINK_STATUS, 2048, "linking")) {
        return false;
    }
    glUseProgram(program);
    for (int i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        GLint loc = location(program, "texSamp%d", i);
        if (loc != -1) {
            glUniform1i(loc, i);
        }
    }
    glValidateProgram(program);
    return program_status_ok(program, GL_VALIDATE_STATUS, 1024, "validation");
}

} // namespace

unsigned shader_compile_stage(unsigned gl_type, const char *text, const char *name)
{
    GLuint shader = glCreateShader(gl_type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
        return shader;
    }
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    std::vector<char> log(size_t(len > 0 ? len : 1), '\0');
    glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
    fprintf(stderr, "nv2a: %s compilation failed: %s\n", name, log.data());
    glDeleteShader(shader);
    return 0;
}

ShaderProgram *shader_program_build(const ShaderSetup *setup)
{
    auto *p = g_new0(ShaderProgram, 1);
    GLuint program = glCreateProgram();
    GLenum primitive = 0;
    if (!build(program, setup, &primitive)) {
        glUseProgram(0);
        glDeleteProgram(program);
        return p;
    }
    p->gl_program = GLint(program);
    p->gl_primitive = GLint(primitive);
    lookup_locations(p);
    return p;
}
