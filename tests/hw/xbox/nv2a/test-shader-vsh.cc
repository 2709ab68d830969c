// Vertex-program translation: the text of hand-encoded programs line by
// line, the swizzle and pairing rules, the programs that are refused, and
// glslangValidator's verdict on every accepted text (random programs too)
// wrapped in the vertex shader around it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gl-program-check.h"
#include "glslang-check.h"
#include "hw/xbox/nv2a/shader-setup.h"
#include "log-capture.h"
#include "zobject/zstring.h"

namespace {

// Slot fields by number: word, lowest bit, width.
enum Field {
    // The values index kFields, so this list and that table must keep the same order; inserting a
    // field in one without the other shifts every later position.
    ILU = 0,
    MAC = 1,
    CONST = 2,
    V = 3,
    A_NEG = 4,
    // First of four consecutive selectors, x at 5 to w at 8. The gaps after B_SWZ and C_SWZ hold
    // their y, z and w selectors in the same way, and swizzle() relies on this.
    A_SWZ = 5,
    A_R = 9,
    A_MUX = 10,
    B_NEG = 11,
    B_SWZ = 12,
    B_R = 16,
    B_MUX = 17,
    C_NEG = 18,
    C_SWZ = 19,
    // C's temporary number straddles two words: its upper two bits end word 2 and its lower two
    // begin word 3. Register 11 is stored as 2 here and 3 in C_R_LO.
    C_R_HI = 23,
    C_R_LO = 24,
    C_MUX = 25,
    MAC_MASK = 26,
    OUT_R = 27,
    ILU_MASK = 28,
    O_MASK = 29,
    ORB = 30,
    OUT_ADDR = 31,
    OUT_MUX = 32,
    A0X = 33,
    FINAL = 34,
};

// Position of one field within a slot's four 32-bit words; bit counts from the least significant
// end.
struct FieldPos {
    int word, bit, width;
};

// Indexed by Field. No entry lies in word 0, so set() leaves that word alone. MAC, for example, is
// entry 1: word 1, bits 21 to 24.
constexpr FieldPos kFields[35] = {
    {1, 25, 3}, {1, 21, 4}, {1, 13, 8}, {1, 9, 4},  {1, 8, 1},  {1, 6, 2},  {1, 4, 2},
    {1, 2, 2},  {1, 0, 2},  {2, 28, 4}, {2, 26, 2}, {2, 25, 1}, {2, 23, 2}, {2, 21, 2},
    {2, 19, 2}, {2, 17, 2}, {2, 13, 4}, {2, 11, 2}, {2, 10, 1}, {2, 8, 2},  {2, 6, 2},
    {2, 4, 2},  {2, 2, 2},  {2, 0, 2},  {3, 30, 2}, {3, 28, 2}, {3, 24, 4}, {3, 20, 4},
    {3, 16, 4}, {3, 12, 4}, {3, 11, 1}, {3, 3, 8},  {3, 2, 1},  {3, 1, 1},  {3, 0, 1},
};

// Values of the three mux fields. Zero is left out because the translator refuses it for an
// operand that the slot's operation reads.
enum Select { SEL_R = 1, SEL_V = 2, SEL_C = 3 };
enum Mac { MAC_MOV = 1, MAC_MUL = 2, MAC_ADD = 3, MAC_MAD = 4, MAC_DP4 = 7, MAC_ARL = 13 };
enum Ilu { ILU_MOV = 1, ILU_RCP = 2, ILU_RSQ = 4, ILU_LIT = 7 };

// One instruction being built. It starts all zero, which means no MAC, no ILU and no final mark,
// and the setters return the slot so that calls can be chained. A later call overwrites what an
// earlier one stored in the same field.
struct Slot {
    uint32_t w[4] = {};

