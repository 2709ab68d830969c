// Register-combiner translation: a whole fragment shader against its
// expected text, key lines for a table of texture modes, stages and final
// combiners, the setups that are refused, and glslangValidator's verdict
// on every accepted text, random setups too.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gl-program-check.h"
#include "glslang-check.h"
#include "hw/xbox/nv2a/shader-setup.h"
#include "log-capture.h"
#include "zobject/zstring.h"

namespace {

// Registers as sources and destinations.
enum Reg : uint32_t {
    // As a source this reads 0.0, or 1.0 through input mapping 1; as a destination it means that
    // the result is not stored. Numbers 6 and 7 have no enumerator because the translator refuses
    // them.
    ZERO = 0,
    // C0 and C1 are sources only. They turn into uniforms named c_<stage>_0 and c_<stage>_1, with
    // 8 as the stage number of the final combiner.
    C0 = 1,
    C1 = 2,
    FOG = 3,
    V0 = 4,
    V1 = 5,
    // T0 to T3 must stay consecutive, as the eight-stage test computes T0 + i % 4.
    T0 = 8,
    T1 = 9,
    T2 = 10,
    T3 = 11,
    R0 = 12,
    R1 = 13,
    // The sum v1 + r0, readable but refused as a destination.
    V1R0 = 14,
    // The product of the final combiner's own E and F inputs. It is refused in the general stages
    // and in E itself.
    EF = 15,
};

// An input byte: register, alpha channel, input mapping.
constexpr uint32_t in(uint32_t reg, bool alpha = false, uint32_t map = 0)
{
    // Bits 0-3 hold the register, bit 4 the alpha flag and bits 5-7 the mapping. For example,
    // in(T0, true) is 0x18 and in(V0, false, 1) is 0x24. With map at most 7 the result fits in a
    // byte, which inputs() relies on.
    return reg | (alpha ? 0x10 : 0) | (map << 5);
}

// Packs A into the highest byte and D into the lowest: inputs(in(T0), in(V0), 0, 0) is 0x08040000.
// The final combiner's E, F and G go in the same way, with the last byte left over.
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// These bits lie above the three four-bit destinations. Bits 15 to 17 are left free between them
// for the output mapping.
enum OutFlag : uint32_t {
    CD_DOT = 1u << 12,
    AB_DOT = 1u << 13,
    MUX = 1u << 14,
    CD_BLUE_TO_ALPHA = 1u << 18,
    AB_BLUE_TO_ALPHA = 1u << 19,
};

// The argument order is A x B, C x D, sum, while the word has C x D lowest. So output(R0, ZERO,
// ZERO) is 0xC0, and output(ZERO, ZERO, R0, MUX, 2) is 0xC00 + 0x4000 + 0x10000 = 0x14C00.
constexpr uint32_t output(uint32_t ab, uint32_t cd, uint32_t sum, uint32_t flags = 0,
                          uint32_t map = 0)
{
    return cd | (ab << 4) | (sum << 8) | flags | (map << 15);
}

// Five bits per stage, stage 0 lowest: modes(1, 7) is 1 + (7 << 5) = 0xE1. The largest mode that
// fits is 31.
constexpr uint32_t modes(uint32_t m0, uint32_t m1 = 0, uint32_t m2 = 0, uint32_t m3 = 0)
{
    return m0 | (m1 << 5) | (m2 << 10) | (m3 << 15);
}

// Stage 0 texture-fetched; one stage r0 = t0 * v0 in both parts; the final
// combiner passes r0 on.
CombinerSetup modulate_setup()
{
    CombinerSetup s = {};
    // The low part of combiner_control is the number of general stages. Bits 12 and 16, set in
    // later cases, give each stage its own C0 and C1.
    s.combiner_control = 1;
    s.texture_modes = modes(1);
    s.color_inputs[0] = inputs(in(T0), in(V0), in(ZERO), in(ZERO));
    s.color_outputs[0] = output(R0, ZERO, ZERO);
    s.alpha_inputs[0] = inputs(in(T0, true), in(V0, true), in(ZERO), in(ZERO));
    s.alpha_outputs[0] = output(R0, ZERO, ZERO);
    // The final colour is D + mix(C, B, A). With A, B and C at zero only D = r0 is left, and G
    // below takes the alpha from r0.
    s.final_abcd = inputs(in(ZERO), in(ZERO), in(ZERO), in(R0));
    s.final_efg = inputs(in(ZERO), in(ZERO), in(R0, true), 0);
    return s;
}

// The text begins right after the opening parenthesis so that #version is on the first line, and
// the final newline counts in the comparison. The stage-0 alpha is copied to r0.a before the
// stages because a stage may read r0.a before writing it.
const char kModulateText[] = R"(#version 330

struct VertexData {
  float inv_w;
  vec4 D0;
  vec4 D1;
  vec4 B0;
  vec4 B1;
  float Fog;
  vec4 T0;
  vec4 T1;
  vec4 T2;
  vec4 T3;
};
noperspective in VertexData g_vtx;
#define vtx g_vtx

out vec4 fragColor;

uniform vec4 fogColor;
uniform sampler2D texSamp0;
void main() {
vec4 pD0 = vtx.D0 / vtx.inv_w;
vec4 pD1 = vtx.D1 / vtx.inv_w;
vec4 pB0 = vtx.B0 / vtx.inv_w;
vec4 pB1 = vtx.B1 / vtx.inv_w;
vec4 pFog = vec4(fogColor.rgb, clamp(vtx.Fog / vtx.inv_w, 0.0, 1.0));
vec4 pT0 = vtx.T0 / vtx.inv_w;
vec4 pT1 = vtx.T1 / vtx.inv_w;
vec4 pT2 = vtx.T2 / vtx.inv_w;
vec4 pT3 = vtx.T3 / vtx.inv_w;

vec4 v0 = pD0;
vec4 v1 = pD1;
vec4 t0 = textureProj(texSamp0, pT0.xyw);
vec4 t1 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 t2 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 t3 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 r0;
r0.a = t0.a;
// Stage 0
r0.rgb = vec3((t0.rgb * v0.rgb));
r0.a = ((t0.a * v0.a));
// Final Combiner
r0.rgb = r0.rgb + mix(vec3(0.0), vec3(0.0), vec3(0.0));
r0.a = vec3(r0.a).x;
fragColor = r0;
}
)";

