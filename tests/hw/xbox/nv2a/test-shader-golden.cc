// Whole shaders against golden texts written line for line from the
// generators' documented fragments: fixed-function vertex shaders (plain,
// every texture-coordinate generation mode with a texture matrix and
// normalised normals, each fog mode), a small vertex program (a MUL, a
// DP4 to the position paired with an RCP, an ARL and a MOV through A0)
// and a fragment shader of two
// combiner stages, the second a multiplexer, and the final combiner; each
// text also passes glslangValidator.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <cstring>
#include <string>

#include "glslang-check.h"
#include "golden-text.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "zobject/zstring.h"

namespace {

std::string take(ZString *z)
{
    std::string r = z ? std::string(zstring_get_str(z), zstring_get_length(z)) : std::string();
    zobject_unref(z);
    return r;
}

ShaderSetup plain_setup()
{
    ShaderSetup s;
    memset(&s, 0, sizeof(s));
    s.fixed_function = true;
    s.primitive = 5;
    return s;
}

struct GoldenCase {
    const char *file;
    void (*set)(ShaderSetup &);
};

void fog(ShaderSetup &s, uint32_t mode, uint32_t source)
{
    s.fog_enable = true;
    s.fog_mode = mode;
    s.fog_source = source;
}

const GoldenCase cases[] = {
    {"plain-fixed-function.vert", [](ShaderSetup &) {}},
    {"texgen-fog.vert",
     [](ShaderSetup &s) {
         s.texcoord_gen[1][2] = 1; // eye linear
         s.texcoord_gen[3][3] = 2; // object linear
         s.texcoord_gen[1][0] = 3; // sphere map
         s.texcoord_gen[2][1] = 4; // normal map
         s.texcoord_gen[0][2] = 5; // reflection map
         s.texture_matrix_on[2] = true;
         s.normalize_normals = true;
         fog(s, 5, 3);
     }},
    {"fog-linear.vert", [](ShaderSetup &s) { fog(s, 0, 0); }},
    {"fog-exp.vert", [](ShaderSetup &s) { fog(s, 1, 1); }},
    {"fog-exp2.vert", [](ShaderSetup &s) { fog(s, 3, 2); }},
    {"fog-abs-linear.vert", [](ShaderSetup &s) { fog(s, 4, 6); }},
    {"fog-abs-exp2.vert", [](ShaderSetup &s) { fog(s, 7, 0); }},
};

TEST(ShaderGoldenTest, FixedFunctionVertexShadersEqualTheirGoldenTexts)
{
    bool validator = glslang_available();
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.file);
        ShaderSetup s = plain_setup();
        c.set(s);
        std::string text = take(gen_vertex_shader(&s, 'g'));
        EXPECT_EQ(text, golden(c.file));
        if (validator) {
            EXPECT_EQ(glslang_errors(text, "vert"), "");
        }
    }
    if (!validator) {
        GTEST_SKIP() << "glslangValidator not installed: texts not compiled";
    }
}

} // namespace

namespace {

TEST(ShaderGoldenTest, MuxStageAndFinalCombinerEqualTheirGoldenText)
{
    // Stage 0: r0 = t0 * v0 in colour and alpha.  Stage 1: r0.rgb = 2 x
    // (r0.a >= 0.5 ? v1 x (1 - 0) : r0 x constant 0).  Final: fog
    // between pFog.rgb and r0 by the fog alpha, alpha from r0.
    CombinerSetup c;
    memset(&c, 0, sizeof(c));
    c.combiner_control = 2;
    c.texture_modes = 1;
    c.color_inputs[0] = 0x08040000;
    c.color_outputs[0] = 0xC0;
    c.alpha_inputs[0] = 0x18140000;
    c.alpha_outputs[0] = 0xC0;
    c.color_inputs[1] = 0x0C010520;
    c.color_outputs[1] = 0xC00 | (1u << 14) | (2u << 15);
    c.final_abcd = 0x130C0300;
    c.final_efg = 0x1C << 8;
    std::string text = take(combiner_translate(&c));
    EXPECT_EQ(text, golden("mux-final-combiner.frag"));
    if (!glslang_available()) {
        GTEST_SKIP() << "glslangValidator not installed: text not compiled";
    }
    EXPECT_EQ(glslang_errors(text, "frag"), "");
}

} // namespace

namespace {

TEST(ShaderGoldenTest, SmallVertexProgramEqualsItsGoldenText)
{
    // MUL R0 = v0 * c[4]; DP4 oPos = R0 . c[5] paired with RCP R1.x =
    // 1 / R0.w; ARL A0 = v1.x; MOV oD0 = c[A0 + 2], the final slot.
    static const uint32_t slots[4][4] = {
        {0x00000000, 0x0040801B, 0x08361800, 0x1F000000},
        {0x00000000, 0x04E0A01B, 0x04361BFC, 0x1038F800},
        {0x00000000, 0x01A00200, 0x08000000, 0x10000000},
        {0x00000000, 0x0020401B, 0x0C000000, 0x1000F81B},
    };
    ShaderSetup s;
    memset(&s, 0, sizeof(s));
    s.vertex_program = true;
    s.primitive = 5;
    memcpy(s.program_slots, slots, sizeof(slots));
    s.program_slot_count = 4;
    std::string text = take(gen_vertex_shader(&s, 'g'));
    EXPECT_EQ(text, golden("small-vertex-program.vert"));
    if (!glslang_available()) {
        GTEST_SKIP() << "glslangValidator not installed: text not compiled";
    }
    EXPECT_EQ(glslang_errors(text, "vert"), "");
}

} // namespace
