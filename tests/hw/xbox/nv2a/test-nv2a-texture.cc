// Texture formats, upload and the texture cache: known texels of each
// format read back with glGetTexImage, hand-built S3TC blocks, the level
// counts, linear textures with a wide pitch and with one below the row (0
// included) at the end of RAM, cube maps and boxes, the conversions' byte
// examples, cache sharing and reference counts, guest rewrites between
// draws, and what gets the placeholder.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <array>
#include <cstring>
#include <ios>
#include <vector>

#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"

namespace {

// Checks how texture registers and guest RAM turn into GL textures. A test puts texels into RAM,
// fills a stage's registers with set_stage, runs pgraph_prepare_textures through prepare, and then
// looks at the object left in stage_texture or reads its texels back from GL. The order matters:
// the read-back helpers dereference stage_texture, which prepare fills. GL calls go through on_gl,
// and results captured in its lambda are used as soon as it returns. Within a test, RAM, the
// registers and the texture cache carry over from one prepare to the next, which the cache and
// rewrite tests build on.
constexpr hwaddr TEX_DMA = 0x3000;
constexpr hwaddr TEX_B_DMA = 0x3010;
constexpr uint32_t TEX_OFFSET = 0x200000;
// Lies 1 MiB above TEX_OFFSET, so the small textures written there don't run into the palette.
constexpr uint32_t PALETTE_OFFSET = 0x300000;

using Rgba = std::array<uint8_t, 4>;

// The register values of one stage, before packing. The defaults describe a 2D texture of one
// level, so a test names only what differs, in declaration order as designated initializers
// require. The log fields are exponents: log_w = 3 and log_h = 2 mean 8x4. Linear formats leave
// them 0 and give their size in rect.
struct StageRegs {
    uint32_t format; // colour format
    unsigned log_w, log_h, log_d;
    unsigned dims = 2;
    unsigned levels = 1;
    bool cube = false;
    uint32_t rect = 0;  // linear: width << 16 | height
    uint32_t pitch = 0; // linear
    uint32_t palette = 0;
    uint32_t filter = 0x02020000; // linear min and mag
    uint32_t address = 0x00030303;
};

class Nv2aTextureTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // lines below would go on with a fixture that was not set up.
        if (IsSkipped()) {
            return;
        }
        // The limit is the last byte, not the size. Covering RAM up to its very end is what lets a
        // test place a texture against that end.
        dma_object(TEX_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(TEX_B_DMA, NV_DMA_IN_MEMORY_CLASS, 0, 0xFFF);
        d->pgraph.dma_a = TEX_DMA;
        d->pgraph.dma_b = TEX_B_DMA;
    }

    // Packs the fields without masking, so a value too large for its field would spill into the
    // next one. A 4x4 texture of format 0x06 with one level gives 0x80 + 0x600 + 0x10000 +
    // 0x200000 + 0x2000000 = 0x02210680.
    void set_stage(unsigned i, const StageRegs &s, uint32_t offset = TEX_OFFSET)
    {
        GraphicsEngine *pg = &d->pgraph;
        // Registers of the same kind lie 4 bytes apart from stage to stage, which is why tests
        // reach stage 1 as 0x19CC + 4.
        hwaddr r = 4 * i;
        uint32_t fmt = (s.cube ? 1 << 2 : 0) | (s.dims << 6) | (s.format << 8) | (s.levels << 16) |
                       (s.log_w << 20) | (s.log_h << 24) | (s.log_d << 28);
        on_gl([&] {
            pg->regs[0x1A04 + r] = fmt;
            // Tests disable a stage by writing 0 to this register; going through set_stage enables
            // it again.
            pg->regs[0x19CC + r] = (1u << 30) | (0xFFF << 6);
            pg->regs[0x19DC + r] = s.pitch << 16;
            pg->regs[0x19F4 + r] = s.filter;
            pg->regs[0x19BC + r] = s.address;
            pg->regs[0x1A14 + r] = s.rect;
            pg->regs[0x1A24 + r] = offset;
            pg->regs[0x1A34 + r] = s.palette;
            // The values go straight into the register array, so the flag is raised by hand to
            // make the next prepare look at them.
            pg->stage_dirty[i] = true;
        });
    }

    // Stands in for the texture part of a draw. Afterwards stage_texture holds the object chosen
    // for the stage, which may be a cached one or the placeholder.
    void prepare()
    {
        on_gl([&] { pgraph_prepare_textures(d); });
    }