// The text, or "(null)".
std::string translate(const CombinerSetup &s)
{
    // A refusal comes back as null and is turned into a word no shader can equal, so that it stays
    // distinct from an empty text and reads well in a failure message.
    ZString *text = combiner_translate(&s);
    if (!text) {
        return "(null)";
    }
    std::string out = zstring_get_str(text);
    zobject_unref(text);
    return out;
}

// Matches whole lines only, leading blanks included. Thus "discard;" is found as a statement on
// its own line but not at the end of "if (!(r0.a < alphaRef)) discard;".
bool has_line(const std::string &text, const std::string &line)
{
    size_t pos = 0;
    while ((pos = text.find(line, pos)) != std::string::npos) {
        // The start and the end of the text count as line borders, just like a newline.
        bool starts = pos == 0 || text[pos - 1] == '\n';
        bool ends = pos + line.size() == text.size() || text[pos + line.size()] == '\n';
        if (starts && ends) {
            return true;
        }
        // Moves on by one character after a partial match, so a later whole line is still found.
        pos++;
    }
    return false;
}

// A vertex shader that writes what the fragment stage reads.
const char kPartnerVertex[] =
    "#version 330\n"
    "struct VertexData {\n"
    "  float inv_w;\n  vec4 D0;\n  vec4 D1;\n  vec4 B0;\n  vec4 B1;\n  float Fog;\n"
    "  vec4 T0;\n  vec4 T1;\n  vec4 T2;\n  vec4 T3;\n"
    "};\n"
    "noperspective out VertexData g_vtx;\n"
    "in vec4 v0;\n"
    "void main() {\n"
    "  g_vtx.inv_w = 1.0; g_vtx.D0 = v0; g_vtx.D1 = v0; g_vtx.B0 = v0; g_vtx.B1 = v0;\n"
    "  g_vtx.Fog = v0.x; g_vtx.T0 = v0; g_vtx.T1 = v0; g_vtx.T2 = v0; g_vtx.T3 = v0;\n"
    "  gl_Position = v0;\n"
    "}\n";

// What glslangValidator and the host's GL say of the text.
std::string judge(const std::string &text)
{
    // Gathers the complaints of both tools. One that is not available adds nothing, so the verdict
    // rests on whichever are present.
    std::string errors;
    if (glslang_available()) {
        errors += glslang_errors(text, "frag");
    }
    // This check links as well, so it needs a vertex stage whose VertexData has the same members
    // as the fragment text's.
    if (gl_program_check_available()) {
        errors += gl_program_errors(kPartnerVertex, text);
    }
    // The shader is added only when there are complaints, which keeps "" as the sign of success
    // and still shows the source in a failure.
    return errors.empty() ? "" : errors + "\n" + text;
}

void expect_compiles(const std::string &text)
{
    EXPECT_EQ(judge(text), "");
}

TEST(ShaderPshTest, ModulatingSetupGivesTheWholeShader)
{
    std::string text = translate(modulate_setup());
    // Comparing the whole text also pins the order of declarations and statements, which the
    // line-by-line cases below do not.
    EXPECT_EQ(text, kModulateText);
    expect_compiles(text);
}

