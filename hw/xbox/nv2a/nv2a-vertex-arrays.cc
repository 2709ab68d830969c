// Vertex attributes to GL just before a draw: each enabled attribute reads
// from the GL buffer that mirrors guest RAM (at the guest address), from
// the inline-array buffer, or from a host buffer of converted packed
// normals; a disabled one is a constant.
//
// The count of vertices a draw reaches is guest input (an index of
// 0xFFFFFFFF reaches four billion): each attribute supplies only the
// elements that lie wholly inside its DMA window and guest RAM, and the
// caller draws no more vertices than every attribute can supply.
#include "util/osdep.h"

#include <algorithm>

#include "hw/xbox/nv2a/nv2a-int.h"
#include "util/tsan-access.h"

#include <epoxy/gl.h>
#include <glib.h>

namespace {

// How many of n elements of elem bytes, stride apart, fit in avail bytes.
uint32_t elements_that_fit(uint64_t avail, uint32_t n, uint64_t elem, uint64_t stride)
{
    if (!n || avail < elem) {
        return 0;
    }
    return uint32_t(std::min<uint64_t>(n, (avail - elem) / stride + 1));
}

// Converts elements [from, n) of a packed-normal attribute.
void convert_normals(VertexAttribState &a, const uint8_t *src, uint32_t stride, uint32_t from,
                     uint32_t n)
{
    uint32_t elem = a.converted_size * a.converted_count;
    float *out = reinterpret_cast<float *>(a.converted_buffer);
    for (uint32_t e = from; e < n; e++) {
        const uint8_t *in = src + uint64_t(e) * stride;
        for (uint32_t k = 0; k < a.count; k++) {
            uint32_t p = uint32_t(in[4 * k]) | uint32_t(in[4 * k + 1]) << 8 |
                         uint32_t(in[4 * k + 2]) << 16 | uint32_t(in[4 * k + 3]) << 24;
            vertex_unpack_normal(p, &out[uint64_t(e) * (elem / 4) + 3 * k]);
        }
    }
}

void attrib_enable(GlAttribShadow &s, unsigned i)
{
    if (s.enable == GlAttribShadow::ENABLED) {
        return;
    }
    glEnableVertexAttribArray(i);
    s.enable = GlAttribShadow::ENABLED;
    s.value_known = false;
}

} // namespace

void pgraph_attrib_disable(GraphicsEngine *pg, unsigned i)
{
    GlAttribShadow &s = pg->gl_attribs[i];
    if (s.enable == GlAttribShadow::DISABLED) {
        return;
    }
    glDisableVertexAttribArray(i);
    s.enable = GlAttribShadow::DISABLED;
}

void pgraph_attrib_constant(GraphicsEngine *pg, unsigned i, const float value[4])
{
    GlAttribShadow &s = pg->gl_attribs[i];
    pgraph_attrib_disable(pg, i);
    // Compared as bytes: a NaN constant is the same constant again.
    if (s.value_known && !memcmp(s.value, value, sizeof(s.value))) {
        return;
    }
    glVertexAttrib4fv(i, value);
    memcpy(s.value, value, sizeof(s.value));
    s.value_known = true;
}

void pgraph_attrib_array(GraphicsEngine *pg, unsigned i, const GlAttribPointer &p)
{
    GlAttribShadow &s = pg->gl_attribs[i];
    if (!s.pointer_known || !(s.pointer == p)) {
        glBindBuffer(GL_ARRAY_BUFFER, p.buffer);
        glVertexAttribPointer(i, p.size, p.type, p.normalize, p.stride,
                              reinterpret_cast<void *>(p.offset));
        s.pointer = p;
        s.pointer_known = true;
    }
    attrib_enable(s, i);
}

void pgraph_forget_gl_state(GraphicsEngine *pg)
{
    for (GlAttribShadow &s : pg->gl_attribs) {
        s = GlAttribShadow{};
    }
    for (bool &empty : pg->gl_texture_unit_empty) {
        empty = false;
    }
    pg->gl_draw_state_known = false;
    pg->gl_program_known = false;
}

void vertex_unpack_normal(uint32_t packed, float out[3])
{
    // Sign-extend the 11-, 11- and 10-bit fields.
    auto field = [](uint32_t v, unsigned shift, unsigned bits) {
        int32_t x = int32_t(v << (32 - shift - bits)) >> (32 - bits);
        return x;
    };
    out[0] = float(field(packed, 0, 11)) / 1023.0f;
    out[1] = float(field(packed, 11, 11)) / 1023.0f;
    out[2] = float(field(packed, 22, 10)) / 511.0f;
}

