#version 330

uniform vec2 clipRange;
uniform vec2 surfaceSize;

uniform vec4 c[192];

uniform vec4 fogColor;
uniform float fogParam[2];

#define fogPlane c[0x39]
#define texMat0 mat4(c[0x44], c[0x44+1], c[0x44+2], c[0x44+3])
#define texMat1 mat4(c[0x4c], c[0x4c+1], c[0x4c+2], c[0x4c+3])
#define texMat2 mat4(c[0x54], c[0x54+1], c[0x54+2], c[0x54+3])
#define texMat3 mat4(c[0x5c], c[0x5c+1], c[0x5c+2], c[0x5c+3])

vec4 oPos = vec4(0.0,0.0,0.0,1.0);
vec4 oD0 = vec4(0.0,0.0,0.0,1.0);
vec4 oD1 = vec4(0.0,0.0,0.0,1.0);
vec4 oB0 = vec4(0.0,0.0,0.0,1.0);
vec4 oB1 = vec4(0.0,0.0,0.0,1.0);
vec4 oPts = vec4(0.0,0.0,0.0,1.0);
vec4 oFog = vec4(1.0,0.0,0.0,1.0);
vec4 oT0 = vec4(0.0,0.0,0.0,1.0);
vec4 oT1 = vec4(0.0,0.0,0.0,1.0);
vec4 oT2 = vec4(0.0,0.0,0.0,1.0);
vec4 oT3 = vec4(0.0,0.0,0.0,1.0);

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
noperspective out VertexData g_vtx;
#define vtx g_vtx

in vec4 v0;
in vec4 v1;
in vec4 v2;
in vec4 v3;
in vec4 v4;
in vec4 v5;
in vec4 v6;
in vec4 v7;
in vec4 v8;
in vec4 v9;
in vec4 v10;
in vec4 v11;
in vec4 v12;
in vec4 v13;
in vec4 v14;
in vec4 v15;

#define position      v0
#define weight        v1
#define normal        v2.xyz
#define diffuse       v3
#define specular      v4
#define fogCoord      v5.x
#define pointSize     v6
#define backDiffuse   v7
#define backSpecular  v8
#define texture0      v9
#define texture1      v10
#define texture2      v11
#define texture3      v12
#define reserved1     v13
#define reserved2     v14
#define reserved3     v15

uniform vec4 ltctxa[26];
uniform vec4 ltctxb[52];
uniform vec4 ltc1[20];

#define projectionMat mat4(c[0x04], c[0x04+1], c[0x04+2], c[0x04+3])
#define compositeMat mat4(c[0x00], c[0x00+1], c[0x00+2], c[0x00+3])

#define texPlaneS0 c[0x40 + 0]
#define texPlaneT0 c[0x40 + 1]
#define texPlaneQ0 c[0x40 + 2]
#define texPlaneR0 c[0x40 + 3]

#define texPlaneS1 c[0x48 + 0]
#define texPlaneT1 c[0x48 + 1]
#define texPlaneQ1 c[0x48 + 2]
#define texPlaneR1 c[0x48 + 3]

#define texPlaneS2 c[0x50 + 0]
#define texPlaneT2 c[0x50 + 1]
#define texPlaneQ2 c[0x50 + 2]
#define texPlaneR2 c[0x50 + 3]

#define texPlaneS3 c[0x58 + 0]
#define texPlaneT3 c[0x58 + 1]
#define texPlaneQ3 c[0x58 + 2]
#define texPlaneR3 c[0x58 + 3]

#define modelViewMat0 mat4(c[0x08], c[0x08+1], c[0x08+2], c[0x08+3])
#define modelViewMat1 mat4(c[0x10], c[0x10+1], c[0x10+2], c[0x10+3])
#define modelViewMat2 mat4(c[0x18], c[0x18+1], c[0x18+2], c[0x18+3])
#define modelViewMat3 mat4(c[0x20], c[0x20+1], c[0x20+2], c[0x20+3])

#define invModelViewMat0 mat4(c[0x0c], c[0x0c+1], c[0x0c+2], c[0x0c+3])
#define invModelViewMat1 mat4(c[0x14], c[0x14+1], c[0x14+2], c[0x14+3])
#define invModelViewMat2 mat4(c[0x1c], c[0x1c+1], c[0x1c+2], c[0x1c+3])
#define invModelViewMat3 mat4(c[0x24], c[0x24+1], c[0x24+2], c[0x24+3])

#define eyePosition c[0x38]

#define lightAmbientColor(i) ltctxb[0x00 + (i)*6].xyz
#define lightDiffuseColor(i) ltctxb[0x01 + (i)*6].xyz
#define lightSpecularColor(i) ltctxb[0x02 + (i)*6].xyz

#define lightSpotFalloff(i) ltctxa[0x00 + (i)*2].xyz
#define lightSpotDirection(i) ltctxa[0x01 + (i)*2]

#define lightLocalRange(i) ltc1[0x04 + (i)].x

#define sceneAmbientColor ltctxa[0x11].xyz

uniform mat4 invViewport;

void main() {
/* Skinning mode 0 */
vec4 tPosition = (position * modelViewMat0).xyzw;
vec3 tNormal = (vec4(normal, 0.0) * invModelViewMat0).xyz;
/* Texgen for stage 0 */
oT0.x = texture0.x;
oT0.y = texture0.y;
oT0.z = texture0.z;
oT0.w = texture0.w;
/* Texgen for stage 1 */
oT1.x = texture1.x;
oT1.y = texture1.y;
oT1.z = texture1.z;
oT1.w = texture1.w;
/* Texgen for stage 2 */
oT2.x = texture2.x;
oT2.y = texture2.y;
oT2.z = texture2.z;
oT2.w = texture2.w;
/* Texgen for stage 3 */
oT3.x = texture3.x;
oT3.y = texture3.y;
oT3.z = texture3.z;
oT3.w = texture3.w;
  oD0 = diffuse;
  oD1 = specular;
  oB0 = backDiffuse;
  oB1 = backSpecular;
  float fogDistance = fogCoord;
  tPosition = position;
   oPos = invViewport * (tPosition * compositeMat);
   oPos.z = oPos.z * 2.0 - oPos.w;
  vtx.inv_w = 1.0 / oPos.w;
  float fogFactor = fogParam[0] + fogDistance * fogParam[1];
  fogFactor -= 1.0;
  fogFactor = abs(fogFactor);
  oFog.xyzw = vec4(fogFactor);

  vtx.D0 = clamp(oD0, 0.0, 1.0) * vtx.inv_w;
  vtx.D1 = clamp(oD1, 0.0, 1.0) * vtx.inv_w;
  vtx.B0 = clamp(oB0, 0.0, 1.0) * vtx.inv_w;
  vtx.B1 = clamp(oB1, 0.0, 1.0) * vtx.inv_w;
  vtx.Fog = oFog.x * vtx.inv_w;
  vtx.T0 = oT0 * vtx.inv_w;
  vtx.T1 = oT1 * vtx.inv_w;
  vtx.T2 = oT2 * vtx.inv_w;
  vtx.T3 = oT3 * vtx.inv_w;
  gl_Position = oPos;
  gl_PointSize = oPts.x;

}
