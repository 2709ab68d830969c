// Vertex-program translation: the guest's vertex microcode (slots of 128
// bits, each pairing a multiply-add operation with an inverse/log
// operation) becomes GLSL, one block per slot, after a prelude that
// declares the register file and one macro per operation.
//
// Every slot word is guest input.  Whatever would make the text
// meaningless or uncompilable (a source select of 0, the two MAC opcodes
// without an operation, a write to a constant, a temporary or constant
// past the declared ones, a program without a final slot) makes the whole
// program unsupported: it is logged as a guest error and nothing is
// appended.
#include "util/osdep.h"

#include "hw/xbox/nv2a/shader-setup.h"
#include "util/log.h"
#include "zobject/zstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Field numbers of a slot; the rows of vsh_fields below, in order.
enum VshSlotField : uint8_t {
    FLD_ILU,
    FLD_MAC,
    FLD_CONST,
    FLD_V,
    FLD_A_NEG,
    FLD_A_SWZ_X,
    FLD_A_SWZ_Y,
    FLD_A_SWZ_Z,
    FLD_A_SWZ_W,
    FLD_A_R,
    FLD_A_MUX,
    FLD_B_NEG,
    FLD_B_SWZ_X,
    FLD_B_SWZ_Y,
    FLD_B_SWZ_Z,
    FLD_B_SWZ_W,
    FLD_B_R,
    FLD_B_MUX,
    FLD_C_NEG,
    FLD_C_SWZ_X,
    FLD_C_SWZ_Y,
    FLD_C_SWZ_Z,
    FLD_C_SWZ_W,
    FLD_C_R_HIGH,
    FLD_C_R_LOW,
    FLD_C_MUX,
    FLD_OUT_MAC_MASK,
    FLD_OUT_R,
    FLD_OUT_ILU_MASK,
    FLD_OUT_O_MASK,
    FLD_OUT_ORB,
    FLD_OUT_ADDRESS,
    FLD_OUT_MUX,
    FLD_A0X,
    FLD_FINAL,
    VSH_FIELD_COUNT,
};

struct VshFieldLayout {
    uint8_t word;
    uint8_t bit;
    uint8_t width;
};

constexpr VshFieldLayout vsh_fields[] = {
    {1, 25, 3}, {1, 21, 4}, {1, 13, 8}, {1, 9, 4},              // ILU, MAC, constant, input
    {1, 8, 1},  {1, 6, 2},  {1, 4, 2},  {1, 2, 2},  {1, 0, 2},  // A
    {2, 28, 4}, {2, 26, 2},                                     // A register, select
    {2, 25, 1}, {2, 23, 2}, {2, 21, 2}, {2, 19, 2}, {2, 17, 2}, // B
    {2, 13, 4}, {2, 11, 2},                                     // B register, select
    {2, 10, 1}, {2, 8, 2},  {2, 6, 2},  {2, 4, 2},  {2, 2, 2},  // C
    {2, 0, 2},  {3, 30, 2}, {3, 28, 2},                         // C register high, low, select
    {3, 24, 4}, {3, 20, 4}, {3, 16, 4}, {3, 12, 4}, // MAC mask, register, ILU mask, output mask
    {3, 11, 1}, {3, 3, 8},  {3, 2, 1},  {3, 1, 1},  {3, 0, 1},
};
static_assert(std::size(vsh_fields) == VSH_FIELD_COUNT);

enum VshUnit { VSH_MAC, VSH_ILU };

// Source selects.
constexpr uint32_t PARAM_R = 1;
constexpr uint32_t PARAM_V = 2;
constexpr uint32_t PARAM_C = 3;

// The temporaries the prelude declares: R0-R11 and R12, the position.
constexpr uint32_t VSH_TEMPS = 13;
// The constants the vertex shader declares ("uniform vec4 c[192];").
constexpr uint32_t VSH_CONSTANTS = 192;

constexpr uint32_t MAC_ARL = 13;

// MAC operations by opcode; null where no operation exists.
struct VshMacOp {
    const char *name;
    bool a, b, c;
};

constexpr VshMacOp mac_ops[16] = {
    {"NOP", false, false, false},   {"MOV", true, false, false},
    {"MUL", true, true, false},     {"ADD", true, false, true},
    {"MAD", true, true, true},      {"DP3", true, true, false},
    {"DPH", true, true, false},     {"DP4", true, true, false},
    {"DST", true, true, false},     {"MIN", true, true, false},
    {"MAX", true, true, false},     {"SLT", true, true, false},
    {"SGE", true, true, false},     {"ARL A0.x", true, false, false},
    {nullptr, false, false, false}, {nullptr, false, false, false},
};

