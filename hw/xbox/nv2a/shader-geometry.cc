// The GL primitive a draw is made with, and the geometry shaders for what
// GL cannot draw directly: triangles in line mode become closed outlines,
// quads arrive as four-vertex adjacency primitives and leave as two
// triangles (strip 0, 1, 3, 2) or an outline, and a quad strip arrives as
// a line strip with adjacency whose odd primitives, which straddle two
// quads, are dropped.
#include "util/osdep.h"

#include <iterator>

#include "hw/xbox/nv2a/shader-program.h"

#include <epoxy/gl.h>

#include "zobject/zstring.h"

namespace {

// The values equal the polygon mode numbers in the setup, so gen_geometry_shader compares them
// directly and refuses anything above POLYGON_LINE.
enum : uint32_t {
    POLYGON_FILL = 0,
    POLYGON_POINT = 1,
    POLYGON_LINE = 2,
};

// Each value is an index into geometry_texts, so the two must stay in the same order; G_NONE
// matches the empty first entry.
enum GeometryShader : uint8_t { G_NONE, G1, G2, G3, G4, G5, G6, G7 };

// One row gives the GL primitive and geometry shader for filled and for outlined drawing. A row's
// index is the primitive number minus 1. A polygon needs no shader either way: it fills as a fan
// and is outlined as a line loop.
struct PrimitiveRow {
    GLenum fill, line;
    GeometryShader fill_shader, line_shader;
};

// By primitive 1 (points) .. 10 (polygon).
constexpr PrimitiveRow primitive_rows[] = {
    {GL_POINTS, GL_POINTS, G_NONE, G_NONE},
    {GL_LINES, GL_LINES, G_NONE, G_NONE},
    {GL_LINE_LOOP, GL_LINE_LOOP, G_NONE, G_NONE},
    {GL_LINE_STRIP, GL_LINE_STRIP, G_NONE, G_NONE},
    {GL_TRIANGLES, GL_TRIANGLES, G_NONE, G1},
    {GL_TRIANGLE_STRIP, GL_TRIANGLE_STRIP, G_NONE, G2},
    {GL_TRIANGLE_FAN, GL_TRIANGLE_FAN, G_NONE, G3},
    {GL_LINES_ADJACENCY, GL_LINES_ADJACENCY, G5, G4},
    {GL_LINE_STRIP_ADJACENCY, GL_LINE_STRIP_ADJACENCY, G7, G6},
    {GL_TRIANGLE_FAN, GL_LINE_LOOP, G_NONE, G_NONE},
};

struct GeometryText {
    const char *layout_in;
    const char *layout_out;
    const char *body;
};

// The input layout must agree with the row's GL primitive, and max_vertices must cover the longest
// path through the body, as vertices past it are lost. An outline repeats its first corner, hence
// 4 for a triangle and 5 for a quad.
constexpr const char *triangles_in = "layout(triangles) in;\n";
constexpr const char *adjacency_in = "layout(lines_adjacency) in;\n";
constexpr const char *strip4_out = "layout(line_strip, max_vertices = 4) out;\n";
constexpr const char *strip5_out = "layout(line_strip, max_vertices = 5) out;\n";
constexpr const char *triangles4_out = "layout(triangle_strip, max_vertices = 4) out;\n";

// Strip and fan outlines leave out an edge the previous triangle has drawn: fan triangle 1, made
// of v0, v2 and v3, emits v2, v3, v0 and skips v0 to v2. Only primitive 0 emits its first corner
// at the start. Quad corners run round the edge, so a filled quad swaps the last two, as a strip
// in plain order would cross itself. Quad strip corners already zigzag, so there the fill keeps
// the order and the outline swaps.
constexpr GeometryText geometry_texts[] = {
    {},
    {triangles_in, strip4_out,
     "  emit_vertex(0);\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(2);\n"
     "  emit_vertex(0);\n"
     "  EndPrimitive();\n"},
    {triangles_in, strip4_out,
     "  if ((gl_PrimitiveIDIn & 1) == 0) {\n"
     "    if (gl_PrimitiveIDIn == 0) {\n"
     "      emit_vertex(0);\n"
     "    }\n"
     "    emit_vertex(1);\n"
     "    emit_vertex(2);\n"
     "    emit_vertex(0);\n"
     "  } else {\n"
     "    emit_vertex(2);\n"
     "    emit_vertex(1);\n"
     "    emit_vertex(0);\n"
     "  }\n"
     "  EndPrimitive();\n"},
    {triangles_in, strip4_out,
     "  if (gl_PrimitiveIDIn == 0) {\n"
     "    emit_vertex(0);\n"
     "  }\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(2);\n"
     "  emit_vertex(0);\n"
     "  EndPrimitive();\n"},
    {adjacency_in, strip5_out,
     "  emit_vertex(0);\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(2);\n"
     "  emit_vertex(3);\n"
     "  emit_vertex(0);\n"
     "  EndPrimitive();\n"},
    {adjacency_in, triangles4_out,
     "  emit_vertex(0);\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(3);\n"
     "  emit_vertex(2);\n"
     "  EndPrimitive();\n"},
    {adjacency_in, strip5_out,
     "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n"
     "  if (gl_PrimitiveIDIn == 0) {\n"
     "    emit_vertex(0);\n"
     "  }\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(3);\n"
     "  emit_vertex(2);\n"
     "  emit_vertex(0);\n"
     "  EndPrimitive();\n"},
    {adjacency_in, triangles4_out,
     "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n"
     "  emit_vertex(0);\n"
     "  emit_vertex(1);\n"
     "  emit_vertex(2);\n"
     "  emit_vertex(3);\n"
     "  EndPrimitive();\n"},
};

// Ends inside main: gen_geometry_shader adds a body and the closing brace. emit_vertex sets every
// output for each vertex, since GLSL leaves outputs undefined after EmitVertex. The data leaves as
// g_vtx, the name the fragment stage reads.
constexpr const char *geometry_common = "\n"
                                        SHADER_VERTEX_DATA_STRUCT
                                        "noperspective in VertexData v_vtx[];\n"
                                        "noperspective out VertexData g_vtx;\n"
                                        "\n"
                                        "void emit_vertex(int index) {\n"
                                        "  gl_Position = gl_in[index].gl_Position;\n"
                                        "  gl_PointSize = gl_in[index].gl_PointSize;\n"
                                        "  g_vtx = v_vtx[index];\n"
                                        "  EmitVertex();\n"
                                        "}\n"
                                        "\n"
                                        "void main() {\n";

} // namespace

