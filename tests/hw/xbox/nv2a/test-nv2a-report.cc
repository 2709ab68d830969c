// The 3D class's clear, occlusion report and semaphore methods: clears in
// the surfaces' formats inside the clear rectangle, reports summing the
// samples of the draws since the reset, semaphores written after the
// drawing reaches guest memory (also through the FIFO, polled in guest
// RAM), writes at and past the ends of their windows, the bound on
// pending queries, and the log of what a guest asks for that is not
// emulated.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log-capture.h"

namespace {

constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr COLOR_DMA = 0x3000;
constexpr hwaddr ZETA_DMA = 0x3010;
constexpr hwaddr REPORT_DMA = 0x3020;
constexpr hwaddr SEMAPHORE_DMA = 0x3030;
constexpr uint32_t COLOR_OFFSET = 0x100000;
constexpr uint32_t ZETA_OFFSET = 0x200000;
constexpr uint32_t REPORT_BASE = 0x300000;
constexpr uint32_t REPORT_LIMIT = 0xFFF;
constexpr uint32_t SEMAPHORE_BASE = 0x310000;
constexpr uint32_t SEMAPHORE_LIMIT = 0xFF;
constexpr uint8_t FILL = 0xCD;
constexpr unsigned WIDTH = 64, HEIGHT = 32, PITCH = WIDTH * 4;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class Nv2aReportTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        dma_object(COLOR_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(ZETA_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(REPORT_DMA, NV_DMA_IN_MEMORY_CLASS, REPORT_BASE, REPORT_LIMIT);
        dma_object(SEMAPHORE_DMA, NV_DMA_IN_MEMORY_CLASS, SEMAPHORE_BASE, SEMAPHORE_LIMIT);
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        memset(ram() + COLOR_OFFSET, FILL, PITCH * HEIGHT + 64);
        memset(ram() + ZETA_OFFSET, FILL, PITCH * HEIGHT + 64);
        memset(ram() + REPORT_BASE, FILL, 0x2000);
        memset(ram() + SEMAPHORE_BASE, FILL, 0x200);
    }

    // A linear surface of colour format 4 (B G R A bytes) and zeta format
    // 2 (stencil in byte 0, depth above), writes on.
    void set_surfaces(uint32_t color_format = 4, uint32_t zeta_format = 2)
    {
        uint32_t fmt = color_format | (zeta_format << 4) | (1u << 8) | (6u << 16) | (5u << 24);
        methods(0, {{0x194, uint32_t(COLOR_DMA)},
                    {0x198, uint32_t(ZETA_DMA)},
                    {0x200, WIDTH << 16},
                    {0x204, HEIGHT << 16},
                    {0x208, fmt},
                    {0x20C, PITCH | (PITCH << 16)},
                    {0x210, COLOR_OFFSET},
                    {0x214, ZETA_OFFSET},
                    {0x358, 0x01010101},
                    {0x35C, 1},
                    {0x360, 0xFF},
                    {0x1A4, uint32_t(SEMAPHORE_DMA)},
                    {0x1A8, uint32_t(REPORT_DMA)}});
        wr(NV_PGRAPH + 0x194C, rd(NV_PGRAPH + 0x194C) | (1 << 25));
    }

    const uint8_t *color_pixel(unsigned x, unsigned y) const
    {
        return ram() + COLOR_OFFSET + y * PITCH + x * 4;
    }
    const uint8_t *zeta_pixel(unsigned x, unsigned y) const
    {
        return ram() + ZETA_OFFSET + y * PITCH + x * 4;
    }

    // Draws a triangle covering the whole surface, its fragments cut to
    // a w x h scissor, between a begin and an end of a counted query;
    // `times` such draws, noting the most queries left pending.
    void counted_draw(int w, int h, unsigned times = 1)
    {
        on_gl([&] {
            pgraph_sync_surfaces(d, true, true, true);
            static const char *vs = "#version 330\n"
                                    "void main() {\n"
                                    "  vec2 p = vec2((gl_VertexID & 1) * 4 - 1,"
                                    " (gl_VertexID & 2) * 2 - 1);\n"
                                    "  gl_Position = vec4(p, 0.0, 1.0);\n"
                                    "}\n";
            static const char *fs = "#version 330\n"
                                    "out vec4 c;\n"
                                    "void main() { c = vec4(1.0); }\n";
            GLuint prog = glCreateProgram();
            for (auto [type, src] : {std::pair{GL_VERTEX_SHADER, vs}, {GL_FRAGMENT_SHADER, fs}}) {
                GLuint s = glCreateShader(type);
                glShaderSource(s, 1, &src, nullptr);
                glCompileShader(s);
                glAttachShader(prog, s);
                glDeleteShader(s);
            }
            glLinkProgram(prog);
            glUseProgram(prog);
            glViewport(0, 0, WIDTH, HEIGHT);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_STENCIL_TEST);
            glEnable(GL_SCISSOR_TEST);
            glScissor(0, 0, w, h);
            for (unsigned i = 0; i < times; i++) {
                if (d->pgraph.zpass_counting) {
                    pgraph_zpass_query_begin(d);
                    most_pending = std::max(most_pending, d->pgraph.gl_zpass_query_count);
                }
                glDrawArrays(GL_TRIANGLES, 0, 3);
                if (d->pgraph.zpass_counting) {
                    glEndQuery(GL_SAMPLES_PASSED);
                }
            }
            glDisable(GL_SCISSOR_TEST);
            glUseProgram(0);
            glDeleteProgram(prog);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            pgraph_mark_surfaces_drawn(&d->pgraph, true, false);
        });
    }
    size_t most_pending = 0;
};

