// Register-combiner translation: the four texture stages, the general
// combiner stages and the final combiner become one fragment shader, the
// combiner arithmetic written out as expressions.
//
// The text is assembled in four parts, in the order they end up inside
// main(): window clipping, variables (interpolants, texture fetches,
// temporaries), then the combiner code; declarations go before main().
//
// Every register is guest input.  A setup the text cannot express (the two
// reserved registers, the two reserved output mappings, the texture modes
// not emulated, a dependent lookup on a rectangle texture or on no earlier
// stage, a write to a constant or to a compound register, exclusive window
// clipping, an alpha function past "always", a dot product or multiplexer
// of a scalar and a vector, the alpha of a colour product, combiners that leave r0 undeclared) is
// logged as a guest error and translates to nothing.
#include "util/osdep.h"

#include "hw/xbox/nv2a/shader-setup.h"
#include "util/log.h"
#include "zobject/zstring.h"

#include <cstdarg>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace {

// Lets a unique_ptr drop its reference through zobject_unref, so text fragments are released on
// every return path, including those that give up on a setup.
struct ZStringUnref {
    void operator()(ZString *s) const { zobject_unref(s); }
};
using ZStringPtr = std::unique_ptr<ZString, ZStringUnref>;

// The caller owns the new string. The attribute has the compiler check literal formats against
// their arguments; a format chosen at run time, as in combiner_input_mapping, must be kept in step
// by hand.
__attribute__((format(printf, 1, 2))) ZStringPtr zfmt(const char *fmt, ...)
{
    ZString *s = zstring_new();
    va_list ap;
    va_start(ap, fmt);
    zstring_append_vprintf(s, fmt, ap);
    va_end(ap);
    return ZStringPtr(s);
}

// Borrowed pointer: valid only while s lives and is not appended to.
const char *str(const ZStringPtr &s)
{
    return zstring_get_str(s.get());
}

// Register numbers, as sources and destinations.
enum : uint32_t {
    // As a source this reads as 0.0; as a destination it means the result is dropped.
    PS_REG_ZERO = 0,
    PS_REG_C0 = 1,
    PS_REG_C1 = 2,
    PS_REG_FOG = 3,
    PS_REG_V0 = 4,
    PS_REG_V1 = 5,
    // First of four texture registers, 8 to 11; the stage number is added to it. Values 6 and 7
    // have no name here and are rejected wherever they turn up.
    PS_REG_T0 = 8,
    PS_REG_R0 = 12,
    PS_REG_R1 = 13,
    // This and the next register exist only as expressions, a sum and a product, so they can be
    // read but never written.
    PS_REG_V1R0_SUM = 14,
    PS_REG_EF_PROD = 15,
};

// Values of the five-bit mode field of a texture stage. Those without a case in
// combiner_emit_texture make the whole setup unsupported.
enum : uint32_t {
    PS_TEXTUREMODES_NONE = 0,
    PS_TEXTUREMODES_PROJECT2D = 1,
    PS_TEXTUREMODES_PROJECT3D = 2,
    PS_TEXTUREMODES_CUBEMAP = 3,
    PS_TEXTUREMODES_PASSTHRU = 4,
    PS_TEXTUREMODES_CLIPPLANE = 5,
    PS_TEXTUREMODES_BUMPENVMAP = 6,
    PS_TEXTUREMODES_BUMPENVMAP_LUM = 7,
    PS_TEXTUREMODES_DPNDNT_AR = 15,
    PS_TEXTUREMODES_DPNDNT_GB = 16,
    PS_TEXTUREMODES_DOTPRODUCT = 17,
};

// Names of the modes recognised but not emulated (8-14 and 18).
constexpr const char *unemulated_tex_mode[19] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "PS_TEXTUREMODES_BRDF",
    "PS_TEXTUREMODES_DOT_ST",
    "PS_TEXTUREMODES_DOT_ZW",
    "PS_TEXTUREMODES_DOT_RFLCT_DIFF",
    "PS_TEXTUREMODES_DOT_RFLCT_SPEC",
    "PS_TEXTUREMODES_DOT_STR_3D",
    "PS_TEXTUREMODES_DOT_STR_CUBE",
    nullptr,
    nullptr,
    nullptr,
    "PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST",
};

// Value of cur_stage while the final combiner is emitted, which names its constants c_8_0 and
// c_8_1.
constexpr uint32_t FINAL_STAGE = 8;
constexpr uint32_t MAX_WINDOW_CLIPS = 8;

// Bits of combiner_control.
constexpr uint32_t CONTROL_STAGE_COUNT = 0xFF;
// While one of these two bits is clear, the general stages share that constant of stage 0; when it
// is set, each stage reads its own.
constexpr uint32_t CONTROL_UNIQUE_C0 = 1u << 12;
constexpr uint32_t CONTROL_UNIQUE_C1 = 1u << 16;

