// Colour and zeta surfaces against guest memory: a framebuffer cleared
// with plain GL is written back byte-exact for every format, linear and
// swizzled, with anti-aliasing; guest writes re-upload the colour
// surface, unchanged surfaces upload nothing, and written-back pages are
// dirty for the display.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <cstring>
#include <vector>

#include "exec/memory.h"
#include "exec/ram_addr.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"

namespace {

// Each test programs colour and zeta surfaces through the guest's own methods with set_shape(),
// paints them with plain GL in draw(), and then provokes a write-back, in most tests with method
// 0x110. expect_drawn() compares the bytes in guest RAM with values worked out by hand for the two
// clear colours. The order matters: RAM is filled with a known byte first, so a stray or missing
// write shows, and the shape's registers must still hold when the result is checked. Other tests
// watch the device's counters, its dirty logs and its GL copy of RAM instead of the pixels.
constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr COLOR_DMA = 0x3000;
constexpr hwaddr ZETA_DMA = 0x3010;
// Both DMA objects start at address 0, so these offsets are also positions in ram(). The 0x300000
// bytes filled from here end exactly at ZETA_OFFSET, so neither fill touches the other surface.
constexpr uint32_t COLOR_OFFSET = 0x100000;
constexpr uint32_t ZETA_OFFSET = 0x400000;
// The byte differs from every byte that color_bytes() and zeta_bytes() return, so a place still
// holding it was not written.
constexpr uint8_t FILL = 0xCD;

// One surface set-up as the guest would program it. Width and height are the sizes before
// anti-aliasing scales them, while the pitches are in bytes and must already fit the scaled row:
// 256 wide with aa 1 becomes 512 pixels, or 2048 bytes at four bytes each. A format of 0 leaves
// that surface out.
struct Shape {
    uint32_t color_format, zeta_format;
    bool swizzled;
    uint32_t aa;
    uint32_t width, height; // clip size, or the swizzled size
    uint32_t color_pitch, zeta_pitch;
};

class Nv2aSurfaceTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        // A skip in the base SetUp() returns only from that function, so without this check the
        // lines below would go on to use a device that was not set up.
        if (IsSkipped()) {
            return;
        }
        // The limit is the last byte of RAM, so a surface may reach right up to the end of memory;
        // the last-page test depends on that.
        dma_object(COLOR_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(ZETA_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        memset(ram() + COLOR_OFFSET, FILL, 0x300000);
        memset(ram() + ZETA_OFFSET, FILL, 0x300000);
    }

    // Sends the whole state each time, DMA objects and offsets included, so a test can change one
    // of them and call this again to get back to a known start.
    void set_shape(const Shape &s, uint32_t color_offset = COLOR_OFFSET)
    {
        // The format word holds the sides as powers of two, rounded up: 256 gives 8. A 256x256
        // swizzled surface with colour format 4 and zeta format 2 makes 0x08080224. Linear
        // surfaces carry these fields too, but take their size from the clip rectangle.
        unsigned wl = 0, hl = 0;
        while ((1u << wl) < s.width) {
            wl++;
        }
        while ((1u << hl) < s.height) {
            hl++;
        }
        uint32_t fmt = s.color_format | (s.zeta_format << 4) | ((s.swizzled ? 2u : 1u) << 8) |
                       (s.aa << 12) | (wl << 16) | (hl << 24);
        methods(0, {{0x194, uint32_t(COLOR_DMA)},
                    {0x198, uint32_t(ZETA_DMA)},
                    {0x200, s.width << 16},
                    {0x204, s.height << 16},
                    {0x208, fmt},
                    {0x20C, s.color_pitch | (s.zeta_pitch << 16)},
                    {0x210, color_offset},
                    {0x214, ZETA_OFFSET},
                    {0x358, 0x01010101},
                    {0x35C, 1},
                    {0x360, 0xFF}});
        // Stencil writes with depth writes.
        wr(NV_PGRAPH + 0x194C, rd(NV_PGRAPH + 0x194C) | (1 << 25));
    }

    // Upload, clear everything to A and the bottom-left quarter (GL's
    // origin) to B with plain GL, mark drawn.
    void draw(const Shape &s)
    {
        on_gl([&] {
            // The surfaces must be bound and uploaded before the clears, since these go to
            // whatever framebuffer the sync leaves bound.
            pgraph_sync_surfaces(d, true, true, true);
            unsigned w = s.width, h = s.height;
            // The GL surface has the scaled size, so the quarter is taken from that: 256x64 with
            // aa 1 is 512x64, and its scissor is 256x32.
            pgraph_scale_for_antialiasing(&d->pgraph, &w, &h);
            // glClear honours the scissor, so a rectangle left over from earlier would keep the
            // first clear from covering the whole surface.
            glDisable(GL_SCISSOR_TEST);
            glClearColor(1, 0, 1, 1);
            glClearDepth(1.0);
            glClearStencil(0x5A);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            glEnable(GL_SCISSOR_TEST);
            glScissor(0, 0, GLsizei(w / 2), GLsizei(h / 2));
            glClearColor(0, 1, 0, 0);
            glClearDepth(0.0);
            glClearStencil(0x03);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            // The clears went straight to GL, past the guest's methods, so the device has to be
            // told that both surfaces now hold something to write back.
            pgraph_mark_surfaces_drawn(&d->pgraph, true, true);
        });
    }

    // The bytes of one pixel of the two clear colours.
    static std::vector<uint8_t> color_bytes(uint32_t format, bool second)
    {
        switch (format) {
        case 1: // A1 R5 G5 B5
            return second ? std::vector<uint8_t>{0xE0, 0x03} : std::vector<uint8_t>{0x1F, 0xFC};
        case 3: // R5 G6 B5
            return second ? std::vector<uint8_t>{0xE0, 0x07} : std::vector<uint8_t>{0x1F, 0xF8};
        default: // B G R A
            return second ? std::vector<uint8_t>{0, 0xFF, 0, 0}
                          : std::vector<uint8_t>{0xFF, 0, 0xFF, 0xFF};
        }
    }
    // Format 1 is depth alone in 16 bits. The other layout has the stencil in the lowest byte and
    // 24 bits of depth above it, so depth 1.0 with stencil 0x5A reads 5A FF FF FF.
    static std::vector<uint8_t> zeta_bytes(uint32_t format, bool second)
    {
        if (format == 1) {
            return second ? std::vector<uint8_t>{0, 0} : std::vector<uint8_t>{0xFF, 0xFF};
        }
        return second ? std::vector<uint8_t>{0x03, 0, 0, 0}
                      : std::vector<uint8_t>{0x5A, 0xFF, 0xFF, 0xFF};
    }

    // Checks the surface at base against the drawing of draw(); bytes
    // past each row's pixels keep FILL.
    void expect_drawn(const Shape &s, hwaddr base, uint32_t pitch, bool color)
    {
        unsigned w = s.width, h = s.height;
        // The factor comes from the device's current state, not from s, so the anti-aliasing mode
        // must not have changed since set_shape().
        pgraph_scale_for_antialiasing(&d->pgraph, &w, &h);
        auto a = color ? color_bytes(s.color_format, false) : zeta_bytes(s.zeta_format, false);
        auto b = color ? color_bytes(s.color_format, true) : zeta_bytes(s.zeta_format, true);
        unsigned bpp = unsigned(a.size());
        SwizzleMasks m = swizzle_masks(w, h, 1);
        // Stops after five wrong pixels, so that a surface wrong throughout does not flood the
        // log.
        int bad = 0;
        for (unsigned y = 0; y < h && bad < 5; y++) {
            for (unsigned x = 0; x < w && bad < 5; x++) {
                // Guest row 0 is the top: GL's bottom-left quarter is the
                // guest's bottom-left.
                const auto &want = (x < w / 2 && y >= h - h / 2) ? b : a;
                size_t at = s.swizzled ? swizzle_offset(x, y, 0, m, bpp)
                                       : size_t(y) * pitch + size_t(x) * bpp;
                if (memcmp(ram() + base + at, want.data(), bpp) != 0) {
                    ADD_FAILURE() << (color ? "colour" : "zeta") << " pixel " << x << "," << y;
                    bad++;
                }
            }
            // Only the first byte after each row is looked at, and only where the pitch leaves a
            // gap: 512 pixels of two bytes in a pitch of 2048 leave one, 512 of four bytes do not.
            if (!s.swizzled && pitch > w * bpp) {
                EXPECT_EQ(ram()[base + size_t(y) * pitch + w * bpp], FILL) << "row " << y;
            }
        }
        // A swizzled surface is packed without a pitch, so it ends after w * h pixels. The byte
        // after the end catches a write-back that runs too far, and it must lie inside RAM.
        size_t end = s.swizzled ? size_t(w) * h * bpp : size_t(h) * pitch;
        EXPECT_EQ(ram()[base + end], FILL);
    }
};

TEST_F(Nv2aSurfaceTest, DrawnSurfacesAreWrittenBackByteExact)
{
    const Shape shapes[] = {
        {4, 2, false, 0, 512, 64, 2048, 2048}, {8, 1, false, 0, 512, 64, 2048, 2048},
        {1, 2, false, 0, 512, 64, 2048, 2048}, {3, 1, false, 0, 512, 64, 2048, 2048},
        {4, 2, true, 0, 256, 256, 1024, 1024}, {1, 1, true, 0, 256, 256, 512, 512},
        {3, 2, true, 0, 256, 256, 512, 1024},  {4, 2, false, 1, 256, 64, 2048, 2048},
        {3, 1, false, 2, 256, 64, 2048, 2048}, {8, 2, true, 1, 64, 64, 512, 512},
        {1, 1, true, 2, 64, 32, 256, 256},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message()
                     << "colour " << s.color_format << " zeta " << s.zeta_format
                     << (s.swizzled ? " swizzled" : " linear") << " aa " << s.aa);
        // Shapes differ in size and pitch, so bytes left by the one before would break the checks
        // for untouched memory.
        memset(ram() + COLOR_OFFSET, FILL, 0x300000);
        memset(ram() + ZETA_OFFSET, FILL, 0x300000);
        set_shape(s);
        draw(s);
        uint64_t writebacks = d->pgraph.surface_writebacks;
        methods(0, {{0x110, 0}});
        // One write-back for colour and one for zeta.
        EXPECT_EQ(d->pgraph.surface_writebacks, writebacks + 2);
        expect_drawn(s, COLOR_OFFSET, s.color_pitch, true);
        expect_drawn(s, ZETA_OFFSET, s.zeta_pitch, false);
        // Nothing new to write back.
        methods(0, {{0x110, 0}});
        EXPECT_EQ(d->pgraph.surface_writebacks, writebacks + 2);
    }
    // No shape in the table was turned down as one the device cannot keep.
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_SURFACE), 0u);
}

