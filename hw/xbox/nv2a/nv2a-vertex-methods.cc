// The 3D class's vertex methods: where each attribute's array lies and in
// which format, immediate vertices built attribute by attribute, and the
// collections a draw gathers between its begin and end (draw ranges,
// inline elements, the inline array).
//
// Every value is guest input: an unknown format, a collection already
// full and the immediate formats the emulation does not take are counted
// as limits and the method is ignored, so nothing is written past an
// array.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>
#include <glib.h>

#include <algorithm>
#include <bit>
#include <iterator>

namespace {

// Vertex data types of the format method.
struct VertexType {
    // False in the empty table entries, so pgraph_set_vertex_format turns those formats away
    // before it reads the other fields.
    bool known;
    unsigned gl_type;
    bool normalize;
    // Bytes per component; a packed normal counts as one four-byte component although it unpacks
    // to three floats.
    uint32_t size;
    bool needs_conversion;
};
constexpr VertexType vertex_types[8] = {
    {true, GL_UNSIGNED_BYTE, true, 1, false}, // colour, B G R A
    {true, GL_SHORT, true, 2, false},
    {true, GL_FLOAT, false, 4, false},
    {},
    {true, GL_UNSIGNED_BYTE, true, 1, false},
    {true, GL_SHORT, false, 2, false},
    {true, GL_FLOAT, false, 4, true}, // packed normal
    {},
};
constexpr uint32_t VERTEX_TYPE_D3DCOLOR = 0;
constexpr uint32_t VERTEX_TYPE_CMP = 6;

// Before an attribute's value changes within a batch it gets a buffer
// holding the value the vertices completed so far had.
void ensure_inline_buffer(GraphicsEngine *pg, unsigned i)
{
    // A buffer is needed only once a vertex is complete: before that no vertex depends on the old
    // value, so the new one can simply replace it. An existing buffer already holds a value for
    // each completed vertex.
    VertexAttribState &a = pg->vertex_attributes[i];
    if (a.inline_buffer || !pg->inline_buffer_length) {
        return;
    }
    // Room for a full batch at once, four floats per vertex, so complete_vertex can store without
    // growing it.
    a.inline_buffer = g_new(float, size_t(NV2A_MAX_BATCH_LENGTH) * 4);
    // If a colour first changes after three vertices, entries 0 to 2 get the old colour here and
    // complete_vertex fills entry 3 onwards.
    for (uint32_t v = 0; v < pg->inline_buffer_length; v++) {
        memcpy(&a.inline_buffer[v * 4], a.inline_value, sizeof(a.inline_value));
    }
}

// Snapshots the current values as the next vertex. Attributes without a buffer have not changed
// since the first vertex of the batch and need no copy.
void complete_vertex(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    if (pg->inline_buffer_length >= NV2A_MAX_BATCH_LENGTH) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return;
    }
    for (VertexAttribState &a : pg->vertex_attributes) {
        if (a.inline_buffer) {
            memcpy(&a.inline_buffer[pg->inline_buffer_length * 4], a.inline_value,
                   sizeof(a.inline_value));
        }
    }
    pg->inline_buffer_length++;
}

void set_inline_value(GraphicsEngine *pg, unsigned i, unsigned c, float v)
{
    // Must precede the store below, because the backfill copies the old inline_value.
    ensure_inline_buffer(pg, i);
    pg->vertex_attributes[i].inline_value[c] = v;
}