TEST_F(Nv2aReportTest, ClearFillsDepthStencilAndColourInsideTheRectangle)
{
    set_surfaces();
    // Rectangle x 4..11, y 2..9; depth 0x123456, stencil 0x78; colour
    // 0x80402010 (A R G B).
    methods(0, {{0x1D98, 4 | (11 << 16)},
                {0x1D9C, 2 | (9 << 16)},
                {0x1D8C, 0x12345678},
                {0x1D90, 0x80402010},
                {0x1D94, 0xF3},
                {0x110, 0}});
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_CLEAR), 0u);
    for (unsigned y = 0; y < HEIGHT; y++) {
        for (unsigned x = 0; x < WIDTH; x++) {
            bool inside = x >= 4 && x <= 11 && y >= 2 && y <= 9;
            SCOPED_TRACE(testing::Message() << x << "," << y);
            // Colour format 4 has no alpha: it reads as 1.0.
            uint32_t want_color = inside ? 0xFF402010 : 0xCDCDCDCD;
            uint32_t want_zeta = inside ? 0x12345678 : 0xCDCDCDCD;
            ASSERT_EQ(le32(color_pixel(x, y)), want_color);
            ASSERT_EQ(le32(zeta_pixel(x, y)), want_zeta);
        }
    }
}

TEST_F(Nv2aReportTest, ClearMasksAndFormats)
{
    struct Case {
        uint32_t color_format, parameter, value, want;
    };
    // Colour channels by parameter bits 4-7 (red, green, blue, alpha);
    // 5-6-5 and 8-bit values scale to the surface's bits.
    const Case cases[] = {
        {8, 0xF0, 0x80402010, 0x80402010},
        {8, 0x10, 0x80402010, 0xCD40CDCD},
        {8, 0x80, 0x80402010, 0x80CDCDCD},
        {8, 0x60, 0x80402010, 0xCDCD2010},
        {3, 0xF0, 0x0000F81F, 0xCDCDF81F},
    };
    // Each case clears its own pixel (2i, 1): the GL surface keeps the
    // earlier cases' pixels.
    for (uint32_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << c.color_format << " " << std::hex << c.parameter);
        set_surfaces(c.color_format, 2);
        methods(0, {{0x1D98, 2 * i | (2 * i) << 16},
                    {0x1D9C, 1 | (1 << 16)},
                    {0x1D90, c.value},
                    {0x1D94, c.parameter},
                    {0x110, 0}});
        unsigned bpp = c.color_format == 3 ? 2 : 4;
        const uint8_t *px = ram() + COLOR_OFFSET + PITCH + 2 * i * bpp;
        uint32_t got = bpp == 2 ? (le32(px) & 0xFFFF) | 0xCDCD0000 : le32(px);
        EXPECT_EQ(got, c.want);
        // Its neighbours are untouched.
        EXPECT_EQ(px[bpp], FILL);
        EXPECT_EQ(*(px - PITCH), FILL);
    }
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_CLEAR), 0u);
}

