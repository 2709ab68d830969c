#version 330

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
noperspective in VertexData g_vtx;
#define vtx g_vtx

out vec4 fragColor;

uniform vec4 fogColor;
uniform sampler2D texSamp0;
uniform vec4 c_0_0;
void main() {
vec4 pD0 = vtx.D0 / vtx.inv_w;
vec4 pD1 = vtx.D1 / vtx.inv_w;
vec4 pB0 = vtx.B0 / vtx.inv_w;
vec4 pB1 = vtx.B1 / vtx.inv_w;
vec4 pFog = vec4(fogColor.rgb, clamp(vtx.Fog / vtx.inv_w, 0.0, 1.0));
vec4 pT0 = vtx.T0 / vtx.inv_w;
vec4 pT1 = vtx.T1 / vtx.inv_w;
vec4 pT2 = vtx.T2 / vtx.inv_w;
vec4 pT3 = vtx.T3 / vtx.inv_w;

vec4 v0 = pD0;
vec4 v1 = pD1;
vec4 t0 = textureProj(texSamp0, pT0.xyw);
vec4 t1 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 t2 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 t3 = vec4(0.0); /* PS_TEXTUREMODES_NONE */
vec4 r0;
r0.a = t0.a;
// Stage 0
r0.rgb = vec3((t0.rgb * v0.rgb));
r0.a = ((t0.a * v0.a));
// Stage 1
r0.rgb = vec3((((r0.a >= 0.5) ? (v1.rgb * (1.0 - 0.0)) : (r0.rgb * c_0_0.rgb)) * 2.0));
// Final Combiner
r0.rgb = 0.0 + mix(vec3(pFog.rgb), vec3(r0.rgb), vec3(pFog.a));
r0.a = vec3(r0.a).x;
fragColor = r0;
}