constexpr const char *ilu_ops[8] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};

// RCP, RCC, RSQ, EXP and LOG read one component.
constexpr bool ilu_scalar[8] = {false, false, true, true, true, true, true, false};

constexpr const char *mask_suffix[16] = {
    ",",  ",w",  ",z",  ",zw",  ",y",  ",yw",  ",yz",  ",yzw",
    ",x", ",xw", ",xz", ",xzw", ",xy", ",xyw", ",xyz", ",xyzw",
};

// Output registers by the low four bits of the output address; null where
// the vertex shader has no such output.  A0 is an int in the prelude, so
// "A0.x" cannot take a masked vector result either.
constexpr const char *out_reg_name[16] = {
    "oPos", nullptr, nullptr, "oD0", "oD1", "oFog",  "oPts",  "oB0",
    "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr,
};

constexpr const char vsh_prelude[] = R"(
int A0 = 0;

vec4 R0 = vec4(0.0,0.0,0.0,0.0);
vec4 R1 = vec4(0.0,0.0,0.0,0.0);
vec4 R2 = vec4(0.0,0.0,0.0,0.0);
vec4 R3 = vec4(0.0,0.0,0.0,0.0);
vec4 R4 = vec4(0.0,0.0,0.0,0.0);
vec4 R5 = vec4(0.0,0.0,0.0,0.0);
vec4 R6 = vec4(0.0,0.0,0.0,0.0);
vec4 R7 = vec4(0.0,0.0,0.0,0.0);
vec4 R8 = vec4(0.0,0.0,0.0,0.0);
vec4 R9 = vec4(0.0,0.0,0.0,0.0);
vec4 R10 = vec4(0.0,0.0,0.0,0.0);
vec4 R11 = vec4(0.0,0.0,0.0,0.0);
#define R12 oPos


/* Converts the input to vec4, pads with last component */
vec4 _in(float v) { return vec4(v); }
vec4 _in(vec2 v) { return v.xyyy; }
vec4 _in(vec3 v) { return v.xyzz; }
vec4 _in(vec4 v) { return v.xyzw; }

#define INFINITY (1.0 / 0.0)

#define MOV(dest, mask, src) dest.mask = _MOV(_in(src)).mask
vec4 _MOV(vec4 src)
{
  return src;
}

#define MUL(dest, mask, src0, src1) dest.mask = _MUL(_in(src0), _in(src1)).mask
vec4 _MUL(vec4 src0, vec4 src1)
{
  return src0 * src1;
}

#define ADD(dest, mask, src0, src1) dest.mask = _ADD(_in(src0), _in(src1)).mask
vec4 _ADD(vec4 src0, vec4 src1)
{
  return src0 + src1;
}

#define MAD(dest, mask, src0, src1, src2) dest.mask = _MAD(_in(src0), _in(src1), _in(src2)).mask
vec4 _MAD(vec4 src0, vec4 src1, vec4 src2)
{
  return src0 * src1 + src2;
}

#define DP3(dest, mask, src0, src1) dest.mask = _DP3(_in(src0), _in(src1)).mask
vec4 _DP3(vec4 src0, vec4 src1)
{
  return vec4(dot(src0.xyz, src1.xyz));
}

#define DPH(dest, mask, src0, src1) dest.mask = _DPH(_in(src0), _in(src1)).mask
vec4 _DPH(vec4 src0, vec4 src1)
{
  return vec4(dot(vec4(src0.xyz, 1.0), src1));
}

#define DP4(dest, mask, src0, src1) dest.mask = _DP4(_in(src0), _in(src1)).mask
vec4 _DP4(vec4 src0, vec4 src1)
{
  return vec4(dot(src0, src1));
}

#define DST(dest, mask, src0, src1) dest.mask = _DST(_in(src0), _in(src1)).mask
vec4 _DST(vec4 src0, vec4 src1)
{
  return vec4(1.0,
              src0.y * src1.y,
              src0.z,
              src1.w);
}

#define MIN(dest, mask, src0, src1) dest.mask = _MIN(_in(src0), _in(src1)).mask
vec4 _MIN(vec4 src0, vec4 src1)
{
  return min(src0, src1);
}