// One decoded input byte: which register, which channel of it, and the arithmetic applied to the
// value before use.
struct CombinerInput {
    uint32_t reg;
    bool alpha; // the channel bit
    uint32_t map;
};

// In a general stage these are the factors of A x B and C x D. In the final combiner A blends
// between C and B, and D is added.
struct CombinerInputs {
    CombinerInput a, b, c, d;
};

// Where the two products and their sum go, and how they are formed. One output mapping serves all
// three results.
struct CombinerOutput {
    uint32_t ab, cd, sum; // destinations
    bool cd_dot, ab_dot, mux;
    uint32_t map;
    bool cd_blue_to_alpha, ab_blue_to_alpha;
};

// The colour and alpha halves have separate inputs and outputs and are emitted as separate
// assignments.
struct CombinerStage {
    CombinerInputs rgb_in, a_in;
    CombinerOutput rgb_out, a_out;
};

// E and F matter only through their product, register 15; G supplies the output alpha. With
// enabled false, the r0 left by the general stages is the output.
struct CombinerFinal {
    CombinerInputs abcd;
    CombinerInput e, f, g;
    bool enabled;
};

// Names used once each, in order of first use.
struct NameList {
    // A name noted once the list is full is dropped and so gets no declaration, which means this
    // limit must stay above the number of distinct names one setup can use.
    static constexpr int max_names = 32;
    char names[max_names][32];
    int count;

    // Noting a name again changes nothing, so callers note at every use and each name is still
    // declared once.
    void note(const char *name)
    {
        for (int i = 0; i < count; i++) {
            if (!strcmp(names[i], name)) {
                return;
            }
        }
        if (count < max_names) {
            snprintf(names[count++], sizeof(names[0]), "%s", name);
        }
    }
};

// Working state of one translation. It has to start zeroed: the name counts, the unsupported flag
// and the E and F pointers are all read before anything else sets them.
struct CombinerTranslation {
    CombinerSetup state;
    uint32_t num_stages;
    uint32_t flags;
    uint32_t tex_modes[SHADER_TEXTURE_STAGES];
    // The earlier stage whose result a dependent lookup reads; -1 for stage 0, which has none.
    int input_tex[SHADER_TEXTURE_STAGES];
    CombinerStage stages[SHADER_COMBINER_STAGES];
    CombinerFinal final;
    // Registers and constants met while emitting. Their declarations are written afterwards, when
    // the full set is known.
    NameList var_refs;
    NameList const_refs;
    uint32_t cur_stage;
    // The final combiner's E and F texts while it is emitted, else null.
    ZString *final_e;
    // Borrowed from locals of combiner_emit_final, which clears both pointers before those locals
    // go away.
    ZString *final_f;
    ZStringPtr decl, clip, vars, code;
    // Once set it stays set. Emission still runs on with placeholder text, and combiner_translate
    // then throws the result away.
    bool unsupported;
};

