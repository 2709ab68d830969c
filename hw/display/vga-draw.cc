// The VGA display update: text, graphics and blank modes drawn from the
// core's registers and video memory into the console surface, and the text
// cells of a text front end.
//
// Every fetch from video memory is masked with vbe_size_mask, so a scan
// line that runs past the end of memory wraps to its start instead of
// leaving it; the dirty test of such a line looks at both pieces.
#include "util/osdep.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "exec/ram_addr.h"
#include "hw/display/vga.h"
#include "util/timer.h"

namespace {

// current_mode returns bit 0 of gr[0x06] directly for the first two, so text must stay 0 and
// graphics 1. Blank only has to differ from both.
enum : int {
    GMODE_TEXT = 0,
    GMODE_GRAPH = 1,
    GMODE_BLANK = 2,
};

// Half the period of the text cursor's blink, in virtual milliseconds.
constexpr int64_t VGA_TEXT_CURSOR_HALF_PERIOD_MS = 266;

// The draw functions by kind.
enum : int {
    // The values index vga_draw_line_table, so both lists must keep the same order. A D2 kind
    // writes each source pixel twice; LE and BE give the byte order of a pixel in video memory.
    VGA_DRAW_LINE2,
    VGA_DRAW_LINE2D2,
    VGA_DRAW_LINE4,
    VGA_DRAW_LINE4D2,
    VGA_DRAW_LINE8D2,
    VGA_DRAW_LINE8,
    VGA_DRAW_LINE15_LE,
    VGA_DRAW_LINE16_LE,
    VGA_DRAW_LINE24_LE,
    VGA_DRAW_LINE32_LE,
    VGA_DRAW_LINE15_BE,
    VGA_DRAW_LINE16_BE,
    VGA_DRAW_LINE24_BE,
    VGA_DRAW_LINE32_BE,
    VGA_DRAW_LINE_NB,
};

// The tables the planar paths expand with.
struct ExpandTables {
    // Spreads the 8 bits of a plane byte over 8 nibbles, bit j going to bit 4 * j: 0x81 gives
    // 0x10000001. Four such words, shifted by 0 to 3 and ORed, hold eight 4-bit pixels.
    uint32_t expand4[256];
    // Spreads the four 2-bit pixels of a byte over four nibbles: 0xe4, which is 3, 2, 1, 0, gives
    // 0x3210.
    uint16_t expand2[256];
    // Doubles each bit of a nibble for the 16-pixel glyphs: binary 0101 gives 00110011.
    uint8_t expand4to8[16];
};

// Evaluated at compile time for the constexpr object below, so no set-up call has to come before
// the first draw.
constexpr ExpandTables make_tables()
{
    ExpandTables t = {};
    for (int i = 0; i < 256; i++) {
        uint32_t v = 0;
        for (int j = 0; j < 8; j++) {
            v |= uint32_t((i >> j) & 1) << (j * 4);
        }
        t.expand4[i] = v;
        uint32_t w = 0;
        for (int j = 0; j < 4; j++) {
            w |= uint32_t((i >> (2 * j)) & 3) << (j * 4);
        }
        t.expand2[i] = uint16_t(w);
    }
    for (int i = 0; i < 16; i++) {
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            const uint32_t b = (i >> j) & 1;
            v |= b << (2 * j);
            v |= b << (2 * j + 1);
        }
        t.expand4to8[i] = uint8_t(v);
    }
    return t;
}

constexpr ExpandTables tables = make_tables();

// Bit p of the index becomes 0xff in byte p, so index 5 keeps planes 0 and 2 of a fetched dword
// and clears the other two.
constexpr uint32_t mask16[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff, 0x00ffff00, 0x00ffffff,
    0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff, 0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff,
};

// 32 rows, 4 bytes apart, all lit: the text cursor.
const uint8_t cursor_glyph[32 * 4] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Packs the channels as 0x00RRGGBB without masking them, so each argument must already be below
// 256.
uint32_t rgb_to_pixel32(uint32_t r, uint32_t g, uint32_t b)
{
    return (r << 16) | (g << 8) | b;
}

// Widens a 6-bit DAC level to 8 bits by copying its lowest bit into the two new ones: 0 stays 0, 1
// becomes 7 and 0x3f becomes 0xff.
uint32_t c6_to_8(uint32_t v)
{
    v &= 0x3f;
    const uint32_t b = v & 1;
    return (v << 2) | (b << 1) | b;
}

// i counts pixels of 4 bytes from d. memcpy makes no demand on the alignment of d and stores v in
// host byte order.
void put_pixel(uint8_t *d, int i, uint32_t v)
{
    memcpy(d + i * 4, &v, 4);
}

uint8_t vram_byte(VgaCommonState *s, uint32_t addr)
{
    return s->vram_ptr[addr & s->vbe_size_mask];
}

// Only the first address is masked. Clearing bit 0 as well keeps the second byte inside the mask,
// so the two-byte copy cannot run past its end.
uint32_t vram_word16(VgaCommonState *s, uint32_t addr)
{
    uint16_t v;
    memcpy(&v, s->vram_ptr + (addr & s->vbe_size_mask & ~1u), 2);
    return v;
}

// Rounds addr down to a multiple of 4, so the result is one whole group of the four planes and the
// copy stays inside the mask.
uint32_t vram_dword(VgaCommonState *s, uint32_t addr)
{
    uint32_t v;
    memcpy(&v, s->vram_ptr + (addr & s->vbe_size_mask & ~3u), 4);
    return v;
}

// The len bytes of video memory from addr where they lie in one piece below
// the end of the mask, else null: the caller then fetches each pixel masked,
// so the line wraps to the start of memory.
const uint8_t *vram_span(VgaCommonState *s, uint32_t addr, uint64_t len)
{
    // The sum is taken in 64 bits and cannot overflow. A span may end exactly at mask + 1: with a
    // mask of 0xffff, 0x100 bytes from 0xff00 fit and one more does not.
    const uint64_t start = addr & s->vbe_size_mask;
    if (start + len > uint64_t(s->vbe_size_mask) + 1) {
        return nullptr;
    }
    return s->vram_ptr + start;
}