#define MAX(dest, mask, src0, src1) dest.mask = _MAX(_in(src0), _in(src1)).mask
vec4 _MAX(vec4 src0, vec4 src1)
{
  return max(src0, src1);
}

#define SLT(dest, mask, src0, src1) dest.mask = _SLT(_in(src0), _in(src1)).mask
vec4 _SLT(vec4 src0, vec4 src1)
{
  return vec4(lessThan(src0, src1));
}

#define ARL(dest, src) dest = _ARL(_in(src).x)
int _ARL(float src)
{
  /* Xbox GPU does specify rounding, OpenGL doesn't; so we need a bias.
   * Example: We probably want to floor 16.99.. to 17, not 16.
   * Source of error (why we get 16.99.. instead of 17.0) is typically
   * vertex-attributes being normalized from a byte value to float:
   *   17 / 255 = 0.06666.. so is this 0.06667 (ceil) or 0.06666 (floor)?
   * Which value we get depends on the host GPU.
   * If we multiply these rounded values by 255 later, we get:
   *   17.00 (ARL result = 17) or 16.99 (ARL result = 16).
   * We assume the intend was to get 17, so we add our bias to fix it. */
  return int(floor(src + 0.001));
}

#define SGE(dest, mask, src0, src1) dest.mask = _SGE(_in(src0), _in(src1)).mask
vec4 _SGE(vec4 src0, vec4 src1)
{
  return vec4(greaterThanEqual(src0, src1));
}

#define RCP(dest, mask, src) dest.mask = _RCP(_in(src).x).mask
vec4 _RCP(float src)
{
  return vec4(1.0 / src);
}

#define RCC(dest, mask, src) dest.mask = _RCC(_in(src).x).mask
vec4 _RCC(float src)
{
  float t = 1.0 / src;
  if (t > 0.0) {
    t = clamp(t, 5.42101e-020, 1.884467e+019);
  } else {
    t = clamp(t, -1.884467e+019, -5.42101e-020);
  }
  return vec4(t);
}

#define RSQ(dest, mask, src) dest.mask = _RSQ(_in(src).x).mask
vec4 _RSQ(float src)
{
  if (src == 0.0) { return vec4(INFINITY); }
  if (isinf(src)) { return vec4(0.0); }
  return vec4(inversesqrt(abs(src)));
}

#define EXP(dest, mask, src) dest.mask = _EXP(_in(src).x).mask
vec4 _EXP(float src)
{
  return vec4(exp2(src));
}

#define LOG(dest, mask, src) dest.mask = _LOG(_in(src).x).mask
vec4 _LOG(float src)
{
  return vec4(log2(src));
}

#define LIT(dest, mask, src) dest.mask = _LIT(_in(src)).mask
vec4 _LIT(vec4 src)
{
  vec4 s = src;
  float epsilon = 1.0 / 256.0;
  s.w = clamp(s.w, -(128.0 - epsilon), 128.0 - epsilon);
  s.x = max(s.x, 0.0);
  s.y = max(s.y, 0.0);
  vec4 t = vec4(1.0, 0.0, 0.0, 1.0);
  t.y = s.x;
  t.z = (s.x > 0.0) ? exp2(s.w * log2(s.y)) : 0.0;
  return t;
}
)";

constexpr const char vsh_epilogue_clip[] =
    "  if (oPos.w == 0.0 || isinf(oPos.w)) {\n"
    "    vtx.inv_w = 1.0;\n"
    "  } else {\n"
    "    vtx.inv_w = 1.0 / oPos.w;\n"
    "  }\n"
    "  oPos.x = 2.0 * (oPos.x - surfaceSize.x * 0.5) / surfaceSize.x;\n"
    "  oPos.y = -2.0 * (oPos.y - surfaceSize.y * 0.5) / surfaceSize.y;\n";

constexpr const char vsh_epilogue_depth[] = "  if (clipRange.y != clipRange.x) {\n"
                                            "    oPos.z = (oPos.z - 0.5 * (clipRange.x + "
                                            "clipRange.y)) / (0.5 * (clipRange.y - clipRange.x));\n"
                                            "  }\n"
                                            "  if (oPos.w < 0.0) {\n"
                                            "    oPos.xyz *= oPos.w;\n"
                                            "  } else {\n"
                                            "    oPos.w = 1.0;\n"
                                            "  }\n";