// Returns false, with *gl_primitive 0 and *text null, for a state that cannot be drawn. True with
// *text null means that no geometry shader is needed; otherwise the caller owns the string.
bool gen_geometry_shader(uint32_t polygon_front_mode, uint32_t polygon_back_mode,
                         uint32_t primitive, unsigned *gl_primitive, ZString **text)
{
    *text = nullptr;
    *gl_primitive = 0;
    // One GL primitive and one shader serve the whole draw, whichever way a triangle faces, so the
    // two modes have to agree.
    if (polygon_front_mode != polygon_back_mode) {
        shader_log_unsupported("nv2a: front polygon mode %u differs from back mode %u\n",
                               polygon_front_mode, polygon_back_mode);
        return false;
    }
    if (polygon_front_mode > POLYGON_LINE) {
        shader_log_unsupported("nv2a: polygon mode %u\n", polygon_front_mode);
        return false;
    }
    // Rows are looked up by primitive - 1, so 0 must be refused as well as numbers past the table.
    if (primitive < 1 || primitive > std::size(primitive_rows)) {
        shader_log_unsupported("nv2a: primitive %u\n", primitive);
        return false;
    }
    // Every vertex becomes a point whatever the primitive, so neither the table nor a shader is
    // needed.
    if (polygon_front_mode == POLYGON_POINT) {
        *gl_primitive = GL_POINTS;
        return true;
    }
    // Primitive 8 in line mode, for example, takes row 7: GL_LINES_ADJACENCY with G4, which emits
    // corners 0, 1, 2, 3, 0.
    const PrimitiveRow &row = primitive_rows[primitive - 1];
    bool line = polygon_front_mode == POLYGON_LINE;
    *gl_primitive = line ? row.line : row.fill;
    GeometryShader g = line ? row.line_shader : row.fill_shader;
    if (g == G_NONE) {
        return true;
    }
    const GeometryText &t = geometry_texts[g];
    // The order matters: GLSL wants #version first, and the body must directly follow
    // geometry_common, which has left main open.
    ZString *s = zstring_from_str("#version 330\n\n");
    zstring_append(s, t.layout_in);
    zstring_append(s, t.layout_out);
    zstring_append(s, geometry_common);
    zstring_append(s, t.body);
    zstring_append(s, "}\n");
    *text = s;
    return true;
}
