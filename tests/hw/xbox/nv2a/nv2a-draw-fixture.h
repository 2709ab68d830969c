// The 3D class drawing into a 64x32 colour surface in guest RAM: DMA
// objects for the surfaces, vertex arrays, reports and semaphores; four
// float positions and a B G R A colour per vertex; a composite matrix
// that takes clip-space positions to the surface's pixels and a final
// combiner that shows the diffuse colour; helpers that push a draw and
// read pixels back.
#pragma once

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace nv2a_draw {

constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr COLOR_DMA = 0x3000;
constexpr hwaddr ZETA_DMA = 0x3010;
constexpr hwaddr VERTEX_DMA = 0x3020;
constexpr hwaddr REPORT_DMA = 0x3030;
constexpr hwaddr SEMAPHORE_DMA = 0x3040;
constexpr uint32_t COLOR_OFFSET = 0x100000;
constexpr uint32_t ZETA_OFFSET = 0x200000;
constexpr uint32_t VERTEX_BASE = 0x300000;
constexpr uint32_t REPORT_BASE = 0x310000;
constexpr uint32_t SEMAPHORE_BASE = 0x320000;
constexpr uint8_t FILL = 0xCD;
constexpr unsigned WIDTH = 64, HEIGHT = 32, PITCH = WIDTH * 4;
constexpr uint32_t STRIDE = 20; // four floats of position, one B G R A colour
constexpr uint32_t RED = 0xFFFF0000, GREEN = 0xFF00FF00, BLUE = 0xFF0000FF;
// Final combiner words: D = diffuse (register 4) with A, B, C zero, and
// G = diffuse alpha, so the fragment colour is the diffuse colour.
constexpr uint32_t FINAL_ABCD_DIFFUSE = 0x04;
constexpr uint32_t FINAL_EFG_DIFFUSE_ALPHA = 0x14 << 8;

inline uint32_t f(float v)
{
    return std::bit_cast<uint32_t>(v);
}

struct Vertex {
    float x, y;
    uint32_t color;
};
// Lower-left half of clip space, and the whole of it as a strip.
inline const std::vector<Vertex> triangle = {{-1, -1, BLUE}, {1, -1, BLUE}, {-1, 1, BLUE}};
inline const std::vector<Vertex> full_strip = {
    {-1, -1, GREEN}, {1, -1, GREEN}, {-1, 1, GREEN}, {1, 1, GREEN}};

using Methods = std::vector<std::pair<uint32_t, uint32_t>>;

class Nv2aDrawTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        dma_object(COLOR_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(ZETA_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        vertex_window(0xFFFF);
        dma_object(REPORT_DMA, NV_DMA_IN_MEMORY_CLASS, REPORT_BASE, 0xFFF);
        dma_object(SEMAPHORE_DMA, NV_DMA_IN_MEMORY_CLASS, SEMAPHORE_BASE, 0xFF);
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        memset(ram() + COLOR_OFFSET, FILL, PITCH * HEIGHT);
        uint32_t fmt = 4 | (2u << 4) | (1u << 8) | (6u << 16) | (5u << 24);
        Methods m = {{0x194, uint32_t(COLOR_DMA)},
                     {0x198, uint32_t(ZETA_DMA)},
                     {0x19C, uint32_t(VERTEX_DMA)},
                     {0x1A8, uint32_t(REPORT_DMA)},
                     {0x1A4, uint32_t(SEMAPHORE_DMA)},
                     {0x200, WIDTH << 16},
                     {0x204, HEIGHT << 16},
                     {0x208, fmt},
                     {0x20C, PITCH | (PITCH << 16)},
                     {0x210, COLOR_OFFSET},
                     {0x214, ZETA_OFFSET},
                     {0x358, 0x01010101},
                     // The final combiner passes the diffuse colour on.
                     {0x288, FINAL_ABCD_DIFFUSE},
                     {0x28C, FINAL_EFG_DIFFUSE_ALPHA}};
        // Position: four floats; diffuse: four bytes B G R A; the rest off.
        for (uint32_t i = 0; i < 16; i++) {
            m.push_back({0x1760 + 4 * i, 2});
        }
        m.push_back({0x1760, 2 | (4 << 4) | (STRIDE << 8)});
        m.push_back({0x176C, 0 | (4 << 4) | (STRIDE << 8)});
        m.push_back({0x1720, 0});
        m.push_back({0x172C, 16});
        methods(0, m);
        // The fixed-function pipeline: a composite matrix that takes the
        // clip-space positions to the surface's pixels, which the inverse
        // viewport takes back.
        const float w = WIDTH / 2.0f, h = HEIGHT / 2.0f;
        const float composite[16] = {w, 0, 0, w, 0, -h, 0, h, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
        set_composite(composite);
    }

    // The composite matrix, as four rows of vertex constants 0-3 (the
    // position is multiplied from the left: row i gives component i).
    void set_composite(const float (&rows)[16])
    {
        Methods m;
        for (uint32_t j = 0; j < 16; j++) {
            m.push_back({0x680 + 4 * j, f(rows[j])});
        }
        methods(0, m);
    }

    void vertex_window(uint32_t limit)
    {
        dma_object(VERTEX_DMA, NV_DMA_IN_MEMORY_CLASS, VERTEX_BASE, limit);
    }

    // The vertices as words of the inline layout (and of the arrays).
    static std::vector<uint32_t> words(const std::vector<Vertex> &vs)
    {
        std::vector<uint32_t> w;
        for (const Vertex &v : vs) {
            w.insert(w.end(), {f(v.x), f(v.y), f(0), f(1), v.color});
        }
        return w;
    }
    void store_arrays(const std::vector<Vertex> &vs)
    {
        std::vector<uint32_t> w = words(vs);
        memcpy(ram() + VERTEX_BASE, w.data(), w.size() * 4);
    }

    // begin, the collection's methods, end, and a wait for idle that
    // writes the surface back.
    void draw(uint32_t primitive, const Methods &collect)
    {
        Methods m = {{0x17FC, primitive}};
        m.insert(m.end(), collect.begin(), collect.end());
        m.push_back({0x17FC, 0});
        m.push_back({0x110, 0});
        methods(0, m);
    }
    void draw_inline(uint32_t primitive, const std::vector<Vertex> &vs)
    {
        Methods m;
        for (uint32_t w : words(vs)) {
            m.push_back({0x1818, w});
        }
        draw(primitive, m);
    }

    uint32_t pixel(unsigned x, unsigned y) const
    {
        const uint8_t *p = ram() + COLOR_OFFSET + y * PITCH + x * 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    // The lower-left triangle covers the left end of the middle row and
    // not its right end, whichever way up the surface is stored.
    void expect_triangle(uint32_t rgb)
    {
        EXPECT_EQ(pixel(2, HEIGHT / 2), rgb);
        EXPECT_EQ(pixel(WIDTH - 3, HEIGHT / 2), 0xCDCDCDu);
    }
    void expect_untouched()
    {
        for (unsigned y = 0; y < HEIGHT; y++) {
            for (unsigned x = 0; x < WIDTH; x++) {
                ASSERT_EQ(pixel(x, y), 0xCDCDCDu) << x << "," << y;
            }
        }
    }
    void expect_no_gl_error()
    {
        GLenum e = GL_NO_ERROR;
        on_gl([&] { e = glGetError(); });
        EXPECT_EQ(e, GLenum(GL_NO_ERROR));
    }
    uint64_t limits() const
    {
        return nv2a_limit_count(d, NV2A_LIMIT_VERTEX) + nv2a_limit_count(d, NV2A_LIMIT_DRAW);
    }
};

} // namespace nv2a_draw
