// The 3D class's surface clear: the clear values come from PGRAPH
// registers in the surfaces' own formats and are turned into GL clear
// values; the clear rectangle becomes the scissor.  A part whose format
// has no clear value is skipped (a limit); the other part still clears.
#include "util/osdep.h"

#include <algorithm>

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>

namespace {

constexpr hwaddr PG_CLEARRECTX = 0x1864;
constexpr hwaddr PG_CLEARRECTY = 0x1868;
constexpr hwaddr PG_COLORCLEARVALUE = 0x186C;
constexpr hwaddr PG_CONTROL_0 = 0x194C;
constexpr hwaddr PG_SETUPRASTER = 0x1990;
constexpr hwaddr PG_ZSTENCILCLEARVALUE = 0x1A88;

constexpr uint32_t CONTROL_0_DITHERENABLE = 1 << 22;
constexpr uint32_t SETUPRASTER_Z_FORMAT = 1u << 29;

struct ZetaClear {
    float depth;
    int stencil;
};

bool zeta_clear_value(NV2AState *d, ZetaClear *z)
{
    GraphicsEngine *pg = &d->pgraph;
    uint32_t v = pg->regs[PG_ZSTENCILCLEARVALUE];
    bool depth_float = pg->regs[PG_SETUPRASTER] & SETUPRASTER_Z_FORMAT;
    z->stencil = 0;
    switch (pg->surface_shape.zeta_format) {
    case 1:
        // A float depth buffer holds the 16-bit float scaled to [0, 1].
        z->depth = depth_float ? half_depth_to_float(uint16_t(v)) / 511.9375f
                               : float(v & 0xFFFF) / 65535.0f;
        return true;
    case 2:
        z->stencil = int(v & 0xFF);
        z->depth = depth_float ? f24_depth_to_float(v >> 8) / 3.4027977e38f
                               : float(v >> 8) / 16777215.0f;
        return true;
    default:
        nv2a_limit_detail(d, NV2A_LIMIT_CLEAR, "clear of zeta format 0x%x",
                          pg->surface_shape.zeta_format);
        return false;
    }
}

bool color_clear_value(NV2AState *d, float rgba[4])
{
    GraphicsEngine *pg = &d->pgraph;
    uint32_t v = pg->regs[PG_COLORCLEARVALUE];
    uint32_t format = pg->surface_shape.color_format;
    switch (format) {
    case 1:
    case 2:
        rgba[0] = float((v >> 10) & 0x1F) / 31.0f;
        rgba[1] = float((v >> 5) & 0x1F) / 31.0f;
        rgba[2] = float(v & 0x1F) / 31.0f;
        break;
    case 3:
        rgba[0] = float((v >> 11) & 0x1F) / 31.0f;
        rgba[1] = float((v >> 5) & 0x3F) / 63.0f;
        rgba[2] = float(v & 0x1F) / 31.0f;
        break;
    case 4:
    case 5:
    case 8:
        rgba[0] = float((v >> 16) & 0xFF) / 255.0f;
        rgba[1] = float((v >> 8) & 0xFF) / 255.0f;
        rgba[2] = float(v & 0xFF) / 255.0f;
        break;
    case 6:
    case 7:
        // The 7-bit alpha of these formats has no clear value.
        nv2a_limit(d, NV2A_LIMIT_CLEAR);
        return false;
    default:
        nv2a_limit_detail(d, NV2A_LIMIT_CLEAR, "clear of colour format 0x%x", format);
        return false;
    }
    rgba[3] = format == 8 ? float(v >> 24) / 255.0f : 1.0f;
    return true;
}

} // namespace

void pgraph_clear_surface(NV2AState *d, uint32_t parameter)
{
    GraphicsEngine *pg = &d->pgraph;
    // The clear's own masks and dither are not the draws'.
    pgraph_forget_gl_state(pg);
    GLbitfield mask = 0;
    ZetaClear z{};
    bool zeta = (parameter & 3) && zeta_clear_value(d, &z);
    if (zeta) {
        if (parameter & 1) {
            glDepthMask(GL_TRUE);
            glClearDepth(z.depth);
            mask |= GL_DEPTH_BUFFER_BIT;
        }
        if (parameter & 2) {
            glStencilMask(0xFF);
            glClearStencil(z.stencil);
            mask |= GL_STENCIL_BUFFER_BIT;
        }
    }
    float rgba[4];
    bool color = (parameter & 0xF0) && color_clear_value(d, rgba);
    if (color) {
        mask |= GL_COLOR_BUFFER_BIT;
        glColorMask((parameter >> 4) & 1, (parameter >> 5) & 1, (parameter >> 6) & 1,
                    (parameter >> 7) & 1);
        glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    if (!mask) {
        return;
    }

    pgraph_sync_surfaces(d, true, color, zeta);

    // Guest rows count from the top, GL's from the bottom.  The fields
    // are 12 bits; an inverted rectangle clears nothing.
    uint32_t rx = pg->regs[PG_CLEARRECTX], ry = pg->regs[PG_CLEARRECTY];
    int left = int(rx & 0xFFF), right = int((rx >> 16) & 0xFFF);
    int top = int(ry & 0xFFF), bottom = int((ry >> 16) & 0xFFF);
    int x = left, y = int(pg->surface_shape.clip_height) - bottom - 1;
    int w = std::max(right - left + 1, 0), h = std::max(bottom - top + 1, 0);
    unsigned sx = 1, sy = 1;
    pgraph_scale_for_antialiasing(pg, &sx, &sy);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x * int(sx), y * int(sy), w * int(sx), h * int(sy));

    if (pg->regs[PG_CONTROL_0] & CONTROL_0_DITHERENABLE) {
        glEnable(GL_DITHER);
    } else {
        glDisable(GL_DITHER);
    }
    glClear(mask);
    glDisable(GL_SCISSOR_TEST);

    pgraph_mark_surfaces_drawn(pg, color, zeta);
}