struct LinesCase {
    const char *what;
    CombinerSetup setup;
    // Each must appear as a whole line, in any order; the entries of absent must not appear as
    // one.
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

// push_back stores a copy of s, so later changes leave earlier cases alone. Groups that do not
// begin by assigning s build on the previous setup on purpose.
std::vector<LinesCase> lines_cases()
{
    std::vector<LinesCase> cases;
    CombinerSetup s;

    s = modulate_setup();
    // Mapping 1 is 1 - x, so ZERO through it is the constant one. The alpha flag spreads v0.a over
    // a colour input.
    s.color_inputs[0] = inputs(in(V0, false, 1), in(ZERO, false, 1), in(V0, true, 1), in(FOG));
    s.color_outputs[0] = output(R0, R1, ZERO);
    // In the alpha part an input without the alpha flag reads the blue channel, hence v0.b in the
    // expected line.
    s.alpha_inputs[0] = inputs(in(V0, false, 1), in(ZERO, false, 1), in(ZERO), in(ZERO));
    cases.push_back({"input mappings and channels",
                     s,
                     {"r0.rgb = vec3(((1.0 - v0.rgb) * (1.0 - 0.0)));",
                      "r1.rgb = vec3(((1.0 - v0.a) * pFog.rgb));",
                      "r0.a = (((1.0 - v0.b) * (1.0 - 0.0)));", "vec4 r0;", "vec4 r1;"},
                     {}});

    s = modulate_setup();
    // Mappings 0 and 1 occur in the case above, and 6 is used for the B input below, where it
    // leaves v0.rgb unchanged.
    const uint32_t maps[] = {2, 3, 4, 5, 7};
    const char *mapped[] = {"(2.0 * v1.rgb - 1.0)", "(1.0 - 2.0 * v1.rgb)", "(v1.rgb - 0.5)",
                            "(0.5 - v1.rgb)", "-v1.rgb"};
    for (int i = 0; i < 5; i++) {
        s.color_inputs[0] = inputs(in(V1, false, maps[i]), in(V0, false, 6), in(ZERO), in(ZERO));
        cases.push_back({"input mapping",
                         s,
                         {std::string("r0.rgb = vec3((") + mapped[i] + " * v0.rgb));"},
                         {}});
    }

    s = modulate_setup();
    // Indexed by the mapping number. Entry 5 is null because that mapping is refused, and the loop
    // below leaves it out.
    const char *out_maps[] = {"",           "(%s - 0.5)", "(%s * 2.0)", "((%s - 0.5) * 2.0)",
                              "(%s * 4.0)", nullptr,      "(%s / 2.0)"};
    for (uint32_t map : {1, 2, 3, 4, 6}) {
        // A x B goes to r0 and the sum to r1, which shows that the mapping is applied to each
        // stored result separately. For map 3 they read ((AB - 0.5) * 2.0) and ((AB + CD - 0.5) *
        // 2.0).
        s.color_outputs[0] = output(R0, ZERO, R1, 0, map);
        char ab[64], sum[96];
        snprintf(ab, sizeof(ab), out_maps[map], "(t0.rgb * v0.rgb)");
        snprintf(sum, sizeof(sum), out_maps[map], "((t0.rgb * v0.rgb) + (0.0 * 0.0))");
        cases.push_back({"output mapping",
                         s,
                         {std::string("r0.rgb = vec3(") + ab + ");",
                          std::string("r1.rgb = vec3(") + sum + ");"},
                         {}});
    }

    s = modulate_setup();
    // Four stages, of which 1 and 2 are all zero and store nothing. Stage 3 must then still read
    // stage 0's constants, c_0_0 and c_0_1, as neither per-stage bit is set.
    s.combiner_control = 4;
    s.color_inputs[3] = inputs(in(C0), in(T0), in(C1), in(V0));
    s.color_outputs[3] = output(ZERO, ZERO, R0);
    // The final combiner does not share them: its constants are c_8_0 and c_8_1 even when the
    // stages all use c_0_0 and c_0_1.
    s.final_abcd = inputs(in(C0), in(C1), in(ZERO), in(R0));
    cases.push_back({"shared constants",
                     s,
                     {"// Stage 3", "r0.rgb = vec3(((c_0_0.rgb * t0.rgb) + (c_0_1.rgb * v0.rgb)));",
                      "uniform vec4 c_0_0;", "uniform vec4 c_0_1;", "uniform vec4 c_8_0;",
                      "uniform vec4 c_8_1;",
                      "r0.rgb = r0.rgb + mix(vec3(0.0), vec3(c_8_1.rgb), vec3(c_8_0.rgb));"},
                     {"uniform vec4 c_3_0;"}});
    // Bit 12 concerns C0 alone, so stage 3 changes to c_3_0 and keeps c_0_1. Bit 16, added next,
    // does the same for C1.
    s.combiner_control |= 1u << 12;
    cases.push_back({"stage constant 0",
                     s,
                     {"r0.rgb = vec3(((c_3_0.rgb * t0.rgb) + (c_0_1.rgb * v0.rgb)));",
                      "uniform vec4 c_3_0;", "uniform vec4 c_0_1;"},
                     {"uniform vec4 c_0_0;"}});
    s.combiner_control |= 1u << 16;
    cases.push_back({"stage constants", s, {"uniform vec4 c_3_1;"}, {"uniform vec4 c_0_1;"}});

    s = modulate_setup();
    s.color_inputs[0] = inputs(in(T0), in(V0), in(T0), in(V1));
    // The multiplexer replaces the sum: C x D when r0.a is at least 0.5, else A x B. The
    // blue-to-alpha flag works on the register that C x D was stored in, giving r1.a = r1.b.
    s.color_outputs[0] = output(ZERO, R1, R0, MUX | AB_DOT | CD_DOT | CD_BLUE_TO_ALPHA);
    cases.push_back(
        {"dot, mux, blue to alpha",
         s,
         {"r1.rgb = vec3(dot(t0.rgb, v1.rgb));", "r1.a = r1.b;",
          "r0.rgb = vec3(((r0.a >= 0.5) ? dot(t0.rgb, v1.rgb) : dot(t0.rgb, v0.rgb)));"},
         {}});
    // The dot flag on C x D leaves no trace here, because neither that product nor the sum is
    // stored.
    s.color_outputs[0] = output(R1, ZERO, ZERO, AB_BLUE_TO_ALPHA | CD_DOT);
    s.color_inputs[0] = inputs(in(T0), in(V0), in(T0, true), in(V1, true));
    cases.push_back(
        {"blue to alpha of A x B", s, {"r1.rgb = vec3((t0.rgb * v0.rgb));", "r1.a = r1.b;"}, {}});
    // Both operands of this dot are scalars, t0.b and v0.a, which is accepted. Only a scalar
    // paired with a vector is refused.
    s.alpha_inputs[0] = inputs(in(T0), in(V0, true), in(ZERO), in(ZERO));
    s.alpha_outputs[0] = output(ZERO, ZERO, R0, MUX | AB_DOT);
    cases.push_back(
        {"alpha mux", s, {"r0.a = (((r0.a >= 0.5) ? (0.0 * 0.0) : dot(t0.b, v0.a)));"}, {}});

    s = modulate_setup();
    s.final_abcd = inputs(in(EF), in(V1R0), in(EF, true), in(ZERO));
    // With E a scalar alpha and F a colour, the product may be read with or without the alpha
    // flag. When both are colours, as in the next case, the alpha form is refused.
    s.final_efg = inputs(in(T0, true), in(V0), in(EF), 0);
    cases.push_back({"final combiner E x F",
                     s,
                     {"r0.rgb = 0.0 + mix(vec3((t0.a * v0.rgb)), vec3((v1 + r0).rgb), "
                      "vec3((t0.a * v0.rgb)));",
                      "r0.a = vec3((t0.a * v0.rgb)).x;"},
                     {}});
    s.final_abcd = inputs(in(EF), in(V1R0), in(ZERO), in(ZERO));
    s.final_efg = inputs(in(T0), in(V0), in(EF), 0);
    cases.push_back({"final combiner E x F of colours",
                     s,
                     {"r0.rgb = 0.0 + mix(vec3(0.0), vec3((v1 + r0).rgb), "
                      "vec3((t0.rgb * v0.rgb).rgb));",
                      "r0.a = vec3((t0.rgb * v0.rgb).rgb).x;"},
                     {}});

    s = modulate_setup();
    s.texture_modes = modes(1, 15, 16, 17);
    // Bits 16 and up choose the stage that stage 2 reads, bits 20 and up the one for stage 3. Here
    // stage 2 reads t1 and stage 3 reads t2, while stage 1 reads t0.
    s.texture_inputs = (1u << 16) | (2u << 20);
    s.alpha_kill[1] = true;
    cases.push_back({"dependent lookups",
                     s,
                     {"vec4 t1 = texture(texSamp1, t0.ar);", "vec4 t2 = texture(texSamp2, t1.gb);",
                      "vec4 t3 = vec4(dot(pT3.xyz, t2.rgb));", "uniform sampler2D texSamp1;",
                      "uniform sampler2D texSamp2;", "if (t1.a == 0.0) { discard; };"},
                     {"uniform sampler2D texSamp3;"}});

    s = modulate_setup();
    // Stage 1 shifts its coordinates by t0.rg. Stage 2 does the same with t1.rg, as selected
    // below, and is also scaled by t1.b. Stages 0 and 3 cover the 3D and cube samplers.
    s.texture_modes = modes(2, 6, 7, 3);
    s.texture_inputs = 1u << 16;
    cases.push_back(
        {"bump mapping",
         s,
         {"vec4 t0 = textureProj(texSamp0, pT0.xyzw);", "uniform sampler3D texSamp0;",
          "uniform mat2 bumpMat1;", "uniform sampler2D texSamp1;",
          "vec4 t1 = texture(texSamp1, pT1.xy + t0.rg * mat2(bumpMat1[0].xy,bumpMat1[1].yx));",
          "uniform float bumpScale2;", "uniform float bumpOffset2;", "uniform mat2 bumpMat2;",
          "/* BUMPENVMAP_LUM for stage 2 */", "t2 = t2 * (bumpScale2 * t1.b + bumpOffset2);",
          "vec4 t2 = texture(texSamp2, pT2.xy + t1.rg * mat2(bumpMat2[0].xy,bumpMat2[1].yx));",
          "uniform samplerCube texSamp3;", "vec4 t3 = texture(texSamp3, pT3.xyz / pT3.w);"},
         {}});

    s = modulate_setup();
    s.texture_modes = modes(4, 5, 1, 0);
    s.rect_tex[2] = true;
    // A true entry discards on coordinates >= 0.0 and a false one on those < 0.0. Setting x and z
    // only shows both forms in one text.
    s.clip_compare[1][0] = true;
    s.clip_compare[1][2] = true;
    s.alpha_kill[0] = true; // no sampler: no alpha kill
    cases.push_back({"pass-through, clip plane, rectangle",
                     s,
                     {"vec4 t0 = pT0;", "vec4 t1 = vec4(0.0); /* PS_TEXTUREMODES_CLIPPLANE */",
                      "  if(pT1.x >= 0.0) { discard; };", "  if(pT1.y < 0.0) { discard; };",
                      "  if(pT1.z >= 0.0) { discard; };", "  if(pT1.w < 0.0) { discard; };",
                      "uniform sampler2DRect texSamp2;",
                      "vec4 t2 = textureProj(texSamp2, pT2.xyw);", "r0.a = t0.a;"},
                     {"if (t0.a == 0.0) { discard; };"}});
    // Without a stage-0 texture there is no t0.a to start from, so r0.a begins at 1.0.
    s.texture_modes = modes(0, 1);
    cases.push_back({"no stage-0 texture", s, {"r0.a = 1.0;"}, {"r0.a = t0.a;"}});

    s = modulate_setup();
    // The count becomes both the array size and the loop bound. Being inside any one rectangle is
    // enough to keep the fragment.
    s.window_clip_count = 3;
    cases.push_back({"inclusive window clip",
                     s,
                     {"uniform ivec4 clipRegion[3];", "/*  Window-clip (Inclusive) */",
                      "bool clipContained = false;", "for (int i = 0; i < 3; i++) {",
                      "  bvec4 clipTest = bvec4(lessThan(gl_FragCoord.xy, clipRegion[i].xy),",
                      "                         greaterThan(gl_FragCoord.xy, clipRegion[i].zw));",
                      "  if (!any(clipTest)) {", "    clipContained = true;", "    break;",
                      "if (!clipContained) { discard; }"},
                     {}});

    const char *compare[] = {nullptr, "<", "==", "<=", ">", "!=", ">="};
    // Function 0 discards unconditionally but still declares alphaRef, and 7 emits no test at all.
    // The others negate the comparison: function 1 keeps a fragment when r0.a < alphaRef and
    // discards it otherwise.
    for (uint32_t f = 0; f <= 7; f++) {
        s = modulate_setup();
        s.alpha_test = true;
        s.alpha_func = f;
        if (f == 0) {
            cases.push_back({"alpha never", s, {"uniform float alphaRef;", "discard;"}, {}});
        } else if (f == 7) {
            cases.push_back({"alpha always", s, {}, {"uniform float alphaRef;"}});
        } else {
            cases.push_back({"alpha function",
                             s,
                             {"uniform float alphaRef;",
                              std::string("if (!(r0.a ") + compare[f] + " alphaRef)) discard;"},
                             {}});
        }
    }
    s = modulate_setup();
    s.alpha_func = 9; // not tested: not looked at
    cases.push_back({"alpha test off", s, {}, {"uniform float alphaRef;"}});

    s = {};
    // Both final combiner words stay zero, which leaves that step out, so r0 goes to fragColor as
    // the stage wrote it.
    s.combiner_control = 1;
    s.color_inputs[0] = inputs(in(V0), in(ZERO, false, 1), in(ZERO), in(ZERO));
    s.color_outputs[0] = output(R0, ZERO, ZERO);
    cases.push_back({"no final combiner",
                     s,
                     {"// Stage 0", "r0.rgb = vec3((v0.rgb * (1.0 - 0.0)));", "fragColor = r0;"},
                     {"// Final Combiner"}});
    return cases;
}

TEST(ShaderPshTest, SetupsGiveTheirKeyLinesAndCompile)
{
    for (const LinesCase &c : lines_cases()) {
        std::string text = translate(c.setup);
        // An assertion, because looking for lines in "(null)" would only bury the refusal under
        // further failures.
        ASSERT_NE(text, "(null)") << c.what;
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(has_line(text, line)) << c.what << ": missing " << line << "\n" << text;
        }
        for (const std::string &line : c.absent) {
            EXPECT_FALSE(has_line(text, line)) << c.what << ": has " << line;
        }
        expect_compiles(text);
    }
}

