// The begin and end of a 3D draw.  A begin brings the surfaces in, sets
// GL's state from the registers and empties the collections; the end
// draws whichever one collection the guest filled: draw ranges over the
// vertex arrays, inline elements, the inline array or immediate vertices.
//
// Everything counted here is guest input.  The vertices a draw reaches
// are capped to what every attribute's window holds: ranges are trimmed
// to it, and an indexed draw whose largest index lies past it is skipped
// (an index of 0xFFFFFFFF would otherwise bind four billion vertices).
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "util/tsan-access.h"

#include <epoxy/gl.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr hwaddr PG_CONTROL_0 = 0x194C;
constexpr hwaddr PG_CONTROL_1 = 0x1950;
constexpr uint32_t PRIMITIVE_POLYGON = 10;

bool zeta_in_use(const uint32_t *regs)
{
    return (regs[PG_CONTROL_0] & (1 << 14)) || (regs[PG_CONTROL_1] & 1);
}

// The GL side of a begin: surfaces, per-draw state, the program and its
// primitive, textures and the viewport.  False when the end cannot draw.
bool prepare(NV2AState *d, bool zeta)
{
    GraphicsEngine *pg = &d->pgraph;
    pgraph_sync_surfaces(d, true, true, zeta);
    bool ready = pgraph_apply_draw_state(d);
    // The program decides the GL primitive: quads, quad strips and line
    // modes go through its geometry stage.
    if (pgraph_prepare_shaders(d)) {
        pg->gl_draw_mode = unsigned(pg->shader_binding->gl_primitive);
    } else {
        nv2a_limit(d, NV2A_LIMIT_SHADER);
        ready = false;
    }
    pgraph_prepare_textures(d);

    unsigned width, height;
    pgraph_surface_size(pg, &width, &height);
    pgraph_scale_for_antialiasing(pg, &width, &height);
    glViewport(0, 0, GLsizei(width), GLsizei(height));
    return ready;
}

void begin(NV2AState *d, uint32_t primitive)
{
    GraphicsEngine *pg = &d->pgraph;
    if (primitive > PRIMITIVE_POLYGON) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return;
    }
    pg->draw_primitive = primitive;
    bool zeta = zeta_in_use(pg->regs);
    bool ready = prepare(d, zeta);

    pgraph_reset_collections(pg);
    // A begin after a begin without its end closes the first query, so
    // GL never sees two open.
    if (pg->zpass_query_open) {
        glEndQuery(GL_SAMPLES_PASSED);
        pg->zpass_query_open = false;
    }
    if (pg->zpass_counting) {
        pgraph_zpass_query_begin(d);
        pg->zpass_query_open = true;
    }
    pg->draw_ready = ready;
    pgraph_mark_surfaces_drawn(pg, true, zeta);
}

void draw_ranges(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    uint32_t n = pgraph_bind_vertex_arrays(d, pg->draw_arrays_end, false, 0);
    // Ranges past the vertices the arrays hold are cut to them.
    GLint first[NV2A_MAX_DRAW_RANGES];
    GLsizei count[NV2A_MAX_DRAW_RANGES];
    GLsizei ranges = 0;
    for (uint32_t r = 0; r < pg->draw_arrays_length; r++) {
        uint32_t start = uint32_t(pg->gl_draw_arrays_start[r]);
        uint32_t c = uint32_t(pg->gl_draw_arrays_count[r]);
        if (start >= n) {
            continue;
        }
        first[ranges] = GLint(start);
        count[ranges] = GLsizei(std::min(c, n - start));
        ranges++;
    }
    if (n < pg->draw_arrays_end) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
    }
    if (ranges) {
        glMultiDrawArrays(pg->gl_draw_mode, first, count, ranges);
    }
}

void draw_immediate(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    for (unsigned i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        VertexAttribState &a = pg->vertex_attributes[i];
        if (!a.inline_buffer) {
            pgraph_attrib_constant(pg, i, a.inline_value);
            continue;
        }
        glBindBuffer(GL_ARRAY_BUFFER, pg->gl_vertex_buffers[i][1]);
        TsanLibraryRead gl_reads(a.inline_buffer, size_t(pg->inline_buffer_length) * 16);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(pg->inline_buffer_length) * 16),
                     a.inline_buffer, GL_DYNAMIC_DRAW);
        pg->bytes_uploaded += uint64_t(pg->inline_buffer_length) * 16;
        pgraph_attrib_array(pg, i, {pg->gl_vertex_buffers[i][1], 4, GL_FLOAT, false, 0, 0});
    }
    glDrawArrays(pg->gl_draw_mode, 0, GLsizei(pg->inline_buffer_length));
}

void draw_inline_array(NV2AState *d)
{
    uint32_t n = pgraph_bind_inline_vertices(d);
    if (n) {
        glDrawArrays(d->pgraph.gl_draw_mode, 0, GLsizei(n));
    }
}

void draw_elements(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    auto [lo, hi] =
        std::minmax_element(pg->inline_elements, pg->inline_elements + pg->inline_elements_length);
    uint64_t needed = uint64_t(*hi) + 1;
    uint32_t n =
        pgraph_bind_vertex_arrays(d, uint32_t(std::min<uint64_t>(needed, UINT32_MAX)), false, 0);
    if (n < needed) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return;
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pg->gl_element_buffer);
    TsanLibraryRead gl_reads(pg->inline_elements, size_t(pg->inline_elements_length) * 4);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(size_t(pg->inline_elements_length) * 4),
                 pg->inline_elements, GL_DYNAMIC_DRAW);
    pg->bytes_uploaded += uint64_t(pg->inline_elements_length) * 4;
    glDrawRangeElements(pg->gl_draw_mode, *lo, *hi, GLsizei(pg->inline_elements_length),
                        GL_UNSIGNED_INT, nullptr);
}

void free_inline_buffers(GraphicsEngine *pg)
{
    for (VertexAttribState &a : pg->vertex_attributes) {
        if (a.inline_buffer) {
            g_free(a.inline_buffer);
            a.inline_buffer = nullptr;
        }
    }
}

void end(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    unsigned kinds = (pg->draw_arrays_length != 0) + (pg->inline_buffer_length != 0) +
                     (pg->inline_array_length != 0) + (pg->inline_elements_length != 0);
    if (kinds != 1) {
        // Nothing collected, or two forms at once: nothing to draw.
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
    } else if (pg->draw_ready) {
        if (pg->draw_arrays_length) {
            draw_ranges(d);
        } else if (pg->inline_buffer_length) {
            draw_immediate(d);
        } else if (pg->inline_array_length) {
            draw_inline_array(d);
        } else {
            draw_elements(d);
        }
    }
    free_inline_buffers(pg);
    pg->draw_ready = false;
    if (pg->zpass_query_open) {
        glEndQuery(GL_SAMPLES_PASSED);
        pg->zpass_query_open = false;
    }
    pgraph_mark_surfaces_drawn(pg, true, zeta_in_use(pg->regs));
}

} // namespace

void pgraph_begin_end(NV2AState *d, uint32_t parameter)
{
    if (parameter) {
        begin(d, parameter);
    } else {
        end(d);
    }
}

void pgraph_redo_begin(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    bool zeta = zeta_in_use(pg->regs);
    pg->draw_ready = prepare(d, zeta);
    if (pg->zpass_counting) {
        pgraph_zpass_query_begin(d);
        pg->zpass_query_open = true;
    }
    pgraph_mark_surfaces_drawn(pg, true, zeta);
}

void pgraph_draw_destroy(NV2AState *d)
{
    pgraph_shader_cache_destroy(d);
}
