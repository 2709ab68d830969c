// The shader setup and the program cache.  Without GL: the setup's fields
// from their registers, window-clip counting, the program slots that do
// and do not enter the key.  With GL: what reuses a program and what makes
// a new one, the cache's bound, the inverse viewport, dirty flags, setups
// without a program (their draws skipped and counted, logged once), and
// draws that need the geometry stage or the composite matrix, read back
// from the colour surface.
#include "util/osdep.h"

#include "nv2a-draw-fixture.h"

#include <glib.h>

#include <bit>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/shader-program.h"
#include "log-capture.h"
#include "zobject/zstring.h"

namespace {

using namespace nv2a_draw;

struct EngineDeleter {
    void operator()(GraphicsEngine *pg) const { g_free(pg); }
};
using Engine = std::unique_ptr<GraphicsEngine, EngineDeleter>;

Engine zeroed_engine()
{
    Engine pg(g_new0(GraphicsEngine, 1));
    pg->draw_primitive = 5;
    return pg;
}

ShaderSetup setup_of(const GraphicsEngine *pg, bool *supported = nullptr)
{
    ShaderSetup s;
    bool ok = shader_setup_build(pg, &s);
    if (supported) {
        *supported = ok;
    }
    return s;
}

TEST(ShaderSetupTest, FieldsComeFromTheirRegisters)
{
    Engine pg = zeroed_engine();
    uint32_t *r = pg->regs;
    r[0x0FB4] = (1u << 26) | (2u << 22) | 1u | (2u << 6) | (3u << 14);
    r[0x0FB8] = (1u << 31) | (1u << 27);
    r[0x0FC0] = (1u << 4) | (5u << 29);
    r[0x0FBC] = (4u << 7);
    r[0x1958] = (1u << 8) | (3u << 16);
    r[0x194C] = (1u << 23) | (1u << 12) | (6u << 8) | 0x80;
    r[0x1990] = 2 | (2 << 2);
    r[0x1940] = 0x11002;
    r[0x1904] = 0xABCD;
    r[0x18E0 + 28] = 0x1234;
    r[0x1994] = 1u << (4 * 2 + 3);
    r[0x19CC + 4] = (1u << 30) | (1u << 2);
    r[0x1A04 + 4] = 0x12u << 8;
    pg->draw_primitive = 8;
    pg->texture_matrix_on[1] = true;

    bool supported = false;
    ShaderSetup s = setup_of(pg.get(), &supported);
    EXPECT_TRUE(supported);
    EXPECT_TRUE(s.fixed_function);
    EXPECT_FALSE(s.vertex_program);
    EXPECT_EQ(s.skinning, 1u);
    EXPECT_TRUE(s.fog_enable);
    EXPECT_EQ(s.fog_source, 2u);
    EXPECT_EQ(s.fog_mode, 3u);
    EXPECT_TRUE(s.lighting);
    EXPECT_TRUE(s.normalize_normals);
    EXPECT_EQ(s.light_types[0], 1u);
    EXPECT_EQ(s.light_types[3], 2u);
    EXPECT_EQ(s.light_types[7], 3u);
    EXPECT_EQ(s.light_types[1], 0u);
    EXPECT_EQ(s.texcoord_gen[0][0], 1u);
    EXPECT_EQ(s.texcoord_gen[1][3], 5u);
    EXPECT_EQ(s.texcoord_gen[2][1], 4u);
    EXPECT_EQ(s.texcoord_gen[3][0], 0u);
    EXPECT_TRUE(s.w_buffering);
    EXPECT_TRUE(s.psh.alpha_test);
    EXPECT_EQ(s.psh.alpha_func, 6u);
    EXPECT_EQ(s.polygon_front_mode, 2u);
    EXPECT_EQ(s.polygon_back_mode, 2u);
    EXPECT_EQ(s.primitive, 8u);
    EXPECT_TRUE(s.texture_matrix_on[1]);
    EXPECT_EQ(s.psh.combiner_control, 0x11002u);
    EXPECT_EQ(s.psh.color_inputs[1], 0xABCDu);
    EXPECT_EQ(s.psh.alpha_outputs[7], 0x1234u);
    EXPECT_TRUE(s.psh.clip_compare[2][3]);
    EXPECT_FALSE(s.psh.clip_compare[3][2]);
    EXPECT_TRUE(s.psh.rect_tex[1]);
    EXPECT_TRUE(s.psh.alpha_kill[1]);
    EXPECT_FALSE(s.psh.alpha_kill[0]);

    // Fog and lighting off: their fields stay zero whatever the bits say.
    r[0x1958] = 3u << 16;
    r[0x0FB8] = 0;
    s = setup_of(pg.get());
    EXPECT_FALSE(s.fog_enable);
    EXPECT_EQ(s.fog_source, 0u);
    EXPECT_EQ(s.fog_mode, 0u);
    EXPECT_EQ(s.light_types[0], 0u);
}

TEST(ShaderSetupTest, RectangleTexturesAreEnabledStagesOfLinearFormats)
{
    struct Case {
        bool enabled;
        uint32_t format;
        bool rect;
    } cases[] = {{true, 0x12, true},  {true, 0x06, false}, {false, 0x12, false},
                 {true, 0x7F, false}, {true, 0x41, true},  {true, 0x42, false}};
    for (const Case &c : cases) {
        Engine pg = zeroed_engine();
        pg->regs[0x19CC] = c.enabled ? 1u << 30 : 0;
        pg->regs[0x1A04] = c.format << 8;
        EXPECT_EQ(setup_of(pg.get()).psh.rect_tex[0], c.rect) << c.format;
    }
}

TEST(ShaderSetupTest, WindowClipCountSkipsEmptyAndRepeatedRectangles)
{
    auto rect = [](uint32_t lo, uint32_t hi) { return lo | (hi << 16); };
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> rects; // (X, Y) from rectangle 0
        uint32_t count;
    } cases[] = {
        {"none", {}, 0},
        {"(0,0)-(0,0)", {{0, 0}}, 0},
        {"one", {{rect(1, 9), rect(2, 8)}}, 1},
        {"0 and 2 with 1 empty", {{rect(1, 9), rect(2, 8)}, {0, 0}, {rect(3, 5), rect(3, 5)}}, 3},
        {"a repetition", {{rect(1, 9), rect(2, 8)}, {rect(1, 9), rect(2, 8)}}, 1},
        {"flat in x", {{rect(4, 4), rect(2, 8)}}, 0},
        {"the last of eight",
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {rect(0, 1), rect(0, 1)}},
         8},
    };
    for (const Case &c : cases) {
        Engine pg = zeroed_engine();
        for (size_t i = 0; i < c.rects.size(); i++) {
            pg->regs[0x1A44 + 4 * i] = c.rects[i].first;
            pg->regs[0x1A64 + 4 * i] = c.rects[i].second;
        }
        EXPECT_EQ(setup_of(pg.get()).psh.window_clip_count, c.count) << c.name;
    }
}