    // Clears the field before writing it, so a slot copied from another can be altered one field
    // at a time. Setting MAC to 4 uses mask 0xF << 21 and stores 0x00800000 in word 1. A value too
    // wide for its field is cut to the field's width instead of spilling into its neighbours.
    Slot &set(Field f, uint32_t v)
    {
        const FieldPos &p = kFields[f];
        uint32_t mask = ((1u << p.width) - 1) << p.bit;
        w[p.word] = (w[p.word] & ~mask) | ((v << p.bit) & mask);
        return *this;
    }
    // Takes the x selector's field and fills the three after it. Selectors are 0 for x, 1 for y, 2
    // for z and 3 for w.
    Slot &swizzle(Field first, int x, int y, int z, int ww)
    {
        return set(first, x)
            .set(Field(first + 1), y)
            .set(Field(first + 2), z)
            .set(Field(first + 3), ww);
    }
    // An operand with the identity swizzle: reg is the temporary's number,
    // or for inputs and constants the shared V or CONST field's value.
    Slot &operand(char which, Select sel, uint32_t reg)
    {
        // The letters a and b pick their own fields; any other letter is treated as c.
        Field mux = which == 'a' ? A_MUX : which == 'b' ? B_MUX : C_MUX;
        Field swz = which == 'a' ? A_SWZ : which == 'b' ? B_SWZ : C_SWZ;
        set(mux, sel);
        // Resets the swizzle, so a test that wants another one must call swizzle() after
        // operand(). The negate bit is left as it was.
        swizzle(swz, 0, 1, 2, 3);
        // A slot has one V field and one CONST field for all three operands. Two operands that
        // both select inputs therefore read the same register, the one given last; temporaries
        // have a number per operand.
        if (sel == SEL_V) {
            set(V, reg);
        } else if (sel == SEL_C) {
            set(CONST, reg);
        } else if (which == 'a') {
            set(A_R, reg);
        } else if (which == 'b') {
            set(B_R, reg);
        } else {
            set(C_R_HI, reg >> 2).set(C_R_LO, reg & 3);
        }
        return *this;
    }
    // The MAC writes output register out (e.g. 0 oPos) with mask.
    Slot &mac_output(uint32_t out, uint32_t mask)
    {
        // ORB 1 directs the write to an output register, where 0 would mean a constant, and
        // OUT_MUX 0 picks the MAC over the ILU. Mask bits run from 8 for x down to 1 for w. The
        // temporary write, MAC_MASK and OUT_R, is separate and may happen in the same slot.
        return set(OUT_MUX, 0).set(ORB, 1).set(OUT_ADDR, out).set(O_MASK, mask);
    }
};

// Result of one translation. Both strings still carry the one-letter marks that translate() seeds
// them with, so readers drop the first character.
struct Translation {
    bool ok;
    std::string header, body;
};

// Runs the translator on strings that already hold "H" and "B". The marks show that it appends to
// the caller's text instead of replacing it, and that a refused program leaves both strings as
// they were.
Translation translate(const std::vector<Slot> &slots, bool w_buffering = false)
{
    // Room for programs longer than the slots too (they are refused).
    std::vector<std::array<uint32_t, 4>> words(
        std::max(slots.size(), size_t(SHADER_PROGRAM_SLOTS)));
    // Slots beyond the given ones stay zero, and the count passed below is the real number of
    // slots, so an empty program still comes with a valid buffer.
    for (size_t i = 0; i < slots.size(); i++) {
        std::copy(slots[i].w, slots[i].w + 4, words[i].begin());
    }
    ZString *header = zstring_from_str("H");
    ZString *body = zstring_from_str("B");
    bool ok = vsh_emit_program(reinterpret_cast<const uint32_t(*)[4]>(words.data()),
                               uint32_t(slots.size()), w_buffering, header, body);
    // The text is copied into std::string members here, which has to happen before the two
    // references are dropped.
    Translation t{ok, zstring_get_str(header), zstring_get_str(body)};
    zobject_unref(header);
    zobject_unref(body);
    return t;
}

// Splits at newlines and keeps blank lines inside the text, since they separate slots. A newline
// at the very end adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The comment line expected ahead of each slot's operations, with all four words in hex, including
// word 0.
std::string slot_comment(int i, const Slot &s)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "  /* Slot %d: 0x%08X 0x%08X 0x%08X 0x%08X */", i, s.w[0], s.w[1],
             s.w[2], s.w[3]);
    return buf;
}