TEST_F(Nv2aSurfaceTest, SizesComeFromTheLayoutAndTheAntiAliasingFactor)
{
    struct Case {
        uint32_t type, aa;
        unsigned width, height;
    };
    // Clip 640x480; swizzled 256x256.
    const Case cases[] = {
        {2, 0, 256, 256}, {2, 1, 512, 256},  {2, 2, 512, 512},
        {1, 0, 640, 480}, {1, 1, 1280, 480}, {1, 2, 1280, 960},
    };
    // Nothing is drawn here; only the size arithmetic is checked. Type 2 takes 1 << 8 = 256 from
    // the format word and ignores the clip, type 1 takes the clip. Factor 1 doubles the width and
    // factor 2 both sides, so 640x480 becomes 1280x960.
    for (const Case &c : cases) {
        methods(0, {{0x200, 640 << 16},
                    {0x204, 480 << 16},
                    {0x208, 4 | (c.type << 8) | (c.aa << 12) | (8 << 16) | (8u << 24)}});
        unsigned w, h;
        pgraph_surface_size(&d->pgraph, &w, &h);
        EXPECT_TRUE(pgraph_scale_for_antialiasing(&d->pgraph, &w, &h));
        EXPECT_EQ(w, c.width) << c.type << " " << c.aa;
        EXPECT_EQ(h, c.height) << c.type << " " << c.aa;
    }
}