TEST(ShaderPshTest, LuminanceScalingComesAfterTheFetchesAndBeforeTheStages)
{
    CombinerSetup s = modulate_setup();
    s.texture_modes = modes(1, 7);
    std::string text = translate(s);
    // t3 is the last fetch to be written, so being after it means being after all four. Stage 1's
    // scaling reads t0.b and must change t1 before any combiner stage uses it.
    size_t fetch = text.find("vec4 t3 =");
    size_t scale = text.find("t1 = t1 * (bumpScale1 * t0.b + bumpOffset1);");
    size_t stage = text.find("// Stage 0");
    // Checked first, since a missing line would give npos, which is larger than any position and
    // would satisfy the comparison with fetch.
    ASSERT_NE(scale, std::string::npos) << text;
    EXPECT_LT(fetch, scale);
    EXPECT_LT(scale, stage);
}

TEST(ShaderPshTest, UnsupportedSetupsAreRefusedAndLogged)
{
    struct Case {
        const char *what;
        CombinerSetup setup;
        // A piece of the message the refusal must log, which shows that the setup failed for the
        // intended reason and not for some other.
        const char *log;
    };
    std::vector<Case> cases;
    CombinerSetup s;
    for (uint32_t reg : {6u, 7u}) {
        s = modulate_setup();
        s.color_inputs[0] = inputs(in(reg), in(V0), in(ZERO), in(ZERO));
        cases.push_back({"source register 6/7", s, "register"});
        s = modulate_setup();
        s.alpha_outputs[0] = output(ZERO, ZERO, reg);
        cases.push_back({"destination register 6/7", s, "destination register"});
        s = modulate_setup();
        s.final_efg = inputs(in(ZERO), in(ZERO), in(reg), 0);
        cases.push_back({"final G register 6/7", s, "register"});
    }
    // Constants and computed values can be read but have no variable to assign to.
    for (uint32_t reg : {C0, C1, V1R0, EF}) {
        s = modulate_setup();
        s.color_outputs[0] = output(ZERO, reg, ZERO);
        cases.push_back({"destination that is not a variable", s, "destination register"});
    }
    s = modulate_setup();
    s.color_inputs[0] = inputs(in(EF), in(V0), in(ZERO), in(ZERO));
    cases.push_back({"E x F in a general stage", s, "outside the final"});
    s = modulate_setup();
    // E cannot read the product it is itself a factor of.
    s.final_efg = inputs(in(EF), in(V0), in(ZERO), 0);
    cases.push_back({"E x F read by E", s, "outside the final"});
    s = modulate_setup();
    s.final_efg = inputs(in(T0), in(V0), in(EF, true), 0);
    cases.push_back({"alpha of a colour E x F", s, "the alpha of an E x F product"});
    for (uint32_t map : {5u, 7u}) {
        s = modulate_setup();
        s.alpha_outputs[0] = output(R0, ZERO, ZERO, 0, map);
        cases.push_back({"output mapping 5/7", s, "output mapping"});
    }
    // These modes are recognised and logged by name. 19 and 31 below have no name and are logged
    // as a number, 31 being the most five bits can hold.
    for (uint32_t mode : {8u, 9u, 10u, 11u, 12u, 13u, 14u, 18u}) {
        s = modulate_setup();
        s.texture_modes = modes(1, mode);
        cases.push_back({"texture mode not emulated", s, "texture mode PS_TEXTUREMODES_"});
    }
    for (uint32_t mode : {19u, 31u}) {
        s = modulate_setup();
        s.texture_modes = modes(1, 0, 0, mode);
        cases.push_back({"unknown texture mode", s, "Unknown ps tex mode: 0x"});
    }
    for (uint32_t mode : {6u, 7u, 15u, 16u}) {
        s = modulate_setup();
        s.texture_modes = modes(1, mode);
        s.rect_tex[1] = true;
        cases.push_back({"dependent lookup on a rectangle", s, "rectangle texture"});
        s = modulate_setup();
        // A dependent mode reads an earlier stage's result. Stage 0 has none, hence "stage -1" in
        // the message.
        s.texture_modes = modes(mode);
        cases.push_back({"dependent lookup in stage 0", s, "reads stage -1"});
    }
    s = modulate_setup();
    s.texture_modes = modes(1, 1, 17);
    // Makes stage 2 read stage 3, whose texel is fetched only after it.
    s.texture_inputs = 3u << 16;
    cases.push_back({"stage 2 reads stage 3", s, "texture stage 2 reads stage 3"});
    s = modulate_setup();
    s.window_clip_exclusive = true;
    s.window_clip_count = 2;
    cases.push_back({"exclusive window clip", s, "exclusive window clipping"});
    // The exclusive flag alone leads to refusal, even with no rectangles to test.
    s.window_clip_count = 0;
    cases.push_back({"exclusive window clip without rectangles", s, "exclusive"});
    s = modulate_setup();
    // One more than the eight that the random test uses as its upper limit.
    s.window_clip_count = 9;
    cases.push_back({"nine window clip rectangles", s, "9 window clip"});
    s = modulate_setup();
    s.alpha_test = true;
    s.alpha_func = 8;
    cases.push_back({"alpha function 8", s, "alpha function 8"});
    s = {};
    cases.push_back({"nothing at all", s, "never write r0"});
    s = modulate_setup();
    s.combiner_control = 1;
    // With the final combiner off and the results going to r1 and t1, nothing assigns r0, the
    // register that becomes fragColor.
    s.final_abcd = s.final_efg = 0;
    s.color_outputs[0] = output(R1, ZERO, ZERO);
    s.alpha_outputs[0] = output(ZERO, ZERO, T1);
    cases.push_back({"stages that never touch r0", s, "never write r0"});
    s = modulate_setup();
    s.combiner_control = 9;
    cases.push_back({"nine stages", s, "9 combiner stages"});
    s = modulate_setup();
    // The flag copies blue to alpha within the destination of A x B, so it makes no sense when
    // that destination is ZERO.
    s.color_outputs[0] = output(ZERO, ZERO, R0, AB_BLUE_TO_ALPHA);
    cases.push_back({"blue to alpha of an unstored product", s, "unstored A x B"});
    s = modulate_setup();
    s.color_outputs[0] = output(R0, ZERO, ZERO, CD_BLUE_TO_ALPHA);
    cases.push_back({"blue to alpha of an unstored product", s, "unstored C x D"});
    s = modulate_setup();
    s.color_inputs[0] = inputs(in(T0, true), in(V0), in(ZERO), in(ZERO));
    s.color_outputs[0] = output(R0, ZERO, ZERO, AB_DOT);
    cases.push_back({"dot of a scalar and a vector", s, "dot product of a scalar"});
    // Keeps the dot flag from above. ZERO is written as the scalar 0.0 and so counts as a scalar
    // operand.
    s.color_inputs[0] = inputs(in(ZERO), in(V0), in(ZERO), in(ZERO));
    cases.push_back({"dot of zero and a vector", s, "dot product of a scalar"});
    s = modulate_setup();
    // A x B is a vec3 but v0.a * 0.0 is a float, and GLSL's ?: needs both results to be of one
    // type.
    s.color_inputs[0] = inputs(in(T0), in(V0), in(V0, true), in(ZERO));
    s.color_outputs[0] = output(ZERO, ZERO, R0, MUX);
    cases.push_back({"mux of a vector and a scalar", s, "multiplexer between"});

    for (const Case &c : cases) {
        std::string text;
        std::string log = log_under(LOG_GUEST_ERROR, [&] { text = translate(c.setup); });
        EXPECT_EQ(text, "(null)") << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        // The first newline must also be the last character, so the log is exactly one line. The
        // check before this one has already ruled out an empty log.
        EXPECT_EQ(log.find('\n'), log.size() - 1) << c.what << ": one line: " << log;
    }
    // With no log categories enabled the setup is still refused, but silently: the refusal does
    // not depend on logging.
    std::string log = log_under(0, [&] { EXPECT_EQ(translate(cases[0].setup), "(null)"); });
    EXPECT_EQ(log, "");
}