// Bytes 0..3 at p as a little-endian number: byte 0 is blue, 1 green, 2 red.
uint32_t le_dword(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

uint32_t plane(uint32_t data, int p)
{
    return (data >> (p * 8)) & 0xff;
}

// ---- Scan-line drawing: width pixels of the line at addr into d ----

typedef void VgaDrawLine(VgaCommonState *s, uint8_t *d, uint32_t addr, int width);

// Each dword yields eight pixels. Planes 0 and 2 hold the low and high index bits of the first
// four, planes 1 and 3 those of the last four. dup repeats each pixel, so a dword fills 32 * dup
// bytes. A remainder of width below 8 is not drawn.
void draw_line2(VgaCommonState *s, uint8_t *d, uint32_t addr, int width, int dup)
{
    const uint32_t *palette = s->last_palette;
    const uint32_t plane_mask = mask16[s->ar[0x12] & 0xf];
    for (int x = 0; x < width / 8; x++) {
        const uint32_t data = vram_dword(s, addr) & plane_mask;
        // The leftmost pixel is in the top nibble. With 0xc0 in plane 0 and 0x40 in plane 2, v is
        // 0x3000 | 0x4000 and the first pixel takes palette entry 7.
        uint32_t v = tables.expand2[plane(data, 0)] | (tables.expand2[plane(data, 2)] << 2);
        uint32_t w = tables.expand2[plane(data, 1)] | (tables.expand2[plane(data, 3)] << 2);
        const uint32_t px[8] = {palette[v >> 12], palette[(v >> 8) & 0xf], palette[(v >> 4) & 0xf],
                                palette[v & 0xf], palette[w >> 12], palette[(w >> 8) & 0xf],
                                palette[(w >> 4) & 0xf], palette[w & 0xf]};
        for (int i = 0; i < 8; i++) {
            for (int k = 0; k < dup; k++) {
                put_pixel(d, i * dup + k, px[i]);
            }
        }
        d += 32 * dup;
        addr += 4;
    }
}

void vga_draw_line2(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line2(s, d, addr, width, 1);
}

void vga_draw_line2d2(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line2(s, d, addr, width, 2);
}

// Plane p supplies bit p of the palette index, and bit 7 of each plane byte is the leftmost pixel.
// With 0x80 in planes 0 and 2 only, v is 0x50000000 and the first pixel takes entry 5.
void draw_line4(VgaCommonState *s, uint8_t *d, uint32_t addr, int width, int dup)
{
    const uint32_t *palette = s->last_palette;
    const uint32_t plane_mask = mask16[s->ar[0x12] & 0xf];
    for (int x = 0; x < width / 8; x++) {
        const uint32_t data = vram_dword(s, addr) & plane_mask;
        const uint32_t v = tables.expand4[plane(data, 0)] | (tables.expand4[plane(data, 1)] << 1) |
                           (tables.expand4[plane(data, 2)] << 2) |
                           (tables.expand4[plane(data, 3)] << 3);
        for (int i = 0; i < 8; i++) {
            const uint32_t px = palette[(v >> (28 - 4 * i)) & 0xf];
            for (int k = 0; k < dup; k++) {
                put_pixel(d, i * dup + k, px);
            }
        }
        d += 32 * dup;
        addr += 4;
    }
}

void vga_draw_line4(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line4(s, d, addr, width, 1);
}

void vga_draw_line4d2(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line4(s, d, addr, width, 2);
}

// Each byte is a palette index shown as two pixels. width counts pixels written, so a line of 640
// reads 320 bytes.
void vga_draw_line8d2(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    const uint32_t *palette = s->last_palette;
    // The length asked for must equal what the loop reads, here width / 8 groups of 4 bytes. A
    // shorter one would let the loop run past the mask.
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width / 8) * 4)) {
        for (int x = 0; x < width / 8 * 4; x++) {
            put_pixel(d, 2 * x, palette[p[x]]);
            put_pixel(d, 2 * x + 1, palette[p[x]]);
        }
        return;
    }
    for (int x = 0; x < width / 8; x++) {
        for (int i = 0; i < 4; i++) {
            const uint32_t px = palette[vram_byte(s, addr + uint32_t(i))];
            put_pixel(d, 2 * i, px);
            put_pixel(d, 2 * i + 1, px);
        }
        d += 32;
        addr += 4;
    }
}

// One byte per pixel indexes all 256 entries of last_palette, so update_palette256 has to run
// before this.
void vga_draw_line8(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    const uint32_t *palette = s->last_palette;
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width / 8) * 8)) {
        for (int x = 0; x < width / 8 * 8; x++) {
            put_pixel(d, x, palette[p[x]]);
        }
        return;
    }
    for (int x = 0; x < width / 8; x++) {
        for (int i = 0; i < 8; i++) {
            put_pixel(d, i, palette[vram_byte(s, addr + uint32_t(i))]);
        }
        d += 32;
        addr += 8;
    }
}

uint32_t swap16(uint32_t v)
{
    return ((v & 0xff) << 8) | ((v >> 8) & 0xff);
}

// 16-bit pixels: to_rgb turns one into 0x00RRGGBB.
template <typename ToRgb>
void draw_line16bits(VgaCommonState *s, uint8_t *d, uint32_t addr, int width, bool be,
                     ToRgb to_rgb)
{
    // Each pixel is fetched from its even address.
    if (const uint8_t *p = vram_span(s, addr & ~1u, uint64_t(width) * 2)) {
        for (int x = 0; x < width; x++, p += 2) {
            // Combining the bytes by hand gives the same number on each host, and p needs no
            // alignment.
            const uint32_t v = be ? (uint32_t(p[0]) << 8) | p[1] : (uint32_t(p[1]) << 8) | p[0];
            put_pixel(d, x, to_rgb(v));
        }
        return;
    }
    for (int x = 0; x < width; x++, addr += 2) {
        uint32_t v = vram_word16(s, addr);
        if (be) {
            v = swap16(v);
        }
        put_pixel(d, x, to_rgb(v));
    }
}

// Red is bits 14 to 10, green 9 to 5 and blue 4 to 0; bit 15 is ignored. The low three bits of
// each channel stay 0, so 0x7fff gives 0xf8f8f8.
uint32_t rgb15(uint32_t v)
{
    return rgb_to_pixel32((v >> 7) & 0xf8, (v >> 2) & 0xf8, (v << 3) & 0xff);
}

// Green has six bits here and keeps one more than the others, so 0xffff gives 0xf8fcf8.
uint32_t rgb16(uint32_t v)
{
    return rgb_to_pixel32((v >> 8) & 0xf8, (v >> 3) & 0xfc, (v << 3) & 0xff);
}

void vga_draw_line15_le(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line16bits(s, d, addr, width, false, rgb15);
}

void vga_draw_line15_be(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line16bits(s, d, addr, width, true, rgb15);
}

void vga_draw_line16_le(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line16bits(s, d, addr, width, false, rgb16);
}

void vga_draw_line16_be(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    draw_line16bits(s, d, addr, width, true, rgb16);
}

