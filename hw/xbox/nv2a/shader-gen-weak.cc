// Weak stand-ins for the register-combiner and vertex-program
// translators, which land separately; the real definitions replace these
// at link time and this file goes when they are merged.
//
// Meanwhile the fragment stage shows the diffuse colour (the interpolated
// D0 divided by the interpolated 1/w, as every fragment stage does), and no
// vertex program is translated: such setups keep "no program" and their
// draws are skipped.
#include "util/osdep.h"

#include "hw/xbox/nv2a/shader-setup.h"

#include "zobject/zstring.h"

__attribute__((weak)) ZString *combiner_translate(const CombinerSetup *)
{
    return zstring_from_str("#version 330\n"
                            "\n"
                            "struct VertexData {\n"
                            "  float inv_w;\n"
                            "  vec4 D0;\n"
                            "  vec4 D1;\n"
                            "  vec4 B0;\n"
                            "  vec4 B1;\n"
                            "  float Fog;\n"
                            "  vec4 T0;\n"
                            "  vec4 T1;\n"
                            "  vec4 T2;\n"
                            "  vec4 T3;\n"
                            "};\n"
                            "noperspective in VertexData g_vtx;\n"
                            "#define vtx g_vtx\n"
                            "\n"
                            "out vec4 fragColor;\n"
                            "\n"
                            "void main() {\n"
                            "  fragColor = vtx.D0 / vtx.inv_w;\n"
                            "}\n");
}

__attribute__((weak)) bool vsh_emit_program(const uint32_t (*)[4], uint32_t, bool, ZString *,
                                            ZString *)
{
    return false;
}