    // Level `level` of the stage's texture as RGBA bytes (target face for
    // cube maps).
    std::vector<uint8_t> read_back(unsigned i, int level = 0, GLenum face = 0,
                                   GLenum format = GL_RGBA, GLenum type = GL_UNSIGNED_BYTE,
                                   int bytes = 4)
    {
        std::vector<uint8_t> out;
        on_gl([&] {
            TextureObject *t = d->pgraph.stage_texture[i];
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(t->gl_target, t->gl_texture);
            // A cube map is bound as a whole, but its level sizes and images are queried by face,
            // so the two targets differ for it.
            GLenum target = face ? face : t->gl_target;
            GLint w = 0, h = 0, dd = 0;
            glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &w);
            glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &h);
            glGetTexLevelParameteriv(target, level, GL_TEXTURE_DEPTH, &dd);
            // GL reports depth 1 for a 2D texture, so one product serves flat textures and boxes.
            // The `bytes` argument has to match format and type, since GL writes as much as those
            // two call for.
            out.resize(size_t(w) * h * dd * bytes);
            // With GL's default alignment of 4, the 2-byte rows of the one-channel 2x2x2 box would
            // be spaced 4 bytes apart and run past the 8 bytes of `out`.
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(target, level, format, type, out.data());
        });
        return out;
    }

    std::array<int, 3> level_size(unsigned i, int level)
    {
        std::array<int, 3> sz{};
        on_gl([&] {
            TextureObject *t = d->pgraph.stage_texture[i];
            glBindTexture(t->gl_target, t->gl_texture);
            glGetTexLevelParameteriv(t->gl_target, level, GL_TEXTURE_WIDTH, &sz[0]);
            glGetTexLevelParameteriv(t->gl_target, level, GL_TEXTURE_HEIGHT, &sz[1]);
            glGetTexLevelParameteriv(t->gl_target, level, GL_TEXTURE_DEPTH, &sz[2]);
        });
        return sz;
    }

    // Gives the index of the last level, one less than the number of levels. GL's own default is
    // 1000, so a small result must have been set on the texture.
    int max_level(unsigned i)
    {
        GLint v = -1;
        on_gl([&] {
            TextureObject *t = d->pgraph.stage_texture[i];
            glBindTexture(t->gl_target, t->gl_texture);
            glGetTexParameteriv(t->gl_target, GL_TEXTURE_MAX_LEVEL, &v);
        });
        return v;
    }

    // Writes through the RAM pointer and not through the guest's address space. Tests that change
    // RAM this way also raise stage_dirty, by set_stage or by hand; guest_write is the way to test
    // that a write is noticed on its own.
    void fill_texel(uint32_t offset, size_t count, const std::vector<uint8_t> &texel)
    {
        size_t n = texel.size();
        for (size_t k = 0; k < count; k++) {
            memcpy(ram() + offset + k * n, texel.data(), n);
        }
    }

    // Stores through the address space, as a guest CPU write would, so the written page can be
    // noticed with no register touched. The cast is needed because the one function both reads and
    // writes; with the last argument true it only reads from `data`.
    void guest_write(hwaddr addr, const void *data, size_t len)
    {
        address_space_rw(mem_as, addr, MEMTXATTRS_UNSPECIFIED,
                         static_cast<uint8_t *>(const_cast<void *>(data)), int64_t(len), true);
    }
};

// The texel is in memory order, low byte first, while the expected colour is in the R, G, B, A
// order GL returns.
struct FormatCase {
    uint32_t format;
    std::vector<uint8_t> texel;
    Rgba expected;
};

// The 16 texels are equal, so the swizzle order plays no part and only the channel layout is
// tested. Format 0x05 reads the bytes 00 F8 as the word 0xF800, whose top five bits are red at
// full strength. Channels that a format lacks read back as 0 for green and blue and 255 for alpha.
TEST_F(Nv2aTextureTest, EachFormatUploadsItsTexels)
{
    const FormatCase cases[] = {
        {0x00, {0x80}, {0x80, 0, 0, 255}},
        {0x01, {0x40}, {0x40, 0, 0, 255}},
        {0x02, {0x1F, 0x80}, {0, 0, 255, 255}},
        {0x03, {0x00, 0x7C}, {255, 0, 0, 255}},
        {0x04, {0xF0, 0xF0}, {0, 255, 0, 255}},
        {0x05, {0x00, 0xF8}, {255, 0, 0, 255}},
        {0x06, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 0x40}},
        {0x07, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 255}},
        {0x19, {0x66}, {0x66, 0, 0, 255}},
        {0x1A, {0x11, 0x22}, {0x11, 0x22, 0, 255}},
        {0x1D, {0x0F, 0x0F}, {255, 0, 255, 0}},
        {0x3A, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {0x3C, {4, 3, 2, 1}, {1, 2, 3, 4}},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        fill_texel(TEX_OFFSET, 16, c.texel);
        set_stage(0, {.format = c.format, .log_w = 2, .log_h = 2, .log_d = 0});
        prepare();
        auto px = read_back(0);
        ASSERT_EQ(px.size(), 64u);
        for (unsigned k = 0; k < 16; k++) {
            ASSERT_EQ(Rgba({px[4 * k], px[4 * k + 1], px[4 * k + 2], px[4 * k + 3]}), c.expected)
                << "texel " << k;
        }
    }
    // The counter goes up when a stage gets the placeholder, so 0 shows that no format in the
    // table was turned away.
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), 0u);
}

// Unequal byte values show the channel order: the bytes 4, 3, 2, 1 form the word 0x01020304, which
// 0x41 reads as R, G, B, A from the top and 0x40 as B, G, R, A, giving red 3 and blue 1.
TEST_F(Nv2aTextureTest, EachLinearFormatUploadsItsTexels)
{
    const FormatCase cases[] = {
        {0x10, {0x1F, 0x80}, {0, 0, 255, 255}},
        {0x11, {0x00, 0xF8}, {255, 0, 0, 255}},
        {0x12, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 0x40}},
        {0x13, {0x80}, {0x80, 0, 0, 255}},
        {0x1B, {0x40}, {0x40, 0, 0, 255}},
        {0x1C, {0x00, 0x7C}, {255, 0, 0, 255}},
        {0x1E, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 255}},
        {0x1F, {0x66}, {0x66, 0, 0, 255}},
        {0x20, {0x11, 0x22}, {0x11, 0x22, 0, 255}},
        {0x35, {0xFF, 0xFF}, {255, 0, 0, 255}},
        {0x3F, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {0x40, {4, 3, 2, 1}, {3, 2, 1, 4}},
        {0x41, {4, 3, 2, 1}, {1, 2, 3, 4}},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        uint32_t bpp = uint32_t(c.texel.size());
        // 3x2 pixels at a pitch of 4 pixels.
        fill_texel(TEX_OFFSET, 8, c.texel);
        // The size comes from rect alone. The fourth pixel of a row is padding, so 6 texels or 24
        // bytes come back although 8 were written.
        set_stage(0, {.format = c.format,
                      .log_w = 0,
                      .log_h = 0,
                      .log_d = 0,
                      .rect = (3 << 16) | 2,
                      .pitch = 4 * bpp});
        prepare();
        auto px = read_back(0);
        ASSERT_EQ(px.size(), 24u);
        for (unsigned k = 0; k < 6; k++) {
            ASSERT_EQ(Rgba({px[4 * k], px[4 * k + 1], px[4 * k + 2], px[4 * k + 3]}), c.expected)
                << "texel " << k;
        }
    }
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), 0u);
}