// The lowest address holds blue. A three-byte pixel can straddle the end of memory, so the second
// loop masks each byte on its own.
void vga_draw_line24_le(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width) * 3)) {
        for (int x = 0; x < width; x++, p += 3) {
            put_pixel(d, x, rgb_to_pixel32(p[2], p[1], p[0]));
        }
        return;
    }
    for (int x = 0; x < width; x++, addr += 3) {
        put_pixel(d, x, rgb_to_pixel32(vram_byte(s, addr + 2), vram_byte(s, addr + 1),
                                       vram_byte(s, addr)));
    }
}

void vga_draw_line24_be(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width) * 3)) {
        for (int x = 0; x < width; x++, p += 3) {
            put_pixel(d, x, rgb_to_pixel32(p[0], p[1], p[2]));
        }
        return;
    }
    for (int x = 0; x < width; x++, addr += 3) {
        put_pixel(d, x, rgb_to_pixel32(vram_byte(s, addr), vram_byte(s, addr + 1),
                                       vram_byte(s, addr + 2)));
    }
}

void vga_draw_line32_le(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width) * 4)) {
        for (int x = 0; x < width; x++, p += 4) {
            put_pixel(d, x, le_dword(p) & 0x00ffffff);
        }
        return;
    }
    for (int x = 0; x < width; x++, addr += 4) {
        put_pixel(d, x, rgb_to_pixel32(vram_byte(s, addr + 2), vram_byte(s, addr + 1),
                                       vram_byte(s, addr)));
    }
}

// Memory holds an unused byte, then red, green and blue. The swap moves the unused byte to the
// top, where the mask drops it: bytes 00 12 34 56 become 0x123456.
void vga_draw_line32_be(VgaCommonState *s, uint8_t *d, uint32_t addr, int width)
{
    if (const uint8_t *p = vram_span(s, addr, uint64_t(width) * 4)) {
        for (int x = 0; x < width; x++, p += 4) {
            put_pixel(d, x, __builtin_bswap32(le_dword(p)) & 0x00ffffff);
        }
        return;
    }
    for (int x = 0; x < width; x++, addr += 4) {
        put_pixel(d, x, rgb_to_pixel32(vram_byte(s, addr + 1), vram_byte(s, addr + 2),
                                       vram_byte(s, addr + 3)));
    }
}

VgaDrawLine *const vga_draw_line_table[VGA_DRAW_LINE_NB] = {
    vga_draw_line2,     vga_draw_line2d2,   vga_draw_line4,     vga_draw_line4d2,
    vga_draw_line8d2,   vga_draw_line8,     vga_draw_line15_le, vga_draw_line16_le,
    vga_draw_line24_le, vga_draw_line32_le, vga_draw_line15_be, vga_draw_line16_be,
    vga_draw_line24_be, vga_draw_line32_be,
};

// ---- Glyphs ----

void vga_draw_glyph_line(uint8_t *d, uint32_t font_data, uint32_t xorcol, uint32_t bgcol)
{
    for (int i = 0; i < 8; i++) {
        // Negating the font bit gives all ones or zero. All ones turns bgcol into fgcol, since
        // xorcol is the XOR of the two; zero leaves bgcol. Bit 7 is the leftmost pixel.
        put_pixel(d, i, (-((font_data >> (7 - i)) & 1) & xorcol) ^ bgcol);
    }
}

// Font rows are 4 bytes apart because a font fills one plane of interleaved memory. cursor_glyph
// keeps that spacing, so the glyph functions can draw it too.
void vga_draw_glyph8(uint8_t *d, int linesize, const uint8_t *font_ptr, int h, uint32_t fgcol,
                     uint32_t bgcol)
{
    const uint32_t xorcol = bgcol ^ fgcol;
    for (int y = 0; y < h; y++, font_ptr += 4, d += linesize) {
        vga_draw_glyph_line(d, font_ptr[0], xorcol, bgcol);
    }
}

// Each font bit covers two pixels. The high nibble fills the first eight and the low nibble the
// next eight, 32 bytes further on.
void vga_draw_glyph16(uint8_t *d, int linesize, const uint8_t *font_ptr, int h, uint32_t fgcol,
                      uint32_t bgcol)
{
    const uint32_t xorcol = bgcol ^ fgcol;
    for (int y = 0; y < h; y++, font_ptr += 4, d += linesize) {
        const uint32_t font_data = font_ptr[0];
        vga_draw_glyph_line(d, tables.expand4to8[font_data >> 4], xorcol, bgcol);
        vga_draw_glyph_line(d + 32, tables.expand4to8[font_data & 0x0f], xorcol, bgcol);
    }
}

// The font has only eight columns. With dup9 the ninth repeats the eighth; without it the ninth is
// background.
void vga_draw_glyph9(uint8_t *d, int linesize, const uint8_t *font_ptr, int h, uint32_t fgcol,
                     uint32_t bgcol, bool dup9)
{
    const uint32_t xorcol = bgcol ^ fgcol;
    for (int y = 0; y < h; y++, font_ptr += 4, d += linesize) {
        const uint32_t font_data = font_ptr[0];
        vga_draw_glyph_line(d, font_data, xorcol, bgcol);
        put_pixel(d, 8, (dup9 && (font_data & 1)) ? fgcol : bgcol);
    }
}

// ---- Palettes and parameters ----

bool update_palette16(VgaCommonState *s)
{
    // The result has to force a full redraw: a palette change alters colours without writing video
    // memory, so no dirty page would reveal it.
    bool full_update = false;
    for (int i = 0; i < 16; i++) {
        uint32_t v = s->ar[i];
        // Bit 7 of ar[0x10] decides whether index bits 4 and 5 come from ar[0x14] or from the
        // entry; bits 6 and 7 come from ar[0x14] either way. With an entry of 0x2a and ar[0x14] =
        // 5, the index is 0x5a with the bit set and 0x6a without.
        if (s->ar[0x10] & 0x80) {
            v = ((s->ar[0x14] & 0xf) << 4) | (v & 0xf);
        } else {
            v = ((s->ar[0x14] & 0xc) << 4) | (v & 0x3f);
        }
        // A DAC entry is three bytes, red, green and blue, so index 0x6a starts at byte 318.
        v = (v & 0xff) * 3;
        const uint32_t col = rgb_to_pixel32(c6_to_8(s->palette[v]), c6_to_8(s->palette[v + 1]),
                                            c6_to_8(s->palette[v + 2]));
        if (col != s->last_palette[i]) {
            full_update = true;
            s->last_palette[i] = col;
        }
    }
    return full_update;
}

