// Pixel formats and pixman helpers (see ui/zyva-pixman.h).
#include "util/osdep.h"

#include "ui/zyva-pixman.h"

#include <cassert>

namespace {

uint8_t channel_max(int bits)
{
    return uint8_t((1u << bits) - 1);
}

} // namespace

PixelFormat zyva_pixelformat_from_pixman(pixman_format_code_t format)
{
    PixelFormat pf = {};
    pf.bits_per_pixel = uint8_t(PIXMAN_FORMAT_BPP(format));
    pf.bytes_per_pixel = uint8_t(pf.bits_per_pixel / 8);
    pf.abits = uint8_t(PIXMAN_FORMAT_A(format));
    pf.rbits = uint8_t(PIXMAN_FORMAT_R(format));
    pf.gbits = uint8_t(PIXMAN_FORMAT_G(format));
    pf.bbits = uint8_t(PIXMAN_FORMAT_B(format));
    pf.depth = uint8_t(pf.abits + pf.rbits + pf.gbits + pf.bbits);

    const int bpp = pf.bits_per_pixel;
    switch (PIXMAN_FORMAT_TYPE(format)) {
    case PIXMAN_TYPE_ARGB:
        pf.bshift = 0;
        pf.gshift = pf.bbits;
        pf.rshift = uint8_t(pf.bbits + pf.gbits);
        pf.ashift = uint8_t(pf.bbits + pf.gbits + pf.rbits);
        break;
    case PIXMAN_TYPE_ABGR:
        pf.rshift = 0;
        pf.gshift = pf.rbits;
        pf.bshift = uint8_t(pf.rbits + pf.gbits);
        pf.ashift = uint8_t(pf.rbits + pf.gbits + pf.bbits);
        break;
    case PIXMAN_TYPE_BGRA:
        pf.bshift = uint8_t(bpp - pf.bbits);
        pf.gshift = uint8_t(bpp - (pf.bbits + pf.gbits));
        pf.rshift = uint8_t(bpp - (pf.bbits + pf.gbits + pf.rbits));
        pf.ashift = 0;
        break;
    case PIXMAN_TYPE_RGBA:
        pf.rshift = uint8_t(bpp - pf.rbits);
        pf.gshift = uint8_t(bpp - (pf.rbits + pf.gbits));
        pf.bshift = uint8_t(bpp - (pf.rbits + pf.gbits + pf.bbits));
        pf.ashift = 0;
        break;
    default:
        g_assert_not_reached();
    }
    pf.amax = channel_max(pf.abits);
    pf.rmax = channel_max(pf.rbits);
    pf.gmax = channel_max(pf.gbits);
    pf.bmax = channel_max(pf.bbits);
    pf.amask = uint32_t(pf.amax) << pf.ashift;
    pf.rmask = uint32_t(pf.rmax) << pf.rshift;
    pf.gmask = uint32_t(pf.gmax) << pf.gshift;
    pf.bmask = uint32_t(pf.bmax) << pf.bshift;
    return pf;
}

pixman_format_code_t zyva_default_pixman_format(int bpp, bool native_endian)
{
    if (native_endian) {
        switch (bpp) {
        case 15:
            return ZYVA_PIXMAN_X1R5G5B5;
        case 16:
            return ZYVA_PIXMAN_R5G6B5;
        case 24:
            return ZYVA_PIXMAN_R8G8B8;
        case 32:
            return ZYVA_PIXMAN_X8R8G8B8;
        }
        return pixman_format_code_t(0);
    }
    switch (bpp) {
    case 24:
        return ZYVA_PIXMAN_B8G8R8;
    case 32:
        return ZYVA_PIXMAN_B8G8R8X8;
    }
    return pixman_format_code_t(0);
}

PixelFormat zyva_default_pixelformat(int bpp)
{
    return zyva_pixelformat_from_pixman(zyva_default_pixman_format(bpp, true));
}

int zyva_pixman_get_type(int rshift, int gshift, int bshift)
{
    if (rshift > gshift && gshift > bshift) {
        return bshift ? PIXMAN_TYPE_RGBA : PIXMAN_TYPE_ARGB;
    }
    if (rshift < gshift && gshift < bshift) {
        return rshift ? PIXMAN_TYPE_BGRA : PIXMAN_TYPE_ABGR;
    }
    return 0;
}

pixman_format_code_t zyva_pixman_get_format(const PixelFormat *pf)
{
    int type = zyva_pixman_get_type(pf->rshift, pf->gshift, pf->bshift);
    auto format = pixman_format_code_t(
        PIXMAN_FORMAT(pf->bits_per_pixel, type, pf->abits, pf->rbits, pf->gbits, pf->bbits));
    if (!pixman_format_supported_source(format)) {
        return pixman_format_code_t(0);
    }
    return format;
}

