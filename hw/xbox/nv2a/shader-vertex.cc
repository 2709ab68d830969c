// The vertex shader: a common prelude, then either the fixed-function
// pipeline written out in GLSL or the translated vertex program, then fog
// and the outputs.  Every varying leaves pre-multiplied by 1/w and is
// interpolated without perspective; the fragment stage divides by the
// interpolated 1/w, which gives perspective-correct values while the
// guest's own w handling stays intact.
//
// Matrices are applied with the vector on the left (position times
// modelViewMat0), so the guest's constant layout needs no transposition.
#include "util/osdep.h"

#include "hw/xbox/nv2a/shader-program.h"

#include <cstdarg>
#include <iterator>

#include "util/log.h"
#include "zobject/zstring.h"

namespace {

// The text has to come first in the shader, because GLSL wants #version ahead of everything but
// comments and blank space. The o* globals start at defaults, so an output that neither pipeline
// writes still has a value: (0,0,0,1), or x = 1 for fog. texMat0 to texMat3 start 8 constants
// apart, and their trailing digit is filled in from the stage number when the body is generated.
constexpr const char *vertex_prelude =
    "#version 330\n"
    "\n"
    "uniform vec2 clipRange;\n"
    "uniform vec2 surfaceSize;\n"
    "\n"
    "uniform vec4 c[192];\n"
    "\n"
    "uniform vec4 fogColor;\n"
    "uniform float fogParam[2];\n"
    "\n"
    "#define fogPlane c[0x39]\n"
    "#define texMat0 mat4(c[0x44], c[0x44+1], c[0x44+2], c[0x44+3])\n"
    "#define texMat1 mat4(c[0x4c], c[0x4c+1], c[0x4c+2], c[0x4c+3])\n"
    "#define texMat2 mat4(c[0x54], c[0x54+1], c[0x54+2], c[0x54+3])\n"
    "#define texMat3 mat4(c[0x5c], c[0x5c+1], c[0x5c+2], c[0x5c+3])\n"
    "\n"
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
    "vec4 oT3 = vec4(0.0,0.0,0.0,1.0);\n"
    "\n"
    SHADER_VERTEX_DATA_STRUCT;

// Closes the main() that gen_vertex_shader opens, so it must be the last text of the body. It
// reads vtx.inv_w and oFog, which have to be set by then. Colours are clamped before scaling: with
// oD0.x = 1.5 and w = 2 the varying holds 0.5, and dividing by the interpolated 0.5 gives back
// 1.0.
constexpr const char *vertex_outputs = "\n"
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
                                       "  gl_PointSize = oPts.x;\n"
                                       "\n"
                                       "}\n";

// Added for the fixed-function pipeline only. The attribute names are plain macros, so any later
// shader text using a word such as position or normal as an identifier would be rewritten to v0 or
// v2.xyz. The matrix and plane names end in a digit that the generators paste on, so it must stay
// last. The light macros step by index: lightDiffuseColor(2) is ltctxb[13].
constexpr const char *fixed_function_declarations =
    "#define position      v0\n"
    "#define weight        v1\n"
    "#define normal        v2.xyz\n"
    "#define diffuse       v3\n"
    "#define specular      v4\n"
    "#define fogCoord      v5.x\n"
    "#define pointSize     v6\n"
    "#define backDiffuse   v7\n"
    "#define backSpecular  v8\n"
    "#define texture0      v9\n"
    "#define texture1      v10\n"
    "#define texture2      v11\n"
    "#define texture3      v12\n"
    "#define reserved1     v13\n"
    "#define reserved2     v14\n"
    "#define reserved3     v15\n"
    "\n"
    "uniform vec4 ltctxa[26];\n"
    "uniform vec4 ltctxb[52];\n"
    "uniform vec4 ltc1[20];\n"
    "\n"
    "#define projectionMat mat4(c[0x04], c[0x04+1], c[0x04+2], c[0x04+3])\n"
    "#define compositeMat mat4(c[0x00], c[0x00+1], c[0x00+2], c[0x00+3])\n"
    "\n"
    "#define texPlaneS0 c[0x40 + 0]\n"
    "#define texPlaneT0 c[0x40 + 1]\n"
    "#define texPlaneQ0 c[0x40 + 2]\n"
    "#define texPlaneR0 c[0x40 + 3]\n"
    "\n"
    "#define texPlaneS1 c[0x48 + 0]\n"
    "#define texPlaneT1 c[0x48 + 1]\n"
    "#define texPlaneQ1 c[0x48 + 2]\n"
    "#define texPlaneR1 c[0x48 + 3]\n"
    "\n"
    "#define texPlaneS2 c[0x50 + 0]\n"
    "#define texPlaneT2 c[0x50 + 1]\n"
    "#define texPlaneQ2 c[0x50 + 2]\n"
    "#define texPlaneR2 c[0x50 + 3]\n"
    "\n"
    "#define texPlaneS3 c[0x58 + 0]\n"
    "#define texPlaneT3 c[0x58 + 1]\n"
    "#define texPlaneQ3 c[0x58 + 2]\n"
    "#define texPlaneR3 c[0x58 + 3]\n"
    "\n"
    "#define modelViewMat0 mat4(c[0x08], c[0x08+1], c[0x08+2], c[0x08+3])\n"
    "#define modelViewMat1 mat4(c[0x10], c[0x10+1], c[0x10+2], c[0x10+3])\n"
    "#define modelViewMat2 mat4(c[0x18], c[0x18+1], c[0x18+2], c[0x18+3])\n"
    "#define modelViewMat3 mat4(c[0x20], c[0x20+1], c[0x20+2], c[0x20+3])\n"
    "\n"
    "#define invModelViewMat0 mat4(c[0x0c], c[0x0c+1], c[0x0c+2], c[0x0c+3])\n"
    "#define invModelViewMat1 mat4(c[0x14], c[0x14+1], c[0x14+2], c[0x14+3])\n"
    "#define invModelViewMat2 mat4(c[0x1c], c[0x1c+1], c[0x1c+2], c[0x1c+3])\n"
    "#define invModelViewMat3 mat4(c[0x24], c[0x24+1], c[0x24+2], c[0x24+3])\n"
    "\n"
    "#define eyePosition c[0x38]\n"
    "\n"
    "#define lightAmbientColor(i) ltctxb[0x00 + (i)*6].xyz\n"
    "#define lightDiffuseColor(i) ltctxb[0x01 + (i)*6].xyz\n"
    "#define lightSpecularColor(i) ltctxb[0x02 + (i)*6].xyz\n"
    "\n"
    "#define lightSpotFalloff(i) ltctxa[0x00 + (i)*2].xyz\n"
    "#define lightSpotDirection(i) ltctxa[0x01 + (i)*2]\n"
    "\n"
    "#define lightLocalRange(i) ltc1[0x04 + (i)].x\n"
    "\n"
    "#define sceneAmbientColor ltctxa[0x11].xyz\n"
    "\n"
    "uniform mat4 invViewport;\n"
    "\n";

// Compared directly with the values in texcoord_gen, so the numbers matter and not just the names.
enum TexGen : uint32_t {
    TEXGEN_DISABLE = 0,
    TEXGEN_EYE_LINEAR = 1,
    TEXGEN_OBJECT_LINEAR = 2,
    TEXGEN_SPHERE_MAP = 3,
    TEXGEN_NORMAL_MAP = 4,
    TEXGEN_REFLECTION_MAP = 5,
};

// LIGHT_SPOT must remain the highest value: gen_fixed_function_vertex rejects a type by testing
// whether it is greater.
enum LightType : uint32_t {
    LIGHT_OFF = 0,
    LIGHT_INFINITE = 1,
    LIGHT_LOCAL = 2,
    LIGHT_SPOT = 3,
};

// How tPosition and tNormal are blended. A count of 0 means matrix 0 alone, without weights;
// otherwise count matrices take part, either through a GLSL mix or as a weighted sum.
struct SkinningMode {
    bool mix;
    unsigned count;
};
// Indexed by setup->skinning, so the order is fixed: mode 1 mixes two matrices, mode 4 sums two
// with separate weights. The mix entries with 3 and 4 matrices are in the table but
// gen_skinning_code refuses them.
constexpr SkinningMode skinning_modes[] = {
    {false, 0}, {true, 2}, {true, 3}, {true, 4}, {false, 2}, {false, 3}, {false, 4},
};

// Texture coordinate generation for stage i, coordinate j.  The plane
// letters follow "STRQ" while the declarations above put the Q plane at
// base + 2 and the R plane at base + 3, as the guest's layout does.
bool gen_texgen(ZString *body, unsigned i, unsigned j, uint32_t mode)
{
    // Both letters come from j, which must be 0 to 3. For stage 1, j = 2 in eye-linear mode the
    // line becomes "oT1.z = dot(texPlaneR1, tPosition)". Eye-linear reads the skinned tPosition,
    // so the skinning code has to come earlier in the body; object-linear reads the untouched
    // attribute.
    char c = "xyzw"[j];
    char plane = "STRQ"[j];
    switch (mode) {
    case TEXGEN_DISABLE:
        zstring_append_printf(body, "oT%u.%c = texture%u.%c;\n", i, c, i, c);
        return true;
    case TEXGEN_EYE_LINEAR:
        zstring_append_printf(body, "oT%u.%c = dot(texPlane%c%u, tPosition);\n", i, c, plane, i);
        return true;
    case TEXGEN_OBJECT_LINEAR:
        zstring_append_printf(body, "oT%u.%c = dot(texPlane%c%u, position);\n", i, c, plane, i);
        return true;
    default:
        break;
    }
    // The three vector modes read a three-component vector: they have no
    // q coordinate (its text would not compile).
    bool vector_mode =
        mode == TEXGEN_SPHERE_MAP || mode == TEXGEN_NORMAL_MAP || mode == TEXGEN_REFLECTION_MAP;
    // Unknown modes and the q coordinate of a vector mode are refused together here, so the code
    // below only sees the three vector modes with j from 0 to 2.
    if (!vector_mode || j == 3) {
        shader_log_unsupported(
            "nv2a: texture coordinate generation %u for stage %u coordinate %c\n", mode, i, c);
        return false;
    }
    // Sphere mapping is accepted on stages 0 and 1, the normal and reflection modes on stages 0 to
    // 2.
    unsigned stages = mode == TEXGEN_SPHERE_MAP ? 2 : 3;
    if (i >= stages) {
        shader_log_unsupported("nv2a: texture coordinate generation %u on stage %u\n", mode, i);
        return false;
    }
    if (mode == TEXGEN_NORMAL_MAP) {
        zstring_append_printf(body, "oT%u.%c = tNormal.%c;\n", i, c, c);
        return true;
    }
    // The braces are needed because this text is emitted once per coordinate: u and r would
    // otherwise be declared again in main() for the second coordinate of a stage, and the shader
    // would not compile.
    zstring_append(body, "{\n"
                         "  vec3 u = normalize(tPosition.xyz);\n"
                         "  vec3 r = reflect(u, tNormal);\n");
    if (mode == TEXGEN_SPHERE_MAP) {
        // Scales the reflection vector into texture range. For r = (0,0,1) the length is 2, invM
        // is 0.25, and x and y both land on 0.5, the middle of the map.
        zstring_append(body, "  float invM = 1.0 / (2.0 * length(r + vec3(0.0, 0.0, 1.0)));\n");
        zstring_append_printf(body, "  oT%u.%c = r.%c * invM + 0.5;\n", i, c, c);
    } else {
        zstring_append_printf(body, "  oT%u.%c = r.%c;\n", i, c, c);
    }
    zstring_append(body, "}\n");
    return true;
}

// Appends the light's uniforms to the header and its arithmetic to the body, in a block of its own
// so that names like attenuation can repeat for the next light. The block adds to oD0 and oD1, so
// the caller must initialise both first. Type must be infinite, local or spot: anything that is
// not local or spot is treated as infinite.
void gen_light(ZString *header, ZString *body, unsigned i, uint32_t type)
{
    zstring_append_printf(body, "/* Light %u */ {\n", i);
    if (type == LIGHT_LOCAL || type == LIGHT_SPOT) {
        // A spot light is drawn as a local light: the cone is not modelled.
        zstring_append_printf(header,
                              "uniform vec3 lightLocalPosition%u;\n"
                              "uniform vec3 lightLocalAttenuation%u;\n",
                              i, i);
        // Attenuation is the reciprocal of a quadratic in the distance: with coefficients (1, 0.5,
        // 0) and d = 2 it is 1 / (1 + 1) = 0.5. d has to be taken before VP is normalised, since
        // the length is 1 afterwards.
        zstring_append_printf(
            body,
            "  vec3 VP = lightLocalPosition%u - tPosition.xyz/tPosition.w;\n"
            "  float d = length(VP);\n"
            "  VP = normalize(VP);\n"
            "  float attenuation = 1.0 / (lightLocalAttenuation%u.x\n"
            "                               + lightLocalAttenuation%u.y * d\n"
            "                               + lightLocalAttenuation%u.z * d * d);\n"
            "  vec3 halfVector = normalize(VP + eyePosition.xyz / eyePosition.w);\n"
            "  float nDotVP = max(0.0, dot(tNormal, VP));\n"
            "  float nDotHV = max(0.0, dot(tNormal, halfVector));\n",
            i, i, i, i);
    } else {
        // An infinite light has no position, so its attenuation is fixed at 1.0. The direction is
        // normalised in the shader, while the half vector is used at the length the uniform has.
        zstring_append_printf(header,
                              "uniform vec3 lightInfiniteHalfVector%u;\n"
                              "uniform vec3 lightInfiniteDirection%u;\n",
                              i, i);
        zstring_append_printf(
            body,
            "  float attenuation = 1.0;\n"
            "  float nDotVP = max(0.0, dot(tNormal, normalize(vec3(lightInfiniteDirection%u))));\n"
            "  float nDotHV = max(0.0, dot(tNormal, vec3(lightInfiniteHalfVector%u)));\n",
            i, i);
    }
    // Relies on attenuation, nDotVP and nDotHV, which both branches above declare. Only .xyz is
    // added to, so the alpha values set before the first light survive.
    zstring_append_printf(body,
                          "  float pf;\n"
                          "  if (nDotVP == 0.0) {\n"
                          "    pf = 0.0;\n"
                          "  } else {\n"
                          "    pf = pow(nDotHV, /* specular(l, m, n, l1, m1, n1) */ 0.001);\n"
                          "  }\n"
                          "  vec3 lightAmbient = lightAmbientColor(%u) * attenuation;\n"
                          "  vec3 lightDiffuse = lightDiffuseColor(%u) * attenuation * nDotVP;\n"
                          "  vec3 lightSpecular = lightSpecularColor(%u) * pf;\n"
                          "  oD0.xyz += lightAmbient;\n"
                          "  oD0.xyz += diffuse.xyz * lightDiffuse;\n"
                          "  oD1.xyz += specular.xyz * lightSpecular;\n"
                          "}\n",
                          i, i, i);
}

// Declares fogDistance for gen_fog_factor to use later. Sources 1 to 3 measure tPosition, so this
// must run before the unskinned path overwrites it with the raw position.
bool gen_fog_distance(ZString *body, uint32_t source)
{
    switch (source) {
    case 0:
        zstring_append(body, "  float fogDistance = clamp(specular.a, 0.0, 1.0);\n");
        return true;
    case 1:
        zstring_append(body, "  float fogDistance = length(tPosition.xyz);\n");
        return true;
    case 2:
    case 3:
        zstring_append(body,
                       "  float fogDistance = dot(fogPlane.xyz, tPosition.xyz) + fogPlane.w;\n");
        // Source 3 is source 2 without the sign: a plane distance of -5 becomes 5.
        if (source == 3) {
            zstring_append(body, "  fogDistance = abs(fogDistance);\n");
        }
        return true;
    case 6:
        zstring_append(body, "  float fogDistance = fogCoord;\n");
        return true;
    default:
        shader_log_unsupported("nv2a: fog source %u\n", source);
        return false;
    }
}

// Turns fogDistance, which must already be declared in the body, into oFog. Modes 4, 5 and 7 use
// the formulas of 0, 1 and 3 and then take the absolute value; 2, 6 and anything above 7 are
// refused.
bool gen_fog_factor(ZString *body, uint32_t mode)
{
    switch (mode) {
    case 0:
    case 4:
        // With fogParam = (2.0, -0.1) and a distance of 5 this gives 2.0 - 0.5 - 1.0 = 0.5.
        zstring_append(body, "  float fogFactor = fogParam[0] + fogDistance * fogParam[1];\n"
                             "  fogFactor -= 1.0;\n");
        break;
    case 1:
    case 5:
        // With fogParam = (1.5, -0.0625) and a distance of 1 the exponent is -1, so the factor is
        // 1.5 + 0.5 - 1.5 = 0.5.
        zstring_append(body,
                       "  float fogFactor = fogParam[0] + exp2(fogDistance * fogParam[1] * 16.0);\n"
                       "  fogFactor -= 1.5;\n");
        break;
    case 3:
    case 7:
        // Distance and parameter are both squared: fogParam = (1.5, 0.25) at distance 1 gives
        // exp2(-2), a factor of 0.25.
        zstring_append(body, "  float fogFactor = fogParam[0] + exp2(-fogDistance * fogDistance * "
                             "fogParam[1] * fogParam[1] * 32.0);\n"
                             "  fogFactor -= 1.5;\n");
        break;
    default:
        shader_log_unsupported("nv2a: fog mode %u\n", mode);
        return false;
    }
    if (mode >= 4) {
        zstring_append(body, "  fogFactor = abs(fogFactor);\n");
    }
    zstring_append(body, "  oFog.xyzw = vec4(fogFactor);\n");
    return true;
}

} // namespace