// Fills the same last_palette as update_palette16, so after a switch from 16 colours the entries
// that differ are reported as changes.
bool update_palette256(VgaCommonState *s)
{
    bool full_update = false;
    const uint8_t *p = s->palette;
    for (int i = 0; i < 256; i++, p += 3) {
        const uint32_t col = s->dac_8bit ? rgb_to_pixel32(p[0], p[1], p[2])
                                         : rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]),
                                                          c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            full_update = true;
            s->last_palette[i] = col;
        }
    }
    return full_update;
}

// Asks the get_offsets hook and caches its answer in the fields the drawing code reads. True means
// that the picture has moved in memory, so comparing with the previous frame no longer tells what
// to redraw.
bool update_basic_params(VgaCommonState *s)
{
    uint32_t line_offset, start_addr, line_compare;
    s->get_offsets(s, &line_offset, &start_addr, &line_compare);
    if (line_offset == s->line_offset && start_addr == s->start_addr &&
        line_compare == s->line_compare) {
        return false;
    }
    s->line_offset = line_offset;
    s->start_addr = start_addr;
    s->line_compare = line_compare;
    return true;
}

// The size is in cells. Rows are the displayed scan lines divided by the cell height, rounded
// down: cr[0x12] = 0x8f with bit 1 of cr[0x07] set makes 399 + 1 lines, or 25 rows of 16.
void vga_get_text_resolution(VgaCommonState *s, int *pwidth, int *pheight, int *pcwidth,
                             int *pcheight)
{
    const int cheight = (s->cr[0x09] & 0x1f) + 1;
    int cwidth = 8;
    if (!(vga_sr(s, 0x01) & 0x01)) {
        cwidth = 9;
    }
    // Tested after bit 0, so 16-pixel cells win over both 8 and 9.
    if (vga_sr(s, 0x01) & 0x08) {
        cwidth = 16;
    }
    int height;
    // With this value the row count is fixed at 100 and the cell height is not divided in.
    if (s->cr[0x06] == 100) {
        height = 100;
    } else {
        height = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
        height = (height + 1) / cheight;
    }
    *pwidth = s->cr[0x01] + 1;
    *pheight = height;
    *pcwidth = cwidth;
    *pcheight = cheight;
}

// The draw functions write 4 bytes per pixel, so the right size is not enough: the depth must be
// 32 bits as well. A null surface never fits.
bool surface_is(DisplaySurface *surface, int width, int height)
{
    return surface && surface_width(surface) == width && surface_height(surface) == height &&
           surface_bits_per_pixel(surface) == 32;
}

// ---- Text mode ----

void vga_draw_text(VgaCommonState *s, bool full_update)
{
    // Selects two fonts among eight slots of 32 KiB. Bits 1, 0 and 4 choose the first, bits 3, 2
    // and 5 the second, and the + 2 picks plane 2. A value of 5 gives slot 2, offset 65538, for
    // both.
    const int v = vga_sr(s, 0x03);
    uint32_t offset = uint32_t(((v >> 4) & 1) | ((v << 1) & 6)) * 8192 * 4 + 2;
    if (offset != s->font_offsets[0]) {
        s->font_offsets[0] = offset;
        full_update = true;
    }
    const uint8_t *font_base[2];
    font_base[0] = s->vram_ptr + offset;
    offset = uint32_t(((v >> 5) & 1) | ((v >> 1) & 6)) * 8192 * 4 + 2;
    font_base[1] = s->vram_ptr + offset;
    if (offset != s->font_offsets[1]) {
        s->font_offsets[1] = offset;
        full_update = true;
    }
    // The font may have changed.
    if ((s->plane_updated & (1 << 2)) || s->has_chain4_alias) {
        // A glyph can change while the cells that use it stay the same, so comparing cells would
        // miss it. With has_chain4_alias set, each refresh comes through here and redraws
        // everything.
        s->plane_updated = 0;
        full_update = true;
    }
    full_update |= update_basic_params(s);

    int width, height, cw, cheight;
    vga_get_text_resolution(s, &width, &height, &cw, &cheight);
    // Transient layouts are skipped.
    if (width * height <= 1 || width * height > CH_ATTR_SIZE) {
        return;
    }
    // A nonzero last_depth was left by a graphics mode with a pixel depth. The size fields are
    // shared with vga_draw_graphic, which stores pixels in last_width where this function stores
    // cells.
    if (width != s->last_width || height != s->last_height || cw != s->last_cw ||
        cheight != s->last_ch || s->last_depth ||
        !surface_is(zyva_console_surface(s->con), width * cw, height * cheight)) {
        s->last_scr_width = uint32_t(width * cw);
        s->last_scr_height = uint32_t(height * cheight);
        zyva_console_resize(s->con, int(s->last_scr_width), int(s->last_scr_height));
        s->last_depth = 0;
        s->last_width = width;
        s->last_height = height;
        s->last_ch = uint8_t(cheight);
        s->last_cw = uint8_t(cw);
        full_update = true;
    }
    full_update |= update_palette16(s);
    const uint32_t *palette = s->last_palette;
    // Fetched only now, because the resize above can replace the console's surface.
    DisplaySurface *surface = zyva_console_surface(s->con);
    const int x_incr = cw * surface_bytes_per_pixel(surface);

    // This function and vga_update_text share the cached layout and cursor, so one can absorb a
    // change before the other sees it. Each therefore flags the other on a full update. Raising
    // the flag before collecting the incoming one stops the two from triggering each other without
    // end.
    if (full_update) {
        s->full_update_text = true;
    }
    if (s->full_update_gfx) {
        s->full_update_gfx = false;
        full_update = true;
    }

    // For a cursor before the display start the unsigned difference wraps to a huge number. The
    // CH_ATTR_SIZE tests then reject it, and cursor_addr, computed in 64 bits, matches no cell.
    const uint32_t cursor_offset = uint32_t((s->cr[0x0e] << 8) | s->cr[0x0f]) - s->start_addr;
    if (cursor_offset != s->cursor_offset || s->cr[0x0a] != s->cursor_start ||
        s->cr[0x0b] != s->cursor_end) {
        // The old and the new cursor cell are redrawn.
        if (s->cursor_offset < CH_ATTR_SIZE) {
            // Drawn cells are cached as 16-bit values, so 0xffffffff equals none of them and
            // forces a redraw.
            s->last_ch_attr[s->cursor_offset] = 0xffffffff;
        }
        if (cursor_offset < CH_ATTR_SIZE) {
            s->last_ch_attr[cursor_offset] = 0xffffffff;
        }
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[0x0a];
        s->cursor_end = s->cr[0x0b];
    }
    const uint64_t cursor_addr = (uint64_t(s->start_addr) + cursor_offset) * 4;
    const int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
    // The phase flips at most once per refresh, and the next deadline counts from now, so a long
    // pause is not made up for with extra flips.
    if (now >= s->cursor_blink_time) {
        s->cursor_blink_time = now + VGA_TEXT_CURSOR_HALF_PERIOD_MS;
        s->cursor_visible_phase = !s->cursor_visible_phase;
    }

    auto *dest = static_cast<uint8_t *>(surface_data(surface));
    const int linesize = surface_stride(surface);
    uint32_t *ch_attr_ptr = s->last_ch_attr;
    uint32_t line = 0;
    uint64_t row_addr = uint64_t(s->start_addr) * 4;
    for (int cy = 0; cy < height; cy++) {
        uint8_t *d1 = dest;
        uint64_t src = row_addr;
        int cx_min = width;
        int cx_max = -1;
        for (int cx = 0; cx < width; cx++, d1 += x_incr, src += 4, ch_attr_ptr++) {
            // Only the character and attribute bytes are read, though cells lie 4 bytes apart.
            if (src + 2 > s->vram_size) {
                break;
            }
            const uint32_t ch_attr = uint32_t(s->vram_ptr[src]) | uint32_t(s->vram_ptr[src + 1]) << 8;
            const bool is_cursor = src == cursor_addr;
            // The cursor cell is redrawn on each refresh even when unchanged; otherwise a new
            // blink phase would not show.
            if (!full_update && ch_attr == *ch_attr_ptr && !is_cursor) {
                continue;
            }
            cx_min = std::min(cx_min, cx);
            cx_max = std::max(cx_max, cx);
            *ch_attr_ptr = ch_attr;
            const uint32_t ch = ch_attr & 0xff;
            const uint32_t cattr = ch_attr >> 8;
            // A character takes 32 rows of 4 bytes. Attribute bit 3 picks the font and is also the
            // top bit of the foreground: 0x1f means background 1, foreground 15 and the second
            // font.
            const uint8_t *font_ptr = font_base[(cattr >> 3) & 1] + 32 * 4 * ch;
            const uint32_t bgcol = palette[cattr >> 4];
            const uint32_t fgcol = palette[cattr & 0x0f];
            if (cw == 16) {
                vga_draw_glyph16(d1, linesize, font_ptr, cheight, fgcol, bgcol);
            } else if (cw != 9) {
                vga_draw_glyph8(d1, linesize, font_ptr, cheight, fgcol, bgcol);
            } else {
                // This range includes the box-drawing characters, whose horizontal lines would
                // show a gap between 9-pixel cells without the copied column.
                const bool dup9 = ch >= 0xb0 && ch <= 0xdf && (s->ar[0x10] & 0x04);
                vga_draw_glyph9(d1, linesize, font_ptr, cheight, fgcol, bgcol, dup9);
            }
            if (is_cursor && !(s->cr[0x0a] & 0x20) && s->cursor_visible_phase) {
                const int line_start = s->cr[0x0a] & 0x1f;
                // The last line is clipped to the cell, so the cursor cannot spill into the next
                // row. An end above the start draws no cursor.
                const int line_last = std::min(s->cr[0x0b] & 0x1f, cheight - 1);
                if (line_last >= line_start && line_start < cheight) {
                    const int h = line_last - line_start + 1;
                    uint8_t *d = d1 + linesize * line_start;
                    if (cw == 16) {
                        vga_draw_glyph16(d, linesize, cursor_glyph, h, fgcol, bgcol);
                    } else if (cw != 9) {
                        vga_draw_glyph8(d, linesize, cursor_glyph, h, fgcol, bgcol);
                    } else {
                        // dup9 is passed as true so that the cursor also fills the ninth column.
                        vga_draw_glyph9(d, linesize, cursor_glyph, h, fgcol, bgcol, true);
                    }
                }
            }
        }
        // Cells past the end of memory: the cache keeps its place.
        ch_attr_ptr = s->last_ch_attr + (cy + 1) * width;
        if (cx_max != -1) {
            // One rectangle per row spans the first to the last redrawn cell, including unchanged
            // cells between them.
            display_gfx_update(s->con, cx_min * cw, cy * cheight, (cx_max - cx_min + 1) * cw,
                               cheight);
        }
        dest += linesize * cheight;
        const uint32_t line1 = line + uint32_t(cheight);
        row_addr += s->line_offset;
        if (line < s->line_compare && line1 >= s->line_compare) {
            row_addr = 0;
        }
        line = line1;
    }
}