TEST_F(Nv2aTextureTest, SignedAndDepthFormatsKeepTheirValues)
{
    // Two signed bytes as they are.
    for (uint32_t format : {0x28u, 0x29u}) {
        fill_texel(TEX_OFFSET, 4, {0x40, 0xC0});
        set_stage(0, {.format = format, .log_w = 1, .log_h = 1, .log_d = 0});
        prepare();
        // Reading as GL_BYTE keeps the sign: 0xC0 comes back as -64.
        auto px = read_back(0, 0, 0, GL_RG, GL_BYTE, 2);
        ASSERT_EQ(px.size(), 8u);
        EXPECT_EQ(int8_t(px[0]), 64) << format;
        EXPECT_EQ(int8_t(px[1]), -64) << format;
    }
    // 6-5-5 words 0x0000 and 0xFFFF converted to three signed bytes.
    fill_texel(TEX_OFFSET, 1, {0x00, 0x00});
    fill_texel(TEX_OFFSET + 2, 1, {0xFF, 0xFF});
    set_stage(0, {.format = 0x27, .log_w = 1, .log_h = 0, .log_d = 0});
    prepare();
    auto px = read_back(0, 0, 0, GL_RGB, GL_BYTE, 3);
    std::vector<int8_t> s(px.begin(), px.end());
    // The 5-bit results agree with a signed field whose range -16..15 is stretched over -128..127:
    // 0 gives 16 * 255 / 31 = 131, less 128 is 3, and -1 gives 123 - 128 = -5. The 6-bit field
    // counts as unsigned, so 63 becomes 127.
    EXPECT_EQ(s, (std::vector<int8_t>{0, 3, 3, 127, -5, -5}));
    // Depth texels (linear).
    fill_texel(TEX_OFFSET, 4, {0xFF, 0xFF});
    set_stage(
        0, {.format = 0x30, .log_w = 0, .log_h = 0, .log_d = 0, .rect = (2 << 16) | 2, .pitch = 4});
    prepare();
    px = read_back(0, 0, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 2);
    EXPECT_EQ(px, (std::vector<uint8_t>(8, 0xFF)));
    // As a little-endian word this is 0xFF00005A: the stencil is the low byte and the depth the
    // upper 24 bits, the same layout as GL_UNSIGNED_INT_24_8. Hence px[0] is the stencil and px[3]
    // the top byte of the depth.
    fill_texel(TEX_OFFSET, 4, {0x5A, 0x00, 0x00, 0xFF});
    set_stage(
        0, {.format = 0x2E, .log_w = 0, .log_h = 0, .log_d = 0, .rect = (2 << 16) | 2, .pitch = 8});
    prepare();
    px = read_back(0, 0, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 4);
    ASSERT_EQ(px.size(), 16u);
    EXPECT_EQ(px[0], 0x5A);
    EXPECT_EQ(px[3], 0xFF);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), 0u);
}

TEST_F(Nv2aTextureTest, SwizzledTexelsArriveInTheirPlaces)
{
    // A 8x4 ARGB texture whose linear pixel (x, y) holds x + 16 y.
    std::vector<uint8_t> linear(8 * 4 * 4);
    for (unsigned y = 0; y < 4; y++) {
        for (unsigned x = 0; x < 8; x++) {
            uint8_t *p = &linear[(y * 8 + x) * 4];
            p[0] = uint8_t(x + 16 * y); // blue
            p[1] = 0;
            p[2] = 0;
            p[3] = 255;
        }
    }
    // Stores the picture in Z-order, so the upload has to undo it. The 32 is the row pitch of the
    // linear side, 8 pixels of 4 bytes.
    swizzle_rect_copy(linear.data(), 8, 4, ram() + TEX_OFFSET, 32, 4);
    set_stage(0, {.format = 0x06, .log_w = 3, .log_h = 2, .log_d = 0});
    prepare();
    auto px = read_back(0);
    for (unsigned y = 0; y < 4; y++) {
        for (unsigned x = 0; x < 8; x++) {
            // Blue is byte 0 of the texel in RAM but byte 2 in the RGBA read-back. The values run
            // from 0 to 7 + 48 = 55 without repeats, so a misplaced texel shows.
            EXPECT_EQ(px[(y * 8 + x) * 4 + 2], x + 16 * y) << x << "," << y;
        }
    }
}