TEST(ShaderSetupTest, ProgramSlotsEndAtTheFinalSlot)
{
    Engine pg = zeroed_engine();
    pg->regs[0x0FB4] = 2u << 30;
    pg->regs[0x0FB8] = 2u << 8;
    for (uint32_t i = 0; i < 136; i++) {
        pg->program_words[i][0] = 0x100 + i;
    }
    pg->program_words[4][3] = 1;
    bool supported = false;
    ShaderSetup a = setup_of(pg.get(), &supported);
    EXPECT_TRUE(supported);
    EXPECT_TRUE(a.vertex_program);
    EXPECT_EQ(a.program_slot_count, 3u);
    EXPECT_EQ(a.program_slots[0][0], 0x102u);
    EXPECT_EQ(a.program_slots[2][3], 1u);
    EXPECT_EQ(a.program_slots[3][0], 0u);

    // Words behind the final slot do not enter the key.
    pg->program_words[5][1] = 0xDEAD;
    pg->program_words[135][0] = 0xBEEF;
    ShaderSetup b = setup_of(pg.get());
    EXPECT_TRUE(shader_setup_equal(&a, &b));
    EXPECT_EQ(shader_setup_hash(&a), shader_setup_hash(&b));
    // One inside does.
    pg->program_words[3][2] = 7;
    ShaderSetup c = setup_of(pg.get());
    EXPECT_FALSE(shader_setup_equal(&a, &c));

    // Without a final slot the copy ends at the last slot.
    pg->program_words[4][3] = 0;
    EXPECT_EQ(setup_of(pg.get()).program_slot_count, 134u);
    pg->regs[0x0FB8] = 135u << 8;
    EXPECT_EQ(setup_of(pg.get()).program_slot_count, 1u);
}

TEST(ShaderSetupTest, StatesWithoutAProgramAreReportedButStillKeyed)
{
    Engine pg = zeroed_engine();
    // A start slot past the 136 slots copies nothing.
    pg->regs[0x0FB4] = 2u << 30;
    pg->regs[0x0FB8] = 200u << 8;
    pg->program_words[0][3] = 1;
    bool supported = true;
    ShaderSetup s = setup_of(pg.get(), &supported);
    EXPECT_FALSE(supported);
    EXPECT_EQ(s.program_slot_count, 0u);

    Engine clip = zeroed_engine();
    clip->regs[0x1990] = 1u << 31;
    s = setup_of(clip.get(), &supported);
    EXPECT_FALSE(supported);
    EXPECT_TRUE(s.psh.window_clip_exclusive);

    // A vertex program without slots is not the fixed-function setup.
    Engine plain = zeroed_engine();
    ShaderSetup p = setup_of(plain.get(), &supported);
    EXPECT_TRUE(supported);
    EXPECT_FALSE(shader_setup_equal(&p, &s));
}

