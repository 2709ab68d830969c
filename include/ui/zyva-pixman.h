// Pixel formats and the pixman helpers that display surfaces, text
// consoles, the VGA renderer and the front ends share.
//
// Pixel layouts are pixman format codes throughout: bits per pixel in bits
// 24-31, the type in bits 16-23 and the alpha, red, green and blue widths
// in the four nibbles below.
#pragma once

#include "util/osdep.h"

#include <pixman.h>

struct DisplayChangeListener;

// A pixel layout spelt out.
struct PixelFormat {
    uint8_t bits_per_pixel;
    uint8_t bytes_per_pixel;
    // The sum of the four widths.
    uint8_t depth;
    uint32_t rmask, gmask, bmask, amask;
    uint8_t rshift, gshift, bshift, ashift;
    uint8_t rmax, gmax, bmax, amax;
    uint8_t rbits, gbits, bbits, abits;
};

// The formats the display code names.
inline constexpr pixman_format_code_t ZYVA_PIXMAN_X1R5G5B5 = pixman_format_code_t(0x10020555);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_R5G6B5 = pixman_format_code_t(0x10020565);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_R8G8B8 = pixman_format_code_t(0x18020888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_B8G8R8 = pixman_format_code_t(0x18030888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_X8R8G8B8 = pixman_format_code_t(0x20020888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_A8R8G8B8 = pixman_format_code_t(0x20028888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_B8G8R8X8 = pixman_format_code_t(0x20080888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_B8G8R8A8 = pixman_format_code_t(0x20088888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_R8G8B8X8 = pixman_format_code_t(0x20090888);
inline constexpr pixman_format_code_t ZYVA_PIXMAN_A8 = pixman_format_code_t(0x08018000);

// Bits per pixel of a format code.
inline constexpr int zyva_pixman_format_bpp(uint32_t format)
{
    return int(format >> 24);
}

PixelFormat zyva_pixelformat_from_pixman(pixman_format_code_t format);
// The PixelFormat of the native default format of that depth.
PixelFormat zyva_default_pixelformat(int bpp);
// The default format of a depth in native or swapped byte order; 0 where
// there is none (8 bits, swapped 15 and 16 bits).
pixman_format_code_t zyva_default_pixman_format(int bpp, bool native_endian);
// The pixman type of channels at those shifts, 0 when they fit none.
int zyva_pixman_get_type(int rshift, int gshift, int bshift);
// The format code of pf, 0 unless pixman takes it as a source format.
pixman_format_code_t zyva_pixman_get_format(const PixelFormat *pf);
// A ready gfx_check_format for front ends: the formats every front end of
// this system shows directly.
bool zyva_pixman_check_format(DisplayChangeListener *dcl, pixman_format_code_t format);
// The pixman format of a DRM four-character code, 0 for an unknown code.
pixman_format_code_t zyva_drm_format_to_pixman(uint32_t drm_format);

// A width x 1 image.
pixman_image_t *zyva_pixman_linebuf_create(pixman_format_code_t format, int width);
// Copies the row segment at (x, y) of image into linebuf.
void zyva_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *image, int width, int x,
                              int y);
// Copies linebuf into image at (x, y).
void zyva_pixman_linebuf_copy(pixman_image_t *image, int width, int x, int y,
                              pixman_image_t *linebuf);
// A new image of image's size and stride in another format.
pixman_image_t *zyva_pixman_mirror_create(pixman_format_code_t format, pixman_image_t *image);
void zyva_pixman_image_unref(pixman_image_t *image);

// A pixel value of pf as a colour of 16 bits a channel.
pixman_color_t zyva_pixman_color(const PixelFormat *pf, uint32_t color);

// The VGA font (ui/vgafont.cc).
inline constexpr int VGAFONT_GLYPHS = 256;
inline constexpr int VGAFONT_HEIGHT = 16;
extern const uint8_t vgafont16[VGAFONT_GLYPHS * VGAFONT_HEIGHT];

// An 8 x height alpha image of one glyph of font (height bytes a glyph).
pixman_image_t *zyva_pixman_glyph_from_vgafont(int height, const uint8_t *font, int ch);
// Draws glyph into the cell (x, y) of cw x ch pixels: the background
// first, then the foreground through the glyph.
void zyva_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, pixman_color_t *fgcol,
                              pixman_color_t *bgcol, int x, int y, int cw, int ch);