TEST_F(Nv2aTextureTest, PaletteAndYuy2AreConverted)
{
    // Palette entry 2 = ARGB 0xFF102030.
    uint32_t entry = 0xFF102030;
    // Entries are 4 bytes, so entry 2 starts at byte 8.
    memcpy(ram() + PALETTE_OFFSET + 8, &entry, 4);
    fill_texel(TEX_OFFSET, 16, {2});
    set_stage(0, {.format = 0x0B, .log_w = 2, .log_h = 2, .log_d = 0, .palette = PALETTE_OFFSET});
    prepare();
    auto px = read_back(0);
    EXPECT_EQ(Rgba({px[0], px[1], px[2], px[3]}), Rgba({0x10, 0x20, 0x30, 0xFF}));

    // YUY2 (linear): Y0 = 235, U = 128, Y1 = 16, V = 128.
    fill_texel(TEX_OFFSET, 4, {235, 128, 16, 128});
    set_stage(
        1, {.format = 0x24, .log_w = 0, .log_h = 0, .log_d = 0, .rect = (4 << 16) | 2, .pitch = 8});
    prepare();
    px = read_back(1);
    ASSERT_EQ(px.size(), 4u * 2 * 4);
    EXPECT_EQ(Rgba({px[0], px[1], px[2], px[3]}), Rgba({255, 255, 255, 255}));
    EXPECT_EQ(Rgba({px[4], px[5], px[6], px[7]}), Rgba({0, 0, 0, 255}));
}

TEST_F(Nv2aTextureTest, ConversionsGiveTheBytesOfTheExamples)
{
    // texture_convert_data is called directly, without registers or GL. The layout carries only
    // the colour format; size and row pitch are separate arguments, and the palette is null for
    // formats that have none.
    TextureLayout l{};
    l.color_format = 0x24;
    const uint8_t pair[4] = {235, 128, 16, 128};
    auto rgb = texture_convert_data(l, pair, nullptr, 2, 1, 1, 4);
    EXPECT_EQ(rgb, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));

    l.color_format = 0x27;
    // The first word, 0x0210, has 16 in both 5-bit fields. That is -16 as a signed value, the
    // bottom of the range, so it becomes -128.
    const uint8_t words[6] = {0x10, 0x02, 0x00, 0x00, 0xFF, 0xFF};
    auto b = texture_convert_data(l, words, nullptr, 3, 1, 1, 6);
    std::vector<int8_t> s(b.begin(), b.end());
    EXPECT_EQ(s, (std::vector<int8_t>{0, -128, -128, 0, 3, 3, 127, -5, -5}));

    l.color_format = 0x0B;
    // The four bytes of an entry are equal, so this checks which entry an index picks and not the
    // channel order.
    const uint32_t palette[3] = {0x11111111, 0x22222222, 0x33333333};
    const uint8_t idx[2] = {2, 0};
    auto p = texture_convert_data(l, idx, reinterpret_cast<const uint8_t *>(palette), 2, 1, 1, 2);
    uint32_t got[2];
    memcpy(got, p.data(), 8);
    EXPECT_EQ(got[0], 0x33333333u);
    EXPECT_EQ(got[1], 0x11111111u);

    l.color_format = 0x06;
    // An empty result means that the format needs no conversion.
    EXPECT_TRUE(texture_convert_data(l, pair, nullptr, 1, 1, 1, 4).empty());
}

// An S3TC block of solid red: colour 0 = red, colour 1 = blue, indices 0.
void red_block(uint8_t *p)
{
    // The end points are little-endian 5-6-5 words, 0xF800 and 0x001F. The first being the larger
    // selects the four-colour mode of the 8-byte format, which has no transparent index.
    const uint8_t color[8] = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
    memcpy(p, color, 8);
}

TEST_F(Nv2aTextureTest, S3tcBlocksDecodeToTheirColours)
{
    struct Case {
        uint32_t format;
        Rgba expected;
    };
    for (Case c : {Case{0x0C, {255, 0, 0, 255}}, Case{0x0E, {255, 0, 0, 0x77}},
                   Case{0x0F, {255, 0, 0, 0x80}}}) {
        SCOPED_TRACE(c.format);
        uint8_t *p = ram() + TEX_OFFSET;
        // An 8x8 texture is four blocks of 4x4 pixels: 8 bytes each for 0x0C, and 16 for the other
        // two, whose alpha half comes before the colour half.
        for (int blk = 0; blk < 4; blk++) {
            uint8_t *b = p + blk * (c.format == 0x0C ? 8 : 16);
            if (c.format == 0x0C) {
                red_block(b);
            } else if (c.format == 0x0E) {
                // A 4-bit alpha of 7 expands to 7 * 17 = 119, which is 0x77.
                memset(b, 0x77, 8); // explicit 4-bit alphas of 7
                red_block(b + 8);
            } else {
                // The first two bytes are the alpha end points and the other six hold 3-bit
                // indices. Zero indices pick the first end point, 0x80.
                const uint8_t alpha[8] = {0x80, 0x00, 0, 0, 0, 0, 0, 0};
                memcpy(b, alpha, 8);
                red_block(b + 8);
            }
        }
        set_stage(0, {.format = c.format, .log_w = 3, .log_h = 3, .log_d = 0});
        prepare();
        auto px = read_back(0);
        ASSERT_EQ(px.size(), 8u * 8 * 4);
        for (unsigned k = 0; k < 64; k++) {
            ASSERT_EQ(Rgba({px[4 * k], px[4 * k + 1], px[4 * k + 2], px[4 * k + 3]}), c.expected)
                << k;
        }
    }
}

