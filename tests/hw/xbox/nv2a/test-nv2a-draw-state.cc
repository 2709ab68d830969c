// GL's per-draw state from the registers: blending, culling, polygon
// offset, depth and stencil tests and masks read back from GL; register
// values past the maps leave the draw undrawable without touching GL.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <bit>
#include <ios>

namespace {

constexpr hwaddr KELVIN_INST = 0x2020;

class Nv2aDrawStateTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
    }
    GLint get(GLenum e)
    {
        GLint v = 0;
        glGetIntegerv(e, &v);
        return v;
    }
};

TEST_F(Nv2aDrawStateTest, StateMethodsReachGl)
{
    // Through the state methods: blend on (src alpha, one minus src
    // alpha, add), blend colour, cull back faces CCW, depth LEQUAL,
    // stencil EQUAL ref 3 mask 0x0F with KEEP / INCR_WRAP / REPLACE,
    // polygon offset on fills.
    methods(0, {{0x304, 1},      {0x344, 0x302},  {0x348, 0x303},   {0x350, 0x8006},
                {0x34C, 0x80402010},
                {0x308, 1},      {0x39C, 0x405},  {0x3A0, 0x901},
                {0x30C, 1},      {0x354, 0x203},  {0x35C, 1},
                {0x32C, 1},      {0x364, 0x202},  {0x368, 3},       {0x36C, 0x0F},
                {0x360, 0xF0},   {0x370, 0x1E00}, {0x374, 0x8507},  {0x378, 0x1E01},
                {0x338, 1},      {0x384, std::bit_cast<uint32_t>(2.0f)},
                {0x388, std::bit_cast<uint32_t>(-1.0f)},
                {0x358, 0x01000100}});
    bool ok = false;
    on_gl([&] {
        ok = pgraph_apply_draw_state(d);
        EXPECT_TRUE(glIsEnabled(GL_BLEND));
        EXPECT_EQ(get(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
        EXPECT_EQ(get(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
        EXPECT_EQ(get(GL_BLEND_EQUATION_RGB), GL_FUNC_ADD);
        float bc[4];
        glGetFloatv(GL_BLEND_COLOR, bc);
        EXPECT_FLOAT_EQ(bc[0], 0x40 / 255.0f);
        EXPECT_FLOAT_EQ(bc[3], 0x80 / 255.0f);
        EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
        EXPECT_EQ(get(GL_CULL_FACE_MODE), GL_BACK);
        EXPECT_EQ(get(GL_FRONT_FACE), GL_CCW);
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_EQ(get(GL_DEPTH_FUNC), GL_LEQUAL);
        EXPECT_EQ(get(GL_DEPTH_WRITEMASK), GL_TRUE);
        EXPECT_TRUE(glIsEnabled(GL_STENCIL_TEST));
        EXPECT_EQ(get(GL_STENCIL_FUNC), GL_EQUAL);
        // The reference reads back clamped to the bound stencil buffer's
        // bits, and no zeta surface is bound here.
        EXPECT_EQ(get(GL_STENCIL_REF), 0);
        EXPECT_EQ(get(GL_STENCIL_VALUE_MASK), 0x0F);
        EXPECT_EQ(get(GL_STENCIL_WRITEMASK), 0xF0);
        EXPECT_EQ(get(GL_STENCIL_FAIL), GL_KEEP);
        EXPECT_EQ(get(GL_STENCIL_PASS_DEPTH_FAIL), GL_INCR_WRAP);
        EXPECT_EQ(get(GL_STENCIL_PASS_DEPTH_PASS), GL_REPLACE);
        EXPECT_TRUE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
        EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_LINE));
        float f = 0;
        glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &f);
        EXPECT_EQ(f, 2.0f);
        glGetFloatv(GL_POLYGON_OFFSET_UNITS, &f);
        EXPECT_EQ(f, -1.0f);
        GLboolean mask[4];
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        // 0x01000100: alpha and green.
        EXPECT_EQ(mask[0], GL_FALSE);
        EXPECT_EQ(mask[1], GL_TRUE);
        EXPECT_EQ(mask[2], GL_FALSE);
        EXPECT_EQ(mask[3], GL_TRUE);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    EXPECT_TRUE(ok);

    // Off again.
    methods(0, {{0x304, 0}, {0x308, 0}, {0x30C, 0}, {0x32C, 0}, {0x338, 0}});
    on_gl([&] {
        EXPECT_TRUE(pgraph_apply_draw_state(d));
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
        EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
    });
}

TEST_F(Nv2aDrawStateTest, RegisterValuesPastTheMapsSkipTheDraw)
{
    struct Case {
        hwaddr reg;
        uint32_t value;
        bool drawable;
    };
    // Written straight into the registers, as BAR 0 allows.
    const Case cases[] = {
        {0x1804, (1 << 3) | 7, false},             // blend equation 7
        {0x1804, (1 << 3) | 6, true},              // the last equation
        {0x1804, 7, true},                         // blending off: not read
        {0x194C, (1 << 14) | (8 << 16), false},    // depth function 8
        {0x194C, (1 << 14) | (15 << 16), false},   // depth function 15
        {0x194C, (7 << 16) | (1 << 14), true},
        {0x1950, 1 | (8 << 4), false},             // stencil function 8
        {0x1950, 1 | (7 << 4), true},
    };
    uint64_t limits = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.reg << " " << c.value);
        wr(NV_PGRAPH + 0x1804, 0);
        wr(NV_PGRAPH + 0x194C, 0);
        wr(NV_PGRAPH + 0x1950, 0);
        wr(NV_PGRAPH + 0x1954, 0x111);
        wr(NV_PGRAPH + c.reg, c.value);
        bool ok = true;
        on_gl([&] { ok = pgraph_apply_draw_state(d); });
        EXPECT_EQ(ok, c.drawable);
        limits += c.drawable ? 0 : 1;
        EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_DRAW), limits);
    }
    // Culling on with face 0 (a register write) culls nothing and leaves
    // no GL error behind.
    wr(NV_PGRAPH + 0x1950, 0);
    wr(NV_PGRAPH + 0x1990, 1 << 28);
    on_gl([&] {
        EXPECT_TRUE(pgraph_apply_draw_state(d));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    // Stencil operations 9-15 with the test on.
    for (uint32_t ops : {0x119u, 0x1F1u, 0xA11u, 0x888u}) {
        wr(NV_PGRAPH + 0x1950, 1);
        wr(NV_PGRAPH + 0x1954, ops);
        bool ok = false;
        on_gl([&] { ok = pgraph_apply_draw_state(d); });
        EXPECT_EQ(ok, ops == 0x888u) << std::hex << ops;
    }
}

} // namespace