// The translated operation lines of a one-slot program (without the slot
// comment and the epilogue).
std::vector<std::string> op_lines(const Slot &s)
{
    Translation t = translate({s});
    EXPECT_TRUE(t.ok);
    std::vector<std::string> lines = lines_of(t.body.substr(1));
    std::vector<std::string> ops;
    // Entry 0 is the slot comment, and the blank line that closes the slot ends the loop before
    // the epilogue. A refused program has no lines at all and yields an empty list.
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); i++) {
        ops.push_back(lines[i]);
    }
    return ops;
}

// The vertex shader the generator builds around a program: its common
// declarations before the prelude, its output tail after the body.
std::string vertex_shader(const Translation &t)
{
    // The declarations have to cover each name a translated program may use: the output registers,
    // 192 constants, 16 inputs, and the uniforms read by the epilogue. The #version line must stay
    // first, as GLSL requires.
    std::string text =
        "#version 330\n\n"
        "uniform vec2 clipRange;\n"
        "uniform vec2 surfaceSize;\n\n"
        "uniform vec4 c[192];\n\n"
        "uniform vec4 fogColor;\n"
        "uniform float fogParam[2];\n\n"
        "vec4 oPos = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oD0 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oD1 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oB0 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oB1 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oPts = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oFog = vec4(1.0,0.0,0.0,1.0);\n"
        "vec4 oT0 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oT1 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oT2 = vec4(0.0,0.0,0.0,1.0);\n"
        "vec4 oT3 = vec4(0.0,0.0,0.0,1.0);\n\n"
        "struct VertexData {\n"
        "  float inv_w;\n  vec4 D0;\n  vec4 D1;\n  vec4 B0;\n  vec4 B1;\n  float Fog;\n"
        "  vec4 T0;\n  vec4 T1;\n  vec4 T2;\n  vec4 T3;\n"
        "};\n"
        "noperspective out VertexData g_vtx;\n"
        "#define vtx g_vtx\n\n";
    for (int i = 0; i < 16; i++) {
        text += "in vec4 v" + std::to_string(i) + ";\n";
    }
    text += "\n";
    // The prelude goes at global scope because it defines functions and macros, and after the
    // declarations because its macros name registers such as oPos.
    text += t.header.substr(1);
    text += "void main() {\n";
    text += t.body.substr(1);
    // This tail has to follow the body, whose epilogue sets vtx.inv_w. The varyings are scaled by
    // inv_w and interpolated without perspective, so a fragment shader gets corrected values by
    // dividing by the interpolated inv_w. oFog is overwritten here, so what a program writes to it
    // is checked for compiling but does not reach vtx.Fog.
    text += "  oFog.xyzw = vec4(1.0);\n\n"
            "  vtx.D0 = clamp(oD0, 0.0, 1.0) * vtx.inv_w;\n"
            "  vtx.D1 = clamp(oD1, 0.0, 1.0) * vtx.inv_w;\n"
            "  vtx.B0 = clamp(oB0, 0.0, 1.0) * vtx.inv_w;\n"
            "  vtx.B1 = clamp(oB1, 0.0, 1.0) * vtx.inv_w;\n"
            "  vtx.Fog = oFog.x * vtx.inv_w;\n"
            "  vtx.T0 = oT0 * vtx.inv_w;\n"
            "  vtx.T1 = oT1 * vtx.inv_w;\n"
            "  vtx.T2 = oT2 * vtx.inv_w;\n"
            "  vtx.T3 = oT3 * vtx.inv_w;\n"
            "  gl_Position = oPos;\n"
            "  gl_PointSize = oPts.x;\n\n"
            "}\n";
    return text;
}

// A fragment shader that reads the vertex stage's outputs.
const char kPartnerFragment[] =
    "#version 330\n"
    "struct VertexData {\n"
    "  float inv_w;\n  vec4 D0;\n  vec4 D1;\n  vec4 B0;\n  vec4 B1;\n  float Fog;\n"
    "  vec4 T0;\n  vec4 T1;\n  vec4 T2;\n  vec4 T3;\n"
    "};\n"
    "noperspective in VertexData g_vtx;\n"
    "out vec4 fragColor;\n"
    "void main() { fragColor = g_vtx.D0 + g_vtx.T0 * g_vtx.Fog / g_vtx.inv_w; }\n";