// Callers need not stop after this: the helpers return some harmless text such as 0.0 so that
// building can continue. The flag is set whether or not guest errors are being logged.
__attribute__((format(printf, 2, 3))) void combiner_unsupported(CombinerTranslation *t,
                                                                const char *fmt, ...)
{
    // The first reason is enough: the whole setup translates to nothing.
    if (t->unsupported) {
        return;
    }
    t->unsupported = true;
    if (!zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    zyva_log("nv2a: register combiners not supported: ");
    zyva_log_vprintf(fmt, ap);
    va_end(ap);
}

// Bits 0-3 are the register, bit 4 the channel, bits 5-7 the mapping. For example 0xD4 is register
// 4 (v0), alpha channel, mapping 6.
CombinerInput combiner_decode_input(uint32_t byte)
{
    return {byte & 0xF, ((byte >> 4) & 1) != 0, (byte >> 5) & 7};
}

// A sits in the top byte and D in the lowest.
CombinerInputs combiner_decode_inputs(uint32_t word)
{
    return {combiner_decode_input(word >> 24), combiner_decode_input((word >> 16) & 0xFF),
            combiner_decode_input((word >> 8) & 0xFF), combiner_decode_input(word & 0xFF)};
}

// For example 0x18C00 has 0 for both product destinations, 0xC for the sum and mapping 3: only the
// sum is stored, in r0, as (sum - 0.5) * 2.
CombinerOutput combiner_decode_output(uint32_t word)
{
    CombinerOutput o;
    o.cd = word & 0xF;
    o.ab = (word >> 4) & 0xF;
    o.sum = (word >> 8) & 0xF;
    o.cd_dot = word & (1u << 12);
    o.ab_dot = word & (1u << 13);
    o.mux = word & (1u << 14);
    o.map = (word >> 15) & 7;
    o.cd_blue_to_alpha = word & (1u << 18);
    o.ab_blue_to_alpha = word & (1u << 19);
    return o;
}

// Stage 3 reads c_3_0 when the unique bit for constant 0 is set and c_0_0 when it is clear; the
// final combiner always reads c_8_0. The names must match those looked up in shader-link.cc, or
// the uniform is never found.
ZStringPtr combiner_const_name(CombinerTranslation *t, uint32_t which)
{
    uint32_t unique = which == 0 ? CONTROL_UNIQUE_C0 : CONTROL_UNIQUE_C1;
    ZStringPtr name = (t->state.combiner_control & unique) || t->cur_stage == FINAL_STAGE
                          ? zfmt("c_%u_%u", t->cur_stage, which)
                          : zfmt("c_0_%u", which);
    t->const_refs.note(str(name));
    return name;
}

// A register's text as a source.
ZStringPtr combiner_source_name(CombinerTranslation *t, uint32_t reg)
{
    switch (reg) {
    case PS_REG_ZERO:
        return zfmt("0.0");
    case PS_REG_C0:
        return combiner_const_name(t, 0);
    case PS_REG_C1:
        return combiner_const_name(t, 1);
    case PS_REG_FOG:
        return zfmt("pFog");
    case PS_REG_V0:
        return zfmt("v0");
    case PS_REG_V1:
        return zfmt("v1");
    case PS_REG_T0:
    case PS_REG_T0 + 1:
    case PS_REG_T0 + 2:
    case PS_REG_T0 + 3:
        return zfmt("t%u", reg - PS_REG_T0);
    case PS_REG_R0:
        // Noting the name here is what gets r0 declared. Destinations come through this function
        // too, so a register that is only written is declared as well.
        t->var_refs.note("r0");
        return zfmt("r0");
    case PS_REG_R1:
        t->var_refs.note("r1");
        return zfmt("r1");
    case PS_REG_V1R0_SUM:
        t->var_refs.note("r0");
        return zfmt("(v1 + r0)");
    case PS_REG_EF_PROD:
        // Both pointers are set only after E and F themselves have been built, so this also
        // rejects an E or F that names register 15.
        if (!t->final_e || !t->final_f) {
            combiner_unsupported(t, "the E x F register outside the final combiner's A-D and G\n");
            return zfmt("0.0");
        }
        return zfmt("(%s * %s)", zstring_get_str(t->final_e), zstring_get_str(t->final_f));
    default:
        combiner_unsupported(t, "register %u\n", reg);
        return zfmt("0.0");
    }
}

// A register's text as a destination, or null for register 0 (the result
// is not stored).  Only plain variables can be written.
ZStringPtr combiner_reg_name(CombinerTranslation *t, uint32_t reg)
{
    switch (reg) {
    case PS_REG_ZERO:
        return nullptr;
    case PS_REG_FOG:
    case PS_REG_V0:
    case PS_REG_V1:
    case PS_REG_T0:
    case PS_REG_T0 + 1:
    case PS_REG_T0 + 2:
    case PS_REG_T0 + 3:
    case PS_REG_R0:
    case PS_REG_R1:
        return combiner_source_name(t, reg);
    default:
        combiner_unsupported(t, "destination register %u\n", reg);
        // Placeholder only; the setup is already marked unsupported, so this text never reaches a
        // shader.
        return zfmt("r0");
    }
}

// Takes over x. Mappings 0 and 6 leave the value as it is; the others wrap it, so mapping 2 turns
// v0.rgb into (2.0 * v0.rgb - 1.0), which takes 0..1 to -1..1.
ZStringPtr combiner_input_mapping(ZStringPtr x, uint32_t map)
{
    static constexpr const char *forms[8] = {
        "%s", "(1.0 - %s)", "(2.0 * %s - 1.0)", "(1.0 - 2.0 * %s)", "(%s - 0.5)", "(0.5 - %s)",
        "%s", "-%s",
    };
    if (map == 0 || map == 6) {
        return x;
    }
    return zfmt(forms[map], str(x));
}

ZStringPtr combiner_input_expr(CombinerTranslation *t, const CombinerInput &in, bool alpha_part)
{
    ZStringPtr x = combiner_source_name(t, in.reg);
    // A literal 0.0 is a float and takes no swizzle, so it is passed on bare. This also covers the
    // 0.0 returned for unsupported registers.
    bool zero = !strcmp(str(x), "0.0");
    // An .a in the product's text means E or F was an alpha. Two alphas multiply to a float, which
    // GLSL 3.30 does not let one swizzle, so such a product is used as it stands.
    bool swizzled_product = in.reg == PS_REG_EF_PROD && strstr(str(x), ".a");
    if (in.reg == PS_REG_EF_PROD && in.alpha && !swizzled_product) {
        // E x F of two colours is a vec3, which has no alpha.
        combiner_unsupported(t, "the alpha of an E x F product of colours\n");
    }
    if (!zero && !swizzled_product) {
        zstring_append(x.get(), in.alpha ? ".a" : alpha_part ? ".b" : ".rgb");
    }
    return combiner_input_mapping(std::move(x), in.map);
}

// Leaves x untouched, because combiner_emit_stage needs the unmapped products again for the sum.
ZStringPtr combiner_output_map(CombinerTranslation *t, const ZStringPtr &x, uint32_t map)
{
    switch (map) {
    case 0:
        return zfmt("%s", str(x));
    case 1:
        return zfmt("(%s - 0.5)", str(x));
    case 2:
        return zfmt("(%s * 2.0)", str(x));
    case 3:
        return zfmt("((%s - 0.5) * 2.0)", str(x));
    case 4:
        return zfmt("(%s * 4.0)", str(x));
    case 6:
        return zfmt("(%s / 2.0)", str(x));
    default:
        combiner_unsupported(t, "output mapping %u\n", map);
        return zfmt("%s", str(x));
    }
}

// Emits one half of a stage: both products, then their sum or multiplexer, each stored only if it
// has a destination. Called with mask "rgb" for colour and "a" for alpha.
void combiner_emit_stage(CombinerTranslation *t, const CombinerInputs &in,
                         const CombinerOutput &out, const char *write_mask, bool alpha_part)
{
    ZStringPtr a = combiner_input_expr(t, in.a, alpha_part);
    ZStringPtr b = combiner_input_expr(t, in.b, alpha_part);
    ZStringPtr c = combiner_input_expr(t, in.c, alpha_part);
    ZStringPtr d = combiner_input_expr(t, in.d, alpha_part);
    // The colour half wraps every result in vec3() so that a scalar, such as a dot product or a
    // product of two alphas, is spread over the three channels. The alpha half is scalar
    // throughout and needs no cast.
    const char *cast = alpha_part ? "" : "vec3";
    ZString *code = t->code.get();

    // GLSL takes no mixed float and vec3 in dot() or in the two arms of
    // ?:, so such a stage has no text.
    auto is_vec = [&](const CombinerInput &x) {
        return !alpha_part && x.reg != PS_REG_ZERO && !x.alpha;
    };
    // A dot product is a scalar whatever its inputs; a plain product is a vector as soon as one
    // factor is, as GLSL multiplies a float into each component of a vec3.
    bool ab_vec = !out.ab_dot && (is_vec(in.a) || is_vec(in.b));
    bool cd_vec = !out.cd_dot && (is_vec(in.c) || is_vec(in.d));
    if ((out.ab_dot && is_vec(in.a) != is_vec(in.b)) ||
        (out.cd_dot && is_vec(in.c) != is_vec(in.d))) {
        combiner_unsupported(t, "a dot product of a scalar and a vector in stage %u\n",
                             t->cur_stage);
    }
    // A plain sum needs no such check, since GLSL adds a float to each component of a vec3.
    if (out.mux && ab_vec != cd_vec) {
        combiner_unsupported(t, "a multiplexer between a scalar and a vector in stage %u\n",
                             t->cur_stage);
    }

    // Kept unmapped for the sum below, which is mapped once as a whole: with mapping 2 the stored
    // product is ab * 2.0 and the stored sum (ab + cd) * 2.0.
    ZStringPtr ab = zfmt(out.ab_dot ? "dot(%s, %s)" : "(%s * %s)", str(a), str(b));
    ZStringPtr cd = zfmt(out.cd_dot ? "dot(%s, %s)" : "(%s * %s)", str(c), str(d));
    ZStringPtr ab_mapped = combiner_output_map(t, ab, out.map);
    ZStringPtr cd_mapped = combiner_output_map(t, cd, out.map);

    ZStringPtr ab_dest = combiner_reg_name(t, out.ab);
    if (ab_dest) {
        zstring_append_printf(code, "%s.%s = %s(%s);\n", str(ab_dest), write_mask, cast,
                              str(ab_mapped));
    }
    ZStringPtr cd_dest = combiner_reg_name(t, out.cd);
    if (cd_dest) {
        zstring_append_printf(code, "%s.%s = %s(%s);\n", str(cd_dest), write_mask, cast,
                              str(cd_mapped));
    }

    // The alpha half ignores these two bits. The copy follows the store, so alpha receives the
    // blue value after mapping.
    if (!alpha_part) {
        // Copying blue to alpha needs a stored product: an expression
        // cannot be assigned to.
        if (out.ab_blue_to_alpha) {
            if (!ab_dest) {
                combiner_unsupported(t, "blue to alpha of an unstored A x B\n");
            } else {
                zstring_append_printf(code, "%s.a = %s.b;\n", str(ab_dest), str(ab_dest));
            }
        }
        if (out.cd_blue_to_alpha) {
            if (!cd_dest) {
                combiner_unsupported(t, "blue to alpha of an unstored C x D\n");
            } else {
                zstring_append_printf(code, "%s.a = %s.b;\n", str(cd_dest), str(cd_dest));
            }
        }
    }

    // The multiplexer reads r0.a without noting r0. That holds because combiner_translate rejects
    // a setup in which nothing else caused r0 to be declared.
    ZStringPtr sum = out.mux ? zfmt("((r0.a >= 0.5) ? %s : %s)", str(cd), str(ab))
                             : zfmt("(%s + %s)", str(ab), str(cd));
    ZStringPtr sum_mapped = combiner_output_map(t, sum, out.map);
    ZStringPtr sum_dest = combiner_reg_name(t, out.sum);
    if (sum_dest) {
        zstring_append_printf(code, "%s.%s = %s(%s);\n", str(sum_dest), write_mask, cast,
                              str(sum_mapped));
    }
}

// Computes D + A * B + (1 - A) * C for colour and takes alpha from G. With A = 0.25, B = 1, C = 0
// and D = 0.5 the colour is 0.75.
void combiner_emit_final(CombinerTranslation *t)
{
    const CombinerFinal &f = t->final;
    // E and F first: register 15 names their product in A-D and G.
    ZStringPtr e = combiner_input_expr(t, f.e, false);
    ZStringPtr ff = combiner_input_expr(t, f.f, false);
    // From here on register 15 can be resolved; setting these any earlier would let E or F refer
    // to their own product.
    t->final_e = e.get();
    t->final_f = ff.get();
    ZStringPtr a = combiner_input_expr(t, f.abcd.a, false);
    ZStringPtr b = combiner_input_expr(t, f.abcd.b, false);
    ZStringPtr c = combiner_input_expr(t, f.abcd.c, false);
    ZStringPtr d = combiner_input_expr(t, f.abcd.d, false);
    ZStringPtr g = combiner_input_expr(t, f.g, false);
    // The assignment below writes r0 by name instead of going through combiner_reg_name, so it has
    // to be noted by hand.
    t->var_refs.note("r0");
    // Inputs may be floats or vec3s, and vec3() accepts both, so mix() always sees three arguments
    // of one type.
    zstring_append_printf(t->code.get(), "r0.rgb = %s + mix(vec3(%s), vec3(%s), vec3(%s));\n",
                          str(d), str(c), str(b), str(a));
    // G may be a scalar or a colour; wrapping it in vec3() makes .x valid for either.
    zstring_append_printf(t->code.get(), "r0.a = vec3(%s).x;\n", str(g));
    // e and ff are freed on return, so the borrowed pointers must not outlive them.
    t->final_e = nullptr;
    t->final_f = nullptr;
}

// Discards fragments that lie in none of the rectangles. No rectangles means no test at all,
// rather than everything being discarded.
void combiner_emit_window_clip(CombinerTranslation *t)
{
    const CombinerSetup &s = t->state;
    if (s.window_clip_exclusive) {
        combiner_unsupported(t, "exclusive window clipping\n");
        return;
    }
    if (s.window_clip_count == 0) {
        return;
    }
    if (s.window_clip_count > MAX_WINDOW_CLIPS) {
        combiner_unsupported(t, "%u window clip rectangles\n", s.window_clip_count);
        return;
    }
    // The array is sized to the count in use, which is also the loop bound written below.
    zstring_append_printf(t->decl.get(), "uniform ivec4 clipRegion[%u];\n", s.window_clip_count);
    ZString *clip = t->clip.get();
    zstring_append(clip, "/*  Window-clip (Inclusive) */\n");
    zstring_append(clip, "bool clipContained = false;\n");
    zstring_append_printf(clip, "for (int i = 0; i < %u; i++) {\n", s.window_clip_count);
    // The tests run on pixel centres: with a rectangle from x = 10 to x = 20, the centres 10.5 and
    // 19.5 pass and 20.5 fails. One rectangle that contains the point is enough.
    zstring_append(clip,
                   "  bvec4 clipTest = bvec4(lessThan(gl_FragCoord.xy, clipRegion[i].xy),\n"
                   "                         greaterThan(gl_FragCoord.xy, clipRegion[i].zw));\n"
                   "  if (!any(clipTest)) {\n"
                   "    clipContained = true;\n"
                   "    break;\n"
                   "  }\n"
                   "}\n"
                   "if (!clipContained) { discard; }\n");
}

// A dependent lookup reads an earlier stage's result, fetched as a 2D
// texture.
bool combiner_dependent_ok(CombinerTranslation *t, int i, bool needs_2d)
{
    if (needs_2d && t->state.rect_tex[i]) {
        combiner_unsupported(t, "texture mode %u on a rectangle texture in stage %d\n",
                             t->tex_modes[i], i);
        return false;
    }
    // Stage results are declared in order, so only a lower-numbered one exists at this point in
    // the shader. The field can hold up to 15, and stage 0 has -1, so both ends are checked.
    if (t->input_tex[i] < 0 || t->input_tex[i] >= i) {
        combiner_unsupported(t, "texture stage %d reads stage %d\n", i, t->input_tex[i]);
        return false;
    }
    return true;
}

// Declares the stage's result t0 to t3 in the variables part. Modes that fetch a texture also set
// sampler, which leads to the sampler declaration and the alpha kill at the end.
void combiner_emit_texture(CombinerTranslation *t, int i)
{
    ZString *vars = t->vars.get();
    ZString *decl = t->decl.get();
    int n = t->input_tex[i];
    const char *sampler = nullptr;
    uint32_t mode = t->tex_modes[i];
    switch (mode) {
    case PS_TEXTUREMODES_NONE:
        zstring_append_printf(vars, "vec4 t%d = vec4(0.0); /* PS_TEXTUREMODES_NONE */\n", i);
        break;
    case PS_TEXTUREMODES_PROJECT2D:
        sampler = t->state.rect_tex[i] ? "sampler2DRect" : "sampler2D";
        // textureProj divides by the last component, so w is put third and z is left out.
        zstring_append_printf(vars, "vec4 t%d = textureProj(texSamp%d, pT%d.xyw);\n", i, i, i);
        break;
    case PS_TEXTUREMODES_PROJECT3D:
        sampler = "sampler3D";
        zstring_append_printf(vars, "vec4 t%d = textureProj(texSamp%d, pT%d.xyzw);\n", i, i, i);
        break;
    case PS_TEXTUREMODES_CUBEMAP:
        sampler = "samplerCube";
        // GLSL has no textureProj for cube samplers, so the division is written out.
        zstring_append_printf(vars, "vec4 t%d = texture(texSamp%d, pT%d.xyz / pT%d.w);\n", i, i, i,
                              i);
        break;
    case PS_TEXTUREMODES_PASSTHRU:
        zstring_append_printf(vars, "vec4 t%d = pT%d;\n", i, i);
        break;
    case PS_TEXTUREMODES_CLIPPLANE:
        zstring_append_printf(vars, "vec4 t%d = vec4(0.0); /* PS_TEXTUREMODES_CLIPPLANE */\n", i);
        for (int j = 0; j < 4; j++) {
            // Each of the four coordinates is tested on its own. With the compare flag clear, a
            // coordinate of -0.5 discards the fragment; with it set, 0.0 or more does.
            zstring_append_printf(vars, "  if(pT%d.%c %s 0.0) { discard; };\n", i, "xyzw"[j],
                                  t -> state.clip_compare[i][j] ? ">=" : "<");
        }
        break;
    case PS_TEXTUREMODES_BUMPENVMAP:
    case PS_TEXTUREMODES_BUMPENVMAP_LUM:
        if (!combiner_dependent_ok(t, i, true)) {
            return;
        }
        sampler = "sampler2D";
        if (mode == PS_TEXTUREMODES_BUMPENVMAP_LUM) {
            zstring_append_printf(decl, "uniform float bumpScale%d;\n", i);
            zstring_append_printf(decl, "uniform float bumpOffset%d;\n", i);
            zstring_append_printf(t->code.get(), "/* BUMPENVMAP_LUM for stage %d */\n", i);
            zstring_append_printf(t->code.get(),
                                  "t%d = t%d * (bumpScale%d * t%d.b + bumpOffset%d);\n", i, i, i, n,
                                  i);
        }
        zstring_append_printf(decl, "uniform mat2 bumpMat%d;\n", i);
        zstring_append_printf(vars,
                              "vec4 t%d = texture(texSamp%d, pT%d.xy + t%d.rg * "
                              "mat2(bumpMat%d[0].xy,bumpMat%d[1].yx));\n",
                              i, i, i, n, i, i);
        break;
    case PS_TEXTUREMODES_DPNDNT_AR:
    case PS_TEXTUREMODES_DPNDNT_GB:
        if (!combiner_dependent_ok(t, i, true)) {
            return;
        }
        sampler = "sampler2D";
        zstring_append_printf(vars, "vec4 t%d = texture(texSamp%d, t%d.%s);\n", i, i, n,
                              mode == PS_TEXTUREMODES_DPNDNT_AR ? "ar" : "gb");
        break;
    case PS_TEXTUREMODES_DOTPRODUCT:
        // No texture is fetched in this mode, so the stage's rectangle flag does not matter; only
        // the source stage is checked.
        if (!combiner_dependent_ok(t, i, false)) {
            return;
        }
        zstring_append_printf(vars, "vec4 t%d = vec4(dot(pT%d.xyz, t%d.rgb));\n", i, i, n);
        break;
    default:
        // The mode field can hold up to 31, past the end of the name table, so the size is checked
        // before indexing.
        if (mode < std::size(unemulated_tex_mode) && unemulated_tex_mode[mode]) {
            combiner_unsupported(t, "texture mode %s in stage %d\n", unemulated_tex_mode[mode], i);
        } else {
            combiner_unsupported(t, "Unknown ps tex mode: 0x%x\n", mode);
        }
        return;
    }
    // Still null for modes that fetch nothing. Those get neither a sampler uniform nor an alpha
    // kill.
    if (sampler) {
        zstring_append_printf(decl, "uniform %s texSamp%d;\n", sampler, i);
        if (t->state.alpha_kill[i]) {
            zstring_append_printf(vars, "if (t%d.a == 0.0) { discard; };\n", i);
        }
    }
}

void combiner_emit_alpha_test(CombinerTranslation *t)
{
    // Indexed by the alpha function. Entry 0, never pass, has no operator and is handled
    // separately; 7, always pass, has returned before the table is used.
    static constexpr const char *compare[7] = {nullptr, "<", "==", "<=", ">", "!=", ">="};
    const CombinerSetup &s = t->state;
    if (!s.alpha_test || s.alpha_func == 7) {
        return;
    }
    if (s.alpha_func > 7) {
        combiner_unsupported(t, "alpha function %u\n", s.alpha_func);
        return;
    }
    zstring_append(t->decl.get(), "uniform float alphaRef;\n");
    if (s.alpha_func == 0) {
        zstring_append(t->code.get(), "discard;\n");
    } else {
        // The operator states when a fragment passes, hence the negation. Function 4 gives !(r0.a
        // > alphaRef), so an alpha equal to the reference is discarded.
        zstring_append_printf(t->code.get(), "if (!(r0.a %s alphaRef)) discard;\n",
                              compare[s.alpha_func]);
    }
}

// Fills the four text parts. The order of calls matters: textures and combiners must be emitted
// before the declarations that depend on which names they used.
void combiner_emit_program(CombinerTranslation *t)
{
    ZString *decl = t->decl.get();
    ZString *vars = t->vars.get();
    zstring_append(decl, SHADER_VERTEX_DATA_STRUCT
                         "noperspective in VertexData g_vtx;\n"
                         "#define vtx g_vtx\n"
                         "\n"
                         "out vec4 fragColor;\n"
                         "\n"
                         "uniform vec4 fogColor;\n");

    combiner_emit_window_clip(t);

    // The inputs are noperspective, so they arrive interpolated linearly in screen space, and the
    // division by inv_w is done here for each fragment. v0 and v1 are copies because combiners may
    // write them and shader inputs are read-only.
    zstring_append(vars, "vec4 pD0 = vtx.D0 / vtx.inv_w;\n"
                         "vec4 pD1 = vtx.D1 / vtx.inv_w;\n"
                         "vec4 pB0 = vtx.B0 / vtx.inv_w;\n"
                         "vec4 pB1 = vtx.B1 / vtx.inv_w;\n"
                         "vec4 pFog = vec4(fogColor.rgb, clamp(vtx.Fog / vtx.inv_w, 0.0, 1.0));\n"
                         "vec4 pT0 = vtx.T0 / vtx.inv_w;\n"
                         "vec4 pT1 = vtx.T1 / vtx.inv_w;\n"
                         "vec4 pT2 = vtx.T2 / vtx.inv_w;\n"
                         "vec4 pT3 = vtx.T3 / vtx.inv_w;\n"
                         "\n"
                         "vec4 v0 = pD0;\n"
                         "vec4 v1 = pD1;\n");

    for (int i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        combiner_emit_texture(t, i);
    }

    for (uint32_t s = 0; s < t->num_stages; s++) {
        t->cur_stage = s;
        zstring_append_printf(t->code.get(), "// Stage %u\n", s);
        combiner_emit_stage(t, t->stages[s].rgb_in, t->stages[s].rgb_out, "rgb", false);
        combiner_emit_stage(t, t->stages[s].a_in, t->stages[s].a_out, "a", true);
    }

    if (t->final.enabled) {
        t->cur_stage = FINAL_STAGE;
        zstring_append(t->code.get(), "// Final Combiner\n");
        combiner_emit_final(t);
    }

    // These go into the variables part, which is placed ahead of the combiner code in main(), so
    // the registers are declared before use although they are only known now.
    for (int i = 0; i < t->var_refs.count; i++) {
        zstring_append_printf(vars, "vec4 %s;\n", t->var_refs.names[i]);
        if (!strcmp(t->var_refs.names[i], "r0")) {
            // r0.a has a defined value before the first stage: the alpha of texture 0, or 1.0 when
            // stage 0 has no texture. t0 is already declared above this point.
            zstring_append(vars, t->tex_modes[0] != PS_TEXTUREMODES_NONE ? "r0.a = t0.a;\n"
                                                                         : "r0.a = 1.0;\n");
        }
    }
    for (int i = 0; i < t->const_refs.count; i++) {
        zstring_append_printf(decl, "uniform vec4 %s;\n", t->const_refs.names[i]);
    }

    // Has to come last, so that it tests the r0.a left by the final combiner, or by the last
    // general stage when there is none.
    combiner_emit_alpha_test(t);
}

// True if r0 was noted at all, whether as a source or as a destination.
bool combiner_declares_r0(const CombinerTranslation *t)
{
    for (int i = 0; i < t->var_refs.count; i++) {
        if (!strcmp(t->var_refs.names[i], "r0")) {
            return true;
        }
    }
    return false;
}

} // namespace