uint32_t pgraph_bind_vertex_arrays(NV2AState *d, uint32_t n, bool inline_data,
                                   uint32_t inline_stride)
{
    GraphicsEngine *pg = &d->pgraph;
    uint32_t supplied = n;
    for (unsigned i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        VertexAttribState &a = pg->vertex_attributes[i];
        if (!a.count) {
            pgraph_attrib_constant(pg, i, a.inline_value);
            continue;
        }
        uint64_t elem = uint64_t(a.size) * a.count;
        if (inline_data && !a.needs_conversion) {
            // The caller's vertex count comes from the inline array itself.
            pgraph_attrib_array(pg, i,
                                {pg->gl_inline_array_buffer, GLint(a.gl_count), a.gl_type,
                                 a.gl_normalize, GLint(inline_stride), a.inline_offset});
            continue;
        }

        const uint8_t *src;
        uint64_t avail;
        uint32_t stride;
        if (inline_data) {
            src = reinterpret_cast<const uint8_t *>(pg->inline_array) + a.inline_offset;
            uint64_t bytes = uint64_t(pg->inline_array_length) * 4;
            avail = bytes > a.inline_offset ? bytes - a.inline_offset : 0;
            stride = inline_stride;
        } else {
            DmaWindow win = dma_object_map(d, a.dma_select ? pg->vertex_dma_b : pg->vertex_dma_a);
            if (!win.host || a.offset >= win.host_len) {
                nv2a_limit(d, NV2A_LIMIT_VERTEX);
                supplied = 0;
                pgraph_attrib_disable(pg, i);
                continue;
            }
            src = win.host + a.offset;
            avail = win.host_len - a.offset;
            stride = a.stride;
        }
        // GL reads a stride of 0 as tightly packed; a converted attribute
        // is bounded the same way, so its host copy stays the size of the
        // window at most.
        uint64_t gl_stride = stride ? stride : elem;
        uint32_t fit = elements_that_fit(avail, n, elem, gl_stride);
        supplied = std::min(supplied, fit);

        if (a.needs_conversion) {
            uint32_t celem = a.converted_size * a.converted_count;
            if (fit > a.converted_elements) {
                a.converted_buffer =
                    static_cast<uint8_t *>(g_realloc(a.converted_buffer, size_t(fit) * celem));
                convert_normals(a, src, stride, a.converted_elements, fit);
            }
            if (fit != a.converted_elements) {
                glBindBuffer(GL_ARRAY_BUFFER, pg->gl_vertex_buffers[i][0]);
                TsanLibraryRead gl_reads(a.converted_buffer, size_t(fit) * celem);
                glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(fit) * celem), a.converted_buffer,
                             GL_DYNAMIC_DRAW);
                pg->bytes_uploaded += uint64_t(fit) * celem;
                a.converted_elements = fit;
            }
            pgraph_attrib_array(pg, i,
                                {pg->gl_vertex_buffers[i][0], GLint(a.converted_count), a.gl_type,
                                 a.gl_normalize, GLint(celem), 0});
        } else {
            hwaddr addr = hwaddr(src - d->guest_ram_host);
            uint64_t len = fit ? (uint64_t(fit) - 1) * gl_stride + elem : 0;
            pgraph_sync_memory_buffer(d, addr, len, false);
            pgraph_attrib_array(pg, i,
                                {pg->gl_memory_buffer, GLint(a.gl_count), a.gl_type, a.gl_normalize,
                                 GLint(stride), uintptr_t(addr)});
        }
    }
    return supplied;
}

uint32_t pgraph_bind_inline_vertices(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    uint32_t offset = 0;
    for (VertexAttribState &a : pg->vertex_attributes) {
        if (!a.count) {
            continue;
        }
        a.inline_offset = offset;
        offset += a.size * a.count;
        if (offset % 4) {
            nv2a_limit(d, NV2A_LIMIT_VERTEX);
            return 0;
        }
    }
    if (!offset) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return 0;
    }
    uint32_t count = uint32_t(uint64_t(pg->inline_array_length) * 4 / offset);
    glBindBuffer(GL_ARRAY_BUFFER, pg->gl_inline_array_buffer);
    TsanLibraryRead gl_reads(pg->inline_array, size_t(pg->inline_array_length) * 4);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(uint64_t(pg->inline_array_length) * 4),
                 pg->inline_array, GL_DYNAMIC_DRAW);
    pg->bytes_uploaded += uint64_t(pg->inline_array_length) * 4;
    return pgraph_bind_vertex_arrays(d, count, true, offset);
}