TEST(ShaderPshTest, EightStagesAndTheFinalCombiner)
{
    CombinerSetup s = modulate_setup();
    // The greatest number of stages, with both per-stage bits set, so sixteen separate stage
    // constants have to be declared.
    s.combiner_control = 8 | (1u << 12) | (1u << 16);
    s.texture_modes = modes(1, 2, 3, 4);
    for (int i = 0; i < 8; i++) {
        s.color_inputs[i] = inputs(in(R0), in(T0 + i % 4), in(C0), in(V1, false, 1));
        // Odd stages use the multiplexer and even ones the sum, with output mappings 0, 1 and 2 in
        // turn. Both products are vectors, as the multiplexer requires.
        s.color_outputs[i] = output(R1, ZERO, R0, i % 2 ? MUX : 0u, i % 3);
        s.alpha_inputs[i] = inputs(in(R0, true), in(C1, true), in(R1), in(FOG, true));
        s.alpha_outputs[i] = output(ZERO, R1, R0, i % 2 ? AB_DOT : 0u);
    }
    s.final_abcd = inputs(in(FOG, true), in(R0), in(FOG), in(V1R0));
    s.final_efg = inputs(in(R1), in(C0), in(R0, true), 0);
    std::string text = translate(s);
    ASSERT_NE(text, "(null)");
    for (int i = 0; i < 8; i++) {
        std::string n = std::to_string(i);
        EXPECT_TRUE(has_line(text, "// Stage " + n));
        EXPECT_TRUE(has_line(text, "uniform vec4 c_" + n + "_0;"));
        EXPECT_TRUE(has_line(text, "uniform vec4 c_" + n + "_1;"));
    }
    expect_compiles(text);
}