TEST_F(Nv2aSurfaceTest, ChangingSurfaceParametersWritesBackFirst)
{
    Shape s{4, 2, false, 0, 64, 64, 256, 256};
    set_shape(s);
    draw(s);
    // The pitch changes: the drawing lands at the old one.
    methods(0, {{0x20C, 512 | (512 << 16)}});
    // No 0x110 was sent, so the pitch method itself must have caused the write-back. At the new
    // pitch of 512 the rows would be spread out, and the byte after 64 * 256 would no longer be
    // FILL.
    expect_drawn(s, COLOR_OFFSET, 256, true);
}

TEST_F(Nv2aSurfaceTest, ADrawingGoesBackWhereItWasDrawnWhicheverPlaceChanges)
{
    // A window that puts each offset 256 KiB further on.
    constexpr hwaddr OTHER_DMA = 0x3020;
    constexpr uint32_t MOVED = 0x40000;
    dma_object(OTHER_DMA, NV_DMA_IN_MEMORY_CLASS, MOVED, 0x1000000);
    struct Move {
        const char *what;
        uint32_t method, parameter;
    };
    // Moving the window or the offset leads to the same new address, so one pair of checks below
    // serves all four cases.
    const Move moves[] = {
        {"colour DMA object", 0x194, uint32_t(OTHER_DMA)},
        {"zeta DMA object", 0x198, uint32_t(OTHER_DMA)},
        {"colour offset", 0x210, COLOR_OFFSET + MOVED},
        {"zeta offset", 0x214, ZETA_OFFSET + MOVED},
    };
    Shape s{4, 2, false, 0, 64, 16, 256, 256};
    for (const Move &m : moves) {
        SCOPED_TRACE(m.what);
        memset(ram() + COLOR_OFFSET, FILL, 0x300000);
        memset(ram() + ZETA_OFFSET, FILL, 0x300000);
        set_shape(s);
        draw(s);
        // One place changes while both surfaces hold a drawing; 0x110 then brings back anything
        // still waiting. Both must land at their old addresses, also the one whose place did not
        // change.
        methods(0, {{m.method, m.parameter}, {0x110, 0}});
        expect_drawn(s, COLOR_OFFSET, 256, true);
        expect_drawn(s, ZETA_OFFSET, 256, false);
        for (hwaddr moved : {COLOR_OFFSET + MOVED, ZETA_OFFSET + MOVED}) {
            // The surface is 256 * 16 = 4096 bytes, so its first and last byte at the new place
            // show whether it was written there.
            EXPECT_EQ(ram()[moved], FILL);
            EXPECT_EQ(ram()[moved + 256 * 16 - 1], FILL);
        }
    }
}