void draw_range(NV2AState *d, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // The top byte holds the count less one, so a range has 1 to 256 vertices: 0x03000010 is four
    // vertices from index 16.
    uint32_t start = p & 0xFFFFFF, count = (p >> 24) + 1;
    if (pg->draw_arrays_length >= NV2A_MAX_DRAW_RANGES) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return;
    }
    // A range that starts where the last one ended extends it: 0xFF000000 (0 to 255) followed by
    // 0x03000100 (256 to 259) becomes one range of 260 vertices.
    if (pg->draw_arrays_length && uint32_t(pg->gl_draw_arrays_start[pg->draw_arrays_length - 1] +
                                           pg->gl_draw_arrays_count[pg->draw_arrays_length - 1]) ==
                                      start) {
        pg->gl_draw_arrays_count[pg->draw_arrays_length - 1] += int32_t(count);
    } else {
        pg->gl_draw_arrays_start[pg->draw_arrays_length] = int32_t(start);
        pg->gl_draw_arrays_count[pg->draw_arrays_length] = int32_t(count);
        pg->draw_arrays_length++;
    }
    // One past the highest index of the ranges so far. At most 0xFFFFFF + 256, so the sum cannot
    // wrap.
    pg->draw_arrays_end = std::max(pg->draw_arrays_end, start + count);
}

bool append(NV2AState *d, uint32_t *array, uint32_t *length, uint32_t value)
{
    if (*length >= NV2A_MAX_BATCH_LENGTH) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return false;
    }
    array[(*length)++] = value;
    return true;
}

} // namespace

void pgraph_set_vertex_format(NV2AState *d, unsigned i, uint32_t p)
{
    VertexAttribState &a = d->pgraph.vertex_attributes[i];
    // For example 0x0C32 is format 2 (float), three components, stride 12.
    uint32_t format = p & 0xF, count = (p >> 4) & 0xF;
    const VertexType *t = format < std::size(vertex_types) ? &vertex_types[format] : nullptr;
    // Colour order needs four components (GL_BGRA); a disabled attribute
    // (count 0) keeps its type but is never read.
    if (!t || !t->known || (format == VERTEX_TYPE_D3DCOLOR && count != 4 && count != 0)) {
        nv2a_limit_detail(d, NV2A_LIMIT_VERTEX, "vertex type 0x%x of %u components", format, count);
        return;
    }
    a.format = format;
    a.count = count;
    a.stride = p >> 8;
    // GL takes GL_BGRA in place of a component count; a.count stays 4 because element sizes are
    // computed from it.
    a.gl_count = format == VERTEX_TYPE_D3DCOLOR && count == 4 ? GL_BGRA : count;
    a.gl_type = t->gl_type;
    a.gl_normalize = t->normalize;
    a.size = t->size;
    a.needs_conversion = t->needs_conversion;
    // Each packed dword becomes three floats, so one component in yields 12 bytes per converted
    // element.
    if (format == VERTEX_TYPE_CMP) {
        a.converted_size = 4;
        a.converted_count = 3 * count;
    }
    if (!a.needs_conversion) {
        g_free(a.converted_buffer);
        a.converted_buffer = nullptr;
    }
    // Elements converted under the old layout are stale; zero makes pgraph_bind_vertex_arrays
    // convert and upload again from the first element.
    a.converted_elements = 0;
}