TEST_F(Nv2aTextureTest, LevelCountsFollowTheSizes)
{
    struct Case {
        uint32_t format;
        unsigned log_w, log_h, levels_reg, levels;
        std::array<int, 2> last;
    };
    // The register's level count is cut to what the size allows. 4x4 has levels of 4, 2 and 1, so
    // 5 becomes 3. Compressed textures stop before a side falls below a 4-pixel block: 64x8 has
    // 32x4 as its last level, because the next would be 16x2.
    const Case cases[] = {
        {0x06, 2, 2, 5, 3, {1, 1}},
        {0x0C, 4, 4, 5, 3, {4, 4}},
        {0x0F, 6, 3, 5, 2, {32, 4}},
        {0x06, 8, 0, 15, 9, {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.format << " " << c.log_w << "x" << c.log_h);
        set_stage(0, {.format = c.format,
                      .log_w = c.log_w,
                      .log_h = c.log_h,
                      .log_d = 0,
                      .levels = c.levels_reg});
        prepare();
        EXPECT_EQ(max_level(0), int(c.levels) - 1);
        // No texels are written in this test, because it checks only the number and size of the
        // levels.
        auto sz = level_size(0, int(c.levels) - 1);
        EXPECT_EQ(sz[0], c.last[0]);
        EXPECT_EQ(sz[1], c.last[1]);
    }
    // The 256x1 texture keeps height 1 in every level.
    for (int level = 0; level < 9; level++) {
        EXPECT_EQ(level_size(0, level)[1], 1);
        EXPECT_EQ(level_size(0, level)[0], 256 >> level);
    }
}

TEST_F(Nv2aTextureTest, ALinearTextureUsesItsPitch)
{
    // Width 200 at pitch 1024: row y, pixel x holds (x, y).
    for (unsigned y = 0; y < 3; y++) {
        // Fills the whole 1024-byte row, beyond the 200 pixels used. If the pitch were ignored,
        // row 1 would start at pixel 200 of row 0 and its green would read 0 in place of 1.
        for (unsigned x = 0; x < 256; x++) {
            uint8_t *p = ram() + TEX_OFFSET + y * 1024 + x * 4;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 0;
            p[3] = 255;
        }
    }
    set_stage(0, {.format = 0x12,
                  .log_w = 0,
                  .log_h = 0,
                  .log_d = 0,
                  .rect = (200 << 16) | 3,
                  .pitch = 1024,
                  .filter = 0x02040000});
    prepare();
    auto px = read_back(0);
    ASSERT_EQ(px.size(), 200u * 3 * 4);
    for (unsigned y = 0; y < 3; y++) {
        for (unsigned x : {0u, 199u}) {
            EXPECT_EQ(px[(y * 200 + x) * 4 + 2], uint8_t(x));
            EXPECT_EQ(px[(y * 200 + x) * 4 + 1], uint8_t(y));
        }
    }
    EXPECT_EQ(d->pgraph.stage_texture[0]->gl_target, unsigned(GL_TEXTURE_RECTANGLE));
    GLint min = 0;
    on_gl([&] { glGetTexParameteriv(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, &min); });
    // Mipmapped filters become plain ones on a rectangle.
    EXPECT_EQ(min, GL_LINEAR);
}

TEST_F(Nv2aTextureTest, APitchBelowTheRowOverlapsItsRowsAndHashesWhatItReads)
{
    // Linear A8R8G8B8 whose rows start `pitch` bytes apart: 0 repeats the
    // first row, a pitch below the row's bytes makes rows share texels.
    // Each lies at the very end of RAM (the page after it faults), so
    // the texels end where the last row does.
    struct Case {
        const char *what;
        unsigned width, height, pitch;
    };
    const Case cases[] = {
        {"pitch 0, 1024 x 1024", 1024, 1024, 0},
        {"pitch 0, 4 x 3", 4, 3, 0},
        {"pitch of 4 texels, 8 x 3", 8, 3, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t row = c.width * 4;
        // Only the last row adds its full length; earlier rows add the pitch. 8x3 at pitch 16
        // spans 16 * 2 + 32 = 64 bytes, not 96, and pitch 0 spans a single row.
        uint32_t reads = c.pitch * (c.height - 1) + row;
        uint32_t offset = uint32_t(NV2A_TEST_RAM_SIZE - reads);
        // The texel at byte o of the texture holds o / 4 in blue and green.
        auto texel_at = [](uint32_t o) {
            // The texel number takes two bytes because the widest row has 1024 texels: number 1023
            // is green 3, blue 255.
            return Rgba({0, uint8_t(o / 4 >> 8), uint8_t(o / 4), 255});
        };
        for (uint32_t o = 0; o < reads; o += 4) {
            Rgba t = texel_at(o);
            const uint8_t bgra[4] = {t[2], t[1], t[0], t[3]};
            memcpy(ram() + offset + o, bgra, 4);
        }
        set_stage(0,
                  {.format = 0x12,
                   .log_w = 0,
                   .log_h = 0,
                   .log_d = 0,
                   .rect = (c.width << 16) | c.height,
                   .pitch = c.pitch},
                  offset);
        prepare();
        TextureObject *first = d->pgraph.stage_texture[0];
        // Stops here if the texture was refused, since the pixel checks below would then run on
        // the placeholder.
        ASSERT_NE(first, d->pgraph.placeholder_texture);
        auto px = read_back(0);
        ASSERT_EQ(px.size(), size_t(c.width) * c.height * 4);
        for (unsigned y : {0u, 1u, c.height - 1}) {
            for (unsigned x : {0u, 1u, c.width - 1}) {
                const uint8_t *p = &px[(size_t(y) * c.width + x) * 4];
                // At pitch 16 the first pixel of row 1 is texel 4, the same one as pixel 4 of row
                // 0.
                EXPECT_EQ(Rgba({p[0], p[1], p[2], p[3]}), texel_at(y * c.pitch + x * 4))
                    << x << "," << y;
            }
        }
        // The last texel read is part of the hash: changing it is a new
        // texture.
        ram()[NV2A_TEST_RAM_SIZE - 4] ^= 0xFF;
        // The byte was changed through the RAM pointer, so the stage is flagged by hand to be
        // looked at again.
        on_gl([&] { d->pgraph.stage_dirty[0] = true; });
        prepare();
        EXPECT_NE(d->pgraph.stage_texture[0], first);
        px = read_back(0);
        const uint8_t *last = &px[(size_t(c.height) * c.width - 1) * 4];
        EXPECT_EQ(last[2], uint8_t(texel_at(reads - 4)[2] ^ 0xFF));
    }
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), 0u);
}

