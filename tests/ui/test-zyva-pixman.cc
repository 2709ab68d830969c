// Pixel formats against pixman's own conversions, the default formats, the
// glyph helpers, and the built-in font against console-data's VGA font.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <ios>
#include <map>
#include <utility>
#include <vector>

#include "ui/zyva-pixman.h"

namespace {

// One pixel of format holding colour (a8r8g8b8) as pixman stores it.
uint32_t pixman_pixel(pixman_format_code_t format, uint32_t argb)
{
    // Both images are 1 x 1 with a stride of 4 bytes, since pixman wants strides in whole 32-bit
    // words even for a 16- or 24-bit pixel. The word starts at zero so that bytes the format does
    // not cover are known.
    uint32_t bits[1] = {};
    pixman_image_t *dst = pixman_image_create_bits(format, 1, 1, bits, 4);
    uint32_t src_bits[1] = {argb};
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1, 1, src_bits, 4);
    pixman_image_composite(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1, 1);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    const int bpp = PIXMAN_FORMAT_BPP(format);
    // Shifting a 32-bit value by 32 is undefined, so the full-width case returns the word
    // unmasked. For 24 bits per pixel the mask is (1 << 24) - 1 = 0xffffff.
    return bpp == 32 ? bits[0] : bits[0] & ((1u << bpp) - 1);
}

// The top `bits` bits of an 8-bit channel.
uint32_t top_bits(uint32_t c8, int bits)
{
    // A channel without bits, such as alpha in x8r8g8b8, yields 0, which equals a pixel masked
    // with an amask of 0. With bits it truncates and does not round: 0xa8 in 5 bits is 0xa8 >> 3 =
    // 0x15.
    return bits ? c8 >> (8 - bits) : 0;
}

// pixman itself is the reference here: it stores one colour in each format, and the masks and
// shifts of the PixelFormat record must cut the same channels out of the stored pixel.
TEST(PixelFormat, MasksAndShiftsPlaceChannelsWherePixmanPutsThem)
{
    const pixman_format_code_t formats[] = {
        ZYVA_PIXMAN_X1R5G5B5, ZYVA_PIXMAN_R5G6B5,   ZYVA_PIXMAN_R8G8B8,   ZYVA_PIXMAN_B8G8R8,
        ZYVA_PIXMAN_X8R8G8B8, ZYVA_PIXMAN_A8R8G8B8, ZYVA_PIXMAN_B8G8R8X8, ZYVA_PIXMAN_B8G8R8A8,
        ZYVA_PIXMAN_R8G8B8X8, PIXMAN_a8b8g8r8,      PIXMAN_x8b8g8r8,      PIXMAN_a1r5g5b5,
    };
    // Distinct channel values with every bit pattern in their top bits.
    const uint32_t a = 0xc0, r = 0xa8, g = 0x54, b = 0xfc;
    // The colour is 0xc0a854fc. In r5g6b5 that leaves red 0x15, green 0x15 and blue 0x1f, so the
    // pixel is 0xa800 | 0x2a0 | 0x1f = 0xaabf, and shifting the masked parts back down gives those
    // three values again.
    const uint32_t argb = a << 24 | r << 16 | g << 8 | b;
    for (pixman_format_code_t f : formats) {
        SCOPED_TRACE(testing::Message() << std::hex << f);
        PixelFormat pf = zyva_pixelformat_from_pixman(f);
        const uint32_t px = pixman_pixel(f, argb);
        EXPECT_EQ(pf.bits_per_pixel, PIXMAN_FORMAT_BPP(f));
        // The depth counts channel bits only, so the padding of x8r8g8b8 makes it 24 while the
        // pixel takes 32 bits.
        EXPECT_EQ(pf.depth, PIXMAN_FORMAT_DEPTH(f));
        EXPECT_EQ((px & pf.rmask) >> pf.rshift, top_bits(r, pf.rbits));
        EXPECT_EQ((px & pf.gmask) >> pf.gshift, top_bits(g, pf.gbits));
        EXPECT_EQ((px & pf.bmask) >> pf.bshift, top_bits(b, pf.bbits));
        EXPECT_EQ((px & pf.amask) >> pf.ashift, top_bits(a, pf.abits));
        // And back: the code built from the record is the one it came from.
        EXPECT_EQ(zyva_pixman_get_format(&pf), f);
    }
}

