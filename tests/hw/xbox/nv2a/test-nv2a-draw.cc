// Begin and end of the 3D class: each collection (inline array, draw
// ranges over vertex arrays, immediate vertices, inline elements) draws
// into the colour surface and is read back from guest memory; counts of
// vertices past the arrays' windows are cut or skipped, never read.
#include "nv2a-draw-fixture.h"

namespace {

using namespace nv2a_draw;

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