TEST_F(Nv2aTextureTest, CubeFacesAndBoxSlicesFollowOneAnother)
{
    // 4x4 ARGB faces, one level each: face k's texels are all k.
    for (unsigned k = 0; k < 6; k++) {
        // Face k is filled with the byte k + 1, so face 0 also differs from zeroed memory. A face
        // takes 4 * 4 * 4 = 64 bytes and the next one follows directly.
        memset(ram() + TEX_OFFSET + k * 64, int(k + 1), 64);
    }
    set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0, .cube = true});
    prepare();
    EXPECT_EQ(d->pgraph.stage_texture[0]->gl_target, unsigned(GL_TEXTURE_CUBE_MAP));
    for (unsigned k = 0; k < 6; k++) {
        // GL numbers the six face targets consecutively from POSITIVE_X, in the order the faces
        // have in RAM.
        auto px = read_back(0, 0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + k);
        ASSERT_EQ(px.size(), 64u);
        EXPECT_EQ(px[0], k + 1) << k;
    }
    // A 2x2x2 box of one-byte texels: slice z is 10 + z.
    const uint8_t box[8] = {10, 10, 10, 10, 11, 11, 11, 11};
    // In a 2x2x2 box z owns the top offset bit, so slice 0 fills the first four bytes even in
    // swizzled order.
    memcpy(ram() + TEX_OFFSET, box, 8);
    set_stage(1, {.format = 0x00, .log_w = 1, .log_h = 1, .log_d = 1, .dims = 3});
    prepare();
    EXPECT_EQ(d->pgraph.stage_texture[1]->gl_target, unsigned(GL_TEXTURE_3D));
    auto px = read_back(1, 0, 0, GL_RED, GL_UNSIGNED_BYTE, 1);
    EXPECT_EQ(px, (std::vector<uint8_t>{10, 10, 10, 10, 11, 11, 11, 11}));
}

TEST_F(Nv2aTextureTest, TheCacheSharesTexturesAndCountsReferences)
{
    fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
    fill_texel(TEX_OFFSET + 0x1000, 16, {1, 2, 3, 4});
    set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0});
    set_stage(1, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0}, TEX_OFFSET + 0x1000);
    prepare();
    // The same bytes at another address: one entry, three references.
    TextureObject *t = d->pgraph.stage_texture[0];
    EXPECT_EQ(d->pgraph.stage_texture[1], t);
    EXPECT_EQ(t->refcnt, 3);
    EXPECT_EQ(g_lru_cache_get_size(d->pgraph.texture_cache), 1u);
    EXPECT_EQ(g_lru_cache_get_max_size(d->pgraph.texture_cache), 512u);

    // Evicted while stages hold it: the texture lives on.
    GLuint name = t->gl_texture;
    // Clearing drops the cache's own reference, taking the count from 3 to 2. The two stages still
    // hold theirs, so `t` may be used below.
    on_gl([&] { g_lru_cache_clear(d->pgraph.texture_cache); });
    EXPECT_EQ(t->refcnt, 2);
    GLboolean alive = GL_FALSE;
    on_gl([&] { alive = glIsTexture(name); });
    EXPECT_TRUE(alive);

    // A disabled stage keeps its object.
    on_gl([&] { d->pgraph.regs[0x19CC + 4] = 0; });
    prepare();
    EXPECT_EQ(d->pgraph.stage_texture[1], t);
}

TEST_F(Nv2aTextureTest, AnEvictedTextureGoesWithItsLastStage)
{
    // With room for one entry, adding a second texture pushes the first out of the cache.
    on_gl([&] { g_lru_cache_set_max_size(d->pgraph.texture_cache, 1); });
    fill_texel(TEX_OFFSET, 16, {1, 1, 1, 1});
    fill_texel(TEX_OFFSET + 0x1000, 16, {2, 2, 2, 2});
    fill_texel(TEX_OFFSET + 0x2000, 16, {3, 3, 3, 3});
    StageRegs r{.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0};
    set_stage(0, r);
    prepare();
    TextureObject *a = d->pgraph.stage_texture[0];
    // The GL name is saved now because `a` may not be dereferenced once stage 0 has let go of it.
    GLuint a_name = a->gl_texture;
    // B takes the cache's only entry: A lives on in stage 0 alone.
    set_stage(1, r, TEX_OFFSET + 0x1000);
    prepare();
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_EQ(g_lru_cache_get_size(d->pgraph.texture_cache), 1u);
    GLboolean alive = GL_FALSE;
    on_gl([&] { alive = glIsTexture(a_name); });
    EXPECT_TRUE(alive);
    // Stage 0 moves on: A's GL texture goes.
    set_stage(0, r, TEX_OFFSET + 0x2000);
    prepare();
    // Only the saved name is used here. The check counts on GL not having given that name to the
    // new texture.
    on_gl([&] { alive = glIsTexture(a_name); });
    EXPECT_FALSE(alive);
}