// Returns a new string that the caller must unref, or null if the setup cannot be expressed.
ZString *combiner_translate(const CombinerSetup *setup)
{
    auto t = std::make_unique<CombinerTranslation>();
    t->state = *setup;
    t->num_stages = setup->combiner_control & CONTROL_STAGE_COUNT;
    t->flags = setup->combiner_control >> 8;
    // Must return before the decode loop below, which uses this count to index fixed-size arrays.
    if (t->num_stages > SHADER_COMBINER_STAGES) {
        combiner_unsupported(t.get(), "%u combiner stages\n", t->num_stages);
        return nullptr;
    }
    for (int i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        // Five bits per stage, stage 0 lowest: 0x21 selects mode 1 for both stage 0 and stage 1.
        t->tex_modes[i] = (setup->texture_modes >> (5 * i)) & 0x1F;
    }
    t->input_tex[0] = -1;
    // Stage 1 can only read stage 0, so it has no selector field. Stages 2 and 3 have four bits
    // each: 0x210000 makes stage 2 read stage 1 and stage 3 read stage 2.
    t->input_tex[1] = 0;
    t->input_tex[2] = (setup->texture_inputs >> 16) & 0xF;
    t->input_tex[3] = (setup->texture_inputs >> 20) & 0xF;
    for (uint32_t s = 0; s < t->num_stages; s++) {
        CombinerStage &st = t->stages[s];
        st.rgb_in = combiner_decode_inputs(setup->color_inputs[s]);
        st.a_in = combiner_decode_inputs(setup->alpha_inputs[s]);
        st.rgb_out = combiner_decode_output(setup->color_outputs[s]);
        st.a_out = combiner_decode_output(setup->alpha_outputs[s]);
    }
    // Both words zero means there is no final combiner. Only the top three bytes of the second
    // word are inputs.
    if (setup->final_abcd || setup->final_efg) {
        t->final.abcd = combiner_decode_inputs(setup->final_abcd);
        t->final.e = combiner_decode_input(setup->final_efg >> 24);
        t->final.f = combiner_decode_input((setup->final_efg >> 16) & 0xFF);
        t->final.g = combiner_decode_input((setup->final_efg >> 8) & 0xFF);
        t->final.enabled = true;
    }
    t->decl = ZStringPtr(zstring_new());
    t->clip = ZStringPtr(zstring_new());
    t->vars = ZStringPtr(zstring_new());
    t->code = ZStringPtr(zstring_new());

    combiner_emit_program(t.get());
    // The closing line of the shader reads r0, so without a declaration the text would not
    // compile.
    if (!t->unsupported && !combiner_declares_r0(t.get())) {
        combiner_unsupported(t.get(), "the combiners never write r0\n");
    }
    if (t->unsupported) {
        return nullptr;
    }

    ZString *text = zstring_from_str("#version 330\n\n");
    // Declarations must stand outside main(). Inside it, clipping comes first and the variables
    // precede the combiner code that uses them.
    zstring_append(text, str(t->decl));
    zstring_append(text, "void main() {\n");
    zstring_append(text, str(t->clip));
    zstring_append(text, str(t->vars));
    zstring_append(text, str(t->code));
    zstring_append(text, "fragColor = r0;\n}\n");
    return text;
}