// Only reports, and only when guest-error logging is on. The caller still has to return false
// itself to abandon the shader.
void shader_log_unsupported(const char *fmt, ...)
{
    if (!zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    zyva_log_vprintf(fmt, ap);
    va_end(ap);
}

// Declares output and fills it from input times the numbered matrices. The declaration sits at the
// top level of main(), so an output name can be used once per shader. On false, part of the text
// may already be in body, and the caller has to discard it.
bool gen_skinning_code(ZString *body, bool mix, unsigned count, const char *type,
                       const char *output, const char *input, const char *matrix,
                       const char *swizzle)
{
    if (count == 0) {
        zstring_append_printf(body, "%s %s = (%s * %s0).%s;\n", type, output, input, matrix,
                              swizzle);
        return true;
    }
    zstring_append_printf(body, "%s %s = %s(0.0);\n", type, output, type);
    if (mix) {
        if (count != 2) {
            shader_log_unsupported("nv2a: skinning by mix over %u matrices\n", count);
            return false;
        }
        // mix(x, y, a) weights y by a, so matrix 1 comes first: weight.x = 0.75 gives 75% of
        // matrix 0 and 25% of matrix 1.
        zstring_append_printf(body,
                              "%s += mix((%s * %s1).%s,\n"
                              "          (%s * %s0).%s, weight.x);\n",
                              output, input, matrix, swizzle, input, matrix, swizzle);
        return true;
    }
    // Weighted sums: every matrix by its own weight component.
    for (unsigned i = 0; i < count && i < 4; i++) {
        zstring_append_printf(body, "%s += (%s * %s%u * weight.%c).%s;\n", output, input, matrix, i,
                              "xyzw"[i], swizzle);
    }
    return count <= 4;
}

// The order of the steps matters: skinning declares tPosition and tNormal, texgen, lights and fog
// distance read them, and only then may tPosition be replaced for the final transform. On failure
// header and body are left half written, and gen_vertex_shader drops both.
bool gen_fixed_function_vertex(const ShaderSetup *setup, ZString *header, ZString *body)
{
    zstring_append(header, fixed_function_declarations);

    zstring_append_printf(body, "/* Skinning mode %u */\n", setup->skinning);
    if (setup->skinning >= std::size(skinning_modes)) {
        shader_log_unsupported("nv2a: skinning mode %u\n", setup->skinning);
        return false;
    }
    SkinningMode skin = skinning_modes[setup->skinning];
    // The normal gets w = 0 so that the fourth component of the matrix constants, where a
    // translation would sit, adds nothing.
    if (!gen_skinning_code(body, skin.mix, skin.count, "vec4", "tPosition", "position",
                           "modelViewMat", "xyzw") ||
        !gen_skinning_code(body, skin.mix, skin.count, "vec3", "tNormal", "vec4(normal, 0.0)",
                           "invModelViewMat", "xyz")) {
        return false;
    }
    if (setup->normalize_normals) {
        zstring_append(body, "tNormal = normalize(tNormal);\n");
    }

    for (unsigned i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        zstring_append_printf(body, "/* Texgen for stage %u */\n", i);
        for (unsigned j = 0; j < 4; j++) {
            if (!gen_texgen(body, i, j, setup->texcoord_gen[i][j])) {
                return false;
            }
        }
    }
    // A separate pass, because the matrix mixes all four coordinates of a stage and so needs them
    // all generated first.
    for (unsigned i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        if (setup->texture_matrix_on[i]) {
            zstring_append_printf(body, "oT%u = oT%u * texMat%u;\n", i, i, i);
        }
    }

    if (setup->lighting) {
        // Starting values for the sums in gen_light. Alpha comes from the vertex colours and is
        // not touched by the lights.
        zstring_append(body, "oD0 = vec4(sceneAmbientColor, diffuse.a);\n"
                             "oD1 = vec4(0.0, 0.0, 0.0, specular.a);\n");
        for (unsigned i = 0; i < SHADER_LIGHTS; i++) {
            uint32_t type = setup->light_types[i];
            if (type == LIGHT_OFF) {
                continue;
            }
            if (type > LIGHT_SPOT) {
                shader_log_unsupported("nv2a: light type %u\n", type);
                return false;
            }
            gen_light(header, body, i, type);
        }
    } else {
        zstring_append(body, "  oD0 = diffuse;\n"
                             "  oD1 = specular;\n");
    }
    zstring_append(body, "  oB0 = backDiffuse;\n"
                         "  oB1 = backSpecular;\n");

    // Only the distance is produced here; gen_vertex_shader adds the factor, as that step is
    // shared with vertex programs.
    if (setup->fog_enable && !gen_fog_distance(body, setup->fog_source)) {
        return false;
    }
    // Without skinning the composite matrix already holds the model-view
    // transform: lighting and texgen saw eye space, the position does not.
    if (setup->skinning == 0) {
        zstring_append(body, "  tPosition = position;\n");
    }
    // The second line maps depth from 0..w to OpenGL's -w..w: with w = 4, z = 0 becomes -4, z = 3
    // becomes 2 and z = 4 stays 4.
    zstring_append(body, "   oPos = invViewport * (tPosition * compositeMat);\n"
                         "   oPos.z = oPos.z * 2.0 - oPos.w;\n");
    zstring_append(body, "  vtx.inv_w = 1.0 / oPos.w;\n");
    return true;
}

// Returns a new string that the caller must release, or null when the setup cannot be expressed.
// Two buffers are used because uniforms and macros are discovered while the body is being written,
// yet must stand before main(). The prefix keeps the output variable's name distinct: 'g' gives
// g_vtx, and the vtx macro lets the shared text ignore it.
ZString *gen_vertex_shader(const ShaderSetup *setup, char prefix)
{
    ZString *header = zstring_from_str(vertex_prelude);
    zstring_append_printf(header,
                          "noperspective out VertexData %c_vtx;\n"
                          "#define vtx %c_vtx\n"
                          "\n",
                          prefix, prefix);
    for (int i = 0; i < 16; i++) {
        zstring_append_printf(header, "in vec4 v%d;\n", i);
    }
    zstring_append(header, "\n");

    ZString *body = zstring_from_str("void main() {\n");
    bool ok;
    // Whichever pipeline runs must leave oPos and vtx.inv_w set, since the output text depends on
    // them. vsh_emit_program does so in its epilogue.
    if (setup->fixed_function) {
        ok = gen_fixed_function_vertex(setup, header, body);
    } else if (setup->vertex_program) {
        ok = vsh_emit_program(setup->program_slots, setup->program_slot_count, setup->w_buffering,
                              header, body);
    } else {
        shader_log_unsupported("nv2a: vertex pipeline neither fixed-function nor a program\n");
        ok = false;
    }
    if (ok && setup->fog_enable) {
        // The fixed-function code has already declared fogDistance; a vertex program delivers its
        // distance in the fog output register instead.
        if (setup->vertex_program) {
            zstring_append(body, "  float fogDistance = oFog.x;\n");
        }
        ok = gen_fog_factor(body, setup->fog_mode);
    } else if (ok) {
        // Without fog the factor is 1.0, so vtx.Fog carries just inv_w and reads as 1 after the
        // fragment stage divides.
        zstring_append(body, "  oFog.xyzw = vec4(1.0);\n");
    }
    // The single exit for failures from the pipeline or the fog code: both buffers are released,
    // so no partial shader gets out.
    if (!ok) {
        zobject_unref(header);
        zobject_unref(body);
        return nullptr;
    }
    zstring_append(body, vertex_outputs);
    // The body is copied behind the declarations, after which its buffer can go; the reference to
    // header passes to the caller.
    zstring_append_len(header, zstring_get_str(body), zstring_get_length(body));
    zobject_unref(body);
    return header;
}