TEST_F(Nv2aSurfaceTest, GuestWritesReuploadTheColourSurfaceOnly)
{
    Shape s{4, 2, false, 0, 64, 16, 256, 256};
    set_shape(s);
    draw(s);
    methods(0, {{0x110, 0}});
    // Counted after the write-back, which must not itself make the surface look changed by the
    // guest.
    uint64_t uploads = d->pgraph.surface_uploads;
    // An unchanged surface uploads nothing.
    on_gl([&] { pgraph_sync_surfaces(d, true, true, true); });
    EXPECT_EQ(d->pgraph.surface_uploads, uploads);

    // A CPU write (through the address space, so it is logged) into the
    // colour surface: the next upload takes it, and GL holds the bytes.
    uint8_t px[4] = {0x10, 0x20, 0x30, 0x40};
    address_space_rw(mem_as, COLOR_OFFSET + 5 * 256 + 3 * 4, MEMTXATTRS_UNSPECIFIED, px, 4, true);
    // The zeta surface is not re-read for a guest write.
    address_space_rw(mem_as, ZETA_OFFSET, MEMTXATTRS_UNSPECIFIED, px, 4, true);
    uint8_t got[4] = {};
    on_gl([&] {
        pgraph_sync_surfaces(d, true, true, true);
        // Guest row 5 is GL row 16 - 1 - 5 = 10, as GL counts from the bottom. This format and
        // type return the bytes in the guest's B, G, R, A order, so they compare directly with px.
        glReadPixels(3, 16 - 1 - 5, 1, 1, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, got);
    });
    // Two surfaces were written to but only one upload is counted, the colour one. The second sync
    // then shows that the change was used up.
    EXPECT_EQ(d->pgraph.surface_uploads, uploads + 1);
    EXPECT_EQ(memcmp(got, px, 4), 0);
    on_gl([&] { pgraph_sync_surfaces(d, true, true, true); });
    EXPECT_EQ(d->pgraph.surface_uploads, uploads + 1);
}

