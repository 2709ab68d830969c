// The 2D surface and image blit classes copying rectangles in guest RAM,
// and the 3D class's state methods, driven on the puller thread.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <cstring>
#include <ios>
#include <utility>
#include <vector>

#include "exec/memory.h"
#include "exec/ram_addr.h"

namespace {

// These tests send methods to bound graphics objects and then check guest RAM, or the registers
// and arrays the methods should have filled. In the blit tests, surfaces() sends format, pitches
// and offsets on subchannel 0, and blit() on subchannel 1 names that surfaces object and starts
// the copy, so surfaces() has to come first. The 3D tests bind one object on subchannel 0 and read
// the state back directly from the device. Both fixtures build on Nv2aTest, which supplies the
// device, its RAM and the method helpers.
constexpr hwaddr SURFACES_INST = 0x2000;
constexpr hwaddr BLIT_INST = 0x2010;
constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr RAM_DMA = 0x3000;
constexpr hwaddr SMALL_DMA = 0x3010;

class Nv2aBlitTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        // A skip in the base SetUp() only returns from that function, so it is tested again here
        // before the device is used.
        if (IsSkipped()) {
            return;
        }
        // The last argument is the window's limit, the highest valid offset and not a size, hence
        // the minus one.
        dma_object(RAM_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        bind(0, SURFACES_INST, NV_CONTEXT_SURFACES_2D);
        bind(1, BLIT_INST, NV_IMAGE_BLIT);
    }

    // Source and destination share one DMA object. The pitches are packed into one word, source in
    // the low half, so each must fit 16 bits: 256 and 512 give 0x02000100.
    void surfaces(uint32_t format, uint32_t src_pitch, uint32_t dst_pitch, uint32_t src_off,
                  uint32_t dst_off, hwaddr dma = RAM_DMA)
    {
        methods(0, {{0x184, uint32_t(dma)},
                    {0x188, uint32_t(dma)},
                    {0x300, format},
                    {0x304, src_pitch | (dst_pitch << 16)},
                    {0x308, src_off},
                    {0x30C, dst_off}});
    }
    // The size word goes last because writing it starts the copy with whatever the earlier methods
    // left in place. Each pair is packed with x or width in the low 16 bits and y or height in the
    // high ones.
    void blit(uint32_t in_x, uint32_t in_y, uint32_t out_x, uint32_t out_y, uint32_t w, uint32_t h,
              uint32_t op = 3)
    {
        methods(1, {{0x19C, uint32_t(SURFACES_INST)},
                    {0x2FC, op},
                    {0x300, in_x | (in_y << 16)},
                    {0x304, out_x | (out_y << 16)},
                    {0x308, w | (h << 16)}});
    }
    // The bytes step by 7 modulo 256, so 256 neighbouring bytes all differ and the pattern then
    // repeats. Seed 1 gives 1, 8, 15 and so on.
    void fill(hwaddr at, size_t len, uint8_t seed)
    {
        for (size_t i = 0; i < len; i++) {
            ram()[at + i] = uint8_t(seed + i * 7);
        }
    }
};

TEST_F(Nv2aBlitTest, Format10Width16CopiesSixtyFourBytesARow)
{
    fill(0x10000, 4096, 1);
    memset(ram() + 0x20000, 0xEE, 4096);
    surfaces(0xA, 256, 512, 0x10000, 0x20000);
    blit(2, 1, 1, 2, 16, 3);
    for (unsigned r = 0; r < 3; r++) {
        // Four bytes per pixel: row 0 is read at 0x10000 + 256 + 8 = 0x10108 and lands at 0x20000
        // + 1024 + 4 = 0x20404.
        const uint8_t *src = ram() + 0x10000 + 256 * (1 + r) + 2 * 4;
        const uint8_t *dst = ram() + 0x20000 + 512 * (2 + r) + 1 * 4;
        EXPECT_EQ(memcmp(src, dst, 64), 0) << "row " << r;
        // The 0xEE bytes on both sides of the 64 show that the copy neither starts early nor runs
        // long.
        EXPECT_EQ(dst[-1], 0xEE);
        EXPECT_EQ(dst[64], 0xEE);
    }
    // Destination rows 2 to 4 are written, so row 5 is the first that must keep its filler.
    EXPECT_EQ(ram()[0x20000 + 512 * 5 + 4], 0xEE);
}