// ---- Graphics mode ----

// Whether any page of [start, end) is dirty in the snapshot of [snap_start,
// snap_end); a range outside the snapshot counts as dirty.
bool range_dirty(VgaCommonState *s, DirtyBitmapSnapshot *snap, uint64_t snap_start,
                 uint64_t snap_end, uint64_t start, uint64_t end)
{
    if (start >= end) {
        return false;
    }
    if (!snap || start < snap_start || end > snap_end) {
        return true;
    }
    return memory_region_snapshot_get_dirty(&s->vram, snap, start, end - start);
}

bool scanline_invalidated(VgaCommonState *s, int y)
{
    if (y >= VGA_MAX_HEIGHT) {
        return false;
    }
    return s->invalidated_y_table[y >> 5] & (1u << (y & 0x1f));
}

void vga_draw_graphic(VgaCommonState *s, bool full_update)
{
    full_update |= update_basic_params(s);
    int width, height;
    s->get_resolution(s, &width, &height);
    int disp_width = width;
    const int depth = s->get_bpp(s);
    const bool byteswap = s->big_endian_fb;

    uint64_t region_start = uint64_t(s->start_addr) * 4;
    // The region ends after the visible bytes of the last line, not after a whole line offset. For
    // 800 x 600 at 32 bits, with an offset of 3200 and start 0, the end is 1920000.
    int64_t region_end = int64_t(region_start) + int64_t(s->line_offset) * height +
                         int64_t(width) * depth / 8 - int64_t(s->line_offset);
    bool force_shadow = false;
    if (region_end > int64_t(s->vbe_size) || region_end < int64_t(region_start)) {
        // The frame wraps: it is drawn into an allocated surface.
        region_start = 0;
        region_end = s->vbe_size;
        force_shadow = true;
    }

    const int shift_control = (s->gr[0x05] >> 5) & 3;
    const int double_scan = s->cr[0x09] >> 7;
    int multi_scan;
    if (shift_control != 1) {
        // The number of extra times each source line is shown. cr[0x09] = 0x41 gives (1 + 1) - 1 =
        // 1, so 200 source lines fill 400. Double scan doubles the count before the 1 is taken
        // off.
        multi_scan = (((s->cr[0x09] & 0x1f) + 1) << double_scan) - 1;
    } else {
        // CGA modes ignore the scan count.
        multi_scan = double_scan;
    }
    int multi_run = multi_scan;
    if (shift_control != s->shift_control || double_scan != s->double_scan) {
        full_update = true;
        s->shift_control = uint8_t(shift_control);
        s->double_scan = uint8_t(double_scan);
    }
    // Only the surface gets wider. width stays in source pixels for draw_line, whose D2 kinds
    // write two pixels for each.
    if (shift_control <= 1 && (vga_sr(s, 0x01) & 8)) {
        disp_width <<= 1;
    }

    const pixman_format_code_t format = zyva_default_pixman_format(depth, !byteswap);
    // The surface can show video memory itself where a front end takes the
    // format and the rows lie inside memory as pixman addresses them.  That
    // needs scan line y at start + y * line offset: no split screen, no
    // address bits taken from the line counter and no line shown twice.
    const bool linear =
        s->line_compare >= uint32_t(height) && (s->cr[0x17] & 3) == 3 && multi_scan == 0;
    bool share_surface = false;
    if (format && !force_shadow && linear) {
        // Pixman strides are made of 32-bit words, hence the multiple of 4 below. The last row is
        // checked by its visible bytes alone, so a frame may end exactly at the end of memory.
        const uint64_t row_bytes = uint64_t(disp_width) * uint64_t(zyva_pixman_format_bpp(format)) / 8;
        const uint64_t last_row = region_start + uint64_t(s->line_offset) * uint64_t(height - 1);
        share_surface = s->line_offset % 4 == 0 && s->line_offset >= row_bytes &&
                        last_row + row_bytes <= s->vram_size &&
                        display_gfx_check_format(s->con, format);
    }

    DisplaySurface *surface = zyva_console_surface(s->con);
    uint8_t *frame = s->vram_ptr + region_start;
    // A shared surface has the format of video memory and is compared by size only. An allocated
    // one must also be 32 bits deep, since draw_line writes into it.
    const bool surface_fits = is_buffer_shared(surface)
                                  ? surface_width(surface) == disp_width &&
                                        surface_height(surface) == height
                                  : surface_is(surface, disp_width, height);
    if (s->line_offset != s->last_line_offset || disp_width != s->last_width ||
        height != s->last_height || uint32_t(depth) != s->last_depth ||
        byteswap != s->last_byteswap || share_surface != is_buffer_shared(surface) ||
        !surface_fits) {
        s->last_scr_width = uint32_t(disp_width);
        s->last_scr_height = uint32_t(height);
        s->last_width = disp_width;
        s->last_height = height;
        s->last_line_offset = s->line_offset;
        s->last_depth = uint32_t(depth);
        s->last_byteswap = byteswap;
        full_update = true;
        if (share_surface) {
            // The surface is laid over video memory at frame, without copying pixels. It must be
            // replaced whenever the start, stride or format changes.
            console_replace_surface(s->con, display_surface_create_from(
                                                disp_width, height, format,
                                                int(s->line_offset), frame));
        } else {
            zyva_console_resize(s->con, disp_width, height);
        }
    } else if (is_buffer_shared(surface) &&
               (full_update || static_cast<uint8_t *>(surface_data(surface)) != frame)) {
        // A page flip: the shared surface follows the start address.
        console_replace_surface(s->con, display_surface_create_from(disp_width, height, format,
                                                                    int(s->line_offset), frame));
        full_update = true;
    }
    surface = zyva_console_surface(s->con);

    int v;
    int bits;
    // The mode fixes the draw function, the palette to refresh and bits, the storage behind one
    // pixel of width. VGA_DRAW_LINE8D2 shows each byte twice and so counts 4 bits.
    if (shift_control == 0) {
        full_update |= update_palette16(s);
        v = (vga_sr(s, 0x01) & 8) ? VGA_DRAW_LINE4D2 : VGA_DRAW_LINE4;
        bits = 4;
    } else if (shift_control == 1) {
        full_update |= update_palette16(s);
        v = (vga_sr(s, 0x01) & 8) ? VGA_DRAW_LINE2D2 : VGA_DRAW_LINE2;
        bits = 4;
    } else {
        switch (depth) {
        case 8:
            full_update |= update_palette256(s);
            v = VGA_DRAW_LINE8;
            bits = 8;
            break;
        case 15:
            v = byteswap ? VGA_DRAW_LINE15_BE : VGA_DRAW_LINE15_LE;
            bits = 16;
            break;
        case 16:
            v = byteswap ? VGA_DRAW_LINE16_BE : VGA_DRAW_LINE16_LE;
            bits = 16;
            break;
        case 24:
            v = byteswap ? VGA_DRAW_LINE24_BE : VGA_DRAW_LINE24_LE;
            bits = 24;
            break;
        case 32:
            v = byteswap ? VGA_DRAW_LINE32_BE : VGA_DRAW_LINE32_LE;
            bits = 32;
            break;
        default:
            full_update |= update_palette256(s);
            v = VGA_DRAW_LINE8D2;
            bits = 4;
            break;
        }
    }
    VgaDrawLine *draw_line = vga_draw_line_table[v];

    const uint32_t bwidth = uint32_t((width * bits + 7) / 8);
    DirtyBitmapSnapshot *snap = nullptr;
    uint64_t snap_start = 0;
    const uint64_t snap_end = uint64_t(region_end);
    if (!full_update) {
        // In split-screen mode the lower part comes from address 0.
        snap_start = s->line_compare < uint32_t(height) ? 0 : region_start;
        if (snap_end > snap_start) {
            // The dirty bits are taken and cleared before any line is drawn, so a write that lands
            // during the drawing marks its page for the next refresh.
            snap = memory_region_snapshot_and_clear_dirty(&s->vram, snap_start,
                                                          snap_end - snap_start, DIRTY_MEMORY_VGA);
        }
    }

    auto *d = static_cast<uint8_t *>(surface_data(surface));
    const int linesize = surface_stride(surface);
    const bool shared = is_buffer_shared(surface);
    // start_addr counts 4-byte units, addr1 bytes. addr1 is the base of the current source line;
    // addr is a copy of it in which the line counter may replace bits.
    uint32_t addr1 = s->start_addr * 4;
    int y_start = -1;
    int y1 = 0;
    int y;
    for (y = 0; y < height; y++, d += linesize) {
        uint32_t addr = addr1;
        if (!(s->cr[0x17] & 1)) {
            // CGA compatibility: address bit 13 or 14 from the line counter.
            const int shift = 14 + ((s->cr[0x17] >> 6) & 1);
            // Two source lines share one base address and lie in separate banks. With bit 6 of
            // cr[0x17] clear the shift is 14, so odd lines are read with 0x4000 set in the byte
            // address.
            addr = (addr & ~(1u << shift)) | (uint32_t(y1 & 1) << shift);
        }
        if (!(s->cr[0x17] & 2)) {
            // Bit 1 of the source line counter becomes bit 15 of the byte address: 2 << 14 is
            // 0x8000.
            addr = (addr & ~0x8000u) | (uint32_t(y1 & 2) << 14);
        }
        bool update = full_update;
        if (!update) {
            const uint64_t page0 = addr & s->vbe_size_mask;
            const uint64_t page1 = (addr + bwidth - 1) & s->vbe_size_mask;
            if (page1 < page0) {
                // The line wraps from the end of memory to its start.
                update = range_dirty(s, snap, snap_start, snap_end, page0, s->vbe_size) ||
                         range_dirty(s, snap, snap_start, snap_end, 0, page1 + 1);
            } else {
                update = range_dirty(s, snap, snap_start, snap_end, page0, page1 + 1);
            }
        }
        // Lines marked through vga_invalidate_scanlines are redrawn even if their memory has not
        // changed.
        update |= scanline_invalidated(s, y);
        if (update) {
            // y_start opens a run of updated lines. The first unchanged line, or the end of the
            // loop, reports the run as one rectangle and closes it.
            if (y_start < 0) {
                y_start = y;
            }
            // A shared surface already shows the new bytes, so the line is only reported.
            if (!shared) {
                draw_line(s, d, addr, width);
            }
        } else if (y_start >= 0) {
            display_gfx_update(s->con, 0, y_start, disp_width, y - y_start);
            y_start = -1;
        }
        // y counts displayed lines and y1 source lines; y1 moves on only when the repeats of the
        // current line are used up.
        if (!multi_run) {
            // With both low bits of cr[0x17] set the mask is 0 and the base advances on each
            // source line. With only bit 0 clear it is 1, and the base advances after odd lines,
            // when both banks have been shown.
            const int mask = (s->cr[0x17] & 3) ^ 3;
            if ((y1 & mask) == mask) {
                addr1 += s->line_offset;
            }
            y1++;
            multi_run = multi_scan;
        } else {
            multi_run--;
        }
        // Line compare acts on the displayed lines.
        if (uint32_t(y) == s->line_compare) {
            // This comes after the advance above and overrides it, so the line after the compare
            // line starts at address 0.
            addr1 = 0;
        }
    }
    if (y_start >= 0) {
        display_gfx_update(s->con, 0, y_start, disp_width, y - y_start);
    }
    // snap is null after a full update, which g_free accepts.
    g_free(snap);
    // Marks count for one frame. They are cleared only after the loop has tested each line.
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
}

