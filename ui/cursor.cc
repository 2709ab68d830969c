// Pointer images: reference-counted ARGB cursors, their XPM and two-plane
// monochrome forms, and two built-in images.
#include "util/osdep.h"

#include <cstdio>
#include <cstring>

#include "ui/console.h"

namespace {

constexpr uint32_t CURSOR_OPAQUE = 0xff000000;

bool pixel_opaque(uint32_t p)
{
    return p > 0xfeffffffu;
}

const char *cursor_hidden_xpm[] = {
    "32 32 1 1",
    "  c None",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
    "                                ", "                                ",
};

const char *cursor_left_ptr_xpm[] = {
    "32 32 3 1",
    "X c #000000",
    ". c #ffffff",
    "  c None",
    "X                               ",
    "XX                              ",
    "X.X                             ",
    "X..X                            ",
    "X...X                           ",
    "X....X                          ",
    "X.....X                         ",
    "X......X                        ",
    "X.......X                       ",
    "X........X                      ",
    "X.....XXXXX                     ",
    "X..X..X                         ",
    "X.X X..X                        ",
    "XX  X..X                        ",
    "X    X..X                       ",
    "     X..X                       ",
    "      X..X                      ",
    "      X..X                      ",
    "       XX                       ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
};

} // namespace

ZyvaCursor *cursor_alloc(int width, int height)
{
    const size_t datasize = size_t(width) * size_t(height) * sizeof(uint32_t);
    auto *c = static_cast<ZyvaCursor *>(g_malloc0(sizeof(ZyvaCursor) + datasize));
    c->width = width;
    c->height = height;
    c->refcount = 1;
    return c;
}

void cursor_get(ZyvaCursor *c)
{
    c->refcount++;
}

void cursor_put(ZyvaCursor *c)
{
    if (!c) {
        return;
    }
    if (--c->refcount == 0) {
        g_free(c);
    }
}

ZyvaCursor *cursor_parse_xpm(const char *xpm[])
{
    unsigned int width, height, colors, chars;
    if (sscanf(xpm[0], "%u %u %u %u", &width, &height, &colors, &chars) != 4) {
        fprintf(stderr, "%s: header parse error: \"%s\"\n", __func__, xpm[0]);
        return nullptr;
    }
    if (chars != 1) {
        fprintf(stderr, "%s: chars != 1 not supported\n", __func__);
        return nullptr;
    }
    uint32_t ctab[128] = {};
    unsigned int line = 1;
    for (unsigned int i = 0; i < colors; i++, line++) {
        char character;
        char name[16];
        unsigned int r, g, b;
        if (sscanf(xpm[line], "%c c %15s", &character, name) == 2) {
            const auto idx = uint8_t(character) & 0x7f;
            if (sscanf(name, "#%02x%02x%02x", &r, &g, &b) == 3) {
                ctab[idx] = CURSOR_OPAQUE | (b << 16) | (g << 8) | r;
                continue;
            }
            if (strcmp(name, "None") == 0) {
                ctab[idx] = 0;
                continue;
            }
        }
        fprintf(stderr, "%s: color parse error: \"%s\"\n", __func__, xpm[line]);
        return nullptr;
    }
    ZyvaCursor *c = cursor_alloc(int(width), int(height));
    for (unsigned int y = 0; y < height; y++, line++) {
        for (unsigned int x = 0; x < width; x++) {
            const auto idx = uint8_t(xpm[line][x]) & 0x7f;
            c->data[y * width + x] = ctab[idx];
        }
    }
    return c;
}

ZyvaCursor *cursor_builtin_hidden()
{
    return cursor_parse_xpm(cursor_hidden_xpm);
}

ZyvaCursor *cursor_builtin_left_ptr()
{
    return cursor_parse_xpm(cursor_left_ptr_xpm);
}

void cursor_print_ascii_art(ZyvaCursor *c, const char *prefix)
{
    const uint32_t *data = c->data;
    for (int y = 0; y < c->height; y++) {
        fprintf(stderr, "%s: %2d: |", prefix, y);
        for (int x = 0; x < c->width; x++, data++) {
            if (!pixel_opaque(*data)) {
                fprintf(stderr, " ");
            } else if ((*data & 0xffffff) == 0xffffff) {
                fprintf(stderr, ".");
            } else if ((*data & 0xffffff) == 0x000000) {
                fprintf(stderr, "X");
            } else {
                fprintf(stderr, "o");
            }
        }
        fprintf(stderr, "|\n");
    }
}

int cursor_get_mono_bpl(ZyvaCursor *c)
{
    return (c->width + 7) / 8;
}

void cursor_set_mono(ZyvaCursor *c, uint32_t foreground, uint32_t background, uint8_t *image,
                     int transparent, uint8_t *mask)
{
    const int bpl = cursor_get_mono_bpl(c);
    uint32_t *data = c->data;
    for (int y = 0; y < c->height; y++) {
        uint8_t bit = 0x80;
        for (int x = 0; x < c->width; x++, data++) {
            const bool masked = mask[x / 8] & bit;
            if (transparent ? masked : !masked) {
                *data = 0;
            } else {
                *data = CURSOR_OPAQUE | ((image[x / 8] & bit) ? foreground : background);
            }
            bit >>= 1;
            if (bit == 0) {
                bit = 0x80;
            }
        }
        mask += bpl;
        image += bpl;
    }
}

namespace {

// Clears the plane, then sets the bit of every pixel that takes.
template <typename Takes> void fill_mono_plane(ZyvaCursor *c, uint8_t *plane, Takes takes)
{
    const int bpl = cursor_get_mono_bpl(c);
    const uint32_t *data = c->data;
    memset(plane, 0, size_t(bpl) * size_t(c->height));
    for (int y = 0; y < c->height; y++, plane += bpl) {
        for (int x = 0; x < c->width; x++, data++) {
            if (takes(*data)) {
                plane[x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        }
    }
}

} // namespace

void cursor_get_mono_image(ZyvaCursor *c, int foreground, uint8_t *image)
{
    fill_mono_plane(c, image, [foreground](uint32_t p) {
        return pixel_opaque(p) && (p & 0xffffff) == uint32_t(foreground);
    });
}

void cursor_get_mono_mask(ZyvaCursor *c, int transparent, uint8_t *mask)
{
    fill_mono_plane(c, mask, [transparent](uint32_t p) {
        return transparent ? !pixel_opaque(p) : pixel_opaque(p);
    });
}