TEST_F(Nv2aBlitTest, BytesPerPixelFollowTheFormat)
{
    for (auto [format, bpp] : {std::pair{1u, 1u}, {4u, 2u}, {0xAu, 4u}}) {
        fill(0x10000, 256, uint8_t(format));
        memset(ram() + 0x20000, 0, 256);
        surfaces(format, 64, 64, 0x10000, 0x20000);
        blit(0, 0, 0, 0, 8, 1);
        EXPECT_EQ(memcmp(ram() + 0x10000, ram() + 0x20000, 8 * bpp), 0) << format;
        // Eight pixels take 8, 16 or 32 bytes. The source byte just after them is nonzero in all
        // three rounds, so a copy that is too wide would show here.
        EXPECT_EQ(ram()[0x20000 + 8 * bpp], 0) << format;
    }
}

TEST_F(Nv2aBlitTest, OverlappingRowsAreCopiedTopRowFirst)
{
    fill(0x10000, 4 * 64, 3);
    // Row 0 is saved first because source and destination are the same surface. Copying top row
    // first spreads it over rows 1 to 3; bottom row first would only shift the old rows down.
    std::vector<uint8_t> row0(ram() + 0x10000, ram() + 0x10000 + 64);
    surfaces(0xA, 64, 64, 0x10000, 0x10000);
    // Down by one row: each row copies the one just written above it.
    blit(0, 0, 0, 1, 16, 3);
    for (unsigned r = 0; r < 4; r++) {
        EXPECT_EQ(memcmp(ram() + 0x10000 + 64 * r, row0.data(), 64), 0) << r;
    }
    // Within a row the move is overlap-safe.
    fill(0x30000, 64, 9);
    std::vector<uint8_t> before(ram() + 0x30000, ram() + 0x30000 + 64);
    // Format 1 has one byte per pixel, so moving by x = 1 overlaps all but one byte. A plain
    // ascending byte copy would repeat the first byte along the row.
    surfaces(1, 64, 64, 0x30000, 0x30000);
    blit(0, 0, 1, 0, 32, 1);
    EXPECT_EQ(memcmp(ram() + 0x30001, before.data(), 32), 0);
}

TEST_F(Nv2aBlitTest, ZeroSizeCopiesNothing)
{
    fill(0x10000, 64, 1);
    memset(ram() + 0x20000, 0, 64);
    surfaces(0xA, 64, 64, 0x10000, 0x20000);
    // A zero width with four rows and a zero height with four pixels are tried separately, as
    // either alone must stop the copy.
    blit(0, 0, 0, 0, 0, 4);
    blit(0, 0, 0, 0, 4, 0);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(ram()[0x20000 + i], 0);
    }
}