// What glslangValidator and the host's GL say of the wrapped program.
std::string judge(const Translation &t)
{
    // Each checker is used if it is available, and with neither the result is an empty string, the
    // same as success. On errors the whole shader text is added so that reported positions can be
    // looked up.
    std::string text = vertex_shader(t);
    std::string errors;
    if (glslang_available()) {
        errors += glslang_errors(text, "vert");
    }
    if (gl_program_check_available()) {
        errors += gl_program_errors(text, kPartnerFragment);
    }
    return errors.empty() ? "" : errors + "\n" + text;
}

void expect_compiles(const Translation &t)
{
    EXPECT_EQ(judge(t), "");
}

// A small program: a MUL into R0, a slot pairing a DP4 into oPos with an
// RCP, an ARL and a final MOV through A0.
std::vector<Slot> small_program()
{
    Slot mul;
    mul.set(MAC, MAC_MUL)
        .operand('a', SEL_V, 0)
        .operand('b', SEL_C, 4)
        .set(MAC_MASK, 0xF)
        .set(OUT_R, 0);
    // The slot's OUT_R is 3, yet the expected text has the RCP writing R1, because an ILU paired
    // with a MAC is sent there. MAC_MASK stays 0, so the DP4 writes just oPos.
    Slot paired;
    paired.set(MAC, MAC_DP4).operand('a', SEL_R, 0).operand('b', SEL_C, 5).mac_output(0, 0xF);
    paired.set(ILU, ILU_RCP)
        .operand('c', SEL_R, 0)
        .swizzle(C_SWZ, 3, 3, 3, 3)
        .set(ILU_MASK, 8)
        .set(OUT_R, 3);
    Slot arl;
    arl.set(MAC, MAC_ARL).operand('a', SEL_V, 1).swizzle(A_SWZ, 0, 0, 0, 0);
    Slot mov;
    // With A0X set the constant is addressed relative to A0, so CONST 2 prints as c[A0+2]. Output
    // 3 is oD0.
    mov.set(MAC, MAC_MOV).operand('a', SEL_C, 2).set(A0X, 1).mac_output(3, 0xF).set(FINAL, 1);
    return {mul, paired, arl, mov};
}

// Scales x and y from surface pixels to -1..1 and flips y: on a surface 640 wide, x = 640 gives 2
// * (640 - 320) / 640 = 1, while y = 0 gives 1. The test on w keeps inv_w from dividing by zero or
// becoming zero.
const char *const kEpilogueStart[] = {
    "  if (oPos.w == 0.0 || isinf(oPos.w)) {",
    "    vtx.inv_w = 1.0;",
    "  } else {",
    "    vtx.inv_w = 1.0 / oPos.w;",
    "  }",
    "  oPos.x = 2.0 * (oPos.x - surfaceSize.x * 0.5) / surfaceSize.x;",
    "  oPos.y = -2.0 * (oPos.y - surfaceSize.y * 0.5) / surfaceSize.y;",
};

// Maps z from the clip range to -1..1, so with a range of 0 to 100 a z of 100 gives 50 / 50 = 1;
// an empty range is skipped because it would divide by zero. For a negative w, multiplying xyz by
// w cancels GL's later division; otherwise w becomes 1 so that the division changes nothing.
const char *const kEpilogueEnd[] = {
    "  if (clipRange.y != clipRange.x) {",
    "    oPos.z = (oPos.z - 0.5 * (clipRange.x + clipRange.y)) / (0.5 * (clipRange.y - "
    "clipRange.x));",
    "  }",
    "  if (oPos.w < 0.0) {",
    "    oPos.xyz *= oPos.w;",
    "  } else {",
    "    oPos.w = 1.0;",
    "  }",
};