TEST_F(Nv2aReportTest, ClearOfAFormatWithoutAValueSkipsOnlyThatPart)
{
    // Colour format 6 has no clear alpha; zeta format 3 is unknown.
    set_surfaces(6, 2);
    methods(0, {{0x1D98, 0 | (3 << 16)}, {0x1D9C, 0 | (3 << 16)}, {0x1D8C, 0x00000100},
                {0x1D94, 0xF3}});
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_CLEAR), 1u);
    set_surfaces(4, 2);
    methods(0, {{0x110, 0}});
    // The zeta part still cleared.
    EXPECT_EQ(le32(zeta_pixel(0, 0)), 0x00000100u);
    EXPECT_EQ(le32(color_pixel(0, 0)), 0xCDCDCDCDu);

    methods(0, {{0x208, 4 | (3 << 4) | (1u << 8) | (6u << 16) | (5u << 24)}, {0x1D94, 0x03}});
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_CLEAR), 2u);
}

TEST_F(Nv2aReportTest, ReportSumsTheSamplesOfTheDrawsSinceTheReset)
{
    set_surfaces();
    methods(0, {{0x17C8, 0}, {0x17CC, 1}});
    counted_draw(10, 10);
    counted_draw(4, 5);
    methods(0, {{0x17D0, (1u << 24) | 0x40}});
    const uint8_t *r = ram() + REPORT_BASE + 0x40;
    EXPECT_EQ(le32(r), 0x44556677u);
    EXPECT_EQ(le32(r + 4), 0x00112233u);
    EXPECT_EQ(le32(r + 8), 120u);
    EXPECT_EQ(le32(r + 12), 0u);
    EXPECT_EQ(r[16], FILL);
    EXPECT_EQ(r[-1], FILL);
    EXPECT_EQ(d->pgraph.gl_zpass_query_count, 0u);

    // The count keeps accumulating across reports; draws while counting
    // is off add nothing.
    counted_draw(2, 3);
    methods(0, {{0x17CC, 0}});
    counted_draw(8, 8);
    methods(0, {{0x17D0, (1u << 24) | 0x50}});
    EXPECT_EQ(le32(ram() + REPORT_BASE + 0x58), 126u);

    // The reset drops pending queries and the count.
    methods(0, {{0x17CC, 1}});
    counted_draw(8, 8);
    methods(0, {{0x17C8, 0}, {0x17D0, (1u << 24) | 0x60}});
    EXPECT_EQ(le32(ram() + REPORT_BASE + 0x68), 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_REPORT), 0u);
}

TEST_F(Nv2aReportTest, PendingQueriesStayBoundedAndTheReportSumsThemAll)
{
    // A guest that counts over many draws before it reports: the queries
    // pending never pass the bound, no sample is lost.
    set_surfaces();
    methods(0, {{0x17C8, 0}, {0x17CC, 1}});
    constexpr unsigned DRAWS = 2 * NV2A_ZPASS_PENDING_QUERIES + 3;
    counted_draw(2, 1, DRAWS);
    EXPECT_LE(most_pending, NV2A_ZPASS_PENDING_QUERIES);
    methods(0, {{0x17D0, (1u << 24) | 0x40}});
    EXPECT_EQ(le32(ram() + REPORT_BASE + 0x48), 2 * DRAWS);
    EXPECT_EQ(d->pgraph.gl_zpass_query_count, 0u);
    // Counting goes on from the early sums: a reset still starts at 0.
    counted_draw(3, 1, NV2A_ZPASS_PENDING_QUERIES + 1);
    methods(0, {{0x17C8, 0}});
    counted_draw(1, 1);
    methods(0, {{0x17D0, (1u << 24) | 0x50}});
    EXPECT_EQ(le32(ram() + REPORT_BASE + 0x58), 1u);
}