TEST_F(Nv2aBlitTest, TheDestinationIsDirtyForTheDisplayAndNewToTheGpusReaders)
{
    fill(0x10000, 4096, 3);
    // Three rows of 64 bytes, at 0x20000, 0x22000 and 0x24000.
    surfaces(0xA, 256, 0x2000, 0x10000, 0x20000);
    auto written = [&](hwaddr at, uint64_t seen) {
        bool w = false;
        on_gl([&] { w = pgraph_written_since(d, at, 64, seen); });
        return w;
    };
    auto display_dirty = [&](hwaddr at) {
        return memory_region_get_dirty(d->guest_ram, at, 64, DIRTY_MEMORY_VGA);
    };
    // Earlier writes to the source and destination ranges are drained and the display's dirty bits
    // cleared before the generation is read, so that anything found later comes from the blits.
    on_gl([&] { pgraph_drain_dirty(d, 0x10000, 0x20000); });
    memory_region_reset_dirty(d->guest_ram, 0, NV2A_TEST_RAM_SIZE, DIRTY_MEMORY_VGA);
    uint64_t seen = d->pgraph.write_generation;

    // Nothing copied, nothing marked.
    blit(0, 0, 0, 0, 0, 3);
    EXPECT_FALSE(display_dirty(0x20000));
    EXPECT_FALSE(written(0x20000, seen));

    blit(0, 0, 0, 0, 16, 3);
    // With a pitch of 0x2000 each row lies in a page of its own, so marking only the first row's
    // page would fail.
    for (hwaddr row : {0x20000, 0x22000, 0x24000}) {
        EXPECT_TRUE(display_dirty(row)) << std::hex << row;
        EXPECT_TRUE(written(row, seen)) << std::hex << row;
    }
    // 0x10000 is only read by the blit, and 0x25000 is the page after the one holding the last
    // row.
    for (hwaddr other : {0x10000, 0x25000}) {
        EXPECT_FALSE(display_dirty(other)) << std::hex << other;
        EXPECT_FALSE(written(other, seen)) << std::hex << other;
    }
}

