// The offscreen context's helpers that need only a current context.
#include "util/osdep.h"

#include "hw/xbox/nv2a/gl/gloffscreen.h"

#include <epoxy/gl.h>

#include <cassert>
#include <cstring>
#include <vector>

// Helpers that act on whichever OpenGL context is current, so the caller has to make one current
// first. One tests for an extension; the other reads pixels into top-down rows.
bool glo_check_extension(const char *name)
{
    return epoxy_has_gl_extension(name);
}

void glo_read_pixels_flipped(unsigned format, unsigned type, int bytes_per_pixel, int stride,
                             int width, int height, void *dst)
{
    assert(stride % bytes_per_pixel == 0 && "stride % bytes_per_pixel == 0");
    GLint row_length = 0, alignment = 0;
    // The caller's pack settings are saved here and put back at the end.
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // GL counts row length in pixels: a stride of 2560 at 4 bytes each gives 640.
    glPixelStorei(GL_PACK_ROW_LENGTH, stride / bytes_per_pixel);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    glReadPixels(0, 0, width, height, format, type, dst);

    // OpenGL's rows come bottom-up; the guest's go top-down.
    size_t row_bytes = size_t(width) * size_t(bytes_per_pixel);
    std::vector<uint8_t> tmp(row_bytes);
    auto *p = static_cast<uint8_t *>(dst);
    // With height 5, rows 0 and 4 and rows 1 and 3 swap; row 2 stays.
    for (int k = 0; k < height / 2; k++) {
        uint8_t *a = p + size_t(k) * size_t(stride);
        uint8_t *b = p + size_t(height - 1 - k) * size_t(stride);
        memcpy(tmp.data(), a, row_bytes);
        memcpy(a, b, row_bytes);
        memcpy(b, tmp.data(), row_bytes);
    }

    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
}
