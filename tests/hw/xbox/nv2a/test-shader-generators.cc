// The vertex and geometry generators as pure functions: the text for a
// table of setups carries its key lines and is compiled (and, with the
// fragment stage, linked) by glslangValidator, the reference compiler,
// as an outside judge; whole texts equal the golden files under golden/;
// setups the emulation cannot express give no text.
#include "util/osdep.h"

#include <epoxy/gl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "golden-text.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "zobject/zstring.h"

namespace {

// Turns a generator's result into a std::string and gives up the caller's reference, so s must not
// be used afterwards. The bytes are copied before the unref because the pointer belongs to the
// ZString. A null s, which the generators leave when there is no text, becomes an empty string.
std::string take(ZString *s)
{
    std::string r = s ? std::string(zstring_get_str(s), zstring_get_length(s)) : std::string();
    zobject_unref(s);
    return r;
}

// A plain substring search: piece may begin in the middle of a line or span several lines, so a
// multi-line piece also pins the order of its statements.
bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// Lets the shell look for the tool and judges by its exit status alone. The tests that compile
// texts ask this first and skip that part when the answer is no.
bool have_validator()
{
    return system("glslangValidator --version >/dev/null 2>&1") == 0;
}

// Runs glslangValidator on the stages (file extension names the stage;
// with several, -l links them); returns its output, empty on success.
struct Stage {
    // Used as the suffix of the temporary file, so "vert" gives "s.vert" and the validator reads
    // the stage from it. The base name is always "s", so two stages of one call must not share an
    // extension.
    const char *ext;
    std::string text;
};
// Writes each stage to a directory made for this call, runs the tool through the shell and removes
// the files again. Callers compare the result with "", so that any complaint appears in the test's
// failure message.
std::string validate(const std::vector<Stage> &stages)
{
    char *dir = g_dir_make_tmp("shader-gen-XXXXXX", nullptr);
    std::string cmd = "glslangValidator";
    // One stage is only compiled. With two or more, linking also checks that what one stage writes
    // matches what the next one reads, such as the VertexData handed on under the name v_vtx or
    // g_vtx.
    if (stages.size() > 1) {
        cmd += " -l";
    }
    // Remembers the paths for the clean-up, because rmdir removes a directory only when it is
    // empty.
    std::vector<std::string> files;
    for (const Stage &s : stages) {
        std::string path = std::string(dir) + "/s." + s.ext;
        g_file_set_contents(path.c_str(), s.text.data(), gssize(s.text.size()), nullptr);
        cmd += " " + path;
        files.push_back(path);
    }
    // Folds stderr into stdout, since popen's pipe carries only the latter.
    cmd += " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    // Reads until the tool closes its end, however long the output is. Each chunk is appended with
    // its own length n, as buf has no terminating null.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // pclose waits for the tool to end and yields its exit status, so the files are removed only
    // once nothing reads them any more.
    int status = pclose(p);
    for (const std::string &f : files) {
        remove(f.c_str());
    }
    rmdir(dir);
    g_free(dir);
    // The status decides, not the output: anything printed during a successful run is dropped so
    // that success is always the empty string.
    if (status == 0) {
        return {};
    }
    // A failure that printed nothing still needs a non-empty result, or it would pass for success.
    return out.empty() ? "glslangValidator failed" : out;
}

// The base that each vertex case changes: fixed function on, with lighting, fog,
// texture-coordinate generation and skinning at zero. Primitive 5 is the one the geometry table
// maps to GL_TRIANGLES.
ShaderSetup plain_setup()
{
    ShaderSetup s;
    // Clears the whole setup first, so that a field no case sets reads as zero and not as whatever
    // was on the stack.
    memset(&s, 0, sizeof(s));
    s.fixed_function = true;
    s.primitive = 5;
    // The final combiner shows the diffuse colour (a fragment stage
    // writes r0 only through some combiner).
    s.psh.final_abcd = 0x04;
    // The shift puts 0x14 in the G byte, which supplies the final alpha: register 4 (diffuse) with
    // the alpha bit 0x10. The 0x04 above is the same register's colour in the D byte.
    s.psh.final_efg = 0x14 << 8;
    return s;
}

// The partner for link tests. It reads g_vtx, so the stage before it must write under that name.
std::string fragment_text()
{
    ShaderSetup s = plain_setup();
    return take(combiner_translate(&s.psh));
}

// ---- Geometry stage ----

struct GeometryCase {
    const char *name;
    // The polygon mode is passed for both front and back faces, because differing modes are
    // refused. In this table 0 is filled, 1 points and 2 lines.
    uint32_t mode, primitive;
    // What the draw call has to use, which may differ from the guest primitive: quads that need a
    // shader go in as lines with adjacency, whose primitives carry four vertices.
    GLenum gl_primitive;
    const char *layout_out; // null: no geometry shader
    // Pieces that must each occur somewhere in the text; left empty where no shader is expected.
    std::vector<const char *> body;
};

// Outlines repeat their first vertex to close, so a triangle needs max_vertices 4 and a quad 5.
// Filled quads are emitted as 0, 1, 3, 2, giving the strip triangles 0-1-3 and 1-3-2, while a quad
// strip already zigzags and keeps 0, 1, 2, 3. A line strip with adjacency advances by one vertex
// but a quad strip by two, so odd primitives return early: six vertices give primitives 0, 1 and
// 2, of which 0 and 2 are the two quads.
const GeometryCase geometry_cases[] = {
    {"points", 0, 1, GL_POINTS, nullptr, {}},
    {"line loop in line mode", 2, 3, GL_LINE_LOOP, nullptr, {}},
    {"triangles filled", 0, 5, GL_TRIANGLES, nullptr, {}},
    {"quad in point mode", 1, 8, GL_POINTS, nullptr, {}},
    {"polygon filled", 0, 10, GL_TRIANGLE_FAN, nullptr, {}},
    {"polygon in line mode", 2, 10, GL_LINE_LOOP, nullptr, {}},
    {"G1 triangles as lines",
     2,
     5,
     GL_TRIANGLES,
     "layout(line_strip, max_vertices = 4) out;",
     {"  emit_vertex(0);\n  emit_vertex(1);\n  emit_vertex(2);\n  emit_vertex(0);\n"
      "  EndPrimitive();\n}\n"}},
    {"G2 triangle strip as lines",
     2,
     6,
     GL_TRIANGLE_STRIP,
     "layout(line_strip, max_vertices = 4) out;",
     {"  if ((gl_PrimitiveIDIn & 1) == 0) {\n", "  } else {\n    emit_vertex(2);\n"}},
    {"G3 triangle fan as lines",
     2,
     7,
     GL_TRIANGLE_FAN,
     "layout(line_strip, max_vertices = 4) out;",
     {"  if (gl_PrimitiveIDIn == 0) {\n    emit_vertex(0);\n  }\n  emit_vertex(1);\n"}},
    {"G4 quads as lines",
     2,
     8,
     GL_LINES_ADJACENCY,
     "layout(line_strip, max_vertices = 5) out;",
     {"  emit_vertex(2);\n  emit_vertex(3);\n  emit_vertex(0);\n"}},
    {"G5 quads filled",
     0,
     8,
     GL_LINES_ADJACENCY,
     "layout(triangle_strip, max_vertices = 4) out;",
     {"  emit_vertex(0);\n  emit_vertex(1);\n  emit_vertex(3);\n  emit_vertex(2);\n"}},
    {"G6 quad strip as lines",
     2,
     9,
     GL_LINE_STRIP_ADJACENCY,
     "layout(line_strip, max_vertices = 5) out;",
     {"  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n  if (gl_PrimitiveIDIn == 0) {\n",
      "  emit_vertex(1);\n  emit_vertex(3);\n  emit_vertex(2);\n  emit_vertex(0);\n"}},
    {"G7 quad strip filled",
     0,
     9,
     GL_LINE_STRIP_ADJACENCY,
     "layout(triangle_strip, max_vertices = 4) out;",
     {"  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n  emit_vertex(0);\n  emit_vertex(1);\n"
      "  emit_vertex(2);\n  emit_vertex(3);\n"}},
};

TEST(ShaderGeometryTest, PrimitiveAndModeChooseTheGlPrimitiveAndTheShader)
{
    for (const GeometryCase &c : geometry_cases) {
        SCOPED_TRACE(c.name);
        unsigned prim = 0;
        ZString *z = nullptr;
        // Success does not imply a shader: the call returns true and leaves z null when GL can
        // draw the primitive directly. Only a false return means refusal.
        ASSERT_TRUE(gen_geometry_shader(c.mode, c.mode, c.primitive, &prim, &z));
        EXPECT_EQ(prim, c.gl_primitive);
        std::string text = take(z);
        if (!c.layout_out) {
            EXPECT_TRUE(text.empty());
            continue;
        }
        // rfind with position 0 can match only at the start, so this is a "begins with" test. GLSL
        // wants #version ahead of everything but blanks and comments.
        EXPECT_EQ(text.rfind("#version 330\n\n", 0), 0u);
        EXPECT_TRUE(contains(text, std::string(c.layout_out) + "\n\n"));
        // The stage reads what the vertex generator writes when given 'v' and writes the g_vtx
        // that the fragment stage reads.
        EXPECT_TRUE(contains(text, "noperspective in VertexData v_vtx[];\n"
                                   "noperspective out VertexData g_vtx;\n"));
        for (const char *line : c.body) {
            EXPECT_TRUE(contains(text, line)) << line << "\nin:\n" << text;
        }
    }
}

TEST(ShaderGeometryTest, EveryGeometryShaderCompilesAndLinksWithItsStages)
{
    if (!have_validator()) {
        GTEST_SKIP() << "glslangValidator not installed";
    }
    ShaderSetup setup = plain_setup();
    // 'v' names the output v_vtx to suit the geometry stage. This text and the fragment text do
    // not depend on the case, so they are built once.
    std::string vertex = take(gen_vertex_shader(&setup, 'v'));
    std::string fragment = fragment_text();
    for (const GeometryCase &c : geometry_cases) {
        if (!c.layout_out) {
            continue;
        }
        SCOPED_TRACE(c.name);
        unsigned prim = 0;
        ZString *z = nullptr;
        ASSERT_TRUE(gen_geometry_shader(c.mode, c.mode, c.primitive, &prim, &z));
        std::string geometry = take(z);
        // Compiling the geometry text alone first tells a fault inside it from a mismatch with its
        // neighbours, which only the linked run below can show.
        EXPECT_EQ(validate({{"geom", geometry}}), "");
        EXPECT_EQ(validate({{"vert", vertex}, {"geom", geometry}, {"frag", fragment}}), "");
    }
}

// Covers the same seven mode and primitive pairs as G1 to G7 in the table, but compares every
// byte, so an intended change to the generator needs the golden file changed too.
TEST(ShaderGeometryTest, GeometryShadersEqualTheirGoldenTexts)
{
    struct Case {
        const char *file;
        uint32_t mode, primitive;
    } cases[] = {{"g1.geom", 2, 5}, {"g2.geom", 2, 6}, {"g3.geom", 2, 7}, {"g4.geom", 2, 8},
                 {"g5.geom", 0, 8}, {"g6.geom", 2, 9}, {"g7.geom", 0, 9}};
    for (const Case &c : cases) {
        unsigned prim = 0;
        ZString *z = nullptr;
        ASSERT_TRUE(gen_geometry_shader(c.mode, c.mode, c.primitive, &prim, &z));
        EXPECT_EQ(take(z), golden(c.file)) << c.file;
    }
}

TEST(ShaderGeometryTest, CombinationsWithoutADrawAreRefused)
{
    struct Case {
        // The first row has differing faces and the second a mode beyond 2. The others have
        // primitives outside 1 to 10: 0 and 11 lie just past either end, and 0xFFFFFFFF is the
        // largest possible value.
        uint32_t front, back, primitive;
    } cases[] = {{0, 2, 5}, {3, 3, 5}, {0, 0, 0}, {0, 0, 11}, {2, 2, 0xFFFFFFFF}};
    for (const Case &c : cases) {
        unsigned prim = 1;
        ZString *z = nullptr;
        EXPECT_FALSE(gen_geometry_shader(c.front, c.back, c.primitive, &prim, &z))
            << c.front << " " << c.back << " " << c.primitive;
        // A refusal must leave z as it was, so the caller has nothing to release.
        EXPECT_EQ(z, nullptr);
    }
}

// ---- Vertex stage ----

struct VertexCase {
    const char *name;
    // A plain function pointer, which works because the lambdas in the tables capture nothing. It
    // is applied to a fresh plain_setup(), so a case lists only its differences.
    void (*set)(ShaderSetup &);
    std::vector<const char *> lines;
};

// Indices in a setup reappear in the expected names, which shows that the right slot was used. In
// the skinning case with mix, weight.x = 1 gives matrix 0 alone and weight.x = 0 matrix 1 alone.
const VertexCase vertex_cases[] = {
    {"plain fixed function",
     [](ShaderSetup &) {},
     {"/* Skinning mode 0 */\nvec4 tPosition = (position * modelViewMat0).xyzw;\n"
      "vec3 tNormal = (vec4(normal, 0.0) * invModelViewMat0).xyz;\n",
      "oT0.x = texture0.x;\n", "  oD0 = diffuse;\n  oD1 = specular;\n",
      "  oB0 = backDiffuse;\n  oB1 = backSpecular;\n", "  oFog.xyzw = vec4(1.0);\n",
      "  tPosition = position;\n   oPos = invViewport * (tPosition * compositeMat);\n"
      "   oPos.z = oPos.z * 2.0 - oPos.w;\n  vtx.inv_w = 1.0 / oPos.w;\n",
      "noperspective out VertexData g_vtx;\n#define vtx g_vtx\n", "in vec4 v15;\n\n",
      "  gl_PointSize = oPts.x;\n\n}\n"}},
    {"infinite and local lights",
     [](ShaderSetup &s) {
         s.lighting = true;
         // Type 1 on light 0 and type 2 on light 3, with unlit slots between them, so the uniform
         // names must carry the light's own index and not a running count.
         s.light_types[0] = 1;
         s.light_types[3] = 2;
     },
     {"oD0 = vec4(sceneAmbientColor, diffuse.a);\n",
      "uniform vec3 lightInfiniteHalfVector0;\nuniform vec3 lightInfiniteDirection0;\n",
      "uniform vec3 lightLocalPosition3;\nuniform vec3 lightLocalAttenuation3;\n",
      "/* Light 0 */ {\n  float attenuation = 1.0;\n",
      "/* Light 3 */ {\n  vec3 VP = lightLocalPosition3 - tPosition.xyz/tPosition.w;\n",
      "                               + lightLocalAttenuation3.z * d * d);\n",
      "  vec3 lightSpecular = lightSpecularColor(3) * pf;\n"}},
    {"a spot light drawn as local",
     [](ShaderSetup &s) {
         s.lighting = true;
         // Type 3 has to open with the same VP line that type 2 gives.
         s.light_types[7] = 3;
     },
     {"/* Light 7 */ {\n  vec3 VP = lightLocalPosition7"}},
    {"eye linear and object linear",
     [](ShaderSetup &s) {
         // The first index is the texture stage and the second the coordinate: [1][2] is oT1.z
         // with plane R, [3][3] is oT3.w with plane Q. Mode 1 uses the transformed tPosition, mode
         // 2 the untransformed position.
         s.texcoord_gen[1][2] = 1;
         s.texcoord_gen[3][3] = 2;
     },
     {"oT1.z = dot(texPlaneR1, tPosition);\n", "oT3.w = dot(texPlaneQ3, position);\n"}},
    {"sphere map",
     [](ShaderSetup &s) { s.texcoord_gen[1][0] = 3; },
     {"  float invM = 1.0 / (2.0 * length(r + vec3(0.0, 0.0, 1.0)));\n"
      "  oT1.x = r.x * invM + 0.5;\n}\n"}},
    {"normal and reflection maps",
     [](ShaderSetup &s) {
         s.texcoord_gen[2][1] = 4;
         s.texcoord_gen[0][2] = 5;
     },
     {"oT2.y = tNormal.y;\n", "  vec3 r = reflect(u, tNormal);\n  oT0.z = r.z;\n}\n"}},
    {"texture matrices and normalised normals",
     [](ShaderSetup &s) {
         s.texture_matrix_on[2] = true;
         s.normalize_normals = true;
     },
     {"tNormal = normalize(tNormal);\n", "oT2 = oT2 * texMat2;\n"}},
    {"skinning by mix of two matrices",
     [](ShaderSetup &s) { s.skinning = 1; },
     {"vec4 tPosition = vec4(0.0);\ntPosition += mix((position * modelViewMat1).xyzw,\n"
      "          (position * modelViewMat0).xyzw, weight.x);\n"}},
    {"skinning by weights over four matrices",
     [](ShaderSetup &s) { s.skinning = 6; },
     {"tNormal += (vec4(normal, 0.0) * invModelViewMat3 * weight.w).xyz;\n"}},
    {"linear fog from specular alpha",
     [](ShaderSetup &s) { s.fog_enable = true; },
     {"  float fogDistance = clamp(specular.a, 0.0, 1.0);\n",
      "  float fogFactor = fogParam[0] + fogDistance * fogParam[1];\n  fogFactor -= 1.0;\n"
      "  oFog.xyzw = vec4(fogFactor);\n"}},
    {"exponential fog, radial",
     [](ShaderSetup &s) {
         s.fog_enable = true;
         // Exponential modes subtract 1.5 from the factor, where the linear ones subtract 1.0.
         s.fog_mode = 1;
         s.fog_source = 1;
     },
     {"  float fogDistance = length(tPosition.xyz);\n",
      "exp2(fogDistance * fogParam[1] * 16.0);\n  fogFactor -= 1.5;\n"}},
    {"squared exponential fog, planar",
     [](ShaderSetup &s) {
         s.fog_enable = true;
         s.fog_mode = 3;
         s.fog_source = 2;
     },
     {"  float fogDistance = dot(fogPlane.xyz, tPosition.xyz) + fogPlane.w;\n  tPosition",
      "exp2(-fogDistance * fogDistance * fogParam[1] * fogParam[1] * 32.0);\n"}},
    {"absolute linear fog, absolute planar",
     [](ShaderSetup &s) {
         s.fog_enable = true;
         // Modes 4, 5 and 7 are modes 0, 1 and 3 with abs() applied to the finished factor. Source
         // 3 likewise takes abs() of the distance, so this case expects two separate abs() lines.
         s.fog_mode = 4;
         s.fog_source = 3;
     },
     {"  fogDistance = abs(fogDistance);\n",
      "  fogFactor -= 1.0;\n  fogFactor = abs(fogFactor);\n"}},
    {"absolute exponential fog, fog coordinate",
     [](ShaderSetup &s) {
         s.fog_enable = true;
         s.fog_mode = 5;
         s.fog_source = 6;
     },
     {"  float fogDistance = fogCoord;\n", "  fogFactor -= 1.5;\n  fogFactor = abs(fogFactor);\n"}},
    {"absolute squared exponential fog",
     [](ShaderSetup &s) {
         s.fog_enable = true;
         s.fog_mode = 7;
     },
     {"  fogFactor -= 1.5;\n  fogFactor = abs(fogFactor);\n  oFog.xyzw = vec4(fogFactor);\n"}},
};

TEST(ShaderVertexTest, FixedFunctionSetupsCarryTheirLinesAndCompile)
{
    bool validator = have_validator();
    for (const VertexCase &c : vertex_cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no setting leaks into the next one.
        ShaderSetup s = plain_setup();
        c.set(s);
        std::string text = take(gen_vertex_shader(&s, 'g'));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.rfind("#version 330\n\nuniform vec2 clipRange;\n", 0), 0u);
        for (const char *line : c.lines) {
            EXPECT_TRUE(contains(text, line)) << line << "\nin:\n" << text;
        }
        if (validator) {
            EXPECT_EQ(validate({{"vert", text}}), "") << text;
        }
    }
    // The skip comes after the loop, so the line checks have run for all cases even where nothing
    // could be compiled.
    if (!validator) {
        GTEST_SKIP() << "glslangValidator not installed: texts not compiled";
    }
}