TEST_F(Nv2aBlitTest, RectanglePastTheEndOfRamIsClippedBeforeTheGuardPage)
{
    hwaddr end = NV2A_TEST_RAM_SIZE;
    fill(0x10000, 64 * 1024, 5);
    // Rows of 256 bytes at pitch 4096; the destination starts 3 rows and
    // 100 bytes before the end of RAM.
    uint32_t dst = uint32_t(end - 3 * 4096 - 100);
    // Row r starts at end - 12388 + 4096 * r. Rows 0 to 2 fit whole, row 3 starts 100 bytes before
    // the end, and rows 4 to 7 would start beyond it.
    surfaces(0xA, 4096, 4096, 0x10000, dst);
    uint64_t before = nv2a_limit_count(d, NV2A_LIMIT_BLIT);
    blit(0, 0, 0, 0, 64, 8);
    // Clipping must also be counted, so the counter is compared with its value from before the
    // blit.
    EXPECT_GT(nv2a_limit_count(d, NV2A_LIMIT_BLIT), before);
    for (unsigned r = 0; r < 3; r++) {
        EXPECT_EQ(memcmp(ram() + dst + 4096 * r, ram() + 0x10000 + 4096 * r, 256), 0);
    }
    // The fourth row is cut at the end of RAM.
    EXPECT_EQ(memcmp(ram() + dst + 3 * 4096, ram() + 0x10000 + 3 * 4096, 100), 0);

    // Products past 32 bits reach no host memory either.
    surfaces(0xA, 0xFFFF, 0xFFFF, 0x10000, 0x20000);
    // The start is 0xFFFF * 0xFFFF + 0xFFFF * 4 = 0x10001FFFD. Kept in 32 bits it would wrap to
    // 0x1FFFD and look like a valid offset.
    blit(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
}

TEST_F(Nv2aBlitTest, RowsAreClippedToTheDmaWindow)
{
    // The limit 0x1FF makes a window of 512 bytes at 0x40000; the surface offsets below count from
    // that base.
    dma_object(SMALL_DMA, NV_DMA_IN_MEMORY_CLASS, 0x40000, 0x1FF);
    memset(ram() + 0x40000, 0, 0x400);
    fill(0x40000, 64, 1);
    surfaces(0xA, 128, 128, 0, 0x100, SMALL_DMA);
    blit(0, 0, 0, 0, 16, 4);
    // Rows 0 and 1 fit the 512-byte window, the rest would pass it.
    EXPECT_EQ(memcmp(ram() + 0x40100, ram() + 0x40000, 64), 0);
    // Destination rows start at 0x100, 0x180, 0x200 and 0x280. Source row 2 is destination row 0,
    // just written with nonzero bytes, so an unclipped row 2 would change this byte.
    EXPECT_EQ(ram()[0x40200], 0);
    EXPECT_EQ(ram()[0x40280], 0);
}

TEST_F(Nv2aBlitTest, UnusableBlitsAreIgnored)
{
    fill(0x10000, 256, 1);
    memset(ram() + 0x20000, 0, 256);
    auto untouched = [&] {
        for (int i = 0; i < 256; i++) {
            if (ram()[0x20000 + i]) {
                return false;
            }
        }
        return true;
    };
    // Unknown format (and its message), another operation, an offset at
    // the window's limit, a surfaces object of another class.
    surfaces(2, 64, 64, 0x10000, 0x20000);
    blit(0, 0, 0, 0, 4, 1);
    EXPECT_TRUE(untouched());
    surfaces(0xA, 64, 64, 0x10000, 0x20000);
    blit(0, 0, 0, 0, 4, 1, 4);
    EXPECT_TRUE(untouched());
    surfaces(0xA, 64, 64, uint32_t(NV2A_TEST_RAM_SIZE - 1), 0x20000);
    blit(0, 0, 0, 0, 4, 1);
    EXPECT_TRUE(untouched());
    surfaces(0xA, 64, 64, 0x10000, 0x20000);
    // The operation and points of the previous blit still hold and the surfaces were just made
    // valid again, so the wrong object is the only reason to refuse this 4 by 1 copy.
    methods(1, {{0x19C, uint32_t(BLIT_INST)}, {0x308, 4 | (1 << 16)}});
    EXPECT_TRUE(untouched());
    // No object is bound at this instance, so the lookup has nothing to find.
    methods(1, {{0x19C, 0x7777}, {0x308, 4 | (1 << 16)}});
    EXPECT_TRUE(untouched());
}

TEST_F(Nv2aBlitTest, RebindingTheSurfacesObjectKeepsTheBlitWorking)
{
    fill(0x10000, 64, 1);
    memset(ram() + 0x20000, 0, 64);
    surfaces(0xA, 64, 64, 0x10000, 0x20000);
    // The same object on subchannel 3; subchannel 0 gets another object.
    on_gl([&] {
        pgraph_dispatch_method(d, 3, 0, uint32_t(SURFACES_INST));
        // The settings were sent on subchannel 0, so they are copied to the new binding before
        // subchannel 0 is given away below. The blit must then find the surfaces object on
        // subchannel 3.
        d->pgraph.subchannels[3].bound_object.surfaces_2d =
            d->pgraph.subchannels[0].bound_object.surfaces_2d;
    });
    bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
    blit(0, 0, 0, 0, 16, 1);
    EXPECT_EQ(memcmp(ram() + 0x10000, ram() + 0x20000, 64), 0);
}

// ---- 3D state methods ----

class Nv2aKelvinTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
    }
    void m(uint32_t method, uint32_t parameter) { methods(0, {{method, parameter}}); }
    uint32_t reg(hwaddr r) { return d->pgraph.regs[r]; }
    // The field is shifted down to bit 0, so expected values are written unshifted: 12 under mask
    // 0xF0 means 0xC0 in the register.
    uint32_t field(hwaddr r, uint32_t mask) { return nv2a_field(d->pgraph.regs[r], mask); }
};

// One method call and one field it must set. A method that fills several fields appears once per
// field with the same parameter.
struct FieldCase {
    uint32_t method, parameter;
    hwaddr reg;
    uint32_t mask, value;
};