bool zyva_pixman_check_format(DisplayChangeListener *dcl, pixman_format_code_t format)
{
    switch (uint32_t(format)) {
    case ZYVA_PIXMAN_X1R5G5B5:
    case ZYVA_PIXMAN_R5G6B5:
    case ZYVA_PIXMAN_R8G8B8:
    case ZYVA_PIXMAN_B8G8R8:
    case ZYVA_PIXMAN_X8R8G8B8:
    case ZYVA_PIXMAN_A8R8G8B8:
    case ZYVA_PIXMAN_B8G8R8X8:
    case ZYVA_PIXMAN_B8G8R8A8:
        return true;
    }
    return false;
}

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

struct DrmFormat {
    uint32_t drm;
    pixman_format_code_t pixman;
};

constexpr DrmFormat drm_formats[] = {
    {fourcc('R', 'G', '2', '4'), ZYVA_PIXMAN_R8G8B8},
    {fourcc('A', 'R', '2', '4'), ZYVA_PIXMAN_A8R8G8B8},
    {fourcc('X', 'R', '2', '4'), ZYVA_PIXMAN_X8R8G8B8},
};

} // namespace

pixman_format_code_t zyva_drm_format_to_pixman(uint32_t drm_format)
{
    for (const DrmFormat &f : drm_formats) {
        if (f.drm == drm_format) {
            return f.pixman;
        }
    }
    return pixman_format_code_t(0);
}

pixman_image_t *zyva_pixman_linebuf_create(pixman_format_code_t format, int width)
{
    pixman_image_t *image = pixman_image_create_bits(format, width, 1, nullptr, 0);
    assert(image != NULL);
    return image;
}

void zyva_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *image, int width, int x,
                              int y)
{
    pixman_image_composite(PIXMAN_OP_SRC, image, nullptr, linebuf, int16_t(x), int16_t(y), 0, 0, 0,
                           0, uint16_t(width), 1);
}

void zyva_pixman_linebuf_copy(pixman_image_t *image, int width, int x, int y,
                              pixman_image_t *linebuf)
{
    pixman_image_composite(PIXMAN_OP_SRC, linebuf, nullptr, image, 0, 0, 0, 0, int16_t(x),
                           int16_t(y), uint16_t(width), 1);
}

pixman_image_t *zyva_pixman_mirror_create(pixman_format_code_t format, pixman_image_t *image)
{
    return pixman_image_create_bits(format, pixman_image_get_width(image),
                                    pixman_image_get_height(image), nullptr,
                                    pixman_image_get_stride(image));
}

void zyva_pixman_image_unref(pixman_image_t *image)
{
    if (image) {
        pixman_image_unref(image);
    }
}

pixman_color_t zyva_pixman_color(const PixelFormat *pf, uint32_t color)
{
    auto channel = [color](uint32_t mask, int shift, int bits) {
        return uint16_t(((color & mask) >> shift) << (16 - bits));
    };
    pixman_color_t c;
    c.red = channel(pf->rmask, pf->rshift, pf->rbits);
    c.green = channel(pf->gmask, pf->gshift, pf->gbits);
    c.blue = channel(pf->bmask, pf->bshift, pf->bbits);
    c.alpha = channel(pf->amask, pf->ashift, pf->abits);
    return c;
}

pixman_image_t *zyva_pixman_glyph_from_vgafont(int height, const uint8_t *font, int ch)
{
    pixman_image_t *glyph = pixman_image_create_bits(PIXMAN_a8, 8, height, nullptr, 0);
    assert(glyph != NULL);
    auto *data = reinterpret_cast<uint8_t *>(pixman_image_get_data(glyph));
    const int stride = pixman_image_get_stride(glyph);
    const uint8_t *rows = font + size_t(uint8_t(ch)) * size_t(height);
    for (int y = 0; y < height; y++, data += stride) {
        for (int x = 0; x < 8; x++) {
            data[x] = (rows[y] & (0x80 >> x)) ? 0xff : 0x00;
        }
    }
    return glyph;
}

void zyva_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, pixman_color_t *fgcol,
                              pixman_color_t *bgcol, int x, int y, int cw, int ch)
{
    pixman_image_t *fg = pixman_image_create_solid_fill(fgcol);
    pixman_image_t *bg = pixman_image_create_solid_fill(bgcol);
    pixman_image_composite(PIXMAN_OP_SRC, bg, nullptr, surface, 0, 0, 0, 0, int16_t(cw * x),
                           int16_t(ch * y), uint16_t(cw), uint16_t(ch));
    pixman_image_composite(PIXMAN_OP_OVER, fg, glyph, surface, 0, 0, 0, 0, int16_t(cw * x),
                           int16_t(ch * y), uint16_t(cw), uint16_t(ch));
    pixman_image_unref(fg);
    pixman_image_unref(bg);
}