// ---- With GL ----

class ShaderCacheTest : public Nv2aDrawTest {
public:
    ShaderProgram *binding() const { return d->pgraph.shader_binding; }
    unsigned cached() const { return g_lru_cache_get_size(d->pgraph.program_cache); }
    uint64_t shader_skips() const { return nv2a_limit_count(d, NV2A_LIMIT_SHADER); }
    void pgraph(hwaddr reg, uint32_t v) { wr(NV_PGRAPH + reg, v); }
    bool all_pixels(uint32_t rgb) const
    {
        for (unsigned y = 0; y < HEIGHT; y++) {
            for (unsigned x = 0; x < WIDTH; x++) {
                if (pixel(x, y) != rgb) {
                    return false;
                }
            }
        }
        return true;
    }
    void clear_surface() { memset(ram() + COLOR_OFFSET, FILL, PITCH * HEIGHT); }
};

TEST_F(ShaderCacheTest, IdenticalStateReusesTheProgram)
{
    draw_inline(5, triangle);
    ShaderProgram *first = binding();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->gl_program, 0);
    EXPECT_EQ(first->gl_primitive, GL_TRIANGLES);
    unsigned n = cached();
    draw_inline(5, triangle);
    EXPECT_EQ(binding(), first);
    EXPECT_EQ(cached(), n);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, KeyStateMakesANewProgramAndUniformStateDoesNot)
{
    struct Case {
        const char *name;
        Methods change;
        uint32_t primitive;
        bool new_program;
    } cases[] = {
        {"a vertex constant",
         {{0x1EA4, 100}, {0xB80, f(1)}, {0xB84, f(2)}, {0xB88, f(3)}, {0xB8C, f(4)}},
         5,
         false},
        {"the fog colour", {{0x2A8, 0x80402010}}, 5, false},
        {"a combiner constant", {{0xA60, 0x12345678}}, 5, false},
        {"a combiner word", {{0x260, 0x01020304}}, 5, true},
        {"a texture stage mode", {{0x1E70, 1}}, 5, true},
        {"the primitive", {}, 6, true},
        {"the polygon mode", {{0x38C, 0x1B01}, {0x390, 0x1B01}}, 5, true},
        // Fog enabled with the fog coordinate as its source, as the
        // methods set it: a program, not a skipped draw.
        {"fog from the fog coordinate", {{0x2A4, 1}, {0x2A0, 6}}, 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        draw_inline(5, triangle);
        ShaderProgram *before = binding();
        unsigned n = cached();
        methods(0, c.change);
        draw_inline(c.primitive, triangle);
        EXPECT_EQ(binding() != before, c.new_program);
        EXPECT_EQ(cached(), n + (c.new_program ? 1 : 0));
        EXPECT_NE(binding()->gl_program, 0);
    }
    // Constants are uploaded once dirty, and the flags cleared, whether
    // or not the program reads them.
    EXPECT_FALSE(d->pgraph.vertex_constants[100].dirty);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, LightingFlagsAreClearedByAProgramWithoutLights)
{
    methods(0, {{0x1000, f(0.5f)}});
    EXPECT_TRUE(d->pgraph.ltctxb[0].dirty);
    draw_inline(5, triangle);
    EXPECT_EQ(binding()->ltctxb_loc[0], -1);
    EXPECT_FALSE(d->pgraph.ltctxb[0].dirty);
}

TEST_F(ShaderCacheTest, InverseViewportMapsTheSurfaceAndEqualDepthClipsScaleByOne)
{
    methods(0, {{0x394, f(0.25f)}, {0x398, f(0.25f)}});
    draw_inline(5, triangle);
    float m[16] = {};
    on_gl([&] { glGetUniformfv(GLuint(binding()->gl_program), binding()->inv_viewport_loc, m); });
    EXPECT_FLOAT_EQ(m[0], 2.0f / WIDTH);
    EXPECT_FLOAT_EQ(m[5], -2.0f / HEIGHT);
    EXPECT_FLOAT_EQ(m[10], 1.0f);
    EXPECT_FLOAT_EQ(m[12], -1.0f);
    EXPECT_FLOAT_EQ(m[13], 1.0f);
    EXPECT_FLOAT_EQ(m[14], -0.25f);
    EXPECT_FLOAT_EQ(m[15], 1.0f);
}

// Uniforms set once stay with their program: a draw whose inputs match
// what the program was last given uploads nothing, and any change, also
// one made while another program was bound, reaches the program.
TEST_F(ShaderCacheTest, UniformsFollowEveryChangeOfTheirInputs)
{
    const auto depth_offset = [&](ShaderProgram *program) {
        float m[16] = {};
        on_gl([&] { glGetUniformfv(GLuint(program->gl_program), program->inv_viewport_loc, m); });
        return m[14];
    };
    const auto clip = [&](float z) { methods(0, {{0x394, f(z)}, {0x398, f(z)}}); };
    clip(0.25f);
    draw_inline(5, triangle);
    ShaderProgram *triangles = binding();
    EXPECT_FLOAT_EQ(depth_offset(triangles), -0.25f);
    clip(0.5f);
    draw_inline(5, triangle);
    EXPECT_EQ(binding(), triangles);
    EXPECT_FLOAT_EQ(depth_offset(triangles), -0.5f);
    clip(0.25f);
    draw_inline(5, triangle);
    EXPECT_FLOAT_EQ(depth_offset(triangles), -0.25f);
    // Another program takes the change; the first gets it when bound again.
    clip(0.75f);
    draw_inline(6, triangle);
    ASSERT_NE(binding(), triangles);
    EXPECT_FLOAT_EQ(depth_offset(binding()), -0.75f);
    EXPECT_FLOAT_EQ(depth_offset(triangles), -0.25f);
    draw_inline(5, triangle);
    EXPECT_EQ(binding(), triangles);
    EXPECT_FLOAT_EQ(depth_offset(triangles), -0.75f);
    expect_no_gl_error();
}

// A draw scans the constant rows only when a writer has flagged their
// array: each way the guest writes a row, then a draw with the same
// program, which must have cleared the row's flag (scanned it) and, where
// the program reads the row, given GL the new value.
TEST_F(ShaderCacheTest, EveryWriterOfAConstantRowHasTheNextDrawUploadIt)
{
    GraphicsEngine &pg = d->pgraph;
    struct Case {
        const char *name;
        Methods write;
        VertexConstant *row;
        const char *uniform; // null where the lit program does not read it
        unsigned component;
        float value;
    } cases[] = {
        {"a program constant",
         {{0x1EA4, 0}, {0xB80, f(128)}, {0xB84, f(0)}, {0xB88, f(0)}, {0xB8C, f(100)}},
         &pg.vertex_constants[0],
         "c[0]",
         3,
         100},
        {"a matrix word", {{0x68C, f(96)}}, &pg.vertex_constants[0], "c[0]", 3, 96},
        {"a light colour", {{0x1004, f(0.5f)}}, &pg.ltctxb[0], "ltctxb[0]", 1, 0.5f},
        {"a back light colour", {{0xC04, f(0.25f)}}, &pg.ltctxb[3], nullptr, 1, 0.25f},
        {"a light range", {{0x1024, f(9)}}, &pg.ltc1[4], nullptr, 0, 9},
        {"a spot falloff", {{0x1040, f(2)}}, &pg.ltctxa[0], nullptr, 0, 2},
        {"a spot direction", {{0x1054, f(3)}}, &pg.ltctxa[1], nullptr, 2, 3},
        {"the scene ambient colour", {{0xA14, f(0.75f)}}, &pg.ltctxa[17], "ltctxa[17]", 1, 0.75f},
        {"an ltctxa triple", {{0x17E4, f(4)}}, &pg.ltctxa[16], nullptr, 1, 4},
        {"the eye vector", {{0x9C8, f(5)}}, &pg.ltctxa[21], nullptr, 2, 5},
    };
    // Lighting on, light 0 infinite: the program reads the composite
    // matrix, the light's colours and the scene ambient colour.
    methods(0, {{0x314, 1}, {0x3BC, 1}});
    draw_inline(5, triangle);
    ShaderProgram *lit = binding();
    ASSERT_NE(lit->gl_program, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        draw_inline(5, triangle);
        methods(0, c.write);
        ASSERT_TRUE(c.row->dirty);
        EXPECT_EQ(std::bit_cast<float>(c.row->data[c.component]), c.value);
        draw_inline(5, triangle);
        // A new program would upload every row anyway.
        ASSERT_EQ(binding(), lit);
        EXPECT_FALSE(c.row->dirty);
        if (!c.uniform) {
            continue;
        }
        float v[4] = {};
        GLint loc = -1;
        on_gl([&] {
            loc = glGetUniformLocation(GLuint(lit->gl_program), c.uniform);
            if (loc != -1) {
                glGetUniformfv(GLuint(lit->gl_program), loc, v);
            }
        });
        ASSERT_NE(loc, -1) << c.uniform;
        EXPECT_EQ(v[c.component], c.value);
    }
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, QuadsStripsAndPolygonsCoverTheSurface)
{
    struct Case {
        uint32_t primitive;
        GLenum gl_primitive;
        std::vector<Vertex> vertices;
    } cases[] = {
        {8, GL_LINES_ADJACENCY, {{-1, -1, GREEN}, {1, -1, GREEN}, {1, 1, GREEN}, {-1, 1, GREEN}}},
        {9, GL_LINE_STRIP_ADJACENCY, full_strip},
        {10, GL_TRIANGLE_FAN, {{-1, -1, GREEN}, {1, -1, GREEN}, {1, 1, GREEN}, {-1, 1, GREEN}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.primitive);
        clear_surface();
        draw_inline(c.primitive, c.vertices);
        EXPECT_EQ(binding()->gl_primitive, GLint(c.gl_primitive));
        EXPECT_TRUE(all_pixels(GREEN & 0xFFFFFF));
        expect_no_gl_error();
    }
    EXPECT_EQ(limits() + shader_skips(), 0u);
}

TEST_F(ShaderCacheTest, QuadInLineModeDrawsItsOutlineOnly)
{
    methods(0, {{0x38C, 0x1B01}, {0x390, 0x1B01}});
    draw_inline(8,
                {{-0.5f, -0.5f, RED}, {0.5f, -0.5f, RED}, {0.5f, 0.5f, RED}, {-0.5f, 0.5f, RED}});
    unsigned lit = 0;
    for (unsigned y = 0; y < HEIGHT; y++) {
        for (unsigned x = 0; x < WIDTH; x++) {
            lit += pixel(x, y) == (RED & 0xFFFFFF);
        }
    }
    // Four edges of about 32 and 16 pixels; nothing inside or outside.
    EXPECT_GE(lit, 80u);
    EXPECT_LE(lit, 110u);
    EXPECT_EQ(pixel(WIDTH / 2, HEIGHT / 2), 0xCDCDCDu);
    EXPECT_EQ(pixel(2, 2), 0xCDCDCDu);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, FixedFunctionTriangleGoesWhereTheCompositeMatrixPutsIt)
{
    // Model units of 16 pixels with the origin at guest pixel (32, 8):
    // the triangle (0,0) (1,0) (0,1) covers the upper-left half of the
    // square from (32, 8) to (48, 24), the guest's y pointing down.
    const float composite[16] = {16, 0, 0, 32, 0, 16, 0, 8, 0, 0, 0, 0.5f, 0, 0, 0, 1};
    set_composite(composite);
    draw_inline(5, {{0, 0, BLUE}, {1, 0, BLUE}, {0, 1, BLUE}});
    const uint32_t blue = BLUE & 0xFFFFFF, none = 0xCDCDCD;
    EXPECT_EQ(pixel(34, 10), blue);
    EXPECT_EQ(pixel(43, 10), blue);
    EXPECT_EQ(pixel(34, 19), blue);
    EXPECT_EQ(pixel(43, 22), none);
    EXPECT_EQ(pixel(46, 22), none);
    EXPECT_EQ(pixel(30, 10), none);
    EXPECT_EQ(pixel(34, 6), none);
    EXPECT_EQ(pixel(34, 26), none);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, ColoursInterpolateWithPerspective)
{
    // The left edge at w = 1 is black, the right edge at w = 3 red; the
    // positions are homogeneous, so the picture's geometry is the same
    // for every w but the colour follows 1/w: at screen fraction s the
    // red is (s/3) / ((1 - s) + s/3), a quarter half-way across.
    constexpr uint32_t BLACK = 0xFF000000;
    struct Corner {
        float x, y, w;
        uint32_t color;
    } corners[] = {{-1, -1, 1, BLACK}, {1, -1, 3, RED}, {-1, 1, 1, BLACK}, {1, 1, 3, RED}};
    Methods m;
    for (const Corner &c : corners) {
        for (uint32_t w : {f(c.x * c.w), f(c.y * c.w), f(0), f(c.w), c.color}) {
            m.push_back({0x1818, w});
        }
    }
    draw(6, m);
    for (unsigned x : {8u, 16u, 32u, 48u, 56u}) {
        double s = (x + 0.5) / WIDTH;
        double expected = 255 * (s / 3) / ((1 - s) + s / 3);
        uint32_t p = pixel(x, HEIGHT / 2);
        EXPECT_NEAR(double((p >> 16) & 0xFF), expected, 2.0) << x;
        EXPECT_EQ(p & 0xFFFF, 0u) << x;
    }
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, WindowClipRectanglesAreUploadedWithGlsYAxis)
{
    // Rectangles 0 and 2 set, 1 empty: three go up, 1 as an empty one,
    // each with its y flipped into GL's (clip height 32).
    auto span = [](uint32_t lo, uint32_t hi) { return lo | (hi << 16); };
    methods(
        0, {{0x2C0, span(2, 10)}, {0x2E0, span(3, 7)}, {0x2C8, span(20, 30)}, {0x2E8, span(1, 5)}});
    // A program of the test's own that reads the rectangles, cached under
    // the key of this state so the begin finds it.
    ShaderProgram *own = g_new(ShaderProgram, 1);
    // Every location -1 (not in the program); nothing uploaded yet.
    memset(own, 0xFF, sizeof(*own));
    own->uniforms_uploaded = false;
    on_gl([&] {
        ShaderSetup setup;
        d->pgraph.draw_primitive = 5;
        ASSERT_TRUE(shader_setup_build(&d->pgraph, &setup));
        ASSERT_EQ(setup.psh.window_clip_count, 3u);
        ZString *vertex = gen_vertex_shader(&setup, 'g');
        const char *fragment = "#version 330\n"
                               "uniform ivec4 clipRegion[8];\n"
                               "out vec4 color;\n"
                               "void main() {\n"
                               "  color = vec4(clipRegion[0] + clipRegion[1] + clipRegion[2] +\n"
                               "               clipRegion[7]);\n"
                               "}\n";
        GLuint program = glCreateProgram();
        glAttachShader(program, shader_compile_stage(GL_VERTEX_SHADER, zstring_get_str(vertex),
                                                     "vertex shader"));
        glAttachShader(program,
                       shader_compile_stage(GL_FRAGMENT_SHADER, fragment, "fragment shader"));
        zobject_unref(vertex);
        glLinkProgram(program);
        own->gl_program = GLint(program);
        own->gl_primitive = GL_TRIANGLES;
        for (int i = 0; i < 8; i++) {
            std::string name = "clipRegion[" + std::to_string(i) + "]";
            own->clip_region_loc[i] = glGetUniformLocation(program, name.c_str());
        }
        // The cache's entry for the key takes the test's program.
        auto *entry =
            static_cast<ShaderProgram *>(g_lru_cache_get(d->pgraph.program_cache, &setup, nullptr));
        if (entry->gl_program) {
            glDeleteProgram(GLuint(entry->gl_program));
        }
        *entry = *own;
        g_free(own);
        own = entry;
    });
    ASSERT_NE(own->gl_program, 0);
    ASSERT_NE(own->clip_region_loc[7], -1);
    draw_inline(5, triangle);
    ASSERT_EQ(binding(), own);
    GLint got[4][4] = {};
    on_gl([&] {
        for (int i : {0, 1, 2}) {
            glGetUniformiv(GLuint(own->gl_program), own->clip_region_loc[i], got[i]);
        }
        glGetUniformiv(GLuint(own->gl_program), own->clip_region_loc[7], got[3]);
    });
    const GLint expected[4][4] = {{2, 24, 10, 28}, {0, 31, 0, 31}, {20, 26, 30, 30}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(got[i][j], expected[i][j]) << i << "," << j;
        }
    }
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, VertexProgramTriangleIsDrawnInScreenSpace)
{
    // Two slots: MOV oPos, v0 and MOV oD0, v3 (the last one final).  The
    // positions are guest pixels, y down: the lower-left half again.
    auto mov_to_output = [](uint32_t input, uint32_t output, bool final) {
        uint32_t w1 = (1u << 21) | (input << 9) | 0x1B; // MOV, A = v<input>.xyzw
        uint32_t w2 = 2u << 26;                         // A from an input register
        // C from an input register (unused by MOV), output mask xyzw into
        // an output register, written by the MAC.
        uint32_t w3 = (2u << 28) | (0xFu << 12) | (1u << 11) | (output << 3) | (final ? 1 : 0);
        return std::vector<uint32_t>{0, w1, w2, w3};
    };
    std::vector<uint32_t> words = mov_to_output(0, 0, false);
    std::vector<uint32_t> slot1 = mov_to_output(3, 3, true);
    words.insert(words.end(), slot1.begin(), slot1.end());

    uint32_t slots[2][4];
    memcpy(slots, words.data(), sizeof(slots));
    ZString *header = zstring_new(), *body = zstring_new();
    bool translated = vsh_emit_program(slots, 2, false, header, body);
    zobject_unref(header);
    zobject_unref(body);
    if (!translated) {
        GTEST_SKIP() << "vertex programs are not translated in this build";
    }

    Methods m = {{0x1E9C, 0}};
    for (uint32_t i = 0; i < words.size(); i++) {
        m.push_back({0xB00 + 4 * i, words[i]});
    }
    m.push_back({0x1EA0, 0});
    m.push_back({0x1E94, 2});
    methods(0, m);
    draw_inline(5, {{0, HEIGHT, BLUE}, {WIDTH, HEIGHT, BLUE}, {0, 0, BLUE}});
    ASSERT_NE(binding()->gl_program, 0);
    EXPECT_EQ(d->pgraph.shader_binding->gl_primitive, GL_TRIANGLES);
    expect_triangle(BLUE & 0xFFFFFF);
    // The guest's y points down: the triangle's long edge is the bottom
    // row.
    EXPECT_EQ(pixel(WIDTH - 3, HEIGHT - 1), BLUE & 0xFFFFFF);
    EXPECT_EQ(pixel(WIDTH - 3, 0), 0xCDCDCDu);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, VertexProgramsWithoutAProgramSkipTheirDraws)
{
    // A write to a constant register and a constant index past c[191]:
    // whether the translator refuses them or GL rejects its text, there
    // is no program and the draw is skipped.
    const uint32_t mov = (1u << 21) | 0x1B, from_input = 2u << 26, c_input = 2u << 28;
    struct Case {
        const char *name;
        uint32_t slot[4];
    } cases[] = {
        {"a constant written", {0, mov, from_input, c_input | (0xFu << 12) | (5u << 3) | 1}},
        {"c[200] read", {0, mov | (200u << 13), 3u << 26, c_input | (0xFu << 12) | (1u << 11) | 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Methods m = {{0x1E9C, 0}};
        for (uint32_t i = 0; i < 4; i++) {
            m.push_back({0xB00 + 4 * i, c.slot[i]});
        }
        m.push_back({0x1EA0, 0});
        m.push_back({0x1E94, 2});
        methods(0, m);
        uint64_t skips = shader_skips();
        draw_inline(5, triangle);
        EXPECT_EQ(shader_skips(), skips + 1);
        EXPECT_EQ(binding()->gl_program, 0);
        expect_untouched();
        expect_no_gl_error();
    }
}

TEST_F(ShaderCacheTest, SetupsWithoutAProgramSkipTheirDrawsAndAreKeptOnce)
{
    struct Case {
        const char *name;
        std::vector<std::pair<hwaddr, uint32_t>> regs;
    } cases[] = {
        {"front and back polygon modes differ", {{0x1990, 2}}},
        {"polygon mode 3", {{0x1990, 3 | (3 << 2)}}},
        {"pipeline mode 1", {{0x0FB4, 1u << 30}}},
        {"pipeline mode 3", {{0x0FB4, 3u << 30}}},
        {"skinning mode 2", {{0x0FB4, 2u << 26}}},
        {"fog mode 2", {{0x1958, (1u << 8) | (2u << 16)}}},
        {"fog source 5", {{0x1958, 1u << 8}, {0x0FB4, 5u << 22}}},
        {"exclusive window clipping", {{0x1990, 1u << 31}}},
        {"a program start slot of 200", {{0x0FB4, 2u << 30}, {0x0FB8, 200u << 8}}},
        {"sphere map on stage 3", {{0x0FBC, 3u << 20}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<hwaddr, uint32_t>> saved;
        for (auto [reg, v] : c.regs) {
            saved.push_back({reg, rd(NV_PGRAPH + reg)});
            pgraph(reg, v);
        }
        uint64_t skips = shader_skips();
        draw_inline(5, triangle);
        expect_untouched();
        EXPECT_EQ(shader_skips(), skips + 1);
        EXPECT_EQ(binding()->gl_program, 0);
        unsigned n = cached();
        draw_inline(5, triangle);
        EXPECT_EQ(shader_skips(), skips + 2);
        EXPECT_EQ(cached(), n);
        expect_no_gl_error();
        for (auto [reg, v] : saved) {
            pgraph(reg, v);
        }
    }
    // The usual state draws again.
    draw_inline(5, triangle);
    expect_triangle(BLUE & 0xFFFFFF);
}

TEST_F(ShaderCacheTest, TheCacheKeepsItsBoundAndForgetsTheLeastRecentlyUsed)
{
    EXPECT_EQ(g_lru_cache_get_max_size(d->pgraph.program_cache), SHADER_PROGRAM_CACHE_SIZE);
    constexpr unsigned BOUND = 4;
    on_gl([&] { g_lru_cache_set_max_size(d->pgraph.program_cache, BOUND); });
    // Each combiner word is a setup of its own.
    auto draw_setup = [&](uint32_t word) {
        methods(0, {{0x260, word}});
        draw_inline(5, triangle);
        EXPECT_NE(binding()->gl_program, 0);
        return binding();
    };
    ShaderProgram *first = draw_setup(0x100);
    constexpr uint32_t N = 3 * BOUND;
    ShaderProgram *made[N] = {};
    for (uint32_t i = 1; i < N; i++) {
        made[i] = draw_setup(0x100 + i);
        EXPECT_LE(cached(), BOUND);
        // The first setup, used again after each new one, stays.
        EXPECT_EQ(draw_setup(0x100), first) << i;
    }
    EXPECT_EQ(cached(), BOUND);
    // Kept: the first and the last three made, found again in any order.
    for (uint32_t i : {N - 2, N - 3, N - 1}) {
        EXPECT_EQ(draw_setup(0x100 + i), made[i]) << i;
    }
    EXPECT_EQ(draw_setup(0x100), first);
    // A forgotten setup is made again in the place of the least recently
    // used.
    draw_setup(0x101);
    EXPECT_EQ(cached(), BOUND);
    EXPECT_EQ(draw_setup(0x100), first);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, ARefusedSetupIsLoggedOncePerSetupNotPerDraw)
{
    struct Case {
        const char *name;
        std::vector<std::pair<hwaddr, uint32_t>> regs;
        const char *message;
    } cases[] = {
        {"exclusive window clipping", {{0x1990, 1u << 31}}, "nv2a: exclusive window clipping\n"},
        {"a program start slot of 200",
         {{0x0FB4, 2u << 30}, {0x0FB8, 200u << 8}},
         "nv2a: vertex program starts at slot 200\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<hwaddr, uint32_t>> saved;
        for (auto [reg, v] : c.regs) {
            saved.push_back({reg, rd(NV_PGRAPH + reg)});
            pgraph(reg, v);
        }
        std::string log = log_under(LOG_GUEST_ERROR, [&] {
            for (int i = 0; i < 3; i++) {
                draw_inline(5, triangle);
            }
        });
        // Besides the draws' site, logged once for all of them.
        size_t at = log.find(c.message);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.message, at + 1), std::string::npos) << log;
        for (auto [reg, v] : saved) {
            pgraph(reg, v);
        }
    }
}

TEST_F(ShaderCacheTest, GeneratedProgramsCompileLinkAndValidateOnTheDriver)
{
    struct Case {
        const char *name;
        void (*set)(ShaderSetup &);
    } cases[] = {
        {"plain", [](ShaderSetup &) {}},
        {"every light type",
         [](ShaderSetup &s) {
             s.lighting = true;
             s.light_types[0] = 1;
             s.light_types[1] = 2;
             s.light_types[2] = 3;
         }},
        {"texgen of every kind",
         [](ShaderSetup &s) {
             s.texcoord_gen[0][0] = 1;
             s.texcoord_gen[0][1] = 2;
             s.texcoord_gen[1][0] = 3;
             s.texcoord_gen[2][1] = 4;
             s.texcoord_gen[2][2] = 5;
             s.texture_matrix_on[3] = true;
         }},
        {"skinning by mix, normalised",
         [](ShaderSetup &s) {
             s.skinning = 1;
             s.normalize_normals = true;
         }},
        {"skinning by weights", [](ShaderSetup &s) { s.skinning = 5; }},
        {"radial exponential fog",
         [](ShaderSetup &s) {
             s.fog_enable = true;
             s.fog_mode = 5;
             s.fog_source = 1;
         }},
        {"triangles as lines",
         [](ShaderSetup &s) { s.polygon_front_mode = s.polygon_back_mode = 2; }},
        {"quads", [](ShaderSetup &s) { s.primitive = 8; }},
        {"quad strip as lines",
         [](ShaderSetup &s) {
             s.primitive = 9;
             s.polygon_front_mode = s.polygon_back_mode = 2;
         }},
        {"triangle fan as lines",
         [](ShaderSetup &s) {
             s.primitive = 7;
             s.polygon_front_mode = s.polygon_back_mode = 2;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShaderSetup s;
        memset(&s, 0, sizeof(s));
        s.fixed_function = true;
        s.primitive = 5;
        s.psh.final_abcd = FINAL_ABCD_DIFFUSE;
        s.psh.final_efg = FINAL_EFG_DIFFUSE_ALPHA;
        c.set(s);
        GLint program = 0;
        on_gl([&] {
            ShaderProgram *p = shader_program_build(&s);
            program = p->gl_program;
            if (program) {
                glUseProgram(0);
                glDeleteProgram(GLuint(program));
            }
            g_free(p);
        });
        EXPECT_NE(program, 0);
    }
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, LitTriangleTakesTheSceneAndLightAmbientColours)
{
    // Lighting on with light 0 infinite, its direction along z and no
    // normal: only the ambient terms remain, scene (0.25, 0, 0) plus
    // light (0, 0.5, 0).
    methods(0, {{0x314, 1},
                {0x3BC, 1},
                {0xA10, f(0.25f)},
                {0xA14, f(0)},
                {0xA18, f(0)},
                {0x1000, f(0)},
                {0x1004, f(0.5f)},
                {0x1008, f(0)},
                {0x1034, f(0)},
                {0x1038, f(0)},
                {0x103C, f(1)}});
    draw_inline(5, triangle);
    ASSERT_NE(binding()->gl_program, 0);
    EXPECT_NE(binding()->light_infinite_direction_loc[0], -1);
    uint32_t p = pixel(2, HEIGHT / 2);
    EXPECT_NEAR(double((p >> 16) & 0xFF), 64, 1);
    EXPECT_NEAR(double((p >> 8) & 0xFF), 128, 1);
    EXPECT_EQ(p & 0xFF, 0u);
    EXPECT_EQ(pixel(WIDTH - 3, HEIGHT / 2), 0xCDCDCDu);
    expect_no_gl_error();
}

TEST_F(ShaderCacheTest, AStageThatDoesNotCompileIsRefusedWithoutStopping)
{
    unsigned shader = 1;
    on_gl([&] {
        shader = shader_compile_stage(GL_VERTEX_SHADER, "#version 330\nvoid main() { c0 = 1; }\n",
                                      "vertex shader");
    });
    EXPECT_EQ(shader, 0u);
    expect_no_gl_error();
}

} // namespace