TEST_F(Nv2aKelvinTest, StateMethodsStoreTheirFields)
{
    // Some parameters are stored as they are and others translated: 0x8001 becomes 12, and
    // 0x11223344 becomes 0x11443322 with its first and third bytes swapped. The word 0x00A5062A is
    // split, its nibbles 5 and 0xA going to separate fields.
    const FieldCase cases[] = {
        {0x344, 0x8001, 0x1804, 0xF0, 12},
        {0x350, 0x8006, 0x1804, 0x7, 2},
        {0x348, 0x0303, 0x1804, 0xF00, 5},
        {0x358, 0x01000101, 0x194C, 0x3C000000, 0b1101},
        {0x2A8, 0x11223344, 0x1980, 0xFFFFFFFF, 0x11443322},
        {0x3D4, 0x2402, 0x0FC0, 0x7u << 23, 3},
        {0x3C0, 0x8511, 0x0FC0, 0x7u << 4, 4},
        {0x3E8, 0x2401, 0x0FBC, 0x7u << 10, 2},
        {0x1B24 + 0x40, 0xAABBCCDD, 0x1810, 0xFFFFFFFF, 0xAABBCCDD},
        {0x29C, 0x804, 0x1958, 0x70000, 4},
        {0x2A0, 6, 0x0FB4, 0x01C00000, 6},
        {0x370, 0x150A, 0x1954, 0xF, 6},
        {0x38C, 0x1B00, 0x1990, 0x3, 1},
        {0x39C, 0x408, 0x1990, 0x600000, 3},
        {0x3A0, 0x901, 0x1990, 0x800000, 1},
        {0x33C, 0x207, 0x194C, 0xF00, 7},
        {0x340, 0x1FF, 0x194C, 0xFF, 0xFF},
        {0x1E94, 6, 0x0FB4, 0xC0000000, 2},
        {0x1E94, 6, 0x0FB4, 1 << 18, 1},
        {0x260 + 4 * 7, 0x12345678, 0x18C0 + 4 * 7, 0xFFFFFFFF, 0x12345678},
        {0x1E68, 0x7F800000, 0x19A8, 0xFFFFFFFF, 0x7F800000},
        {0x290, 0x00011001, 0x194C, 1 << 25, 1},
        {0x290, 0x00011001, 0x1990, 1u << 29, 1},
        {0x290, 0x00011001, 0x194C, 1 << 23, 1},
        {0x1B04, 0x00A5062A, 0x1A04, 0x000000C0, 2},
        {0x1B04, 0x00A5062A, 0x1A04, 0x00007F00, 6},
        {0x1B04, 0x00A5062A, 0x1A04, 0x000F0000, 5},
        {0x1B04, 0x00A5062A, 0x1A04, 0x00F00000, 0xA},
        {0x1B04, 0x00A5062A, 0x1A04, 0x2, 1},
        {0x1B20, 0x12345607, 0x1A34, 0xFFFFFFC0, 0x12345600 >> 6},
        {0x1B20, 0x12345607, 0x1A34, 0xD, 0x5},
        {0x1B78, 0x3F800000, 0x1858, 0xFFFFFFFF, 0x3F800000},
    };
    // State builds up from case to case, so only the masked field is compared and not the whole
    // register.
    for (const FieldCase &c : cases) {
        m(c.method, c.parameter);
        EXPECT_EQ(field(c.reg, c.mask), c.value) << std::hex << "method 0x" << c.method;
    }
}