TEST_F(Nv2aReportTest, ReportsAndSemaphoresStayInsideTheirWindows)
{
    set_surfaces();
    struct Case {
        uint32_t method, parameter, offset;
        bool written;
    };
    // The report window holds 0x1000 bytes, the semaphore window 0x100.
    const Case cases[] = {
        {0x17D0, (1u << 24) | 0xFF0, 0xFF0, true},   // the last 16 bytes
        {0x17D0, (1u << 24) | 0xFF1, 0xFF1, false},  // one past
        {0x17D0, (1u << 24) | 0xFFFFFF, 0, false},   // far past
        {0x17D0, (2u << 24) | 0x100, 0x100, false},  // another report type
        {0x1D70, 0xFC, 0xFC, true},                  // the last 4 bytes
        {0x1D70, 0xFD, 0xFD, false},
        {0x1D70, 0xFFFFFFF0, 0xFFFFFFF0, false},
    };
    uint64_t limits = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.method << " " << c.parameter);
        memset(ram() + REPORT_BASE, FILL, 0x2000);
        memset(ram() + SEMAPHORE_BASE, FILL, 0x200);
        if (c.method == 0x1D70) {
            methods(0, {{0x1D6C, c.offset}, {0x1D70, 0xA5A5A5A5}});
        } else {
            methods(0, {{0x17D0, c.parameter}});
        }
        const uint8_t *base = ram() + (c.method == 0x1D70 ? SEMAPHORE_BASE : REPORT_BASE);
        size_t span = c.method == 0x1D70 ? 0x200 : 0x2000;
        bool changed = false;
        for (size_t i = 0; i < span; i++) {
            changed |= base[i] != FILL;
        }
        EXPECT_EQ(changed, c.written);
        if (c.written && c.method == 0x1D70) {
            EXPECT_EQ(le32(base + c.offset), 0xA5A5A5A5u);
        }
        limits += c.written ? 0 : 1;
        EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_REPORT), limits);
    }

    // A window that runs past guest RAM is cut at its end: a semaphore in
    // the last 4 bytes is written, one crossing the end is not (the
    // fixture's guard page follows RAM).
    dma_object(SEMAPHORE_DMA, NV_DMA_IN_MEMORY_CLASS, uint32_t(NV2A_TEST_RAM_SIZE - 8), 0xFFFF);
    methods(0, {{0x1D6C, 4}, {0x1D70, 0x11223344}, {0x1D6C, 6}, {0x1D70, 0x55667788}});
    EXPECT_EQ(ram_read32(NV2A_TEST_RAM_SIZE - 4), 0x11223344u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_REPORT), limits + 1);
}

TEST_F(Nv2aReportTest, SemaphoreWritesTheDrawingBackFirst)
{
    set_surfaces();
    counted_draw(WIDTH, HEIGHT);
    uint64_t writebacks = d->pgraph.surface_writebacks;
    methods(0, {{0x1D6C, 0x10}, {0x1D70, 7}});
    EXPECT_EQ(d->pgraph.surface_writebacks, writebacks + 1);
    EXPECT_EQ(le32(color_pixel(0, 0)), 0xFFFFFFFFu);
    EXPECT_EQ(ram_read32(SEMAPHORE_BASE + 0x10), 7u);
}

