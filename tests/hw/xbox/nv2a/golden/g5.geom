#version 330

layout(lines_adjacency) in;
layout(triangle_strip, max_vertices = 4) out;

struct VertexData {
  float inv_w;
  vec4 D0;
  vec4 D1;
  vec4 B0;
  vec4 B1;
  float Fog;
  vec4 T0;
  vec4 T1;
  vec4 T2;
  vec4 T3;
};
noperspective in VertexData v_vtx[];
noperspective out VertexData g_vtx;

void emit_vertex(int index) {
  gl_Position = gl_in[index].gl_Position;
  gl_PointSize = gl_in[index].gl_PointSize;
  g_vtx = v_vtx[index];
  EmitVertex();
}

void main() {
  emit_vertex(0);
  emit_vertex(1);
  emit_vertex(3);
  emit_vertex(2);
  EndPrimitive();
}