// A stage's unit is emptied once when the stage is disabled; a stage
// turned on and off again between draws run in one go on the GL thread
// empties it again.
TEST_F(Nv2aTextureTest, ADisabledStageLeavesItsUnitEmptyAfterEveryUse)
{
    fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
    set_stage(1, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0});
    GraphicsEngine *pg = &d->pgraph;
    // Kept so that the stage can be enabled again with the same value after a 0 was written.
    const uint32_t enabled = pg->regs[0x19CC + 4];
    // GL never reports -1 for a binding, so a 0 found later must come from the query.
    GLint bound[3] = {-1, -1, -1};
    on_gl([&] {
        auto prepare_and_read = [&](uint32_t control, GLint *out) {
            // Only this register changes between the three calls, and no flag is raised for it
            // here.
            pg->regs[0x19CC + 4] = control;
            pgraph_prepare_textures(d);
            // The binding query answers for the active unit, so unit 1 has to be selected first.
            glActiveTexture(GL_TEXTURE1);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, out);
        };
        prepare_and_read(0, &bound[0]);
        prepare_and_read(enabled, &bound[1]);
        prepare_and_read(0, &bound[2]);
    });
    EXPECT_EQ(bound[0], 0);
    // Guards the dereference in the next check.
    ASSERT_NE(pg->stage_texture[1], nullptr);
    EXPECT_EQ(bound[1], GLint(pg->stage_texture[1]->gl_texture));
    EXPECT_EQ(bound[2], 0);
}

TEST_F(Nv2aTextureTest, PaletteHashCoversItsLengthOnly)
{
    fill_texel(TEX_OFFSET, 16, {0});
    memset(ram() + PALETTE_OFFSET, 0x40, 1024);
    // 32 entries (length code 3).
    set_stage(
        0,
        {.format = 0x0B, .log_w = 2, .log_h = 2, .log_d = 0, .palette = PALETTE_OFFSET | (3 << 2)});
    prepare();
    TextureObject *first = d->pgraph.stage_texture[0];
    // 32 entries are 128 bytes. Entry 40 starts at byte 160, outside the hash, so the object
    // stays.
    ram()[PALETTE_OFFSET + 40 * 4] = 0x99;
    on_gl([&] { d->pgraph.stage_dirty[0] = true; });
    prepare();
    EXPECT_EQ(d->pgraph.stage_texture[0], first);
    // Entry 31, at byte 124, is the last one hashed. The texels use only index 0, so it is the
    // palette's bytes that count and not the colours in use.
    ram()[PALETTE_OFFSET + 31 * 4] = 0x99;
    on_gl([&] { d->pgraph.stage_dirty[0] = true; });
    prepare();
    EXPECT_NE(d->pgraph.stage_texture[0], first);
}

TEST_F(Nv2aTextureTest, TexelsRewrittenByTheCpuAreSeenAtTheNextDraw)
{
    fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
    set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0});
    prepare();
    // Element 0 is red, which is the third byte of the texel in RAM.
    EXPECT_EQ(read_back(0)[0], 3);
    TextureObject *first = d->pgraph.stage_texture[0];
    // The stage's registers stay as they are.
    const uint8_t texel[4] = {9, 9, 9, 9};
    // Rewrites only the first texel, which is pixel (0, 0) in swizzled order too.
    guest_write(TEX_OFFSET, texel, 4);
    prepare();
    EXPECT_NE(d->pgraph.stage_texture[0], first);
    EXPECT_EQ(read_back(0)[0], 9);
    // Nothing written: the same object, no hashing needed.
    TextureObject *second = d->pgraph.stage_texture[0];
    prepare();
    EXPECT_EQ(d->pgraph.stage_texture[0], second);
}

TEST_F(Nv2aTextureTest, AWrittenPageReachesEveryReaderWhicheverLooksFirst)
{
    // The texture stage and the RAM mirror both cover the texels' page;
    // the first to look folds the write in, the other must still see it.
    for (bool texture_first : {true, false}) {
        SCOPED_TRACE(texture_first ? "texture first" : "mirror first");
        fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
        set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0});
        prepare();
        // Brings the mirror up to date before the write, so the later sync has a change to pick
        // up.
        on_gl([&] { pgraph_sync_memory_buffer(d, TEX_OFFSET, 4096, true); });
        const uint8_t texel[4] = {7, 7, 7, 7};
        // Texel 1 in swizzled order is pixel (1, 0), which is why the read-back is checked at byte
        // 4.
        guest_write(TEX_OFFSET + 4, texel, 4);
        uint8_t mirrored[4] = {};
        auto mirror = [&] {
            on_gl([&] {
                pgraph_sync_memory_buffer(d, TEX_OFFSET, 64, false);
                // Relies on the sync leaving the mirror bound to GL_ARRAY_BUFFER, where offsets
                // equal RAM addresses.
                glGetBufferSubData(GL_ARRAY_BUFFER, TEX_OFFSET + 4, 4, mirrored);
            });
        };
        if (!texture_first) {
            mirror();
        }
        prepare();
        EXPECT_EQ(read_back(0)[4], 7);
        if (texture_first) {
            mirror();
        }
        EXPECT_EQ(memcmp(mirrored, texel, 4), 0);
    }
}