// A push buffer clears, releases a semaphore, and the "guest" polls it.
TEST_F(Nv2aReportTest, SemaphoreReleasedThroughTheFifoIsSeenInGuestRam)
{
    constexpr hwaddr PB_INST = 0x10;
    constexpr uint32_t PB_BASE = 0x400000;
    constexpr uint32_t H_KELVIN = 0x00010801;
    set_surfaces();
    wr(NV_PFIFO + 0x210, 0);
    hash_entry(H_KELVIN, KELVIN_INST, 1, 0);
    wr(NV_PGRAPH + 0x144, 1 << 16);
    wr(NV_PGRAPH + 0x148, 0);
    wr(NV_PGRAPH + 0x720, 1);
    channel_setup(0, PB_INST, PB_BASE, 0x10000);
    wr(NV_PFIFO + 0x1250, 1);
    auto incr = [](uint32_t method, unsigned count) { return (count << 18) | method; };
    const std::vector<uint32_t> words = {
        incr(0, 1),      H_KELVIN,
        incr(0x1D90, 1), 0x00FF0000,
        incr(0x1D98, 2), 0 | (WIDTH - 1) << 16, 0 | (HEIGHT - 1) << 16,
        incr(0x1D94, 1), 0xF0,
        incr(0x1D6C, 2), 0x20, 0xCAFE0001,
    };
    push_words(PB_BASE, words);
    ram_write32(SEMAPHORE_BASE + 0x20, 0);
    put(0, uint32_t(words.size() * 4));
    ASSERT_TRUE(nv2a_wait_for([&] { return ram_read32(SEMAPHORE_BASE + 0x20) == 0xCAFE0001; }));
    // The clear reached guest memory before the semaphore.
    EXPECT_EQ(le32(color_pixel(WIDTH - 1, HEIGHT - 1)), 0xFFFF0000u);
}

// What a guest triggers is logged once per site under guest_errors, with
// the value it asked for, and never on the standard error stream.
struct GuestLimitCase {
    const char *what;
    uint32_t color_format, zeta_format;
    std::vector<std::pair<uint32_t, uint32_t>> trigger;
    Nv2aLimit site;
    const char *logged;
};

void PrintTo(const GuestLimitCase &c, std::ostream *os)
{
    *os << c.what;
}

class Nv2aGuestLimitTest : public Nv2aReportTest,
                           public testing::WithParamInterface<GuestLimitCase> {};

TEST_P(Nv2aGuestLimitTest, IsLoggedOnceUnderGuestErrorsNotOnStderr)
{
    const GuestLimitCase &c = GetParam();
    set_surfaces(c.color_format, c.zeta_format);
    uint64_t before = nv2a_limit_count(d, c.site);
    std::string log = log_under(LOG_GUEST_ERROR, [&] {
        methods(0, c.trigger);
        methods(0, c.trigger);
    });
    EXPECT_EQ(log, std::string("nv2a: not emulated: ") + c.logged + "\n");
    EXPECT_EQ(nv2a_limit_count(d, c.site), before + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, Nv2aGuestLimitTest,
    testing::Values(
        GuestLimitCase{"blend_source",
                       4,
                       2,
                       {{0x344, 0x1234}},
                       NV2A_LIMIT_METHOD,
                       "3D method value or index out of range (blend source factor 0x1234)"},
        GuestLimitCase{"blend_destination",
                       4,
                       2,
                       {{0x348, 0x99}},
                       NV2A_LIMIT_METHOD,
                       "3D method value or index out of range (blend destination factor 0x99)"},
        GuestLimitCase{"front_face",
                       4,
                       2,
                       {{0x3A0, 7}},
                       NV2A_LIMIT_METHOD,
                       "3D method value or index out of range (front face 0x7)"},
        GuestLimitCase{"vertex_type",
                       4,
                       2,
                       {{0x1760, 0xF | (3 << 4)}},
                       NV2A_LIMIT_VERTEX,
                       "vertex data or collection the emulation cannot take (vertex type 0xf of "
                       "3 components)"},
        GuestLimitCase{"zeta_clear",
                       4,
                       3,
                       {{0x1D94, 0x03}},
                       NV2A_LIMIT_CLEAR,
                       "clear of a format without a clear value (clear of zeta format 0x3)"},
        GuestLimitCase{"colour_clear",
                       0,
                       2,
                       {{0x1D94, 0xF0}},
                       NV2A_LIMIT_CLEAR,
                       "clear of a format without a clear value (clear of colour format 0x0)"}),
    [](const testing::TestParamInfo<GuestLimitCase> &info) { return info.param.what; });

} // namespace