TEST_F(Nv2aKelvinTest, UnknownValuesAndIndicesKeepTheState)
{
    m(0x344, 0x8001);
    m(0x344, 0x9999); // unknown blend factor
    m(0x3D4, 0x2400);
    m(0x3D8, 0x2402); // sphere map on R
    m(0x1E68, 0x3F800000);
    m(0x1B28, 5); // bump matrix on stage 0
    EXPECT_EQ(field(0x1804, 0xF0), 12u);
    EXPECT_EQ(field(0x0FC0, 0x7u << 26), 0u);
    EXPECT_EQ(reg(0x19A8), 0u);
    // The unknown blend factor, the sphere map on R, the value for 0x1E68 and the bump matrix on
    // stage 0 are each expected to be counted.
    EXPECT_GE(nv2a_limit_count(d, NV2A_LIMIT_METHOD), 4u);

    // Load indices at or past the arrays, also written straight into the
    // register, write nothing outside them.
    GraphicsEngine before = {};
    memcpy(&before.program_words, &d->pgraph.program_words, sizeof(before.program_words));
    m(0x1E9C, 136);
    m(0x1EA4, 192);
    m(0x1EA0, 200);
    // This bypasses the methods' own range checks and sets both load indices, program in the low
    // byte and constants in the high one, to 255. The upload itself must therefore check the index
    // too.
    wr(NV_PGRAPH + 0x0FC4, 0xFFFF);
    methods(0, {{0xB00, 1}, {0xB04, 2}, {0xB80, 3}, {0xB8C, 4}});
    EXPECT_EQ(memcmp(&before.program_words, &d->pgraph.program_words, sizeof(before.program_words)),
              0);
    EXPECT_EQ(field(0x0FB8, 0xFF00), 0u);
    // A light word that is not stored.
    m(0xC00 + 0x40 * 2 + 4 * 12, 1);
    m(0x1000 + 0x80 * 7 + 4 * 30, 1);
}

TEST_F(Nv2aKelvinTest, ProgramWordsFillRowsFromTheLoadIndex)
{
    m(0x1E9C, 5);
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (uint32_t j = 0; j < 8; j++) {
        // The words start at 0xB20, not 0xB00: the method's place in the window selects only the
        // component, while the row comes from the load index. Eight words from index 5 fill rows 5
        // and 6 and leave the index at 7.
        words.push_back({0xB00 + 4 * ((j + 8) % 32), 100 + j});
    }
    methods(0, words);
    for (unsigned c = 0; c < 4; c++) {
        EXPECT_EQ(d->pgraph.program_words[5][c], 100 + c);
        EXPECT_EQ(d->pgraph.program_words[6][c], 104 + c);
    }
    EXPECT_EQ(field(0x0FC4, 0xFF), 7u);
    // The last row: the index reaches 136 and further words are ignored.
    m(0x1E9C, 135);
    // The fourth word completes row 135 and moves the index to 136, one past the last row, so the
    // fifth word has no row to go to.
    methods(0, {{0xB00, 1}, {0xB04, 2}, {0xB08, 3}, {0xB0C, 4}, {0xB00, 9}});
    EXPECT_EQ(d->pgraph.program_words[135][3], 4u);
    EXPECT_EQ(field(0x0FC4, 0xFF), 136u);
}

TEST_F(Nv2aKelvinTest, ConstantsKeepTheirDirtyFlagWhenUnchanged)
{
    m(0x1EA4, 10);
    methods(0, {{0xB80, 1}, {0xB84, 2}, {0xB88, 3}, {0xB8C, 4}});
    VertexConstant &c = d->pgraph.vertex_constants[10];
    EXPECT_TRUE(c.dirty);
    EXPECT_EQ(c.data[3], 4u);
    EXPECT_EQ(field(0x0FC4, 0xFF00), 11u);
    // Clearing the flag by hand stands for a reader having taken the constant. The index is then
    // set again because the first load moved it on to 11.
    c.dirty = false;
    m(0x1EA4, 10);
    methods(0, {{0xB80, 1}, {0xB84, 2}, {0xB88, 3}, {0xB8C, 4}});
    EXPECT_FALSE(c.dirty);
    m(0x1EA4, 10);
    // One changed component is enough to mark the whole constant.
    m(0xB84, 7);
    EXPECT_TRUE(c.dirty);
}