TEST(ShaderVshTest, SmallProgramTranslatesLineByLine)
{
    for (bool w_buffering : {false, true}) {
        std::vector<Slot> p = small_program();
        Translation t = translate(p, w_buffering);
        ASSERT_TRUE(t.ok);
        std::vector<std::string> expected = {
            slot_comment(0, p[0]),
            "  MUL(R0,xyzw, v0, c[4]);",
            "",
            slot_comment(1, p[1]),
            "  DP4(oPos,xyzw, R0, c[5]);",
            "  RCP(R1,x, R0.w);",
            "",
            slot_comment(2, p[2]),
            "  ARL(A0, v1.x);",
            "",
            slot_comment(3, p[3]),
            "  MOV(oD0,xyzw, c[A0+2]);",
            "",
        };
        expected.insert(expected.end(), std::begin(kEpilogueStart), std::end(kEpilogueStart));
        // W-buffering adds one line, and its place matters: z has to be replaced by w before the
        // clip range is applied to it.
        if (w_buffering) {
            expected.push_back("  oPos.z = oPos.w;");
        }
        expected.insert(expected.end(), std::begin(kEpilogueEnd), std::end(kEpilogueEnd));
        ASSERT_EQ(t.body[0], 'B') << "appends to the caller's body";
        EXPECT_EQ(lines_of(t.body.substr(1)), expected) << "w-buffering " << w_buffering;
        expect_compiles(t);
    }
}

TEST(ShaderVshTest, PreludeDeclaresTheRegisterFileAndOperations)
{
    Translation t = translate(small_program());
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.header[0], 'H') << "appends to the caller's header";
    std::vector<std::string> lines = lines_of(t.header.substr(1));
    // Stops the test before the fixed indexes below could run past a short list.
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "int A0 = 0;");
    EXPECT_EQ(lines[3], "vec4 R0 = vec4(0.0,0.0,0.0,0.0);");
    EXPECT_EQ(lines.back(), "}");
    // Spot checks, searched for anywhere in the prelude. R12 is another name for oPos, so a
    // program can read its position back. ARL adds 0.001 before flooring, so 2.9995 becomes 3 and
    // not 2.
    for (const char *line :
         {"vec4 R11 = vec4(0.0,0.0,0.0,0.0);", "#define R12 oPos",
          "#define MUL(dest, mask, src0, src1) dest.mask = _MUL(_in(src0), _in(src1)).mask",
          "#define ARL(dest, src) dest = _ARL(_in(src).x)", "  return int(floor(src + 0.001));",
          "    t = clamp(t, 5.42101e-020, 1.884467e+019);"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST(ShaderVshTest, TranslationStopsAfterTheFinalSlot)
{
    Slot first;
    first.set(MAC, MAC_MOV).operand('a', SEL_V, 0).mac_output(0, 0xF).set(FINAL, 1);
    // It has no final mark and writes oD0, a name the epilogue does not use, so any trace of oD0
    // in the body would mean that translation ran on past slot 0.
    Slot never;
    never.set(MAC, MAC_MOV).operand('a', SEL_V, 1).mac_output(3, 0xF);
    Translation t = translate({first, never, never});
    ASSERT_TRUE(t.ok);
    EXPECT_NE(t.body.find("/* Slot 0:"), std::string::npos);
    EXPECT_EQ(t.body.find("/* Slot 1:"), std::string::npos);
    EXPECT_EQ(t.body.find("oD0"), std::string::npos);
}

TEST(ShaderVshTest, SwizzlesShortenWhereTheTailRepeats)
{
    // Selectors at the end that repeat the one before them are dropped, and the identity prints no
    // suffix. So z, y, x, x becomes zyx and y four times becomes y, but x, x, y, y keeps its
    // leading pair as xxy, and w, w, w, z is printed whole.
    struct Case {
        int s[4];
        const char *operand;
    } cases[] = {
        {{0, 1, 2, 3}, "v0"},      {{1, 1, 1, 1}, "v0.y"},    {{0, 1, 1, 1}, "v0.xy"},
        {{2, 1, 0, 0}, "v0.zyx"},  {{3, 2, 1, 0}, "v0.wzyx"}, {{0, 0, 1, 1}, "v0.xxy"},
        {{3, 3, 3, 2}, "v0.wwwz"},
    };
    for (const Case &c : cases) {
        Slot s;
        s.set(MAC, MAC_MOV).operand('a', SEL_V, 0).swizzle(A_SWZ, c.s[0], c.s[1], c.s[2], c.s[3]);
        s.set(MAC_MASK, 0xF).set(OUT_R, 2).set(FINAL, 1);
        std::vector<std::string> ops = op_lines(s);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0], std::string("  MOV(R2,xyzw, ") + c.operand + ");");
    }
}