void vga_draw_blank(VgaCommonState *s, bool full_update)
{
    // In practice this clears the screen once, since vga_update_display passes full_update only
    // when the mode has just changed. A zero size means that no mode has set one yet.
    if (!full_update || s->last_scr_width == 0 || s->last_scr_height == 0) {
        return;
    }
    // Blanking never writes into video memory shown directly.
    DisplaySurface *surface = zyva_console_surface(s->con);
    if (is_buffer_shared(surface)) {
        zyva_console_resize(s->con, int(s->last_scr_width), int(s->last_scr_height));
        surface = zyva_console_surface(s->con);
    }
    // The surface can differ in size from the last mode drawn, so the clear is limited to what
    // both cover.
    const int w = std::min(int(s->last_scr_width), surface_width(surface));
    const int h = std::min(int(s->last_scr_height), surface_height(surface));
    auto *d = static_cast<uint8_t *>(surface_data(surface));
    for (int i = 0; i < h; i++, d += surface_stride(surface)) {
        memset(d, 0, size_t(w) * size_t(surface_bytes_per_pixel(surface)));
    }
    display_gfx_update(s->con, 0, 0, w, h);
}

int current_mode(VgaCommonState *s)
{
    // Bit 5 of ar_index takes precedence: while it is clear the screen is blank, whatever gr[0x06]
    // says.
    if (!(s->ar_index & 0x20)) {
        return GMODE_BLANK;
    }
    return s->gr[0x06] & 1;
}