TEST_F(Nv2aKelvinTest, MatricesAndLightsLandInTheirRows)
{
    // Second matrix of the 0x480 family, word 6: row 8 + 8 + 1, comp 2.
    m(0x480 + 0x40 + 4 * 6, 0xABCD);
    EXPECT_EQ(d->pgraph.vertex_constants[17].data[2], 0xABCDu);
    m(0x680 + 4 * 15, 1);
    EXPECT_EQ(d->pgraph.vertex_constants[3].data[3], 1u);
    // Matrices are 0x40 bytes apart in the methods but 8 rows apart in the constants, so 0xC0 is
    // matrix 3 at row 64 + 24. Word 4 then begins its second row.
    m(0x840 + 0xC0 + 4 * 4, 2);
    EXPECT_EQ(d->pgraph.vertex_constants[64 + 24 + 1].data[0], 2u);
    m(0xA28, 3);
    EXPECT_EQ(d->pgraph.vertex_constants[59].data[2], 3u);
    // Light 3: back words, words 9, 10-12, 19-22, 26-28.
    m(0xC00 + 0x40 * 3 + 4 * 4, 4);
    // Each light has six rows here, so light 3 starts at row 18; word 4 is component 1 of the
    // fifth of them.
    EXPECT_EQ(d->pgraph.ltctxb[6 * 3 + 4].data[1], 4u);
    m(0x1000 + 0x80 * 3 + 4 * 9, 5);
    EXPECT_EQ(d->pgraph.ltc1[7].data[0], 5u);
    m(0x1000 + 0x80 * 3 + 4 * 11, 6);
    EXPECT_EQ(d->pgraph.light_infinite_half_vector[3][1], 6u);
    m(0x1000 + 0x80 * 3 + 4 * 22, 7);
    EXPECT_EQ(d->pgraph.ltctxa[7].data[3], 7u);
    m(0x1000 + 0x80 * 3 + 4 * 28, 8);
    EXPECT_EQ(d->pgraph.light_local_attenuation[3][2], 8u);
    m(0x9C4, 9);
    EXPECT_EQ(d->pgraph.ltctxa[21].data[1], 9u);
    // This method has two homes, a light context row and a register, and both must be updated.
    EXPECT_EQ(reg(0x1988), 9u);
    m(0x428, 1);
    EXPECT_TRUE(d->pgraph.texture_matrix_on[2]);
}

TEST_F(Nv2aKelvinTest, FlipIndicesWrapAtTheBufferCount)
{
    // Method 0x12C steps the index set by 0x124 and wraps it at the count set by 0x128: 2 + 1
    // reaches 3 and becomes 0.
    methods(0, {{0x128, 3}, {0x124, 2}, {0x12C, 0}});
    EXPECT_EQ(field(0x710, 0x00700000), 0u);
    methods(0, {{0x12C, 0}});
    EXPECT_EQ(field(0x710, 0x00700000), 1u);
    // A buffer count of 0 changes nothing.
    methods(0, {{0x128, 0}, {0x124, 2}, {0x12C, 0}});
    // The index stays at 2, so a zero count must be caught before it is used as a divisor.
    EXPECT_EQ(field(0x710, 0x00700000), 2u);
}

TEST_F(Nv2aKelvinTest, StageMethodsMarkTheStageDirty)
{
    for (uint32_t off : {0x00u, 0x04u, 0x1Cu, 0x20u}) {
        // The flag is cleared in every round, or the first method's mark would hide a later one
        // that sets nothing.
        d->pgraph.stage_dirty[2] = false;
        m(0x1B00 + 0x80 + off, 0x40);
        EXPECT_TRUE(d->pgraph.stage_dirty[2]) << off;
    }
    d->pgraph.stage_dirty[2] = false;
    // Offset 0x14 is the contrast: its value reaches the register of stage 2, 8 bytes after that
    // of stage 0, without marking the stage dirty.
    m(0x1B00 + 0x80 + 0x14, 0x40);
    EXPECT_FALSE(d->pgraph.stage_dirty[2]);
    EXPECT_EQ(reg(0x19F4 + 8), 0x40u);
}

} // namespace
