// Begin and end of the 3D class: each collection (inline array, draw
// ranges over vertex arrays, immediate vertices, inline elements) draws
// into the colour surface and is read back from guest memory; counts of
// vertices past the arrays' windows are cut or skipped, never read; the
// attribute and texture-unit calls a draw leaves out when nothing changed
// are made again when something did.
#include "util/osdep.h"

#include <vector>

#include "nv2a-draw-fixture.h"

#include "hw/xbox/nv2a/shader-program.h"

namespace {

using namespace nv2a_draw;

// A draw of the first three vertices of the arrays.
const Methods range_draw = {{0x17FC, 5}, {0x1810, 2u << 24}, {0x17FC, 0}};

// One attribute as GL's vertex array holds it.
struct GlAttrib {
    GLint enabled = 0, stride = 0, buffer = 0;
    uintptr_t offset = 0;
    float value[4] = {};
};

GlAttrib read_attrib(unsigned i)
{
    GlAttrib a;
    void *pointer = nullptr;
    glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &a.enabled);
    glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &a.stride);
    glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &a.buffer);
    glGetVertexAttribPointerv(i, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
    a.offset = reinterpret_cast<uintptr_t>(pointer);
    glGetVertexAttribfv(i, GL_CURRENT_VERTEX_ATTRIB, a.value);
    return a;
}

TEST_F(Nv2aDrawTest, InlineArrayTriangleReachesTheColourSurface)
{
    draw_inline(5, triangle);
    expect_triangle(BLUE & 0xFFFFFF);
    expect_no_gl_error();
    EXPECT_EQ(limits(), 0u);
}

TEST_F(Nv2aDrawTest, StripOverTheSurfaceCountsEverySample)
{
    methods(0, {{0x17C8, 0}, {0x17CC, 1}});
    draw_inline(6, full_strip);
    methods(0, {{0x17D0, (1u << 24) | 0x10}});
    for (unsigned y = 0; y < HEIGHT; y++) {
        for (unsigned x = 0; x < WIDTH; x++) {
            ASSERT_EQ(pixel(x, y), GREEN & 0xFFFFFF) << x << "," << y;
        }
    }
    EXPECT_EQ(ram_read32(REPORT_BASE + 0x18), WIDTH * HEIGHT);
    expect_no_gl_error();
}

TEST_F(Nv2aDrawTest, DrawRangesAreMergedAndCutToTheWindow)
{
    // Three vertices fit in the window; the ranges (0, 2) and (2, 4)
    // merge into (0, 6), which is cut to the three.
    store_arrays(triangle);
    vertex_window(3 * STRIDE - 1);
    draw(5, {{0x1810, 1u << 24}, {0x1810, 2 | (3u << 24)}});
    expect_triangle(BLUE & 0xFFFFFF);
    EXPECT_EQ(d->pgraph.draw_arrays_length, 1u);
    EXPECT_EQ(d->pgraph.draw_arrays_end, 6u);
    EXPECT_EQ(limits(), 1u);
}

TEST_F(Nv2aDrawTest, InlineElementsDrawFromTheArrays)
{
    // Indices 2, 0 (one 0x1800 pair), then 1: the triangle in another
    // order, still counter-clockwise, which no culling rejects anyway.
    store_arrays(triangle);
    draw(5, {{0x1800, 0x00000002}, {0x1808, 1}});
    EXPECT_EQ(d->pgraph.inline_elements_length, 3u);
    expect_triangle(BLUE & 0xFFFFFF);
    EXPECT_EQ(limits(), 0u);
}