TEST(ShaderVertexTest, LitFixedFunctionShaderEqualsItsGoldenText)
{
    // An infinite light 0 and a local light 1, nothing else on.
    ShaderSetup s = plain_setup();
    s.lighting = true;
    s.light_types[0] = 1;
    s.light_types[1] = 2;
    EXPECT_EQ(take(gen_vertex_shader(&s, 'g')), golden("lit-fixed-function.vert"));
}

// The second argument changes the block's name, and "#define vtx" hides that name from the shader
// body. Only the 'g' text can be linked straight to a fragment stage.
TEST(ShaderVertexTest, TheOutputBlockIsNamedForTheNextStage)
{
    ShaderSetup s = plain_setup();
    std::string to_geometry = take(gen_vertex_shader(&s, 'v'));
    EXPECT_TRUE(contains(to_geometry, "noperspective out VertexData v_vtx;\n#define vtx v_vtx\n"));
    std::string to_fragment = take(gen_vertex_shader(&s, 'g'));
    EXPECT_TRUE(contains(to_fragment, "noperspective out VertexData g_vtx;\n"));
    if (have_validator()) {
        EXPECT_EQ(validate({{"vert", to_fragment}, {"frag", fragment_text()}}), "");
    }
}

TEST(ShaderVertexTest, SetupsTheEmulationCannotExpressGiveNoText)
{
    // Each entry sets one refused value, plus the fog switch where fog is concerned, on a setup
    // that is otherwise accepted, so the null result can be put down to that value.
    const std::pair<const char *, void (*)(ShaderSetup &)> cases[] = {
        {"skinning by mix of three", [](ShaderSetup &s) { s.skinning = 2; }},
        {"skinning by mix of four", [](ShaderSetup &s) { s.skinning = 3; }},
        {"skinning mode 7", [](ShaderSetup &s) { s.skinning = 7; }},
        {"fog mode 2",
         [](ShaderSetup &s) {
             s.fog_enable = true;
             s.fog_mode = 2;
         }},
        {"fog mode 6",
         [](ShaderSetup &s) {
             s.fog_enable = true;
             s.fog_mode = 6;
         }},
        {"fog source 4",
         [](ShaderSetup &s) {
             // fog_mode stays 0, which is accepted with other sources, so the source alone causes
             // the refusal.
             s.fog_enable = true;
             s.fog_source = 4;
         }},
        {"fog source 7",
         [](ShaderSetup &s) {
             s.fog_enable = true;
             s.fog_source = 7;
         }},
        {"sphere map on stage 2", [](ShaderSetup &s) { s.texcoord_gen[2][0] = 3; }},
        {"normal map on stage 3", [](ShaderSetup &s) { s.texcoord_gen[3][1] = 4; }},
        {"reflection map of q", [](ShaderSetup &s) { s.texcoord_gen[0][3] = 5; }},
        {"texgen mode 6", [](ShaderSetup &s) { s.texcoord_gen[0][0] = 6; }},
        {"pipeline mode 1 or 3", [](ShaderSetup &s) { s.fixed_function = false; }},
    };
    for (const auto &[name, set] : cases) {
        ShaderSetup s = plain_setup();
        set(s);
        EXPECT_EQ(gen_vertex_shader(&s, 'g'), nullptr) << name;
    }
}

// Without mix, matrix i is scaled by component i of weight: three matrices use x, y and z. The
// same count with mix is refused, in line with skinning modes 2 and 3 giving no text.
TEST(ShaderVertexTest, SkinningWithoutMixKeepsOneWeightedTermPerMatrix)
{
    ZString *body = zstring_new();
    EXPECT_TRUE(gen_skinning_code(body, false, 3, "vec4", "p", "pos", "m", "xyzw"));
    EXPECT_EQ(take(body), "vec4 p = vec4(0.0);\n"
                          "p += (pos * m0 * weight.x).xyzw;\n"
                          "p += (pos * m1 * weight.y).xyzw;\n"
                          "p += (pos * m2 * weight.z).xyzw;\n");
    // take() has released the first buffer, so the refused call needs a new one. Its contents are
    // not looked at after a refusal, only released.
    body = zstring_new();
    EXPECT_FALSE(gen_skinning_code(body, true, 3, "vec4", "p", "pos", "m", "xyzw"));
    zobject_unref(body);
}

} // namespace