// A text front end's cell: character, colours and intensity.
uint32_t vmem_to_cell(uint32_t v)
{
    // Character and foreground stay in bits 0 to 10, the intensity bit moves from 11 to 21, and
    // the background moves from bits 12 to 14 down to 11 to 13. Bit 15 is dropped. The cell 0x1f41
    // becomes 0x200f41.
    return (v & 0xff0007ff) | ((v & 0x00000800) << 10) | ((v >> 1) & 0x3800);
}

} // namespace

// The legacy modes report 0. In vga_draw_graphic that leads to the default case, which draws with
// VGA_DRAW_LINE8D2.
int vga_get_bpp(VgaCommonState *s)
{
    return vbe_enabled(s) ? s->vbe_regs[VBE_DISPI_INDEX_BPP] : 0;
}

// The line offset is in bytes, the start address in units of 4 bytes. cr[0x13] = 40 gives 320
// bytes, one row of 80 text cells. The legacy compare value collects bits 8 and 9 from two other
// registers; the VBE value of 65535 keeps the split off the screen.
void vga_get_offsets(VgaCommonState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                     uint32_t *pline_compare)
{
    if (vbe_enabled(s)) {
        *pline_offset = s->vbe_line_offset;
        *pstart_addr = s->vbe_start_addr;
        *pline_compare = 65535;
        return;
    }
    *pline_offset = uint32_t(s->cr[0x13]) << 3;
    *pstart_addr = s->cr[0x0d] | (uint32_t(s->cr[0x0c]) << 8);
    *pline_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
}

// The legacy height minus one is spread over two registers. cr[0x12] = 0xdf with bit 1 of cr[0x07]
// set is 479, so the height is 480; cr[0x01] = 79 gives a width of 640.
void vga_get_resolution(VgaCommonState *s, int *pwidth, int *pheight)
{
    if (vbe_enabled(s)) {
        *pwidth = s->vbe_regs[VBE_DISPI_INDEX_XRES];
        *pheight = s->vbe_regs[VBE_DISPI_INDEX_YRES];
        return;
    }
    *pwidth = (s->cr[0x01] + 1) * 8;
    *pheight = (s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3)) + 1;
}

// Marks lines y1 up to but not including y2 for the next graphics refresh. A y1 outside the table
// drops the whole request, while a y2 that is too large is cut.
void vga_invalidate_scanlines(VgaCommonState *s, int y1, int y2)
{
    if (y1 < 0 || y1 >= VGA_MAX_HEIGHT) {
        return;
    }
    y2 = std::min(y2, VGA_MAX_HEIGHT);
    for (int y = y1; y < y2; y++) {
        s->invalidated_y_table[y >> 5] |= 1u << (y & 0x1f);
    }
}