TEST_F(Nv2aDrawTest, ImmediateVerticesTakeTheColourOfTheirTime)
{
    // Red for the first two vertices, green for the third (at the top
    // left): the bottom-left corner is mostly red, the top-left mostly
    // green, and only the position and the colour are per vertex.
    Methods m = {{0x1A30, f(1)}, {0x1A34, f(0)}, {0x1A38, f(0)}, {0x1A3C, f(1)}};
    for (const Vertex &v : std::vector<Vertex>{triangle[0], triangle[1]}) {
        m.insert(m.end(), {{0x1518, f(v.x)}, {0x151C, f(v.y)}, {0x1520, f(0)}, {0x1524, f(1)}});
    }
    m.insert(m.end(), {{0x1A30, f(0)}, {0x1A34, f(1)}});
    m.insert(m.end(), {{0x1518, f(-1)}, {0x151C, f(1)}, {0x1520, f(0)}, {0x1524, f(1)}});
    methods(0, {{0x176C, 2}}); // diffuse not from an array
    draw(5, m);
    auto red = [&](unsigned x, unsigned y) { return (pixel(x, y) >> 16) & 0xFF; };
    auto green = [&](unsigned x, unsigned y) { return (pixel(x, y) >> 8) & 0xFF; };
    unsigned top = 0, bottom = HEIGHT - 1;
    // Which stored row is the guest's top does not matter: one corner is
    // red, the other green.
    bool top_green = green(0, top) > red(0, top);
    unsigned g = top_green ? top : bottom, r = top_green ? bottom : top;
    EXPECT_GT(green(0, g), 0xC0u);
    EXPECT_GT(red(0, r), 0xC0u);
    EXPECT_EQ(pixel(WIDTH - 3, HEIGHT / 2), 0xCDCDCDu);
    EXPECT_EQ(d->pgraph.inline_buffer_length, 3u);
    for (const VertexAttribState &a : d->pgraph.vertex_attributes) {
        EXPECT_EQ(a.inline_buffer, nullptr);
    }
    EXPECT_EQ(limits(), 0u);
}

