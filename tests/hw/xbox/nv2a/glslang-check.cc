/*
 * Judges shader text by the exit status of glslangValidator, run on a temporary file that lasts
 * until the check returns.
 */
#include "util/osdep.h"

#include "glslang-check.h"

#include "command-output.h"
#include "temp-file.h"

bool glslang_available()
{
    int status = -1;
    command_output("glslangValidator --version 2>/dev/null", &status);
    return status == 0;
}

std::string glslang_errors(const std::string &text, const char *stage)
{
    zyva_test::TempFile file("glsl", text);
    int status = -1;
    std::string out = command_output(
        std::string("glslangValidator -S ") + stage + " " + file.path() + " 2>&1", &status);
    if (status == 0) {
        return "";
    }
    // A failure without output still needs text, since empty means success.
    return out.empty() ? std::string("glslangValidator failed") : out;
}