TEST_F(Nv2aSurfaceTest, WrittenBackPagesAreDirtyForTheDisplay)
{
    Shape s{4, 2, false, 0, 64, 16, 256, 256};
    set_shape(s);
    draw(s);
    // Cleared after the drawing, so a page found dirty below can only come from the write-back.
    memory_region_reset_dirty(d->guest_ram, 0, NV2A_TEST_RAM_SIZE, DIRTY_MEMORY_VGA);
    EXPECT_FALSE(memory_region_get_dirty(d->guest_ram, COLOR_OFFSET, 4096, DIRTY_MEMORY_VGA));
    methods(0, {{0x110, 0}});
    EXPECT_TRUE(memory_region_get_dirty(d->guest_ram, COLOR_OFFSET, 4096, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(memory_region_get_dirty(d->guest_ram, ZETA_OFFSET, 4096, DIRTY_MEMORY_VGA));
    // The device's own dirty log stays clear; otherwise it would take its own output for a guest
    // write and upload the surface again.
    EXPECT_FALSE(memory_region_get_dirty(d->guest_ram, COLOR_OFFSET, 4096, DIRTY_MEMORY_NV2A));
    // The mirror holds the written-back bytes.
    uint8_t mirrored[4] = {};
    on_gl([&] {
        glBindBuffer(GL_ARRAY_BUFFER, d->pgraph.gl_memory_buffer);
        glGetBufferSubData(GL_ARRAY_BUFFER, COLOR_OFFSET, 4, mirrored);
    });
    EXPECT_EQ(memcmp(mirrored, ram() + COLOR_OFFSET, 4), 0);
}

TEST_F(Nv2aSurfaceTest, WrittenBackPagesAreNewToEveryReader)
{
    Shape s{4, 2, false, 0, 64, 16, 256, 256};
    set_shape(s);
    // Every reader has seen the surfaces' pages, and the mirror has
    // copied the zeta surface's bytes, before the drawing.
    on_gl([&] {
        pgraph_drain_dirty(d, COLOR_OFFSET, ZETA_OFFSET + 0x300000 - COLOR_OFFSET);
        pgraph_sync_memory_buffer(d, ZETA_OFFSET, 256 * 16, true);
    });
    draw(s);
    // Taken before the write-back, so that only what the write-back itself marks counts as newer.
    uint64_t seen = d->pgraph.write_generation;
    methods(0, {{0x110, 0}});
    // Each flag starts at the value that fails its check, so a query that never ran cannot pass.
    bool color_new = false, zeta_new = false, elsewhere_new = true;
    uint8_t mirrored[4] = {};
    on_gl([&] {
        color_new = pgraph_written_since(d, COLOR_OFFSET + 256 * 15, 4, seen);
        zeta_new = pgraph_written_since(d, ZETA_OFFSET, 4, seen);
        // 0x10000 is well past the 4096-byte surface: the mark must cover the written pages and
        // not all of RAM.
        elsewhere_new = pgraph_written_since(d, COLOR_OFFSET + 0x10000, 4, seen);
        // Not forced, so the mirror, which already holds the old FILL bytes, must learn of the
        // change from the write-back.
        pgraph_sync_memory_buffer(d, ZETA_OFFSET, 256 * 16, false);
        glGetBufferSubData(GL_ARRAY_BUFFER, ZETA_OFFSET, 4, mirrored);
    });
    EXPECT_TRUE(color_new);
    EXPECT_TRUE(zeta_new);
    EXPECT_FALSE(elsewhere_new);
    EXPECT_EQ(memcmp(mirrored, ram() + ZETA_OFFSET, 4), 0);
    // Rules out that the comparison above passed only because both sides still held FILL.
    EXPECT_NE(ram()[ZETA_OFFSET], FILL);
    // The colour surface does not take its own bytes for a guest write.
    uint64_t uploads = d->pgraph.surface_uploads;
    on_gl([&] { pgraph_sync_surfaces(d, true, true, true); });
    EXPECT_EQ(d->pgraph.surface_uploads, uploads);
}

TEST_F(Nv2aSurfaceTest, MirrorFollowsGuestWritesPageByPage)
{
    uint8_t v[4] = {1, 2, 3, 4};
    address_space_rw(mem_as, 0x800010, MEMTXATTRS_UNSPECIFIED, v, 4, true);
    uint8_t got[4] = {};
    // The read binds no buffer of its own, so it relies on the sync leaving the mirror bound to
    // GL_ARRAY_BUFFER.
    on_gl([&] {
        pgraph_sync_memory_buffer(d, 0x800000, 4096, false);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0x800010, 4, got);
    });
    EXPECT_EQ(memcmp(got, v, 4), 0);
    // Bytes changed without logging stay unseen until forced.
    ram()[0x800010] = 9;
    on_gl([&] {
        pgraph_sync_memory_buffer(d, 0x800000, 4096, false);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0x800010, 1, got);
    });
    EXPECT_EQ(got[0], 1);
    on_gl([&] {
        pgraph_sync_memory_buffer(d, 0x800000, 4096, true);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0x800010, 1, got);
    });
    EXPECT_EQ(got[0], 9);
}