__attribute__((format(printf, 1, 2))) void vsh_unsupported(const char *fmt, ...)
{
    if (!zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    zyva_log("nv2a: vertex program not supported: ");
    zyva_log_vprintf(fmt, ap);
    va_end(ap);
}

uint32_t vsh_bits(const uint32_t *slot, int word, int bit, int width)
{
    return (slot[word] >> bit) & ((1u << width) - 1);
}

uint32_t vsh_field(const uint32_t *slot, VshSlotField field)
{
    const VshFieldLayout &f = vsh_fields[field];
    return vsh_bits(slot, f.word, f.bit, f.width);
}

uint32_t vsh_const_index(uint32_t field)
{
    return field;
}

// An operand's swizzle from the four selectors starting at first_field;
// shortened forms rely on _in() padding with the last component.
void vsh_swizzle_suffix(const uint32_t *slot, VshSlotField first_field, char *out)
{
    static constexpr char letters[] = "xyzw";
    uint32_t s[4];
    for (int i = 0; i < 4; i++) {
        s[i] = vsh_field(slot, VshSlotField(first_field + i));
    }
    // A scalar ILU operation reads C's x selector only, and a MAC in the
    // same slot sees the same C.
    if (first_field == FLD_C_SWZ_X && ilu_scalar[vsh_field(slot, FLD_ILU)]) {
        s[1] = s[2] = s[3] = s[0];
    }
    if (s[0] == 0 && s[1] == 1 && s[2] == 2 && s[3] == 3) {
        out[0] = '\0';
    } else if (s[0] == s[1] && s[1] == s[2] && s[2] == s[3]) {
        snprintf(out, 8, ".%c", letters[s[0]]);
    } else if (s[1] == s[2] && s[2] == s[3]) {
        snprintf(out, 8, ".%c%c", letters[s[0]], letters[s[1]]);
    } else if (s[2] == s[3]) {
        snprintf(out, 8, ".%c%c%c", letters[s[0]], letters[s[1]], letters[s[2]]);
    } else {
        snprintf(out, 8, ".%c%c%c%c", letters[s[0]], letters[s[1]], letters[s[2]], letters[s[3]]);
    }
}

struct VshOperand {
    VshSlotField select, negate;
    uint32_t reg;
};

// Appends ", " and the operand to list; false when the slot's fields name
// nothing the shader declares.
bool vsh_input_operand(const uint32_t *slot, const VshOperand &op, ZString *list)
{
    char swizzle[8];
    vsh_swizzle_suffix(slot, VshSlotField(op.negate + 1), swizzle);
    const char *neg = vsh_field(slot, op.negate) ? "-" : "";
    uint32_t select = vsh_field(slot, op.select);
    switch (select) {
    case PARAM_R:
        if (op.reg >= VSH_TEMPS) {
            vsh_unsupported("temporary R%u is not declared\n", op.reg);
            return false;
        }
        zstring_append_printf(list, ", %sR%u%s", neg, op.reg, swizzle);
        return true;
    case PARAM_V:
        zstring_append_printf(list, ", %sv%u%s", neg, vsh_field(slot, FLD_V), swizzle);
        return true;
    case PARAM_C: {
        uint32_t index = vsh_const_index(vsh_field(slot, FLD_CONST));
        if (vsh_field(slot, FLD_A0X)) {
            zstring_append_printf(list, ", %sc[A0+%u]%s", neg, index, swizzle);
            return true;
        }
        if (index >= VSH_CONSTANTS) {
            vsh_unsupported("constant c[%u] is not declared\n", index);
            return false;
        }
        zstring_append_printf(list, ", %sc[%u]%s", neg, index, swizzle);
        return true;
    }
    default:
        vsh_unsupported("Unknown vs param: 0x%x\n", select);
        return false;
    }
}

bool vsh_emit_op(const uint32_t *slot, VshUnit unit, uint32_t mask, const char *name,
                 const char *operands, ZString *out)
{
    uint32_t reg = vsh_field(slot, FLD_OUT_R);
    // A paired slot sends the ILU's temporary result to R1 and keeps the
    // MAC from writing R1.
    if (unit == VSH_MAC && vsh_field(slot, FLD_ILU) != 0 && reg == 1) {
        mask = 0;
    }
    if (unit == VSH_ILU && vsh_field(slot, FLD_MAC) != 0) {
        reg = 1;
    }
    bool arl = unit == VSH_MAC && vsh_field(slot, FLD_MAC) == MAC_ARL;
    if (arl) {
        zstring_append_printf(out, "  ARL(A0%s);\n", operands);
    } else if (mask != 0) {
        if (reg >= VSH_TEMPS) {
            vsh_unsupported("temporary R%u is not declared\n", reg);
            return false;
        }
        zstring_append_printf(out, "  %s(R%u%s%s);\n", name, reg, mask_suffix[mask], operands);
    }

    uint32_t out_mask = vsh_field(slot, FLD_OUT_O_MASK);
    if (vsh_field(slot, FLD_OUT_MUX) != uint32_t(unit) || out_mask == 0) {
        return true;
    }
    uint32_t address = vsh_field(slot, FLD_OUT_ADDRESS);
    if (!vsh_field(slot, FLD_OUT_ORB)) {
        // Constants are uniforms here: a vertex program cannot write them.
        vsh_unsupported("write to constant c%u\n", address);
        return false;
    }
    const char *out_name = out_reg_name[address & 15];
    if (!out_name || arl) {
        vsh_unsupported("%s writes output register %u\n", name, address & 15);
        return false;
    }
    zstring_append_printf(out, "  %s(%s%s%s);\n", name, out_name, mask_suffix[out_mask], operands);
    return true;
}

bool vsh_decode_slot(const uint32_t *slot, ZString *out)
{
    const VshOperand a = {FLD_A_MUX, FLD_A_NEG, vsh_field(slot, FLD_A_R)};
    const VshOperand b = {FLD_B_MUX, FLD_B_NEG, vsh_field(slot, FLD_B_R)};
    const VshOperand c = {FLD_C_MUX, FLD_C_NEG,
                          (vsh_field(slot, FLD_C_R_HIGH) << 2) | vsh_field(slot, FLD_C_R_LOW)};
    uint32_t mac = vsh_field(slot, FLD_MAC);
    uint32_t ilu = vsh_field(slot, FLD_ILU);

    // The C operand only where an operation reads it: an unused operand's
    // fields do not matter.
    ZString *c_text = zstring_new();
    bool ok = true;
    if (mac_ops[mac].c || ilu != 0) {
        ok = vsh_input_operand(slot, c, c_text);
    }

    if (ok && mac != 0) {
        const VshMacOp &op = mac_ops[mac];
        if (!op.name) {
            vsh_unsupported("MAC opcode %u\n", mac);
            ok = false;
        } else {
            ZString *list = zstring_new();
            ok = (!op.a || vsh_input_operand(slot, a, list)) &&
                 (!op.b || vsh_input_operand(slot, b, list));
            if (ok && op.c) {
                zstring_append(list, zstring_get_str(c_text));
            }
            ok = ok && vsh_emit_op(slot, VSH_MAC, vsh_field(slot, FLD_OUT_MAC_MASK), op.name,
                                   zstring_get_str(list), out);
            zobject_unref(list);
        }
    }
    if (ok && ilu != 0) {
        ok = vsh_emit_op(slot, VSH_ILU, vsh_field(slot, FLD_OUT_ILU_MASK), ilu_ops[ilu],
                         zstring_get_str(c_text), out);
    }
    zobject_unref(c_text);
    return ok;
}

} // namespace