TEST(ShaderVshTest, OperandsNegateAndNameTheirRegisters)
{
    Slot s;
    // Uses the highest number of each kind: R11, v15 and c[191]. B reads the V field and C the
    // CONST field, so the two do not collide. Mask 0b1010 selects x and z.
    s.set(MAC, MAC_MAD).operand('a', SEL_R, 11).set(A_NEG, 1).operand('b', SEL_V, 15);
    s.operand('c', SEL_C, 191).set(C_NEG, 1).set(MAC_MASK, 0b1010).set(OUT_R, 12).set(FINAL, 1);
    std::vector<std::string> ops = op_lines(s);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0], "  MAD(R12,xz, -R11, v15, -c[191]);");
}

TEST(ShaderVshTest, PairedSlotSendsTheIluToR1AndKeepsTheMacOffR1)
{
    // MAC MAD writing R1 and ILU RCP with destination R3; the MAC also
    // writes oPos.
    Slot s;
    // MAC_MASK is full and OUT_R is 1, but the ILU's result takes R1 in a paired slot, so the
    // MAC's temporary write is dropped and just its oPos write is printed. C has the identity
    // swizzle, yet both units print R4.x because RCP is scalar.
    s.set(MAC, MAC_MAD).operand('a', SEL_V, 0).operand('b', SEL_C, 7).operand('c', SEL_R, 4);
    s.set(ILU, ILU_RCP).set(MAC_MASK, 0xF).set(ILU_MASK, 0xF).set(OUT_R, 1).mac_output(0, 0xF);
    s.set(FINAL, 1);
    EXPECT_EQ(op_lines(s), (std::vector<std::string>{"  MAD(oPos,xyzw, v0, c[7], R4.x);",
                                                     "  RCP(R1,xyzw, R4.x);"}));

    // Without an ILU the MAC writes its own register; without a MAC the
    // ILU does.
    Slot mac_only = s;
    // With the ILU gone, C is printed in full as R4 again, and the ILU mask still set in the slot
    // has no effect.
    mac_only.set(ILU, 0).set(O_MASK, 0);
    EXPECT_EQ(op_lines(mac_only), (std::vector<std::string>{"  MAD(R1,xyzw, v0, c[7], R4);"}));
    Slot ilu_only = s;
    ilu_only.set(MAC, 0).set(OUT_R, 3).set(O_MASK, 0);
    EXPECT_EQ(op_lines(ilu_only), (std::vector<std::string>{"  RCP(R3,xyzw, R4.x);"}));

    // The ILU's output write: field 32 names the unit.
    Slot ilu_out = s;
    // Output 5 with mask 8 is oFog.x. The ILU's operation is printed twice, once for R1 and once
    // for the output, and the MAC keeps its temporary write because OUT_R is now 2.
    ilu_out.set(OUT_MUX, 1).set(OUT_ADDR, 5).set(O_MASK, 8).set(OUT_R, 2);
    EXPECT_EQ(op_lines(ilu_out),
              (std::vector<std::string>{"  MAD(R2,xyzw, v0, c[7], R4.x);", "  RCP(R1,xyzw, R4.x);",
                                        "  RCP(oFog,x, R4.x);"}));
}

