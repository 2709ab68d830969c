// GL's per-draw state from the PGRAPH registers, set at a begin.  The
// registers are guest-writable through BAR 0 as well as through the
// state methods, so every field is checked against its map: a value past
// a map makes the draw undrawable (counted) instead of reading past it.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>

#include <bit>
#include <iterator>

namespace {

constexpr hwaddr PG_BLEND = 0x1804;
constexpr hwaddr PG_BLENDCOLOR = 0x1808;
constexpr hwaddr PG_CONTROL_0 = 0x194C;
constexpr hwaddr PG_CONTROL_1 = 0x1950;
constexpr hwaddr PG_CONTROL_2 = 0x1954;
constexpr hwaddr PG_SETUPRASTER = 0x1990;
constexpr hwaddr PG_ZOFFSETBIAS = 0x1AA4;
constexpr hwaddr PG_ZOFFSETFACTOR = 0x1AA8;

constexpr GLenum blend_factor_map[16] = {
    GL_ZERO,
    GL_ONE,
    GL_SRC_COLOR,
    GL_ONE_MINUS_SRC_COLOR,
    GL_SRC_ALPHA,
    GL_ONE_MINUS_SRC_ALPHA,
    GL_DST_ALPHA,
    GL_ONE_MINUS_DST_ALPHA,
    GL_DST_COLOR,
    GL_ONE_MINUS_DST_COLOR,
    GL_SRC_ALPHA_SATURATE,
    0,
    GL_CONSTANT_COLOR,
    GL_ONE_MINUS_CONSTANT_COLOR,
    GL_CONSTANT_ALPHA,
    GL_ONE_MINUS_CONSTANT_ALPHA,
};
constexpr GLenum blend_equation_map[7] = {
    GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD, GL_MIN, GL_MAX,
    GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD,
};
constexpr GLenum cull_face_map[4] = {0, GL_FRONT, GL_BACK, GL_FRONT_AND_BACK};
constexpr GLenum compare_func_map[8] = {
    GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS,
};
constexpr GLenum stencil_op_map[9] = {
    0, GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP,
};

uint32_t bits(uint32_t word, unsigned lo, unsigned n)
{
    return (word >> lo) & ((1u << n) - 1);
}

void enable(GLenum cap, bool on)
{
    if (on) {
        glEnable(cap);
    } else {
        glDisable(cap);
    }
}

} // namespace

bool pgraph_apply_draw_state(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    const uint32_t *r = pg->regs;
    uint32_t blend = r[PG_BLEND], c0 = r[PG_CONTROL_0], c1 = r[PG_CONTROL_1];
    uint32_t c2 = r[PG_CONTROL_2], raster = r[PG_SETUPRASTER];
    bool blending = blend & (1 << 3);
    // Cull face 0 names no face (GL would refuse it): nothing is culled.
    bool culling = (raster & (1 << 28)) && bits(raster, 21, 2);
    bool depth = c0 & (1 << 14), stencil = c1 & 1;

    // All fields are checked before GL is touched; the factors (4 bits)
    // and the cull face (2 bits) always lie inside their maps.
    uint32_t sfactor = bits(blend, 4, 4), dfactor = bits(blend, 8, 4);
    uint32_t equation = bits(blend, 0, 3), cull = bits(raster, 21, 2);
    uint32_t depth_func = bits(c0, 16, 4), stencil_func = bits(c1, 4, 4);
    uint32_t op_fail = bits(c2, 0, 4), op_zfail = bits(c2, 4, 4), op_zpass = bits(c2, 8, 4);
    bool bad = (blending && equation >= std::size(blend_equation_map)) ||
               (depth && depth_func >= std::size(compare_func_map)) ||
               (stencil && (stencil_func >= std::size(compare_func_map) ||
                            op_fail >= std::size(stencil_op_map) ||
                            op_zfail >= std::size(stencil_op_map) ||
                            op_zpass >= std::size(stencil_op_map)));
    if (bad) {
        nv2a_limit(d, NV2A_LIMIT_DRAW);
        return false;
    }
    // Unchanged registers leave GL's state as the last draw set it.
    const GlDrawStateInputs inputs = {
        blend, r[PG_BLENDCOLOR], c0, c1, c2, raster, r[PG_ZOFFSETFACTOR], r[PG_ZOFFSETBIAS]};
    if (pg->gl_draw_state_known && pg->gl_draw_state == inputs) {
        return true;
    }
    pg->gl_draw_state = inputs;
    pg->gl_draw_state_known = true;

    glColorMask(bits(c0, 27, 1), bits(c0, 28, 1), bits(c0, 29, 1), bits(c0, 26, 1));
    glDepthMask(bits(c0, 24, 1));
    glStencilMask(bits(c1, 24, 8));

    enable(GL_BLEND, blending);
    if (blending) {
        glBlendFunc(blend_factor_map[sfactor], blend_factor_map[dfactor]);
        glBlendEquation(blend_equation_map[equation]);
        uint32_t bc = r[PG_BLENDCOLOR];
        glBlendColor(float(bits(bc, 16, 8)) / 255.0f, float(bits(bc, 8, 8)) / 255.0f,
                     float(bits(bc, 0, 8)) / 255.0f, float(bits(bc, 24, 8)) / 255.0f);
    }

    enable(GL_CULL_FACE, culling);
    if (culling) {
        glCullFace(cull_face_map[cull]);
    }
    glFrontFace(raster & (1 << 23) ? GL_CCW : GL_CW);

    bool fill = raster & (1 << 8), line = raster & (1 << 7), point = raster & (1 << 6);
    enable(GL_POLYGON_OFFSET_FILL, fill);
    enable(GL_POLYGON_OFFSET_LINE, line);
    enable(GL_POLYGON_OFFSET_POINT, point);
    if (fill || line || point) {
        glPolygonOffset(std::bit_cast<float>(r[PG_ZOFFSETFACTOR]),
                        std::bit_cast<float>(r[PG_ZOFFSETBIAS]));
    }

    enable(GL_DEPTH_TEST, depth);
    if (depth) {
        glDepthFunc(compare_func_map[depth_func]);
    }
    enable(GL_STENCIL_TEST, stencil);
    if (stencil) {
        glStencilFunc(compare_func_map[stencil_func], GLint(bits(c1, 8, 8)), bits(c1, 16, 8));
        glStencilOp(stencil_op_map[op_fail], stencil_op_map[op_zfail], stencil_op_map[op_zpass]);
    }
    enable(GL_DITHER, c0 & (1 << 22));
    return true;
}