TEST_F(Nv2aSurfaceTest, ASurfaceInTheLastPageOfRamIsKept)
{
    Shape s{4, 0, false, 0, 64, 16, 256, 0};
    // 16 rows of 256 bytes end exactly at the last byte of RAM. expect_drawn() cannot be used
    // here, because it reads the byte after the surface.
    uint32_t offset = uint32_t(NV2A_TEST_RAM_SIZE - 256 * 16);
    memset(ram() + offset, FILL, 256 * 16);
    set_shape(s, offset);
    draw(s);
    methods(0, {{0x110, 0}});
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_SURFACE), 0u);
    // Both corners lie outside the green quarter: the first byte is the blue of the top-left
    // pixel, the last the alpha of the bottom-right one, each 0xFF for magenta.
    EXPECT_EQ(ram()[offset], 0xFF);
    EXPECT_EQ(ram()[NV2A_TEST_RAM_SIZE - 1], 0xFF);
}

struct BadShape {
    const char *what;
    Shape shape;
    uint32_t color_offset;
};

TEST_F(Nv2aSurfaceTest, SurfacesThatCannotBeKeptAreSkipped)
{
    // Each row breaks one rule. A row of 64 four-byte pixels needs 256 bytes, so a pitch of 128 is
    // too short, and 258 is no multiple of four. A surface starting 256 bytes before the end of
    // RAM has room for one of its 16 rows. The zeta case has no colour surface, so its count can
    // only come from zeta.
    const BadShape cases[] = {
        {"colour format 12", {12, 0, false, 0, 64, 16, 256, 0}, COLOR_OFFSET},
        {"colour format 5", {5, 0, false, 0, 64, 16, 256, 0}, COLOR_OFFSET},
        {"pitch 0", {4, 0, false, 0, 64, 16, 0, 0}, COLOR_OFFSET},
        {"pitch below the row", {4, 0, false, 0, 64, 16, 128, 0}, COLOR_OFFSET},
        {"pitch not a multiple", {4, 0, false, 0, 64, 16, 258, 0}, COLOR_OFFSET},
        {"anti-aliasing 3", {4, 0, false, 3, 64, 16, 256, 0}, COLOR_OFFSET},
        {"past the window", {4, 0, false, 0, 64, 16, 256, 0}, uint32_t(NV2A_TEST_RAM_SIZE - 256)},
        {"zeta format 3", {0, 3, false, 0, 64, 16, 0, 256}, COLOR_OFFSET},
    };
    for (const BadShape &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter keeps growing over the cases, so each is measured from its own start. How
        // much it grows is left open, as the drawing and 0x110 may both count.
        uint64_t before = nv2a_limit_count(d, NV2A_LIMIT_SURFACE);
        set_shape(c.shape, c.color_offset);
        draw(c.shape);
        methods(0, {{0x110, 0}});
        EXPECT_GT(nv2a_limit_count(d, NV2A_LIMIT_SURFACE), before);
    }
    // 40 in the swizzled width's 8-bit field.
    uint64_t before = nv2a_limit_count(d, NV2A_LIMIT_SURFACE);
    // The field is an exponent, and a width of 2 to the power 40 does not fit in 32 bits, so the
    // surface must be counted as skipped rather than given a wrapped size.
    methods(0, {{0x208, 4 | (2 << 8) | (40 << 16) | (4 << 24)}, {0x20C, 1024}});
    on_gl([&] { pgraph_sync_surfaces(d, true, true, true); });
    EXPECT_GT(nv2a_limit_count(d, NV2A_LIMIT_SURFACE), before);
}

TEST_F(Nv2aSurfaceTest, DepthFormatChangedUnderADrawingWritesBackInTheOldLayout)
{
    Shape s{4, 2, false, 0, 64, 16, 256, 256};
    set_shape(s);
    draw(s);
    // The guest sets floating-point depth straight in the register.
    wr(NV_PGRAPH + 0x1990, rd(NV_PGRAPH + 0x1990) | (1u << 29));
    // A register write is not a method, so nothing has been written back yet; the sync must notice
    // the difference itself. The zeta bytes are expected in the fixed-point layout they were drawn
    // in, and colour goes back as well.
    on_gl([&] { pgraph_sync_surfaces(d, true, true, true); });
    expect_drawn(s, COLOR_OFFSET, 256, true);
    expect_drawn(s, ZETA_OFFSET, 256, false);
    EXPECT_FALSE(d->pgraph.surface_color.draw_dirty);
    EXPECT_FALSE(d->pgraph.surface_zeta.draw_dirty);
}

} // namespace