TEST(ShaderVshTest, ScalarIluReadsCsXSelectorForBothUnits)
{
    Slot s;
    // ADD takes its operands from A and C, so it shares C with the ILU. The first selector is z,
    // and RSQ being scalar narrows C to R5.z for the ADD as well.
    s.set(MAC, MAC_ADD).operand('a', SEL_V, 3).operand('c', SEL_R, 5).swizzle(C_SWZ, 2, 0, 1, 3);
    s.set(ILU, ILU_RSQ).set(MAC_MASK, 0xF).set(ILU_MASK, 1).set(OUT_R, 6).set(FINAL, 1);
    EXPECT_EQ(op_lines(s),
              (std::vector<std::string>{"  ADD(R6,xyzw, v3, R5.z);", "  RSQ(R1,w, R5.z);"}));
    // LIT reads all of C.
    s.set(ILU, ILU_LIT);
    // LIT is not scalar, so the full zxyw swizzle returns for both units.
    EXPECT_EQ(op_lines(s),
              (std::vector<std::string>{"  ADD(R6,xyzw, v3, R5.zxyw);", "  LIT(R1,w, R5.zxyw);"}));
}

TEST(ShaderVshTest, AnUnreadOperandsSourceSelectDoesNotMatter)
{
    // C's select is 0 but neither a MOV nor a missing ILU reads C.
    Slot s;
    s.set(MAC, MAC_MOV).operand('a', SEL_V, 0).mac_output(0, 0xF).set(FINAL, 1);
    EXPECT_EQ(op_lines(s), (std::vector<std::string>{"  MOV(oPos,xyzw, v0);"}));
    // A slot with neither operation is an empty block.
    Slot nop;
    nop.set(FINAL, 1);
    EXPECT_TRUE(op_lines(nop).empty());
}