TEST(PixelFormat, X8R8G8B8HasTheNativeLayout)
{
    PixelFormat pf = zyva_pixelformat_from_pixman(ZYVA_PIXMAN_X8R8G8B8);
    EXPECT_EQ(pf.bits_per_pixel, 32);
    EXPECT_EQ(pf.bytes_per_pixel, 4);
    EXPECT_EQ(pf.depth, 24);
    EXPECT_EQ(pf.rshift, 16);
    EXPECT_EQ(pf.gshift, 8);
    EXPECT_EQ(pf.bshift, 0);
    // The alpha shift is reported even though the format has no alpha bits. It is the zero amask
    // that says the top byte carries nothing.
    EXPECT_EQ(pf.ashift, 24);
    EXPECT_EQ(pf.rmask, 0xff0000u);
    EXPECT_EQ(pf.gmask, 0xff00u);
    EXPECT_EQ(pf.bmask, 0xffu);
    EXPECT_EQ(pf.amask, 0u);
}

TEST(PixelFormat, DefaultFormatsByDepthAndByteOrder)
{
    struct Case {
        int bpp;
        bool native;
        uint32_t format;
    };
    // A code holds the bits per pixel in its top byte, then the channel order, then one hex digit
    // each for the widths of alpha, red, green and blue: 0x10020565 is 16 bits per pixel, order 2,
    // no alpha, 5-6-5. Depth 15 is stored in 16 bits, hence 0x10 there too. A format of 0 means
    // that the pair has no default.
    constexpr Case cases[] = {
        {15, true, 0x10020555}, {16, true, 0x10020565},  {24, true, 0x18020888},
        {32, true, 0x20020888}, {24, false, 0x18030888}, {32, false, 0x20080888},
        {8, true, 0},           {15, false, 0},          {16, false, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uint32_t(zyva_default_pixman_format(c.bpp, c.native)), c.format)
            << c.bpp << " " << c.native;
    }
    EXPECT_EQ(zyva_default_pixelformat(16).gbits, 6);
}

// The arguments are the shifts of red, green and blue. Red at 16, green at 8 and blue at 0 leave
// the top byte for alpha, which is the ARGB order; red at 24 leaves the lowest byte and gives
// RGBA.
TEST(PixelFormat, TypeOfShiftOrders)
{
    EXPECT_EQ(zyva_pixman_get_type(16, 8, 0), PIXMAN_TYPE_ARGB);
    EXPECT_EQ(zyva_pixman_get_type(24, 16, 8), PIXMAN_TYPE_RGBA);
    EXPECT_EQ(zyva_pixman_get_type(0, 8, 16), PIXMAN_TYPE_ABGR);
    EXPECT_EQ(zyva_pixman_get_type(8, 16, 24), PIXMAN_TYPE_BGRA);
    // Green below both red and blue fits none of the four orders, and the answer is 0.
    EXPECT_EQ(zyva_pixman_get_type(8, 0, 16), 0);
}

TEST(PixelFormat, CheckFormatAcceptsExactlyTheDirectFormats)
{
    const pixman_format_code_t accepted[] = {
        ZYVA_PIXMAN_X1R5G5B5, ZYVA_PIXMAN_R5G6B5,   ZYVA_PIXMAN_R8G8B8,   ZYVA_PIXMAN_B8G8R8,
        ZYVA_PIXMAN_X8R8G8B8, ZYVA_PIXMAN_A8R8G8B8, ZYVA_PIXMAN_B8G8R8X8, ZYVA_PIXMAN_B8G8R8A8,
    };
    for (pixman_format_code_t f : accepted) {
        EXPECT_TRUE(zyva_pixman_check_format(nullptr, f)) << std::hex << f;
    }
    // These two are refused although zyva_pixelformat_from_pixman describes both correctly in the
    // first test: a valid record does not imply an accepted format.
    EXPECT_FALSE(zyva_pixman_check_format(nullptr, ZYVA_PIXMAN_R8G8B8X8));
    EXPECT_FALSE(zyva_pixman_check_format(nullptr, PIXMAN_a8b8g8r8));
}

TEST(PixelFormat, DrmCodesAreLittleEndianFourCharacterCodes)
{
    // The first character goes into the lowest byte, so "RG24" becomes 0x34324752. The casts
    // through uint8_t keep a negative char from spreading its sign over the higher bytes.
    auto code = [](const char *s) {
        return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
               uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
    };
    EXPECT_EQ(zyva_drm_format_to_pixman(code("RG24")), ZYVA_PIXMAN_R8G8B8);
    EXPECT_EQ(zyva_drm_format_to_pixman(code("AR24")), ZYVA_PIXMAN_A8R8G8B8);
    EXPECT_EQ(zyva_drm_format_to_pixman(code("XR24")), ZYVA_PIXMAN_X8R8G8B8);
    EXPECT_EQ(uint32_t(zyva_drm_format_to_pixman(code("AB24"))), 0u);
}