TEST_F(Nv2aDrawTest, DrawsThatCannotBeMadeAreSkippedAndCounted)
{
    store_arrays(triangle);
    struct Case {
        const char *name;
        uint32_t primitive;
        Methods collect;
    };
    std::vector<uint32_t> tri = words(triangle);
    Methods inline_words;
    for (uint32_t w : tri) {
        inline_words.push_back({0x1818, w});
    }
    Methods two_kinds = inline_words;
    two_kinds.push_back({0x1810, 2u << 24});
    const Case cases[] = {
        {"nothing collected", 5, {}},
        {"two kinds of collection", 5, two_kinds},
        // The largest index wraps to 0 vertices if added to naively.
        {"index 0xFFFFFFFF", 5, {{0x1808, 0}, {0x1808, 1}, {0x1808, 0xFFFFFFFF}}},
        {"index past the window", 5, {{0x1808, 0}, {0x1808, 1}, {0x1808, 0x4000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = limits();
        draw(c.primitive, c.collect);
        expect_untouched();
        expect_no_gl_error();
        EXPECT_GE(limits(), before + 1);
    }

    // A begin above 10 is ignored: the collection's methods still append,
    // and the end has no ready draw.
    uint64_t before = limits();
    draw_inline(11, triangle);
    expect_untouched();
    EXPECT_GE(limits(), before + 1);

    // An inline array with no attribute on has no vertex size.
    Methods off;
    off.push_back({0x1760, 2});
    off.push_back({0x176C, 2});
    methods(0, off);
    before = limits();
    draw(5, inline_words);
    expect_untouched();
    EXPECT_EQ(limits(), before + 1);
}

// Each change between two draws run in one go on the GL thread (so the
// second may leave out what it finds unchanged) is what GL holds after
// the second.
TEST_F(Nv2aDrawTest, EachAttributeChangeBetweenDrawsReachesGl)
{
    store_arrays(triangle);
    struct Case {
        const char *name;
        Methods first; // run before the first draw
        Methods change;
        unsigned attr;
        bool enabled;
        GLint stride;     // enabled: from the memory buffer
        uintptr_t offset; // enabled
        float value[4];   // disabled
    };
    const float dim[4] = {0x10 / 255.0f, 0x20 / 255.0f, 0x40 / 255.0f, 0x80 / 255.0f};
    std::vector<uint32_t> tri = words(triangle);
    Methods inline_array = {{0x17FC, 5}};
    for (uint32_t w : tri) {
        inline_array.push_back({0x1818, w});
    }
    inline_array.push_back({0x17FC, 0});
    Methods immediate = {{0x17FC, 5}};
    for (const Vertex &v : triangle) {
        immediate.insert(immediate.end(),
                         {{0x1518, f(v.x)}, {0x151C, f(v.y)}, {0x1520, f(0)}, {0x1524, f(1)}});
    }
    immediate.push_back({0x17FC, 0});
    Methods off_draw_on = {{0x176C, 2}};
    off_draw_on.insert(off_draw_on.end(), range_draw.begin(), range_draw.end());
    off_draw_on.push_back({0x176C, 0 | (4 << 4) | (STRIDE << 8)});
    const Case cases[] = {
        {"nothing changes", {}, {}, 0, true, GLint(STRIDE), VERTEX_BASE, {}},
        {"a disabled attribute's constant",
         {{0x176C, 2}, {0x194C, 0xFF000000}},
         {{0x194C, 0x80402010}},
         3,
         false,
         0,
         0,
         {dim[0], dim[1], dim[2], dim[3]}},
        {"an array is disabled, its constant set while it was on",
         {{0x194C, 0x80402010}},
         {{0x176C, 2}},
         3,
         false,
         0,
         0,
         {dim[0], dim[1], dim[2], dim[3]}},
        {"a disabled attribute gets an array",
         {{0x176C, 2}},
         {{0x176C, 0 | (4 << 4) | (STRIDE << 8)}},
         3,
         true,
         GLint(STRIDE),
         VERTEX_BASE + 16,
         {}},
        {"an array off for a draw and on again",
         {},
         off_draw_on,
         3,
         true,
         GLint(STRIDE),
         VERTEX_BASE + 16,
         {}},
        {"an array moves", {}, {{0x172C, 8}}, 3, true, GLint(STRIDE), VERTEX_BASE + 8, {}},
        {"an array's stride",
         {},
         {{0x1760, 2 | (4 << 4) | (40 << 8)}},
         0,
         true,
         40,
         VERTEX_BASE,
         {}},
        {"an array leaves its window", {}, {{0x172C, 0x10000}}, 3, false, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GlAttrib got;
        on_gl([&] {
            Methods m = c.first;
            m.insert(m.end(), range_draw.begin(), range_draw.end());
            m.insert(m.end(), c.change.begin(), c.change.end());
            m.insert(m.end(), range_draw.begin(), range_draw.end());
            for (auto [method, parameter] : m) {
                pgraph_dispatch_method(d, 0, method, parameter);
            }
            got = read_attrib(c.attr);
        });
        EXPECT_EQ(got.enabled, GLint(c.enabled));
        if (c.enabled) {
            EXPECT_EQ(got.buffer, GLint(d->pgraph.gl_memory_buffer));
            EXPECT_EQ(got.stride, c.stride);
            EXPECT_EQ(got.offset, c.offset);
        } else if (c.value[3] != 0) {
            for (unsigned k = 0; k < 4; k++) {
                EXPECT_FLOAT_EQ(got.value[k], c.value[k]) << k;
            }
        }
        // Back to the fixture's layout.
        methods(0, {{0x1760, 2 | (4 << 4) | (STRIDE << 8)},
                    {0x176C, 0 | (4 << 4) | (STRIDE << 8)},
                    {0x1720, 0},
                    {0x172C, 16}});
    }

    // The inline array and immediate vertices read from buffers of their
    // own: a draw from the arrays after them points GL back at guest
    // memory.
    for (const Methods *before : {&inline_array, &immediate}) {
        GlAttrib position;
        on_gl([&] {
            Methods m = *before;
            m.insert(m.end(), range_draw.begin(), range_draw.end());
            for (auto [method, parameter] : m) {
                pgraph_dispatch_method(d, 0, method, parameter);
            }
            position = read_attrib(0);
        });
        EXPECT_EQ(position.enabled, 1);
        EXPECT_EQ(position.buffer, GLint(d->pgraph.gl_memory_buffer));
        EXPECT_EQ(position.offset, uintptr_t(VERTEX_BASE));
        EXPECT_EQ(position.stride, GLint(STRIDE));
    }
    // The array past its window, and its draw cut to no vertices.
    EXPECT_EQ(limits(), 2u);
    expect_no_gl_error();
}

// GL calls outside the draw path (here the GL thread's hook) may change
// what a draw last set; the next draw sets it again.
TEST_F(Nv2aDrawTest, ADrawAfterOtherGlCallsSetsItsStateAgain)
{
    store_arrays(triangle);
    methods(0, range_draw);
    on_gl([&] {
        glDisableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glEnableVertexAttribArray(5);
        glVertexAttrib4f(7, 9, 9, 9, 9);
        glUseProgram(0);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glEnable(GL_BLEND);
    });
    methods(0, range_draw);
    GlAttrib position, five, seven;
    GLint program = 0;
    GLboolean mask[4] = {};
    GLboolean blend = GL_TRUE;
    on_gl([&] {
        position = read_attrib(0);
        five = read_attrib(5);
        seven = read_attrib(7);
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        blend = glIsEnabled(GL_BLEND);
    });
    EXPECT_EQ(position.enabled, 1);
    EXPECT_EQ(position.buffer, GLint(d->pgraph.gl_memory_buffer));
    EXPECT_EQ(position.offset, uintptr_t(VERTEX_BASE));
    EXPECT_EQ(five.enabled, 0);
    EXPECT_EQ(seven.enabled, 0);
    EXPECT_FLOAT_EQ(seven.value[0], d->pgraph.vertex_attributes[7].inline_value[0]);
    EXPECT_FLOAT_EQ(seven.value[3], d->pgraph.vertex_attributes[7].inline_value[3]);
    ASSERT_NE(d->pgraph.shader_binding, nullptr);
    EXPECT_NE(program, 0);
    EXPECT_EQ(program, d->pgraph.shader_binding->gl_program);
    for (GLboolean m : mask) {
        EXPECT_EQ(m, GL_TRUE); // the fixture writes all four channels
    }
    EXPECT_EQ(blend, GL_FALSE);
    expect_no_gl_error();
}

// Between two draws run in one go on the GL thread: a clear with masks of
// its own, state methods and a program of another setup and back; after
// the second draw GL holds the draw's masks, blending and program.
TEST_F(Nv2aDrawTest, EachDrawStateAndProgramChangeBetweenDrawsReachesGl)
{
    store_arrays(triangle);
    struct Case {
        const char *name;
        Methods change;
        bool red, green, blue, alpha; // colour write mask
        bool depth_mask, blend;
    };
    // The fixture's final combiner swapped for one showing the specular
    // colour and back: another program for the middle draw.
    Methods other_program = {{0x288, 0x05}};
    other_program.insert(other_program.end(), range_draw.begin(), range_draw.end());
    other_program.push_back({0x288, FINAL_ABCD_DIFFUSE});
    const Case cases[] = {
        {"nothing changes", {}, true, true, true, true, false, false},
        // Red and zeta with stencil: GL's colour, depth and stencil masks
        // become the clear's.
        {"a clear", {{0x1D94, 0x13}}, true, true, true, true, false, false},
        {"the colour mask", {{0x358, 0x01000100}}, false, true, false, true, false, false},
        {"the depth mask", {{0x35C, 1}}, true, true, true, true, true, false},
        {"blending on", {{0x304, 1}}, true, true, true, true, false, true},
        {"a program of another setup", other_program, true, true, true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GLboolean mask[4] = {};
        GLboolean depth_mask = GL_FALSE, blend = GL_FALSE;
        GLint program = 0, expected_program = -1;
        on_gl([&] {
            Methods m = range_draw;
            m.insert(m.end(), c.change.begin(), c.change.end());
            m.insert(m.end(), range_draw.begin(), range_draw.end());
            for (auto [method, parameter] : m) {
                pgraph_dispatch_method(d, 0, method, parameter);
            }
            glGetBooleanv(GL_COLOR_WRITEMASK, mask);
            glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
            blend = glIsEnabled(GL_BLEND);
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            expected_program = d->pgraph.shader_binding->gl_program;
        });
        EXPECT_EQ(mask[0], GLboolean(c.red));
        EXPECT_EQ(mask[1], GLboolean(c.green));
        EXPECT_EQ(mask[2], GLboolean(c.blue));
        EXPECT_EQ(mask[3], GLboolean(c.alpha));
        EXPECT_EQ(depth_mask, GLboolean(c.depth_mask));
        EXPECT_EQ(blend, GLboolean(c.blend));
        EXPECT_NE(program, 0);
        EXPECT_EQ(program, expected_program);
        // Back to the fixture's state.
        methods(0, {{0x358, 0x01010101}, {0x35C, 0}, {0x304, 0}});
    }
    expect_no_gl_error();
}

// A colour surface upload binds its texture on whichever unit is active;
// the texture units of the disabled stages hold nothing again at the
// next draw.
TEST_F(Nv2aDrawTest, TextureUnitsOfDisabledStagesStayEmptyOverASurfaceUpload)
{
    store_arrays(triangle);
    GLint bound[NV2A_MAX_TEXTURES] = {};
    uint64_t uploads = 0;
    on_gl([&] {
        uploads = d->pgraph.surface_uploads;
        Methods m = range_draw;
        // Another colour surface: the next begin uploads it.
        m.push_back({0x210, COLOR_OFFSET + PITCH * HEIGHT});
        m.insert(m.end(), range_draw.begin(), range_draw.end());
        for (auto [method, parameter] : m) {
            pgraph_dispatch_method(d, 0, method, parameter);
        }
        uploads = d->pgraph.surface_uploads - uploads;
        for (unsigned i = 0; i < NV2A_MAX_TEXTURES; i++) {
            glActiveTexture(GL_TEXTURE0 + i);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound[i]);
        }
    });
    EXPECT_GE(uploads, 1u);
    for (unsigned i = 0; i < NV2A_MAX_TEXTURES; i++) {
        EXPECT_EQ(bound[i], 0) << "unit " << i;
    }
    expect_no_gl_error();
}

TEST_F(Nv2aDrawTest, TrianglePushedThroughTheFifoIsDrawnBeforeTheSemaphore)
{
    constexpr hwaddr PB_INST = 0x10;
    constexpr uint32_t PB_BASE = 0x400000;
    constexpr uint32_t H_KELVIN = 0x00010801;
    wr(NV_PFIFO + 0x210, 0);
    hash_entry(H_KELVIN, KELVIN_INST, 1, 0);
    wr(NV_PGRAPH + 0x144, 1 << 16);
    wr(NV_PGRAPH + 0x148, 0);
    wr(NV_PGRAPH + 0x720, 1);
    channel_setup(0, PB_INST, PB_BASE, 0x10000);
    wr(NV_PFIFO + 0x1250, 1);
    auto incr = [](uint32_t method, unsigned count) { return (count << 18) | method; };
    auto noninc = [](uint32_t method, unsigned count) {
        return 0x40000000 | (count << 18) | method;
    };
    std::vector<uint32_t> tri = words(triangle);
    std::vector<uint32_t> pb = {incr(0, 1), H_KELVIN, incr(0x17FC, 1), 5,
                                noninc(0x1818, unsigned(tri.size()))};
    pb.insert(pb.end(), tri.begin(), tri.end());
    pb.insert(pb.end(), {incr(0x17FC, 1), 0, incr(0x1D6C, 2), 0x20, 0xCAFE0002});
    push_words(PB_BASE, pb);
    ram_write32(SEMAPHORE_BASE + 0x20, 0);
    put(0, uint32_t(pb.size() * 4));
    ASSERT_TRUE(nv2a_wait_for([&] { return ram_read32(SEMAPHORE_BASE + 0x20) == 0xCAFE0002; }));
    expect_triangle(BLUE & 0xFFFFFF);
    EXPECT_EQ(limits(), 0u);
}

} // namespace