// Returns true when the method belongs to this group, even if its value was refused as a limit,
// and false for a method it does not handle.
bool pgraph_vertex_method(NV2AState *d, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    float f = std::bit_cast<float>(p);
    if (method >= 0x1720 && method < 0x1760) {
        VertexAttribState &a = pg->vertex_attributes[(method - 0x1720) / 4];
        // The top bit selects vertex_dma_b over vertex_dma_a; the other 31 bits are the offset in
        // that window.
        a.dma_select = p >> 31;
        a.offset = p & 0x7FFFFFFF;
        // The array has moved, so normals converted from the old place no longer count.
        a.converted_elements = 0;
        return true;
    }
    if (method >= 0x1760 && method < 0x17A0) {
        pgraph_set_vertex_format(d, (method - 0x1760) / 4, p);
        return true;
    }
    if (method >= 0x1500 && method < 0x150C) {
        unsigned c = (method - 0x1500) / 4;
        set_inline_value(pg, 0, c, f);
        // A three-component position has w = 1. Writing the third component completes the vertex,
        // so the other attributes must be set before it.
        set_inline_value(pg, 0, 3, 1.0f);
        if (c == 2) {
            complete_vertex(d);
        }
        return true;
    }
    if (method >= 0x1518 && method < 0x1528) {
        unsigned c = (method - 0x1518) / 4;
        set_inline_value(pg, 0, c, f);
        if (c == 3) {
            complete_vertex(d);
        }
        return true;
    }
    if (method >= 0x1880 && method < 0x1900) {
        // Two floats per attribute, eight bytes apart: 0x188C is attribute 1, component 1.
        unsigned a = (method - 0x1880) / 8, c = (method - 0x1880) % 8 / 4;
        set_inline_value(pg, a, c, f);
        // The components this form does not carry take the defaults z = 0 and w = 1.
        set_inline_value(pg, a, 2, 0.0f);
        set_inline_value(pg, a, 3, 1.0f);
        if (a == 0 && c == 1) {
            complete_vertex(d);
        }
        return true;
    }
    if (method >= 0x1940 && method < 0x1980) {
        unsigned a = (method - 0x1940) / 4;
        // Position from bytes is not a vertex the emulation takes.
        if (a == 0) {
            nv2a_limit(d, NV2A_LIMIT_VERTEX);
            return true;
        }
        for (unsigned k = 0; k < 4; k++) {
            // The lowest byte is component 0: 0xFF000080 gives about 0.502, 0, 0, 1.
            set_inline_value(pg, a, k, float((p >> (8 * k)) & 0xFF) / 255.0f);
        }
        return true;
    }
    if (method >= 0x1A00 && method < 0x1B00) {
        // Four floats per attribute, 16 bytes apart: 0x1A18 is attribute 1, component 2.
        unsigned a = (method - 0x1A00) / 16, c = (method - 0x1A00) % 16 / 4;
        set_inline_value(pg, a, c, f);
        if (a == 0 && c == 3) {
            complete_vertex(d);
        }
        return true;
    }
    if ((method >= 0x1900 && method < 0x1940) || (method >= 0x1980 && method < 0x1A00)) {
        nv2a_limit(d, NV2A_LIMIT_VERTEX);
        return true;
    }
    switch (method) {
    case 0x1800:
        // Checked for both indices up front, so a pair is taken whole or not at all; with one slot
        // left, append alone would keep just the first.
        if (pg->inline_elements_length + 2 > NV2A_MAX_BATCH_LENGTH) {
            nv2a_limit(d, NV2A_LIMIT_VERTEX);
            return true;
        }
        // Two 16-bit indices per dword, the low half first.
        append(d, pg->inline_elements, &pg->inline_elements_length, p & 0xFFFF);
        append(d, pg->inline_elements, &pg->inline_elements_length, p >> 16);
        return true;
    case 0x1808:
        append(d, pg->inline_elements, &pg->inline_elements_length, p);
        return true;
    case 0x1810:
        draw_range(d, p);
        return true;
    case 0x1818:
        // Kept as raw dwords; the length counts dwords, and pgraph_bind_inline_vertices multiplies
        // it by 4 for bytes.
        append(d, pg->inline_array, &pg->inline_array_length, p);
        return true;
    }
    return false;
}

void pgraph_reset_collections(GraphicsEngine *pg)
{
    // Only the lengths are cleared. Inline buffers stay allocated, and since complete_vertex
    // writes every attribute that has one, the next batch overwrites their old entries.
    pg->inline_elements_length = 0;
    pg->inline_array_length = 0;
    pg->inline_buffer_length = 0;
    pg->draw_arrays_length = 0;
    // draw_range only ever raises this, so a stale end would carry over into the next draw.
    pg->draw_arrays_end = 0;
}

void pgraph_vertex_destroy(NV2AState *d)
{
    for (VertexAttribState &a : d->pgraph.vertex_attributes) {
        g_free(a.converted_buffer);
        // Cleared so that a later g_free or g_realloc sees no dangling pointer.
        a.converted_buffer = nullptr;
        g_free(a.inline_buffer);
        a.inline_buffer = nullptr;
    }
}