// A channel is moved to the top of its 16 bits and the low bits stay zero, so a full 5-bit channel
// gives 0x1f << 11 = 0xf800 and not 0xffff.
TEST(PixelFormat, ColorWidensEachChannelToSixteenBits)
{
    PixelFormat pf = zyva_pixelformat_from_pixman(ZYVA_PIXMAN_R5G6B5);
    pixman_color_t c = zyva_pixman_color(&pf, 0xf81f); // red and blue full, green 0
    EXPECT_EQ(c.red, 0xf800);
    EXPECT_EQ(c.green, 0);
    EXPECT_EQ(c.blue, 0xf800);
    pf = zyva_pixelformat_from_pixman(ZYVA_PIXMAN_A8R8G8B8);
    c = zyva_pixman_color(&pf, 0x80123456);
    EXPECT_EQ(c.alpha, 0x8000);
    EXPECT_EQ(c.red, 0x1200);
    EXPECT_EQ(c.green, 0x3400);
    EXPECT_EQ(c.blue, 0x5600);
}

TEST(PixelFormat, LineBufferCopiesARowBetweenFormats)
{
    uint32_t src_bits[2 * 3] = {0x112233, 0x445566, 0x778899, 0xaabbcc, 0xddeeff, 0x010203};
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_x8r8g8b8, 3, 2, src_bits, 12);
    pixman_image_t *line = zyva_pixman_linebuf_create(ZYVA_PIXMAN_B8G8R8, 2);
    // The numbers are width 2, x 1 and y 1, which selects the last two pixels of the second row,
    // 0xddeeff and 0x010203.
    zyva_pixman_linebuf_fill(line, src, 2, 1, 1);
    const auto *bytes = reinterpret_cast<const uint8_t *>(pixman_image_get_data(line));
    // b8g8r8 in pixman's naming is red, green, blue in memory.
    const uint8_t want[6] = {0xdd, 0xee, 0xff, 0x01, 0x02, 0x03};
    EXPECT_EQ(memcmp(bytes, want, 6), 0);

    uint32_t dst_bits[3] = {};
    pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 3, 1, dst_bits, 12);
    // Copying two pixels to x 1 must leave pixel 0 as it was. The checks below mask the top byte,
    // which is padding in x8r8g8b8.
    zyva_pixman_linebuf_copy(dst, 2, 1, 0, line);
    EXPECT_EQ(dst_bits[0], 0u);
    EXPECT_EQ(dst_bits[1] & 0xffffff, 0xddeeffu);
    EXPECT_EQ(dst_bits[2] & 0xffffff, 0x010203u);

    // The mirror takes its width, height and stride from the source image but its format from the
    // first argument.
    pixman_image_t *mirror = zyva_pixman_mirror_create(PIXMAN_a8r8g8b8, src);
    EXPECT_EQ(pixman_image_get_width(mirror), 3);
    EXPECT_EQ(pixman_image_get_height(mirror), 2);
    EXPECT_EQ(pixman_image_get_stride(mirror), 12);
    EXPECT_EQ(pixman_image_get_format(mirror), PIXMAN_a8r8g8b8);
    zyva_pixman_image_unref(mirror);
    zyva_pixman_image_unref(nullptr);
    pixman_image_unref(dst);
    pixman_image_unref(line);
    pixman_image_unref(src);
}

TEST(PixelFormat, GlyphRendersForegroundWhereFontBitsAreSet)
{
    // Each glyph is 16 bytes, one per row, so glyph 1 starts at byte 16. The highest bit is the
    // leftmost pixel.
    uint8_t font[16 * 2] = {};
    font[16 + 0] = 0x81; // glyph 1, row 0: leftmost and rightmost pixels
    pixman_image_t *glyph = zyva_pixman_glyph_from_vgafont(16, font, 1);
    const auto *alpha = reinterpret_cast<const uint8_t *>(pixman_image_get_data(glyph));
    EXPECT_EQ(alpha[0], 0xff);
    EXPECT_EQ(alpha[1], 0x00);
    EXPECT_EQ(alpha[7], 0xff);

    uint32_t bits[16 * 16] = {};
    pixman_image_t *surface = pixman_image_create_bits(PIXMAN_x8r8g8b8, 16, 16, bits, 64);
    pixman_color_t fg = {0xffff, 0, 0, 0xffff};
    pixman_color_t bg = {0, 0, 0xffff, 0xffff};
    // Cell (1, 0) of 8 x 16 cells: pixels 8 to 15.
    zyva_pixman_glyph_render(glyph, surface, &fg, &bg, 1, 0, 8, 16);
    // Pixel 0 belongs to the cell on the left, which rendering must not touch. Index 16 + 8 below
    // is the second row of the rendered cell, where the font has no bits and the background shows.
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(bits[8] & 0xffffff, 0xff0000u);
    EXPECT_EQ(bits[9] & 0xffffff, 0x0000ffu);
    EXPECT_EQ(bits[15] & 0xffffff, 0xff0000u);
    EXPECT_EQ(bits[16 + 8] & 0xffffff, 0x0000ffu);
    pixman_image_unref(surface);
    pixman_image_unref(glyph);
}

