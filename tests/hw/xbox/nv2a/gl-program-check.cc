/*
 * Compiles two shader texts, links them if both compiled, and hands back the collected logs as one
 * string, empty on success. The GL calls need a current context, so gl_program_check_available has
 * to return true on the same thread first; the context it makes is kept for later calls.
 */
#include "util/osdep.h"

#include "gl-program-check.h"

#include <epoxy/gl.h>

#include "gl-probe.h"
#include "hw/xbox/nv2a/gl/gloffscreen.h"

namespace {

GloContext *check_context;

std::string shader_errors(GLuint shader, GLenum type, const std::string &text)
{
    const char *src = text.c_str();
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
        return "";
    }
    char log[4096] = "";
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    return std::string(type == GL_VERTEX_SHADER ? "vertex shader: " : "fragment shader: ") + log;
}

} // namespace

bool gl_program_check_available()
{
    // A failed attempt leaves the pointer null, so the next call tries again.
    if (!check_context && zyva_test::have_gl()) {
        check_context = glo_context_new();
    }
    return check_context != nullptr;
}

std::string gl_program_errors(const std::string &vertex, const std::string &fragment)
{
    GLuint program = glCreateProgram();
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    std::string errors = shader_errors(vs, GL_VERTEX_SHADER, vertex);
    errors += shader_errors(fs, GL_FRAGMENT_SHADER, fragment);
    // Both stages are compiled before this test, so one call reports the errors of both; linking
    // is tried only when neither failed.
    if (errors.empty()) {
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint ok = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[4096] = "";
            glGetProgramInfoLog(program, sizeof(log), nullptr, log);
            errors = std::string("link: ") + log;
        }
    }
    glDeleteShader(vs);
    glDeleteShader(fs);
    glDeleteProgram(program);
    return errors;
}