TEST(ShaderVshTest, UnsupportedProgramsAreRefusedAndLogged)
{
    Slot good;
    // A valid program that the cases below alter. Its acceptance is checked at the end of the
    // test, so a refusal can be put down to the alteration.
    good.set(MAC, MAC_MUL).operand('a', SEL_V, 0).operand('b', SEL_C, 4).mac_output(0, 0xF);
    good.set(FINAL, 1);
    struct Case {
        const char *what;
        std::vector<Slot> program;
        const char *log;
    };
    Slot select0 = good;
    select0.set(B_MUX, 0);
    Slot c_select0 = good;
    // The select alone would not matter, as MUL does not read C; adding an ILU MOV makes the slot
    // read it.
    c_select0.set(ILU, ILU_MOV).set(ILU_MASK, 1).set(C_MUX, 0);
    Slot mac14 = good;
    mac14.set(MAC, 14);
    Slot mac15 = good;
    mac15.set(MAC, 15);
    Slot not_final = good;
    not_final.set(FINAL, 0);
    Slot const_write = good;
    // ORB 0 turns the output write into a write to constant 10.
    const_write.set(ORB, 0).set(OUT_ADDR, 10);
    Slot const_past = good;
    // CONST is eight bits wide and can hold numbers past the last constant, 191.
    const_past.set(CONST, 192);
    Slot temp_past = good;
    temp_past.operand('a', SEL_R, 13);
    Slot dest_past = good;
    // The mask is needed as well as the number, since a temporary that is not written would not
    // put R14 to use.
    dest_past.set(MAC_MASK, 1).set(OUT_R, 14);
    Slot unnamed_output = good;
    unnamed_output.set(OUT_ADDR, 2);
    Slot a0_output = good;
    a0_output.set(OUT_ADDR, 15);
    Slot arl_output = good;
    // Keeps the output write to register 0 that came with the valid slot, which is what ARL is
    // refused for.
    arl_output.set(MAC, MAC_ARL);
    // One slot over the limit, with a final mark in the last, so the length is the reason for
    // refusal and not a lack of a final slot.
    std::vector<Slot> too_long(SHADER_PROGRAM_SLOTS + 1, not_final);
    too_long.back() = good;
    const Case cases[] = {
        {"source select 0", {select0}, "Unknown vs param: 0x0"},
        {"C select 0 read by the ILU", {c_select0}, "Unknown vs param: 0x0"},
        {"MAC opcode 14", {mac14}, "MAC opcode 14"},
        {"MAC opcode 15", {mac15}, "MAC opcode 15"},
        {"no final slot", {not_final, not_final}, "no final slot in 2 slots"},
        {"no final slot", {not_final}, "no final slot in 1 slots"},
        {"an empty program", {}, "no final slot in 0 slots"},
        {"a constant written", {const_write}, "write to constant c10"},
        {"c[192] read", {const_past}, "constant c[192]"},
        {"R13 read", {temp_past}, "temporary R13"},
        {"R14 written", {dest_past}, "temporary R14"},
        {"output 2", {unnamed_output}, "writes output register 2"},
        {"output A0.x", {a0_output}, "writes output register 15"},
        {"ARL with an output", {arl_output}, "ARL A0.x writes output register 0"},
        {"137 slots", too_long, "137 slots"},
    };
    for (const Case &c : cases) {
        Translation t;
        // Translates while guest errors are being logged and keeps the log text, so each case can
        // check that its own reason was given.
        std::string log = log_under(LOG_GUEST_ERROR, [&] { t = translate(c.program); });
        EXPECT_FALSE(t.ok) << c.what;
        // Refusal is all or nothing. Even the two-slot program, whose fault shows only once both
        // slots have been passed, must leave no partial text.
        EXPECT_EQ(t.header, "H") << c.what << ": nothing appended";
        EXPECT_EQ(t.body, "B") << c.what << ": nothing appended";
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    }
    // Silent without the guest-error item.
    std::string log = log_under(0, [&] { EXPECT_FALSE(translate({mac14}).ok); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(translate({good}).ok);
}

TEST(ShaderVshTest, A136SlotProgramEndingInItsLastSlotTranslates)
{
    Slot mad;
    mad.set(MAC, MAC_MAD).operand('a', SEL_R, 0).operand('b', SEL_C, 9).operand('c', SEL_V, 2);
    mad.set(MAC_MASK, 0xF).set(OUT_R, 0);
    std::vector<Slot> program(SHADER_PROGRAM_SLOTS, mad);
    // The final mark sits in slot 135, the last one allowed. This slot writes both R0 and oPos,
    // because mac_output() leaves the temporary write in place.
    program.back().mac_output(0, 0xF).set(FINAL, 1);
    Translation t = translate(program);
    ASSERT_TRUE(t.ok);
    EXPECT_NE(t.body.find("/* Slot 135:"), std::string::npos);
    expect_compiles(t);
}

TEST(ShaderVshTest, AcceptedRandomProgramsCompile)
{
    // Without this check judge() could return an empty string for every program, and the test
    // would pass without compiling anything.
    if (!glslang_available()) {
        GTEST_SKIP() << "glslangValidator is not installed";
    }
    // The seed is fixed and values are taken by modulo, so a failing program comes up again on the
    // next run.
    std::mt19937 rng(43);
    int accepted = 0;
    for (int n = 0; n < 150; n++) {
        std::vector<Slot> program(1 + rng() % 4);
        for (Slot &s : program) {
            // Fills every bit first, so fields not narrowed below, such as swizzles, negates,
            // masks, the ILU opcode and the output address, stay fully random.
            for (uint32_t &w : s.w) {
                w = rng();
            }
            // Mostly selects and registers the shader declares, so that
            // most programs get through to the compiler.
            s.set(A_MUX, 1 + rng() % 3).set(B_MUX, 1 + rng() % 3).set(C_MUX, 1 + rng() % 3);
            // A and B get R0 to R12. C gets a high part of 0 to 2 with random low bits, which
            // gives R0 to R11.
            s.set(A_R, rng() % 13)
                .set(B_R, rng() % 13)
                .set(C_R_HI, rng() % 3)
                .set(OUT_R, rng() % 13);
            // ORB 1 avoids constant writes and the modulo leaves out MAC opcodes 14 and 15. FINAL
            // is cleared so that the last slot alone ends the program.
            s.set(CONST, rng() % 192).set(ORB, 1).set(MAC, rng() % 14).set(FINAL, 0);
        }
        program.back().set(FINAL, 1);
        Translation t = translate(program);
        // Refusals are still expected, for instance when the random output address names no
        // register or an ARL also writes an output, and they are not failures here.
        if (!t.ok) {
            continue;
        }
        accepted++;
        ASSERT_EQ(judge(t), "");
    }
    RecordProperty("accepted", accepted);
    // Were every program refused, the loop would check nothing and still pass.
    EXPECT_GT(accepted, 0) << "the generator exercised nothing";
}

} // namespace