// ---- The font against console-data's default8x16 (a PSF 1 font with a
// Unicode table), glyph by glyph through the code page 437 mapping ----

constexpr const char *PSF_FONT = "/usr/share/consolefonts/default8x16.psf.gz";

// The glyphs lie one after another, height bytes each, because a row of 8 pixels is one byte.
// by_unicode gives the index of a glyph in that array, not a byte offset.
struct PsfFont {
    int height = 0;
    std::vector<uint8_t> glyphs;
    std::map<uint32_t, int> by_unicode;
};

// Inflates the whole file into memory, checks the header and copies out the bitmaps, then reads
// the Unicode table behind them. It returns false for a file that cannot be opened, is too short,
// has another signature or lacks the table.
bool read_psf(const char *path, PsfFont *font)
{
    gzFile f = gzopen(path, "rb");
    if (!f) {
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    int n;
    // gzread returns 0 at the end and -1 on an error. Both end the loop, so a damaged file shows
    // up only through the size and header checks below.
    while ((n = gzread(f, buf, sizeof(buf))) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    gzclose(f);
    // The size is tested first because the header's four bytes are indexed right after: two of
    // signature, the mode and the glyph height.
    if (data.size() < 4 || data[0] != 0x36 || data[1] != 0x04) {
        return false;
    }
    const int count = (data[2] & 1) ? 512 : 256;
    font->height = data[3];
    const size_t glyph_bytes = size_t(count) * size_t(font->height);
    if (data.size() < 4 + glyph_bytes || !(data[2] & 2)) {
        return false;
    }
    font->glyphs.assign(data.begin() + 4, data.begin() + 4 + ptrdiff_t(glyph_bytes));
    int glyph = 0;
    // The table follows the bitmaps: 256 glyphs of 16 bytes put it at 4 + 4096 = 4100. Entries are
    // little-endian 16-bit values, so the bytes 0x91 0x25 are 0x2591. The i + 1 test drops a lone
    // last byte.
    for (size_t i = 4 + glyph_bytes; i + 1 < data.size() && glyph < count; i += 2) {
        const uint32_t v = data[i] | data[i + 1] << 8;
        // 0xffff closes the list of one glyph, and what follows belongs to the next. The marker
        // 0xfffe is skipped. emplace keeps the first glyph when a code point is listed again.
        if (v == 0xffff) {
            glyph++;
        } else if (v != 0xfffe) {
            font->by_unicode.emplace(v, glyph);
        }
    }
    return true;
}

// Code page 437 from 0xB0 to 0xDF: shades, box drawing and blocks.
constexpr uint16_t cp437_b0[48] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
};

TEST(VgaFont, GlyphsEqualTheConsoleFontForAsciiAndLineDrawing)
{
    PsfFont psf;
    ASSERT_TRUE(read_psf(PSF_FONT, &psf)) << PSF_FONT << " (Debian package console-data)";
    ASSERT_EQ(psf.height, VGAFONT_HEIGHT);
    std::vector<std::pair<int, uint32_t>> chars;
    // Printable ASCII has the same numbers in code page 437 and Unicode, so only the range from
    // 0xb0 needs the table.
    for (int c = 0x20; c <= 0x7e; c++) {
        chars.emplace_back(c, uint32_t(c));
    }
    for (int c = 0xb0; c <= 0xdf; c++) {
        chars.emplace_back(c, cp437_b0[c - 0xb0]);
    }
    for (auto [c, unicode] : chars) {
        auto it = psf.by_unicode.find(unicode);
        // This must be an ASSERT, since the next line dereferences the iterator. The two fonts are
        // indexed differently: vgafont16 by code page 437 character, the console font by its own
        // glyph number.
        ASSERT_NE(it, psf.by_unicode.end()) << std::hex << unicode;
        EXPECT_EQ(memcmp(&vgafont16[c * VGAFONT_HEIGHT], &psf.glyphs[size_t(it->second) * 16], 16),
                  0)
            << "character 0x" << std::hex << c;
    }
}

} // namespace