bool vsh_emit_program(const uint32_t (*program_slots)[4], uint32_t slot_count, bool w_buffering,
                      ZString *header, ZString *body)
{
    if (slot_count > SHADER_PROGRAM_SLOTS) {
        vsh_unsupported("%u slots\n", slot_count);
        return false;
    }
    ZString *text = zstring_new();
    bool has_final = false;
    for (uint32_t i = 0; i < slot_count && !has_final; i++) {
        const uint32_t *slot = program_slots[i];
        zstring_append_printf(text, "  /* Slot %u: 0x%08X 0x%08X 0x%08X 0x%08X */\n", i, slot[0],
                              slot[1], slot[2], slot[3]);
        if (!vsh_decode_slot(slot, text)) {
            zobject_unref(text);
            return false;
        }
        zstring_append(text, "\n");
        has_final = vsh_field(slot, FLD_FINAL);
    }
    if (!has_final) {
        vsh_unsupported("no final slot in %u slots\n", slot_count);
        zobject_unref(text);
        return false;
    }

    zstring_append(header, vsh_prelude);
    zstring_append_len(body, zstring_get_str(text), zstring_get_length(text));
    zobject_unref(text);
    zstring_append(body, vsh_epilogue_clip);
    if (w_buffering) {
        zstring_append(body, "  oPos.z = oPos.w;\n");
    }
    zstring_append(body, vsh_epilogue_depth);
    return true;
}