TEST(ShaderPshTest, AcceptedRandomSetupsCompile)
{
    if (!glslang_available()) {
        GTEST_SKIP() << "glslangValidator is not installed";
    }
    // A fixed seed keeps a failure repeatable. The language leaves the order of calls among
    // function arguments open, so a different compiler may build different setups from the same
    // numbers.
    std::mt19937 rng(43);
    // Registers mostly from those that work as sources and destinations.
    auto reg = [&] {
        static constexpr uint32_t regs[] = {ZERO, C0, C1, FOG, V0, V1,  T0,
                                            T1,   T2, T3, R0,  R1, V1R0};
        return regs[rng() % std::size(regs)];
    };
    auto dest = [&] {
        // r0 fills three of the twelve places, so that a quarter of the stored results go there
        // and fewer setups are refused for never writing it.
        static constexpr uint32_t regs[] = {ZERO, FOG, V0, V1, T0, T1, T2, T3, R0, R1, R0, R0};
        return regs[rng() % std::size(regs)];
    };
    // The alpha channel seldom in colour inputs, so that dot products and
    // multiplexers mostly see operands of one type.
    auto input = [&] { return in(reg(), rng() % 6 == 0, rng() % 8); };
    // Each flag of mask in one output of four.
    auto flags = [&](uint32_t mask) {
        uint32_t f = 0;
        // Walks all 32 bits and ends when the shift drops the last one, leaving zero. The
        // generator is drawn from only for bits that are in mask.
        for (uint32_t bit = 1; bit; bit <<= 1) {
            f |= (mask & bit) && rng() % 4 == 0 ? bit : 0;
        }
        return f;
    };
    int accepted = 0;
    for (int n = 0; n < 150; n++) {
        CombinerSetup s = {};
        // Zero to eight stages, and the mask 0x11000 lets bits 12 and 16 vary independently.
        s.combiner_control = (rng() % 9) | (rng() & 0x11000);
        s.texture_modes = 0;
        // Stage 0 has no earlier stage to depend on.
        static constexpr uint32_t tex_modes[] = {0, 1, 2, 3, 4, 5, 6, 7, 15, 16, 17};
        for (int i = 0; i < 4; i++) {
            // Stage 0 picks from the first six entries, modes 0 to 5, so the order of the table
            // matters: the dependent modes must stay after them.
            s.texture_modes |= tex_modes[rng() % (i == 0 ? 6 : std::size(tex_modes))] << (5 * i);
            s.rect_tex[i] = rng() % 8 == 0;
            s.alpha_kill[i] = rng() % 2;
            for (bool &b : s.clip_compare[i]) {
                b = rng() % 2;
            }
        }
        // Stage 2 reads stage 0 or 1 and stage 3 reads 0, 1 or 2, so a source is always an earlier
        // stage.
        s.texture_inputs = (rng() % 2) << 16 | (rng() % 3) << 20;
        for (int i = 0; i < 8; i++) {
            s.color_inputs[i] = inputs(input(), input(), input(), input());
            s.alpha_inputs[i] = inputs(input(), input(), input(), input());
            // 0xC7000 covers all five output flags. The alpha part below gets 0x7000, without the
            // two blue-to-alpha bits. Mappings stop at 4, as 5 and 7 are refused.
            s.color_outputs[i] = output(dest(), dest(), dest(), flags(0xC7000), rng() % 5);
            s.alpha_outputs[i] = output(dest(), dest(), dest(), flags(0x7000), rng() % 5);
        }
        // One setup in four keeps both words zero and so has no final combiner.
        if (rng() % 4) {
            // One input in five is the E x F product. E and F themselves come from input(), which
            // never yields EF, as that would be refused.
            auto final_input = [&] { return rng() % 5 ? input() : in(EF, rng() % 2, rng() % 8); };
            s.final_abcd = inputs(final_input(), final_input(), final_input(), final_input());
            s.final_efg = inputs(input(), input(), final_input(), rng() % 256);
        }
        s.alpha_test = rng() % 2;
        s.alpha_func = rng() % 8;
        s.window_clip_count = rng() % 9;
        std::string text = translate(s);
        // Refusal is a valid outcome here, as random operands may mix types or leave r0 unwritten.
        // The test only demands that an accepted text compiles.
        if (text == "(null)") {
            continue;
        }
        accepted++;
        ASSERT_EQ(judge(text), "");
    }
    RecordProperty("accepted", accepted);
    // If every setup were refused, the loop would pass without compiling anything, so at least one
    // must get through.
    EXPECT_GT(accepted, 0) << "the generator exercised nothing";
}

} // namespace