void vga_update_display(void *opaque)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    DisplaySurface *surface = zyva_console_surface(s->con);
    if (!surface || surface_bits_per_pixel(surface) == 0) {
        return;
    }
    bool full_update = false;
    const int graphic_mode = current_mode(s);
    if (graphic_mode != s->graphic_mode) {
        s->graphic_mode = graphic_mode;
        // With the deadline set to now, the first text refresh flips the cursor phase at once and
        // starts a fresh half period.
        s->cursor_blink_time = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
        full_update = true;
    }
    switch (graphic_mode) {
    case GMODE_TEXT:
        vga_draw_text(s, full_update);
        break;
    case GMODE_GRAPH:
        vga_draw_graphic(s, full_update);
        break;
    default:
        vga_draw_blank(s, full_update);
        break;
    }
}

// No real layout has a size of -1, so the next text or graphics refresh takes its resize path and
// redraws everything. vga_update_text tests for the -1 itself.
void vga_invalidate_display(void *opaque)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    s->last_width = -1;
    s->last_height = -1;
}

// chardata must keep its contents between calls, because a partial update compares against them.
// It needs room for CH_ATTR_SIZE cells, and for the 180 of the message layout.
void vga_update_text(void *opaque, uint32_t *chardata)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    bool full_update = false;
    const int graphic_mode = current_mode(s);
    if (graphic_mode != s->graphic_mode) {
        s->graphic_mode = graphic_mode;
        full_update = true;
    }
    if (s->last_width == -1) {
        // 0 is no real width either, so the layout test in text mode still finds a difference and
        // resizes.
        s->last_width = 0;
        full_update = true;
    }

    char msg_buffer[80];
    int width = 0, height = 0;
    switch (graphic_mode) {
    case GMODE_TEXT: {
        full_update |= update_basic_params(s);
        int cw, cheight;
        vga_get_text_resolution(s, &width, &height, &cw, &cheight);
        const int size = width * height;
        if (size > CH_ATTR_SIZE) {
            if (!full_update) {
                return;
            }
            snprintf(msg_buffer, sizeof(msg_buffer), "%i x %i Text mode", width, height);
            break;
        }
        if (width != s->last_width || height != s->last_height || cw != s->last_cw ||
            cheight != s->last_ch) {
            s->last_scr_width = uint32_t(width * cw);
            s->last_scr_height = uint32_t(height * cheight);
            zyva_console_resize(s->con, int(s->last_scr_width), int(s->last_scr_height));
            display_text_resize(s->con, width, height);
            s->last_depth = 0;
            s->last_width = width;
            s->last_height = height;
            s->last_ch = uint8_t(cheight);
            s->last_cw = uint8_t(cw);
            full_update = true;
        }
        // Raised before full_update_text is merged in, as in vga_draw_text, so that the two flags
        // do not keep setting each other.
        if (full_update) {
            s->full_update_gfx = true;
        }
        if (s->full_update_text) {
            s->full_update_text = false;
            full_update = true;
        }

        // Signed here, so a cursor before the display start is negative and gets hidden. The
        // shared field is unsigned, hence the cast in the comparison.
        const int cursor_offset = int((s->cr[0x0e] << 8) | s->cr[0x0f]) - int(s->start_addr);
        if (uint32_t(cursor_offset) != s->cursor_offset || s->cr[0x0a] != s->cursor_start ||
            s->cr[0x0b] != s->cursor_end || full_update) {
            const bool cursor_visible = !(s->cr[0x0a] & 0x20);
            if (cursor_visible && cursor_offset >= 0 && cursor_offset < size) {
                display_text_cursor(s->con, cursor_offset % width, cursor_offset / width);
            } else {
                display_text_cursor(s->con, -1, -1);
            }
            s->cursor_offset = uint32_t(cursor_offset);
            s->cursor_start = s->cr[0x0a];
            s->cursor_end = s->cr[0x0b];
        }

        auto word_at = [s](int i) {
            const uint64_t a = (uint64_t(s->start_addr) + uint64_t(i)) * 4;
            // Cells that do not lie wholly inside video memory read as 0, so the buffer is still
            // filled to its full size.
            if (a + 4 > s->vram_size) {
                return uint32_t(0);
            }
            uint32_t w;
            memcpy(&w, s->vram_ptr + a, 4);
            return w;
        };
        if (full_update) {
            for (int i = 0; i < size; i++) {
                chardata[i] = vmem_to_cell(word_at(i));
            }
            display_text_update(s->con, 0, 0, width, height);
            return;
        }
        int c_min = -1, c_max = -1;
        for (int i = 0; i < size; i++) {
            const uint32_t val = vmem_to_cell(word_at(i));
            if (chardata[i] != val) {
                chardata[i] = val;
                if (c_min < 0) {
                    c_min = i;
                }
                c_max = i;
            }
        }
        if (c_min >= 0) {
            // Changes are reported as whole rows. At 80 columns, changes from cell 85 to cell 250
            // give first = 1 and a height of 3 - 1 + 1 = 3.
            const int first = c_min / width;
            display_text_update(s->con, 0, first, width, c_max / width - first + 1);
        }
        return;
    }
    case GMODE_GRAPH:
        // The message depends only on the mode, so it is written on a full update and then left
        // alone.
        if (!full_update) {
            return;
        }
        s->get_resolution(s, &width, &height);
        snprintf(msg_buffer, sizeof(msg_buffer), "%i x %i Graphic mode", width, height);
        break;
    default:
        if (!full_update) {
            return;
        }
        snprintf(msg_buffer, sizeof(msg_buffer), "VGA Blank mode");
        break;
    }

    // A message on the second row of a 60 x 3 layout.
    s->last_width = 60;
    s->last_height = 3;
    display_text_cursor(s->con, -1, -1);
    display_text_resize(s->con, s->last_width, s->last_height);
    for (int i = 0; i < 60 * 3; i++) {
        chardata[i] = ' ';
    }
    const int size = int(strlen(msg_buffer));
    // Skips the first row and centres the text: the 14 characters of the blank message start in
    // column 23. The longest message fits in 60 columns, so the offset stays positive.
    uint32_t *dst = chardata + 60 + (60 - size) / 2;
    for (int i = 0; i < size; i++) {
        // Uses the cell layout of vmem_to_cell: foreground 1, background 0 and the intensity bit.
        dst[i] = uint8_t(msg_buffer[i]) | 0x200100;
    }
    display_text_update(s->con, 0, 0, s->last_width, s->last_height);
}

const GraphicHwOps vga_ops = {
    .invalidate = vga_invalidate_display,
    .gfx_update = vga_update_display,
    .text_update = vga_update_text,
};
