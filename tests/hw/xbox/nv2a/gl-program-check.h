// Compiles and links a vertex and a fragment shader on the host's OpenGL
// (Mesa here), the second judge of generated GLSL beside glslangValidator.
#pragma once

#include <string>

// Whether an OpenGL context can be made here (it is made once and kept
// current on the calling thread).
bool gl_program_check_available();

// Empty when both texts compile and link into one program, otherwise the
// failing stage and the driver's log.
std::string gl_program_errors(const std::string &vertex, const std::string &fragment);