TEST_F(Nv2aTextureTest, OnlyWritesIntoABoundTextureAreHashedAgain)
{
    fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
    set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0});
    GraphicsEngine *pg = &d->pgraph;
    uint64_t before = pg->bytes_hashed;
    prepare();
    uint64_t hashed = pg->bytes_hashed, uploaded = pg->bytes_uploaded;
    // The 64 bytes of texels and the 1 KiB the palette register points at.
    uint64_t one_hash = 64 + 1024;
    EXPECT_EQ(hashed - before, one_hash);
    TextureObject *first = pg->stage_texture[0];
    // Writes elsewhere, in the next page and far away: nothing to hash.
    const uint8_t bytes[4] = {5, 6, 7, 8};
    // The texture lies wholly in the first page at TEX_OFFSET, so neither address touches a page
    // it covers. The palette register is 0, so its 1 KiB is at the bottom of RAM.
    guest_write(TEX_OFFSET + 4096, bytes, 4);
    guest_write(0x800000, bytes, 4);
    prepare();
    EXPECT_EQ(pg->stage_texture[0], first);
    EXPECT_EQ(pg->bytes_hashed, hashed);
    // The same bytes written again: hashed once more, found in the cache.
    const uint8_t same[4] = {1, 2, 3, 4};
    guest_write(TEX_OFFSET + 8, same, 4);
    prepare();
    EXPECT_EQ(pg->stage_texture[0], first);
    // A write of 4 bytes costs a full hash of texels and palette. The hash is unchanged, so the
    // lookup finds the old object and nothing is uploaded.
    EXPECT_EQ(pg->bytes_hashed, hashed + one_hash);
    EXPECT_EQ(pg->bytes_uploaded, uploaded);
    // New bytes: a new texture from the 64 bytes of texels.
    guest_write(TEX_OFFSET + 8, bytes, 4);
    prepare();
    EXPECT_NE(pg->stage_texture[0], first);
    EXPECT_EQ(pg->bytes_hashed, hashed + 2 * one_hash);
    // The palette counts towards the hash even for a format without one, but not towards the
    // upload.
    EXPECT_EQ(pg->bytes_uploaded, uploaded + 64);
}

TEST_F(Nv2aTextureTest, WhatCannotBeUploadedGetsThePlaceholder)
{
    struct Case {
        const char *what;
        StageRegs regs;
        uint32_t offset;
    };
    // Several sizes are chosen to cross a limit. 32768 x 32768 at 4 bytes is 2^32, which would
    // wrap to 0 in 32 bits. 16x16 texels need 1024 bytes where only 64 are left before the end of
    // RAM. The palette needs 1024 bytes with 512 left. A pitch of 18 is no multiple of the 4-byte
    // texel.
    const Case cases[] = {
        {"unimplemented format 0x08",
         {.format = 0x08, .log_w = 2, .log_h = 2, .log_d = 0},
         TEX_OFFSET},
        {"format 0x7F", {.format = 0x7F, .log_w = 2, .log_h = 2, .log_d = 0}, TEX_OFFSET},
        {"1D", {.format = 0x06, .log_w = 2, .log_h = 0, .log_d = 0, .dims = 1}, TEX_OFFSET},
        {"compressed 3D",
         {.format = 0x0C, .log_w = 2, .log_h = 2, .log_d = 1, .dims = 3},
         TEX_OFFSET},
        {"linear cube",
         {.format = 0x12,
          .log_w = 0,
          .log_h = 0,
          .log_d = 0,
          .cube = true,
          .rect = (4 << 16) | 4,
          .pitch = 16},
         TEX_OFFSET},
        {"levels 0", {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0, .levels = 0}, TEX_OFFSET},
        {"wrap mode 5",
         {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0, .address = 5},
         TEX_OFFSET},
        {"pitch not a multiple",
         {.format = 0x12, .log_w = 0, .log_h = 0, .log_d = 0, .rect = (4 << 16) | 4, .pitch = 18},
         TEX_OFFSET},
        {"32768 squared", {.format = 0x06, .log_w = 15, .log_h = 15, .log_d = 0}, TEX_OFFSET},
        {"offset past the window",
         {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0},
         uint32_t(NV2A_TEST_RAM_SIZE)},
        {"texels past the end of RAM",
         {.format = 0x06, .log_w = 4, .log_h = 4, .log_d = 0},
         uint32_t(NV2A_TEST_RAM_SIZE - 64)},
        {"palette past the window",
         {.format = 0x0B,
          .log_w = 2,
          .log_h = 2,
          .log_d = 0,
          .palette = uint32_t(NV2A_TEST_RAM_SIZE - 512)},
         TEX_OFFSET},
        {"YUY2 rows past the window",
         {.format = 0x24, .log_w = 0, .log_h = 0, .log_d = 0, .rect = (1024 << 16) | 4, .pitch = 2},
         uint32_t(NV2A_TEST_RAM_SIZE - 4096)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter adds up over the cases, so each is compared with its own starting value.
        uint64_t before = nv2a_limit_count(d, NV2A_LIMIT_TEXTURE);
        set_stage(0, c.regs, c.offset);
        prepare();
        EXPECT_GT(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), before);
        EXPECT_EQ(d->pgraph.stage_texture[0], d->pgraph.placeholder_texture);
    }
}

TEST_F(Nv2aTextureTest, AMagFilterOfZeroLeavesNoGlErrorForTheWriteBack)
{
    fill_texel(TEX_OFFSET, 16, {1, 2, 3, 4});
    set_stage(0, {.format = 0x06, .log_w = 2, .log_h = 2, .log_d = 0, .filter = 0});
    GLenum err = GL_NO_ERROR;
    on_gl([&] {
        // glGetError clears one recorded error per call, so it is repeated until none is left.
        // Draining, preparing and checking share one lambda, so an error seen afterwards comes
        // from the prepare. A filter field of 0 is no GL filter, and passing it on as one would
        // record an error.
        while (glGetError() != GL_NO_ERROR) {
        }
        pgraph_prepare_textures(d);
        err = glGetError();
    });
    EXPECT_EQ(err, GLenum(GL_NO_ERROR));
}

} // namespace
