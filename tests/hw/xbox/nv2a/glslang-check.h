// Compiles shader text with glslangValidator, the outside judge of whether
// generated GLSL is valid.
#pragma once

#include <string>

// Whether glslangValidator can be run here.
bool glslang_available();

// Compiles text as one shader of stage ("vert", "geom" or "frag"); returns
// an empty string on success, otherwise the validator's messages.
std::string glslang_errors(const std::string &text, const char *stage);
